/*
 * Reads and writes registers of I2C devices through the kernel's /dev/i2c-N files, one SMBus block
 * transaction per call. A control record carries the descriptor: constructing marks it configured,
 * opening binds it to a channel and a slave address, and the register calls need both before they
 * transfer anything. The one-shot calls at the end run that whole sequence on a local record.
 * Opening reports a positive errno, while transfers return a byte count or a negative errno.
 */
#include "NimboI2c.h"

#include <fcntl.h>
#include <linux/i2c-dev.h>
#include <linux/i2c.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "NimboOs.h"

namespace
{
// Closes the device after a failed step of the open and passes the error on.
int_t nimboI2cAbandon(NimboI2cCtrl_t* pCtrl, int_t error)
{
    NimboOsClose(pCtrl->handle);
    pCtrl->handle = -1;
    return error;
}

// A zero-filled record has handle 0, which is a valid descriptor number, so the handle counts only
// when configuredFlg is 1 as well.
bool nimboI2cIsOpen(const NimboI2cCtrl_t* pCtrl)
{
    return pCtrl != nullptr && pCtrl->configuredFlg == 1 && pCtrl->handle >= 0;
}

// One SMBus I2C-block-data transaction. The count the kernel reports is in
// block[0] afterwards; it is returned, or -errno.
int_t nimboI2cTransfer(const NimboI2cCtrl_t* pCtrl, uint8_t readWrite, uint8_t devReg, i2c_smbus_data* pData)
{
    i2c_smbus_ioctl_data args{};
    args.read_write = readWrite;
    args.command = devReg;
    args.size = I2C_SMBUS_I2C_BLOCK_DATA;
    args.data = pData;
    if (NimboOsIoctl(pCtrl->handle, I2C_SMBUS, &args) < 0)
    {
        return -errno;
    }
    // The count is a byte and could read as much as 255; the cap keeps it within one block. After
    // a write it is still the count the caller put there.
    return std::min<int_t>(pData->block[0], NIMBO_I2C_BLOCK_MAX);
}
}  // namespace

int_t NimboI2cConstruct(NimboI2cCtrl_t* pCtrl)
{
    if (pCtrl == nullptr)
    {
        return EIO;
    }
    // The record is read before it is set, so its memory must be initialised, for instance zeroed.
    // Constructing an open record again closes its descriptor first.
    if (nimboI2cIsOpen(pCtrl))
    {
        NimboOsClose(pCtrl->handle);
    }
    pCtrl->handle = -1;
    pCtrl->configuredFlg = 1;
    return 0;
}

// Address, channel and tenBitAddr are stored only once every step has succeeded; a failure after
// the device is opened puts the handle back to -1, so the record can be opened again.
int_t NimboI2cOpen(NimboI2cCtrl_t* pCtrl, uint_t channel, uint16_t address, uint_t tenBitAddr)
{
    if (pCtrl == nullptr || pCtrl->configuredFlg != 1)
    {
        return EIO;
    }
    if (channel > NIMBO_I2C_CHAN_5)
    {
        return EINVAL;
    }
    if (pCtrl->handle >= 0)
    {
        // Reopening must not leak the descriptor of the earlier open.
        NimboI2cClose(pCtrl);
    }

    char_t path[32];
    std::snprintf(path, sizeof(path), "/dev/i2c-%u", channel);
    const int fd = NimboOsOpen(path, O_RDWR);
    if (fd < 0)
    {
        return errno;
    }
    pCtrl->handle = fd;

    ulong_t functions = 0;
    if (NimboOsIoctl(fd, I2C_FUNCS, &functions) < 0)
    {
        return nimboI2cAbandon(pCtrl, EINVAL);
    }
    pCtrl->functions = functions;

    if (tenBitAddr == 1 && (functions & I2C_FUNC_10BIT_ADDR) == 0)
    {
        return nimboI2cAbandon(pCtrl, EOPNOTSUPP);
    }
    // The address mode has to be set first, because the kernel checks the address against it:
    // 0x150 is refused while the descriptor is still in 7-bit mode.
    if (NimboOsIoctlValue(fd, I2C_TENBIT, tenBitAddr) < 0 || NimboOsIoctlValue(fd, I2C_SLAVE, address) < 0)
    {
        // errno is evaluated as an argument, before the close inside nimboI2cAbandon can overwrite
        // it.
        return nimboI2cAbandon(pCtrl, errno);
    }

    pCtrl->address = address;
    pCtrl->channel = channel;
    pCtrl->tenBitAddr = tenBitAddr;
    return 0;
}

int_t NimboI2cClose(NimboI2cCtrl_t* pCtrl)
{
    if (pCtrl == nullptr || pCtrl->configuredFlg != 1)
    {
        return EIO;
    }
    return NimboOsCloseHandle(&pCtrl->handle);
}

int_t NimboI2cReadReg(const NimboI2cCtrl_t* pCtrl, uint8_t devReg, uint8_t* pData, uint_t length)
{
    if (!nimboI2cIsOpen(pCtrl))
    {
        return -EINVAL;
    }
    const uint_t asked = std::min(length, NIMBO_I2C_BLOCK_MAX);
    i2c_smbus_data data{};
    data.block[0] = static_cast<uint8_t>(asked);
    const int_t count = nimboI2cTransfer(pCtrl, I2C_SMBUS_READ, devReg, &data);
    if (count > 0)
    {
        // The smaller count wins, so pData never gets more than length bytes: 8 reported for 4
        // asked copies 4 but returns 8, which a caller comparing with its length sees as a
        // mismatch.
        std::memcpy(pData, &data.block[1], std::min<uint_t>(static_cast<uint_t>(count), asked));
    }
    return count;
}

int_t NimboI2cWriteReg(const NimboI2cCtrl_t* pCtrl, uint8_t devReg, const uint8_t* pData, uint_t length)
{
    if (!nimboI2cIsOpen(pCtrl))
    {
        return -EINVAL;
    }
    const uint_t asked = std::min(length, NIMBO_I2C_BLOCK_MAX);
    i2c_smbus_data data{};
    data.block[0] = static_cast<uint8_t>(asked);
    // A write without data may pass a null pData, which memcpy must not be given even for zero
    // bytes.
    if (asked > 0)
    {
        std::memcpy(&data.block[1], pData, asked);
    }
    return nimboI2cTransfer(pCtrl, I2C_SMBUS_WRITE, devReg, &data);
}

namespace
{
// The one-shot transfers: open, one register transfer, close. A count other
// than the one asked for is a failure.
template <typename Transfer>
int_t nimboI2cOneShot(NimboI2cChannel_t channel, uint16_t i2cAddress, uint_t length, uint_t tenBitAddr,
                      Transfer transfer)
{
    if (channel > NIMBO_I2C_CHAN_5)
    {
        return -EINVAL;
    }
    NimboI2cCtrl_t ctrl{};
    NimboI2cConstruct(&ctrl);
    const int_t openError = NimboI2cOpen(&ctrl, channel, i2cAddress, tenBitAddr);
    if (openError != 0)
    {
        // The sign is turned here so that a result of zero or more is left to mean a byte count.
        return -openError;
    }
    int_t result = transfer(&ctrl);
    if (result >= 0)
    {
        result = static_cast<uint_t>(result) == length ? static_cast<int_t>(length) : -EIO;
    }
    NimboI2cClose(&ctrl);
    return result;
}
}  // namespace

int_t NimboI2cRead(NimboI2cChannel_t channel, uint16_t i2cAddress, uint8_t devReg, uint8_t* pData, uint_t length,
                   uint_t tenBitAddr)
{
    return nimboI2cOneShot(channel, i2cAddress, length, tenBitAddr, [&](const NimboI2cCtrl_t* pCtrl) {
        return NimboI2cReadReg(pCtrl, devReg, pData, length);
    });
}

int_t NimboI2cWrite(NimboI2cChannel_t channel, uint16_t i2cAddress, uint8_t devReg, const uint8_t* pData,
                    uint_t length, uint_t tenBitAddr)
{
    return nimboI2cOneShot(channel, i2cAddress, length, tenBitAddr, [&](const NimboI2cCtrl_t* pCtrl) {
        return NimboI2cWriteReg(pCtrl, devReg, pData, length);
    });
}
