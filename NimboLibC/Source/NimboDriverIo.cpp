#include "NimboDriverIo.h"

#include <cerrno>

#include "NimboBoardConfig.h"
#include "NimboI2c.h"

int_t nimboDriverIoStatus(int_t transferResult) { return transferResult < 0 ? -transferResult : 0; }

int_t nimboDriverIoRead(uint_t i2cChannel, uint16_t i2cAddress, uint8_t reg, uint8_t* pData, uint_t length)
{
    return nimboDriverIoStatus(
        NimboI2cRead(static_cast<NimboI2cChannel_t>(i2cChannel), i2cAddress, reg, pData, length, 0));
}

int_t nimboDriverIoWrite(uint_t i2cChannel, uint16_t i2cAddress, uint8_t reg, const uint8_t* pData, uint_t length)
{
    return nimboDriverIoStatus(
        NimboI2cWrite(static_cast<NimboI2cChannel_t>(i2cChannel), i2cAddress, reg, pData, length, 0));
}

int_t nimboDriverIoCheckType(uint_t i2cChannel, uint16_t i2cAddress, uint8_t boardType)
{
    NimboBcInfoSettings_t info{};
    const int_t error = NimboBoardConfigGetInfo(i2cChannel, i2cAddress, &info);
    if (error != 0)
    {
        return error;
    }
    return (info.boardType & NMBC_TYP_MASK) == boardType ? 0 : ENODEV;
}
