// Keyboard menus run from constant tables, and the prompts that ask for
// single values.
#pragma once

#include "NimboDataTypes.h"

// Action and visibility query: with isEnabledFlg 1 it answers whether the
// entry shows (3 hides it); with 0 it acts, and 1 or 2 leave the menu.
typedef int_t (*NimboMenuAction_t)(void* pArg, int_t arg, bool_t upperFlg, bool_t isEnabledFlg);
// Title of entry 0: writes fewer than 80 characters into pBuffer.
typedef int_t (*NimboMenuTitle_t)(int_t arg, char_t* pBuffer);

constexpr int_t AP_NIMBO_MENU_HIDE = 3;
constexpr int_t AP_NIMBO_MENU_LEAVE = 1;
constexpr int_t AP_NIMBO_MENU_LEAVE_PARENT = 2;

struct NimboMenuEntry_t
{
    const char_t* pDescription;  // null ends the table
    uint_t key;                  // upper-case letter, digit or '?'
    bool_t isEnabledFlg;         // 1: ask pFunction whether the entry shows
    const NimboMenuEntry_t* pNext;
    uint_t arg;
    pIntFuncUnspec_t pFunction;  // action, or the title function of entry 0
    const char_t* pHelp;
};

struct NimboMenuOption_t
{
    uint_t value;
    const char_t* pDescription;  // null ends the list
};

// The function field holds either shape; these keep the casts in one place.
inline pIntFuncUnspec_t ApNimboMenuAction(NimboMenuAction_t pAction)
{
    return reinterpret_cast<pIntFuncUnspec_t>(pAction);
}
inline pIntFuncUnspec_t ApNimboMenuTitle(NimboMenuTitle_t pTitle) { return reinterpret_cast<pIntFuncUnspec_t>(pTitle); }

bool_t ApNimboMenuGetMenu(const NimboMenuEntry_t* pMenu);
void ApNimboMenuHelp(const NimboMenuEntry_t* pMenu);
// The picked option's value, or AP_NIMBO_MENU_OPTION_LEFT when the user left
// the question (Escape, or the menus' exit key X where it names no option).
uint_t ApNimboMenuGetOption(const char_t* pDescription, const NimboMenuOption_t* pOption, uint_t value);
constexpr uint_t AP_NIMBO_MENU_OPTION_LEFT = static_cast<uint_t>(-1);
// Asks with *pChoice as the current choice and stores the pick there; 0 when
// the user left the question, *pChoice then as it was.
inline bool_t ApNimboMenuPickOption(const char_t* pDescription, const NimboMenuOption_t* pOption, uint_t* pChoice)
{
    const uint_t value = ApNimboMenuGetOption(pDescription, pOption, *pChoice);
    if (value == AP_NIMBO_MENU_OPTION_LEFT)
    {
        return 0;
    }
    *pChoice = value;
    return 1;
}

// Each prints the description and the current value, reads one answer and
// returns 1 when it stored it, 0 when it left the value alone.
bool_t ApNimboMenuGetChar(const char_t* pDescription, char_t* pValue);
bool_t ApNimboMenuGetFloat(const char_t* pDescription, const char_t* pFormat, float_t* pValue);
bool_t ApNimboMenuGetUint(const char_t* pDescription, uint_t* pValue);
bool_t ApNimboMenuGetUint8(const char_t* pDescription, uint8_t* pValue);
bool_t ApNimboMenuGetUint16(const char_t* pDescription, uint16_t* pValue);
bool_t ApNimboMenuGetUint32(const char_t* pDescription, uint32_t* pValue);
// As GetUint, and X or x makes the value the code of 'X'.
bool_t ApNimboMenuGetUintX(const char_t* pDescription, uint_t* pValue);
