// A BERYL's keys in its board object of the rack file: "loopback", "can"
// and "canFrames" (Buses/BerylPorts.h), read with positioned errors and
// written back.
#pragma once

#include "Buses/BerylPorts.h"
#include "Json/JsonNode.h"

#include <optional>

namespace nimbosim
{

// The keys of a board object; defaults for a BERYL, nothing for another
// board, whose object must not have them.
std::optional<BerylPorts> readBerylPorts(const Node& board, bool isBeryl);
// Adds the keys to a board object as the rack writes it back, every key
// spelled out; nothing for no ports.
void putBerylPorts(JsonSource::Json& board, const std::optional<BerylPorts>& ports);

}  // namespace nimbosim
