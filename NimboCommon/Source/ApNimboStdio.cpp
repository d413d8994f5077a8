#include "ApNimboStdio.h"

#include <poll.h>
#include <stdio_ext.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>

#include "ApNimboStr.h"

namespace
{
constexpr char_t keyBackspace = 8;
constexpr char_t keyDelete = 127;
constexpr char_t keyLineFeed = 10;
constexpr char_t keyReturn = 13;

// What a no-wait read reports when standard input has ended: a key, so that
// the loops that run until a key is pressed end instead of spinning.
constexpr int_t keyAtEndOfInput = keyLineFeed;

// Standard input has ended (or fails) while the program waits for a key: end
// the program the way leaving the menus does.
[[noreturn]] void apNimboStdioEndOfInput()
{
    ApNimboStdioPrint(ApNimboStrNewLine);
    ApNimboStdioFlush();
    std::exit(0);
}

enum class apNimboStdioRead
{
    byte,
    nothing,
    ended,  // end of input or a failed read
};

// Reads one byte. A descriptor left non-blocking by someone else is waited on
// with poll rather than retried in a loop.
apNimboStdioRead apNimboStdioReadByte(unsigned char* pByte, bool noWait)
{
    for (;;)
    {
        const ssize_t count = ::read(STDIN_FILENO, pByte, 1);
        if (count == 1)
        {
            return apNimboStdioRead::byte;
        }
        if (count < 0 && errno == EINTR)
        {
            continue;
        }
        if (count < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
        {
            if (noWait)
            {
                return apNimboStdioRead::nothing;
            }
            pollfd fd{STDIN_FILENO, POLLIN, 0};
            ::poll(&fd, 1, -1);
            continue;
        }
        return apNimboStdioRead::ended;
    }
}

// A terminal read that timed out returns nothing, as one that hung up does;
// poll tells them apart.
bool apNimboStdioTerminalGone()
{
    pollfd fd{STDIN_FILENO, POLLIN, 0};
    return ::poll(&fd, 1, 0) < 0 || (fd.revents & (POLLHUP | POLLERR | POLLNVAL)) != 0;
}

// Not a terminal: the no-wait delay is kept with poll. False when it expired.
bool apNimboStdioStreamReady(uint_t delay100mS)
{
    pollfd fd{STDIN_FILENO, POLLIN, 0};
    int ready;
    do
    {
        ready = ::poll(&fd, 1, static_cast<int>((delay100mS & 0xFF) * 100));
    } while (ready < 0 && errno == EINTR);
    return ready != 0;
}

// One key in raw mode, as ApNimboStdioGetKey reads it, leaving the end of
// input to the caller.
apNimboStdioRead apNimboStdioReadKey(bool noWait, uint_t delay100mS, unsigned char* pByte, bool* pTerminal)
{
    termios saved{};
    const bool terminal = ::tcgetattr(STDIN_FILENO, &saved) == 0;
    *pTerminal = terminal;
    if (terminal)
    {
        // Raw mode only while this one key is awaited.
        termios raw = saved;
        raw.c_lflag &= ~static_cast<tcflag_t>(ICANON | ECHO);
        raw.c_cc[VMIN] = noWait ? 0 : 1;
        raw.c_cc[VTIME] = noWait ? static_cast<cc_t>(delay100mS & 0xFF) : 0;
        ::tcsetattr(STDIN_FILENO, TCSANOW, &raw);
    }
    else if (noWait && !apNimboStdioStreamReady(delay100mS))
    {
        return apNimboStdioRead::nothing;
    }

    const apNimboStdioRead got = apNimboStdioReadByte(pByte, noWait);
    if (terminal)
    {
        ::tcsetattr(STDIN_FILENO, TCSANOW, &saved);
    }
    return got;
}

bool apNimboStdioIsEnter(int_t key) { return key == keyLineFeed || key == keyReturn; }

// What was typed after a full line, up to and with its Enter, belongs to
// that answer: left queued, the menu would take it as commands. Read key by
// key in raw mode, as the line was, so that the terminal's own echo shows
// none of it and nothing typed after the Enter is lost. The end of input
// ends the line too; the next reader meets it.
void apNimboStdioDiscardRestOfLine()
{
    unsigned char byte = 0;
    bool terminal = false;
    while (apNimboStdioReadKey(false, 0, &byte, &terminal) == apNimboStdioRead::byte && !apNimboStdioIsEnter(byte))
    {
    }
}
}  // namespace

int_t ApNimboStdioGetKey(bool_t noWaitFlg, uint_t delay100mS)
{
    const bool noWait = noWaitFlg == 1;
    unsigned char byte = 0;
    bool terminal = false;
    switch (apNimboStdioReadKey(noWait, delay100mS, &byte, &terminal))
    {
    case apNimboStdioRead::byte:
        return byte;
    case apNimboStdioRead::nothing:
        return -1;
    case apNimboStdioRead::ended:
        break;
    }
    if (noWait)
    {
        return terminal && !apNimboStdioTerminalGone() ? -1 : keyAtEndOfInput;
    }
    apNimboStdioEndOfInput();
}

void ApNimboStdioGetString(char_t* pBuf, uint_t length)
{
    ApNimboStdioKeyFlush();
    uint_t count = 0;
    pBuf[0] = 0;
    while (count + 1 < length)
    {
        int_t key;
        do
        {
            key = ApNimboStdioGetKey(0, 0);
        } while (key == -1);

        if (key == keyBackspace || key == keyDelete)
        {
            if (count > 0)
            {
                ApNimboStdioPrint("\b \b");
                ApNimboStdioFlush();
                --count;
            }
        }
        else if (apNimboStdioIsEnter(key))
        {
            pBuf[count] = 0;
            return;
        }
        else
        {
            pBuf[count++] = static_cast<char_t>(key);
            ApNimboStdioPutChar(static_cast<char_t>(key));
            ApNimboStdioFlush();
        }
    }
    pBuf[count] = 0;
    apNimboStdioDiscardRestOfLine();
}

void ApNimboStdioKeyFlush() { __fpurge(stdin); }

void ApNimboStdioFlush() { std::fflush(stdout); }

void ApNimboStdioPutChar(char_t character) { std::putchar(static_cast<unsigned char>(character)); }

void ApNimboStdioPrint(const char_t* pString) { std::fputs(pString, stdout); }

void ApNimboStdioPrintf(const char_t* pFormat, ...)
{
    char_t buffer[257];
    va_list args;
    va_start(args, pFormat);
    std::vsnprintf(buffer, sizeof(buffer), pFormat, args);
    va_end(args);
    ApNimboStdioPrint(buffer);
}
