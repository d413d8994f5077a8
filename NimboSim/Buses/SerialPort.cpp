#include "Buses/SerialPort.h"

#include "Kernel/Errno.h"
#include "Kernel/Faults.h"
#include "Kernel/Kernel.h"
#include "Kernel/KernelNumber.h"
#include "Kernel/Trace.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <utility>

namespace nimbosim
{
namespace
{
// Modem bits of the kernel's <asm-generic/termios.h> that the C library's
// headers leave out (the kernel's header clashes with theirs).
constexpr int kModemOut1 = 0x2000;  // TIOCM_OUT1
constexpr int kModemOut2 = 0x4000;  // TIOCM_OUT2
constexpr int kModemLoop = 0x8000;  // TIOCM_LOOP

// The lines TIOCMSET, TIOCMBIS and TIOCMBIC may change.
constexpr int kOutputLines = TIOCM_DTR | TIOCM_RTS | kModemOut1 | kModemOut2 | kModemLoop;
// What the serial core keeps of an RS-485 request, and its longest delay.
constexpr std::uint32_t kRs485Flags =
    SER_RS485_ENABLED | SER_RS485_RTS_ON_SEND | SER_RS485_RTS_AFTER_SEND | SER_RS485_RX_DURING_TX;
constexpr std::uint32_t kRs485MaxDelayMs = 100;
constexpr auto kTenthOfASecond = std::chrono::milliseconds(100);
// The control modes a UART keeps as asked but a pty does not: the rate
// (under qemu-arm a pty loses the fast ones), and the character size,
// parity and receiver, which a pty forces to 8 bits, none and on.
constexpr tcflag_t kUartModes = CBAUD | CSIZE | PARENB | CREAD;

struct Rate
{
    speed_t speed;
    unsigned bitsPerSecond;
};

constexpr std::array<Rate, 31> kRates = {{
    {B0, 0},           {B50, 50},           {B75, 75},           {B110, 110},         {B134, 134},
    {B150, 150},       {B200, 200},         {B300, 300},         {B600, 600},         {B1200, 1200},
    {B1800, 1800},     {B2400, 2400},       {B4800, 4800},       {B9600, 9600},       {B19200, 19200},
    {B38400, 38400},   {B57600, 57600},     {B115200, 115200},   {B230400, 230400},   {B460800, 460800},
    {B500000, 500000}, {B576000, 576000},   {B921600, 921600},   {B1000000, 1000000}, {B1152000, 1152000},
    {B1500000, 1500000}, {B2000000, 2000000}, {B2500000, 2500000}, {B3000000, 3000000}, {B3500000, 3500000},
    {B4000000, 4000000},
}};

std::string rateText(speed_t speed)
{
    const auto it = std::ranges::find(kRates, speed, &Rate::speed);
    return it == kRates.end() ? "B?" : std::to_string(it->bitsPerSecond);
}

// "9600 8N1 min 0 time 10", with the modes that matter on a line when they
// are on (and "-cread" when the receiver is off).
std::string termiosText(const termios& t)
{
    static constexpr std::array<unsigned, 4> kBits = {5, 6, 7, 8};
    std::string text = rateText(cfgetospeed(&t));
    if (const speed_t in = cfgetispeed(&t); in != 0 && in != cfgetospeed(&t))
    {
        text += " in " + rateText(in);
    }
    text += ' ';
    text += std::to_string(kBits[(t.c_cflag & CSIZE) / CS6]);
    text += (t.c_cflag & PARENB) == 0 ? 'N' : (t.c_cflag & PARODD) != 0 ? 'O' : 'E';
    text += (t.c_cflag & CSTOPB) != 0 ? '2' : '1';
    const std::array<std::pair<bool, const char*>, 6> modes = {{
        {(t.c_cflag & CRTSCTS) != 0, " crtscts"},
        {(t.c_cflag & CREAD) == 0, " -cread"},
        {(t.c_lflag & ICANON) != 0, " icanon"},
        {(t.c_lflag & ECHO) != 0, " echo"},
        {(t.c_oflag & OPOST) != 0, " opost"},
        {(t.c_iflag & IXON) != 0, " ixon"},
    }};
    for (const auto& [on, word] : modes)
    {
        if (on)
        {
            text += word;
        }
    }
    return text + " min " + std::to_string(t.c_cc[VMIN]) + " time " + std::to_string(t.c_cc[VTIME]);
}

// The bits a character of the line's size keeps.
std::uint8_t characterMask(tcflag_t cflag)
{
    static constexpr std::array<std::uint8_t, 4> kMasks = {0x1F, 0x3F, 0x7F, 0xFF};
    return kMasks[(cflag & CSIZE) / CS6];
}

std::string ioctlText(unsigned long request)
{
    std::string text = formatAddress(request);
    return "ioctl " + text;
}

void drain(int fd)
{
    std::array<std::uint8_t, 4096> chunk{};
    while (::read(fd, chunk.data(), chunk.size()) > 0)
    {
    }
}

// One opening of a UART. Its own edge-triggered epoll descriptor on the line
// is what a wait watches: it becomes ready when new input reaches the line
// (or room for output appears), not while old input merely waits, so a read
// that wants more than is there does not wake for nothing.
class SerialFile final : public OpenFile
{
public:
    SerialFile(int flags, SerialPort& port, UniqueFd wakeups)
        : OpenFile(flags), m_port(port), m_wakeups(std::move(wakeups))
    {
    }

    ssize_t read(std::span<std::byte> buffer, IoCall& call) override { return m_port.read(buffer, call, m_wakeups.get()); }
    ssize_t write(std::span<const std::byte> data, IoCall&) override { return m_port.write(data); }
    int ioctl(unsigned long request, void* arg) override { return m_port.ioctl(request, arg); }
    short pollEvents() override { return m_port.pollEvents(m_wakeups.get()); }
    int systemWaitFd() const override { return m_wakeups.get(); }
    int tcgetattr(termios* attributes) override { return m_port.tcgetattr(attributes); }
    int tcsetattr(int actions, const termios* attributes) override { return m_port.tcsetattr(actions, attributes); }
    void release() override { m_port.close(); }

private:
    SerialPort& m_port;
    UniqueFd m_wakeups;
};

void drainWakeups(int wakeups)
{
    std::array<epoll_event, 4> events{};
    while (::epoll_wait(wakeups, events.data(), static_cast<int>(events.size()), 0) > 0)
    {
    }
}
}  // namespace

SerialPort::SerialPort(std::string name, Kernel& kernel, std::function<bool()> wired)
    : m_name(std::move(name)), m_kernel(kernel), m_wired(std::move(wired))
{
}

// The pty is made at the first open and kept, so that the line's termios
// stays set between openings as a serial driver keeps it. It starts as a
// serial driver's line does: 9600 bits per second, 8 bits, receiver on,
// modem lines ignored and dropped on the last close.
int SerialPort::createLine()
{
    UniqueFd master(::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC));
    if (!master || ::grantpt(master.get()) != 0 || ::unlockpt(master.get()) != 0 ||
        ::fcntl(master.get(), F_SETFL, O_NONBLOCK) != 0)
    {
        return -errno;
    }
    std::array<char, 128> path{};
    if (const int error = ::ptsname_r(master.get(), path.data(), path.size()); error != 0)
    {
        return -error;
    }
    // The master's own line discipline passes bytes through untouched (a
    // pty master starts raw); termios requests on it would reach the slave.
    UniqueFd slave(::open(path.data(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC));
    termios line{};
    if (!slave || ::tcgetattr(slave.get(), &line) != 0)
    {
        return -errno;
    }
    line.c_cflag = CS8 | CREAD | HUPCL | CLOCAL;
    cfsetispeed(&line, B9600);
    cfsetospeed(&line, B9600);
    if (::tcsetattr(slave.get(), TCSANOW, &line) != 0)
    {
        return -errno;
    }
    m_master = std::move(master);
    m_slave = std::move(slave);
    return 0;
}

OpenResult SerialPort::open(int flags)
{
    const auto fail = [&](int error) {
        m_kernel.trace().add(m_name + " open ! " + errnoName(error));
        return OpenResult::failed(error);
    };
    if (auto injection = m_kernel.faults().check({m_name, op::kOpen}))
    {
        return fail(injection->error);
    }
    if (!m_slave)
    {
        if (const int error = createLine(); error < 0)
        {
            return fail(-error);
        }
    }
    UniqueFd wakeups(::epoll_create1(EPOLL_CLOEXEC));
    epoll_event watch{};
    watch.events = EPOLLIN | EPOLLOUT | EPOLLET;
    if (!wakeups || ::epoll_ctl(wakeups.get(), EPOLL_CTL_ADD, m_slave.get(), &watch) != 0)
    {
        return fail(errno);
    }
    // The first opening raises DTR and RTS, unless the rate is 0.
    termios line{};
    if (m_opens++ == 0 && lineAttributes(line) == 0 && cfgetospeed(&line) != B0)
    {
        m_lines |= TIOCM_DTR | TIOCM_RTS;
    }
    m_kernel.trace().add(m_name + " open");
    return {std::make_unique<SerialFile>(flags, *this, std::move(wakeups))};
}

// The last close drops DTR and RTS where HUPCL asks for it, and what was not
// read or not sent goes with the line's buffers.
void SerialPort::close()
{
    m_kernel.trace().add(m_name + " close");
    if (--m_opens > 0)
    {
        return;
    }
    termios line{};
    if (lineAttributes(line) == 0 && (line.c_cflag & HUPCL) != 0)
    {
        m_lines &= ~(TIOCM_DTR | TIOCM_RTS);
    }
    ::tcflush(m_slave.get(), TCIOFLUSH);
    drain(m_master.get());
}

int SerialPort::lineAttributes(termios& attributes) const
{
    if (::tcgetattr(m_slave.get(), &attributes) != 0)
    {
        return -errno;
    }
    attributes.c_cflag = (attributes.c_cflag & ~kUartModes) | m_uartModes;
    attributes.c_ispeed = m_uartModes & CBAUD;
    attributes.c_ospeed = m_uartModes & CBAUD;
    return 0;
}

bool SerialPort::looped() const { return (m_lines & kModemLoop) != 0 || m_wired(); }

// Nothing is wired to the modem inputs; in the UART's own loopback its
// outputs drive them.
int SerialPort::modemInputs() const
{
    if ((m_lines & kModemLoop) == 0)
    {
        return 0;
    }
    const std::array<std::pair<int, int>, 4> loops = {
        {{TIOCM_RTS, TIOCM_CTS}, {TIOCM_DTR, TIOCM_DSR}, {kModemOut1, TIOCM_RI}, {kModemOut2, TIOCM_CAR}}};
    int inputs = 0;
    for (const auto& [output, input] : loops)
    {
        inputs |= (m_lines & output) != 0 ? input : 0;
    }
    return inputs;
}

std::size_t SerialPort::waiting(int fd, bool settle) const
{
    if (settle)
    {
        // A poll has the pty hand over what is on its way.
        pollfd entry{fd, POLLIN, 0};
        ::poll(&entry, 1, 0);
    }
    int count = 0;
    return ::ioctl(fd, FIONREAD, &count) == 0 ? static_cast<std::size_t>(count) : 0;
}

std::size_t SerialPort::pump()
{
    termios line{};
    if (lineAttributes(line) != 0)
    {
        return 0;
    }
    // Hardware flow control holds the transmitter while CTS is off.
    if ((line.c_cflag & CRTSCTS) != 0 && (modemInputs() & TIOCM_CTS) == 0)
    {
        return 0;
    }
    const bool receive = looped() && (line.c_cflag & CREAD) != 0;
    const std::uint8_t mask = characterMask(line.c_cflag);
    std::array<std::uint8_t, 4096> chunk{};
    std::size_t moved = 0;
    for (ssize_t count = 0; (count = ::read(m_master.get(), chunk.data(), chunk.size())) > 0;)
    {
        moved += static_cast<std::size_t>(count);
        if (receive)
        {
            std::for_each_n(chunk.begin(), count, [mask](std::uint8_t& byte) { byte &= mask; });
            // What the line's buffers cannot hold is lost, as in an overrun.
            [[maybe_unused]] const auto taken = ::write(m_master.get(), chunk.data(), static_cast<std::size_t>(count));
        }
    }
    if (receive && moved > 0)
    {
        m_lastArrival = m_kernel.now();
        waiting(m_slave.get(), true);  // so that FIONREAD counts them at once
    }
    return moved;
}

std::optional<Injection> SerialPort::injected(std::string_view op, const std::string& line)
{
    auto injection = m_kernel.faults().check({m_name, op});
    if (injection && injection->isError())
    {
        m_kernel.trace().add(line + " ! " + errnoName(injection->error));
    }
    return injection;
}

// The kernel's rules for a read of `wanted` bytes: canonical input waits for
// a whole line; otherwise VMIN 0 waits up to VTIME tenths for the first
// byte, VMIN bytes with VTIME 0 wait for ever, and with VTIME the wait ends
// VTIME tenths after the latest byte once one has come.
std::optional<ssize_t> SerialPort::readMustWait(std::size_t wanted, const termios& attributes, IoCall& call)
{
    const std::size_t now = waiting(m_slave.get());
    const cc_t minimum = attributes.c_cc[VMIN];
    const auto timer = kTenthOfASecond * attributes.c_cc[VTIME];
    call.deadline.reset();
    if ((attributes.c_lflag & ICANON) != 0 || minimum == 0)
    {
        if (now > 0 || ((attributes.c_lflag & ICANON) == 0 && (timer.count() == 0 || call.expired)))
        {
            return std::nullopt;
        }
        if ((attributes.c_lflag & ICANON) == 0)
        {
            call.deadline = call.started + timer;
        }
        return -kWouldBlock;
    }
    if (now >= std::min<std::size_t>(minimum, wanted))
    {
        return std::nullopt;
    }
    if (timer.count() > 0 && now > 0)
    {
        if (m_kernel.now() >= m_lastArrival + timer)
        {
            return std::nullopt;
        }
        call.deadline = m_lastArrival + timer;
    }
    return -kWouldBlock;
}

ssize_t SerialPort::read(std::span<std::byte> buffer, IoCall& call, int wakeups)
{
    pump();
    drainWakeups(wakeups);
    termios attributes{};
    if (const int error = lineAttributes(attributes); error != 0)
    {
        return error;
    }
    if (!buffer.empty())
    {
        if (auto wait = readMustWait(buffer.size(), attributes, call))
        {
            return *wait;
        }
    }
    // The read goes on: a fault applies now, once its wait is over.
    const std::string head = m_name + " read #" + std::to_string(buffer.size());
    const auto injection = injected(op::kRead, head);
    if (injection && injection->isError())
    {
        return -injection->error;
    }
    const std::size_t asked = injection && injection->isShort() && !buffer.empty() ? buffer.size() - 1 : buffer.size();
    ssize_t count = asked == 0 ? 0 : ::read(m_slave.get(), buffer.data(), asked);
    if (count < 0)
    {
        if (errno != EAGAIN)
        {
            const int readError = errno;
            m_kernel.trace().add(head + " ! " + errnoName(readError));
            return -readError;
        }
        count = 0;  // nothing came within the time
    }
    const auto bytes = std::span(reinterpret_cast<std::uint8_t*>(buffer.data()), static_cast<std::size_t>(count));
    if (injection)
    {
        injection->applyTo(bytes);  // the program gets the byte inverted
    }
    m_kernel.trace().add(head + " " + formatBytes(bytes));
    return count;
}

// The line takes what the program sends at once, whatever the rate; only
// hardware flow control, holding the transmitter, can fill its buffers, and
// then a write takes what fits.
ssize_t SerialPort::write(std::span<const std::byte> data)
{
    const auto bytes = std::span(reinterpret_cast<const std::uint8_t*>(data.data()), data.size());
    const auto injection = injected(op::kWrite, m_name + " write " + formatBytes(bytes));
    if (injection && injection->isError())
    {
        return -injection->error;
    }
    const std::size_t limit = injection && injection->isShort() && !data.empty() ? data.size() - 1 : data.size();
    std::size_t total = 0;
    while (total < limit)
    {
        const ssize_t count = ::write(m_slave.get(), data.data() + total, limit - total);
        if (count > 0)
        {
            total += static_cast<std::size_t>(count);
            pump();
        }
        else if (count < 0 && errno != EAGAIN)
        {
            const int writeError = errno;
            m_kernel.trace().add(m_name + " write " + formatBytes(bytes) + " ! " + errnoName(writeError));
            return -writeError;
        }
        else if (pump() == 0)
        {
            break;
        }
    }
    if (total == 0 && limit > 0)
    {
        return -kWouldBlock;
    }
    m_kernel.trace().add(m_name + " write " + formatBytes(bytes.first(total)));
    return static_cast<ssize_t>(total);
}

short SerialPort::pollEvents(int wakeups)
{
    pump();
    drainWakeups(wakeups);
    pollfd entry{m_slave.get(), POLLIN | POLLOUT, 0};
    return ::poll(&entry, 1, 0) < 0 ? POLLERR : entry.revents;
}

void SerialPort::traceModemLines()
{
    static constexpr std::array<std::pair<int, const char*>, 5> kNames = {
        {{TIOCM_DTR, " DTR"}, {TIOCM_RTS, " RTS"}, {kModemOut1, " OUT1"}, {kModemOut2, " OUT2"}, {kModemLoop, " LOOP"}}};
    std::string text = m_name + " modem";
    for (const auto& [line, name] : kNames)
    {
        if ((m_lines & line) != 0)
        {
            text += name;
        }
    }
    m_kernel.trace().add(m_lines == 0 ? text + " -" : text);
}

int SerialPort::changeModemLines(unsigned long request, int lines)
{
    lines &= kOutputLines;
    switch (request)
    {
    case TIOCMSET:
        m_lines = lines;
        break;
    case TIOCMBIS:
        m_lines |= lines;
        break;
    default:
        m_lines &= ~lines;
        break;
    }
    traceModemLines();
    pump();  // CTS may let the transmitter go on
    return 0;
}

// As the serial core keeps a request: off clears everything; on keeps the
// flags the UART knows, exactly one RTS level while sending (RTS on send
// when the request gives none or both), and delays of at most 100 ms. The
// request is given back as kept.
int SerialPort::setRs485(serial_rs485* config)
{
    serial_rs485 kept{};
    if ((config->flags & SER_RS485_ENABLED) != 0)
    {
        kept.flags = config->flags & kRs485Flags;
        const bool onSend = (kept.flags & SER_RS485_RTS_ON_SEND) != 0;
        if (onSend == ((kept.flags & SER_RS485_RTS_AFTER_SEND) != 0))
        {
            kept.flags = (kept.flags & ~SER_RS485_RTS_AFTER_SEND) | SER_RS485_RTS_ON_SEND;
        }
        kept.delay_rts_before_send = std::min(config->delay_rts_before_send, kRs485MaxDelayMs);
        kept.delay_rts_after_send = std::min(config->delay_rts_after_send, kRs485MaxDelayMs);
    }
    m_rs485 = kept;
    *config = kept;
    m_kernel.trace().add(m_name + ((kept.flags & SER_RS485_ENABLED) != 0 ? " rs485 on" : " rs485 off"));
    return 0;
}

int SerialPort::ioctl(unsigned long request, void* arg)
{
    switch (request)
    {
    case TIOCMGET:
    case TIOCMSET:
    case TIOCMBIS:
    case TIOCMBIC:
    case TIOCSRS485:
    case TIOCGRS485:
    case FIONREAD:
    case TIOCOUTQ:
        if (arg == nullptr)
        {
            return -EFAULT;
        }
        break;
    case TCFLSH:
        break;
    default:
        return -ENOTTY;
    }
    const auto injection = injected(op::kIoctl, m_name + " " + ioctlText(request));
    if (injection && injection->isError())
    {
        return -injection->error;
    }
    auto* value = static_cast<int*>(arg);
    switch (request)
    {
    case TIOCMGET:
        *value = m_lines | modemInputs();
        return 0;
    case TIOCMSET:
    case TIOCMBIS:
    case TIOCMBIC:
        return changeModemLines(request, *value);
    case TIOCSRS485:
        return setRs485(static_cast<serial_rs485*>(arg));
    case TIOCGRS485:
        *static_cast<serial_rs485*>(arg) = m_rs485;
        return 0;
    case FIONREAD:
        pump();
        *value = static_cast<int>(waiting(m_slave.get()));
        return 0;
    case TIOCOUTQ:
        // Sent bytes leave at once; only a transmitter held by flow control
        // has some.
        pump();
        *value = static_cast<int>(waiting(m_master.get(), true));
        return 0;
    default:
    {
        const auto queue = reinterpret_cast<std::uintptr_t>(arg);
        if (::ioctl(m_slave.get(), TCFLSH, queue) != 0)
        {
            return -errno;
        }
        if (queue != TCIFLUSH)
        {
            drain(m_master.get());
        }
        return 0;
    }
    }
}

int SerialPort::tcgetattr(termios* attributes)
{
    if (attributes == nullptr)
    {
        return -EFAULT;
    }
    const auto injection = injected(op::kIoctl, m_name + " " + ioctlText(TCGETS));
    if (injection && injection->isError())
    {
        return -injection->error;
    }
    return lineAttributes(*attributes);
}

// Also as a serial driver does: the rate 0 hangs up (DTR and RTS drop),
// and a rate again raises them.
int SerialPort::tcsetattr(int actions, const termios* attributes)
{
    static constexpr std::array<std::pair<int, unsigned long>, 3> kRequests = {
        {{TCSANOW, TCSETS}, {TCSADRAIN, TCSETSW}, {TCSAFLUSH, TCSETSF}}};
    const auto request = std::ranges::find(kRequests, actions, &std::pair<int, unsigned long>::first);
    if (request == kRequests.end())
    {
        return -EINVAL;
    }
    if (attributes == nullptr)
    {
        return -EFAULT;
    }
    const auto injection = injected(op::kIoctl, m_name + " " + ioctlText(request->second));
    if (injection && injection->isError())
    {
        return -injection->error;
    }
    // The pty keeps the rest; the UART's own modes are kept here.
    termios before{};
    termios pty{};
    if (lineAttributes(before) != 0 || ::tcgetattr(m_slave.get(), &pty) != 0)
    {
        return -errno;
    }
    termios asked = *attributes;
    asked.c_cflag = (attributes->c_cflag & ~kUartModes) | (pty.c_cflag & kUartModes);
    asked.c_ispeed = pty.c_ispeed;
    asked.c_ospeed = pty.c_ospeed;
    if (::tcsetattr(m_slave.get(), actions, &asked) != 0)
    {
        return -errno;
    }
    m_uartModes = attributes->c_cflag & kUartModes;
    termios after{};
    lineAttributes(after);
    const bool wasHungUp = cfgetospeed(&before) == B0;
    const bool hangsUp = cfgetospeed(&after) == B0;
    if (hangsUp && !wasHungUp)
    {
        m_lines &= ~(TIOCM_DTR | TIOCM_RTS);
    }
    else if (wasHungUp && !hangsUp)
    {
        m_lines |= TIOCM_DTR | TIOCM_RTS;
    }
    m_kernel.trace().add(m_name + " termios " + termiosText(after));
    pump();  // flow control may be off now
    return 0;
}

OpenResult MissingSerialNode::open(std::string_view path, int)
{
    if (const auto channel = kernelNumber(path.substr(kSerialPathPrefix.size())))
    {
        m_kernel.trace().add(serialTraceName(*channel) + " open ! ENOENT");
    }
    return OpenResult::failed(ENOENT);
}

std::string serialDevicePath(unsigned channel) { return std::string(kSerialPathPrefix) + std::to_string(channel); }

std::string serialTraceName(unsigned channel) { return "ttySC" + std::to_string(channel); }

}  // namespace nimbosim
