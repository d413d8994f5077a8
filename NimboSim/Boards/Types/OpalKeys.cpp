// An OPAL's sections of the rack file: its calibrations and saved converter
// settings in "stored"; the calibration selected, the settings in use,
// whether it runs its conversions, the ADC's last results and the DAC's
// registers and outputs in "running"; the voltages at its inputs in
// "inputs".
#include "Boards/Types/Opal.h"
#include "Boards/Types/PartsKeys.h"

namespace nimbosim
{
namespace
{
using Json = JsonSource::Json;

// Members missing from the node keep the values passed in, so a file may change the pin alone.
TimedSampling readTimed(const Node& node, TimedSampling timed)
{
    node.expectObject({"count", "prescaler", "pin"});
    timed.count = memberOr(node, "count", timed.count,
                           [](const Node& n) { return n.integer<std::uint16_t>(0, range::kMaxWord); });
    // Looked up by hand, not through memberOr, so that a byte outside the four values fails at the
    // prescaler's own node. The fallback is not checked again.
    if (auto prescaler = node.find("prescaler"))
    {
        timed.prescaler = readByte(*prescaler);
        if (!isTimedPrescaler(timed.prescaler))
        {
            prescaler->failMust("1, 2, 4 or 8");
        }
    }
    timed.pin = memberOr(node, "pin", timed.pin, readByte);
    return timed;
}

// The keys a stored and a running section share.
OpalSettings readSettings(const Node& section, OpalSettings settings)
{
    settings.convst = memberOr(section, "convst", settings.convst, readByte);
    // The same limit as a write to the oversampling register, so a file can't bring in a setting
    // the board would refuse.
    settings.oversampling = memberOr(section, "oversampling", settings.oversampling, [](const Node& n) {
        return n.integer<std::uint8_t>(0, kOpalMaxOversampling);
    });
    // Any byte is taken for the ranges: opalRangeVolts reads 1 as 10 V and everything else as 5 V.
    settings.adcRange = memberOr(section, "adcRange", settings.adcRange, readByte);
    settings.dacRange = memberOr(section, "dacRange", settings.dacRange, readByte);
    // readTimed gets the current values too, so a partial "timed" object changes only the members
    // it names.
    settings.timed = memberOr(section, "timed", settings.timed,
                              [&](const Node& n) { return readTimed(n, settings.timed); });
    return settings;
}

// Adds the settings to a section the caller has begun, under the keys readSettings looks up. Both
// sections share it, so a new key also has to go into both expectObject lists below.
void putSettings(Json& section, const OpalSettings& settings)
{
    section["convst"] = settings.convst;
    section["oversampling"] = settings.oversampling;
    section["adcRange"] = settings.adcRange;
    section["dacRange"] = settings.dacRange;
    Json timed = Json::object();
    timed["count"] = settings.timed.count;
    timed["prescaler"] = settings.timed.prescaler;
    timed["pin"] = settings.timed.pin;
    section["timed"] = std::move(timed);
}

// Beyond its range an input reads as the end of the scale; the bound only
// keeps the numbers sensible.
constexpr double kOpalMaxVolts = 1000.0;
constexpr std::int64_t kMinCode = -32768;
constexpr std::int64_t kMaxCode = 32767;

// The JSON library holds a parsed non-negative integer as unsigned and a negative one as signed,
// and is_number_integer() is true for both, hence the two branches. -5 takes the first and 32767
// the second; -32769, 32768 and 1.5 all end at failMust, which must not return, as no value
// follows it.
std::int16_t readCode(const Node& node)
{
    const Json& value = node.json();
    if (value.is_number_integer() && !value.is_number_unsigned())
    {
        // Compared in 64 bits before the cast, since narrowing first would turn -32769 into 32767
        // and let it pass.
        const auto code = value.get<std::int64_t>();
        if (code >= kMinCode && code <= kMaxCode)
        {
            return static_cast<std::int16_t>(code);
        }
    }
    else if (value.is_number_unsigned() && value.get<std::uint64_t>() <= kMaxCode)
    {
        return static_cast<std::int16_t>(value.get<std::uint64_t>());
    }
    node.failMust("an integer from -32768 to 32767");
}

std::array<std::int16_t, kOpalAdcChannels> readResults(const Node& node)
{
    // The count matters: transform writes one result per element into a fixed array and checks no
    // bound itself.
    const auto elements = readElements(node, kOpalAdcChannels, "codes");
    std::array<std::int16_t, kOpalAdcChannels> results{};
    std::ranges::transform(elements, results.begin(), readCode);
    return results;
}

// Limited to 0 to 3 before the cast, the values that the two power-down bits of a DAC frame can
// hold.
DacPowerDown readPowerDown(const Node& node) { return static_cast<DacPowerDown>(node.integer<std::uint8_t>(0, 3)); }

// The index is the channel number, A then B. Reading, writing and the list of accepted keys all
// use this array, so they can't drift apart.
constexpr std::array<std::string_view, kOpalDacChannels> kDacKeys = {"a", "b"};

// "volts" is what the output gives, written for the reader; read back, any
// number is taken and the output follows from the register and the range.
DacChannel readDacChannel(const Node& node, DacChannel channel)
{
    // "volts" is listed although it sets nothing, so that a section written by dacJson can be read
    // back.
    node.expectObject({"buffer", "bufferPowerDown", "output", "powerDown", "volts"});
    const auto code = [](const Node& n) { return n.integer<std::uint16_t>(0, range::kMaxWord); };
    channel.buffer = memberOr(node, "buffer", channel.buffer, code);
    channel.bufferPowerDown = memberOr(node, "bufferPowerDown", channel.bufferPowerDown, readPowerDown);
    channel.output = memberOr(node, "output", channel.output, code);
    channel.powerDown = memberOr(node, "powerDown", channel.powerDown, readPowerDown);
    if (auto volts = node.find("volts"))
    {
        // The result is dropped; the call is there for its check, with the same bounds as the
        // input voltages.
        readNumber(*volts, -kOpalMaxVolts, kOpalMaxVolts);
    }
    return channel;
}

void readDac(const Node& node, std::array<DacChannel, kOpalDacChannels>& dac)
{
    node.expectObject(kDacKeys);
    for (std::size_t i = 0; i < kOpalDacChannels; ++i)
    {
        // Each channel starts from its present values: {"b": {"output": 32768}} changes B's output
        // register and leaves its buffer, its power-down and all of A alone.
        dac[i] = memberOr(node, kDacKeys[i], dac[i], [&](const Node& n) { return readDacChannel(n, dac[i]); });
    }
}

// Takes the whole running state because the voltage depends on the range setting as well as on the
// channel.
Json dacJson(const OpalState::Running& running)
{
    Json dac = Json::object();
    for (std::size_t i = 0; i < kOpalDacChannels; ++i)
    {
        const DacChannel& channel = running.dac[i];
        Json entry = Json::object();
        entry["buffer"] = channel.buffer;
        // The cast writes the mode as a number from 0 to 3, which readPowerDown turns back into
        // the mode.
        entry["bufferPowerDown"] = static_cast<unsigned>(channel.bufferPowerDown);
        entry["output"] = channel.output;
        entry["powerDown"] = static_cast<unsigned>(channel.powerDown);
        // An output of 32768 is written as 5 V in the 10 V range and as 2.5 V in the 5 V range.
        entry["volts"] = opalDacVolts(running, i);
        dac[kDacKeys[i]] = std::move(entry);
    }
    return dac;
}
}  // namespace

// What the state already holds is the fallback for the settings, so a section may name only those
// it changes.
void readStored(const Node& stored, OpalState::Stored& state)
{
    stored.expectObject(
        {"calibrationSetBits", "calibrations", "convst", "oversampling", "adcRange", "dacRange", "timed"});
    readCalibrations(stored, state.calibrations);
    state.settings = readSettings(stored, state.settings);
}

// Has to follow readStored: the selected calibration is read with the stored calibrations as they
// are at this moment.
void readRunning(const Node& running, OpalState& state)
{
    running.expectObject({"calibrationSelected", "convst", "oversampling", "adcRange", "dacRange", "timed", "run",
                          "adcResults", "dac"});
    state.running.calibrationSelected =
        readCalibrationSelected(running, state.stored.calibrations, state.running.calibrationSelected);
    // Falls back on the running settings, so a key given only under "stored" doesn't reach the
    // setting in use.
    state.running.settings = readSettings(running, state.running.settings);
    state.running.run = memberOr(running, "run", state.running.run, readByte);
    state.running.adcResults = memberOr(running, "adcResults", state.running.adcResults, readResults);
    // readDac changes the channels in place and returns nothing, so it is called only when the key
    // is there.
    if (auto dac = running.find("dac"))
    {
        readDac(*dac, state.running.dac);
    }
}

void readInputs(const Node& inputs, OpalInputs& state)
{
    inputs.expectObject({"adc", "convstGpio"});
    if (auto adc = inputs.find("adc"))
    {
        // The list is taken as a whole, one voltage for each input in channel order; a single
        // input can't be given alone. The count also keeps transform within state.adc.
        const auto elements = readElements(*adc, kOpalAdcChannels, "voltages");
        std::ranges::transform(elements, state.adc.begin(),
                               [](const Node& n) { return readNumber(n, -kOpalMaxVolts, kOpalMaxVolts); });
    }
    // A missing key keeps the GPIO already named, which is different from null, the value
    // inputsJson writes for none.
    state.convstGpio = memberOr(inputs, "convstGpio", state.convstGpio,
                                [](const Node& n) { return readOptionalByte(n, kOpalMaxConvstGpio); });
}

Json storedJson(const OpalState::Stored& state)
{
    Json stored = Json::object();
    putCalibrations(stored, state.calibrations);
    putSettings(stored, state.settings);
    return stored;
}

// Writes each key readRunning expects. The DAC's voltages are worked out anew here from the
// registers, so they agree with the range written beside them.
Json runningJson(const OpalState::Running& state)
{
    Json running = Json::object();
    running["calibrationSelected"] = state.calibrationSelected;
    putSettings(running, state.settings);
    running["run"] = state.run;
    running["adcResults"] = state.adcResults;
    running["dac"] = dacJson(state);
    return running;
}

Json inputsJson(const OpalInputs& state)
{
    Json inputs = Json::object();
    inputs["adc"] = state.adc;
    // Both arms are made Json because a byte and nullptr have no common type. Null is written
    // instead of leaving the key out, as a missing key would keep an earlier GPIO when read back.
    inputs["convstGpio"] = state.convstGpio ? Json(*state.convstGpio) : Json(nullptr);
    return inputs;
}

}  // namespace nimbosim
