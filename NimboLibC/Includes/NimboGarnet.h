// The GARNET digital I/O board: sixteen inputs and sixteen outputs on two
// SPI I/O expanders behind the board's CE0, told apart by their hardware
// address (0 and 1) in every frame. Port A of each carries eight inputs,
// port B eight outputs; every 16-bit value has device 0's register in its
// low byte and device 1's in its high byte.
#pragma once

#include "NimboBoardCommon.h"
#include "NimboSpi.h"

typedef struct
{
    bool_t constructedFlg;
    uint16_t i2cAddress;
    uint_t i2cChannel;
    NimboSpiCtrl_t* pSpi;  // the open channel of the board's CE0; not owned
} NimboGarnetCtrl_t;

// All give 0 or a positive errno: EIO for a missing or unconstructed record,
// no SPI channel, no output to read into, or a frame that moved another
// number of bytes than its length; ENODEV for a board of another type; else
// the error of the I2C or SPI transfer.

// Reads the board's information and checks its type.
int_t NimboGarnetConstruct(NimboGarnetCtrl_t* pCtrl, uint_t i2cChannel, uint16_t i2cAddress);
// Keeps the channel (even when it then fails) and sets both expanders up:
// addressing by hardware address on, port A inputs with pull-ups and normal
// polarity, port B outputs driven low. Stops at the first failing write.
int_t NimboGarnetInitialise(NimboGarnetCtrl_t* pCtrl, NimboSpiCtrl_t* pSpi);

// The getters give 0 in the value until both bytes are read.
int_t NimboGarnetGetInputs(const NimboGarnetCtrl_t* pCtrl, uint16_t* pInputs);
// The outputs' pin levels, where a load may hold a pin at the other level.
int_t NimboGarnetGetOutputs(const NimboGarnetCtrl_t* pCtrl, uint16_t* pOutputs);
// The output latches: the levels the expanders drive, whatever the pins show.
// A change of some outputs starts from these, so that a pin held at the
// other level by its load is not rewritten.
int_t NimboGarnetGetOutputLatch(const NimboGarnetCtrl_t* pCtrl, uint16_t* pLatch);
// The setters write device 0 first: a failure on device 1 leaves device 0
// changed.
int_t NimboGarnetSetOutputs(const NimboGarnetCtrl_t* pCtrl, uint16_t outputs);
int_t NimboGarnetGetInputPolarity(const NimboGarnetCtrl_t* pCtrl, uint16_t* pPolarity);
int_t NimboGarnetSetInputPolarity(const NimboGarnetCtrl_t* pCtrl, uint16_t polarity);
int_t NimboGarnetGetInterruptEnable(const NimboGarnetCtrl_t* pCtrl, uint16_t* pEnables);
int_t NimboGarnetSetInterruptEnable(const NimboGarnetCtrl_t* pCtrl, uint16_t enables);
int_t NimboGarnetGetInterruptFlags(const NimboGarnetCtrl_t* pCtrl, uint16_t* pFlags);
// Interrupt-on-change: the control bits (1: compare with the default value,
// 0: with the input's previous level) and the default values. Reading gives
// the default values first, writing writes them first.
int_t NimboGarnetGetIntOnChange(const NimboGarnetCtrl_t* pCtrl, uint16_t* pControl, uint16_t* pDefValue);
int_t NimboGarnetSetIntOnChange(const NimboGarnetCtrl_t* pCtrl, uint16_t control, uint16_t defValue);
