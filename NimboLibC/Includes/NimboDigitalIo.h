// Register reads and writes of the boards' SPI digital-I/O devices (I/O
// expanders with the control byte 0100 0 A0 R/W: fixed code, hardware address
// bit A0, read bit), one frame per call on an open SPI channel.
#pragma once

#include "NimboDataTypes.h"
#include "NimboSpi.h"

// Registers of 1 to 4 bytes, least significant byte first.
constexpr int_t NIMBO_DIGITAL_IO_MIN_LENGTH = 1;
constexpr int_t NIMBO_DIGITAL_IO_MAX_LENGTH = 4;

// Both return the result of NimboSpiWriteRead (the frame's bytes, length + 2),
// or -EINVAL for a length outside 1 to 4 (or no value to read into) before
// anything is sent. A read stores the value even when the transfer failed;
// look at the result first.
int_t NimboDigitalIoSpiRead(const NimboSpiCtrl_t* pCtrl, uint_t devAddress, uint_t regAddress, uint32_t* pValue,
                            int_t length);
int_t NimboDigitalIoSpiWrite(const NimboSpiCtrl_t* pCtrl, uint_t devAddress, uint_t regAddress, uint32_t value,
                             int_t length);
