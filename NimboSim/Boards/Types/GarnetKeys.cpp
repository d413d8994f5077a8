// A GARNET's sections of the rack file: nothing stored; the expanders'
// registers in "running"; the levels at its inputs and the loads on its
// outputs in "inputs".
#include "Boards/Types/Garnet.h"
#include "Boards/Types/PartsKeys.h"

#include <string>
#include <vector>

namespace nimbosim
{
namespace
{
using Json = JsonSource::Json;

// An expander's register as a key of the rack file: "IODIRA", ..., "IOCON".
struct RegisterKey
{
    std::string name;
    ExpanderRegister kind;
    unsigned port;
};

// Built once, on the first call, in the order of the enum: two keys for each of nine paired
// registers and one for IOCON, 19 in all. GPIO gets no key because it keeps no byte of its own:
// reads work it out from the pins and writes land in OLAT. INTF and INTCAP are included, so a
// pending interrupt and its captured port are kept too.
const std::vector<RegisterKey>& registerKeys()
{
    static const std::vector<RegisterKey> keys = [] {
        std::vector<RegisterKey> all;
        for (std::size_t i = 0; i < kExpanderRegisterKinds; ++i)
        {
            const auto kind = static_cast<ExpanderRegister>(i);
            const std::string name(expanderRegisterName(kind));
            // Both ports share the one IOCON byte, so its key has no letter and its port is
            // unused.
            if (kind == ExpanderRegister::kIocon)
            {
                all.push_back({name, kind, 0});
            }
            else if (kind != ExpanderRegister::kGpio)
            {
                all.push_back({name + 'A', kind, 0});
                all.push_back({name + 'B', kind, 1});
            }
        }
        return all;
    }();
    return keys;
}

// IOCON has to be picked out first, as its pair is a null member pointer. GPIO's is null as well,
// so a key of that kind must never get here.
std::uint8_t& registerOf(ExpanderRegisters& registers, const RegisterKey& key)
{
    return key.kind == ExpanderRegister::kIocon ? registers.iocon : (registers.*expanderPair(key.kind))[key.port];
}

// Works on a copy of the registers it is given and offers each one's present value as the fallback
// for its key.
ExpanderRegisters readExpander(const Node& node, ExpanderRegisters registers)
{
    static const std::vector<std::string_view> allowed = [] {
        std::vector<std::string_view> names;
        // By reference, because the views must point into the strings of the static list; names of
        // a copied key would dangle after each pass.
        for (const RegisterKey& key : registerKeys())
        {
            names.push_back(key.name);
        }
        return names;
    }();
    node.expectObject(allowed);
    for (const RegisterKey& key : registerKeys())
    {
        std::uint8_t& value = registerOf(registers, key);
        value = memberOr(node, key.name, value, readByte);
    }
    return registers;
}

// Takes a copy because registerOf needs registers it may modify.
Json expanderJson(ExpanderRegisters registers)
{
    Json object = Json::object();
    for (const RegisterKey& key : registerKeys())
    {
        object[key.name] = registerOf(registers, key);
    }
    return object;
}

using Levels = std::array<std::optional<bool>, kGarnetPins>;

constexpr char kHigh = '1';
constexpr char kLow = '0';
constexpr char kNone = '-';

// Sixteen pins in a text, pin 0 first: '1' high, '0' low, '-' nothing there.
Levels readLevels(const Node& node)
{
    const std::string expected = "a text of " + std::to_string(kGarnetPins) + " characters, each 0, 1 or -";
    if (!node.json().is_string())
    {
        node.failMust(expected);
    }
    const auto text = node.json().get<std::string>();
    // The length is checked here because the loop below indexes all the pins without looking at
    // the size again.
    if (text.size() != kGarnetPins || text.find_first_not_of({kHigh, kLow, kNone}) != std::string::npos)
    {
        node.failMust(expected);
    }
    Levels levels{};
    for (std::size_t i = 0; i < kGarnetPins; ++i)
    {
        // '-' leaves the level empty, which is not the same as low: expanderPins then falls back
        // to the latch of an output or the pull-up of an input.
        if (text[i] != kNone)
        {
            levels[i] = text[i] == kHigh;
        }
    }
    return levels;
}

// The inverse of readLevels: high, low, then fourteen empty pins give "10--------------".
Json levelsJson(const Levels& levels)
{
    std::string text;
    for (const auto& level : levels)
    {
        text += level ? (*level ? kHigh : kLow) : kNone;
    }
    return text;
}
}  // namespace

// The board stores nothing: an empty section is all there can be.
void readStored(const Node& stored, GarnetState::Stored&) { stored.expectObject(std::span<const std::string_view>{}); }

void readRunning(const Node& running, GarnetState& state)
{
    running.expectObject({"expanders"});
    if (auto expanders = running.find("expanders"))
    {
        const auto elements = readElements(*expanders, kGarnetExpanders, "expanders");
        for (std::size_t i = 0; i < kGarnetExpanders; ++i)
        {
            // The position in the array is the expander's hardware address, so runningJson has to
            // write them in the same order.
            state.running.expanders[i] = readExpander(elements[i], state.running.expanders[i]);
        }
    }
}

// Levels are the pins of port A and loads those of port B, eight for each expander: character 11
// is bit 3 of expander 1.
void readInputs(const Node& inputs, GarnetInputs& state)
{
    inputs.expectObject({"levels", "loads"});
    state.levels = memberOr(inputs, "levels", state.levels, readLevels);
    state.loads = memberOr(inputs, "loads", state.loads, readLevels);
}

Json storedJson(const GarnetState::Stored&) { return Json::object(); }

Json runningJson(const GarnetState::Running& state)
{
    Json expanders = Json::array();
    for (const ExpanderRegisters& registers : state.expanders)
    {
        expanders.push_back(expanderJson(registers));
    }
    Json running = Json::object();
    running["expanders"] = std::move(expanders);
    return running;
}

Json inputsJson(const GarnetInputs& state)
{
    Json inputs = Json::object();
    inputs["levels"] = levelsJson(state.levels);
    inputs["loads"] = levelsJson(state.loads);
    return inputs;
}

}  // namespace nimbosim
