// Zero and span calibrations of analogue channels: the records, their
// exchange with a board's configuration microcontroller (registers 22 to 24),
// and the conversion of raw converter readings with them.
#pragma once

#include "NimboDataTypes.h"

typedef enum : uint_t
{
    NMAD_ADC_START = 0,
    NMAD_ADC_START_GPIO = 1,
    NMAD_ADC_STOP = 2,
    NMAD_ADC_CONTINUOUS = 3,
    NMANL_ADC_SA_MAX = 4,
} NimboAdcStartAction_t;

typedef enum : uint_t
{
    NMAD_DAC_LD_A = 0,
    NMAD_DAC_LD_B = 1,
    NMAD_DAC_LD_BOTH = 2,
    NMANL_DAC_LD_MAX = 3,
} NimboDacLoadAction_t;

// Calibration numbers 0 to 15: the board keeps one set bit for each in a
// 32-bit word.
constexpr uint_t NMANL_CALIB_MAX = 16;

typedef struct
{
    uint32_t setFlg : 1;  // 1: set by the user and stored as such; 0: a default
    float_t zero;         // raw counts added before scaling
    float_t span;         // engineering units per raw count
} NimboAnlCalib_t;

typedef struct
{
    NimboAnlCalib_t calibration[NMANL_CALIB_MAX];
} NimboAnlCalibs_t;

// One-call exchanges with the board at i2cAddress: 0, EINVAL for a number
// above 15 (nothing sent) or an answer for another number, EIO for no record,
// or the positive error of the I2C transfer (EIO for a short one). A failed
// read leaves the record as it was when the selection failed, and not set,
// zero 0, span 1 when the read or its echo failed.
int_t NimboAnlIoGetCalibration(uint_t i2cChannel, uint16_t i2cAddress, uint8_t calibNumber,
                               NimboAnlCalib_t* pCalibValue);
// Stores the record and its set flag; the board's other set bits are written
// back as read. Nothing is written when reading them fails.
int_t NimboAnlIoSetCalibration(uint_t i2cChannel, uint16_t i2cAddress, uint8_t calibNumber,
                               const NimboAnlCalib_t* pCalibValue);

// span * (zero + raw), the raw value taken as two's complement when signedFlg
// is exactly 1 and as unsigned otherwise. NaN without a record.
double_t NimboAnlIoRaw32ToEng(uint32_t rawValue, uint8_t signedFlg, const NimboAnlCalib_t* pCalibValue);
