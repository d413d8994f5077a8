/*
 * Reads, writes and saves a one-byte duplex setting of a board over I2C. Construction stores the
 * address and has the driver fill in the constructed flag, which the other operations require
 * before they touch the bus.
 */
#include "NimboBeryl.h"

#include <cerrno>

#include "NimboDriverIo.h"

namespace
{
// The null test comes first because the later terms follow the pointer. Address 0 counts as not
// usable.
bool nimboBerylIsUsable(const NimboBerylCtrl_t* pCtrl)
{
    return pCtrl != nullptr && pCtrl->constructedFlg == 1 && pCtrl->i2cAddress != 0;
}
}  // namespace

int_t NimboBerylConstruct(NimboBerylCtrl_t* pCtrl, uint_t i2cChannel, uint16_t i2cAddress)
{
    if (pCtrl == nullptr)
    {
        return EIO;
    }
    // Cleared first, so that a flag from an earlier construct does not carry over into this one.
    pCtrl->constructedFlg = 0;
    pCtrl->i2cAddress = i2cAddress;
    pCtrl->i2cChannel = i2cChannel;
    return nimboDriverIoConstruct(i2cChannel, i2cAddress, NMBC_TYP_BERYL, &pCtrl->constructedFlg);
}

int_t NimboBerylGetFullHalfDuplex(const NimboBerylCtrl_t* pCtrl, uint8_t* pFhFlg)
{
    if (!nimboBerylIsUsable(pCtrl) || pFhFlg == nullptr)
    {
        return EIO;
    }
    *pFhFlg = 0;
    // Read into a local, so the caller sees 0 after a failed read.
    uint8_t fhFlg = 0;
    const int_t error = nimboDriverIoRead(pCtrl->i2cChannel, pCtrl->i2cAddress, NMBC_ACT_BERYL_FH, &fhFlg, 1);
    if (error == 0)
    {
        *pFhFlg = fhFlg;
    }
    return error;
}

int_t NimboBerylSetFullHalfDuplex(const NimboBerylCtrl_t* pCtrl, uint8_t fhFlg)
{
    if (!nimboBerylIsUsable(pCtrl))
    {
        return EIO;
    }
    return nimboDriverIoWrite(pCtrl->i2cChannel, pCtrl->i2cAddress, NMBC_ACT_BERYL_FH, &fhFlg, 1);
}

int_t NimboBerylSaveSettings(const NimboBerylCtrl_t* pCtrl)
{
    if (!nimboBerylIsUsable(pCtrl))
    {
        return EIO;
    }
    // No payload: addressing the register is the whole request.
    return nimboDriverIoWrite(pCtrl->i2cChannel, pCtrl->i2cAddress, NMBC_ACT_BERYL_SAVE, nullptr, 0);
}
