// The menu engine and the value prompts, driven by typed keys.
#include <string>
#include <vector>

#include "ApNimboMenu.h"
#include "ConsoleFixture.h"

namespace
{
// What the test actions saw.
std::vector<std::string> gCalls;
bool gShowHidden = false;

// The menu calls an action for two purposes. With isEnabledFlg 1 it asks whether to show the
// entry, and 0 means yes; such a call must not be recorded. Otherwise the key was pressed.
int_t record(void* /*pArg*/, int_t arg, bool_t upperFlg, bool_t isEnabledFlg)
{
    if (isEnabledFlg == 1)
    {
        return 0;
    }
    // The case of the key comes as upperFlg: 'a' gives "1l", 'A' gives "1U", and a digit counts as
    // not upper, so '1' gives "5l".
    gCalls.push_back(std::to_string(arg) + (upperFlg == 1 ? "U" : "l"));
    // ApNimboMenuGetMenu returns one less than the result that left it: 101 becomes 1 here and the
    // menu gives 0, 102 becomes 2 and the menu gives 1.
    return arg >= 100 ? arg - 100 : 0;  // args 101 and 102 leave the menu
}

int_t hiddenUnlessShown(void* pArg, int_t arg, bool_t upperFlg, bool_t isEnabledFlg)
{
    if (isEnabledFlg == 1)
    {
        return gShowHidden ? 0 : AP_NIMBO_MENU_HIDE;
    }
    return record(pArg, arg, upperFlg, isEnabledFlg);
}

int_t toggle(void* /*pArg*/, int_t /*arg*/, bool_t /*upperFlg*/, bool_t isEnabledFlg)
{
    // The query must not flip the flag, or drawing the menu would change it as well as the key.
    if (isEnabledFlg != 1)
    {
        gShowHidden = !gShowHidden;
    }
    return 0;
}

int_t title(int_t arg, char_t* pBuffer)
{
    std::snprintf(pBuffer, 80, "T%d", arg);
    return 0;
}

// The first entry, with key 0, is the heading, and a null text ends the table. '?' and 'X' have
// neither action nor sub-menu, as the menu engine answers them itself.
const NimboMenuEntry_t subMenu[] = {
    {"SUB", 0, 0, nullptr, 0, nullptr, nullptr},
    {"(?)-Menu help", '?', 0, nullptr, 0, nullptr, nullptr},
    {"(L)-Leave both", 'L', 0, nullptr, 102, ApNimboMenuAction(record), nullptr},
    {"(X)-Exit", 'X', 0, nullptr, 0, nullptr, nullptr},
    {nullptr, 0, 0, nullptr, 0, nullptr, nullptr},
};

// Three entries share the key 'H', and the first visible one wins. While (H) is hidden that is the
// twin with argument 3, afterwards the entry with argument 2. The duplicate's argument 4 is not
// reached, since the twin before it stays visible.
const NimboMenuEntry_t testMenu[] = {
    {"%s - TEST", 0, 0, nullptr, 7, ApNimboMenuTitle(title), nullptr},
    {"(?)-Menu help", '?', 0, nullptr, 0, nullptr, nullptr},
    {"(A)-Alpha", 'A', 0, nullptr, 1, ApNimboMenuAction(record), "  Help A.\n"},
    {"(H)-Hidden", 'H', 1, nullptr, 2, ApNimboMenuAction(hiddenUnlessShown), "  Help H.\n"},
    {"(B)-Beta, the visible twin", 'H', 1, nullptr, 3, ApNimboMenuAction(record), nullptr},
    {"(D)-Duplicate", 'H', 0, nullptr, 4, ApNimboMenuAction(record), "  Help D.\n"},
    {"(T)-Toggle", 'T', 0, nullptr, 0, ApNimboMenuAction(toggle), nullptr},
    {"(1)-One", '1', 0, nullptr, 5, ApNimboMenuAction(record), nullptr},
    {"(S)-Sub", 'S', 0, subMenu, 0, nullptr, "  Help S.\n"},
    {"(Q)-Quit", 'Q', 0, nullptr, 101, ApNimboMenuAction(record), nullptr},
    {"(X)-Exit", 'X', 0, nullptr, 0, nullptr, nullptr},
    {nullptr, 0, 0, nullptr, 0, nullptr, nullptr},
};

class Menu : public nimbotest::ConsoleFixture
{
protected:
    void SetUp() override
    {
        ConsoleFixture::SetUp();
        // The globals outlive a test, so calls or a toggle left by one would otherwise leak into
        // the next.
        gCalls.clear();
        gShowHidden = false;
    }
};

// Expected while gShowHidden is false, so (H) is missing. The line breaks between two entries, and
// the two backspaces step over the last ", " so that the dots overwrite it.
const std::string testMenuText =
    "\nT7 - TEST :\n(?)-Menu help, (A)-Alpha, (B)-Beta, the visible twin, (D)-Duplicate, (T)-Toggle, (1)-One, "
    "\n(S)-Sub, (Q)-Quit, (X)-Exit, \b\b...";

TEST_F(Menu, DrawsWrapsAndDispatches)
{
    captureOutput();
    type("aA1x");
    EXPECT_EQ(ApNimboMenuGetMenu(testMenu), 0u);
    EXPECT_EQ(output(), testMenuText + "\n" + testMenuText + "\n" + testMenuText + "\n" + testMenuText + "\n");
    EXPECT_EQ(gCalls, (std::vector<std::string>{"1l", "1U", "5l"}));
}

TEST_F(Menu, UnknownAndHiddenKeysRingTheBell)
{
    captureOutput();
    type("z\nx");
    EXPECT_EQ(ApNimboMenuGetMenu(testMenu), 0u);
    EXPECT_EQ(output(), testMenuText + "\n\a" + testMenuText + "\n\a" + testMenuText + "\n");
    EXPECT_TRUE(gCalls.empty());
}

TEST_F(Menu, FirstVisibleEntryOfAKeyIsChosenAndVisibilityIsAskedAfresh)
{
    captureOutput();
    type("htHx");
    EXPECT_EQ(ApNimboMenuGetMenu(testMenu), 0u);
    const std::string text = output();
    // Hidden: the twin. Shown after the toggle: the hidden entry itself.
    EXPECT_EQ(gCalls, (std::vector<std::string>{"3l", "2U"}));
    EXPECT_NE(text.find("(?)-Menu help, (A)-Alpha, (H)-Hidden, (B)-Beta"), std::string::npos);
}

TEST_F(Menu, HelpListsVisibleEntriesWithHelpInOrder)
{
    captureOutput();
    type("?tx?x");
    ApNimboMenuGetMenu(testMenu);
    const std::string text = output();
    const std::string hiddenHelp = "\nMENU HELP...\n(A)-Alpha\n  Help A.\n\n(D)-Duplicate\n  Help D.\n\n(S)-Sub\n  Help S.\n\n";
    // The help starts behind the first menu and the newline of the key. (B), (T), (1), (Q) and (X)
    // are visible but have no help text, so they are left out.
    EXPECT_EQ(text.substr(testMenuText.size() + 1, hiddenHelp.size()), hiddenHelp);
    EXPECT_EQ(text.find("(H)-Hidden\n  Help H.\n"), std::string::npos);

    gCalls.clear();
    gShowHidden = true;
    captureOutput();
    type("?x");
    ApNimboMenuGetMenu(testMenu);
    EXPECT_NE(output().find("\nMENU HELP...\n(A)-Alpha\n  Help A.\n\n(H)-Hidden\n  Help H.\n\n(D)-Duplicate"),
              std::string::npos);
}

TEST_F(Menu, SubMenusAndLeavingResults)
{
    captureOutput();
    // The sub-menu's action returns 2: only the sub-menu is left. Then Q returns 1.
    type("slq");
    EXPECT_EQ(ApNimboMenuGetMenu(testMenu), 0u);
    const std::string text = output();
    EXPECT_NE(text.find("\nSUB :\n(?)-Menu help, (L)-Leave both, (X)-Exit, \b\b...\n" + testMenuText), std::string::npos);
    EXPECT_EQ(gCalls, (std::vector<std::string>{"102l", "101l"}));
    captureOutput();
    type("l");
    EXPECT_EQ(ApNimboMenuGetMenu(subMenu), 1u);
    output();
}

class MenuOnPipe : public Menu
{
protected:
    void SetUp() override
    {
        useInput(Input::pipe);
        gCalls.clear();
    }
};

TEST_F(MenuOnPipe, TableWithoutEntriesRingsTheBellUntilInputEnds)
{
    // Just a heading: without entries for '?' and 'X' even these keys mean nothing, and no key can
    // leave the menu.
    const NimboMenuEntry_t empty[] = {{"EMPTY", 0, 0, nullptr, 0, nullptr, nullptr},
                                      {nullptr, 0, 0, nullptr, 0, nullptr, nullptr}};
    type("?q");
    // End of input is the one way out: the program then exits with code 0, which is why the call
    // runs as a death test in a child process. With the input left open the menu would keep
    // waiting.
    closeInput();
    EXPECT_EXIT(ApNimboMenuGetMenu(empty), testing::ExitedWithCode(0), "");
}

// The letter follows from the position in the table, A for 10, B for 20, C for 30, and a null text
// ends it.
const NimboMenuOption_t options[] = {{10, "Ten"}, {20, "Twenty"}, {30, "Thirty"}, {0, nullptr}};
const std::string optionList = "Pick\n\tA.\tTen\n\tB.\tTwenty\n\tC.\tThirty\n";

struct OptionCase
{
    std::string keys;
    // A value, not a letter: 20 makes the prompt offer (B), and Enter picks it. 99 belongs to no
    // option, so no letter is offered and Enter is refused.
    uint_t current;
    uint_t picked;
    std::string out;
};

class MenuOption : public Menu, public testing::WithParamInterface<OptionCase>
{
};

TEST_P(MenuOption, PicksByLetter)
{
    const auto& c = GetParam();
    captureOutput();
    // One key answers without Enter. A refused key prints the whole list again, so "d1\ra" shows
    // it four times before 'a' picks 10.
    type(c.keys);
    EXPECT_EQ(ApNimboMenuGetOption("Pick", options, c.current), c.picked);
    EXPECT_EQ(output(), c.out);
}

INSTANTIATE_TEST_SUITE_P(
    Keys, MenuOption,
    testing::Values(OptionCase{"\r", 20, 20, optionList + "Choose option A-C (B) > \n"},
                    OptionCase{"c", 20, 30, optionList + "Choose option A-C (B) > \n"},
                    OptionCase{"C", 99, 30, optionList + "Choose option A-C > \n"},
                    // Past the last letter, before 'A', and Enter with nothing current: asked again.
                    OptionCase{"d1\ra", 99, 10,
                               optionList + "Choose option A-C > \nInvalid option.\n" + optionList +
                                   "Choose option A-C > \nInvalid option.\n" + optionList +
                                   "Choose option A-C > \nInvalid option.\n" + optionList + "Choose option A-C > \n"},
                    // Escape and the menus' exit key leave the question, with or without a choice.
                    OptionCase{"\x1b", 20, AP_NIMBO_MENU_OPTION_LEFT, optionList + "Choose option A-C (B) > \n"},
                    OptionCase{"x", 99, AP_NIMBO_MENU_OPTION_LEFT, optionList + "Choose option A-C > \n"},
                    OptionCase{"dX", 20, AP_NIMBO_MENU_OPTION_LEFT,
                               optionList + "Choose option A-C (B) > \nInvalid option.\n" + optionList +
                                   "Choose option A-C (B) > \n"}));

// The exit key is an option's letter where the list reaches it.
TEST_F(Menu, ExitKeyPicksTheOptionItNames)
{
    std::vector<std::string> names;
    std::vector<NimboMenuOption_t> many;
    for (uint_t i = 0; i < 26; ++i)
    {
        names.push_back(std::string(1, static_cast<char>('a' + i)));
    }
    // A separate loop, because push_back may move the strings of names, and c_str() pointers taken
    // before that would dangle. Nothing may be added to names from here on.
    for (uint_t i = 0; i < 26; ++i)
    {
        many.push_back({100 + i, names[i].c_str()});
    }
    many.push_back({0, nullptr});
    captureOutput();
    type("x");
    // 'X' is the 24th letter, so the option with 100 + 23 = 123 is picked. With three options the
    // same key leaves the question.
    EXPECT_EQ(ApNimboMenuGetOption("Pick", many.data(), 100), 100u + ('X' - 'A'));
}

TEST_F(Menu, PickOptionKeepsTheChoiceWhenTheQuestionIsLeft)
{
    captureOutput();
    uint_t choice = 20;
    type("c");
    EXPECT_EQ(ApNimboMenuPickOption("Pick", options, &choice), 1u);
    EXPECT_EQ(choice, 30u);
    type("\x1b");
    EXPECT_EQ(ApNimboMenuPickOption("Pick", options, &choice), 0u);
    EXPECT_EQ(choice, 30u);
}

TEST_F(Menu, ValuePrompts)
{
    captureOutput();
    uint8_t u8 = 7;
    type("256\r");
    EXPECT_EQ(ApNimboMenuGetUint8("U8", &u8), 1u);
    // A number too large is stored with its low bits and not refused: 256 gives 0, 300 gives 300 -
    // 256 = 44, and 70000 gives 4464 in 16 bits.
    EXPECT_EQ(u8, 0);
    type("300\r");
    EXPECT_EQ(ApNimboMenuGetUint8("U8", &u8), 1u);
    EXPECT_EQ(u8, 44);
    type("\r");
    EXPECT_EQ(ApNimboMenuGetUint8("U8", &u8), 0u);
    EXPECT_EQ(u8, 44);

    uint16_t u16 = 1;
    type("70000\r");
    EXPECT_EQ(ApNimboMenuGetUint16("U16", &u16), 1u);
    EXPECT_EQ(u16, 70000 - 65536);

    uint_t u = 5;
    type("  -1xyz\r");  // blanks skipped, trailing text ignored, the minus wraps
    EXPECT_EQ(ApNimboMenuGetUint("U", &u), 1u);
    EXPECT_EQ(u, 0xFFFFFFFFu);
    type("abc\r");
    // Without a digit there is no number, so the result is 0 and the old value stays, as with a
    // plain Enter.
    EXPECT_EQ(ApNimboMenuGetUint32("U32", &u), 0u);
    EXPECT_EQ(u, 0xFFFFFFFFu);

    char_t c = 'n';
    type("yes\r");
    EXPECT_EQ(ApNimboMenuGetChar("C", &c), 1u);
    EXPECT_EQ(c, 'y');
    type("y\r");
    EXPECT_EQ(ApNimboMenuGetChar("C", &c), 0u);

    float_t f = 1.5f;
    type("2.25\r");
    EXPECT_EQ(ApNimboMenuGetFloat("F", "%.2f", &f), 1u);
    EXPECT_EQ(f, 2.25f);
    EXPECT_EQ(output(),
              "U8 (7) > 256U8 (0) > 300U8 (44) > U16 (1) > 70000U (5) >   -1xyzU32 (4294967295) > abcC (n) > yesC (y) > "
              "yF (1.50) > 2.25");
}

// Numbers convert as on the Pi, whose unsigned long has 32 bits: past
// 4294967295 the answer is 4294967295 on every host, not its low 32 bits.
TEST_F(Menu, NumbersConvertAsOnThePi)
{
    captureOutput();
    struct NumberCase
    {
        const char* answer;
        // False where no digit directly follows the optional blanks and sign; the variable then
        // keeps its starting 5.
        bool storedFlg;
        uint_t value;
    };
    // The range check looks at the digits before the minus is applied: -4294967295 wraps to 2^32 -
    // 4294967295 = 1, while -4294967296 is already out of range and gives 4294967295.
    const NumberCase cases[] = {
        {"4294967295", true, 0xFFFFFFFFu},
        {"4294967296", true, 0xFFFFFFFFu},
        {"4294967299", true, 0xFFFFFFFFu},
        {"99999999999999999", true, 0xFFFFFFFFu},
        {"-4294967295", true, 1},
        {"-4294967296", true, 0xFFFFFFFFu},
        {"  +12x", true, 12},
        {"-", false, 5},
        {"+-3", false, 5},
        {"- 3", false, 5},
    };
    // Every number prompt converts alike; the narrow ones keep the low bits.
    for (const auto& c : cases)
    {
        const uint_t stored = c.storedFlg ? 1u : 0u;
        uint_t value = 5;
        type(std::string(c.answer) + "\r");
        EXPECT_EQ(ApNimboMenuGetUint("U", &value), stored) << c.answer;
        EXPECT_EQ(value, c.value) << c.answer;
        uint_t withX = 5;
        type(std::string(c.answer) + "\r");
        EXPECT_EQ(ApNimboMenuGetUintX("P", &withX), stored) << c.answer;
        EXPECT_EQ(withX, c.value) << c.answer;
        uint8_t u8 = 5;
        type(std::string(c.answer) + "\r");
        EXPECT_EQ(ApNimboMenuGetUint8("U8", &u8), stored) << c.answer;
        // The narrow prompts cut the limited value, not the typed one: 4294967299 becomes
        // 4294967295 and then 255, not 3.
        EXPECT_EQ(u8, static_cast<uint8_t>(c.value)) << c.answer;
        uint16_t u16 = 5;
        type(std::string(c.answer) + "\r");
        EXPECT_EQ(ApNimboMenuGetUint16("U16", &u16), stored) << c.answer;
        EXPECT_EQ(u16, static_cast<uint16_t>(c.value)) << c.answer;
    }
    output();
}

TEST_F(Menu, PromptWithX)
{
    captureOutput();
    uint_t v = 5;
    type("x\r");
    EXPECT_EQ(ApNimboMenuGetUintX("P", &v), 1u);
    // A lower-case x is stored as the code of 'X', so typing X next finds the value unchanged and
    // returns 0. Digits still convert as numbers.
    EXPECT_EQ(v, uint_t{'X'});
    type("X\r");
    EXPECT_EQ(ApNimboMenuGetUintX("P", &v), 0u);  // already X
    type("7\r");
    EXPECT_EQ(ApNimboMenuGetUintX("P", &v), 1u);
    EXPECT_EQ(v, 7u);
    type("\r");
    EXPECT_EQ(ApNimboMenuGetUintX("P", &v), 0u);
    v = 'x';
    type("\r");
    ApNimboMenuGetUintX("P", &v);
    EXPECT_EQ(output(), "P (5) > xP (X) > XP (X) > 7P (7) > P (x) > ");
}
}  // namespace
