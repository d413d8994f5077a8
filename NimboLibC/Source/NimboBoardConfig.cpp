/*
 * Offers each board-configuration exchange as a single call that needs just a channel and an
 * address. Each function wraps one NimboConfig operation in a lambda and hands it to a shared
 * helper, which opens the access, runs the lambda and closes again. No connection is kept between
 * calls, so a read followed by a write is two separate accesses.
 */
#include "NimboBoardConfig.h"

namespace
{
// Opens the access, runs one exchange, closes in every case; the first error wins.
template <typename Exchange>
int_t nimboBoardConfigExchange(uint_t i2cChannel, uint16_t i2cAddress, Exchange exchange)
{
    NimboConfigCtrl_t ctrl{};
    int_t error = NimboConfigInitialise(&ctrl, i2cChannel, i2cAddress);
    if (error == 0)
    {
        error = exchange(&ctrl);
    }
    // Reached after a failed initialise too. The result of the close is dropped, so an exchange
    // that succeeded still returns 0.
    NimboConfigClose(&ctrl);
    return error;
}
}  // namespace

int_t NimboBoardConfigGetInfo(uint_t i2cChannel, uint16_t i2cAddress, NimboBcInfoSettings_t* pSettings)
{
    // Capturing by reference works because the helper runs the lambda before it returns. When
    // opening fails the lambda never runs, and the caller's record keeps its old contents.
    return nimboBoardConfigExchange(i2cChannel, i2cAddress,
                                    [&](const NimboConfigCtrl_t* pCtrl) { return NimboConfigGetInfo(pCtrl, pSettings); });
}

// Reads what the slave information register holds and sends no request itself;
// NimboBoardConfigRequestInfoSlave does that in an access of its own.
int_t NimboBoardConfigGetInfoSlave(uint_t i2cChannel, uint16_t i2cAddress, NimboBcInfoSettings_t* pSettings)
{
    return nimboBoardConfigExchange(i2cChannel, i2cAddress, [&](const NimboConfigCtrl_t* pCtrl) {
        return NimboConfigGetInfoSlave(pCtrl, pSettings);
    });
}

int_t NimboBoardConfigRequestInfoSlave(uint_t i2cChannel, uint16_t i2cAddress)
{
    return nimboBoardConfigExchange(i2cChannel, i2cAddress,
                                    [](const NimboConfigCtrl_t* pCtrl) { return NimboConfigSetInfoSlave(pCtrl); });
}

int_t NimboBoardConfigGetCe0(uint_t i2cChannel, uint16_t i2cAddress, NimboBcCeSettings_t* pSettings)
{
    return nimboBoardConfigExchange(i2cChannel, i2cAddress,
                                    [&](const NimboConfigCtrl_t* pCtrl) { return NimboConfigGetCe0(pCtrl, pSettings); });
}

int_t NimboBoardConfigGetCe1(uint_t i2cChannel, uint16_t i2cAddress, NimboBcCeSettings_t* pSettings)
{
    return nimboBoardConfigExchange(i2cChannel, i2cAddress,
                                    [&](const NimboConfigCtrl_t* pCtrl) { return NimboConfigGetCe1(pCtrl, pSettings); });
}

// Writes the whole record, so to change one field read the settings first, change the field and
// write them back.
int_t NimboBoardConfigSetCe0(uint_t i2cChannel, uint16_t i2cAddress, const NimboBcCeSettings_t* pSettings)
{
    return nimboBoardConfigExchange(i2cChannel, i2cAddress,
                                    [&](const NimboConfigCtrl_t* pCtrl) { return NimboConfigSetCe0(pCtrl, pSettings); });
}

int_t NimboBoardConfigSetCe1(uint_t i2cChannel, uint16_t i2cAddress, const NimboBcCeSettings_t* pSettings)
{
    return nimboBoardConfigExchange(i2cChannel, i2cAddress,
                                    [&](const NimboConfigCtrl_t* pCtrl) { return NimboConfigSetCe1(pCtrl, pSettings); });
}

int_t NimboBoardConfigGetIrqs(uint_t i2cChannel, uint16_t i2cAddress, NimboBcIrqSettings_t* pSettings)
{
    return nimboBoardConfigExchange(i2cChannel, i2cAddress,
                                    [&](const NimboConfigCtrl_t* pCtrl) { return NimboConfigGetIrqs(pCtrl, pSettings); });
}

int_t NimboBoardConfigSetIrqs(uint_t i2cChannel, uint16_t i2cAddress, const NimboBcIrqSettings_t* pSettings)
{
    return nimboBoardConfigExchange(i2cChannel, i2cAddress,
                                    [&](const NimboConfigCtrl_t* pCtrl) { return NimboConfigSetIrqs(pCtrl, pSettings); });
}

// The record is filled only after a good read, so a failure leaves it as it was, whereas the
// chip-enable and interrupt reads clear theirs first.
int_t NimboBoardConfigGetBoardSpecific(uint_t i2cChannel, uint16_t i2cAddress, NimboBcSpecificSettings_t* pSettings)
{
    return nimboBoardConfigExchange(i2cChannel, i2cAddress, [&](const NimboConfigCtrl_t* pCtrl) {
        return NimboConfigGetBoardSpecific(pCtrl, pSettings);
    });
}

// Replaces the whole board-specific block, including bytes the caller did not mean to change.
int_t NimboBoardConfigSetBoardSpecific(uint_t i2cChannel, uint16_t i2cAddress,
                                       const NimboBcSpecificSettings_t* pSettings)
{
    return nimboBoardConfigExchange(i2cChannel, i2cAddress, [&](const NimboConfigCtrl_t* pCtrl) {
        return NimboConfigSetBoardSpecific(pCtrl, pSettings);
    });
}
