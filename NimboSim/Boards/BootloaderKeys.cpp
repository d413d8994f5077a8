/*
 * Turns the bootloader and program members of a microcontroller's JSON object into a
 * BootloaderState, and turns such settings and programs back into JSON. Reading runs downwards
 * from readBootloaderKeys: memberOr picks out a member and hands its node to a smaller reader,
 * with the value already in the struct as the fallback. Flash contents travel as hexadecimal text:
 * they are decoded and checked run by run on the way in, and taken from the image's own text on
 * the way out. The readers and writers share no table of keys, so a key added to one side must be
 * added to the other by hand.
 */
#include "Boards/BootloaderKeys.h"

#include "Boards/BoardState.h"

#include <string>
#include <vector>

namespace nimbosim
{
namespace
{
using Json = JsonSource::Json;

// Takes both cases, so "3c" and "3C" give the same byte. The -1 lies outside 0 to 15, which lets a
// caller test both digits of a pair before combining them.
int hexDigit(char c)
{
    if (c >= '0' && c <= '9')
    {
        return c - '0';
    }
    if (c >= 'A' && c <= 'F')
    {
        return c - 'A' + 10;
    }
    if (c >= 'a' && c <= 'f')
    {
        return c - 'a' + 10;
    }
    return -1;
}

std::uint32_t count(const Node& n) { return n.integer<std::uint32_t>(0, range::kMaxCount); }
std::uint16_t word(const Node& n) { return n.integer<std::uint16_t>(0, range::kMaxWord); }

// The same seven keys stand in the expectObject list, in the reads below and in bootloaderJson;
// keep the three in step.
BootloaderSettings readBootloaderSettings(const Node& node)
{
    node.expectObject({"version", "date", "writeMs", "startBusyMs", "startNakMs", "writeBusyPolls", "startNakPolls"});
    BootloaderSettings settings;
    settings.version = memberOr(node, "version", settings.version, word);
    settings.date = memberOr(node, "date", settings.date, [](const Node& n) { return n.fieldText(kDateLength); });
    settings.writeMs = memberOr(node, "writeMs", settings.writeMs, count);
    settings.startBusyMs = memberOr(node, "startBusyMs", settings.startBusyMs, count);
    settings.startNakMs = memberOr(node, "startNakMs", settings.startNakMs, count);
    settings.writeBusyPolls = memberOr(node, "writeBusyPolls", settings.writeBusyPolls, count);
    settings.startNakPolls = memberOr(node, "startNakPolls", settings.startNakPolls, count);
    return settings;
}

AppHeader readHeader(const Node& node)
{
    node.expectObject({"appSize", "appCrc", "appStart", "appSignature"});
    AppHeader header;
    header.appSize = memberOr(node, "appSize", header.appSize, word);
    header.appCrc = memberOr(node, "appCrc", header.appCrc, word);
    header.appStart = memberOr(node, "appStart", header.appStart, count);
    header.appSignature = memberOr(node, "appSignature", header.appSignature, count);
    return header;
}

// Decodes two digits per byte, high digit first: "0aFF" becomes 0x0A, 0xFF. An empty text is
// refused, so a flash run always holds at least one byte. The code relies on failMust not
// returning, because the steps after each check take it as passed.
std::vector<std::uint8_t> readHexText(const Node& node)
{
    const std::string expected = "a text of hexadecimal digits, two per byte";
    if (!node.json().is_string())
    {
        node.failMust(expected);
    }
    const auto& text = node.json().get_ref<const std::string&>();
    if (text.empty() || text.size() % 2 != 0)
    {
        node.failMust(expected);
    }
    std::vector<std::uint8_t> bytes(text.size() / 2);
    for (std::size_t i = 0; i < bytes.size(); ++i)
    {
        const int high = hexDigit(text[2 * i]);
        const int low = hexDigit(text[2 * i + 1]);
        if (high < 0 || low < 0)
        {
            node.failMust(expected);
        }
        // Both digits are known to be 0 to 15 here: '3' and 'C' give 3 * 16 + 12 = 0x3C.
        bytes[i] = static_cast<std::uint8_t>(high << 4 | low);
    }
    return bytes;
}

// Runs in address order that do not overlap, each inside the window.
FlashImage readFlash(const Node& node)
{
    FlashImage flash;
    // The lowest address the next run may start at; it moves to the byte after each run once that
    // run is stored.
    std::uint32_t end = FlashImage::kStart;
    for (const Node& run : node.elements("an array of {\"address\", \"data\"} runs"))
    {
        run.expectObject({"address", "data"});
        const Node addressNode = run.get("address");
        const auto address = addressNode.integer<std::uint32_t>(FlashImage::kStart, FlashImage::kEnd - 1);
        // Starting exactly at the end is allowed: after 4 bytes at address A, the next run may
        // start at A + 4 but not at A + 3.
        if (address < end)
        {
            addressNode.fail("flash runs must be in address order and must not overlap: this one starts before " +
                             std::to_string(end));
        }
        const Node dataNode = run.get("data");
        const auto bytes = readHexText(dataNode);
        // The address was limited on its own above; only now, with the length known, can the run's
        // far end be checked. It must come before the write, which throws an error without a
        // position in the file.
        if (!FlashImage::contains(address, bytes.size()))
        {
            dataNode.fail("the run goes past the application window's end at 65535");
        }
        flash.write(address, bytes);
        end = address + static_cast<std::uint32_t>(bytes.size());
    }
    return flash;
}

// The mode is passed down only for the check of "valid" against a running application; it is not
// stored in the program.
ProgramState readProgram(const Node& node, std::uint8_t mode)
{
    node.expectObject({"valid", "header", "fuses", "flash"});
    ProgramState program;
    if (auto valid = node.find("valid"))
    {
        program.valid = readFlag(*valid);
        if (!program.valid && mode == kModeApplication)
        {
            valid->fail(
                "an application that is not valid never runs: its microcontroller's \"mode\" must be "
                "\"bootloader\"");
        }
    }
    program.header = memberOr(node, "header", program.header, readHeader);
    // The lambda fixes the number of words and their upper limit, which memberOr has no way to
    // pass on.
    program.fuses = memberOr(node, "fuses", program.fuses,
                             [](const Node& n) { return readIntegers<std::uint16_t, kFuseWords>(n, range::kMaxWord); });
    if (auto flash = node.find("flash"))
    {
        program.flash = readFlash(*flash);
    }
    return program;
}
}  // namespace

// Starts from a default state, so an object with neither key yields the defaults of
// BootloaderState.
BootloaderState readBootloaderKeys(const Node& object, std::uint8_t mode)
{
    BootloaderState state;
    state.settings = memberOr(object, "bootloader", state.settings, readBootloaderSettings);
    state.program = memberOr(object, "program", state.program, [&](const Node& n) { return readProgram(n, mode); });
    return state;
}

Json bootloaderJson(const BootloaderSettings& settings)
{
    Json object = Json::object();
    object["version"] = settings.version;
    object["date"] = settings.date;
    object["writeMs"] = settings.writeMs;
    object["startBusyMs"] = settings.startBusyMs;
    object["startNakMs"] = settings.startNakMs;
    object["writeBusyPolls"] = settings.writeBusyPolls;
    object["startNakPolls"] = settings.startNakPolls;
    return object;
}

// Writes the shape readProgram accepts. The flash may come out differently from how it was read:
// touching runs have been joined into one, and the digits are upper case.
Json programJson(const ProgramState& program)
{
    Json header = Json::object();
    header["appSize"] = program.header.appSize;
    header["appCrc"] = program.header.appCrc;
    header["appStart"] = program.header.appStart;
    header["appSignature"] = program.header.appSignature;
    Json flash = Json::array();
    for (const FlashImage::Run& run : program.flash.runs())
    {
        Json entry = Json::object();
        entry["address"] = run.address;
        // hexText gives a view into the image, so the text is copied for the JSON to own.
        entry["data"] = std::string(program.flash.hexText(run));
        flash.push_back(std::move(entry));
    }
    Json object = Json::object();
    object["valid"] = program.valid;
    object["header"] = std::move(header);
    object["fuses"] = program.fuses;
    object["flash"] = std::move(flash);
    return object;
}

}  // namespace nimbosim
