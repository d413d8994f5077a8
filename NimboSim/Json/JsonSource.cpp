#include "Json/JsonSource.h"

#include "Json/RackError.h"

#include <iterator>
#include <optional>
#include <unordered_set>
#include <utility>

namespace nimbosim
{
namespace
{
using Json = JsonSource::Json;

// Reads the text for nlohmann's lexer one character at a time and counts
// them, so that each SAX event knows how far the lexer has read.
class CountingIterator
{
public:
    using iterator_category = std::input_iterator_tag;
    using value_type = char;
    using difference_type = std::ptrdiff_t;
    using pointer = const char*;
    using reference = const char&;

    CountingIterator(const char* position, std::size_t* consumed) : m_position(position), m_consumed(consumed) {}

    reference operator*() const { return *m_position; }
    CountingIterator& operator++()
    {
        ++m_position;
        ++*m_consumed;
        return *this;
    }
    CountingIterator operator++(int)
    {
        CountingIterator before = *this;
        ++*this;
        return before;
    }
    bool operator==(const CountingIterator& other) const { return m_position == other.m_position; }

private:
    const char* m_position;
    std::size_t* m_consumed;
};

// nlohmann's messages read "[json.exception.parse_error.101] parse error at
// line 1, column 5: syntax error ..."; the position is ours to give.
std::string plainMessage(const std::string& what)
{
    std::string message = what;
    if (message.starts_with("[json.exception."))
    {
        if (auto close = message.find("] "); close != std::string::npos)
        {
            message.erase(0, close + 2);
        }
    }
    if (message.starts_with("parse error"))
    {
        if (auto colon = message.find(": "); colon != std::string::npos)
        {
            message.erase(0, colon + 2);
        }
    }
    return message;
}
}  // namespace

// Builds the value as nlohmann's own DOM parser does, and records where each
// value and key starts as a byte offset. A value starts at the first
// character after the previous event that is not white space or a separator.
class PositionedJsonBuilder
{
public:
    PositionedJsonBuilder(JsonSource& source, const std::size_t& consumed, std::size_t maxDepth)
        : m_source(source), m_consumed(consumed), m_maxDepth(maxDepth)
    {
        // The lexer skips a UTF-8 byte order mark.
        if (source.m_text.starts_with("\xEF\xBB\xBF"))
        {
            m_eventEnd = 3;
        }
    }

    bool null() { return value(nullptr); }
    bool boolean(bool flag) { return value(flag); }
    bool number_integer(Json::number_integer_t number) { return value(number); }
    bool number_unsigned(Json::number_unsigned_t number) { return value(number); }
    bool number_float(Json::number_float_t number, const Json::string_t&) { return value(number); }
    bool string(Json::string_t& text) { return value(std::move(text)); }
    bool binary(Json::binary_t&) { return false; }  // never produced by JSON text

    bool start_object(std::size_t) { return open(Json::object()); }
    bool start_array(std::size_t) { return open(Json::array()); }
    bool end_object() { return close(); }
    bool end_array() { return close(); }

    bool key(Json::string_t& name)
    {
        const std::size_t offset = tokenStart();
        Frame& frame = m_frames.back();
        if (!frame.keys.insert(name).second)
        {
            m_error = {offset, "duplicate key \"" + name + "\""};
            return false;
        }
        frame.key = std::move(name);
        m_keyOffset = offset;
        eventDone();
        return true;
    }

    bool parse_error(std::size_t offset, const std::string&, const nlohmann::detail::exception& error)
    {
        // offset counts the characters read, the offending one included.
        m_error = {offset > 0 ? offset - 1 : 0, plainMessage(error.what())};
        return false;
    }

    struct Error
    {
        std::size_t offset;
        std::string message;
    };
    const std::optional<Error>& error() const { return m_error; }

private:
    struct Frame
    {
        Json* container;
        std::size_t span;                      // the container's number
        std::string key;                       // of the member being read, in an object
        std::unordered_set<std::string> keys;  // read so far, in an object
    };

    std::size_t tokenStart() const
    {
        const std::string_view text = m_source.m_text;
        std::size_t offset = m_eventEnd;
        while (offset < text.size() && std::string_view(" \t\r\n,:").find(text[offset]) != std::string_view::npos)
        {
            ++offset;
        }
        return offset;
    }

    void eventDone() { m_eventEnd = m_consumed; }

    // Puts a value into its parent (or makes it the root) and records where
    // it starts; returns where it now lives.
    Json* place(Json value)
    {
        const std::size_t number = m_source.m_spans.size();
        m_source.m_spans.push_back({tokenStart(), m_keyOffset, number + 1});
        m_keyOffset = JsonSource::kNoKey;
        if (m_frames.empty())
        {
            m_source.m_root = std::move(value);
            return &m_source.m_root;
        }
        Frame& parent = m_frames.back();
        if (parent.container->is_array())
        {
            auto& array = parent.container->get_ref<Json::array_t&>();
            array.push_back(std::move(value));
            return &array.back();
        }
        // key() has refused a key given twice, so the member is appended
        // without the ordered map's search through its keys.
        auto& object = parent.container->get_ref<Json::object_t&>();
        object.emplace_back(std::move(parent.key), std::move(value));
        return &object.back().second;
    }

    bool value(Json scalar)
    {
        place(std::move(scalar));
        eventDone();
        return true;
    }

    bool open(Json container)
    {
        if (m_frames.size() == m_maxDepth)
        {
            m_error = {tokenStart(),
                       "nesting deeper than " + std::to_string(m_maxDepth) + " levels of arrays and objects"};
            return false;
        }
        const std::size_t number = m_source.m_spans.size();
        Json* placed = place(std::move(container));
        m_frames.push_back({placed, number, {}, {}});
        eventDone();
        return true;
    }

    bool close()
    {
        m_source.m_spans[m_frames.back().span].end = m_source.m_spans.size();
        m_frames.pop_back();
        eventDone();
        return true;
    }

    JsonSource& m_source;
    const std::size_t& m_consumed;
    std::size_t m_maxDepth;
    std::size_t m_eventEnd = 0;
    std::size_t m_keyOffset = JsonSource::kNoKey;
    std::vector<Frame> m_frames;
    std::optional<Error> m_error;
};

JsonSource::JsonSource(std::string_view text, std::string sourceName, std::size_t maxDepth)
    : m_text(text), m_sourceName(std::move(sourceName))
{
    std::size_t consumed = 0;
    PositionedJsonBuilder builder(*this, consumed, maxDepth);
    CountingIterator first(text.data(), &consumed);
    CountingIterator last(text.data() + text.size(), &consumed);
    if (!Json::sax_parse(first, last, &builder))
    {
        const auto& error = builder.error();
        fail(error ? positionAt(error->offset) : TextPosition{}, error ? error->message : "not a JSON text");
    }
}

TextPosition JsonSource::valuePosition(std::size_t value) const { return positionAt(m_spans[value].valueOffset); }

TextPosition JsonSource::keyPosition(std::size_t value) const
{
    const Span& span = m_spans[value];
    return positionAt(span.keyOffset == kNoKey ? span.valueOffset : span.keyOffset);
}

// Columns count UTF-8 characters, not bytes.
TextPosition JsonSource::positionAt(std::size_t offset) const
{
    TextPosition position;
    for (const char c : m_text.substr(0, offset))
    {
        if (c == '\n')
        {
            ++position.line;
            position.column = 1;
        }
        else if ((static_cast<unsigned char>(c) & 0xC0) != 0x80)
        {
            ++position.column;
        }
    }
    return position;
}

void JsonSource::fail(TextPosition position, const std::string& message) const
{
    throw RackFileError(m_sourceName, position.line, position.column, message);
}

}  // namespace nimbosim
