// Standard input from a pseudo-terminal (or a pipe) the test writes to, and
// standard output captured, for in-process tests of the console.
#pragma once

#include <fcntl.h>
#include <pty.h>
#include <termios.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

namespace nimbotest
{
class ConsoleFixture : public testing::Test
{
protected:
    enum class Input
    {
        terminal,
        pipe,
    };

    void useInput(Input input)
    {
        savedStdin_ = ::dup(STDIN_FILENO);
        int reader = -1;
        if (input == Input::terminal)
        {
            ASSERT_EQ(::openpty(&writer_, &reader, nullptr, nullptr, nullptr), 0);
        }
        else
        {
            int fds[2];
            ASSERT_EQ(::pipe(fds), 0);
            reader = fds[0];
            writer_ = fds[1];
        }
        ::dup2(reader, STDIN_FILENO);
        ::close(reader);
    }

    void SetUp() override { useInput(Input::terminal); }

    // A capture the test left running ends here: GoogleTest allows one at a
    // time in the process, and the next test's would abort the run.
    void TearDown() override
    {
        if (capturing_)
        {
            output();
        }
        ::dup2(savedStdin_, STDIN_FILENO);
        ::close(savedStdin_);
        closeInput();
    }

    void type(const std::string& keys) { ASSERT_EQ(::write(writer_, keys.data(), keys.size()), static_cast<ssize_t>(keys.size())); }

    void closeInput()
    {
        if (writer_ >= 0)
        {
            ::close(writer_);
            writer_ = -1;
        }
    }

    void captureOutput()
    {
        std::fflush(stdout);
        testing::internal::CaptureStdout();
        capturing_ = true;
    }

    std::string output()
    {
        std::fflush(stdout);
        capturing_ = false;
        return testing::internal::GetCapturedStdout();
    }

    int writer_ = -1;
    int savedStdin_ = -1;
    bool capturing_ = false;
};
}  // namespace nimbotest
