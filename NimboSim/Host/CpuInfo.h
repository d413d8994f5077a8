// The text of /proc/cpuinfo for the rack's Pi.
#pragma once

#include <optional>
#include <string>

namespace nimbosim
{

// The text a 32-bit Raspberry Pi OS kernel shows for the board whose
// revision code is given (hexadecimal, as in the Revision line): one block per
// core, then Hardware, Revision, Serial and Model; for a BCM2712 (the Pi 5,
// Pi 500, CM5), which runs only the 64-bit kernel, that kernel's text, which
// has no model name and no Hardware line. Without a revision code
// there is no Revision line (and no Model line, which derives from it).
std::string cpuInfoText(const std::optional<std::string>& revision);

// The processor field (bits 12 to 15) of the rack's Pi: that of a new-style
// code, 0 (BCM2835) for an old-style one, and 2 (BCM2837) for a text that is
// no code or for none, a Pi 3 as /proc/cpuinfo then shows.
unsigned piProcessor(const std::optional<std::string>& revision);

}  // namespace nimbosim
