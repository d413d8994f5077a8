// The JASPER power-supply board: its readings, calibrations, fan, power
// delays, V2 control, watchdog and GPIO pins, all through the registers of
// its configuration microcontroller. Each I2C operation is one call: open,
// one register transfer, close.
#pragma once

#include "NimboAnalogueIo.h"
#include "NimboBoardCommon.h"

// The measurements, also the numbers of their calibrations.
typedef enum : uint8_t
{
    NM_JASPER_MEASURE_V1 = 0,
    NM_JASPER_MEASURE_V2 = 1,
    NM_JASPER_MEASURE_VP = 2,
    NM_JASPER_MEASURE_5V = 3,
    NM_JASPER_MEASURE_5I = 4,
    NM_JASPER_MEASURE_BRD_TEMP = 5,
    NM_JASPER_MEASURE_MAX = 6,
} nimboJasperMeasure_t;

// The board's registers from 32 up.
typedef enum : uint8_t
{
    NMBC_ACT_JASPER_READINGS = NMBC_ACT_APP_START,
    NMBC_ACT_JASPER_FAN_CTRL = 33,
    NMBC_ACT_JASPER_ON_OFF_PARAMS = 34,
    NMBC_ACT_JASPER_V2_CTRL = 35,
    NMBC_ACT_JASPER_WATCHDOG = 36,
    NMBC_ACT_JASPER_WATCHDOG_RESET = 37,
    NMBC_ACT_JASPER_GPIO = 38,
    NMBC_ACT_JASPER_SAVE = 39,
    NMBC_ACT_JASPER_MAX = 40,
} nimboBcJasperAction_t;

typedef struct
{
    uint8_t powerCyclesOverTemp;
    uint8_t powerCyclesWdog;
    uint8_t supplyStatus;  // bits defined by the board
    uint16_t powerCycles;
    int32_t rawReading[NM_JASPER_MEASURE_MAX];  // unsigned 16-bit counts, by measurement
    double_t engReading[NM_JASPER_MEASURE_MAX];
} NimboJasperReadings_t;

typedef struct
{
    bool_t calibrationsLoadedFlg;  // set when a calibration is defaulted
    bool_t constructedFlg;
    uint16_t i2cAddress;  // 0: no board
    uint_t i2cChannel;
    NimboAnlCalibs_t calibrations;  // entries 0 to 5
    NimboJasperReadings_t readings;
} NimboJasperCtrl_t;

// All give 0 or a positive errno: EIO for a missing or unconstructed record,
// address 0 or a transfer of the wrong length, ENODEV for a board of another
// type, EINVAL for a calibration number above 5, else the I2C layer's error.
int_t NimboJasperConstruct(NimboJasperCtrl_t* pCtrl, uint_t i2cChannel, uint16_t i2cAddress);

// Clears the readings and reads the readings block; a failure leaves them 0.
int_t NimboJasperGetReadings(NimboJasperCtrl_t* pCtrl);
// The engineering values of the raw readings with the calibration table;
// the temperature through the thermistor's divider (NaN for counts the
// divider cannot give).
int_t NimboJasperRawToEng(NimboJasperCtrl_t* pCtrl);

// The defaults, then calibrations 0 to 5 from the board, up to the first
// failure.
int_t NimboJasperGetCalibrations(NimboJasperCtrl_t* pCtrl);
// A calibration back to its default (not set), on the board too.
int_t NimboJasperDefaultCalibration(NimboJasperCtrl_t* pCtrl, uint8_t calibNumber);
// A calibration set by the user, on the board too.
int_t NimboJasperSetCalibration(NimboJasperCtrl_t* pCtrl, uint8_t calibNumber, float_t zeroValue, float_t spanValue);
// The default of a calibration: not set, with the board's factory zero and
// span.
int_t NimboJasperGetDefaultCalibration(uint8_t calibNumber, NimboAnlCalib_t* pCalibration);

int_t NimboJasperSetFanState(const NimboJasperCtrl_t* pCtrl, uint8_t stateFlg);
int_t NimboJasperSetPowerOnOff(const NimboJasperCtrl_t* pCtrl, uint32_t onDelaySecs, uint32_t offDelaySecs);
// Bit 0 when v2OnFlg is exactly 1, bit 1 when v1GtV2OnFlg is exactly 1.
int_t NimboJasperSetV2(const NimboJasperCtrl_t* pCtrl, uint8_t v2OnFlg, uint8_t v1GtV2OnFlg);
int_t NimboJasperSetWatchdog(const NimboJasperCtrl_t* pCtrl, uint8_t time, uint8_t signalTime);
int_t NimboJasperWatchdogReset(const NimboJasperCtrl_t* pCtrl);

// The GPIO pin record, a byte per signal (bits 0 to 6 the Pi GPIO, bit 7 set
// for active high), passed through as it is.
int_t NimboJasperGetGpioPins(const NimboJasperCtrl_t* pCtrl, uint8_t* pV1Gpio, uint8_t* pPwrOnOffGpio,
                             uint8_t* pWdogGpio, uint8_t* pSigWdogGpio, uint8_t* pCpuFanGpio, uint8_t* pPwrOffGpio);
int_t NimboJasperSetGpioPins(const NimboJasperCtrl_t* pCtrl, uint8_t v1Gpio, uint8_t pwrOnOffGpio, uint8_t wdogGpio,
                             uint8_t sigWdogGpio, uint8_t cpuFanGpio, uint8_t pwrOffGpio);

// The board keeps its settings in its EEPROM.
int_t NimboJasperSaveSettings(const NimboJasperCtrl_t* pCtrl);
