/*
 * Converts the JSON description of a rack's boards to BoardState values and back. Reading goes
 * from the array to each board and down to its slave, settings and parts, with absent keys falling
 * back to defaults that often depend on the board's type and id, so those two are read first.
 * Writing uses the same keys and words, so that its output can be read again. Bad input ends in
 * fail or failMust on the node concerned, and the code after such a call relies on it not
 * returning.
 */
#include "Boards/BoardKeys.h"

#include "Boards/BoardTypes.h"
#include "Boards/Types/PartsKeys.h"
#include "Boards/BootloaderKeys.h"
#include "Kernel/Trace.h"

#include <map>
#include <string_view>
#include <utility>
#include <vector>

namespace nimbosim
{
namespace
{
using Json = JsonSource::Json;

constexpr std::uint64_t kMaxBoardId = 15;
// These words are shared by the reading and the writing functions, which must agree on them.
constexpr std::string_view kApplication = "application";
constexpr std::string_view kBootloader = "bootloader";
constexpr std::string_view kNever = "never";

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
    // Only the kind of value is tested here, so that the message can mention names too; the range
    // is checked by the integer call below.
    if (!node.json().is_number())
    {
        node.failMust("a board type name or an integer from 0 to 255");
    }
    return node.integer<std::uint8_t>(0, range::kMaxByte);
}

std::uint8_t readMode(const Node& node)
{
    // A number compares unequal to both words and falls through to the integer case; an unknown
    // word ends in failMust.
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
    return node.integer<std::uint8_t>(0, range::kMaxByte);
}

Firmware readFirmware(const Node& node)
{
    node.expectObject({"version", "date"});
    Firmware firmware;
    // The freshly built Firmware supplies the fallback for each key that is left out.
    firmware.version = memberOr(node, "version", firmware.version,
                                [](const Node& n) { return n.integer<std::uint16_t>(0, range::kMaxWord); });
    firmware.date = memberOr(node, "date", firmware.date, [](const Node& n) { return n.fieldText(kDateLength); });
    return firmware;
}

// Revision, serial, mode and firmware: the keys a board and its slave share.
void readIdentityDetails(const Node& node, Identity& identity)
{
    // Each key falls back to what identity already holds, so callers must put in their default
    // serial before this call, not after it. The type is not read here, because its default
    // differs between a board and a slave.
    identity.revision = memberOr(node, "revision", identity.revision,
                                 [](const Node& n) { return n.integer<std::uint8_t>(0, range::kMaxByte); });
    identity.serial =
        memberOr(node, "serial", identity.serial, [](const Node& n) { return n.fieldText(kSerialLength); });
    identity.mode = memberOr(node, "mode", identity.mode, readMode);
    identity.firmware = memberOr(node, "firmware", identity.firmware, readFirmware);
}

// Pads to two digits for the default serials: id 7 gives "07" and id 12 gives "12".
std::string twoDigits(unsigned id) { return id < 10 ? '0' + std::to_string(id) : std::to_string(id); }

SlaveState readSlave(const Node& node, const BoardState& board)
{
    node.expectObject({"type", "revision", "serial", "mode", "firmware", "replyAfterMs", "bootloader", "program"});
    SlaveState slave;
    slave.identity.type = memberOr(node, "type", kTypeSlaveDevice, readType);
    // Uses the board's type and id, so both must be set in the half-read board passed in. With id
    // 3 the slave's serial ends in "-S03", where the board's own ends in "-03".
    slave.identity.serial = boardTypeLabel(board.identity.type) + "-S" + twoDigits(board.id);
    readIdentityDetails(node, slave.identity);
    // Three cases: no key keeps the default delay of SlaveState, "never" empties the optional, and
    // a number sets it. With an empty optional, Board::requestSlaveInfo schedules no reply.
    if (auto delay = node.find("replyAfterMs"))
    {
        if (delay->json() == kNever)
        {
            slave.replyAfterMs.reset();
        }
        else if (delay->json().is_number())
        {
            slave.replyAfterMs = delay->integer<std::uint32_t>(0, range::kMaxCount);
        }
        else
        {
            delay->failMust("\"never\" or an integer from 0 to " + std::to_string(range::kMaxCount));
        }
    }
    // Needs the mode, so it must follow readIdentityDetails.
    slave.bootloader = readBootloaderKeys(node, slave.identity.mode);
    return slave;
}

// The record arrives filled with defaults and is a copy; the caller has to store the result.
CeRecord readCe(const Node& node, CeRecord record)
{
    node.expectObject({"used", "pol", "adrId"});
    const auto byte = [](const Node& n) { return n.integer<std::uint8_t>(0, range::kMaxByte); };
    record.used = memberOr(node, "used", record.used, byte);
    record.pol = memberOr(node, "pol", record.pol, byte);
    record.adrId = memberOr(node, "adrId", record.adrId, readBytes<4>);
    return record;
}

IrqRecord readIrq(const Node& node, IrqRecord record)
{
    node.expectObject({"irq0Used", "irq1Used", "inControl", "outControl"});
    const auto byte = [](const Node& n) { return n.integer<std::uint8_t>(0, range::kMaxByte); };
    // The two Used fields are 16 bits wide and the two controls 8, hence the separate ranges.
    const auto word = [](const Node& n) { return n.integer<std::uint16_t>(0, range::kMaxWord); };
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
        // Unlike the other records, this one is replaced as a whole; there is no merging of single
        // bytes with the default.
        settings.specific.bytes = readBytes<SpecificRecord::kWireSize>(*specific);
    }
    return settings;
}

BoardState readBoard(const Node& node)
{
    std::vector<std::string_view> keys{"bus",         "id",       "type",       "revision", "serial",   "mode",
                                       "baseAddress", "firmware", "bootloader", "slave",    "settings", "program"};
    // Asked for without a type, since the board's type has not been read yet. The local keeps
    // begin and end on the same container.
    const auto partsKeys = partsBoardKeys();
    keys.insert(keys.end(), partsKeys.begin(), partsKeys.end());
    node.expectObject(keys);
    BoardState board;
    board.bus = node.get("bus").integer<unsigned>(0, range::kMaxBus);
    board.id = node.get("id").integer<unsigned>(0, kMaxBoardId);
    board.identity.type = readType(node.get("type"));
    // A default built from type and id; a "serial" key replaces it in the next call.
    board.identity.serial = boardTypeLabel(board.identity.type) + "-" + twoDigits(board.id);
    readIdentityDetails(node, board.identity);
    board.bootloader = readBootloaderKeys(node, board.identity.mode);
    if (auto base = node.find("baseAddress"))
    {
        board.baseAddress = base->integer<std::uint16_t>(0, range::kMaxSevenBitAddress);
        // The address is the base plus the id, so a base that is valid alone can still go too far:
        // base 0x78 with id 7 gives 0x7f and passes, with id 8 it gives 0x80 and fails.
        if (board.address() > range::kMaxSevenBitAddress)
        {
            base->fail("\"baseAddress\" " + std::to_string(board.baseAddress) + " with id " + std::to_string(board.id) +
                       " gives an address beyond 0x7f");
        }
    }
    if (auto slave = node.find("slave"))
    {
        board.slave = readSlave(*slave, board);
    }
    // Without the key the type's factory settings are taken whole; with it, the same settings are
    // the starting point that the file's values are laid over.
    board.settings = memberOr(node, "settings", factorySettings(board.identity.type),
                              [&](const Node& n) { return readSettings(n, factorySettings(board.identity.type)); });
    board.parts = readParts(node, board.identity.type);
    return board;
}

// --- Writing back ---------------------------------------------------------

Json typeJson(std::uint8_t type)
{
    // The counterpart of readType: a type without a name is written as its number, which readType
    // also accepts.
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

// Leaves out the firmware, although Identity holds it; boardJson adds that itself for the board
// and for the slave.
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

// Writes all fields, even those equal to the factory defaults, so reading them back does not
// depend on what the defaults are.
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

}  // namespace

Json boardJson(const BoardState& board)
{
    Json object = Json::object();
    object["bus"] = board.bus;
    object["id"] = board.id;
    putIdentity(object, board.identity);
    object["baseAddress"] = board.baseAddress;
    object["firmware"] = firmwareJson(board.identity.firmware);
    object["bootloader"] = bootloaderJson(board.bootloader.settings);
    // Without a slave the key is left out, and readBoard then leaves the optional empty.
    if (board.slave)
    {
        Json slave = Json::object();
        putIdentity(slave, board.slave->identity);
        slave["firmware"] = firmwareJson(board.slave->identity.firmware);
        // An empty delay must be written as "never" and not left out, because a missing key reads
        // back as the default delay.
        slave["replyAfterMs"] = board.slave->replyAfterMs ? Json(*board.slave->replyAfterMs) : Json(kNever);
        slave["bootloader"] = bootloaderJson(board.slave->bootloader.settings);
        slave["program"] = programJson(board.slave->bootloader.program);
        object["slave"] = std::move(slave);
    }
    object["settings"] = settingsJson(board.settings);
    object["program"] = programJson(board.bootloader.program);
    // Parts go directly into the board's object, beside its own keys, which is why readBoard adds
    // the parts' keys to its allowed list.
    putParts(object, board.parts);
    return object;
}

std::vector<BoardState> readBoards(const Node& node)
{
    // Kept in the order of the array.
    std::vector<BoardState> boards;
    // The boards seen so far, by bus and id and by bus and address.
    std::map<std::pair<unsigned, unsigned>, Node> ids;
    std::map<std::pair<unsigned, unsigned>, Node> addresses;
    for (const Node& element : node.elements("an array of boards"))
    {
        BoardState board = readBoard(element);
        // The maps hold the earlier Node so that the message can give its position. The bus is
        // part of the key, so boards on different buses may share an id or address.
        if (auto it = ids.find({board.bus, board.id}); it != ids.end())
        {
            element.fail("duplicate board: bus " + std::to_string(board.bus) + ", id " + std::to_string(board.id) +
                         " is already at " + positionText(it->second.position()));
        }
        // Different ids can still meet at one address: base 0x20 with id 3 and base 0x21 with id 2
        // both give 0x23.
        if (auto it = addresses.find({board.bus, board.address()}); it != addresses.end())
        {
            element.fail("bus " + std::to_string(board.bus) + " address " + formatAddress(board.address()) +
                         " is already used by the board at " + positionText(it->second.position()));
        }
        // Both keys are taken from board before it is moved into the result.
        ids.emplace(std::pair(board.bus, board.id), element);
        addresses.emplace(std::pair(board.bus, board.address()), element);
        boards.push_back(std::move(board));
    }
    return boards;
}

}  // namespace nimbosim
