// The GARNET utilities' rows of sixteen bits as the screen shows them.
#pragma once

#include <string>
#include <vector>

namespace nimbotest
{
// A heading row: the title and the bit numbers.
inline std::string garnetHeading(const std::string& title)
{
    std::string text = title;
    for (int bit = 0; bit < 16; ++bit)
    {
        text += (bit < 10 ? "  " : " ") + std::to_string(bit);
    }
    return text;
}

// A value row of 16 bits given as text, bit 0 first.
inline std::string garnetRow(const std::string& bits, const std::string& title = "                : ")
{
    std::string text = title;
    for (const char bit : bits)
    {
        text += std::string("  ") + bit;
    }
    return text;
}

// The rows rewritten in place under the last heading of the screen (each
// ended by its carriage return), after the last one equal to first: those
// shown once the outputs began to change.
inline std::vector<std::string> garnetRowsAfter(const std::string& screen, const std::string& heading,
                                                const std::string& first)
{
    const std::string shown = heading + "\n";
    const size_t headingAt = screen.rfind(shown);
    if (headingAt == std::string::npos)
    {
        return {};
    }
    const size_t start = headingAt + shown.size();
    const std::string rows = screen.substr(start, screen.find('\n', start) - start);
    const size_t firstAt = rows.rfind(first + "\r");
    std::vector<std::string> after;
    for (size_t at = firstAt == std::string::npos ? 0 : firstAt + first.size() + 1; at < rows.size();)
    {
        const size_t end = rows.find('\r', at);
        after.push_back(rows.substr(at, end == std::string::npos ? std::string::npos : end - at));
        at = end == std::string::npos ? rows.size() : end + 1;
    }
    return after;
}
}  // namespace nimbotest
