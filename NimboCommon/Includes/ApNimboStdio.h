// The program's only way to the user's terminal.
#pragma once

#include "NimboDataTypes.h"

// One byte without echo; noWaitFlg 1 waits at most delay100mS tenths of a
// second. Returns the byte or -1 when none arrived.
int_t ApNimboStdioGetKey(bool_t noWaitFlg, uint_t delay100mS);
// A line of at most length - 1 characters, echoed, with backspace editing.
// A line that fills it ends there; the rest of what was typed on it, to its
// Enter, is read and dropped unseen.
void ApNimboStdioGetString(char_t* pBuf, uint_t length);
void ApNimboStdioKeyFlush();
void ApNimboStdioFlush();
void ApNimboStdioPutChar(char_t character);
void ApNimboStdioPrint(const char_t* pString);
void ApNimboStdioPrintf(const char_t* pFormat, ...) __attribute__((format(printf, 1, 2)));
