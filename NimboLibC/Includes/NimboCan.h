// Classic CAN frames through SocketCAN raw sockets on the interfaces can<n>.
#pragma once

#include "NimboDataTypes.h"

// Largest data length of a classic frame.
constexpr uint8_t NIMBO_CAN_DATA_MAX = 8;

typedef struct
{
    bool_t constructedFlg;
    int_t interface;  // number given to the open; negative: every CAN interface
    int_t handle;     // socket, -1 when closed
} NimboCanCtrl_t;

// One frame. The flags are bits 0, 1 and 2 of the first byte; on the wire
// they are bits 29, 30 and 31 of the identifier word.
typedef struct
{
    uint32_t errorFlg : 1;  // error frame
    uint32_t rtrFlg : 1;    // remote transmission request
    uint32_t xtdFlg : 1;    // 29-bit identifier
    uint8_t length;         // data bytes, 0 to 8
    uint32_t identifier;    // 11 or 29 bits, without the flags
    union
    {
        uint8_t data8[8];
        uint16_t data16[4];
        uint32_t data32[2];
    };
} NimboCanMsg_t;

// 0 or a positive errno.
int_t NimboCanConstruct(NimboCanCtrl_t* pCtrl);
// A raw socket bound to can<interface>, or to every CAN interface for a
// negative number. A record that is open already is closed first.
int_t NimboCanOpen(NimboCanCtrl_t* pCtrl, int_t interface);
int_t NimboCanClose(NimboCanCtrl_t* pCtrl);
int_t NimboCanDestroy(NimboCanCtrl_t* pCtrl);

// 0; -EINVAL for a record that is null, not constructed or not open (or no
// message); otherwise the positive errno of the failing call: EAGAIN (11)
// when no frame came within timeoutMs (0: wait without limit).
int_t NimboCanRead(const NimboCanCtrl_t* pCtrl, NimboCanMsg_t* pMsg, int32_t timeoutMs);
// As the read, waiting at most timeoutMs for room (0: no limit); EINVAL for
// a length above 8, before anything is sent; EIO when the kernel takes less
// than a whole frame.
int_t NimboCanWrite(const NimboCanCtrl_t* pCtrl, const NimboCanMsg_t* pMsg, int32_t timeoutMs);
