#include "Rack.h"

#include "Boards/BoardMcu.h"
#include "Host/CpuInfo.h"
#include "Buses/I2cBus.h"
#include "Buses/I2cDevice.h"
#include "RackFile/RackError.h"
#include "RackFile/RackFile.h"
#include "Kernel/TextFile.h"

#include <fcntl.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <stdexcept>
#include <system_error>
#include <utility>

namespace nimbosim
{
namespace
{
std::string boardName(unsigned bus, unsigned id)
{
    return "bus " + std::to_string(bus) + ", id " + std::to_string(id);
}

// Milliseconds left until the deadline, rounded up, for poll(); -1 for none.
int remainingMs(const std::optional<std::chrono::steady_clock::time_point>& deadline)
{
    if (!deadline)
    {
        return -1;
    }
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - std::chrono::steady_clock::now());
    return static_cast<int>(std::max<std::chrono::milliseconds::rep>(left.count(), 0));
}
}  // namespace

Rack::Rack(RackConfig config, Options options) : Rack(std::move(config), std::move(options), std::nullopt) {}

Rack::Rack(RackConfig config, Options options, std::optional<Backing> backing)
    : m_clock(options.clock ? std::move(options.clock) : std::make_shared<SteadyClock>()),
      m_host(std::move(config.host)),
      m_fileFaults(config.faults),
      m_hostAsRead(std::move(config.hostAsRead)),
      m_faultsAsRead(std::move(config.faultsAsRead)),
      m_trace(options.traceInMemory),
      m_faults(config.faults),
      m_backing(std::move(backing))
{
    // Boards report changes from inside a system call, when the lock is held.
    const auto markDirty = [this] { m_dirty = true; };
    for (auto& state : config.boards)
    {
        auto& board = m_boards.emplace_back(std::make_unique<BoardMcu>(std::move(state), *m_clock, markDirty));
        i2cBus(board->state().bus).attach(board->state().address(), *board);
    }
    for (const auto& claimed : m_host.i2cClaimed)
    {
        i2cBus(claimed.bus).claim(claimed.address);
    }
    for (const unsigned bus : m_host.i2cBuses)
    {
        m_devices.add(i2cDevicePath(bus), std::make_unique<I2cAdapterNode>(i2cBus(bus), m_trace, m_faults));
    }
    m_devices.add("/proc/cpuinfo",
                  std::make_unique<TextNode>([revision = m_host.revision] { return cpuInfoText(revision); }));
}

Rack Rack::fromJson(std::string_view json, Options options, const std::string& sourceName)
{
    return Rack(parseRackConfig(json, sourceName), std::move(options));
}

Rack Rack::fromFile(const std::filesystem::path& file, Options options)
{
    std::error_code error;
    if (file.has_parent_path())
    {
        std::filesystem::create_directories(file.parent_path(), error);
        if (error)
        {
            throw RackError(file.parent_path().string() + ": " + error.message());
        }
    }
    // Lock first, so that two processes starting together cannot both
    // create the file.
    FileLock lock(file);
    if (!std::filesystem::exists(file, error) && !error)
    {
        writeFileAtomically(file, formatRackConfig(defaultRackConfig()));
    }
    RackConfig config = parseRackConfig(readTextFile(file), file.string());
    return Rack(std::move(config), std::move(options), Backing{file, std::move(lock)});
}

Rack::~Rack()
{
    std::lock_guard lock(m_mutex);
    // Descriptors still open die with the rack, as with a process's exit.
    m_descriptors.removeAll();
    writeBackIfDirty();
}

I2cBus& Rack::i2cBus(unsigned number)
{
    auto& bus = m_i2cBuses[number];
    if (!bus)
    {
        bus = std::make_unique<I2cBus>(number);
    }
    return *bus;
}

BoardMcu* Rack::findBoard(unsigned bus, unsigned id) const
{
    for (const auto& board : m_boards)
    {
        if (board->state().bus == bus && board->state().id == id)
        {
            return board.get();
        }
    }
    return nullptr;
}

template <typename Operation>
auto Rack::onFile(int fd, Operation operation)
{
    std::lock_guard lock(m_mutex);
    OpenFile* file = m_descriptors.find(fd);
    using Result = decltype(operation(*file));
    if (file == nullptr)
    {
        return Result{-EBADF};
    }
    return operation(*file);
}

int Rack::open(std::string_view path, int flags)
{
    std::lock_guard lock(m_mutex);
    DeviceNode* node = m_devices.find(path);
    if (node == nullptr)
    {
        if (auto bus = i2cBusOfPath(path))
        {
            m_trace.add(i2cTraceName(*bus) + " open ! ENOENT");
        }
        return -ENOENT;
    }
    OpenResult opened = node->open(flags);
    if (!opened.file)
    {
        return opened.error;
    }
    return m_descriptors.install(std::move(opened.file));
}

int Rack::close(int fd)
{
    std::lock_guard lock(m_mutex);
    auto file = m_descriptors.remove(fd);
    if (!file)
    {
        return -EBADF;
    }
    file->release();
    file.reset();
    return writeBackIfDirty() ? 0 : -EIO;
}

ssize_t Rack::read(int fd, std::span<std::byte> buffer)
{
    return onFile(fd, [&](OpenFile& file) -> ssize_t {
        return (file.flags() & O_ACCMODE) == O_WRONLY ? -EBADF : file.read(buffer);
    });
}

ssize_t Rack::write(int fd, std::span<const std::byte> data)
{
    return onFile(fd, [&](OpenFile& file) -> ssize_t {
        return (file.flags() & O_ACCMODE) == O_RDONLY ? -EBADF : file.write(data);
    });
}

int Rack::ioctl(int fd, unsigned long request, void* arg)
{
    return onFile(fd, [&](OpenFile& file) { return file.ioctl(request, arg); });
}

off_t Rack::lseek(int fd, off_t offset, int whence)
{
    return onFile(fd, [&](OpenFile& file) { return file.lseek(offset, whence); });
}

int Rack::mmap(int fd, void*& address, std::size_t length, int prot, int flags, off_t offset)
{
    return onFile(fd, [&](OpenFile& file) { return file.mmap(address, length, prot, flags, offset); });
}

int Rack::socket(int, int, int)
{
    return -EAFNOSUPPORT;  // no socket families yet
}

int Rack::bind(int fd, const sockaddr* address, socklen_t length)
{
    return onFile(fd, [&](OpenFile& file) { return file.bind(address, length); });
}

int Rack::setsockopt(int fd, int level, int name, const void* value, socklen_t length)
{
    return onFile(fd, [&](OpenFile& file) { return file.setsockopt(level, name, value, length); });
}

int Rack::fcntl(int fd, int cmd, int arg)
{
    return onFile(fd, [&](OpenFile& file) { return file.fcntl(cmd, arg); });
}

int Rack::tcgetattr(int fd, termios* attributes)
{
    return onFile(fd, [&](OpenFile& file) { return file.tcgetattr(attributes); });
}

int Rack::tcsetattr(int fd, int actions, const termios* attributes)
{
    return onFile(fd, [&](OpenFile& file) { return file.tcsetattr(actions, attributes); });
}

int Rack::poll(std::span<pollfd> fds, int timeoutMs)
{
    // Rack descriptors report their ready events from the device; the system
    // waits on the wake level of those that can become ready later, and on
    // every other descriptor as it is.
    constexpr short kAlwaysReported = POLLERR | POLLHUP | POLLNVAL;
    std::optional<std::chrono::steady_clock::time_point> deadline;
    if (timeoutMs >= 0)
    {
        deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    }
    std::vector<pollfd> waits(fds.size());
    std::vector<bool> isRack(fds.size());
    for (;;)
    {
        int ready = 0;
        {
            std::lock_guard lock(m_mutex);
            for (std::size_t i = 0; i < fds.size(); ++i)
            {
                pollfd& entry = fds[i];
                entry.revents = 0;
                OpenFile* file = entry.fd >= 0 ? m_descriptors.find(entry.fd) : nullptr;
                isRack[i] = file != nullptr;
                if (file == nullptr)
                {
                    waits[i] = {entry.fd, entry.events, 0};
                    continue;
                }
                const short wanted = static_cast<short>(entry.events | kAlwaysReported);
                entry.revents = static_cast<short>(file->pollEvents() & wanted);
                const bool canWake = entry.revents == 0 && (file->wakeEvents() & wanted) != 0;
                waits[i] = {canWake ? entry.fd : -1, POLLIN, 0};
                ready += entry.revents != 0 ? 1 : 0;
            }
        }
        const int wait = ready > 0 ? 0 : remainingMs(deadline);
        if (::poll(waits.data(), waits.size(), wait) < 0)
        {
            return -errno;
        }
        bool woken = false;
        for (std::size_t i = 0; i < fds.size(); ++i)
        {
            if (isRack[i])
            {
                woken = woken || waits[i].revents != 0;
            }
            else
            {
                fds[i].revents = waits[i].revents;
                ready += waits[i].revents != 0 ? 1 : 0;
            }
        }
        if (ready > 0 || !woken)
        {
            return ready;
        }
        // A rack file became ready: look at it again under the lock.
    }
}

std::vector<std::string> Rack::trace() const
{
    std::lock_guard lock(m_mutex);
    return m_trace.lines();
}

void Rack::clearTrace()
{
    std::lock_guard lock(m_mutex);
    m_trace.clear();
}

void Rack::setTracePath(const std::filesystem::path& path)
{
    std::lock_guard lock(m_mutex);
    m_trace.appendTo(path);
}

BoardState Rack::board(unsigned bus, unsigned id) const
{
    std::lock_guard lock(m_mutex);
    const BoardMcu* board = findBoard(bus, id);
    if (board == nullptr)
    {
        throw std::out_of_range("no board at " + boardName(bus, id));
    }
    return board->state();
}

void Rack::updateBoard(unsigned bus, unsigned id, const std::function<void(BoardState&)>& change)
{
    std::lock_guard lock(m_mutex);
    BoardMcu* board = findBoard(bus, id);
    if (board == nullptr)
    {
        throw std::out_of_range("no board at " + boardName(bus, id));
    }
    BoardState& state = board->state();
    const BoardState before = state;
    change(state);
    if (state.bus != before.bus || state.id != before.id || state.baseAddress != before.baseAddress)
    {
        state = before;
        throw std::invalid_argument("a board cannot move: " + boardName(bus, id));
    }
    m_dirty = m_dirty || state != before;
}

RackConfig Rack::configLocked() const
{
    RackConfig config;
    config.host = m_host;
    for (const auto& board : m_boards)
    {
        config.boards.push_back(board->state());
    }
    config.faults = m_fileFaults;
    config.hostAsRead = m_hostAsRead;
    config.faultsAsRead = m_faultsAsRead;
    return config;
}

RackConfig Rack::config() const
{
    std::lock_guard lock(m_mutex);
    return configLocked();
}

std::string Rack::toJson() const { return formatRackConfig(config()); }

bool Rack::isDirty() const
{
    std::lock_guard lock(m_mutex);
    return m_dirty;
}

void Rack::save()
{
    std::lock_guard lock(m_mutex);
    if (m_backing)
    {
        writeFileAtomically(m_backing->file, formatRackConfig(configLocked()));
        m_dirty = false;
    }
}

bool Rack::writeBackIfDirty()
{
    if (!m_dirty || !m_backing)
    {
        return true;
    }
    try
    {
        writeFileAtomically(m_backing->file, formatRackConfig(configLocked()));
        m_dirty = false;  // a failure stays dirty and is tried again at the next close
        return true;
    }
    catch (const RackError&)
    {
        return false;
    }
}

void Rack::addFault(const FaultRule& rule)
{
    std::lock_guard lock(m_mutex);
    m_faults.add(rule);
}

void Rack::clearFaults()
{
    std::lock_guard lock(m_mutex);
    m_faults.clear();
}

std::size_t Rack::openDescriptors() const
{
    std::lock_guard lock(m_mutex);
    return m_descriptors.size();
}

void Rack::addDevice(std::string path, std::unique_ptr<DeviceNode> node)
{
    std::lock_guard lock(m_mutex);
    m_devices.add(std::move(path), std::move(node));
}

}  // namespace nimbosim
