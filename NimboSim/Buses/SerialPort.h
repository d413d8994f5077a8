// A board's UARTs, /dev/ttySC<n>, each on a pseudo-terminal. The program's
// side is the pty's slave, so termios (raw or canonical, VMIN and VTIME, the
// rate) is the kernel's own; the rack holds the master, the far end of the
// line. What the program writes leaves the line at once; with a loopback
// wire, or the UART's own loopback (TIOCM_LOOP), it comes back on the
// receive side. The modem-control and RS-485 requests, which a pty refuses,
// are answered as a serial driver answers them.
#pragma once

#include "Kernel/DeviceFile.h"
#include "Kernel/Fd.h"
#include "Kernel/Faults.h"

#include <linux/serial.h>
#include <termios.h>

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace nimbosim
{

class Kernel;

class SerialPort
{
public:
    // name: "ttySC0", for the trace and the fault rules; wired: whether a
    // loopback wire joins the UART's TX and RX now.
    SerialPort(std::string name, Kernel& kernel, std::function<bool()> wired);
    SerialPort(const SerialPort&) = delete;
    SerialPort& operator=(const SerialPort&) = delete;

    const std::string& name() const { return m_name; }

    // The file operations, under the kernel's lock: results or negated
    // errno. wakeups is the opening's edge-triggered epoll descriptor on the
    // line (see SerialFile), drained before the line is looked at.
    OpenResult open(int flags);
    void close();
    ssize_t read(std::span<std::byte> buffer, IoCall& call, int wakeups);
    ssize_t write(std::span<const std::byte> data);
    int ioctl(unsigned long request, void* arg);
    short pollEvents(int wakeups);
    int tcgetattr(termios* attributes);
    int tcsetattr(int actions, const termios* attributes);

private:
    int createLine();
    // Moves what the program has sent off the line, and back onto its
    // receive side where it is looped; returns the bytes moved.
    std::size_t pump();
    int modemInputs() const;
    bool looped() const;
    // The bytes waiting to be read from one end of the pty; settle: after
    // what is on its way there has arrived.
    std::size_t waiting(int fd, bool settle = false) const;
    // The line's termios as the program sees it.
    int lineAttributes(termios& attributes) const;
    // What a read must wait for: nothing (it can go on), or -kWouldBlock
    // with the call's deadline set.
    std::optional<ssize_t> readMustWait(std::size_t wanted, const termios& attributes, IoCall& call);
    int changeModemLines(unsigned long request, int lines);
    int setRs485(serial_rs485* config);
    // The fault injected into this call, if any; an error is traced here.
    std::optional<Injection> injected(std::string_view op, const std::string& line);
    void traceModemLines();

    std::string m_name;
    Kernel& m_kernel;
    std::function<bool()> m_wired;
    UniqueFd m_master;
    UniqueFd m_slave;  // the rack's own opening: the line and its termios live while the rack does
    std::size_t m_opens = 0;
    tcflag_t m_uartModes = B9600 | CS8 | CREAD;  // as the program set them
    int m_lines = 0;  // the output lines: TIOCM_DTR, TIOCM_RTS, TIOCM_OUT1, TIOCM_OUT2, TIOCM_LOOP
    serial_rs485 m_rs485{};
    // When bytes last reached the receive side, for a read that waits for
    // VMIN bytes with an inter-byte time.
    Clock::TimePoint m_lastArrival{};
};

// /dev/ttySC<n> of one UART.
class SerialNode final : public DeviceNode
{
public:
    explicit SerialNode(std::unique_ptr<SerialPort> port) : m_port(std::move(port)) {}

    OpenResult open(std::string_view, int flags) override { return m_port->open(flags); }

private:
    std::unique_ptr<SerialPort> m_port;
};

// Every other /dev/ttySC<n>: no such port (no BERYL carries it), as the
// trace tells.
class MissingSerialNode final : public DeviceNode
{
public:
    explicit MissingSerialNode(Kernel& kernel) : m_kernel(kernel) {}

    OpenResult open(std::string_view path, int flags) override;
    bool serves(std::string_view) const override { return false; }

private:
    Kernel& m_kernel;
};

inline constexpr std::string_view kSerialPathPrefix = "/dev/ttySC";

std::string serialDevicePath(unsigned channel);
// "ttySC0".
std::string serialTraceName(unsigned channel);

}  // namespace nimbosim
