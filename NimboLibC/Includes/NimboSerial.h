// A board's serial ports, /dev/ttySC<n>: raw 8N1 at a chosen rate, with the
// kernel's RS-485 mode on request.
#pragma once

#include "NimboDataTypes.h"

// Ports /dev/ttySC0 to /dev/ttySC15.
constexpr uint_t NIMBO_SERIAL_CHANNEL_MAX = 15;

typedef struct
{
    bool_t constructedFlg;
    uint8_t channel;
    int_t flags;   // not used by these operations
    int_t handle;  // -1 when closed
} NimboSerialUartCtrl_t;

// Management: 0 or a positive errno.
int_t NimboSerialUartConstruct(NimboSerialUartCtrl_t* pCtrl);
// Opens /dev/ttySC<channel> at baudRate: a read then waits up to
// timeout100mS tenths of a second (low byte; 0: not at all) for its first
// byte. RS-485 mode is switched on only for rs485ModeFlg exactly 1. A record
// that is open already is closed first.
int_t NimboSerialUartOpen(NimboSerialUartCtrl_t* pCtrl, uint_t channel, uint_t baudRate, uint32_t timeout100mS,
                          bool_t rs485ModeFlg);
int_t NimboSerialUartClose(NimboSerialUartCtrl_t* pCtrl);
int_t NimboSerialUartDestroy(NimboSerialUartCtrl_t* pCtrl);

// Data: a byte count or a negative errno (-EINVAL for a record that is null,
// not constructed or not open).
int_t NimboSerialUartWrite(const NimboSerialUartCtrl_t* pCtrl, uint8_t* pData, uint_t length);
// 0 when nothing arrived within the read time-out.
int_t NimboSerialUartRead(const NimboSerialUartCtrl_t* pCtrl, uint8_t* pData, uint_t length);
// The received bytes waiting in the kernel.
int_t NimboSerialUartRxAvailable(const NimboSerialUartCtrl_t* pCtrl);
