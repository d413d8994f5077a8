/*
 * Turns a BERYL's port settings into JSON and back. readBerylPorts starts from default ports and
 * replaces what the board object gives, passing each key to a reader that checks the values and
 * fails at the node at fault. putBerylPorts goes the other way through the same name tables, so a
 * text and its index match in both directions.
 */
#include "Boards/Types/BerylPortKeys.h"

#include <linux/can.h>

#include <algorithm>
#include <string>
#include <string_view>

namespace nimbosim
{
namespace
{
using Json = JsonSource::Json;

constexpr std::array<std::string_view, kBerylUarts> kUartNames = {"A", "B"};
// The order is part of the code: a name's position is the CanLink value it stands for, cast from
// index to enum in readLinks and back in putBerylPorts.
constexpr std::array<std::string_view, 3> kLinkNames = {"up", "down", "missing"};

// The index of a text among names, for a key whose value is one of them.
template <std::size_t N>
std::size_t readChoice(const Node& node, const std::array<std::string_view, N>& names, const std::string& expected)
{
    if (node.json().is_string())
    {
        const auto text = node.json().get<std::string>();
        if (const auto it = std::find(names.begin(), names.end(), text); it != names.end())
        {
            return static_cast<std::size_t>(it - names.begin());
        }
    }
    // Reached by a value that is no string as well as by an unknown text; the function has no
    // result to give here, so this call must not return.
    node.failMust(expected);
}

std::array<bool, kBerylUarts> readLoopback(const Node& node)
{
    std::array<bool, kBerylUarts> fitted{};
    for (const Node& element : node.elements("an array of UARTs, \"A\" or \"B\""))
    {
        const auto uart = readChoice(element, kUartNames, "\"A\" or \"B\"");
        // A repeated UART would set the same flag again and go unnoticed, so it is refused: ["A",
        // "A"] fails at its second element.
        if (fitted[uart])
        {
            element.fail("UART " + std::string(kUartNames[uart]) + " is listed twice");
        }
        fitted[uart] = true;
    }
    return fitted;
}

std::array<CanLink, kBerylCanControllers> readLinks(const Node& node)
{
    // The loop below indexes one element per controller, so it relies on readElements for that
    // count.
    const auto elements = readElements(node, kBerylCanControllers, "interface states, \"up\", \"down\" or \"missing\"");
    std::array<CanLink, kBerylCanControllers> links{};
    for (std::size_t i = 0; i < links.size(); ++i)
    {
        links[i] = static_cast<CanLink>(readChoice(elements[i], kLinkNames, "\"up\", \"down\" or \"missing\""));
    }
    return links;
}

ScheduledCanFrame readFrame(const Node& node)
{
    node.expectObject({"id", "extended", "remote", "data", "length", "atMs", "everyMs"});
    ScheduledCanFrame scheduled;
    CanFrame& frame = scheduled.frame;
    const bool extended = memberOr(node, "extended", false, readFlag);
    const bool remote = memberOr(node, "remote", false, readFlag);
    const Node id = node.get("id");
    // The extended flag is read before the id because it sets the id's upper limit: 0x7FF for a
    // standard frame, 0x1FFFFFFF for an extended one. The flags then go in the top bits of the
    // same word, so id 0x123 becomes 0x80000123 when extended and 0x40000123 when a standard
    // remote frame.
    frame.idWord = id.integer<std::uint32_t>(0, extended ? CAN_EFF_MASK : CAN_SFF_MASK) |
                   (extended ? CAN_EFF_FLAG : 0U) | (remote ? CAN_RTR_FLAG : 0U);
    if (remote)
    {
        // A remote frame asks for data: it has a length and no bytes.
        if (node.find("data"))
        {
            node.failAtKey("data", "a remote frame has no \"data\"; give its \"length\"");
        }
        frame.length = memberOr(node, "length", std::uint8_t{0},
                                [](const Node& n) { return n.integer<std::uint8_t>(0, CAN_MAX_DLEN); });
    }
    else
    {
        if (node.find("length"))
        {
            node.failAtKey("length", "\"length\" is for remote frames; a data frame's is that of its \"data\"");
        }
        if (auto data = node.find("data"))
        {
            const auto bytes = data->elements("an array of at most 8 integers from 0 to 255");
            // Checked before the length is narrowed to a byte, where 256 elements would turn into
            // 0, and before the copy into the frame's data.
            if (bytes.size() > CAN_MAX_DLEN)
            {
                data->failMust("an array of at most 8 integers from 0 to 255");
            }
            frame.length = static_cast<std::uint8_t>(bytes.size());
            for (std::size_t i = 0; i < bytes.size(); ++i)
            {
                frame.data[i] = bytes[i].integer<std::uint8_t>(0, range::kMaxByte);
            }
        }
    }
    scheduled.atMs = memberOr(node, "atMs", 0U, [](const Node& n) { return n.integer<std::uint32_t>(0, range::kMaxCount); });
    // Starts at 1, so a period of zero cannot be given; leaving the key out is the way to have no
    // period.
    if (auto every = node.find("everyMs"))
    {
        scheduled.everyMs = every->integer<std::uint32_t>(1, range::kMaxCount);
    }
    return scheduled;
}

Json frameJson(const ScheduledCanFrame& scheduled)
{
    const CanFrame& frame = scheduled.frame;
    const bool extended = (frame.idWord & CAN_EFF_FLAG) != 0;
    const bool remote = (frame.idWord & CAN_RTR_FLAG) != 0;
    Json object = Json::object();
    // Takes the flag bits off again, so 0x80000123 is written as id 0x123 with "extended" true.
    object["id"] = frame.idWord & (extended ? CAN_EFF_MASK : CAN_SFF_MASK);
    object["extended"] = extended;
    object["remote"] = remote;
    // Writes only the key that suits the kind of frame, since readFrame refuses "data" on a remote
    // frame and "length" on a data frame.
    if (remote)
    {
        object["length"] = frame.length;
    }
    else
    {
        object["data"] = std::vector<std::uint8_t>(frame.data.begin(), frame.data.begin() + frame.length);
    }
    object["atMs"] = scheduled.atMs;
    // Left out when there is no period, because readFrame accepts no number that means none.
    if (scheduled.everyMs)
    {
        object["everyMs"] = *scheduled.everyMs;
    }
    return object;
}
}  // namespace

BerylPorts readBerylPorts(const Node& board)
{
    BerylPorts ports;
    ports.loopback = memberOr(board, "loopback", ports.loopback, readLoopback);
    ports.can = memberOr(board, "can", ports.can, readLinks);
    if (auto frames = board.find("canFrames"))
    {
        for (const Node& element : frames->elements("an array of frames"))
        {
            ports.canFrames.push_back(readFrame(element));
        }
    }
    return ports;
}

void putBerylPorts(Json& board, const BerylPorts& ports)
{
    Json loopback = Json::array();
    for (std::size_t uart = 0; uart < kBerylUarts; ++uart)
    {
        // Flags become a list of names: with only the second one set, the array is ["B"], and with
        // none set it is empty but still written.
        if (ports.loopback[uart])
        {
            loopback.push_back(kUartNames[uart]);
        }
    }
    Json links = Json::array();
    for (const CanLink link : ports.can)
    {
        links.push_back(kLinkNames[static_cast<std::size_t>(link)]);
    }
    Json frames = Json::array();
    for (const auto& frame : ports.canFrames)
    {
        frames.push_back(frameJson(frame));
    }
    board["loopback"] = std::move(loopback);
    board["can"] = std::move(links);
    board["canFrames"] = std::move(frames);
}

}  // namespace nimbosim
