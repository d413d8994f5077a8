// The menus as a person at a terminal uses them: a rack file of the test's
// own, NimboBoardSim on a pseudo-terminal, keys typed and the screen and the
// bus trace read back.
#pragma once

#include <gtest/gtest.h>

#include <dirent.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "SimRack.h"

namespace nimbotest
{
inline std::string board(int id, const std::string& type, const std::string& extra = "")
{
    return R"({ "bus": 1, "id": )" + std::to_string(id) + R"(, "type": ")" + type + R"(", "serial": "SN-)" +
           std::to_string(id) + "\"" + extra + " }";
}

inline std::string rackWith(const std::string& boards, const std::string& faults = "")
{
    return R"({ "host": { "revision": "a02082", "i2cBuses": [1] }, "boards": [ )" + boards + " ], \"faults\": [ " +
           faults + " ] }";
}

// A rack of rackWith on the Pi of another revision code.
inline std::string onPi(std::string rack, const std::string& revision)
{
    const std::string pi3 = R"("revision": "a02082")";
    return rack.replace(rack.find(pi3), pi3.size(), R"("revision": ")" + revision + '"');
}

// The main menu of board id 0, as it is drawn.
inline const char* const mainMenu =
    "\nNimbo BOARD[0] - MAIN MENU :\n"
    "(?)-Menu help, (B)-Board ID, (C)-Configuration, (F)-Firmware, (S)-Scan for boards, \n"
    "(U)-Board Utilities, (X)-Exit, \b\b...";

// What a process holds: its open descriptors and its threads.
struct Held
{
    size_t descriptors = 0;
    size_t threads = 0;

    bool operator==(const Held&) const = default;
};

inline std::vector<std::string> entriesIn(const std::string& dir)
{
    std::vector<std::string> names;
    if (DIR* d = ::opendir(dir.c_str()))
    {
        while (const dirent* e = ::readdir(d))
        {
            if (e->d_name[0] != '.')
            {
                names.emplace_back(e->d_name);
            }
        }
        ::closedir(d);
    }
    return names;
}

inline std::string linkTarget(const std::string& path)
{
    std::error_code ignored;
    return std::filesystem::read_symlink(path, ignored).string();
}

// The descriptors of process pid that are the program's. The rack keeps a
// serial port's pseudo-terminal (its master and slave) from the port's first
// opening on, like a kernel's serial driver, and from its first write-back
// the spare copy of its file that the next write-back exchanges with it;
// the program's own terminal is its standard input's.
inline size_t programDescriptors(const std::string& proc)
{
    const std::string terminal = linkTarget(proc + "/fd/0");
    size_t count = 0;
    for (const auto& fd : entriesIn(proc + "/fd"))
    {
        const std::string target = linkTarget(proc + "/fd/" + fd);
        const bool racksPty = target == "/dev/ptmx" || (target.rfind("/dev/pts/", 0) == 0 && target != terminal);
        const bool racksSpare = target.ends_with("/.rack.json.new");
        count += racksPty || racksSpare ? 0 : 1;
    }
    return count;
}

inline void PrintTo(const Held& held, std::ostream* os)
{
    *os << held.descriptors << " descriptors, " << held.threads << " threads";
}

class Menus : public testing::Test
{
protected:
    // Starts the main menu on the rack (in the rack's own folder, for the
    // files a run needs, or in the test's) and leaves the session at its
    // first prompt.
    void start(const std::string& rackJson, bool inRackFolder = false)
    {
        rack_ = std::make_unique<SimRack>(rackJson);
        pty_ = rack_->startOnTerminal({}, inRackFolder ? rack_->folder() : "");
        ASSERT_TRUE(pty_->waitFor(mainMenu)) << pty_->screen();
    }

    // Types a key or an answer and waits for the text that must follow.
    void answer(const std::string& keys, const std::string& expected)
    {
        pty_->type(keys);
        ASSERT_TRUE(pty_->waitFor(expected)) << "after " << testing::PrintToString(keys) << ", expected "
                                             << testing::PrintToString(expected) << ", screen:\n"
                                             << testing::PrintToString(pty_->sinceMark());
    }

    void leave()
    {
        pty_->type("x");
        EXPECT_EQ(pty_->waitExit(), 0);
    }

    // The data of the writes to register reg of board id since the start.
    std::vector<std::string> writes(int id, int reg) const
    {
        char prefix[40];
        std::snprintf(prefix, sizeof(prefix), "i2c-1 0x%02x write %d [", 0x10 + id, reg);
        std::vector<std::string> data;
        for (const auto& line : rack_->i2cTrace())
        {
            if (line.rfind(prefix, 0) == 0)
            {
                data.push_back(line.substr(std::strlen(prefix), line.size() - std::strlen(prefix) - 1));
            }
        }
        return data;
    }

    // The trace lines since the start that begin with prefix.
    std::vector<std::string> traced(const std::string& prefix) const
    {
        std::vector<std::string> lines;
        for (const auto& line : rack_->trace())
        {
            if (line.rfind(prefix, 0) == 0)
            {
                lines.push_back(line);
            }
        }
        return lines;
    }

    // What the program holds now; asked while it waits for a key, when no
    // call of its is under way.
    Held held() const
    {
        const std::string proc = "/proc/" + std::to_string(pty_->pid());
        return {programDescriptors(proc), entriesIn(proc + "/task").size()};
    }

    // What it holds once that is expected, or after a generous wait: a
    // joined thread leaves the process's task list a moment later, longer on
    // a loaded machine under qemu.
    Held heldOnce(const Held& expected) const
    {
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        Held now = held();
        while (!(now == expected) && std::chrono::steady_clock::now() < end)
        {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
            now = held();
        }
        return now;
    }

    std::unique_ptr<SimRack> rack_;
    std::unique_ptr<PtySession> pty_;
};
}  // namespace nimbotest
