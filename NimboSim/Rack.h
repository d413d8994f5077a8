// The virtual rack: a simulated Raspberry Pi with boards on its buses. It is
// "the kernel and the boards" behind the system-call seam: device files,
// descriptors, the i2c-dev ABI and the boards' microcontrollers.
//
// A test builds one from a JSON text, binds it to the seam (SimOs.h), calls
// the product and inspects the trace and the boards:
//
//     auto rack = nimbosim::Rack::fromJson(R"({"boards": [{"bus": 1, "id": 2, "type": "JASPER"}]})");
//     nimbosim::SeamBinding binding(rack);
//     ... product calls ...
//     EXPECT_EQ(rack.trace().front(), "i2c-1 open");
//     EXPECT_EQ(rack.board(1, 2).settings.ce0.used, 0);
//
// Every member may be called from any thread.
#pragma once

#include "Boards/BoardState.h"
#include "Kernel/Clock.h"
#include "Kernel/DeviceFile.h"
#include "Kernel/Faults.h"
#include "RackFile/FileUtil.h"
#include "RackFile/RackConfig.h"
#include "Kernel/Trace.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/types.h>
#include <termios.h>

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace nimbosim
{

class BoardMcu;
class I2cBus;

struct RackOptions
{
    // Default: the steady clock.
    std::shared_ptr<const Clock> clock;
    // Keep trace lines for trace(); a long-running simulator that only writes
    // a trace file turns this off.
    bool traceInMemory = true;
};

class Rack
{
public:
    using Options = RackOptions;

    explicit Rack(RackConfig config, Options options = {});
    // Throws RackFileError, naming sourceName, for a bad description.
    static Rack fromJson(std::string_view json, Options options = {}, const std::string& sourceName = "<json>");
    // The rack of a file, which it keeps locked and up to date: a missing
    // file (and its directories) is created from the default rack; board
    // changes are written back when a device file is closed and when the
    // rack goes. Throws RackError (RackFileError, RackInUseError) and leaves
    // a malformed file as it was.
    static Rack fromFile(const std::filesystem::path& file, Options options = {});

    Rack(const Rack&) = delete;
    Rack& operator=(const Rack&) = delete;
    // Unbind the rack from the seam first.
    ~Rack();

    // --- System calls, as the kernel answers them: the result of the call,
    // or a negated errno. The seam turns these into -1 and errno. ---
    int open(std::string_view path, int flags);
    // Fails with EIO (the descriptor is closed all the same) when a needed
    // write-back of the rack file fails.
    int close(int fd);
    ssize_t read(int fd, std::span<std::byte> buffer);
    ssize_t write(int fd, std::span<const std::byte> data);
    int ioctl(int fd, unsigned long request, void* arg);
    off_t lseek(int fd, off_t offset, int whence);
    // Waits on rack descriptors and real ones alike; blocks in the system's
    // poll() without holding the rack's lock.
    int poll(std::span<pollfd> fds, int timeoutMs);
    int mmap(int fd, void*& address, std::size_t length, int prot, int flags, off_t offset);
    int socket(int domain, int type, int protocol);
    int bind(int fd, const sockaddr* address, socklen_t length);
    int setsockopt(int fd, int level, int name, const void* value, socklen_t length);
    int fcntl(int fd, int cmd, int arg);
    int tcgetattr(int fd, termios* attributes);
    int tcsetattr(int fd, int actions, const termios* attributes);

    // --- Inspection and control, for tests and the simulator ---
    std::vector<std::string> trace() const;
    void clearTrace();
    // Appends every later trace line to the file; throws std::system_error.
    void setTracePath(const std::filesystem::path& path);

    // A copy of a board's state; throws std::out_of_range for no such board.
    BoardState board(unsigned bus, unsigned id) const;
    // Changes a board's state as if the board had done it (a test's way to
    // put a board into its bootloader, say). The bus, id and base address
    // must stay; throws std::invalid_argument otherwise.
    void updateBoard(unsigned bus, unsigned id, const std::function<void(BoardState&)>& change);

    // The rack as it would be written back, and that text.
    RackConfig config() const;
    std::string toJson() const;
    bool isDirty() const;
    // Writes the rack file back now; throws RackError. Nothing to do for a
    // rack without a file.
    void save();

    // Faults added here apply from the next transaction; they are not
    // written back. clearFaults() also drops those of the file.
    void addFault(const FaultRule& rule);
    void clearFaults();

    // Descriptors open on rack devices (the product closes every one).
    std::size_t openDescriptors() const;

    // Extension point for device models: serves path with node.
    void addDevice(std::string path, std::unique_ptr<DeviceNode> node);

private:
    struct Backing
    {
        std::filesystem::path file;
        FileLock lock;
    };

    Rack(RackConfig config, Options options, std::optional<Backing> backing);

    BoardMcu* findBoard(unsigned bus, unsigned id) const;
    I2cBus& i2cBus(unsigned number);
    RackConfig configLocked() const;
    bool writeBackIfDirty();

    // Runs operation on the open file of fd, under the lock; EBADF for a
    // descriptor the rack does not know.
    template <typename Operation>
    auto onFile(int fd, Operation operation);

    mutable std::mutex m_mutex;
    std::shared_ptr<const Clock> m_clock;
    HostConfig m_host;
    std::vector<FaultRule> m_fileFaults;
    std::string m_hostAsRead;
    std::string m_faultsAsRead;
    Trace m_trace;
    FaultPlan m_faults;
    std::vector<std::unique_ptr<BoardMcu>> m_boards;
    std::map<unsigned, std::unique_ptr<I2cBus>> m_i2cBuses;
    DeviceRegistry m_devices;
    DescriptorTable m_descriptors;  // after everything its files refer to
    bool m_dirty = false;
    std::optional<Backing> m_backing;
};

}  // namespace nimbosim
