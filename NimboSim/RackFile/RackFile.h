// The rack file: reading a rack description with errors that name the file,
// line and column, and the text the rack writes back.
#pragma once

#include "RackFile/RackConfig.h"

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace nimbosim
{

// Reads a rack description. Every problem (syntax, unknown key, wrong type,
// value out of range, ...) throws RackFileError naming sourceName and the
// position in the text.
RackConfig parseRackConfig(std::string_view text, const std::string& sourceName);

// The text the rack writes back: the keys of the file with every board key
// explicit, "host" and "faults" as they were read.
std::string formatRackConfig(const RackConfig& config);

// The same text, made again and again for a rack that changes: the text of
// a board that has not changed since the last call is reused, so the cost of
// one more text is that of the boards that changed (a block written to a
// board's flash: that board).
class RackFileFormatter
{
public:
    // Valid until the next call.
    const std::string& format(const RackConfig& config);

private:
    // A board as it was formatted, without its flashes (a copy that shared
    // them would make the next write copy them): their stamps tell whether
    // they changed.
    struct FormattedBoard
    {
        BoardState board;
        std::array<std::uint64_t, 2> flashStamps{};
        std::string text;
    };
    std::vector<FormattedBoard> m_boards;
    std::string m_text;
};

// The built-in rack: a Pi 3 B with an OPAL (id 0), a GARNET (1), a JASPER
// with a slave (2) and a BERYL (3) on bus 1, at factory settings.
std::string_view defaultRackJson();
RackConfig defaultRackConfig();

}  // namespace nimbosim
