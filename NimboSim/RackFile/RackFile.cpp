#include "RackFile/RackFile.h"

#include "Boards/BoardKeys.h"
#include "Host/HostKeys.h"
#include "Kernel/FaultKeys.h"
#include "RackFile/JsonNode.h"
#include "RackFile/JsonSource.h"

#include <string>
#include <utility>

namespace nimbosim
{
namespace
{
using Json = JsonSource::Json;

// The deepest value the file holds today is an element of a chip-select
// record's "adrId": inside the root, "boards", the board, "settings", "ce0"
// and "adrId", six levels of arrays and objects. Ten leave room for keys to
// come (a slave's firmware image: "firmware", its "program", a "flash" array
// of blocks with their bytes) and keep a hostile file from nesting without end.
constexpr std::size_t kMaxNesting = 10;

// Pretty-prints with two-space indentation, keeping any object or array that
// fits on its line on one line, so records read like the documentation.
class Printer
{
public:
    std::string print(const Json& root)
    {
        m_out.clear();
        value(root, 0, 0, true);
        m_out += '\n';
        return m_out;
    }

private:
    static constexpr std::size_t kLineWidth = 100;

    static std::string flat(const Json& value)
    {
        if (value.is_object())
        {
            if (value.empty())
            {
                return "{}";
            }
            std::string text = "{ ";
            bool first = true;
            for (const auto& [key, member] : value.items())
            {
                text += (first ? "" : ", ") + Json(key).dump() + ": " + flat(member);
                first = false;
            }
            return text + " }";
        }
        if (value.is_array())
        {
            std::string text = "[";
            for (std::size_t i = 0; i < value.size(); ++i)
            {
                text += (i == 0 ? "" : ", ") + flat(value[i]);
            }
            return text + "]";
        }
        return value.dump();
    }

    void value(const Json& json, std::size_t indent, std::size_t column, bool expand)
    {
        std::string oneLine = flat(json);
        if (!json.is_structured() || json.empty() || (!expand && column + oneLine.size() < kLineWidth))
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

    std::string m_out;
};

constexpr std::string_view kDefaultRack = R"({
  "host": { "revision": "a02082", "i2cBuses": [1] },
  "boards": [
    { "bus": 1, "id": 0, "type": "OPAL" },
    { "bus": 1, "id": 1, "type": "GARNET" },
    { "bus": 1, "id": 2, "type": "JASPER", "slave": {} },
    { "bus": 1, "id": 3, "type": "BERYL" }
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

std::string formatRackConfig(const RackConfig& config)
{
    Json root = Json::object();
    if (!config.hostAsRead.empty())
    {
        root["host"] = Json::parse(config.hostAsRead);
    }
    else if (config.host != HostConfig{})
    {
        root["host"] = hostJson(config.host);
    }
    root["boards"] = boardsJson(config.boards);
    if (!config.faultsAsRead.empty())
    {
        root["faults"] = Json::parse(config.faultsAsRead);
    }
    else if (!config.faults.empty())
    {
        Json faults = Json::array();
        for (const auto& rule : config.faults)
        {
            faults.push_back(faultJson(rule));
        }
        root["faults"] = std::move(faults);
    }
    return Printer().print(root);
}

std::string_view defaultRackJson() { return kDefaultRack; }

RackConfig defaultRackConfig() { return parseRackConfig(kDefaultRack, "<default rack>"); }

}  // namespace nimbosim
