// The numbers in the names of device files and sysfs entries.
#pragma once

#include <charconv>
#include <limits>
#include <optional>
#include <string_view>

namespace nimbosim
{

// Decimal digits as the kernel spells a number in a name: no sign, no
// leading zero, nothing after them; at most max. Any other spelling names
// no file.
inline std::optional<unsigned> kernelNumber(std::string_view digits,
                                            unsigned max = std::numeric_limits<unsigned>::max())
{
    unsigned value = 0;
    const char* const end = digits.data() + digits.size();
    const auto [stop, error] = std::from_chars(digits.data(), end, value);
    const bool spelled = !digits.empty() && (digits.size() == 1 || digits.front() != '0');
    return spelled && error == std::errc() && stop == end && value <= max ? std::optional(value) : std::nullopt;
}

}  // namespace nimbosim
