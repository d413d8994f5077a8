#include "NimboProgram.h"

#include "NimboI2cRecord.h"
#include "NimboLittleEndian.h"

#include <array>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>

namespace
{
// Application header on the wire.
constexpr uint_t headerOffsetSize = 0;
constexpr uint_t headerOffsetCrc = 2;
constexpr uint_t headerOffsetCrcCalc = 4;
constexpr uint_t headerOffsetStart = 6;
constexpr uint_t headerOffsetSignature = 10;

int_t nimboProgramRead(const NimboProgramCtrl_t* pCtrl, uint8_t reg, uint8_t* pData, uint_t length)
{
    return nimboI2cRecordRead(&pCtrl->i2cCtrl, reg, pData, length);
}

int_t nimboProgramWrite(const NimboProgramCtrl_t* pCtrl, uint8_t reg, const uint8_t* pData, uint_t length)
{
    return nimboI2cRecordWrite(&pCtrl->i2cCtrl, reg, pData, length);
}
}  // namespace

int_t NimboProgramInitialise(NimboProgramCtrl_t* pCtrl, uint_t i2cChannel, uint16_t i2cAddress)
{
    return pCtrl == nullptr ? EIO : nimboI2cRecordOpen(&pCtrl->i2cCtrl, i2cChannel, i2cAddress);
}

int_t NimboProgramClose(NimboProgramCtrl_t* pCtrl) { return pCtrl == nullptr ? EIO : NimboI2cClose(&pCtrl->i2cCtrl); }

int_t NimboProgramGetStatus(NimboProgramCtrl_t* pCtrl, uint8_t* pStatus)
{
    return nimboProgramRead(pCtrl, NMBC_ACT_PGM_STATUS, pStatus, NMBC_LEN_PGM_STATUS);
}

bool_t NimboProgramIsBusy(NimboProgramCtrl_t* pCtrl)
{
    uint8_t status = 0;
    return NimboProgramGetStatus(pCtrl, &status) != 0 || (status & NMBC_PGM_STATUS_BUSY) != 0 ? 1 : 0;
}

int_t NimboProgramWaitBusy(NimboProgramCtrl_t* pCtrl, int_t waitMS)
{
    if (waitMS < 0)
    {
        return 0;
    }
    int_t remembered = 0;
    for (;;)
    {
        uint8_t status = 0;
        const int_t error = NimboProgramGetStatus(pCtrl, &status);
        waitMS -= NMBC_PGM_POLL_MS;
        if (error == EREMOTEIO || error == EBUSY)
        {
            // Not acknowledged, or the adapter found the bus busy: try again.
            remembered = error;
        }
        else if (error != 0)
        {
            return error;
        }
        else if ((status & NMBC_PGM_STATUS_BUSY) != 0)
        {
            remembered = EBUSY;
        }
        else
        {
            return 0;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(NMBC_PGM_POLL_MS));
        if (waitMS < 0)
        {
            return remembered;
        }
    }
}

int_t NimboProgramSetBlockControl(NimboProgramCtrl_t* pCtrl, uint8_t command, uint32_t address)
{
    std::array<uint8_t, NMBC_LEN_PGM_COMMAND> wire{};
    wire[0] = command;
    NimboLePut(std::span(wire).subspan<1, 3>(), address);  // bits 24-31 do not travel
    return nimboProgramWrite(pCtrl, NMBC_ACT_PGM_BLOCK, wire.data(), NMBC_LEN_PGM_COMMAND);
}

int_t NimboProgramReadMemoryBlock(NimboProgramCtrl_t* pCtrl, uint32_t address)
{
    return NimboProgramSetBlockControl(pCtrl, NMBC_PGM_CMD_READ_BLOCK, address);
}

int_t NimboProgramWriteMemoryBlock(NimboProgramCtrl_t* pCtrl, uint32_t address)
{
    return NimboProgramSetBlockControl(pCtrl, NMBC_PGM_CMD_WRITE_BLOCK, address);
}

int_t NimboProgramReadMemoryTransfer(NimboProgramCtrl_t* pCtrl, uint32_t address)
{
    return NimboProgramSetBlockControl(pCtrl, NMBC_PGM_CMD_READ_TRANSFER, address);
}

int_t NimboProgramWriteMemoryTransfer(NimboProgramCtrl_t* pCtrl, uint32_t address)
{
    return NimboProgramSetBlockControl(pCtrl, NMBC_PGM_CMD_WRITE_TRANSFER, address);
}

int_t NimboProgramInvalidateApp(NimboProgramCtrl_t* pCtrl)
{
    return NimboProgramSetBlockControl(pCtrl, NMBC_PGM_CMD_INVALIDATE, 0);
}

int_t NimboProgramRunApp(NimboProgramCtrl_t* pCtrl)
{
    return NimboProgramSetBlockControl(pCtrl, NMBC_PGM_CMD_RUN_APP, 0);
}

int_t NimboProgramRunBoot(NimboProgramCtrl_t* pCtrl)
{
    return NimboProgramSetBlockControl(pCtrl, NMBC_PGM_CMD_RUN_BOOT, 0);
}

int_t NimboProgramReadConfigFuses(NimboProgramCtrl_t* pCtrl)
{
    return NimboProgramSetBlockControl(pCtrl, NMBC_PGM_CMD_READ_CONFIG, 0);
}

int_t NimboProgramReadAppHeader(NimboProgramCtrl_t* pCtrl)
{
    return NimboProgramSetBlockControl(pCtrl, NMBC_PGM_CMD_READ_HEADER, 0);
}

int_t NimboProgramSetMaster(NimboProgramCtrl_t* pCtrl)
{
    return NimboProgramSetBlockControl(pCtrl, NMBC_PGM_CMD_SET_TARGET, NMBC_PGM_TARGET_MASTER);
}

int_t NimboProgramSetSlave(NimboProgramCtrl_t* pCtrl)
{
    return NimboProgramSetBlockControl(pCtrl, NMBC_PGM_CMD_SET_TARGET, NMBC_PGM_TARGET_SLAVE);
}

int_t NimboProgramSetXferBlock(NimboProgramCtrl_t* pCtrl, const uint8_t* pData)
{
    int_t error = NimboProgramSetBlockControl(pCtrl, NMBC_PGM_CMD_XFER_BLOCK, 0);
    for (uint_t chunk = 0; error == 0 && chunk < NMBC_PGM_CHUNKS; ++chunk)
    {
        error =
            nimboProgramWrite(pCtrl, NMBC_ACT_PGM_XFER_TX, pData + chunk * NMBC_PGM_CHUNK_SIZE, NMBC_PGM_CHUNK_SIZE);
    }
    return error;
}

int_t NimboProgramGetXferBlock(NimboProgramCtrl_t* pCtrl, uint8_t* pData)
{
    int_t error = NimboProgramSetBlockControl(pCtrl, NMBC_PGM_CMD_XFER_BLOCK, 0);
    for (uint_t chunk = 0; error == 0 && chunk < NMBC_PGM_CHUNKS; ++chunk)
    {
        error = nimboProgramRead(pCtrl, NMBC_ACT_PGM_XFER_RX, pData + chunk * NMBC_PGM_CHUNK_SIZE, NMBC_PGM_CHUNK_SIZE);
    }
    return error;
}

int_t NimboProgramGetAppHeader(NimboProgramCtrl_t* pCtrl, NimboBcPgmAppHeader_t* pHeader)
{
    std::memset(pHeader, 0, sizeof(*pHeader));
    std::array<uint8_t, NMBC_LEN_PGM_APP_HEADER> wire{};
    const int_t error = nimboProgramRead(pCtrl, NMBC_ACT_PGM_APP_HEADER, wire.data(), NMBC_LEN_PGM_APP_HEADER);
    if (error != 0)
    {
        return error;
    }
    pHeader->appSize = NimboLeGet16(&wire[headerOffsetSize]);
    pHeader->appCrc = NimboLeGet16(&wire[headerOffsetCrc]);
    pHeader->appCrcCalc = NimboLeGet16(&wire[headerOffsetCrcCalc]);
    pHeader->appStart = NimboLeGet32(&wire[headerOffsetStart]);
    pHeader->appSignature = NimboLeGet32(&wire[headerOffsetSignature]);
    return 0;
}

int_t NimboProgramWriteAppHeader(NimboProgramCtrl_t* pCtrl, const NimboBcPgmAppHeader_t* pHeader)
{
    std::array<uint8_t, NMBC_LEN_PGM_APP_HEADER> wire{};  // appCrcCalc goes as zero
    NimboLePut16(&wire[headerOffsetSize], pHeader->appSize);
    NimboLePut16(&wire[headerOffsetCrc], pHeader->appCrc);
    NimboLePut32(&wire[headerOffsetStart], pHeader->appStart);
    NimboLePut32(&wire[headerOffsetSignature], pHeader->appSignature);
    return nimboProgramWrite(pCtrl, NMBC_ACT_PGM_APP_HEADER, wire.data(), NMBC_LEN_PGM_APP_HEADER);
}

int_t NimboProgramGetConfigFuses(NimboProgramCtrl_t* pCtrl, NimboBcPgmConfigFuses_t* pConfig)
{
    std::memset(pConfig, 0, sizeof(*pConfig));
    std::array<uint8_t, NMBC_LEN_PGM_CONFIG> wire{};
    const int_t error = nimboProgramRead(pCtrl, NMBC_ACT_PGM_CONFIG, wire.data(), NMBC_LEN_PGM_CONFIG);
    if (error != 0)
    {
        return error;
    }
    for (uint_t i = 0; i < NMBC_PGM_CONFIG_WORDS; ++i)
    {
        pConfig->configFuses[i] = NimboLeGet16(&wire[2 * i]);
    }
    return 0;
}

int_t NimboProgramWriteConfigFuses(NimboProgramCtrl_t* pCtrl, const NimboBcPgmConfigFuses_t* pConfig)
{
    std::array<uint8_t, NMBC_LEN_PGM_CONFIG> wire{};
    for (uint_t i = 0; i < NMBC_PGM_CONFIG_WORDS; ++i)
    {
        NimboLePut16(&wire[2 * i], pConfig->configFuses[i]);
    }
    return nimboProgramWrite(pCtrl, NMBC_ACT_PGM_CONFIG, wire.data(), NMBC_LEN_PGM_CONFIG);
}
