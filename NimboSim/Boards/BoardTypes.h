// The board types the boards' firmware knows: the type byte's display name
// and the factory settings each type leaves the factory with.
#pragma once

#include "Boards/BoardState.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace nimbosim
{

inline constexpr std::uint8_t kTypeSlaveDevice = 1;
inline constexpr std::uint8_t kTypeOpal = 3;
inline constexpr std::uint8_t kTypeBeryl = 4;
inline constexpr std::uint8_t kTypeGarnet = 5;
inline constexpr std::uint8_t kTypeJasper = 6;
// Types 0 to 14 have names; the others are raw bytes.
inline constexpr std::uint8_t kTypeCount = 15;

// The display name of a type byte without its slave bit, or nothing outside
// the table.
std::optional<std::string_view> boardTypeName(std::uint8_t type);
// The type of the board's main microcontroller: its type byte without the
// slave bit.
constexpr std::uint8_t withoutSlaveBit(std::uint8_t type) { return static_cast<std::uint8_t>(type & ~kTypeWithSlave); }

// The type of a display name ("JASPER"), or nothing for an unknown name.
std::optional<std::uint8_t> boardTypeFromName(std::string_view name);

// The factory settings of a type (the slave bit is ignored); all zero for
// types outside the table.
BoardSettings factorySettings(std::uint8_t type);

// The name used for a type in texts: its display name, or "TYPE<n>".
std::string boardTypeLabel(std::uint8_t type);

}  // namespace nimbosim
