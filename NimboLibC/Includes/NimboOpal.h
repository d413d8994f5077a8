// The OPAL analogue board: an eight-channel ADC with signed 16-bit results
// on the board's CE0, a two-channel 16-bit DAC on its CE1, both over SPI,
// and the converter settings and ten calibrations that its configuration
// microcontroller keeps, over I2C (each I2C operation one call: open, one
// register transfer, close).
#pragma once

#include <pthread.h>

#include "NimboAnalogueIo.h"
#include "NimboBoardCommon.h"
#include "NimboGpio.h"
#include "NimboSpi.h"

// The board's registers from 32 up.
typedef enum : uint8_t
{
    NMBC_ACT_OPAL_ALL = NMBC_ACT_APP_START,
    NMBC_ACT_OPAL_CONV = 33,  // conversion-start source, the board's own code
    NMBC_ACT_OPAL_EXTP = 34,
    NMBC_ACT_OPAL_OS = 35,      // oversampling bits, 0 to 6
    NMBC_ACT_OPAL_ADC10V = 36,  // 1: the ADC's 10 V range
    NMBC_ACT_OPAL_DAC10V = 37,  // 1: the DAC's 10 V range
    NMBC_ACT_OPAL_TIMED = 38,   // count (LE), prescaler, pin
    NMBC_ACT_OPAL_RUN = 39,
    NMBC_ACT_OPAL_SAVE = 40,
    NMBC_ACT_OPAL_STATUS = 41,
    NMBC_ACT_OPAL_MAX = 42,
} nimboBcOpalAction_t;

constexpr uint_t NM_OPAL_ADC_CHANNELS = 8;
// Calibrations 0 to 7 are the ADC inputs', 8 and 9 DAC outputs A and B.
constexpr uint8_t NM_OPAL_CALIB_DAC_A = 8;
constexpr uint8_t NM_OPAL_CALIB_DAC_B = 9;
constexpr uint8_t NM_OPAL_CALIB_MAX = 10;
constexpr uint8_t NM_OPAL_OS_MAX = 6;
// The timed sampling's interval, microseconds.
constexpr uint32_t NM_OPAL_TIMED_MIN_US = 16;
constexpr uint32_t NM_OPAL_TIMED_MAX_US = 1048560;

typedef struct
{
    int32_t rawReading[NM_OPAL_ADC_CHANNELS];  // sign-extended 16-bit samples, by channel
    double_t engReading[NM_OPAL_ADC_CHANNELS];
} NimboOpalReadings_t;

typedef struct
{
    bool_t calibrationsLoadedFlg;  // a complete load, or a calibration defaulted
    bool_t constructedFlg;
    uint16_t i2cAddress;  // 0: no board
    uint_t i2cChannel;
    NimboSpiCtrl_t* pSpiAdc;  // the open channel of the board's CE0; not owned
    NimboSpiCtrl_t* pSpiDac;  // of its CE1
    NimboAnlCalibs_t calibrations;  // entries 0 to 9
    NimboOpalReadings_t readings;
} NimboOpalCtrl_t;

// Readings handed from an interrupt thread to the menu thread: the reader
// always gets a set of eight from one frame. The driver itself takes no
// lock; only this record has one.
typedef struct
{
    bool_t constructedFlg;
    uint_t count;  // sets published since the construction
    int32_t rawReading[NM_OPAL_ADC_CHANNELS];
    pthread_mutex_t lock;
} NimboOpalShare_t;

// All give 0 or a positive errno: EIO for a missing or unconstructed record,
// an I2C operation with address 0, an SPI operation without its channel, no
// output to read into, or a frame that moved another number of bytes than
// its length; ENODEV for a board of another type; EINVAL for a value the
// board cannot take (nothing is sent); else the error of the transfer.

// Clears the whole record, then reads the board's information and checks
// its type.
int_t NimboOpalConstruct(NimboOpalCtrl_t* pCtrl, uint_t i2cChannel, uint16_t i2cAddress);
// Keeps both channels (even when it then fails).
int_t NimboOpalInitialise(NimboOpalCtrl_t* pCtrl, NimboSpiCtrl_t* pSpiAdc, NimboSpiCtrl_t* pSpiDac);

// One 16-byte frame of the ADC's last results into rawReading; a failure
// leaves them as they were.
int_t NimboOpalAdcRead(NimboOpalCtrl_t* pCtrl);
// engReading from rawReading with calibrations 0 to 7; EINVAL until the
// calibrations are loaded.
int_t NimboOpalAdcToEng(NimboOpalCtrl_t* pCtrl);

// The defaults, then calibrations 0 to 9 from the board, up to the first
// failure.
int_t NimboOpalGetCalibrations(NimboOpalCtrl_t* pCtrl);
// A calibration back to its default (not set), on the board too.
int_t NimboOpalDefaultCalibration(NimboOpalCtrl_t* pCtrl, uint8_t calibNumber);
// A calibration set by the user, on the board too.
int_t NimboOpalSetCalibration(NimboOpalCtrl_t* pCtrl, uint8_t calibNumber, float_t zeroValue, float_t spanValue);
// Not set; the ADC inputs' span 5/32768 V per count, the outputs' 13107
// counts per volt.
int_t NimboOpalGetDefaultCalibration(uint8_t calibNumber, NimboAnlCalib_t* pCalibration);

// The settings registers; the getters give 0 (the 5 V range) until the
// byte is read, and a range reads as 10 V only for a byte of exactly 1.
int_t NimboOpalGetAdcConvstSource(const NimboOpalCtrl_t* pCtrl, uint8_t* pSrcValue);
int_t NimboOpalSetAdcConvstSource(const NimboOpalCtrl_t* pCtrl, uint8_t srcValue);
int_t NimboOpalGetAdcOsBits(const NimboOpalCtrl_t* pCtrl, uint8_t* pOsValue);
int_t NimboOpalSetAdcOsBits(const NimboOpalCtrl_t* pCtrl, uint8_t osValue);
int_t NimboOpalGetAdcRange(const NimboOpalCtrl_t* pCtrl, NimboBcRange_t* pRange);
int_t NimboOpalSetAdcRange(const NimboOpalCtrl_t* pCtrl, NimboBcRange_t range);
int_t NimboOpalGetDacRange(const NimboOpalCtrl_t* pCtrl, NimboBcRange_t* pRange);
int_t NimboOpalSetDacRange(const NimboOpalCtrl_t* pCtrl, NimboBcRange_t range);

// Timed sampling: the interval between samples and the pin on which the
// board drives conversion starts for other boards. Either output may be
// null. The interval is count x 2 x prescaler, with the smallest prescaler
// whose count fits 16 bits, so it is rounded down to a multiple of 2, 4, 8
// or 16 microseconds.
int_t NimboOpalGetTimedAdc(const NimboOpalCtrl_t* pCtrl, uint32_t* pTimeBetweenUs, NimboGpioPin_t* pGpioPin);
// EINVAL for a pin other than none, 5, 6, 12, 13, 19, 20, 21 and 25, or an
// interval outside 16 to 1048560 microseconds.
int_t NimboOpalSetTimedAdc(const NimboOpalCtrl_t* pCtrl, uint32_t timeBetweenUs, NimboGpioPin_t gpioPin);

// Starts (NMAD_ADC_START) or stops (NMAD_ADC_STOP) the board's conversions,
// or starts one conversion with a rising edge on the Pi GPIO wired to the
// ADC's conversion-start input (NMAD_ADC_START_GPIO: the pin, already an
// output, is driven low for 1 microsecond, then high, and left high; EINVAL
// without a GPIO control or for a pin above 27). EINVAL for another action.
int_t NimboOpalSetSamplingMode(const NimboOpalCtrl_t* pCtrl, NimboAdcStartAction_t action,
                               const NimboGpioCtrl_t* pGpioCtrl, NimboGpioPin_t gpioPin);
// 1 starts, 0 stops the board's conversions.
int_t NimboOpalSetAdcRunStop(const NimboOpalCtrl_t* pCtrl, uint8_t runFlg);
// The board keeps its settings in its EEPROM.
int_t NimboOpalSaveSettings(const NimboOpalCtrl_t* pCtrl);

// DAC output A, B or both (the second frame loads both at once); values
// modulo 65536.
int_t NimboOpalSetDacLoadA(const NimboOpalCtrl_t* pCtrl, uint32_t value);
int_t NimboOpalSetDacLoadB(const NimboOpalCtrl_t* pCtrl, uint32_t value);
int_t NimboOpalSetDacLoadAB(const NimboOpalCtrl_t* pCtrl, uint32_t valueA, uint32_t valueB);

// --- Readings shared with an interrupt thread ---
// EIO for no record or one not constructed; else the lock's error.
int_t NimboOpalShareConstruct(NimboOpalShare_t* pShare);
int_t NimboOpalShareDestroy(NimboOpalShare_t* pShare);
// On the interrupt thread: one ADC frame into a set of its own, then that
// set published whole. The control record is only read, so the menu thread
// may use it meanwhile for anything but its own ADC reads.
int_t NimboOpalAdcReadShared(const NimboOpalCtrl_t* pCtrl, NimboOpalShare_t* pShare);
// On the menu thread: the last set published into pReadings' rawReading (its
// engReading left alone), and how many sets have been (pCount may be null).
int_t NimboOpalShareGet(NimboOpalShare_t* pShare, NimboOpalReadings_t* pReadings, uint_t* pCount);
