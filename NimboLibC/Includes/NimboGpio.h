// The GPIO registers of the Pi's header pins mapped into the process:
// function select, set, clear and read, with no system call per access. On
// the BCM2835 to BCM2711 they are the Broadcom SoC's GPIO block; on the Pi 5
// (BCM2712) they are its RP1 I/O controller's pin banks.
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

// Which registers a control drives.
typedef enum : uint32_t
{
    NIMBO_GPIO_BLOCK_BCM = 0,  // the Broadcom GPIO block (BCM2835 to BCM2711)
    NIMBO_GPIO_BLOCK_RP1 = 1,  // the RP1's IO_BANK0, SYS_RIO0 and PADS_BANK0 (BCM2712)
} NimboGpioBlock_t;

// The RP1's bank 0 as /dev/gpiomem0 maps it: IO_BANK0, then SYS_RIO0 and
// PADS_BANK0, 64 KiB apart (RP1 addresses 0x400D0000 to 0x400FFFFF).
constexpr uint32_t NIMBO_GPIO_RP1_IO_BANK0 = 0x00000;
constexpr uint32_t NIMBO_GPIO_RP1_SYS_RIO0 = 0x10000;
constexpr uint32_t NIMBO_GPIO_RP1_PADS_BANK0 = 0x20000;
constexpr uint32_t NIMBO_GPIO_RP1_MAP_SIZE = 0x30000;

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
    // NIMBO_GPIO_BLOCK_RP1: pGpioMem is IO_BANK0 (and the one mapping),
    // pRioMem SYS_RIO0, pPadsMem PADS_BANK0; the other windows stay unmapped.
    NimboGpioBlock_t block;
    volatile uint32_t* pRioMem;
} NimboGpioCtrl_t;

// Maps the windows for the Pi that pPiInfo describes (the record
// NimboInfoRead filled; null or zeroed: no revision found). The peripheral
// base follows the processor field of a new-style revision code, and the
// model of an old-style one. Through /dev/mem (root) all five windows are
// mapped and the timer is started; through /dev/gpiomem, which gives the GPIO
// page whatever is asked for, only the GPIO window. On the BCM2712 (processor
// 4) the RP1's bank 0 is mapped from /dev/gpiomem0 instead. 0; EIO for no
// control; EBUSY when already configured; ENODEV on a processor this program
// does not know; or the error of the open or mapping, with nothing left
// mapped.
int_t NimboGpioConstruct(NimboGpioCtrl_t* pCtrl, const NimboGpioDesc_t* pDesc, const NimboInfo_t* pPiInfo);
// Unmaps what is mapped; always 0.
int_t NimboGpioDestroy(NimboGpioCtrl_t* pCtrl);
// Programs the pin's function with the mode (read, modify, write: from one
// thread only). On the Broadcom block that is the function-select field with
// the mode's code. On the RP1, input and output select the registered I/O
// function with the output enable cleared or set, and ALT0 to ALT5 select the
// RP1's functions a0 to a5; every mode enables the pad's input and output.
// 0; EIO for no control; ENXIO when not configured; EINVAL for a mode above 7
// or a pin above 27.
int_t NimboGpioSetPinMode(const NimboGpioCtrl_t* pCtrl, NimboGpioPin_t pin, NimboGpioMode_t mode);
// Drives an output pin high or low with one store of its bit, into GPSET0 or
// GPCLR0, or the RP1's atomic set or clear alias of its output register: safe
// from any thread. 0; EIO for no control; ENXIO when not configured; EINVAL
// for a pin above 27.
int_t NimboGpioSetPinValue(const NimboGpioCtrl_t* pCtrl, NimboGpioPin_t pin, bool_t stateFlg);
// The pin's level (1 high), from GPLEV0 or the RP1's synchronised input
// register, with one load: safe from any thread. 0; EIO for no control or no
// result; ENXIO when not configured; EINVAL for a pin above 27.
int_t NimboGpioGetPinValue(const NimboGpioCtrl_t* pCtrl, NimboGpioPin_t pin, bool_t* pStateFlg);
