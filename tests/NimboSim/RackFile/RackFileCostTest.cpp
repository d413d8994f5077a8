// Rack files made to wear the reader out: nested without end, one long line,
// an object of very many keys. Each is read in a child process whose memory
// and processor time are measured, so that a reader whose cost grows with the
// square of its input fails here instead of exhausting the machine.
#include "Rack.h"
#include "RackFile/FileUtil.h"
#include "RackFile/RackFile.h"
#include "RackTestSupport.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <exception>
#include <fstream>
#include <sstream>
#include <functional>
#include <string>
#include <system_error>

namespace nimbosim
{
namespace
{
using std::chrono::microseconds;
using std::chrono::seconds;

// Each file takes at most a few seconds and a few tens of MB, on the host,
// with the sanitizers and under qemu-arm; the bounds leave room for a loaded
// machine. A reader whose cost per value grows with the file took minutes on
// them, or grew by half a gigabyte in two seconds.
constexpr long kMaxGrowthKb = 256L * 1024;
constexpr seconds kMaxProcessorTime{30};
// Only to end a child that runs away; the test bounds processor time.
constexpr seconds kWatchdog{120};
constexpr int kWatchInterval = 100;  // ms

struct ChildCost
{
    std::string outcome;  // what work returned, or the message of what it threw
    bool exited = false;  // by itself, not killed
    long growthKb = 0;    // peak resident size beyond the parent's peak
    microseconds processorTime{0};
};

long residentKb(pid_t pid)
{
    std::ifstream statm("/proc/" + std::to_string(pid) + "/statm");
    long size = 0;
    long resident = 0;
    statm >> size >> resident;
    return resident * (::sysconf(_SC_PAGESIZE) / 1024);
}

microseconds processorTime(const rusage& usage)
{
    return seconds(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           microseconds(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec);
}

// Runs work in a child process. The child starts with the parent's pages:
// its growth is counted from the parent's peak size. A child that outgrows the
// bound twice over, or outlives the watchdog, is killed.
ChildCost costInChild(const std::function<std::string()>& work, long maxGrowthKb = kMaxGrowthKb)
{
    int pipeFds[2];
    if (::pipe2(pipeFds, O_CLOEXEC) != 0)
    {
        throw std::system_error(errno, std::generic_category(), "pipe2");
    }
    rusage self{};
    ::getrusage(RUSAGE_SELF, &self);
    const long baselineKb = self.ru_maxrss;
    const pid_t pid = ::fork();
    if (pid < 0)
    {
        throw std::system_error(errno, std::generic_category(), "fork");
    }
    if (pid == 0)
    {
        ::close(pipeFds[0]);
        std::string outcome;
        try
        {
            outcome = work();
        }
        catch (const std::exception& error)
        {
            outcome = error.what();
        }
        for (std::size_t written = 0; written < outcome.size();)
        {
            const ssize_t n = ::write(pipeFds[1], outcome.data() + written, outcome.size() - written);
            if (n <= 0)
            {
                ::_exit(1);
            }
            written += static_cast<std::size_t>(n);
        }
        ::_exit(0);
    }
    ::close(pipeFds[1]);

    ChildCost cost;
    const auto deadline = std::chrono::steady_clock::now() + kWatchdog;
    for (;;)
    {
        pollfd readable{pipeFds[0], POLLIN, 0};
        if (::poll(&readable, 1, kWatchInterval) > 0)
        {
            char buffer[4096];
            const ssize_t n = ::read(pipeFds[0], buffer, sizeof buffer);
            if (n == 0 || (n < 0 && errno != EINTR))
            {
                break;
            }
            cost.outcome.append(buffer, static_cast<std::size_t>(std::max<ssize_t>(n, 0)));
        }
        if (residentKb(pid) - baselineKb > 2 * maxGrowthKb || std::chrono::steady_clock::now() > deadline)
        {
            ::kill(pid, SIGKILL);
            break;
        }
    }
    ::close(pipeFds[0]);

    int status = 0;
    rusage usage{};
    while (::wait4(pid, &status, 0, &usage) < 0 && errno == EINTR)
    {
    }
    cost.exited = WIFEXITED(status) && WEXITSTATUS(status) == 0;
    cost.growthKb = usage.ru_maxrss - baselineKb;
    cost.processorTime = processorTime(usage);
    return cost;
}

std::string repeated(const std::string& item, std::size_t count, const std::string& separator)
{
    std::string text;
    for (std::size_t i = 0; i < count; ++i)
    {
        text += (i == 0 ? "" : separator) + item;
    }
    return text;
}

// {"k0": 0, "k1": 0, ...}, with more at the end.
std::string manyKeys(std::size_t count, const std::string& more = "")
{
    std::string text = "{";
    for (std::size_t i = 0; i < count; ++i)
    {
        text += (i == 0 ? "\"k" : ", \"k") + std::to_string(i) + "\": 0";
    }
    return text + more + "}";
}

constexpr std::size_t kDeep = 100'000;
constexpr std::size_t kKeys = 160'000;  // about 1.9 MB
const std::string kDeepError = "nesting deeper than 10 levels of arrays and objects";

struct CostCase
{
    const char* name;
    std::function<std::string()> text;
    std::function<std::string(const std::string& text)> outcome;  // of reading text
};

void PrintTo(const CostCase& c, std::ostream* os) { *os << c.name; }

class RackFileCostTest : public ::testing::TestWithParam<CostCase>
{
};

TEST_P(RackFileCostTest, IsReadOrRefusedInBoundedTimeAndMemory)
{
    const CostCase& c = GetParam();
    const std::string text = c.text();

    const ChildCost cost = costInChild([&] {
        const RackConfig config = parseRackConfig(text, "rack.json");
        return "read: " + std::to_string(config.boards.size()) + " boards, " + std::to_string(config.faults.size()) +
               " faults";
    });

    EXPECT_TRUE(cost.exited) << "killed after growing by " << cost.growthKb << " KB";
    EXPECT_EQ(cost.outcome, c.outcome(text));
    EXPECT_LT(cost.growthKb, kMaxGrowthKb);
    EXPECT_LT(cost.processorTime, kMaxProcessorTime);
}

const CostCase kCostCases[] = {
    {"OnlyOpeningBrackets", [] { return std::string(kDeep, '['); },
     [](const std::string&) { return "rack.json:1:11: " + kDeepError; }},
    // adrId's own bracket is the sixth level, the sixth after it the eleventh.
    {"DeepInAPlausibleFile",
     [] {
         return R"({"host": {"revision": "a02082", "i2cBuses": [1]},
 "boards": [{"bus": 1, "id": 0, "type": "OPAL",
  "settings": {"ce0": {"adrId": [)" +
                std::string(kDeep, '[') + "23" + std::string(kDeep, ']') + "]}}}]}";
     },
     [](const std::string&) { return "rack.json:3:38: " + kDeepError; }},
    {"FaultsOnOneLine", [] { return R"({"faults": [)" + repeated(R"({"error": "EIO"})", 40'000, ", ") + "]}"; },
     [](const std::string&) { return std::string("read: 0 boards, 40000 faults"); }},
    {"ManyUnknownKeys", [] { return manyKeys(kKeys); },
     [](const std::string&) { return std::string(R"(rack.json:1:2: unknown key "k0")"); }},
    {"ManyKeysOneTwice", [] { return manyKeys(kKeys, R"(, "k0": 1)"); },
     [](const std::string& text) {
         return "rack.json:1:" + std::to_string(text.rfind(R"("k0")") + 1) + R"(: duplicate key "k0")";
     }},
    // A flash holds what was written, not its whole window: every board of
    // every bus with one byte of flash, and its slave too.
    {"EveryBoardWithAByteOfFlash",
     [] {
         std::string boards;
         for (unsigned bus = 0; bus < 256; ++bus)
         {
             for (unsigned id = 0; id < 16; ++id)
             {
                 boards += (boards.empty() ? "" : ", ") + std::string(R"({"bus": )") + std::to_string(bus) +
                           R"(, "id": )" + std::to_string(id) +
                           R"(, "type": 6, "program": {"flash": [{"address": 16640, "data": "00"}]},)"
                           R"( "slave": {"program": {"flash": [{"address": 16640, "data": "00"}]}}})";
             }
         }
         return R"({"boards": [)" + boards + "]}";
     },
     [](const std::string&) { return std::string("read: 4096 boards, 0 faults"); }},
    {"AFlashOfManyRuns",
     [] {
         std::string runs;
         for (unsigned i = 0; i < 24'000; ++i)
         {
             runs += (i == 0 ? "" : ", ") + std::string(R"({"address": )") + std::to_string(0x4100 + 2 * i) +
                     R"(, "data": "5A"})";
         }
         return R"({"boards": [{"bus": 1, "id": 0, "type": "OPAL", "program": {"flash": [)" + runs + "]}}]}";
     },
     [](const std::string&) { return std::string("read: 1 boards, 0 faults"); }},
};

INSTANTIATE_TEST_SUITE_P(Files, RackFileCostTest, ::testing::ValuesIn(kCostCases), test::caseName);

// A save writes the whole file, but formats only what changed: the "host"
// and "faults" sections go back as they were read, printed once. So a save
// of a rack with 190 000 fault rules (some 11 MB) costs what a save of the
// same rack without them costs and the writing of its bytes, where it cost
// a reading and printing of the rules (1.7 s on a host, 20 s with the
// sanitizers).
constexpr std::size_t kFaultRules = 190'000;
constexpr int kSaves = 20;

microseconds ownProcessorTime()
{
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    return processorTime(usage);
}

struct SaveCost
{
    microseconds read{0};    // the rack made from its file
    microseconds saves{0};   // kSaves saves, each after a change of one board
    microseconds writes{0};  // kSaves replacements of a file by the text of a save
};

// "<read> <saves> <writes>" in microseconds, for a child's outcome.
std::string costOfSaves(const std::filesystem::path& file)
{
    const microseconds start = ownProcessorTime();
    Rack rack = Rack::fromFile(file);
    const microseconds read = ownProcessorTime();
    for (int i = 0; i < kSaves; ++i)
    {
        rack.updateBoard(1, 0, [&](BoardState& board) { board.identity.revision = static_cast<std::uint8_t>(i + 2); });
        if (!rack.kernel().saveNow())  // what a transfer that changes a board calls
        {
            return "save failed: " + rack.lastSaveError();
        }
    }
    const microseconds saved = ownProcessorTime();
    const std::string text = readTextFile(file);
    const std::filesystem::path copy = file.string() + ".copy";
    writeFileAtomically(copy, text);
    FileReplacer replacer(copy);
    const microseconds copied = ownProcessorTime();
    for (int i = 0; i < kSaves; ++i)
    {
        replacer.replace(text);
    }
    const microseconds written = ownProcessorTime();
    return std::to_string((read - start).count()) + " " + std::to_string((saved - read).count()) + " " +
           std::to_string((written - copied).count());
}

SaveCost saveCostInChild(const std::filesystem::path& file)
{
    // The sanitizers' bookkeeping of the rules' JSON takes half a gigabyte.
    const ChildCost child = costInChild([&] { return costOfSaves(file); }, 1024L * 1024);
    EXPECT_TRUE(child.exited) << file << ": killed after " << child.processorTime.count() << " us, growing by "
                              << child.growthKb << " KB";
    SaveCost cost;
    long long read = 0;
    long long saves = 0;
    long long writes = 0;
    std::istringstream(child.outcome) >> read >> saves >> writes;
    cost.read = microseconds(read);
    cost.saves = microseconds(saves);
    cost.writes = microseconds(writes);
    return cost;
}

TEST(RackFileSaveCost, FaultRulesAddOnlyTheWritingOfTheirBytesToASave)
{
    const test::TempDir dir;
    const std::string rack = R"({"host": {"revision": "a02082", "i2cBuses": [1]}, "boards": [)"
                             R"({"bus": 1, "id": 0, "type": "OPAL"},)"
                             R"( {"bus": 1, "id": 2, "type": "JASPER", "slave": {}}])";
    std::ofstream(dir / "plain.json") << rack << "}";
    std::ofstream(dir / "faults.json") << rack << R"(, "faults": [)"
                                       << repeated(R"({"bus": 7, "op": "write", "register": 99, "error": "EIO"})",
                                                   kFaultRules, ",\n")
                                       << "]}";

    const SaveCost plain = saveCostInChild(dir / "plain.json");
    const SaveCost withRules = saveCostInChild(dir / "faults.json");
    RecordProperty("plainSavesUs", std::to_string(plain.saves.count()));
    RecordProperty("savesUs", std::to_string(withRules.saves.count()));
    RecordProperty("writesUs", std::to_string(withRules.writes.count()));
    RecordProperty("readUs", std::to_string(withRules.read.count()));

    // The text of a save copies the bytes once more than the bare
    // replacements do (with the sanitizers: 0.22 s against 0.07 s and
    // 0.07 s). Copies of 11 MB cost up to eight times the writes on a loaded
    // machine; ten times over still tells a save that formats the rules
    // again (some 700 times the writes) from one that does not.
    EXPECT_LT(withRules.saves, 10 * (plain.saves + withRules.writes))
        << "without the rules " << plain.saves.count() << " us, writing their bytes " << withRules.writes.count()
        << " us";
    // The old cost: every save a reading of the rules and more; all the
    // saves together cost less than one (a tenth of it on a host).
    EXPECT_LT(withRules.saves, withRules.read) << "reading the rack " << withRules.read.count() << " us";
}

}  // namespace
}  // namespace nimbosim
