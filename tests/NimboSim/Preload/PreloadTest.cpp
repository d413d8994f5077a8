// The rack library preloaded into programs that know nothing of it: what
// stays the system's, what a crash leaves, the launcher, and real tools
// (i2c-tools, can-utils, Python's smbus2, spidev and sockets) as the oracle
// of the rack's kernel side.
#include "NimboProcess.h"
#include "RackFile/FileUtil.h"
#include "Kernel/Kernel.h"
#include "Rack.h"
#include "RackFile/RackFile.h"
#include "SimRack.h"
#include "TempDir.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <array>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <set>
#include <sstream>

namespace
{
using nimbotest::ProcessResult;
using nimbotest::ProcessLaunch;
using nimbotest::SimRack;
using ::testing::HasSubstr;

// Foreign programs are not ours to check for leaks.
const std::map<std::string, std::string> kForeignProgram = {{"ASAN_OPTIONS", "detect_leaks=0:abort_on_error=1"}};

ProcessResult run(const std::string& program, std::vector<std::string> args, std::map<std::string, std::string> env)
{
    ProcessLaunch launch;
    launch.program = program;
    launch.args = std::move(args);
    launch.env = std::move(env);
    return nimbotest::runProcess(launch);
}

// The command through the launcher, on the rack's file and trace.
ProcessResult onRack(const SimRack& rack, std::vector<std::string> command)
{
    std::vector<std::string> args = {"run", "--rack", rack.rackPath(), "--trace", rack.tracePath(), "--"};
    args.insert(args.end(), command.begin(), command.end());
    return run(NIMBO_RACK_LAUNCHER, std::move(args), kForeignProgram);
}

bool onPath(const std::string& program)
{
    std::stringstream folders(std::getenv("PATH") != nullptr ? std::getenv("PATH") : "/usr/bin:/bin");
    std::string folder;
    while (std::getline(folders, folder, ':'))
    {
        if (!folder.empty() && ::access((folder + "/" + program).c_str(), X_OK) == 0)
        {
            return true;
        }
    }
    return false;
}

// Debian's Python, whose packages hold smbus2 and spidev.
constexpr const char* kPython = "/usr/bin/python3";

bool pythonHas(const std::string& module)
{
    return ::access(kPython, X_OK) == 0 && run(kPython, {"-c", "import " + module}, {}).status == 0;
}

#define NIMBO_NEEDS_TOOL(tool)                                                                                     \
    if (!onPath(tool))                                                                                             \
    {                                                                                                              \
        GTEST_SKIP() << tool << " is not installed (scripts/install-deps installs it)";                            \
    }

#define NIMBO_NEEDS_PYTHON_MODULE(module)                                                                          \
    if (!pythonHas(module))                                                                                        \
    {                                                                                                              \
        GTEST_SKIP() << "Python's " << module << " is not installed (scripts/install-deps installs it)";          \
    }

TEST(PreloadedRack, OrdinaryCallsGoToTheSystemUnchanged)
{
    const nimbotest::TempDir plain;
    const nimbotest::TempDir preloaded;
    const std::string rackFile = preloaded.file("rack.json");

    const auto without = run(NIMBO_PRELOAD_PROBE, {"files", plain.path()}, {});
    const auto with = run(NIMBO_PRELOAD_PROBE, {"files", preloaded.path()},
                          {{"LD_PRELOAD", NIMBO_RACK_LIBRARY}, {"NIMBO_SIM_RACK", rackFile}});

    EXPECT_EQ(without.status, 0) << without.err;
    EXPECT_EQ(with.status, without.status) << with.err;
    EXPECT_EQ(with.out, without.out);
    EXPECT_EQ(with.err, without.err);
    EXPECT_THAT(without.out, HasSubstr("child said [from the child\n]"));
    EXPECT_THAT(without.out, HasSubstr("child status = 3"));
    EXPECT_FALSE(std::filesystem::exists(rackFile)) << "no rack file is touched by a program that uses none";

    // The same through the launcher, whose server is started for it.
    const nimbotest::TempDir served;
    const auto launched = run(NIMBO_RACK_LAUNCHER,
                              {"run", "--rack", served.file("rack.json"), "--", NIMBO_PRELOAD_PROBE, "files", served.path()},
                              {});
    EXPECT_EQ(launched.status, without.status) << launched.err;
    EXPECT_EQ(launched.out, without.out);
    EXPECT_EQ(launched.err, without.err);
    EXPECT_FALSE(std::filesystem::exists(served.file("rack.json")));
}

struct EndCase
{
    const char* name;
    const char* mode;
    int killAfterMs;  // 0: the program ends by itself
    int status;
    bool served;  // through the launcher, on its server's rack
};

void PrintTo(const EndCase& c, std::ostream* os) { *os << c.name; }

class PreloadedRackEnd : public ::testing::TestWithParam<EndCase>
{
};

// Every change is in the rack file before its call returns, through a file
// replaced whole: a process gone at any moment leaves one that parses.
TEST_P(PreloadedRackEnd, LeavesARackFileThatParses)
{
    const auto& c = GetParam();
    const SimRack rack(R"({"host": {"i2cBuses": [1]}, "boards": [{"bus": 1, "id": 0, "type": "OPAL"}]})");
    ProcessLaunch launch;
    launch.program = c.served ? NIMBO_RACK_LAUNCHER : NIMBO_PRELOAD_PROBE;
    launch.args = c.served ? std::vector<std::string>{"run", "--", NIMBO_PRELOAD_PROBE, c.mode}
                           : std::vector<std::string>{c.mode};
    launch.env = {{"NIMBO_SIM_RACK", rack.rackPath()}, {"ASAN_OPTIONS", "detect_leaks=0:abort_on_error=0"}};
    if (!c.served)
    {
        launch.env["LD_PRELOAD"] = NIMBO_RACK_LIBRARY;
    }
    if (c.killAfterMs > 0)
    {
        launch.killAfter = std::chrono::milliseconds(c.killAfterMs);
    }

    const auto result = nimbotest::runProcess(launch);

    EXPECT_EQ(result.status, c.status) << result.err;
    nimbosim::RackConfig config;
    ASSERT_NO_THROW(config = nimbosim::parseRackConfig(nimbosim::readTextFile(rack.rackPath()), rack.rackPath()));
    ASSERT_EQ(config.boards.size(), 1U);
    if (c.killAfterMs == 0)
    {
        EXPECT_EQ(config.boards[0].settings.ce0.used, 0x1F) << "the write before the crash is kept";
    }
}

INSTANTIATE_TEST_SUITE_P(Ends, PreloadedRackEnd,
                         ::testing::Values(EndCase{"Aborted", "crash", 0, 128 + SIGABRT, false},
                                           EndCase{"KilledEarly", "spin", 40, 128 + SIGKILL, false},
                                           EndCase{"KilledLater", "spin", 300, 128 + SIGKILL, false},
                                           EndCase{"AbortedOnAServedRack", "crash", 0, 128 + SIGABRT, true},
                                           EndCase{"KilledLaterOnAServedRack", "spin", 300, 128 + SIGKILL, true}),
                         [](const auto& testCase) { return std::string(testCase.param.name); });

// dup, dup2 and F_DUPFD_CLOEXEC each give the board's file, which stays
// open until its last number closes; dup2 over a rack descriptor ends that
// one's file, and a pipe put over a rack number is the pipe.
TEST(PreloadedRack, CopiesOfADescriptorNameTheOneRackFile)
{
    const SimRack rack(R"({"host": {"i2cBuses": [1]}, "boards": [{"bus": 1, "id": 0, "type": "OPAL"}]})");

    const auto result = onRack(rack, {NIMBO_PRELOAD_PROBE, "copies"});

    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(result.out, "I2C_SLAVE 0x10 = 0\n"
                          "close the original = 0\n"
                          "write through dup = 0\n"
                          "dup2 onto /dev/null is it = 1\n"
                          "close the dup = 0\n"
                          "F_DUPFD_CLOEXEC 100 at least 100 = 1\n"
                          "its F_GETFD = 1\n"
                          "close the dup2 = 0\n"
                          "read through F_DUPFD_CLOEXEC = 1f 8f 17 18 19 1c\n"
                          "dup2 over a rack descriptor is it = 1\n"
                          "read through it = 1f 8f 17 18 19 1c\n"
                          "dup3 onto itself = -1 Invalid argument\n"
                          "dup2 onto itself = 1\n"
                          "pipe = 0\n"
                          "write pipe = 1\n"
                          "dup2 the pipe over it is it = 1\n"
                          "read the pipe there = 1\n"
                          "byte [p]\n"
                          "close the last copy = 0\n");
    EXPECT_EQ(rack.i2cTrace(), (std::vector<std::string>{
                                   "i2c-1 open",
                                   "i2c-1 slave 0x10",
                                   "i2c-1 0x10 write 18 [1F 8F 17 18 19 1C]",
                                   "i2c-1 0x10 read 18 #6 [1F 8F 17 18 19 1C]",
                                   "i2c-1 open",
                                   "i2c-1 close",
                                   "i2c-1 0x10 read 18 #6 [1F 8F 17 18 19 1C]",
                                   "i2c-1 close",
                               }));
}

// pthread_cancel reaches a thread in a wait on the rack only when the thread
// allows it, in a program's own rack and on a served one alike.
TEST(PreloadedRack, AWaitIsCancelledOnlyWhereTheThreadAllowsIt)
{
    const SimRack rack(R"({"host": {"i2cBuses": [1]}, "boards": [{"bus": 1, "id": 12, "type": "BERYL"}]})");
    const std::string expected = "bind can1 = 0\n"
                                 "disabled: not cancelled, poll = 0\n"
                                 "enabled: cancelled, poll = -2\n";

    const auto inProcess = run(NIMBO_PRELOAD_PROBE, {"cancels"},
                               {{"LD_PRELOAD", NIMBO_RACK_LIBRARY}, {"NIMBO_SIM_RACK", rack.rackPath()}});
    const auto served = onRack(rack, {NIMBO_PRELOAD_PROBE, "cancels"});

    EXPECT_EQ(served.status, 0) << served.err;
    EXPECT_EQ(served.out, expected);
    EXPECT_EQ(inProcess.status, 0) << inProcess.err;
    EXPECT_EQ(inProcess.out, expected);
}

// A shell's redirections are dup2 onto its own numbers and back: reads
// through them share the file's offset, and the rack's own files (the
// trace here) are not in the way of `exec 3<`.
TEST(PreloadedRack, AShellsRedirectionsReachTheRacksFiles)
{
    NIMBO_NEEDS_TOOL("bash")
    constexpr const char* kPi = R"({"host": {"i2cBuses": [1], "revision": "a02082"}})";
    const SimRack rack(kPi);
    const auto rackCpuinfo = [&] {
        nimbosim::Rack inProcess = nimbosim::Rack::fromJson(kPi);
        nimbosim::Kernel& kernel = inProcess.kernel();
        const int fd = kernel.open("/proc/cpuinfo", O_RDONLY);
        std::array<std::byte, 4096> text{};
        const auto got = kernel.read(fd, text);
        kernel.close(fd);
        return std::string(reinterpret_cast<const char*>(text.data()), static_cast<std::size_t>(std::max<ssize_t>(got, 0)));
    }();
    const std::size_t firstEnd = rackCpuinfo.find('\n');
    const std::size_t secondEnd = rackCpuinfo.find('\n', firstEnd + 1);
    ASSERT_NE(secondEnd, std::string::npos);

    const auto result = onRack(rack, {"bash", "-c",
                                      "exec 3</proc/cpuinfo; read -r a <&3; read -r b <&3; exec 3<&-; "
                                      "exec 4<>/dev/i2c-1 && exec 4>&- && echo \"[$a][$b]\""});

    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(result.out, "[" + rackCpuinfo.substr(0, firstEnd) + "][" +
                              rackCpuinfo.substr(firstEnd + 1, secondEnd - firstEnd - 1) + "]\n");
    EXPECT_EQ(rack.i2cTrace(), (std::vector<std::string>{"i2c-1 open", "i2c-1 close"}));
}

TEST(RackLauncher, RefusesABadCommandLineAndAProgramItCannotRun)
{
    const auto usage = run(NIMBO_RACK_LAUNCHER, {"run", "--rack"}, {});
    const auto noCommand = run(NIMBO_RACK_LAUNCHER, {"start", "--", "true"}, {});
    const auto missing = run(NIMBO_RACK_LAUNCHER, {"run", "--", "/nonexistent/program"}, {});

    EXPECT_EQ(usage.status, 2);
    EXPECT_THAT(usage.err, HasSubstr("usage: NimboRack run"));
    EXPECT_EQ(noCommand.status, 2);
    EXPECT_EQ(missing.status, 127);
    EXPECT_EQ(missing.err, "NimboRack: /nonexistent/program: No such file or directory\n");
}

TEST(RackLauncher, WithoutARackFileUsesTheOneNimboBoardSimWould)
{
    NIMBO_NEEDS_TOOL("i2cdetect")
    const nimbotest::TempDir home;
    auto env = kForeignProgram;
    env["HOME"] = home.path();
    env["NIMBO_SIM_RACK"] = "";
    env["XDG_STATE_HOME"] = "";

    const auto result = run(NIMBO_RACK_LAUNCHER, {"run", "--", "i2cdetect", "-y", "1"}, env);

    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_TRUE(std::filesystem::exists(home / ".local/state/nimboboard/rack.json"));
    EXPECT_THAT(result.out, HasSubstr("10: 10 11 12 13 --"));  // the default rack's four boards
}

// A rack lives in one process: another that holds its file keeps it, and the
// program ends as NimboBoardSim would, at its first call on the rack (the
// launcher's server finds the lock taken and tells the program).
TEST(RackLauncher, ARackInUseEndsTheProgramWithTheRacksStatus)
{
    NIMBO_NEEDS_TOOL("i2cdetect")
    const SimRack rack(R"({"host": {"i2cBuses": [1]}, "boards": []})");
    const nimbosim::FileLock held(rack.rackPath());

    const auto result = onRack(rack, {"i2cdetect", "-y", "1"});

    EXPECT_EQ(result.status, 2);
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err, "NimboRack: " + rack.rackPath() + " is in use by another process\n");
}

// An OPAL at 0x10, a GARNET at 0x15 whose expanders answer SPI0 CE0, a
// BERYL at 0x1c whose CAN bus carries another node's frame.
constexpr const char* kToolRack = R"({
    "host": {"i2cBuses": [1]},
    "boards": [
        {"bus": 1, "id": 0, "type": "OPAL", "serial": "OPL-7", "revision": 5},
        {"bus": 1, "id": 5, "type": "GARNET", "settings": {"ce0": {"used": 16, "pol": 0, "adrId": [0, 0, 0, 0]}}},
        {"bus": 1, "id": 12, "type": "BERYL", "canFrames": [{"id": 291, "data": [222, 173, 190, 239], "atMs": 300}]}
    ]
})";

// The table i2cdetect prints for a bus on which exactly these addresses
// answer (it probes 0x08 to 0x77).
std::string detectTable(const std::set<unsigned>& present)
{
    std::string table = "     0  1  2  3  4  5  6  7  8  9  a  b  c  d  e  f\n";
    for (unsigned row = 0; row < 0x80; row += 16)
    {
        std::array<char, 8> head{};
        std::snprintf(head.data(), head.size(), "%02x: ", row);
        table += head.data();
        for (unsigned address = row; address < row + 16; ++address)
        {
            std::array<char, 8> cell{};
            std::snprintf(cell.data(), cell.size(), "%02x ", address);
            table += address < 0x08 || address > 0x77 ? "   " : present.contains(address) ? cell.data() : "-- ";
        }
        table += '\n';
    }
    return table;
}

TEST(RackTools, I2cdetectShowsExactlyTheBoardsAddresses)
{
    NIMBO_NEEDS_TOOL("i2cdetect")
    const SimRack rack(kToolRack);

    const auto result = onRack(rack, {"i2cdetect", "-y", "1"});

    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(result.out, detectTable({0x10, 0x15, 0x1c}));
}

TEST(RackTools, I2ctransferReadsTheInformationRegister)
{
    NIMBO_NEEDS_TOOL("i2ctransfer")
    const SimRack rack(kToolRack);

    const auto result = onRack(rack, {"i2ctransfer", "-y", "1", "w1@0x10", "0x10", "r16"});

    // Mode 2 (application), type 3 (OPAL), revision 5, the serial zero-padded.
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(result.out, "0x02 0x03 0x05 0x4f 0x50 0x4c 0x2d 0x37 0x00 0x00 0x00 0x00 0x00 0x00 0x00 0x00\n");
    EXPECT_THAT(rack.i2cTrace(), ::testing::Contains(HasSubstr("i2c-1 0x10 read 16 #16 [02 03 05 4F 50 4C 2D 37")));
}

TEST(RackTools, I2csetWritesARecordThatI2cgetReadsBack)
{
    NIMBO_NEEDS_TOOL("i2cset")
    NIMBO_NEEDS_TOOL("i2cget")
    const SimRack rack(kToolRack);

    const auto set = onRack(rack, {"i2cset", "-y", "1", "0x10", "18", "0x1f", "0x8f", "0x17", "0x18", "0x19", "0x1c", "i"});
    const auto get = onRack(rack, {"i2cget", "-y", "1", "0x10", "18"});
    const auto absent = onRack(rack, {"i2cget", "-y", "1", "0x30", "18"});

    EXPECT_EQ(set.status, 0) << set.err;
    EXPECT_EQ(get.status, 0) << get.err;
    EXPECT_EQ(get.out, "0x1f\n");
    EXPECT_THAT(rack.rackText(), HasSubstr(R"("used": 31, "pol": 143, "adrId": [23, 24, 25, 28])"));
    EXPECT_NE(absent.status, 0);
    EXPECT_THAT(absent.err, HasSubstr("Read failed"));
    EXPECT_THAT(rack.i2cTrace(), ::testing::Contains("i2c-1 0x30 read 18 #1 ! EREMOTEIO"));
}

TEST(RackTools, CandumpReceivesTheFramesOfTheBerylsBus)
{
    NIMBO_NEEDS_TOOL("candump")
    const SimRack rack(kToolRack);

    const auto result = onRack(rack, {"candump", "-n", "1", "can1"});

    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(result.out, "  can1  123   [4]  DE AD BE EF\n");
}

TEST(RackTools, CansendPutsTheFrameOnTheBusToTheOtherInterface)
{
    NIMBO_NEEDS_TOOL("cansend")
    const SimRack rack(kToolRack);

    const auto result = onRack(rack, {"cansend", "can0", "5A1#11.22.33"});

    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_THAT(rack.trace(), ::testing::IsSupersetOf({"can0 write 0x000005a1 [11 22 33]",
                                                       "can1 recv 0x000005a1 [11 22 33]"}));
}

// Whether the trace file comes to hold a line with needle, watched with
// inotify (a generous limit, for a loaded machine).
bool traceComesToShow(const SimRack& rack, const std::string& needle)
{
    const int watch = ::inotify_init1(IN_CLOEXEC);
    if (watch < 0 || ::inotify_add_watch(watch, rack.tracePath().c_str(), IN_MODIFY) < 0)
    {
        ADD_FAILURE() << "inotify on " << rack.tracePath();
        return false;
    }
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    bool seen = false;
    while (!(seen = nimbotest::readFile(rack.tracePath()).find(needle) != std::string::npos) &&
           std::chrono::steady_clock::now() < end)
    {
        pollfd changed{watch, POLLIN, 0};
        if (::poll(&changed, 1, 100) > 0)
        {
            std::array<char, 4096> events{};
            static_cast<void>(::read(watch, events.data(), events.size()));
        }
    }
    ::close(watch);
    return seen;
}

// Programs run side by side share one rack: the first run's server carries
// the frame cansend sends in one process to candump in another.
TEST(RackLauncher, ProgramsRunSideBySideShareTheRack)
{
    NIMBO_NEEDS_TOOL("candump")
    NIMBO_NEEDS_TOOL("cansend")
    const SimRack rack(R"({"host": {"i2cBuses": [1]}, "boards": [{"bus": 1, "id": 12, "type": "BERYL"}]})");
    nimbotest::writeFile(rack.tracePath(), "");
    const std::string dumped = rack.folder() + "/dumped.txt";
    ProcessLaunch listener;
    listener.program = NIMBO_RACK_LAUNCHER;
    listener.args = {"run", "--rack", rack.rackPath(), "--trace", rack.tracePath(), "--",
                     "/bin/sh", "-c", "exec candump -n 1 can1 > '" + dumped + "'"};
    listener.env = kForeignProgram;
    const pid_t candump = nimbotest::startProcess(listener);

    ASSERT_TRUE(traceComesToShow(rack, "can1 bind")) << "candump did not bind its socket";
    const auto sent = onRack(rack, {"cansend", "can0", "5A1#11.22.33"});

    EXPECT_EQ(sent.status, 0) << sent.err;
    EXPECT_EQ(nimbotest::waitProcess(candump), 0);
    EXPECT_EQ(nimbotest::readFile(dumped), "  can1  5A1   [3]  11 22 33\n");
    EXPECT_THAT(rack.trace(), ::testing::IsSupersetOf({"can0 write 0x000005a1 [11 22 33]",
                                                       "can1 recv 0x000005a1 [11 22 33]"}));
}

// Sender and receiver in one process: Python's own sockets, one on each of
// the BERYL's interfaces.
TEST(RackTools, APythonSocketOnCan1ReceivesWhatOneOnCan0Sends)
{
    NIMBO_NEEDS_PYTHON_MODULE("socket")
    const SimRack rack(kToolRack);
    const std::string script = R"(
import socket, struct
rx = socket.socket(socket.AF_CAN, socket.SOCK_RAW, socket.CAN_RAW)
rx.bind(("can1",))
tx = socket.socket(socket.AF_CAN, socket.SOCK_RAW, socket.CAN_RAW)
tx.bind(("can0",))
tx.send(struct.pack("=IB3x8s", 0x7FF, 2, b"\xAB\xCD"))
ident, length, data = struct.unpack("=IB3x8s", rx.recv(16))
print(hex(ident), length, data[:length].hex())
)";

    const auto result = onRack(rack, {kPython, "-c", script});

    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(result.out, "0x7ff 2 abcd\n");
}

// A program's waits on a served rack end as the kernel's do: a poll at its
// time-out, a blocking read at a signal (EINTR, which Python's handler turns
// into its exception).
TEST(RackTools, AServedRacksWaitsEndAtATimeOutAndAtASignal)
{
    NIMBO_NEEDS_PYTHON_MODULE("socket")
    const SimRack rack(R"({"host": {"i2cBuses": [1]}, "boards": [{"bus": 1, "id": 12, "type": "BERYL"}]})");
    const std::string script = R"(
import select, signal, socket
rx = socket.socket(socket.AF_CAN, socket.SOCK_RAW, socket.CAN_RAW)
rx.bind(("can1",))
print("nothing within 0.2 s:", select.select([rx], [], [], 0.2)[0] == [])
class Rang(Exception):
    pass
def ring(*_):
    raise Rang()
signal.signal(signal.SIGALRM, ring)
signal.setitimer(signal.ITIMER_REAL, 0.2)
try:
    rx.recv(16)
    print("received")
except Rang:
    print("the read ended at the signal")
)";

    const auto result = onRack(rack, {kPython, "-c", script});

    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(result.out, "nothing within 0.2 s: True\nthe read ended at the signal\n");
}

TEST(RackTools, Smbus2ReadsABoardsIdentity)
{
    NIMBO_NEEDS_PYTHON_MODULE("smbus2")
    const SimRack rack(kToolRack);
    const std::string script = R"(
from smbus2 import SMBus
with SMBus(1) as bus:
    block = bus.read_i2c_block_data(0x10, 16, 32)
print(block[1], block[2], bytes(block[3:19]).rstrip(b"\0").decode())
)";

    const auto result = onRack(rack, {kPython, "-c", script});

    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(result.out, "3 5 OPL-7\n");
}

TEST(RackTools, SpidevReadsAGarnetExpanderRegister)
{
    NIMBO_NEEDS_PYTHON_MODULE("spidev")
    const SimRack rack(kToolRack);
    // IOCON (0x0A) of expander 0 is 0 at power-on; on CE1 no chip drives MISO.
    const std::string script = R"(
import spidev
answers = []
for chip in (0, 1):
    spi = spidev.SpiDev()
    spi.open(0, chip)
    spi.max_speed_hz = 1000000
    answers.append(spi.xfer2([0x41, 0x0A, 0])[2])
    spi.close()
print(*answers)
)";

    const auto result = onRack(rack, {kPython, "-c", script});

    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(result.out, "0 255\n");
}

// stat() and access() see the rack's device nodes as the kernel shows them,
// and none of the machine's.
TEST(RackTools, PythonSeesTheRacksDeviceNodes)
{
    NIMBO_NEEDS_PYTHON_MODULE("os")
    const SimRack rack(kToolRack);
    const std::string script = R"(
import os, stat
node = os.stat("/dev/i2c-1")
fd = os.open("/dev/i2c-1", os.O_RDWR)
opened = os.fstat(fd)
os.close(fd)
print(stat.S_ISCHR(node.st_mode), os.major(node.st_rdev), os.minor(node.st_rdev), stat.S_ISCHR(opened.st_mode),
      os.minor(opened.st_rdev), os.path.exists("/dev/i2c-2"), os.access("/dev/i2c-1", os.R_OK | os.W_OK),
      os.path.exists("/dev/spidev0.0"), os.path.exists("/dev/spidev2.0"))
)";

    const auto result = onRack(rack, {kPython, "-c", script});

    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(result.out, "True 89 1 True 1 False True True False\n");
}

// pread puts the offset back; readv takes a sysfs-style file in one read.
TEST(RackTools, PythonReadsARackFileAtAnOffsetAndIntoAVector)
{
    NIMBO_NEEDS_PYTHON_MODULE("os")
    const SimRack rack(kToolRack);
    const std::string script = R"(
import os
fd = os.open("/proc/cpuinfo", os.O_RDONLY)
first = os.pread(fd, 9, 0)
again = os.pread(fd, 9, 0)
head, tail = bytearray(4), bytearray(5)
count = os.readv(fd, [head, tail])
os.close(fd)
print(first.decode(), first == again, count, (head + tail).decode())
)";

    const auto result = onRack(rack, {kPython, "-c", script});

    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(result.out, "processor True 9 processor\n");
}

}  // namespace
