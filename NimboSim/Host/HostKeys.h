// The Pi's keys in the rack file ("host"): its revision and its I2C buses.
#pragma once

#include "Json/JsonNode.h"
#include "Host/HostConfig.h"

namespace nimbosim
{

HostConfig readHost(const Node& node);
// For a rack made in code rather than read from a file (a file's "host" is
// written back as it was read).
JsonSource::Json hostJson(const HostConfig& host);

}  // namespace nimbosim
