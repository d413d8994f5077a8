/*
 * Opens a spidev device for one bus and channel and runs full-duplex transfers on it. A control
 * record carries the state: it must be constructed before it is opened, and an open stores the
 * descriptor and speed that later transfers use. Construct and open report errors as positive
 * errno values, while a transfer returns them negated because its positive results are byte
 * counts.
 */
#include "NimboSpi.h"

#include <fcntl.h>
#include <linux/spi/spidev.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>

#include "NimboHandle.h"
#include "NimboOs.h"

namespace
{
constexpr uint8_t NIMBO_SPI_BITS_PER_WORD = 8;
constexpr uint_t NIMBO_SPI_DEFAULT_SPEED_HZ = 100000;
constexpr uint_t NIMBO_SPI_MODE_MASK = SPI_CPOL | SPI_CPHA;
constexpr uint_t NIMBO_SPI_SUB_ADDRESSES = 16;

// Construct reads this flag before it sets it, so a record's memory must be initialised before its
// first construct.
bool nimboSpiIsConstructed(const NimboSpiCtrl_t* pCtrl) { return pCtrl != nullptr && pCtrl->constructedFlg == 1; }

// The channels a bus decodes: two Pi chip selects on SPI0, three on SPI1,
// each with 16 sub-addresses (32 and 48 channels).
uint_t nimboSpiChannels(NimboSpiBus_t busId) { return (static_cast<uint_t>(busId) + 2) * NIMBO_SPI_SUB_ADDRESSES; }
}  // namespace

int_t NimboSpiConstruct(NimboSpiCtrl_t* pCtrl, NimboSpiBus_t busId, uint16_t usecsDelay,
                        NimboSpiSubAdrGpioCtrl_t* pSaGpio)
{
    if (pCtrl == nullptr)
    {
        return EIO;
    }
    if (nimboSpiIsConstructed(pCtrl))
    {
        // Constructed again: the earlier record is destroyed, its device closed.
        nimboHandleDestroy(pCtrl);
    }
    // Tested after the destroy above, so a bad bus id still ends an earlier record.
    if (busId >= NIMBO_SPI_BUS_MAX)
    {
        return EINVAL;
    }
    pCtrl->bitsPerWord = NIMBO_SPI_BITS_PER_WORD;
    pCtrl->channel = NIMBO_SPI_CHAN_NONE;
    pCtrl->subAddress = 0;
    pCtrl->usecsDelay = usecsDelay;
    // A negative handle means no open device; NimboSpiWriteRead refuses it.
    pCtrl->handle = -1;
    pCtrl->speedHz = NIMBO_SPI_DEFAULT_SPEED_HZ;
    pCtrl->busId = busId;
    pCtrl->pSaGpio = pSaGpio;
    pCtrl->constructedFlg = 1;
    return 0;
}

int_t NimboSpiDestroy(NimboSpiCtrl_t* pCtrl) { return nimboHandleDestroy(pCtrl); }

int_t NimboSpiOpen(NimboSpiCtrl_t* pCtrl, uint_t channel, uint_t speedHz, uint_t mode)
{
    if (!nimboSpiIsConstructed(pCtrl))
    {
        return EIO;
    }
    // The limit depends on the bus: channel 32 is past the end on bus 0 (0 to 31) but within the
    // 48 of bus 1.
    if (channel == NIMBO_SPI_CHAN_NONE || channel >= nimboSpiChannels(pCtrl->busId))
    {
        return EINVAL;
    }
    // Opening an open control again must not leak its first descriptor.
    nimboHandleRelease(pCtrl);
    pCtrl->subAddress = 0;

    char_t path[32];
    std::snprintf(path, sizeof(path), "/dev/spidev%u.%u", static_cast<uint_t>(pCtrl->busId), channel);
    const int fd = NimboOsOpen(path, O_RDWR);
    if (fd < 0)
    {
        return errno;
    }

    // Other mode bits are dropped without an error, leaving clock polarity and phase.
    uint8_t spiMode = static_cast<uint8_t>(mode & NIMBO_SPI_MODE_MASK);
    uint8_t bitsPerWord = NIMBO_SPI_BITS_PER_WORD;
    uint32_t maxSpeedHz = speedHz;
    if (NimboOsIoctl(fd, SPI_IOC_WR_MODE, &spiMode) < 0 ||
        NimboOsIoctl(fd, SPI_IOC_WR_BITS_PER_WORD, &bitsPerWord) < 0 ||
        NimboOsIoctl(fd, SPI_IOC_WR_MAX_SPEED_HZ, &maxSpeedHz) < 0)
    {
        // Saved first, because closing the descriptor may overwrite errno.
        const int_t error = errno;
        NimboOsClose(fd);
        return error;
    }

    // Reached only when all three settings were accepted, so a failed open does not store the
    // descriptor it has just closed.
    pCtrl->bitsPerWord = NIMBO_SPI_BITS_PER_WORD;
    pCtrl->channel = static_cast<uint8_t>(channel);
    pCtrl->handle = fd;
    pCtrl->speedHz = speedHz;
    return 0;
}

int_t NimboSpiWriteRead(const NimboSpiCtrl_t* pCtrl, uint8_t* pDataIn, uint8_t* pDataOut, uint_t length)
{
    if (!nimboSpiIsConstructed(pCtrl))
    {
        return -EIO;
    }
    // Comes before the pointer and handle checks, so an empty transfer succeeds even with null
    // buffers or no open device.
    if (length == 0)
    {
        return 0;
    }
    if (pDataIn == nullptr || pDataOut == nullptr || pCtrl->handle < 0)
    {
        return -EINVAL;
    }
    // The caller's own record: nothing shared between calls.
    spi_ioc_transfer transfer{};
    transfer.tx_buf = reinterpret_cast<uintptr_t>(pDataOut);
    transfer.rx_buf = reinterpret_cast<uintptr_t>(pDataIn);
    transfer.len = length;
    transfer.speed_hz = pCtrl->speedHz;
    transfer.delay_usecs = pCtrl->usecsDelay;
    transfer.bits_per_word = pCtrl->bitsPerWord;
    const int result = NimboOsIoctl(pCtrl->handle, SPI_IOC_MESSAGE(1), &transfer);
    return result < 0 ? -errno : result;
}
