// Why a rack could not be made from its file.
#pragma once

#include <cstddef>
#include <stdexcept>
#include <string>

namespace nimbosim
{

// Any problem with a rack file: unreadable, malformed, locked, not writable.
// what() is one line fit for the user.
class RackError : public std::runtime_error
{
public:
    using std::runtime_error::runtime_error;
};

// The file's text is not a valid rack: "rack.json:3:14: unknown key "tpye"".
class RackFileError : public RackError
{
public:
    RackFileError(std::string source, std::size_t line, std::size_t column, std::string message)
        : RackError(source + ":" + std::to_string(line) + ":" + std::to_string(column) + ": " + message),
          m_source(std::move(source)),
          m_line(line),
          m_column(column),
          m_message(std::move(message))
    {
    }

    const std::string& source() const { return m_source; }
    std::size_t line() const { return m_line; }
    std::size_t column() const { return m_column; }
    // The message without the position.
    const std::string& message() const { return m_message; }

private:
    std::string m_source;
    std::size_t m_line;
    std::size_t m_column;
    std::string m_message;
};

}  // namespace nimbosim
