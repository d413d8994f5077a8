// A microcontroller's bootloader keys in the rack file, under a board and
// under its "slave": "bootloader" (its identity and timing) and "program"
// (the application it keeps), read with positioned errors and written back.
#pragma once

#include "Boards/BootloaderState.h"
#include "Json/JsonNode.h"

#include <cstdint>

namespace nimbosim
{

// From the board's or the slave's object, whose mode is already read: an
// application that is not valid cannot be running.
BootloaderState readBootloaderKeys(const Node& object, std::uint8_t mode);
JsonSource::Json bootloaderJson(const BootloaderSettings& settings);
JsonSource::Json programJson(const ProgramState& program);

}  // namespace nimbosim
