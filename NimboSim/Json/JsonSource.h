// JSON text parsed by nlohmann-json with where every value and key starts,
// so that a rack file's errors can point into the file.
#pragma once

#include <nlohmann/json.hpp>

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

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

    // Parses text, which must outlive the source: lines and columns are
    // counted from it only when an error is reported. A syntax error, a
    // duplicate key, or arrays and objects nested deeper than maxDepth throw
    // RackFileError naming sourceName and the position.
    JsonSource(std::string_view text, std::string sourceName, std::size_t maxDepth);

    const Json& root() const { return m_root; }
    const std::string& sourceName() const { return m_sourceName; }

    // Values are numbered in the order they start in the text: the root is
    // kRoot, the first member or element of a container follows it, and each
    // next one follows the whole of the one before.
    static constexpr std::size_t kRoot = 0;
    static std::size_t firstChild(std::size_t value) { return value + 1; }
    std::size_t nextSibling(std::size_t value) const { return m_spans[value].end; }

    // Where a value starts, and for an object member where its key starts
    // (else where the value starts). Each call reads the text up to there:
    // for error messages.
    TextPosition valuePosition(std::size_t value) const;
    TextPosition keyPosition(std::size_t value) const;

    [[noreturn]] void fail(TextPosition position, const std::string& message) const;

private:
    friend class PositionedJsonBuilder;

    struct Span
    {
        std::size_t valueOffset;
        std::size_t keyOffset;  // kNoKey outside objects
        std::size_t end;        // the number of the value after this one and its contents
    };
    static constexpr std::size_t kNoKey = static_cast<std::size_t>(-1);

    TextPosition positionAt(std::size_t offset) const;

    std::string_view m_text;
    std::string m_sourceName;
    Json m_root;
    std::vector<Span> m_spans;  // by value number
};

}  // namespace nimbosim
