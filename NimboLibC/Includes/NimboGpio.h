// The Broadcom SoC's GPIO registers mapped into the process: function select,
// set and clear of the Pi's GPIO pins, with no system call per access.
#pragma once

#include "NimboDataTypes.h"
#include "NimboInfo.h"

typedef struct
{
    bool_t dummy;
} NimboGpioDesc_t;

// Broadcom GPIO numbers ("none" and GPIO0 share 0).
typedef enum : uint_t
{
    NIMBO_GPIO_PIN_NONE = 0,
    NIMBO_GPIO_PIN_0 = 0,
    NIMBO_GPIO_PIN_1,
    NIMBO_GPIO_PIN_2,
    NIMBO_GPIO_PIN_3,
    NIMBO_GPIO_PIN_4,
    NIMBO_GPIO_PIN_5,
    NIMBO_GPIO_PIN_6,
    NIMBO_GPIO_PIN_7,
    NIMBO_GPIO_PIN_8,
    NIMBO_GPIO_PIN_9,
    NIMBO_GPIO_PIN_10,
    NIMBO_GPIO_PIN_11,
    NIMBO_GPIO_PIN_12,
    NIMBO_GPIO_PIN_13,
    NIMBO_GPIO_PIN_14,
    NIMBO_GPIO_PIN_15,
    NIMBO_GPIO_PIN_16,
    NIMBO_GPIO_PIN_17,
    NIMBO_GPIO_PIN_18,
    NIMBO_GPIO_PIN_19,
    NIMBO_GPIO_PIN_20,
    NIMBO_GPIO_PIN_21,
    NIMBO_GPIO_PIN_22,
    NIMBO_GPIO_PIN_23,
    NIMBO_GPIO_PIN_24,
    NIMBO_GPIO_PIN_25,
    NIMBO_GPIO_PIN_26,
    NIMBO_GPIO_PIN_27,
    NIMBO_GPIO_PIN_MAX,
} NimboGpioPin_t;

// The SoC's 3-bit function-select codes.
typedef enum : uint_t
{
    NIMBO_GPIO_MODE_INPUT = 0,
    NIMBO_GPIO_MODE_OUTPUT = 1,
    NIMBO_GPIO_MODE_ALT5 = 2,
    NIMBO_GPIO_MODE_ALT4 = 3,
    NIMBO_GPIO_MODE_ALT0 = 4,
    NIMBO_GPIO_MODE_ALT1 = 5,
    NIMBO_GPIO_MODE_ALT2 = 6,
    NIMBO_GPIO_MODE_ALT3 = 7,
    NIMBO_GPIO_MODE_MAX = 8,
} NimboGpioMode_t;

// Word indexes of the GPIO window.
constexpr uint_t NIMBO_GPIO_REG_GPSET0 = 7;
constexpr uint_t NIMBO_GPIO_REG_GPCLR0 = 10;
constexpr uint_t NIMBO_GPIO_REG_GPLEV0 = 13;

// The mapped windows, one 4096-byte page each; a window that is not mapped
// holds the mapping-failed value (all ones).
typedef struct
{
    bool_t configuredFlg;
    uint32_t baseOffset;      // physical base of the peripherals
    uint32_t pullUpDnOffset;  // word of the pull-up/down control in the GPIO window
    volatile uint32_t* pClockMem;
    volatile uint32_t* pGpioMem;
    volatile uint32_t* pPadsMem;
    volatile uint32_t* pPwmMem;
    volatile uint32_t* pTimerMem;
    volatile uint32_t* pTimerRawIrq;
    NimboGpioDesc_t descriptor;
} NimboGpioCtrl_t;

// Maps the windows for the Pi that pPiInfo describes (the record
// NimboInfoRead filled; null or zeroed: no revision found). The peripheral
// base follows the processor field of a new-style revision code, and the
// model of an old-style one. Through /dev/mem (root) all five windows are
// mapped and the timer is started; through /dev/gpiomem, which gives the GPIO
// page whatever is asked for, only the GPIO window. 0; EIO for no control;
// EBUSY when already configured; ENODEV on a processor without this GPIO
// block (the Pi 5's BCM2712); or the error of the open or mapping, with
// nothing left mapped.
int_t NimboGpioConstruct(NimboGpioCtrl_t* pCtrl, const NimboGpioDesc_t* pDesc, const NimboInfo_t* pPiInfo);
// Unmaps what is mapped; always 0.
int_t NimboGpioDestroy(NimboGpioCtrl_t* pCtrl);
// Programs the pin's function-select field with the mode's code (read,
// modify, write: from one thread only). 0; EIO for no control; ENXIO when not
// configured; EINVAL for a mode above 7 or a pin above 27.
int_t NimboGpioSetPinMode(const NimboGpioCtrl_t* pCtrl, NimboGpioPin_t pin, NimboGpioMode_t mode);
// Drives an output pin high or low with one store of its bit into GPSET0 or
// GPCLR0, safe from any thread. 0; EIO for no control; ENXIO when not
// configured; EINVAL for a pin above 27.
int_t NimboGpioSetPinValue(const NimboGpioCtrl_t* pCtrl, NimboGpioPin_t pin, bool_t stateFlg);
