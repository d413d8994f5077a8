// A value of the rack file with what it takes to report a problem at it:
// the readers of every model take their keys through it.
#pragma once

#include "RackFile/JsonSource.h"

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <optional>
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
    void expectObject(std::initializer_list<std::string_view> allowed) const;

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

}  // namespace nimbosim
