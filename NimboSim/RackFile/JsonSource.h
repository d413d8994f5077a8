// JSON text parsed by nlohmann-json with the line and column of every value
// and key, so that a rack file's errors can point into the file.
#pragma once

#include <nlohmann/json.hpp>

#include <cstddef>
#include <map>
#include <string>
#include <string_view>

namespace nimbosim
{

struct TextPosition
{
    std::size_t line = 1;    // from 1
    std::size_t column = 1;  // from 1, in characters
};

class JsonSource
{
public:
    using Json = nlohmann::ordered_json;

    // Parses text; a syntax error or a duplicate key throws RackFileError
    // naming sourceName and the position.
    JsonSource(std::string_view text, std::string sourceName);

    const Json& root() const { return m_root; }
    const std::string& sourceName() const { return m_sourceName; }

    // Positions by JSON pointer ("/boards/0/bus"): where the value starts,
    // and for an object member where its key starts.
    TextPosition valuePosition(const std::string& pointer) const;
    TextPosition keyPosition(const std::string& pointer) const;

    [[noreturn]] void fail(TextPosition position, const std::string& message) const;

private:
    friend class PositionedJsonBuilder;

    std::string m_sourceName;
    Json m_root;
    std::map<std::string, TextPosition> m_values;
    std::map<std::string, TextPosition> m_keys;
};

// "/boards/0" + "bus" -> "/boards/0/bus", escaping as JSON pointers do.
std::string childPointer(const std::string& parent, std::string_view key);
std::string childPointer(const std::string& parent, std::size_t index);

}  // namespace nimbosim
