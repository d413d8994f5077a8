/*
 * Holds the board table and the other records that actions share, together with the constant
 * per-type defaults and GPIO lists. The mutable records start zeroed, and ApNbDataInitialise then
 * sets the one non-zero start value, the SPI channel pairs. The accessors read the current board
 * id on each call, so a change of board takes effect at once.
 */
#include "ApNbData.h"

std::array<ApNimboBoardSettings_t, AP_NIMBO_BOARDS> GaApNbDataBoards{};
std::array<uint_t, AP_NIMBO_BOARDS> GaApNbDataSpiBoard{};
std::array<std::array<uint_t, 2>, AP_NIMBO_BOARDS> GaApNbDataSpiChannel{};
std::array<NimboSpiCtrl_t, 2> GaApNbDataSpiControl{};
NimboGpioCtrl_t GsApNbDataGpioControl{};
NimboIsrGpioCtrl_t GsApNbDataIsrControl{};
NimboInfo_t GsApNbDataPiInfo{};

namespace
{
// CE0 on Pi SPI0 chip select 0, CE1 on chip select 1, both active low, no
// address line decoded; the address lines are GPIO22, 23, 24 and 27.
constexpr ApNimboBoardDefaults_t apNbDataDefaults(uint8_t ce1Used, uint8_t ce1Pol, uint_t editFlags)
{
    // Address lines are stored as the GPIO number plus one: 23 means GPIO22 and 28 means GPIO27.
    return {0x10, 0x80, {23, 24, 25, 28}, ce1Used, ce1Pol, {23, 24, 25, 28}, 0, 0, 0, 0, {}, editFlags};
}
constexpr ApNimboBoardDefaults_t apNbDataNothingToConfigure = {};
}  // namespace

// Indexed by board type, so the order must follow the type numbers.
const std::array<ApNimboBoardDefaults_t, NMBC_TYP_MAX> GaApNbDataBoardDefaults = {
    apNbDataNothingToConfigure,          // NONE
    apNbDataNothingToConfigure,          // SLAVE
    apNbDataDefaults(0x20, 0x80, 0x75),  // PROTOBOARD
    apNbDataDefaults(0x20, 0x80, 0x5F),  // OPAL
    apNbDataDefaults(0x20, 0x80, 0x7F),  // BERYL
    apNbDataDefaults(0x00, 0x00, 0x73),  // GARNET
    apNbDataNothingToConfigure,          // JASPER
    apNbDataNothingToConfigure,          // AGATE8
    apNbDataNothingToConfigure,          // AGATE16
    apNbDataNothingToConfigure,          // ONYX8
    apNbDataNothingToConfigure,          // ONYX16
    apNbDataNothingToConfigure,          // QUARTZ4
    apNbDataNothingToConfigure,          // QUARTZ8
    apNbDataNothingToConfigure,          // TOPAZ
    apNbDataNothingToConfigure,          // ZIRCON
};

// Order matters: mask bit 7 drives GPIO25, bit 8 GPIO18.
const std::array<uint_t, 16> GaApNbDataIrqPins = {5, 6, 12, 13, 19, 20, 21, 25, 18, 17, 16, 26, 22, 23, 24, 27};
const std::array<uint_t, 18> GaApNbDataSingleCePins = {5,  6,  7,  8,  12, 13, 16, 17, 18,
                                                       19, 20, 21, 22, 23, 24, 25, 26, 27};
const std::array<uint_t, 13> GaApNbDataSpiAxPins = {0, 5, 6, 12, 13, 19, 20, 21, 22, 23, 24, 25, 27};
const NimboGpioDesc_t GaApNbDataGpioDesc = {0};

// The index is unchecked, so the id must be below AP_NIMBO_BOARDS; writes through the reference
// change the table.
ApNimboBoardSettings_t& ApNbDataSelectedBoard() { return GaApNbDataBoards[GvApNimboDataBoardId]; }

uint_t ApNbDataSelectedType() { return ApNbDataSelectedBoard().boardInfo.boardType & NMBC_TYP_MASK; }

// Expects the slave bit already removed: 0x86 is rejected, its masked value 6 accepted.
bool ApNbDataTypeKnown(uint_t boardType) { return boardType >= NMBC_TYP_SLAVE && boardType < NMBC_TYP_MAX; }

void ApNbDataInitialise()
{
    // Without this, CE1 would share channel 0 with CE0.
    for (auto& channels : GaApNbDataSpiChannel)
    {
        channels = {0, 1};
    }
}
