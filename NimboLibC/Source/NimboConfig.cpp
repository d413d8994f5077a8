/*
 * Translates a board's configuration between C records and the byte blocks of its I2C registers.
 * An access is opened once, serves any number of reads and writes, and is then closed. Reads fetch
 * a block into a local array and unpack it field by field; most writes pack a zeroed array the
 * same way, with 16-bit values in little-endian order. The get and set of a block rely on the same
 * byte positions, so a change to one needs the same change in the other.
 */
#include "NimboConfig.h"

#include "NimboI2cRecord.h"
#include "NimboLittleEndian.h"

#include <array>
#include <cerrno>
#include <cstring>

namespace
{
// The fields follow each other without gaps: the serial number fills bytes 3 to 18, the version 19
// and 20, the date 21 to 31. A block therefore needs at least 32 bytes.
constexpr uint_t infoOffsetMode = 0;
constexpr uint_t infoOffsetType = 1;
constexpr uint_t infoOffsetRevision = 2;
constexpr uint_t infoOffsetSerial = 3;
constexpr uint_t infoLenSerial = 16;
constexpr uint_t infoOffsetVersion = 19;
constexpr uint_t infoOffsetDate = 21;
constexpr uint_t infoLenDate = 11;

// Two single bytes, then the address identifiers from byte 2 on.
constexpr uint_t ceOffsetUsed = 0;
constexpr uint_t ceOffsetPol = 1;
constexpr uint_t ceOffsetAdrId = 2;

int_t nimboConfigRead(const NimboConfigCtrl_t* pCtrl, uint8_t reg, uint8_t* pData, uint_t length)
{
    return nimboI2cRecordRead(&pCtrl->i2cCtrl, reg, pData, length);
}

int_t nimboConfigWrite(const NimboConfigCtrl_t* pCtrl, uint8_t reg, const uint8_t* pData, uint_t length)
{
    return nimboI2cRecordWrite(&pCtrl->i2cCtrl, reg, pData, length);
}

// Clears the record and fills it from an information block. The texts are
// not terminated on the wire.
int_t nimboConfigReadInfoBlock(const NimboConfigCtrl_t* pCtrl, uint8_t reg, NimboBcInfoSettings_t* pSettings)
{
    // Cleared before the read, so after a failure boardFoundFlg is 0 and the texts are empty.
    std::memset(pSettings, 0, sizeof(*pSettings));
    std::array<uint8_t, NMBC_LEN_INFO> block{};
    const int_t error = nimboConfigRead(pCtrl, reg, block.data(), NMBC_LEN_INFO);
    if (error != 0)
    {
        return error;
    }
    pSettings->boardFoundFlg = 1;
    pSettings->boardMode = block[infoOffsetMode];
    pSettings->boardType = block[infoOffsetType];
    pSettings->boardRevision = block[infoOffsetRevision];
    std::memcpy(pSettings->serialNumber, &block[infoOffsetSerial], infoLenSerial);
    // Index 16 is the byte after the copied text, so the field needs 17 bytes; likewise swDate
    // needs 12.
    pSettings->serialNumber[infoLenSerial] = 0;
    // Low byte first: 0x02 followed by 0x01 reads as 0x0102.
    pSettings->swVersion = NimboLeGet16(&block[infoOffsetVersion]);
    std::memcpy(pSettings->swDate, &block[infoOffsetDate], infoLenDate);
    pSettings->swDate[infoLenDate] = 0;
    // The block does not carry the address. NimboConfigGetInfo fills it from a second register;
    // for a slave it stays 0.
    pSettings->i2cBaseAddress = 0;
    return 0;
}

int_t nimboConfigGetCe(const NimboConfigCtrl_t* pCtrl, uint8_t reg, NimboBcCeSettings_t* pSettings)
{
    std::memset(pSettings, 0, sizeof(*pSettings));
    std::array<uint8_t, NMBC_LEN_CE> wire{};
    const int_t error = nimboConfigRead(pCtrl, reg, wire.data(), NMBC_LEN_CE);
    if (error != 0)
    {
        return error;
    }
    pSettings->ceDecodeUsed = wire[ceOffsetUsed];
    pSettings->ceDecodePol = wire[ceOffsetPol];
    // The record's field sets the number of bytes copied, so it has to fit into NMBC_LEN_CE less
    // the two bytes before it.
    std::memcpy(pSettings->ceDecodeAdrId, &wire[ceOffsetAdrId], sizeof(pSettings->ceDecodeAdrId));
    return 0;
}

int_t nimboConfigSetCe(const NimboConfigCtrl_t* pCtrl, uint8_t reg, const NimboBcCeSettings_t* pSettings)
{
    // Zeroed, so bytes of the block that no field covers are sent as 0.
    std::array<uint8_t, NMBC_LEN_CE> wire{};
    wire[ceOffsetUsed] = pSettings->ceDecodeUsed;
    wire[ceOffsetPol] = pSettings->ceDecodePol;
    std::memcpy(&wire[ceOffsetAdrId], pSettings->ceDecodeAdrId, sizeof(pSettings->ceDecodeAdrId));
    return nimboConfigWrite(pCtrl, reg, wire.data(), NMBC_LEN_CE);
}
}  // namespace

int_t NimboConfigInitialise(NimboConfigCtrl_t* pCtrl, uint_t i2cChannel, uint16_t i2cAddress)
{
    return pCtrl == nullptr ? EIO : nimboI2cRecordOpen(&pCtrl->i2cCtrl, i2cChannel, i2cAddress);
}

int_t NimboConfigClose(NimboConfigCtrl_t* pCtrl)
{
    return pCtrl == nullptr ? EIO : NimboI2cClose(&pCtrl->i2cCtrl);
}

// Two reads in sequence, the information block and then the address register; pSettings must point
// to a record, as it is cleared at once.
int_t NimboConfigGetInfo(const NimboConfigCtrl_t* pCtrl, NimboBcInfoSettings_t* pSettings)
{
    const int_t error = nimboConfigReadInfoBlock(pCtrl, NMBC_ACT_INFO, pSettings);
    if (error != 0)
    {
        return error;
    }
    std::array<uint8_t, NMBC_LEN_I2C_ADDRESS> address{};
    const int_t addressError = nimboConfigRead(pCtrl, NMBC_ACT_I2C_ADDRESS, address.data(), NMBC_LEN_I2C_ADDRESS);
    if (addressError != 0)
    {
        // The record is already filled here: boardFoundFlg is 1 and the base address 0 although an
        // error is returned. Test the result, not just the flag.
        return addressError;
    }
    pSettings->i2cBaseAddress = NimboLeGet16(address.data());
    return 0;
}

int_t NimboConfigGetInfoSlave(const NimboConfigCtrl_t* pCtrl, NimboBcInfoSettings_t* pSettings)
{
    return nimboConfigReadInfoBlock(pCtrl, NMBC_ACT_SLAVE_INFO, pSettings);
}

// Writes a zero-filled block to the register that NimboConfigGetInfoSlave reads; it does not wait
// for an answer.
int_t NimboConfigSetInfoSlave(const NimboConfigCtrl_t* pCtrl)
{
    const std::array<uint8_t, NMBC_LEN_INFO> request{};
    return nimboConfigWrite(pCtrl, NMBC_ACT_SLAVE_INFO, request.data(), NMBC_LEN_INFO);
}

int_t NimboConfigGetCe0(const NimboConfigCtrl_t* pCtrl, NimboBcCeSettings_t* pSettings)
{
    return nimboConfigGetCe(pCtrl, NMBC_ACT_CONFIG_CE0, pSettings);
}

int_t NimboConfigGetCe1(const NimboConfigCtrl_t* pCtrl, NimboBcCeSettings_t* pSettings)
{
    return nimboConfigGetCe(pCtrl, NMBC_ACT_CONFIG_CE1, pSettings);
}

int_t NimboConfigSetCe0(const NimboConfigCtrl_t* pCtrl, const NimboBcCeSettings_t* pSettings)
{
    return nimboConfigSetCe(pCtrl, NMBC_ACT_CONFIG_CE0, pSettings);
}

int_t NimboConfigSetCe1(const NimboConfigCtrl_t* pCtrl, const NimboBcCeSettings_t* pSettings)
{
    return nimboConfigSetCe(pCtrl, NMBC_ACT_CONFIG_CE1, pSettings);
}

int_t NimboConfigGetIrqs(const NimboConfigCtrl_t* pCtrl, NimboBcIrqSettings_t* pSettings)
{
    std::memset(pSettings, 0, sizeof(*pSettings));
    std::array<uint8_t, NMBC_LEN_IRQS> wire{};
    const int_t error = nimboConfigRead(pCtrl, NMBC_ACT_CONFIG_IRQS, wire.data(), NMBC_LEN_IRQS);
    if (error != 0)
    {
        return error;
    }
    // Six bytes are used: 0 and 1 for irq0Used, 2 and 3 for irq1Used, then one byte for each
    // control.
    pSettings->irq0Used = NimboLeGet16(&wire[0]);
    pSettings->irq1Used = NimboLeGet16(&wire[2]);
    pSettings->irqInControl = wire[4];
    pSettings->irqOutControl = wire[5];
    return 0;
}

int_t NimboConfigSetIrqs(const NimboConfigCtrl_t* pCtrl, const NimboBcIrqSettings_t* pSettings)
{
    std::array<uint8_t, NMBC_LEN_IRQS> wire{};
    // Little-endian, mirroring the read: irq0Used 0x0104 goes out as 0x04, 0x01.
    NimboLePut16(&wire[0], pSettings->irq0Used);
    NimboLePut16(&wire[2], pSettings->irq1Used);
    wire[4] = pSettings->irqInControl;
    wire[5] = pSettings->irqOutControl;
    return nimboConfigWrite(pCtrl, NMBC_ACT_CONFIG_IRQS, wire.data(), NMBC_LEN_IRQS);
}

int_t NimboConfigGetBoardSpecific(const NimboConfigCtrl_t* pCtrl, NimboBcSpecificSettings_t* pSettings)
{
    // The record is not cleared here, and going through a local array keeps it unchanged when the
    // read fails.
    std::array<uint8_t, NMBC_LEN_SPECIFIC> wire{};
    const int_t error = nimboConfigRead(pCtrl, NMBC_ACT_CONFIG_SPECIFIC, wire.data(), NMBC_LEN_SPECIFIC);
    if (error != 0)
    {
        return error;
    }
    std::memcpy(pSettings->boardSpecific, wire.data(), NMBC_LEN_SPECIFIC);
    return 0;
}

int_t NimboConfigSetBoardSpecific(const NimboConfigCtrl_t* pCtrl, const NimboBcSpecificSettings_t* pSettings)
{
    // Sent straight from the record, which is plain bytes with nothing to pack; boardSpecific must
    // hold at least NMBC_LEN_SPECIFIC of them.
    return nimboConfigWrite(pCtrl, NMBC_ACT_CONFIG_SPECIFIC, pSettings->boardSpecific, NMBC_LEN_SPECIFIC);
}
