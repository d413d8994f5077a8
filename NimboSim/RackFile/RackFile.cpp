#include "RackFile/RackFile.h"

#include "Boards/BoardTypes.h"
#include "Kernel/Errno.h"
#include "RackFile/JsonSource.h"
#include "RackFile/RackError.h"
#include "Kernel/Trace.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdint>
#include <initializer_list>
#include <limits>
#include <map>
#include <optional>
#include <utility>

namespace nimbosim
{
namespace
{
using Json = JsonSource::Json;

constexpr std::uint64_t kMaxBus = 255;
constexpr std::uint64_t kMaxBoardId = 15;
constexpr std::uint64_t kMaxSevenBitAddress = 0x7F;
constexpr std::uint64_t kMaxTenBitAddress = 0x3FF;
constexpr std::uint64_t kMaxByte = 0xFF;
constexpr std::uint64_t kMaxWord = 0xFFFF;
constexpr std::uint64_t kMaxCount = std::numeric_limits<std::uint32_t>::max();
constexpr std::string_view kApplication = "application";
constexpr std::string_view kBootloader = "bootloader";
constexpr std::string_view kNever = "never";
constexpr std::string_view kShort = "short";

std::string inQuotes(std::string_view text) { return '"' + std::string(text) + '"'; }

std::string positionText(TextPosition position)
{
    return std::to_string(position.line) + ":" + std::to_string(position.column);
}

// A value of the rack file with what it takes to report a problem at it. Its
// label names it in messages: "bus" for a member, element 2 of "adrId" for an
// array element.
class Node
{
public:
    Node(const JsonSource& source, const Json& json, std::string pointer, std::string label)
        : m_source(&source), m_json(&json), m_pointer(std::move(pointer)), m_label(std::move(label))
    {
    }

    const Json& json() const { return *m_json; }
    TextPosition position() const { return m_source->valuePosition(m_pointer); }

    [[noreturn]] void fail(const std::string& message) const { m_source->fail(position(), message); }
    [[noreturn]] void failMust(const std::string& expected) const { fail(m_label + " must be " + expected); }
    [[noreturn]] void failAtKey(std::string_view key, const std::string& message) const
    {
        m_source->fail(m_source->keyPosition(childPointer(m_pointer, key)), message);
    }

    // An object whose keys are all among the allowed ones.
    void expectObject(std::initializer_list<std::string_view> allowed) const
    {
        if (!json().is_object())
        {
            failMust("an object");
        }
        for (const auto& [key, value] : json().items())
        {
            if (std::find(allowed.begin(), allowed.end(), key) == allowed.end())
            {
                failAtKey(key, "unknown key " + inQuotes(key));
            }
        }
    }

    std::optional<Node> find(std::string_view key) const
    {
        auto it = json().find(key);
        if (it == json().end())
        {
            return std::nullopt;
        }
        return Node(*m_source, *it, childPointer(m_pointer, key), inQuotes(key));
    }

    Node get(std::string_view key) const
    {
        auto member = find(key);
        if (!member)
        {
            fail("missing key " + inQuotes(key));
        }
        return *member;
    }

    // The elements of an array; what names the expected array in the
    // message when the value is something else.
    std::vector<Node> elements(const std::string& what) const
    {
        if (!json().is_array())
        {
            failMust(what);
        }
        std::vector<Node> nodes;
        for (std::size_t i = 0; i < json().size(); ++i)
        {
            nodes.emplace_back(*m_source, json()[i], childPointer(m_pointer, i),
                               "element " + std::to_string(i) + " of " + m_label);
        }
        return nodes;
    }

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
    std::string fieldText(std::size_t maxLength) const
    {
        if (!json().is_string())
        {
            failMust("a text");
        }
        auto text = json().get<std::string>();
        if (!std::all_of(text.begin(), text.end(), [](char c) { return c >= 0x20 && c <= 0x7E; }))
        {
            failMust("printable ASCII");
        }
        if (text.size() > maxLength)
        {
            fail(m_label + " is longer than " + std::to_string(maxLength) + " characters");
        }
        return text;
    }

private:
    const JsonSource* m_source;
    const Json* m_json;
    std::string m_pointer;
    std::string m_label;
};

template <typename T, typename Read>
T memberOr(const Node& object, std::string_view key, T fallback, Read read)
{
    if (auto member = object.find(key))
    {
        return read(*member);
    }
    return fallback;
}

template <std::size_t N>
std::array<std::uint8_t, N> readBytes(const Node& node)
{
    const std::string expected = "an array of " + std::to_string(N) + " integers from 0 to 255";
    const auto elements = node.elements(expected);
    if (elements.size() != N)
    {
        node.failMust(expected);
    }
    std::array<std::uint8_t, N> bytes{};
    for (std::size_t i = 0; i < N; ++i)
    {
        bytes[i] = elements[i].integer<std::uint8_t>(0, kMaxByte);
    }
    return bytes;
}

std::uint8_t readType(const Node& node)
{
    if (node.json().is_string())
    {
        const auto name = node.json().get<std::string>();
        if (auto type = boardTypeFromName(name))
        {
            return *type;
        }
        node.fail("unknown board type " + inQuotes(name));
    }
    if (!node.json().is_number())
    {
        node.failMust("a board type name or an integer from 0 to 255");
    }
    return node.integer<std::uint8_t>(0, kMaxByte);
}

std::uint8_t readMode(const Node& node)
{
    if (node.json() == kApplication)
    {
        return kModeApplication;
    }
    if (node.json() == kBootloader)
    {
        return kModeBootloader;
    }
    if (!node.json().is_number())
    {
        node.failMust("\"application\", \"bootloader\" or an integer from 0 to 255");
    }
    return node.integer<std::uint8_t>(0, kMaxByte);
}

Firmware readFirmware(const Node& node)
{
    node.expectObject({"version", "date"});
    Firmware firmware;
    firmware.version = memberOr(node, "version", firmware.version,
                                [](const Node& n) { return n.integer<std::uint16_t>(0, kMaxWord); });
    firmware.date = memberOr(node, "date", firmware.date, [](const Node& n) { return n.fieldText(kDateLength); });
    return firmware;
}

// Revision, serial, mode and firmware: the keys a board and its slave share.
void readIdentityDetails(const Node& node, Identity& identity)
{
    identity.revision = memberOr(node, "revision", identity.revision,
                                 [](const Node& n) { return n.integer<std::uint8_t>(0, kMaxByte); });
    identity.serial =
        memberOr(node, "serial", identity.serial, [](const Node& n) { return n.fieldText(kSerialLength); });
    identity.mode = memberOr(node, "mode", identity.mode, readMode);
    identity.firmware = memberOr(node, "firmware", identity.firmware, readFirmware);
}

std::string twoDigits(unsigned id) { return id < 10 ? '0' + std::to_string(id) : std::to_string(id); }

SlaveState readSlave(const Node& node, const BoardState& board)
{
    node.expectObject({"type", "revision", "serial", "mode", "firmware", "replyAfterMs"});
    SlaveState slave;
    slave.identity.type = memberOr(node, "type", kTypeSlaveDevice, readType);
    slave.identity.serial = boardTypeLabel(board.identity.type) + "-S" + twoDigits(board.id);
    readIdentityDetails(node, slave.identity);
    if (auto delay = node.find("replyAfterMs"))
    {
        if (delay->json() == kNever)
        {
            slave.replyAfterMs.reset();
        }
        else if (delay->json().is_number())
        {
            slave.replyAfterMs = delay->integer<std::uint32_t>(0, kMaxCount);
        }
        else
        {
            delay->failMust("\"never\" or an integer from 0 to " + std::to_string(kMaxCount));
        }
    }
    return slave;
}

CeRecord readCe(const Node& node, CeRecord record)
{
    node.expectObject({"used", "pol", "adrId"});
    const auto byte = [](const Node& n) { return n.integer<std::uint8_t>(0, kMaxByte); };
    record.used = memberOr(node, "used", record.used, byte);
    record.pol = memberOr(node, "pol", record.pol, byte);
    record.adrId = memberOr(node, "adrId", record.adrId, readBytes<4>);
    return record;
}

IrqRecord readIrq(const Node& node, IrqRecord record)
{
    node.expectObject({"irq0Used", "irq1Used", "inControl", "outControl"});
    const auto byte = [](const Node& n) { return n.integer<std::uint8_t>(0, kMaxByte); };
    const auto word = [](const Node& n) { return n.integer<std::uint16_t>(0, kMaxWord); };
    record.irq0Used = memberOr(node, "irq0Used", record.irq0Used, word);
    record.irq1Used = memberOr(node, "irq1Used", record.irq1Used, word);
    record.inControl = memberOr(node, "inControl", record.inControl, byte);
    record.outControl = memberOr(node, "outControl", record.outControl, byte);
    return record;
}

// A record left out keeps the type's factory default; so does a field left
// out of a record.
BoardSettings readSettings(const Node& node, BoardSettings settings)
{
    node.expectObject({"ce0", "ce1", "irq", "specific"});
    if (auto ce0 = node.find("ce0"))
    {
        settings.ce0 = readCe(*ce0, settings.ce0);
    }
    if (auto ce1 = node.find("ce1"))
    {
        settings.ce1 = readCe(*ce1, settings.ce1);
    }
    if (auto irq = node.find("irq"))
    {
        settings.irq = readIrq(*irq, settings.irq);
    }
    if (auto specific = node.find("specific"))
    {
        settings.specific.bytes = readBytes<SpecificRecord::kWireSize>(*specific);
    }
    return settings;
}

BoardState readBoard(const Node& node)
{
    node.expectObject(
        {"bus", "id", "type", "revision", "serial", "mode", "baseAddress", "firmware", "slave", "settings"});
    BoardState board;
    board.bus = node.get("bus").integer<unsigned>(0, kMaxBus);
    board.id = node.get("id").integer<unsigned>(0, kMaxBoardId);
    board.identity.type = readType(node.get("type"));
    board.identity.serial = boardTypeLabel(board.identity.type) + "-" + twoDigits(board.id);
    readIdentityDetails(node, board.identity);
    if (auto base = node.find("baseAddress"))
    {
        board.baseAddress = base->integer<std::uint16_t>(0, kMaxSevenBitAddress);
        if (board.address() > kMaxSevenBitAddress)
        {
            base->fail("\"baseAddress\" " + std::to_string(board.baseAddress) + " with id " + std::to_string(board.id) +
                       " gives an address beyond 0x7f");
        }
    }
    if (auto slave = node.find("slave"))
    {
        board.slave = readSlave(*slave, board);
    }
    board.settings = memberOr(node, "settings", factorySettings(board.identity.type),
                              [&](const Node& n) { return readSettings(n, factorySettings(board.identity.type)); });
    return board;
}

std::vector<BoardState> readBoards(const Node& node)
{
    std::vector<BoardState> boards;
    std::map<std::pair<unsigned, unsigned>, TextPosition> ids;
    std::map<std::pair<unsigned, unsigned>, TextPosition> addresses;
    for (const Node& element : node.elements("an array of boards"))
    {
        BoardState board = readBoard(element);
        if (auto it = ids.find({board.bus, board.id}); it != ids.end())
        {
            element.fail("duplicate board: bus " + std::to_string(board.bus) + ", id " + std::to_string(board.id) +
                         " is already at " + positionText(it->second));
        }
        if (auto it = addresses.find({board.bus, board.address()}); it != addresses.end())
        {
            element.fail("bus " + std::to_string(board.bus) + " address " + formatAddress(board.address()) +
                         " is already used by the board at " + positionText(it->second));
        }
        ids.emplace(std::pair(board.bus, board.id), element.position());
        addresses.emplace(std::pair(board.bus, board.address()), element.position());
        boards.push_back(std::move(board));
    }
    return boards;
}

HostConfig readHost(const Node& node)
{
    node.expectObject({"revision", "i2cBuses", "i2cClaimed"});
    HostConfig host;
    if (auto revision = node.find("revision"))
    {
        const std::string expected = "a hexadecimal text of 1 to 8 digits";
        if (!revision->json().is_string())
        {
            revision->failMust(expected);
        }
        auto text = revision->json().get<std::string>();
        if (text.empty() || text.size() > 8 ||
            !std::all_of(text.begin(), text.end(), [](char c) { return std::isxdigit(static_cast<unsigned char>(c)); }))
        {
            revision->failMust(expected);
        }
        host.revision = std::move(text);
    }
    if (auto buses = node.find("i2cBuses"))
    {
        host.i2cBuses.clear();
        for (const Node& element : buses->elements("an array of bus numbers"))
        {
            const auto bus = element.integer<unsigned>(0, kMaxBus);
            if (std::find(host.i2cBuses.begin(), host.i2cBuses.end(), bus) != host.i2cBuses.end())
            {
                element.fail("bus " + std::to_string(bus) + " is listed twice");
            }
            host.i2cBuses.push_back(bus);
        }
    }
    if (auto claimed = node.find("i2cClaimed"))
    {
        for (const Node& element : claimed->elements("an array of {\"bus\", \"address\"} objects"))
        {
            element.expectObject({"bus", "address"});
            host.i2cClaimed.push_back({element.get("bus").integer<unsigned>(0, kMaxBus),
                                       element.get("address").integer<std::uint16_t>(0, kMaxSevenBitAddress)});
        }
    }
    return host;
}

FaultRule readFault(const Node& node)
{
    node.expectObject({"bus", "address", "op", "register", "error", "skip", "times"});
    FaultRule rule;
    if (auto bus = node.find("bus"))
    {
        rule.bus = bus->integer<unsigned>(0, kMaxBus);
    }
    if (auto address = node.find("address"))
    {
        rule.address = address->integer<std::uint16_t>(0, kMaxTenBitAddress);
    }
    if (auto op = node.find("op"))
    {
        rule.op = op->json().is_string() ? busOpFromName(op->json().get<std::string>()) : std::nullopt;
        if (!rule.op)
        {
            op->failMust("one of \"open\", \"slave\", \"read\", \"write\"");
        }
    }
    if (auto reg = node.find("register"))
    {
        rule.reg = reg->integer<std::uint8_t>(0, kMaxByte);
    }

    const Node error = node.get("error");
    if (!error.json().is_string())
    {
        error.failMust("an errno name or \"short\"");
    }
    const auto name = error.json().get<std::string>();
    if (name != kShort)
    {
        const auto value = errnoFromName(name);
        if (!value)
        {
            error.fail("unknown errno name " + inQuotes(name));
        }
        rule.error = *value;
    }

    rule.skip = memberOr(node, "skip", 0U, [](const Node& n) { return n.integer<unsigned>(0, kMaxCount); });
    if (auto times = node.find("times"))
    {
        rule.times = times->integer<unsigned>(0, kMaxCount);
    }

    // Refuse entries that could never match what they say.
    const bool noRegister = rule.op == BusOp::Open || rule.op == BusOp::Slave;
    if (rule.op == BusOp::Open && rule.address)
    {
        node.failAtKey("address", "\"address\" does not apply to \"op\": \"open\"");
    }
    if (noRegister && rule.reg)
    {
        node.failAtKey("register", "\"register\" does not apply to \"op\": " + inQuotes(busOpName(*rule.op)));
    }
    if (noRegister && rule.isShort())
    {
        error.fail("\"short\" applies to \"read\" and \"write\" only");
    }
    return rule;
}

// --- Writing back ---------------------------------------------------------

Json typeJson(std::uint8_t type)
{
    if (auto name = boardTypeName(type))
    {
        return std::string(*name);
    }
    return type;
}

Json modeJson(std::uint8_t mode)
{
    if (mode == kModeApplication)
    {
        return kApplication;
    }
    if (mode == kModeBootloader)
    {
        return kBootloader;
    }
    return mode;
}

void putIdentity(Json& object, const Identity& identity)
{
    object["type"] = typeJson(identity.type);
    object["revision"] = identity.revision;
    object["serial"] = identity.serial;
    object["mode"] = modeJson(identity.mode);
}

Json firmwareJson(const Firmware& firmware)
{
    Json object = Json::object();
    object["version"] = firmware.version;
    object["date"] = firmware.date;
    return object;
}

Json ceJson(const CeRecord& record)
{
    Json object = Json::object();
    object["used"] = record.used;
    object["pol"] = record.pol;
    object["adrId"] = record.adrId;
    return object;
}

Json settingsJson(const BoardSettings& settings)
{
    Json irq = Json::object();
    irq["irq0Used"] = settings.irq.irq0Used;
    irq["irq1Used"] = settings.irq.irq1Used;
    irq["inControl"] = settings.irq.inControl;
    irq["outControl"] = settings.irq.outControl;
    Json object = Json::object();
    object["ce0"] = ceJson(settings.ce0);
    object["ce1"] = ceJson(settings.ce1);
    object["irq"] = std::move(irq);
    object["specific"] = settings.specific.bytes;
    return object;
}

Json boardJson(const BoardState& board)
{
    Json object = Json::object();
    object["bus"] = board.bus;
    object["id"] = board.id;
    putIdentity(object, board.identity);
    object["baseAddress"] = board.baseAddress;
    object["firmware"] = firmwareJson(board.identity.firmware);
    if (board.slave)
    {
        Json slave = Json::object();
        putIdentity(slave, board.slave->identity);
        slave["firmware"] = firmwareJson(board.slave->identity.firmware);
        slave["replyAfterMs"] = board.slave->replyAfterMs ? Json(*board.slave->replyAfterMs) : Json(kNever);
        object["slave"] = std::move(slave);
    }
    object["settings"] = settingsJson(board.settings);
    return object;
}

// For a rack made in code rather than read from a file.
Json hostJson(const HostConfig& host)
{
    Json object = Json::object();
    if (host.revision)
    {
        object["revision"] = *host.revision;
    }
    object["i2cBuses"] = host.i2cBuses;
    if (!host.i2cClaimed.empty())
    {
        Json claimed = Json::array();
        for (const auto& entry : host.i2cClaimed)
        {
            claimed.push_back({{"bus", entry.bus}, {"address", entry.address}});
        }
        object["i2cClaimed"] = std::move(claimed);
    }
    return object;
}

Json faultJson(const FaultRule& rule)
{
    Json object = Json::object();
    if (rule.bus)
    {
        object["bus"] = *rule.bus;
    }
    if (rule.address)
    {
        object["address"] = *rule.address;
    }
    if (rule.op)
    {
        object["op"] = busOpName(*rule.op);
    }
    if (rule.reg)
    {
        object["register"] = *rule.reg;
    }
    object["error"] = rule.isShort() ? std::string(kShort) : errnoName(rule.error);
    object["skip"] = rule.skip;
    if (rule.times)
    {
        object["times"] = *rule.times;
    }
    return object;
}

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
    const JsonSource source(text, sourceName);
    const Node root(source, source.root(), "", "the rack file");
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
    Json boards = Json::array();
    for (const auto& board : config.boards)
    {
        boards.push_back(boardJson(board));
    }
    root["boards"] = std::move(boards);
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
