// Full-duplex transfers on the boards' chip selects through the Pi's spidev
// devices. A channel folds the Pi chip-select line and the board sub-address
// together (chip select + sub-address x (bus + 2)); the system's SPI set-up
// gives each channel its device, /dev/spidev<bus>.<channel>, and drives the
// board address lines.
#pragma once

#include "NimboDataTypes.h"

typedef enum : uint_t
{
    NIMBO_SPI_BUS_0 = 0,
    NIMBO_SPI_BUS_1 = 1,
    NIMBO_SPI_BUS_MAX = 2,
} NimboSpiBus_t;

typedef enum : uint_t
{
    NIMBO_SPI_CHAN_0 = 0,
    NIMBO_SPI_CHAN_1 = 1,
    NIMBO_SPI_CHAN_2 = 2,
    NIMBO_SPI_CHAN_3 = 3,
    NIMBO_SPI_CHAN_4 = 4,
    NIMBO_SPI_CHAN_5 = 5,
    NIMBO_SPI_CHAN_6 = 6,
    NIMBO_SPI_CHAN_7 = 7,
    NIMBO_SPI_CHAN_8 = 8,
    NIMBO_SPI_CHAN_9 = 9,
    NIMBO_SPI_CHAN_10 = 10,
    NIMBO_SPI_CHAN_11 = 11,
    NIMBO_SPI_CHAN_12 = 12,
    NIMBO_SPI_CHAN_13 = 13,
    NIMBO_SPI_CHAN_14 = 14,
    NIMBO_SPI_CHAN_15 = 15,
    NIMBO_SPI_CHAN_16 = 16,
    NIMBO_SPI_CHAN_17 = 17,
    NIMBO_SPI_CHAN_18 = 18,
    NIMBO_SPI_CHAN_19 = 19,
    NIMBO_SPI_CHAN_20 = 20,
    NIMBO_SPI_CHAN_21 = 21,
    NIMBO_SPI_CHAN_22 = 22,
    NIMBO_SPI_CHAN_23 = 23,
    NIMBO_SPI_CHAN_24 = 24,
    NIMBO_SPI_CHAN_25 = 25,
    NIMBO_SPI_CHAN_26 = 26,
    NIMBO_SPI_CHAN_27 = 27,
    NIMBO_SPI_CHAN_28 = 28,
    NIMBO_SPI_CHAN_29 = 29,
    NIMBO_SPI_CHAN_30 = 30,
    NIMBO_SPI_CHAN_31 = 31,
    NIMBO_SPI_CHAN_32 = 32,
    NIMBO_SPI_CHAN_33 = 33,
    NIMBO_SPI_CHAN_34 = 34,
    NIMBO_SPI_CHAN_35 = 35,
    NIMBO_SPI_CHAN_36 = 36,
    NIMBO_SPI_CHAN_37 = 37,
    NIMBO_SPI_CHAN_38 = 38,
    NIMBO_SPI_CHAN_39 = 39,
    NIMBO_SPI_CHAN_40 = 40,
    NIMBO_SPI_CHAN_41 = 41,
    NIMBO_SPI_CHAN_42 = 42,
    NIMBO_SPI_CHAN_43 = 43,
    NIMBO_SPI_CHAN_44 = 44,
    NIMBO_SPI_CHAN_45 = 45,
    NIMBO_SPI_CHAN_46 = 46,
    NIMBO_SPI_CHAN_47 = 47,
    NIMBO_SPI_CHAN_MAX = 48,
    NIMBO_SPI_CHAN_NONE = 255,
} NimboSpiChannel_t;

// Would drive the board address lines from GPIO before each transfer. The
// program never makes one (the system's SPI set-up drives those lines), so
// the type stays opaque and every construction passes null.
typedef struct NimboSpiSubAdrGpioCtrl NimboSpiSubAdrGpioCtrl_t;

typedef struct
{
    bool_t constructedFlg;
    uint8_t bitsPerWord;  // always 8
    uint8_t channel;      // the channel last opened
    uint8_t subAddress;   // 0: the channel's device drives the address lines
    uint16_t usecsDelay;  // delay after each transfer
    int_t handle;         // open device descriptor, -1 when closed
    uint_t speedHz;
    NimboSpiBus_t busId;
    NimboSpiSubAdrGpioCtrl_t* pSaGpio;
} NimboSpiCtrl_t;

// Control-record operations: 0 or a positive errno.
int_t NimboSpiConstruct(NimboSpiCtrl_t* pCtrl, NimboSpiBus_t busId, uint16_t usecsDelay,
                        NimboSpiSubAdrGpioCtrl_t* pSaGpio);
int_t NimboSpiDestroy(NimboSpiCtrl_t* pCtrl);
int_t NimboSpiOpen(NimboSpiCtrl_t* pCtrl, uint_t channel, uint_t speedHz, uint_t mode);

// Sends length bytes from pDataOut while receiving length bytes into pDataIn:
// the bytes transferred or a negative errno. It keeps no state of its own, so
// threads may share one open control (the kernel serialises their messages).
int_t NimboSpiWriteRead(const NimboSpiCtrl_t* pCtrl, uint8_t* pDataIn, uint8_t* pDataOut, uint_t length);
