// The faults' keys in the rack file ("faults"): one entry per rule.
#pragma once

#include "Kernel/Faults.h"
#include "Json/JsonNode.h"

namespace nimbosim
{

FaultRule readFault(const Node& node);
// For a rack made in code rather than read from a file (a file's "faults"
// are written back as they were read).
JsonSource::Json faultJson(const FaultRule& rule);

}  // namespace nimbosim
