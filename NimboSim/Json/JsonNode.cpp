/*
 * Pairs each value of a parsed rack file with its number in the source, so that a failed check can
 * name the line and column where the value or its key starts. Lookups, element lists and labels
 * share one walk over a value's children, which steps the JSON tree and the numbering side by
 * side. Failed checks end in JsonSource::fail, which throws, so code after a check can rely on it.
 */
#include "Json/JsonNode.h"

#include <algorithm>

namespace nimbosim
{
namespace
{
using Json = Node::Json;

// Calls visit(key, json, number) for the members of an object (key: the
// member's key) or the elements of an array (key: null), in order, until
// visit returns true.
template <typename Visit>
void visitChildren(const JsonSource& source, const Json& json, std::size_t number, Visit visit)
{
    // The numbers fit only while children come in text order, which ordered_json keeps. In
    // {"a":[1,2],"b":3} the root is 0, a's array 1, its elements 2 and 3, and b's value 4.
    std::size_t child = JsonSource::firstChild(number);
    if (json.is_object())
    {
        for (const auto& [key, member] : json.get_ref<const Json::object_t&>())
        {
            if (visit(&key, member, child))
            {
                return;
            }
            child = source.nextSibling(child);
        }
    }
    else if (json.is_array())
    {
        for (const Json& element : json.get_ref<const Json::array_t&>())
        {
            if (visit(nullptr, element, child))
            {
                return;
            }
            child = source.nextSibling(child);
        }
    }
}
}  // namespace

std::string inQuotes(std::string_view text) { return '"' + std::string(text) + '"'; }

Node::Node(const JsonSource& source) : Node(source, source.root(), JsonSource::kRoot) {}

void Node::fail(const std::string& message) const { m_source->fail(position(), message); }

void Node::failMust(const std::string& expected) const { fail(label() + " must be " + expected); }

void Node::failAtKey(std::string_view key, const std::string& message) const
{
    const auto member = find(key);
    m_source->fail(member ? m_source->keyPosition(member->m_index) : position(), message);
}

void Node::expectObject(std::span<const std::string_view> allowed) const
{
    if (!json().is_object())
    {
        failMust("an object");
    }
    for (const auto& [key, value] : json().get_ref<const Json::object_t&>())
    {
        if (std::find(allowed.begin(), allowed.end(), key) == allowed.end())
        {
            failAtKey(key, "unknown key " + inQuotes(key));
        }
    }
}

// A value that is not an object has no named children and gives nullopt, as an absent key does.
std::optional<Node> Node::find(std::string_view key) const
{
    std::optional<Node> found;
    visitChildren(*m_source, json(), m_index, [&](const std::string* name, const Json& member, std::size_t number) {
        if (name != nullptr && *name == key)
        {
            found = Node(*m_source, member, number);
        }
        return found.has_value();
    });
    return found;
}

Node Node::get(std::string_view key) const
{
    auto member = find(key);
    if (!member)
    {
        fail("missing key " + inQuotes(key));
    }
    return *member;
}

std::vector<Node> Node::elements(const std::string& what) const
{
    // The walk would also take an object's members, so anything but an array is refused first.
    if (!json().is_array())
    {
        failMust(what);
    }
    std::vector<Node> nodes;
    nodes.reserve(json().size());
    visitChildren(*m_source, json(), m_index, [&](const std::string*, const Json& element, std::size_t number) {
        nodes.push_back(Node(*m_source, element, number));
        return false;
    });
    return nodes;
}

std::string Node::fieldText(std::size_t maxLength) const
{
    if (!json().is_string())
    {
        failMust("a text");
    }
    auto text = json().get<std::string>();
    // Bytes from 0x80 up fail whether char is signed (negative) or not (above 0x7E). What passes
    // has one byte per character, so size() below counts characters.
    if (!std::all_of(text.begin(), text.end(), [](char c) { return c >= 0x20 && c <= 0x7E; }))
    {
        failMust("printable ASCII");
    }
    if (text.size() > maxLength)
    {
        fail(label() + " is longer than " + std::to_string(maxLength) + " characters");
    }
    return text;
}

// Walks down from the root to the value, noting the key or the element index
// of each step; a member is named by its key, an element by its index and
// what holds it.
std::string Node::label() const
{
    struct Step
    {
        const std::string* key;  // null for an array element
        std::size_t element;
    };
    std::vector<Step> steps;
    const Json* json = &m_source->root();
    std::size_t number = JsonSource::kRoot;
    while (number != m_index)
    {
        std::size_t element = 0;
        visitChildren(*m_source, *json, number, [&](const std::string* key, const Json& child, std::size_t childNumber) {
            // A child's subtree ends just before its next sibling's number. Seeking 3 in
            // {"a":[1,2],"b":3}, the first pass enters a (1 to 3); the second skips element 0
            // (number 2) and stops at element 1.
            if (m_index >= m_source->nextSibling(childNumber))
            {
                ++element;
                return false;
            }
            steps.push_back({key, element});
            json = &child;
            number = childNumber;
            return true;
        });
    }
    std::string text;
    // Goes outwards from the value to the nearest key and drops the steps beyond it: number 3
    // above becomes element 1 of "a".
    auto step = steps.rbegin();
    for (; step != steps.rend() && step->key == nullptr; ++step)
    {
        text += "element " + std::to_string(step->element) + " of ";
    }
    return text + (step == steps.rend() ? "the rack file" : inQuotes(*step->key));
}

std::string positionText(TextPosition position)
{
    return std::to_string(position.line) + ":" + std::to_string(position.column);
}

bool readFlag(const Node& node)
{
    // Without this check get<bool>() would throw nlohmann's own type error, which has no file
    // position.
    if (!node.json().is_boolean())
    {
        node.failMust("true or false");
    }
    return node.json().get<bool>();
}

std::vector<Node> readElements(const Node& node, std::size_t count, const std::string& what)
{
    // The same wording serves a value that is no array and an array of the wrong length.
    const std::string expected = "an array of " + std::to_string(count) + ' ' + what;
    auto elements = node.elements(expected);
    if (elements.size() != count)
    {
        node.failMust(expected);
    }
    return elements;
}

}  // namespace nimbosim
