// errno numbers by name, for the trace and the rack file's fault entries.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace nimbosim
{

// The symbolic name of an errno value ("EREMOTEIO"); "E<number>" for one the
// table does not know, so a trace line never loses the value.
std::string errnoName(int error);

// The errno value of a symbolic name, or nothing for an unknown name.
std::optional<int> errnoFromName(std::string_view name);

}  // namespace nimbosim
