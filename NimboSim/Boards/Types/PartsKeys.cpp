/*
 * Translates between a board's JSON object and the PartsState that holds its parts. Reading picks
 * the registry entry by the board's type number, lets it build the state, then turns away keys
 * that belong to other types; writing picks the entry by the state held instead. The rest are
 * value readers and writers for the types' own keys code. Those that take a current value use it
 * for a key left out, so the caller must have filled in the defaults first. The readers count on a
 * failure call not to return: the code after it goes on as if the value were good.
 */
#include "Boards/Types/PartsKeys.h"

#include "Boards/BoardTypes.h"
#include "Boards/Types/BoardParts.h"
#include "Boards/Types/Calibrations.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cctype>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <string>
#include <system_error>

namespace nimbosim
{
namespace
{
using Json = JsonSource::Json;

// A calibration's zero or span: a number, kept as the nearest single-precision
// float, or "0x" and the float's eight hexadecimal digits, for any bit
// pattern (NaN and the infinities have no JSON number).
std::uint32_t readFloatBits(const Node& node)
{
    const std::string expected = "a number or \"0x\" and 8 hexadecimal digits";
    if (node.json().is_number())
    {
        // Halfway from the largest float to the next power of two rounds to
        // infinity.
        const double limit = std::numeric_limits<float>::max() + std::ldexp(1.0, 103);
        const double value = node.json().get<double>();
        // The largest float is 2^128 - 2^104, so the limit is 2^128 - 2^103. 3.4028235e38, the
        // shortest text for the largest float, lies slightly above it as a double and must still
        // be accepted.
        if (!(std::fabs(value) < limit))
        {
            node.fail("a calibration value must fit a single-precision float");
        }
        return std::bit_cast<std::uint32_t>(static_cast<float>(value));
    }
    if (!node.json().is_string())
    {
        node.failMust(expected);
    }
    const auto text = node.json().get<std::string>();
    std::uint32_t bits = 0;
    const char* digits = text.data() + 2;
    const char* end = text.data() + text.size();
    // from_chars stops at the first character that is no digit and still reports success: without
    // the isxdigit test "0x3F8000zz" would read as 0x3F8000.
    if (text.size() != 10 || !text.starts_with("0x") ||
        !std::all_of(digits, end, [](char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; }) ||
        std::from_chars(digits, end, bits, 16).ec != std::errc())
    {
        node.failMust(expected);
    }
    return bits;
}

// The shortest decimal that reads back as the same float, or the bit pattern
// where no number does.
Json floatJson(std::uint32_t bits)
{
    const float value = std::bit_cast<float>(bits);
    if (std::isfinite(value))
    {
        std::array<char, 32> text{};
        const auto [end, error] = std::to_chars(text.data(), text.data() + text.size(), value);
        // The float's own shortest text is parsed as a double, since widening the float would show
        // its rounding: 0x3DCCCCCD gives 0.1, not 0.10000000149011612. The value is narrowed again
        // to prove that the bits survive; if they do not, the hexadecimal form is written.
        const double decimal = std::strtod(std::string(text.data(), end).c_str(), nullptr);
        if (error == std::errc() && std::bit_cast<std::uint32_t>(static_cast<float>(decimal)) == bits)
        {
            return decimal;
        }
    }
    // Two characters of prefix, eight digits and the terminating null.
    std::array<char, 11> hex{};
    std::snprintf(hex.data(), hex.size(), "0x%08X", bits);
    return std::string(hex.data());
}

Calibration readCalibration(const Node& node, Calibration calibration)
{
    node.expectObject({"zero", "span"});
    calibration.zero = memberOr(node, "zero", calibration.zero, readFloatBits);
    calibration.span = memberOr(node, "span", calibration.span, readFloatBits);
    return calibration;
}
}  // namespace

void refusePartsKey(const Node& board, std::string_view key, std::uint8_t type)
{
    if (board.find(key))
    {
        board.failAtKey(key, "unknown key " + inQuotes(key) + " for a board of type " + boardTypeLabel(type));
    }
}

PartsState readParts(const Node& board, std::uint8_t type)
{
    const PartsType* own = findPartsType(type);
    PartsState parts;
    if (own != nullptr)
    {
        parts = own->read(board, type);
    }
    else
    {
        for (const auto key : {kStoredKey, kRunningKey, kInputsKey})
        {
            refusePartsKey(board, key, type);
        }
    }
    for (const PartsType& other : partsTypes())
    {
        for (const std::string_view key : other.boardKeys)
        {
            // Types are told apart by address, so findPartsType must return a pointer into
            // partsTypes() itself. The types' boardKeys must not overlap either: a key listed by
            // two types would be refused on both.
            if (&other != own && board.find(key))
            {
                board.failAtKey(key, inQuotes(key) + " is for a " + boardTypeLabel(other.type) + " only");
            }
        }
    }
    return parts;
}

void putParts(Json& board, const PartsState& parts)
{
    if (const PartsType* type = findPartsType(parts))
    {
        type->put(board, parts);
    }
}

std::vector<std::string_view> partsBoardKeys()
{
    // The views do not own their text, which must outlive the list.
    std::vector<std::string_view> keys{kStoredKey, kRunningKey, kInputsKey};
    for (const PartsType& type : partsTypes())
    {
        keys.insert(keys.end(), type.boardKeys.begin(), type.boardKeys.end());
    }
    return keys;
}

void readCalibrations(const Node& stored, CalibrationStore& store)
{
    store.setBits = memberOr(stored, "calibrationSetBits", store.setBits,
                             [](const Node& n) { return n.integer<std::uint32_t>(0, range::kMaxCount); });
    if (auto values = stored.find("calibrations"))
    {
        const auto elements = readElements(*values, store.values.size(), "calibrations");
        // Elements are matched to calibrations by position and change them in place; the store is
        // never resized, so it must come in with its full number of values.
        for (std::size_t i = 0; i < elements.size(); ++i)
        {
            store.values[i] = readCalibration(elements[i], store.values[i]);
        }
    }
}

void putCalibrations(Json& stored, const CalibrationStore& store)
{
    stored["calibrationSetBits"] = store.setBits;
    Json values = Json::array();
    for (const Calibration& calibration : store.values)
    {
        Json entry = Json::object();
        entry["zero"] = floatJson(calibration.zero);
        entry["span"] = floatJson(calibration.span);
        values.push_back(std::move(entry));
    }
    stored["calibrations"] = std::move(values);
}

std::uint8_t readCalibrationSelected(const Node& running, const CalibrationStore& store, std::uint8_t selected)
{
    // A store of 8 values accepts 0 to 7. It must not be empty, as size() - 1 would wrap round to
    // a huge limit.
    return memberOr(running, "calibrationSelected", selected,
                    [&](const Node& n) { return n.integer<std::uint8_t>(0, store.values.size() - 1); });
}

double readNumber(const Node& node, double min, double max)
{
    std::array<char, 64> text{};
    std::snprintf(text.data(), text.size(), "a number from %g to %g", min, max);
    if (!node.json().is_number())
    {
        node.failMust(text.data());
    }
    const double value = node.json().get<double>();
    // Both ends are allowed. The comparison uses the exact bounds, while %g shows them in the
    // message to six significant digits.
    if (!(value >= min && value <= max))
    {
        node.failMust(text.data());
    }
    return value;
}

std::uint8_t readByte(const Node& node) { return node.integer<std::uint8_t>(0, range::kMaxByte); }

std::optional<std::uint8_t> readOptionalByte(const Node& node, std::uint8_t max)
{
    const Json& value = node.json();
    if (value.is_null())
    {
        return std::nullopt;
    }
    // The range is tested at 64 bits, before narrowing, because 256 cast to a byte would pass as
    // 0. Negative numbers and fractions fail the unsigned test.
    if (!value.is_number_unsigned() || value.get<std::uint64_t>() > max)
    {
        node.failMust("an integer from 0 to " + std::to_string(max) + ", or null");
    }
    return static_cast<std::uint8_t>(value.get<std::uint64_t>());
}

}  // namespace nimbosim
