/*
 * Runs keyboard menus from constant tables and asks for single values on the terminal. The menu
 * loop prints the title and the visible entries, waits for a key, finds its entry and then shows
 * help, enters a submenu, leaves or runs the action, until an action or an exit entry ends it.
 * Visibility is asked of the same function that acts, told apart by its last argument. The value
 * prompts share one pattern: print the current value, flush, read a line, and store only an answer
 * that can be used.
 */
#include "ApNimboMenu.h"

#include <cctype>
#include <cstdio>
#include <cstring>

#include "ApNimboStdio.h"
#include "ApNimboStr.h"
#include "NimboNumberText.h"

namespace
{
// Matches the limit of fewer than 80 characters that title functions must keep to.
constexpr size_t titleSize = 80;
constexpr size_t lineWidthMax = 98;
// Room for 19 characters and the NUL; the largest 32-bit number needs 10 digits.
constexpr uint_t answerSize = 20;
constexpr uint_t floatAnswerSize = 32;
constexpr char_t bell = 7;
constexpr int_t escape = 0x1B;
// Every menu's "(X)-Exit".
constexpr int_t exitKey = 'X';
constexpr uint_t codeX = 'X';

// Turns the stored pointer back into its real type. Calling it through any other type would be
// undefined, so the entry must have been filled through ApNimboMenuAction.
NimboMenuAction_t apNimboMenuActionOf(const NimboMenuEntry_t& entry)
{
    return reinterpret_cast<NimboMenuAction_t>(entry.pFunction);
}

// Asked afresh at every use, so visibility follows the current selection.
bool apNimboMenuHidden(const NimboMenuEntry_t& entry)
{
    return entry.isEnabledFlg == 1 && entry.pFunction != nullptr &&
           apNimboMenuActionOf(entry)(nullptr, static_cast<int_t>(entry.arg), 0, 1) == AP_NIMBO_MENU_HIDE;
}

// Repeats the blocking read, since -1 only says that no byte came and must not be taken for a key.
int_t apNimboMenuWaitKey()
{
    int_t key;
    do
    {
        key = ApNimboStdioGetKey(0, 0);
    } while (key == -1);
    return key;
}

// An arrow or function key sends Escape with its sequence in one burst
// ("\x1b[A"); once Escape has left the question, the rest would reach the
// menu as commands ('A' runs its first action). Drop what is already queued,
// up to the longest such sequence, and never wait for more.
void apNimboMenuDropEscapeSequence()
{
    constexpr int_t longestSequence = 8;
    for (int_t i = 0; i < longestSequence; ++i)
    {
        // No waiting: -1 means that the queue is empty. An Enter ends the drain too and is
        // consumed with it.
        const int_t key = ApNimboStdioGetKey(1, 0);
        if (key == -1 || key == '\n' || key == '\r')
        {
            return;
        }
    }
}

// Table texts are formats by design: entry 0's title and the caller's float format.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
void apNimboMenuPrintTitle(const NimboMenuEntry_t& title)
{
    // Without a function the description is printed as plain text, so a percent sign in it is
    // harmless. With one, the description is itself a format whose %s takes the text the function
    // wrote, and the finished line is cut to 79 characters.
    if (title.pFunction == nullptr)
    {
        ApNimboStdioPrintf(ApNimboStrFmtMenuTitle, title.pDescription);
        return;
    }
    char_t text[titleSize] = {};
    char_t line[titleSize] = {};
    reinterpret_cast<NimboMenuTitle_t>(title.pFunction)(static_cast<int_t>(title.arg), text);
    std::snprintf(line, sizeof(line), title.pDescription, text);
    ApNimboStdioPrintf(ApNimboStrFmtMenuTitle, line);
}

void apNimboMenuPrintFloat(const char_t* pFormat, float_t value)
{
    // Variable arguments carry a float as a double, so the format needs a conversion such as %.2f.
    ApNimboStdioPrintf(pFormat, static_cast<double_t>(value));
}
#pragma GCC diagnostic pop

void apNimboMenuPrintEntries(const NimboMenuEntry_t* pMenu)
{
    size_t width = 0;
    for (const NimboMenuEntry_t* pEntry = pMenu + 1; pEntry->pDescription != nullptr; ++pEntry)
    {
        if (apNimboMenuHidden(*pEntry))
        {
            continue;
        }
        // The 2 stands for the comma and space printed after the entry.
        const size_t length = std::strlen(pEntry->pDescription) + 2;
        width += length;
        // The entry that would overflow starts the new line. At width 95 an entry of 8 characters
        // adds 10 and gives 105, so the line breaks and the width restarts at 10.
        if (width > lineWidthMax)
        {
            ApNimboStdioPrint(ApNimboStrNewLine);
            width = length;
        }
        ApNimboStdioPrintf(ApNimboStrFmtMenuEntry, pEntry->pDescription);
    }
    ApNimboStdioPrint(ApNimboStrMenuEnd);
    ApNimboStdioFlush();
}

// The first visible entry with the key wins, so entries may share a key as long as their functions
// show only one at a time. The key is compared first, which spares the other entries' functions a
// visibility call.
const NimboMenuEntry_t* apNimboMenuFind(const NimboMenuEntry_t* pMenu, uint_t key)
{
    for (const NimboMenuEntry_t* pEntry = pMenu + 1; pEntry->pDescription != nullptr; ++pEntry)
    {
        if (pEntry->key == key && !apNimboMenuHidden(*pEntry))
        {
            return pEntry;
        }
    }
    return nullptr;
}

// Reads an answer line after the prompt has been printed.
void apNimboMenuAnswer(char_t* pBuffer, uint_t size)
{
    // The prompt ends without a newline, so it is pushed out before the read blocks.
    ApNimboStdioFlush();
    ApNimboStdioGetString(pBuffer, size);
}

// The "%u" conversion of the Pi's C library; false when there is no number.
bool apNimboMenuScanUint(const char_t* pText, uint_t* pValue) { return NimboTextToUint32(pText, 10, pValue); }

// The value to show is passed apart from the destination, because the narrow prompts read into a
// wider variable than the one they display.
bool apNimboMenuReadUint(uint_t* pValue, uint_t shown)
{
    ApNimboStdioPrintf(ApNimboStrFmtPromptUint, shown);
    char_t answer[answerSize];
    apNimboMenuAnswer(answer, sizeof(answer));
    return apNimboMenuScanUint(answer, pValue);
}
// As GetUint, keeping only the low bits that fit the value.
template <typename Narrow>
bool_t apNimboMenuGetLowBits(const char_t* pDescription, Narrow* pValue)
{
    // A number too large for the type is cut, not refused: 300 typed for a uint8_t stores 44.
    ApNimboStdioPrint(pDescription);
    uint_t value = 0;
    if (!apNimboMenuReadUint(&value, *pValue))
    {
        return 0;
    }
    *pValue = static_cast<Narrow>(value);
    return 1;
}
}  // namespace

// Entry 0 is the title and a null description ends the table. Returns 1 when an action answered
// AP_NIMBO_MENU_LEAVE_PARENT, and 0 when it answered AP_NIMBO_MENU_LEAVE or the chosen entry had
// neither submenu nor function.
bool_t ApNimboMenuGetMenu(const NimboMenuEntry_t* pMenu)
{
    for (;;)
    {
        ApNimboStdioPrint(ApNimboStrNewLine);
        apNimboMenuPrintTitle(pMenu[0]);
        apNimboMenuPrintEntries(pMenu);

        const int_t key = apNimboMenuWaitKey();
        // Noted before the key is folded to upper case: 'a' and 'A' find the same entry, and this
        // flag is all that tells the action which was typed.
        const bool_t upperFlg = std::isupper(key) != 0 ? 1 : 0;
        const uint_t menuKey = static_cast<uint_t>(std::toupper(key));
        ApNimboStdioPrint(ApNimboStrNewLine);

        const NimboMenuEntry_t* pEntry = pMenu[1].pDescription != nullptr ? apNimboMenuFind(pMenu, menuKey) : nullptr;
        if (pEntry == nullptr)
        {
            ApNimboStdioPutChar(bell);
            continue;
        }
        if (pEntry->key == '?')
        {
            // Help gets the '?' entry, not the table's start. It skips the entry it is given, so
            // it covers just the entries that follow '?'.
            ApNimboMenuHelp(pEntry);
            continue;
        }
        if (pEntry->pNext != nullptr)
        {
            ApNimboMenuGetMenu(pEntry->pNext);
            continue;
        }
        if (pEntry->pFunction == nullptr)
        {
            return 0;
        }
        // Keys are flushed on both sides of the action, so that those typed ahead neither answer
        // its prompts nor pick the next entry.
        ApNimboStdioKeyFlush();
        const int_t result = apNimboMenuActionOf(*pEntry)(nullptr, static_cast<int_t>(pEntry->arg), upperFlg, 0);
        ApNimboStdioKeyFlush();
        if (result == AP_NIMBO_MENU_LEAVE)
        {
            return 0;
        }
        if (result == AP_NIMBO_MENU_LEAVE_PARENT)
        {
            return 1;
        }
    }
}

// Takes the entry before the first one to explain, and leaves out entries that are hidden or have
// no help text.
void ApNimboMenuHelp(const NimboMenuEntry_t* pMenu)
{
    ApNimboStdioPrint(ApNimboStrMenuHelp);
    for (const NimboMenuEntry_t* pEntry = pMenu + 1; pEntry->pDescription != nullptr; ++pEntry)
    {
        if (pEntry->pHelp != nullptr && !apNimboMenuHidden(*pEntry))
        {
            ApNimboStdioPrintf(ApNimboStrFmtMenuHelpEntry, pEntry->pDescription);
            ApNimboStdioPrint(pEntry->pHelp);
            ApNimboStdioPrint(ApNimboStrNewLine);
        }
    }
}

// Asks again until an option is picked or the user leaves. A value that matches no option gives no
// current choice, and Enter is then refused like any invalid key.
uint_t ApNimboMenuGetOption(const char_t* pDescription, const NimboMenuOption_t* pOption, uint_t value)
{
    for (;;)
    {
        ApNimboStdioPrintf(ApNimboStrFmtOptionTitle, pDescription);
        int_t count = 0;
        int_t current = -1;
        for (; pOption[count].pDescription != nullptr; ++count)
        {
            ApNimboStdioPrintf(ApNimboStrFmtOption, 'A' + count, pOption[count].pDescription);
            // There is no break, as the loop also counts and prints the options; should two share
            // the value, the later one becomes current.
            if (pOption[count].value == value)
            {
                current = count;
            }
        }
        const char_t last = static_cast<char_t>('A' + count - 1);
        if (current < 0)
        {
            ApNimboStdioPrintf(ApNimboStrFmtChooseOption, last);
        }
        else
        {
            ApNimboStdioPrintf(ApNimboStrFmtChooseOptionCurrent, last, 'A' + current);
        }
        ApNimboStdioFlush();

        const int_t key = apNimboMenuWaitKey();
        ApNimboStdioPrint(ApNimboStrNewLine);
        if (current >= 0 && (key == '\n' || key == '\r'))
        {
            return pOption[current].value;
        }
        // Keys before 'A' name no option, like keys past the last letter.
        const int_t index = std::toupper(key) - 'A';
        // Either case works: 'c' becomes 'C' and gives index 2, the third option. This comes
        // before the exit test, so in a list of 24 or more options X picks its option instead of
        // leaving.
        if (index >= 0 && index < count)
        {
            return pOption[index].value;
        }
        // Without a way out a user who does not want any option is held
        // here for ever.
        if (key == escape)
        {
            apNimboMenuDropEscapeSequence();
            return AP_NIMBO_MENU_OPTION_LEFT;
        }
        if (std::toupper(key) == exitKey)
        {
            return AP_NIMBO_MENU_OPTION_LEFT;
        }
        ApNimboStdioPrint(ApNimboStrInvalidOption);
    }
}

// Only the first character of the answer counts. An empty line or the character already held
// leaves the value alone and returns 0.
bool_t ApNimboMenuGetChar(const char_t* pDescription, char_t* pValue)
{
    ApNimboStdioPrint(pDescription);
    ApNimboStdioPrintf(ApNimboStrFmtPromptChar, *pValue);
    char_t answer[answerSize];
    apNimboMenuAnswer(answer, sizeof(answer));
    if (answer[0] == 0 || answer[0] == *pValue)
    {
        return 0;
    }
    *pValue = answer[0];
    return 1;
}

bool_t ApNimboMenuGetFloat(const char_t* pDescription, const char_t* pFormat, float_t* pValue)
{
    ApNimboStdioPrint(pDescription);
    ApNimboStdioPrint(ApNimboStrPromptOpen);
    apNimboMenuPrintFloat(pFormat, *pValue);
    ApNimboStdioPrint(ApNimboStrPromptClose);
    char_t answer[floatAnswerSize];
    apNimboMenuAnswer(answer, sizeof(answer));
    // Scanned into a local, so an answer without a number leaves the caller's value as it was.
    // Text after the number is ignored: "1.5V" stores 1.5.
    float_t value = 0;
    if (std::sscanf(answer, "%f", &value) != 1)
    {
        return 0;
    }
    *pValue = value;
    return 1;
}

bool_t ApNimboMenuGetUint(const char_t* pDescription, uint_t* pValue)
{
    ApNimboStdioPrint(pDescription);
    // The second argument is a copy of the current value, taken for display before the answer is
    // stored through the pointer.
    return apNimboMenuReadUint(pValue, *pValue) ? 1 : 0;
}

bool_t ApNimboMenuGetUint8(const char_t* pDescription, uint8_t* pValue)
{
    return apNimboMenuGetLowBits(pDescription, pValue);
}

bool_t ApNimboMenuGetUint16(const char_t* pDescription, uint16_t* pValue)
{
    return apNimboMenuGetLowBits(pDescription, pValue);
}

// Compiles only while uint_t and uint32_t are the same type, since the pointer is passed on
// without a cast.
bool_t ApNimboMenuGetUint32(const char_t* pDescription, uint32_t* pValue) { return ApNimboMenuGetUint(pDescription, pValue); }

// X shares the range of ordinary numbers: its code is 88, so a typed 88 is stored as the same
// value and shows as (X) next time.
bool_t ApNimboMenuGetUintX(const char_t* pDescription, uint_t* pValue)
{
    ApNimboStdioPrint(pDescription);
    if (*pValue == 'X' || *pValue == 'x')
    {
        ApNimboStdioPrintf(ApNimboStrFmtPromptChar, static_cast<char_t>(*pValue));
    }
    else
    {
        ApNimboStdioPrintf(ApNimboStrFmtPromptUint, *pValue);
    }
    char_t answer[answerSize];
    apNimboMenuAnswer(answer, sizeof(answer));
    // Checked before the number scan, which would find no number in an X. A lower-case x is stored
    // as the upper-case code, so a value holding 'x' does change and returns 1.
    if (answer[0] == 'X' || answer[0] == 'x')
    {
        if (*pValue == codeX)
        {
            return 0;
        }
        *pValue = codeX;
        return 1;
    }
    return apNimboMenuScanUint(answer, pValue) ? 1 : 0;
}
