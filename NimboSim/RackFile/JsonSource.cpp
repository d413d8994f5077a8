/*
 * Turns JSON text into a tree and notes, for each value and object key, the line and column where
 * it starts. The constructor runs nlohmann's SAX parser over iterators that share one character
 * counter; the builder receives the events, hangs each value into the tree and reads that counter
 * to learn where the next token can begin. Byte offsets become lines and columns and go into two
 * maps keyed by JSON pointer, so lookups need pointers escaped as childPointer does. A syntax
 * error or repeated key stops the parse, and the constructor throws it with its position.
 */
#include "RackFile/JsonSource.h"

#include "RackFile/RackError.h"

#include <algorithm>
#include <iterator>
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

    // The counter belongs to the caller and is shared by copies of the iterator, so the count
    // stays right when the parser copies it.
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

// Maps byte offsets of a text to lines and columns (columns count UTF-8
// characters, not bytes).
class LineIndex
{
public:
    explicit LineIndex(std::string_view text) : m_text(text)
    {
        // The first line starts at 0 even in an empty text, so at() always finds a line start at
        // or before its offset.
        m_lineStarts.push_back(0);
        for (std::size_t i = 0; i < text.size(); ++i)
        {
            if (text[i] == '\n')
            {
                m_lineStarts.push_back(i + 1);
            }
        }
    }

    TextPosition at(std::size_t offset) const
    {
        offset = std::min(offset, m_text.size());
        const auto next = std::upper_bound(m_lineStarts.begin(), m_lineStarts.end(), offset);
        const std::size_t line = static_cast<std::size_t>(next - m_lineStarts.begin());
        const std::size_t lineStart = *(next - 1);
        std::size_t column = 1;
        for (std::size_t i = lineStart; i < offset; ++i)
        {
            const auto byte = static_cast<unsigned char>(m_text[i]);
            // UTF-8 continuation bytes have the form 10xxxxxx; skipping them counts a character of
            // several bytes once.
            if ((byte & 0xC0) != 0x80)
            {
                ++column;
            }
        }
        return {line, column};
    }

private:
    std::string_view m_text;
    std::vector<std::size_t> m_lineStarts;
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
    // Messages of other kinds, such as a number overflow, have no position in front and lose only
    // the bracketed part.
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
// value and key starts. A value starts at the first character after the
// previous event that is not white space or a separator.
class PositionedJsonBuilder
{
public:
    PositionedJsonBuilder(JsonSource& source, std::string_view text, const std::size_t& consumed)
        : m_source(source), m_text(text), m_lines(text), m_consumed(consumed)
    {
        // The lexer skips a UTF-8 byte order mark.
        if (text.starts_with("\xEF\xBB\xBF"))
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
        // Taken before eventDone(), which moves the point tokenStart() searches from.
        const TextPosition position = m_lines.at(tokenStart());
        Frame& frame = m_frames.back();
        // A member enters the container only when its value arrives, so a name found here belongs
        // to an earlier member. Returning false ends the parse.
        if (frame.container->contains(name))
        {
            m_error = {position, "duplicate key \"" + name + "\""};
            return false;
        }
        m_source.m_keys[childPointer(frame.pointer, name)] = position;
        frame.key = std::move(name);
        eventDone();
        return true;
    }

    bool parse_error(std::size_t offset, const std::string&, const nlohmann::detail::exception& error)
    {
        // offset counts the characters read, the offending one included.
        m_error = {m_lines.at(offset > 0 ? offset - 1 : 0), plainMessage(error.what())};
        return false;
    }

    struct Error
    {
        TextPosition position;
        std::string message;
    };
    const std::optional<Error>& error() const { return m_error; }

private:
    struct Frame
    {
        // Stays valid while the frame is open: values are added only to the innermost container,
        // so the one that holds this container cannot grow and move it.
        Json* container;
        std::string pointer;
        std::string key;  // of the member being read, in an object
    };

    // Skips separators without checking them, since the parser has accepted them before it sends
    // the event.
    std::size_t tokenStart() const
    {
        std::size_t offset = m_eventEnd;
        while (offset < m_text.size() && std::string_view(" \t\r\n,:").find(m_text[offset]) != std::string_view::npos)
        {
            ++offset;
        }
        return offset;
    }

    // After a number the lexer has also read the character that ends it. In "[1, 22]" the count is
    // 3 after the 1, comma included; tokenStart() skips the blank and finds 22 at offset 4, column
    // 5.
    void eventDone() { m_eventEnd = m_consumed; }

    // Puts a value into its parent (or makes it the root) and records its
    // position; returns where it now lives and its pointer.
    std::pair<Json*, std::string> place(Json value)
    {
        const TextPosition position = m_lines.at(tokenStart());
        Json* placed = nullptr;
        std::string pointer;
        if (m_frames.empty())
        {
            m_source.m_root = std::move(value);
            placed = &m_source.m_root;
        }
        else
        {
            Frame& parent = m_frames.back();
            if (parent.container->is_array())
            {
                // The size before push_back is the index the new element gets.
                pointer = childPointer(parent.pointer, parent.container->size());
                parent.container->push_back(std::move(value));
                placed = &parent.container->back();
            }
            else
            {
                pointer = childPointer(parent.pointer, parent.key);
                placed = &((*parent.container)[parent.key] = std::move(value));
            }
        }
        m_source.m_values[pointer] = position;
        return {placed, std::move(pointer)};
    }

    bool value(Json scalar)
    {
        place(std::move(scalar));
        eventDone();
        return true;
    }

    bool open(Json container)
    {
        auto [placed, pointer] = place(std::move(container));
        // Pushed only after place() has used the parent's frame; from here on, values go into this
        // container.
        m_frames.push_back({placed, std::move(pointer), {}});
        eventDone();
        return true;
    }

    bool close()
    {
        m_frames.pop_back();
        eventDone();
        return true;
    }

    JsonSource& m_source;
    std::string_view m_text;
    LineIndex m_lines;
    const std::size_t& m_consumed;
    std::size_t m_eventEnd = 0;
    std::vector<Frame> m_frames;
    std::optional<Error> m_error;
};

JsonSource::JsonSource(std::string_view text, std::string sourceName) : m_sourceName(std::move(sourceName))
{
    std::size_t consumed = 0;
    PositionedJsonBuilder builder(*this, text, consumed);
    CountingIterator first(text.data(), &consumed);
    CountingIterator last(text.data() + text.size(), &consumed);
    // Text left over after the root value is a syntax error too, so a second root never reaches
    // the builder.
    if (!Json::sax_parse(first, last, &builder))
    {
        const auto& error = builder.error();
        fail(error ? error->position : TextPosition{}, error ? error->message : "not a JSON text");
    }
}

TextPosition JsonSource::valuePosition(const std::string& pointer) const
{
    auto it = m_values.find(pointer);
    return it == m_values.end() ? TextPosition{} : it->second;
}

TextPosition JsonSource::keyPosition(const std::string& pointer) const
{
    auto it = m_keys.find(pointer);
    return it == m_keys.end() ? valuePosition(pointer) : it->second;
}

void JsonSource::fail(TextPosition position, const std::string& message) const
{
    throw RackFileError(m_sourceName, position.line, position.column, message);
}

std::string childPointer(const std::string& parent, std::string_view key)
{
    // Escaping in one pass keeps the "~" of an escape from being escaped again: "/x" and "a/b~c"
    // give "/x/a~1b~0c". A "/" in a key thus cannot pass for a further level.
    std::string pointer = parent + "/";
    for (const char c : key)
    {
        if (c == '~')
        {
            pointer += "~0";
        }
        else if (c == '/')
        {
            pointer += "~1";
        }
        else
        {
            pointer += c;
        }
    }
    return pointer;
}

std::string childPointer(const std::string& parent, std::size_t index) { return parent + "/" + std::to_string(index); }

}  // namespace nimbosim
