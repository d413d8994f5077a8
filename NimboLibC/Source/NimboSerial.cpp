#include "NimboSerial.h"

#include <fcntl.h>
#include <linux/serial.h>
#include <sys/ioctl.h>
#include <termios.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <thread>

#include "NimboHandle.h"
#include "NimboOs.h"

namespace
{
struct NimboSerialRate_t
{
    uint_t bitsPerSecond;
    speed_t speed;
};

constexpr std::array<NimboSerialRate_t, 30> nimboSerialRates = {{
    {50, B50},           {75, B75},           {110, B110},         {134, B134},         {150, B150},
    {200, B200},         {300, B300},         {600, B600},         {1200, B1200},       {1800, B1800},
    {2400, B2400},       {4800, B4800},       {9600, B9600},       {19200, B19200},     {38400, B38400},
    {57600, B57600},     {115200, B115200},   {230400, B230400},   {460800, B460800},   {500000, B500000},
    {576000, B576000},   {921600, B921600},   {1000000, B1000000}, {1152000, B1152000}, {1500000, B1500000},
    {2000000, B2000000}, {2500000, B2500000}, {3000000, B3000000}, {3500000, B3500000}, {4000000, B4000000},
}};

// The port settles for this long after it has been configured.
constexpr std::chrono::milliseconds nimboSerialSettle{10};

// Raw 8N1 without flow control; a read waits up to timeout100mS tenths of a
// second for its first byte.
int_t nimboSerialConfigure(int fd, speed_t speed, uint32_t timeout100mS)
{
    termios attributes{};
    if (NimboOsTcgetattr(fd, &attributes) < 0)
    {
        return errno;
    }
    cfmakeraw(&attributes);
    cfsetispeed(&attributes, speed);
    cfsetospeed(&attributes, speed);
    attributes.c_cflag &= ~static_cast<tcflag_t>(CRTSCTS | PARENB | CSTOPB | CSIZE);
    attributes.c_cflag |= CS8 | CREAD | CLOCAL;
    attributes.c_lflag &= ~static_cast<tcflag_t>(ICANON | ECHO | ECHOE | ISIG);
    attributes.c_oflag &= ~static_cast<tcflag_t>(OPOST);
    attributes.c_cc[VMIN] = 0;
    attributes.c_cc[VTIME] = static_cast<cc_t>(timeout100mS & 0xFF);
    return NimboOsTcsetattr(fd, TCSANOW, &attributes) < 0 ? errno : 0;
}

// DTR on; the other lines as they are. The lines are read without testing
// the result, so a failing read leaves them all off but DTR.
int_t nimboSerialRaiseDtr(int fd)
{
    int lines = 0;
    NimboOsIoctl(fd, TIOCMGET, &lines);
    lines |= TIOCM_DTR;
    return NimboOsIoctl(fd, TIOCMSET, &lines) < 0 ? errno : 0;
}

int_t nimboSerialEnableRs485(int fd)
{
    serial_rs485 rs485{};
    rs485.flags = SER_RS485_ENABLED;
    return NimboOsIoctl(fd, TIOCSRS485, &rs485) < 0 ? errno : 0;
}
}  // namespace

int_t NimboSerialUartConstruct(NimboSerialUartCtrl_t* pCtrl) { return nimboHandleConstruct(pCtrl); }

int_t NimboSerialUartOpen(NimboSerialUartCtrl_t* pCtrl, uint_t channel, uint_t baudRate, uint32_t timeout100mS,
                          bool_t rs485ModeFlg)
{
    if (pCtrl == nullptr || pCtrl->constructedFlg != 1)
    {
        return EIO;
    }
    const auto rate = std::find_if(nimboSerialRates.begin(), nimboSerialRates.end(),
                                   [baudRate](const NimboSerialRate_t& entry) { return entry.bitsPerSecond == baudRate; });
    if (channel > NIMBO_SERIAL_CHANNEL_MAX || rate == nimboSerialRates.end())
    {
        return EINVAL;
    }
    // Reopening must not leak the descriptor of the earlier open.
    nimboHandleRelease(pCtrl);

    pCtrl->channel = static_cast<uint8_t>(channel);
    char_t path[32];
    std::snprintf(path, sizeof(path), "/dev/ttySC%u", channel);
    const int fd = NimboOsOpen(path, O_RDWR | O_NOCTTY | O_NONBLOCK);
    if (fd < 0)
    {
        return errno;
    }
    pCtrl->handle = fd;

    // Opened without waiting for the modem lines; from here on reads follow
    // the time-out set below.
    if (NimboOsFcntl(fd, F_SETFL, O_RDWR) < 0)
    {
        return nimboHandleAbandon(pCtrl, errno);
    }
    int_t error = nimboSerialConfigure(fd, rate->speed, timeout100mS);
    if (error == 0)
    {
        error = nimboSerialRaiseDtr(fd);
    }
    if (error == 0 && rs485ModeFlg == 1)
    {
        error = nimboSerialEnableRs485(fd);
    }
    if (error != 0)
    {
        return nimboHandleAbandon(pCtrl, error);
    }
    std::this_thread::sleep_for(nimboSerialSettle);
    return 0;
}

int_t NimboSerialUartClose(NimboSerialUartCtrl_t* pCtrl) { return nimboHandleClose(pCtrl); }

int_t NimboSerialUartDestroy(NimboSerialUartCtrl_t* pCtrl) { return nimboHandleDestroy(pCtrl); }

int_t NimboSerialUartWrite(const NimboSerialUartCtrl_t* pCtrl, uint8_t* pData, uint_t length)
{
    if (!nimboHandleIsOpen(pCtrl))
    {
        return -EINVAL;
    }
    const ssize_t written = NimboOsWrite(pCtrl->handle, pData, length);
    return written < 0 ? -errno : static_cast<int_t>(written);
}

int_t NimboSerialUartRead(const NimboSerialUartCtrl_t* pCtrl, uint8_t* pData, uint_t length)
{
    if (!nimboHandleIsOpen(pCtrl))
    {
        return -EINVAL;
    }
    const ssize_t count = NimboOsRead(pCtrl->handle, pData, length);
    return count < 0 ? -errno : static_cast<int_t>(count);
}

int_t NimboSerialUartRxAvailable(const NimboSerialUartCtrl_t* pCtrl)
{
    if (!nimboHandleIsOpen(pCtrl))
    {
        return -EINVAL;
    }
    int waiting = 0;
    if (NimboOsIoctl(pCtrl->handle, FIONREAD, &waiting) < 0)
    {
        return -errno;
    }
    return waiting;
}
