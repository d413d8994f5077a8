// A spidev descriptor used through the seam with the kernel's own requests
// and structures, as the product uses it, for the rack's SPI tests.
#pragma once

#include "NimboOs.h"

#include <fcntl.h>
#include <linux/spi/spidev.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace nimbosim::test
{

// The outcome of a call: its result or -errno, and the bytes received.
struct SpiOutcome
{
    int result = 0;
    std::vector<std::uint8_t> received;
};

inline spi_ioc_transfer transferOf(const std::vector<std::uint8_t>& tx, std::vector<std::uint8_t>& rx)
{
    spi_ioc_transfer transfer{};
    transfer.tx_buf = reinterpret_cast<std::uintptr_t>(tx.data());
    transfer.rx_buf = reinterpret_cast<std::uintptr_t>(rx.data());
    transfer.len = static_cast<std::uint32_t>(tx.size());
    return transfer;
}

class SpidevClient
{
public:
    explicit SpidevClient(const std::string& path)
    {
        m_fd = NimboOsOpen(path.c_str(), O_RDWR);
        EXPECT_GE(m_fd, 0) << "open " << path << ": " << std::strerror(errno);
    }
    SpidevClient(const SpidevClient&) = delete;
    SpidevClient& operator=(const SpidevClient&) = delete;
    ~SpidevClient()
    {
        if (m_fd >= 0)
        {
            NimboOsClose(m_fd);
        }
    }

    int fd() const { return m_fd; }

    // A request with a pointer argument: its result or -errno.
    int request(unsigned long code, void* arg) const
    {
        const int result = NimboOsIoctl(m_fd, code, arg);
        return result < 0 ? -errno : result;
    }

    // SPI_IOC_MESSAGE(N) of the given transfers.
    int message(std::vector<spi_ioc_transfer>& transfers) const
    {
        return request(spiMessage(transfers.size()), transfers.data());
    }

    // One full-duplex transfer of the bytes; rx holds 0xEE where nothing
    // arrived.
    SpiOutcome transfer(const std::vector<std::uint8_t>& tx) const
    {
        SpiOutcome outcome;
        outcome.received.assign(tx.size(), 0xEE);
        std::vector<spi_ioc_transfer> transfers{transferOf(tx, outcome.received)};
        outcome.result = message(transfers);
        return outcome;
    }

    std::uint32_t mode() const
    {
        std::uint32_t mode = 0;
        EXPECT_EQ(request(SPI_IOC_RD_MODE32, &mode), 0);
        return mode;
    }
    int setMode(std::uint32_t mode) const { return request(SPI_IOC_WR_MODE32, &mode); }
    std::uint32_t speed() const
    {
        std::uint32_t speed = 0;
        EXPECT_EQ(request(SPI_IOC_RD_MAX_SPEED_HZ, &speed), 0);
        return speed;
    }
    int setSpeed(std::uint32_t speed) const { return request(SPI_IOC_WR_MAX_SPEED_HZ, &speed); }

    // The request code of SPI_IOC_MESSAGE(count), for a count known at run time.
    static unsigned long spiMessage(std::size_t count)
    {
        return _IOC(_IOC_WRITE, SPI_IOC_MAGIC, 0, count * sizeof(spi_ioc_transfer));
    }

private:
    int m_fd = -1;
};

}  // namespace nimbosim::test
