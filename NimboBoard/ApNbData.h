// The board table and the records the application's actions share.
#pragma once

#include <array>

#include "ApNimboData.h"
#include "NimboGpio.h"
#include "NimboInfo.h"
#include "NimboIsr.h"
#include "NimboSpi.h"

// What was last read from (or is to be written to) each board id.
extern std::array<ApNimboBoardSettings_t, AP_NIMBO_BOARDS> GaApNbDataBoards;
// Per board id: the Pi SPI bus, and the SPI channels of the board's CE0 and CE1.
extern std::array<uint_t, AP_NIMBO_BOARDS> GaApNbDataSpiBoard;
extern std::array<std::array<uint_t, 2>, AP_NIMBO_BOARDS> GaApNbDataSpiChannel;
// The SPI channels of the utilities: the selected board's CE0 and CE1.
extern std::array<NimboSpiCtrl_t, 2> GaApNbDataSpiControl;
// The GPIO registers and the GPIO interrupt table of the utilities' trigger
// and interrupt pins, built by an action and released before it ends.
extern NimboGpioCtrl_t GsApNbDataGpioControl;
extern NimboIsrGpioCtrl_t GsApNbDataIsrControl;
// The Pi's revision, read at start.
extern NimboInfo_t GsApNbDataPiInfo;

// Factory defaults by board type (without bit 7).
extern const std::array<ApNimboBoardDefaults_t, NMBC_TYP_MAX> GaApNbDataBoardDefaults;
// Broadcom GPIO numbers: bit i of an interrupt mask drives GaApNbDataIrqPins[i];
// the GPIOs allowed as a single-GPIO chip select; the GPIOs allowed as address lines.
extern const std::array<uint_t, 16> GaApNbDataIrqPins;
extern const std::array<uint_t, 18> GaApNbDataSingleCePins;
extern const std::array<uint_t, 13> GaApNbDataSpiAxPins;
// The descriptor the utilities build the GPIO control with.
extern const NimboGpioDesc_t GaApNbDataGpioDesc;

// The selected board's entry (board id GvApNimboDataBoardId), and its type
// without the slave bit as last read.
ApNimboBoardSettings_t& ApNbDataSelectedBoard();
uint_t ApNbDataSelectedType();
// Types 1 to 14 are known; 0 and 15 up are not.
bool ApNbDataTypeKnown(uint_t boardType);

void ApNbDataInitialise();
