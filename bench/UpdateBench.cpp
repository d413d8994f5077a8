// A firmware update of the largest image (the application window 0x4100 to
// 0xFFFF full) on the virtual rack with its default bootloader timing, timed
// against the waits the protocol itself makes: the 500 ms switch into the
// bootloader, 20 ms after each of the 191 blocks, 50 ms after the header,
// 100 ms after the fuses and 100 ms at the end, 4.57 s in all.
//
//   UpdateBench <NimboBoardSim> <image.hex> [rounds]   (default 3; the median counts)
//
// Each round updates board 0 (an OPAL) of a fresh default rack three ways:
// NimboBoardSim as a process, the way a user runs it; the same update in
// this process on a rack with a file; and on a rack without one, which never
// writes back. The last two apart are the cost of writing the rack file back
// after each of the ~190 calls that change the flash.
//
// The wall time of a run is the waits, the processor time the update spends
// (user and system) and the time its sleeps overshoot, which is the
// machine's: a loaded machine runs a woken thread late. So each run reports
// all three (median and spread over the rounds), and the goal is on the
// processor time, what the program controls: at most 3 % of the waits, as a
// process.
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "ApNbData.h"
#include "ApNbFirmware.h"
#include "ApNbSupport.h"
#include "ApNimboData.h"
#include "Kernel/SimOs.h"
#include "Rack.h"
#include "RackFile/RackFile.h"

extern char** environ;

namespace
{
using Clock = std::chrono::steady_clock;

constexpr double protocolWaitsMs = 500 + 191 * 20 + 50 + 100 + 100;
constexpr double allowedOverhead = 0.03;

double msSince(Clock::time_point start)
{
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

double msOf(const timeval& time) { return static_cast<double>(time.tv_sec) * 1e3 + static_cast<double>(time.tv_usec) / 1e3; }

// User and system time of a resource usage.
double cpuMs(const rusage& usage) { return msOf(usage.ru_utime) + msOf(usage.ru_stime); }

double cpuMsOfThisProcess()
{
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    return cpuMs(usage);
}

double median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

// One run: its wall time and the processor time it spent; a negative wall
// time when it failed.
struct Run
{
    double wallMs = -1;
    double cpuMs = 0;

    // The time off the processor beyond the protocol's waits: the sleeps'
    // overshoot, and anything else the run waited for (the rack file's writes).
    double overshootMs() const { return wallMs - cpuMs - protocolWaitsMs; }
};

// The program's messages go to /dev/null while it runs here.
class QuietStdout
{
public:
    QuietStdout() : m_saved(::dup(STDOUT_FILENO))
    {
        std::fflush(stdout);
        const int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
        ::dup2(null, STDOUT_FILENO);
        ::close(null);
    }
    QuietStdout(const QuietStdout&) = delete;
    QuietStdout& operator=(const QuietStdout&) = delete;
    ~QuietStdout()
    {
        std::fflush(stdout);
        ::dup2(m_saved, STDOUT_FILENO);
        ::close(m_saved);
    }

private:
    int m_saved;
};

// Updates board 0 of the rack in this process; a failed run when the board
// does not end up with the image.
Run updateInProcess(nimbosim::Rack& rack, const std::string& image)
{
    nimbosim::SeamBinding binding(rack.kernel());
    GvApNimboDataBoardId = 0;
    QuietStdout quiet;
    if (ApNbSupportGetBoardInfo(0, 1) != 0)
    {
        return {};
    }
    const double cpuAtStart = cpuMsOfThisProcess();
    const auto start = Clock::now();
    ApNbFirmwareAction(const_cast<char*>(image.c_str()), AP_NB_FW_UPDATE_MAIN, 0, 0);
    const Run run{msSince(start), cpuMsOfThisProcess() - cpuAtStart};
    const auto board = rack.board(1, 0);
    const bool whole = board.bootloader.program.valid && board.identity.mode == nimbosim::kModeApplication &&
                       board.bootloader.program.flash.runs().size() == 1;
    return whole ? run : Run{};
}

// NimboBoardSim updating board 0 of the rack file; a failed run when it
// does not end well. Its processor time is the whole process's.
Run updateAsProcess(const std::string& program, const std::string& rackFile, const std::string& image)
{
    const std::string environment = "NIMBO_SIM_RACK=" + rackFile;
    std::vector<char*> env;
    for (char** p = environ; *p != nullptr; ++p)
    {
        env.push_back(*p);
    }
    env.push_back(const_cast<char*>(environment.c_str()));
    env.push_back(nullptr);
    std::vector<std::string> words{program, "0", "-fum=" + image};
    std::vector<char*> argv;
    for (auto& word : words)
    {
        argv.push_back(word.data());
    }
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    const auto start = Clock::now();
    pid_t pid = 0;
    const int spawned = ::posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), env.data());
    posix_spawn_file_actions_destroy(&actions);
    int status = 0;
    rusage usage{};
    if (spawned != 0 || ::wait4(pid, &status, 0, &usage) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
    {
        return {};
    }
    const Run run{msSince(start), cpuMs(usage)};
    const auto rack = nimbosim::Rack::fromFile(rackFile);
    const auto board = rack.board(1, 0);
    return board.bootloader.program.valid && board.identity.mode == nimbosim::kModeApplication ? run : Run{};
}

// One figure over the rounds: its median and its spread (lowest to highest).
struct Figure
{
    double median;
    double low;
    double high;
};

Figure figure(const std::vector<Run>& runs, const std::function<double(const Run&)>& of)
{
    std::vector<double> values;
    for (const Run& run : runs)
    {
        values.push_back(of(run));
    }
    const auto [low, high] = std::minmax_element(values.begin(), values.end());
    return {median(values), *low, *high};
}

void report(const char* what, const std::vector<Run>& runs)
{
    const Figure wall = figure(runs, [](const Run& run) { return run.wallMs; });
    const Figure cpu = figure(runs, [](const Run& run) { return run.cpuMs; });
    const Figure overshoot = figure(runs, [](const Run& run) { return run.overshootMs(); });
    std::printf("%s\n", what);
    std::printf("  wall time            %9.1f ms  %+6.2f %% over the waits  (%.1f to %.1f ms)\n", wall.median,
                100 * (wall.median / protocolWaitsMs - 1), wall.low, wall.high);
    std::printf("  processor time       %9.1f ms  %6.2f %% of the waits      (%.1f to %.1f ms)\n", cpu.median,
                100 * cpu.median / protocolWaitsMs, cpu.low, cpu.high);
    std::printf("  sleeps' overshoot    %9.1f ms                         (%.1f to %.1f ms)\n", overshoot.median,
                overshoot.low, overshoot.high);
}
}  // namespace

int main(int argc, char** argv)
{
    if (argc < 3 || argc > 4)
    {
        std::fprintf(stderr, "usage: %s <NimboBoardSim> <image.hex> [rounds]\n", argv[0]);
        return 2;
    }
    const std::string program = argv[1];
    const std::string image = std::filesystem::absolute(argv[2]).string();
    const int rounds = argc == 4 ? std::max(1, std::atoi(argv[3])) : 3;
    const auto folder = std::filesystem::absolute(argv[2]).parent_path() / "update-bench";
    std::filesystem::create_directories(folder);
    const std::string rackFile = (folder / "rack.json").string();

    ApNbDataInitialise();
    std::vector<Run> asProcess;
    std::vector<Run> withFile;
    std::vector<Run> withoutFile;
    for (int round = 0; round < rounds; ++round)
    {
        // A fresh default rack for each run; the first opening writes the file.
        const auto fresh = [&] {
            std::filesystem::remove(rackFile);
            nimbosim::Rack::fromFile(rackFile);
        };
        fresh();
        asProcess.push_back(updateAsProcess(program, rackFile, image));
        fresh();
        {
            auto rack = nimbosim::Rack::fromFile(rackFile);
            withFile.push_back(updateInProcess(rack, image));
        }
        auto memoryRack = nimbosim::Rack(nimbosim::defaultRackConfig());
        withoutFile.push_back(updateInProcess(memoryRack, image));
    }
    for (const auto* runs : {&asProcess, &withFile, &withoutFile})
    {
        if (std::any_of(runs->begin(), runs->end(), [](const Run& run) { return run.wallMs < 0; }))
        {
            std::fprintf(stderr, "an update failed\n");
            return 1;
        }
    }

    std::printf("image                                  %s\n", image.c_str());
    std::printf("the protocol's waits                   %9.1f ms\n", protocolWaitsMs);
    std::printf("medians of %d rounds, the spread in brackets\n", rounds);
    report("NimboBoardSim 0 -fum, as a process", asProcess);
    report("the update in process, rack file", withFile);
    report("the update in process, no rack file", withoutFile);
    // Processor time, not wall time: the machine's delays would swamp it.
    const Figure withFileCpu = figure(withFile, [](const Run& run) { return run.cpuMs; });
    const Figure withoutFileCpu = figure(withoutFile, [](const Run& run) { return run.cpuMs; });
    std::printf("writing the rack file back            %9.1f ms of processor time in all\n",
                withFileCpu.median - withoutFileCpu.median);
    const double cpu = figure(asProcess, [](const Run& run) { return run.cpuMs; }).median;
    const bool met = cpu <= protocolWaitsMs * allowedOverhead;
    std::printf("%s (goal: processor time at most %.0f %% of the waits, as a process)\n",
                met ? "goal met" : "GOAL MISSED", 100 * allowedOverhead);
    return met ? 0 : 1;
}
