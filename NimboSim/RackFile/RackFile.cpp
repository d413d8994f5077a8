#include "RackFile/RackFile.h"

#include "Boards/BoardKeys.h"
#include "Host/HostKeys.h"
#include "Kernel/FaultKeys.h"
#include "RackFile/JsonNode.h"
#include "RackFile/JsonSource.h"

#include <algorithm>
#include <string>
#include <utility>

namespace nimbosim
{
namespace
{
using Json = JsonSource::Json;

// The deepest values the file holds today are those of a slave's flash run:
// inside the root, "boards", the board, "slave", "program", "flash" and the
// run, seven levels of arrays and objects. Ten leave room for keys to come
// and keep a hostile file from nesting without end.
constexpr std::size_t kMaxNesting = 10;

// Pretty-prints with two-space indentation, keeping any object or array that
// fits on its line on one line, so records read like the documentation. Its
// cost stays in proportion to the text, however long a value is (a flash
// run's data is a text of up to 97 792 digits, printed at every block of an
// update): whether a value fits is found out without printing more of it than
// a line holds.
class Printer
{
public:
    // Appends the value's text as it stands at column (indent: that of its
    // line) to out.
    static void print(const Json& json, std::size_t indent, std::size_t column, bool expand, std::string& out)
    {
        Printer printer(out);
        printer.value(json, indent, column, expand);
    }

private:
    static constexpr std::size_t kLineWidth = 100;

    explicit Printer(std::string& out) : m_out(out) {}

    // A text made only of printable characters that need no escape is
    // printed as it stands (the digits of a flash run, names, dates).
    static void scalar(const Json& value, std::string& out)
    {
        if (value.is_string())
        {
            const auto& text = value.get_ref<const std::string&>();
            // Bitwise, without a branch per character, so that the compiler
            // can check many at a time.
            unsigned escape = 0;
            for (const char c : text)
            {
                const auto u = static_cast<unsigned char>(c);
                escape |= static_cast<unsigned>(u < 0x20) | static_cast<unsigned>(u >= 0x7F) |
                          static_cast<unsigned>(u == '"') | static_cast<unsigned>(u == '\\');
            }
            if (escape == 0)
            {
                out += '"';
                out += text;
                out += '"';
                return;
            }
        }
        out += value.dump();
    }

    // Appends the value's one-line text to out; false as soon as out holds
    // more than limit characters (what it holds then is of no use).
    static bool flat(const Json& value, std::string& out, std::size_t limit)
    {
        if (value.is_object())
        {
            if (value.empty())
            {
                out += "{}";
                return out.size() <= limit;
            }
            out += "{ ";
            bool first = true;
            for (const auto& [key, member] : value.items())
            {
                out += first ? "" : ", ";
                out += Json(key).dump();
                out += ": ";
                if (out.size() > limit || !flat(member, out, limit))
                {
                    return false;
                }
                first = false;
            }
            out += " }";
        }
        else if (value.is_array())
        {
            out += '[';
            for (std::size_t i = 0; i < value.size(); ++i)
            {
                out += i == 0 ? "" : ", ";
                if (out.size() > limit || !flat(value[i], out, limit))
                {
                    return false;
                }
            }
            out += ']';
        }
        else if (value.is_string() &&
                 value.get_ref<const std::string&>().size() + 2 > limit - std::min(limit, out.size()))
        {
            return false;
        }
        else
        {
            scalar(value, out);
        }
        return out.size() <= limit;
    }

    void value(const Json& json, std::size_t indent, std::size_t column, bool expand)
    {
        if (!json.is_structured())
        {
            scalar(json, m_out);
            return;
        }
        if (json.empty())
        {
            m_out += json.is_object() ? "{}" : "[]";
            return;
        }
        std::string oneLine;
        if (!expand && column < kLineWidth && flat(json, oneLine, kLineWidth - column - 1))
        {
            m_out += oneLine;
            return;
        }
        const bool isObject = json.is_object();
        m_out += isObject ? "{\n" : "[\n";
        const std::string inner(indent + 2, ' ');
        std::size_t remaining = json.size();
        for (const auto& [key, member] : json.items())
        {
            const std::string prefix = isObject ? Json(key).dump() + ": " : "";
            m_out += inner + prefix;
            value(member, indent + 2, inner.size() + prefix.size(), false);
            m_out += --remaining > 0 ? ",\n" : "\n";
        }
        m_out += std::string(indent, ' ') + (isObject ? "}" : "]");
    }

    std::string& m_out;
};

// What a user's rack looks like once it works: the chip selects as
// auto-assign leaves them (each board on its own sub-address of SPI0, decoded
// by A0 and A1), every interrupt output on a GPIO of its own, the JASPER's
// pins clear of those and of the OPAL's conversion start (GPIO0, the ADC
// read's first trigger pin), an OPAL timed interval the driver accepts back
// (1 ms), inputs that read as something, the BERYL's UARTs with their
// loopback wires and another node on its CAN bus sending once a second.
constexpr std::string_view kDefaultRack = R"({
  "host": { "revision": "a02082", "i2cBuses": [1] },
  "boards": [
    { "bus": 1, "id": 0, "type": "OPAL",
      "settings": {
        "ce0": { "used": 19, "pol": 128, "adrId": [23, 24, 25, 28] },
        "ce1": { "used": 35, "pol": 128, "adrId": [23, 24, 25, 28] },
        "irq": { "irq0Used": 1 } },
      "stored": { "timed": { "count": 500, "prescaler": 1, "pin": 0 } },
      "inputs": { "adc": [0.5, 1.0, 1.5, 2.0, 2.5, 3.0, 3.5, 4.0], "convstGpio": 0 } },
    { "bus": 1, "id": 1, "type": "GARNET",
      "settings": {
        "ce0": { "used": 19, "pol": 129, "adrId": [23, 24, 25, 28] },
        "irq": { "irq0Used": 2, "irq1Used": 4 } } },
    { "bus": 1, "id": 2, "type": "JASPER", "slave": {},
      "stored": { "gpio": [4, 16, 18, 17, 20, 21] } },
    { "bus": 1, "id": 3, "type": "BERYL",
      "settings": {
        "ce0": { "used": 19, "pol": 131, "adrId": [23, 24, 25, 28] },
        "ce1": { "used": 35, "pol": 131, "adrId": [23, 24, 25, 28] },
        "irq": { "irq0Used": 8, "irq1Used": 2048 } },
      "loopback": ["A", "B"],
      "canFrames": [ { "id": 291, "data": [1, 2, 3, 4], "atMs": 1000, "everyMs": 1000 } ] }
  ]
}
)";
}  // namespace

RackConfig parseRackConfig(std::string_view text, const std::string& sourceName)
{
    const JsonSource source(text, sourceName, kMaxNesting);
    const Node root(source);
    if (!root.json().is_object())
    {
        root.fail("a rack file holds a JSON object");
    }
    root.expectObject({"host", "boards", "faults"});

    RackConfig config;
    if (auto host = root.find("host"))
    {
        config.host = readHost(*host);
        config.hostAsRead = host->json().dump();
    }
    if (auto boards = root.find("boards"))
    {
        config.boards = readBoards(*boards);
    }
    if (auto faults = root.find("faults"))
    {
        for (const Node& element : faults->elements("an array of fault entries"))
        {
            config.faults.push_back(readFault(element));
        }
        config.faultsAsRead = faults->json().dump();
    }
    return config;
}

std::string formatRackConfig(const RackConfig& config) { return RackFileFormatter().format(config); }

// The file's object by hand, its sections as the printer prints them: "host"
// and "faults" as read, every board at the place it has inside "boards". A
// board never fits on one line, so neither do the boards. The texts are made
// in buffers that stay, so that a long text costs no new memory each time.
const std::string& RackFileFormatter::format(const RackConfig& config)
{
    m_text.assign("{\n");
    const auto section = [&](const char* key, const Json& value) {
        const std::string prefix = std::string("  \"") + key + "\": ";
        m_text += prefix;
        Printer::print(value, 2, prefix.size(), false, m_text);
    };
    if (!config.hostAsRead.empty() || config.host != HostConfig{})
    {
        section("host", config.hostAsRead.empty() ? hostJson(config.host) : Json::parse(config.hostAsRead));
        m_text += ",\n";
    }

    m_boards.resize(config.boards.size());
    m_text += "  \"boards\": [";
    for (std::size_t i = 0; i < config.boards.size(); ++i)
    {
        const BoardState& board = config.boards[i];
        BoardState withoutFlash = board;
        std::array<std::uint64_t, 2> stamps = {withoutFlash.bootloader.program.flash.stamp(), 0};
        withoutFlash.bootloader.program.flash = FlashImage();
        if (withoutFlash.slave)
        {
            stamps[1] = withoutFlash.slave->bootloader.program.flash.stamp();
            withoutFlash.slave->bootloader.program.flash = FlashImage();
        }
        FormattedBoard& formatted = m_boards[i];
        if (formatted.text.empty() || formatted.flashStamps != stamps || !(formatted.board == withoutFlash))
        {
            formatted.text.clear();
            Printer::print(boardJson(board), 4, 4, false, formatted.text);
            formatted.board = std::move(withoutFlash);
            formatted.flashStamps = stamps;
        }
        m_text += i == 0 ? "\n    " : ",\n    ";
        m_text += formatted.text;
    }
    m_text += config.boards.empty() ? "]" : "\n  ]";

    if (!config.faultsAsRead.empty())
    {
        m_text += ",\n";
        section("faults", Json::parse(config.faultsAsRead));
    }
    else if (!config.faults.empty())
    {
        Json faults = Json::array();
        for (const auto& rule : config.faults)
        {
            faults.push_back(faultJson(rule));
        }
        m_text += ",\n";
        section("faults", faults);
    }
    m_text += "\n}\n";
    return m_text;
}

std::string_view defaultRackJson() { return kDefaultRack; }

RackConfig defaultRackConfig() { return parseRackConfig(kDefaultRack, "<default rack>"); }

}  // namespace nimbosim
