// Key and line input on a terminal and on a pipe, and the output functions.
#include <chrono>

#include "ApNimboStdio.h"
#include "ConsoleFixture.h"

namespace
{
using Clock = std::chrono::steady_clock;

long long msSince(Clock::time_point start)
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

class Stdio : public nimbotest::ConsoleFixture
{
};

TEST_F(Stdio, NoWaitKeyOnTheTerminal)
{
    auto start = Clock::now();
    EXPECT_EQ(ApNimboStdioGetKey(1, 0), -1);
    EXPECT_LT(msSince(start), 180) << "well short of the 200 ms a wait would take, on a loaded machine too";

    start = Clock::now();
    EXPECT_EQ(ApNimboStdioGetKey(1, 2), -1);
    EXPECT_GE(msSince(start), 180);
    EXPECT_LT(msSince(start), 1500);

    type("k");
    EXPECT_EQ(ApNimboStdioGetKey(1, 2), 'k');
}

TEST_F(Stdio, KeyModeLastsOnlyWhileAKeyIsAwaited)
{
    termios before{};
    ASSERT_EQ(::tcgetattr(STDIN_FILENO, &before), 0);
    ASSERT_NE(before.c_lflag & ICANON, 0u);
    type("q");
    EXPECT_EQ(ApNimboStdioGetKey(0, 0), 'q');
    termios after{};
    ASSERT_EQ(::tcgetattr(STDIN_FILENO, &after), 0);
    EXPECT_EQ(after.c_lflag, before.c_lflag);
    EXPECT_EQ(after.c_cc[VMIN], before.c_cc[VMIN]);
    EXPECT_EQ(after.c_cc[VTIME], before.c_cc[VTIME]);
}

TEST_F(Stdio, LineEditing)
{
    captureOutput();
    type("12\b5\n");
    char line[20];
    ApNimboStdioGetString(line, sizeof(line));
    EXPECT_STREQ(line, "15");
    EXPECT_EQ(output(), "12\b \b5");  // Enter is not echoed
}

TEST_F(Stdio, BackspaceOnAnEmptyLineWritesNothing)
{
    captureOutput();
    type("\b\x7f" "a\r");
    char line[20];
    ApNimboStdioGetString(line, sizeof(line));
    EXPECT_STREQ(line, "a");
    EXPECT_EQ(output(), "a");
}

// The characters past a full line are part of the answer typed, not keys
// for whoever reads next: they go, unseen, with the line's Enter, and what
// was typed after the Enter stays. The end of input ends such a line too.
TEST_F(Stdio, FullLineTakesItsCharactersAndDropsTheRestOfTheLine)
{
    captureOutput();
    type("abcdefghijklmnopqrsTU\b\rnext\n");
    char line[20];
    ApNimboStdioGetString(line, sizeof(line));
    EXPECT_STREQ(line, "abcdefghijklmnopqrs");
    EXPECT_EQ(output(), "abcdefghijklmnopqrs");
    ApNimboStdioGetString(line, sizeof(line));
    EXPECT_STREQ(line, "next");

    type("0123456789012345678\n");
    ApNimboStdioGetString(line, sizeof(line));
    EXPECT_STREQ(line, "0123456789012345678") << "a line that fills it exactly";
    type("k");
    EXPECT_EQ(ApNimboStdioGetKey(1, 2), 'k');
}

TEST_F(Stdio, OutputIsCutAt256AndNeverFormattedTwice)
{
    captureOutput();
    ApNimboStdioPrintf("%s", std::string(300, 'x').c_str());
    ApNimboStdioPrint("|100% %s|");
    ApNimboStdioPrintf("[%s]", "50% %d");
    ApNimboStdioPutChar('!');
    // Appended, not concatenated: GCC 12 at -O1 warns falsely of bounds on
    // a temporary of operator+.
    std::string expected(256, 'x');
    expected += "|100% %s|[50% %d]!";
    EXPECT_EQ(output(), expected);
}

class StdioOnPipe : public nimbotest::ConsoleFixture
{
protected:
    void SetUp() override { useInput(Input::pipe); }
};

TEST_F(StdioOnPipe, NoWaitKeyStillWaitsItsDelay)
{
    auto start = Clock::now();
    EXPECT_EQ(ApNimboStdioGetKey(1, 2), -1);
    EXPECT_GE(msSince(start), 180);
    type("z");
    EXPECT_EQ(ApNimboStdioGetKey(1, 2), 'z');
    type("y");
    EXPECT_EQ(ApNimboStdioGetKey(0, 0), 'y');
}

TEST_F(StdioOnPipe, FullLineAtTheEndOfInputKeepsItsCharacters)
{
    type("abcdefghijklmnopqrsTU");
    closeInput();
    char line[20];
    ApNimboStdioGetString(line, sizeof(line));
    EXPECT_STREQ(line, "abcdefghijklmnopqrs");
    EXPECT_EQ(ApNimboStdioGetKey(1, 0), '\n') << "the end of input, for the next reader";
}

// At the end of input a no-wait read reports a key, so that a loop that runs
// until a key is pressed ends, and it does not spin.
TEST_F(StdioOnPipe, EndOfInputEndsWaitingLoops)
{
    closeInput();
    const auto start = Clock::now();
    int rounds = 0;
    while (ApNimboStdioGetKey(1, 2) == -1 && rounds < 100)
    {
        ++rounds;
    }
    EXPECT_EQ(rounds, 0);
    EXPECT_LT(msSince(start), 1000);
}

TEST_F(StdioOnPipe, EndOfInputAtABlockingReadEndsTheProgram)
{
    closeInput();
    EXPECT_EXIT(
        {
            ApNimboStdioPrint("menu...");
            ApNimboStdioGetKey(0, 0);
        },
        testing::ExitedWithCode(0), "");
}

TEST_F(Stdio, HungUpTerminalEndsTheProgram)
{
    closeInput();  // the terminal's other side is gone
    EXPECT_EQ(ApNimboStdioGetKey(1, 2), '\n');
    EXPECT_EXIT(ApNimboStdioGetKey(0, 0), testing::ExitedWithCode(0), "");
}
}  // namespace
