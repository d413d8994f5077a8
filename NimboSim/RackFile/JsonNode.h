// A value of the rack file with what it takes to report a problem at it:
// the readers of every model take their keys through it.
#pragma once

#include "RackFile/JsonSource.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace nimbosim
{

// "bus" -> "\"bus\"", for messages.
std::string inQuotes(std::string_view text);

// Messages name a value by its label: "the rack file" for the whole file,
// "bus" for a member, element 2 of "adrId" for an array element. Labels and
// positions are worked out only when a message needs them, so a node is a
// few words to copy.
class Node
{
public:
    using Json = JsonSource::Json;

    // The whole text of source.
    explicit Node(const JsonSource& source);

    const Json& json() const { return *m_json; }
    // Where the value starts; reads the text up to there.
    TextPosition position() const { return m_source->valuePosition(m_index); }

    [[noreturn]] void fail(const std::string& message) const;
    [[noreturn]] void failMust(const std::string& expected) const;
    // At the key of the member key (at the value itself without one).
    [[noreturn]] void failAtKey(std::string_view key, const std::string& message) const;

    // An object whose keys are all among the allowed ones.
    void expectObject(std::initializer_list<std::string_view> allowed) const
    {
        expectObject(std::span<const std::string_view>(allowed.begin(), allowed.size()));
    }
    void expectObject(std::span<const std::string_view> allowed) const;

    std::optional<Node> find(std::string_view key) const;
    Node get(std::string_view key) const;

    // The elements of an array; what names the expected array in the
    // message when the value is something else.
    std::vector<Node> elements(const std::string& what) const;

    template <typename T>
    T integer(std::uint64_t min, std::uint64_t max) const
    {
        const Json& value = json();
        const bool nonNegative =
            value.is_number_unsigned() || (value.is_number_integer() && value.get<std::int64_t>() >= 0);
        if (nonNegative)
        {
            const auto number = value.get<std::uint64_t>();
            if (number >= min && number <= max)
            {
                return static_cast<T>(number);
            }
        }
        failMust("an integer from " + std::to_string(min) + " to " + std::to_string(max));
    }

    // A text the boards store in a fixed field: printable ASCII, at most
    // maxLength characters.
    std::string fieldText(std::size_t maxLength) const;

private:
    Node(const JsonSource& source, const Json& json, std::size_t index) : m_source(&source), m_json(&json), m_index(index)
    {
    }

    std::string label() const;

    const JsonSource* m_source;
    const Json* m_json;
    std::size_t m_index;  // the value's number in m_source
};

// Ranges the readers of the rack file share.
namespace range
{
inline constexpr std::uint64_t kMaxBus = 255;
inline constexpr std::uint64_t kMaxSevenBitAddress = 0x7F;
inline constexpr std::uint64_t kMaxTenBitAddress = 0x3FF;
inline constexpr std::uint64_t kMaxByte = 0xFF;
inline constexpr std::uint64_t kMaxWord = 0xFFFF;
inline constexpr std::uint64_t kMaxCount = 0xFFFFFFFF;
}  // namespace range

// "3:14", for messages that point at another place of the file.
std::string positionText(TextPosition position);

// The member's value as read, or fallback when the object has no such key.
template <typename T, typename Read>
T memberOr(const Node& object, std::string_view key, T fallback, Read read)
{
    if (auto member = object.find(key))
    {
        return read(*member);
    }
    return fallback;
}

// An array of exactly N integers from 0 to max.
template <typename T, std::size_t N>
std::array<T, N> readIntegers(const Node& node, std::uint64_t max)
{
    const std::string expected = "an array of " + std::to_string(N) + " integers from 0 to " + std::to_string(max);
    const auto elements = node.elements(expected);
    if (elements.size() != N)
    {
        node.failMust(expected);
    }
    std::array<T, N> values{};
    for (std::size_t i = 0; i < N; ++i)
    {
        values[i] = elements[i].integer<T>(0, max);
    }
    return values;
}

// An array of exactly N integers from 0 to 255.
template <std::size_t N>
std::array<std::uint8_t, N> readBytes(const Node& node)
{
    return readIntegers<std::uint8_t, N>(node, range::kMaxByte);
}

}  // namespace nimbosim
