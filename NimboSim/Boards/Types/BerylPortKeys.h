// A BERYL's keys in its board object of the rack file: "loopback", "can"
// and "canFrames" (Buses/BerylPorts.h), read with positioned errors and
// written back.
#pragma once

#include "Buses/BerylPorts.h"
#include "Json/JsonNode.h"

#include <array>
#include <string_view>

namespace nimbosim
{

inline constexpr std::array<std::string_view, 3> kBerylPortKeys = {"loopback", "can", "canFrames"};

// The keys of a BERYL's board object; defaults for those left out.
BerylPorts readBerylPorts(const Node& board);
// Adds the keys to a board object as the rack writes it back, every key
// spelled out.
void putBerylPorts(JsonSource::Json& board, const BerylPorts& ports);

}  // namespace nimbosim
