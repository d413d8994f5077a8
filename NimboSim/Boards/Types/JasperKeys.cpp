// A JASPER's sections of the rack file: its calibrations, saved settings and
// power-cycle counters in "stored"; the calibration selected and the
// settings in use in "running"; what it measures in "inputs".
#include "Boards/Types/Jasper.h"
#include "Boards/Types/PartsKeys.h"

namespace nimbosim
{
namespace
{
using Json = JsonSource::Json;

// The caller's times come in by value as the fallbacks, so a node that names only one of them
// leaves the other as it was: {"timeout": 10} read over a signal of 5 gives 10 and 5.
WatchdogTimes readWatchdog(const Node& node, WatchdogTimes times)
{
    node.expectObject({"timeout", "signal"});
    times.timeout = memberOr(node, "timeout", times.timeout, readByte);
    times.signal = memberOr(node, "signal", times.signal, readByte);
    return times;
}

// The keys a stored and a running section share.
JasperSettings readSettings(const Node& section, JasperSettings settings)
{
    // One reader for both delays keeps them to the same range, 0 to range::kMaxCount.
    const auto seconds = [](const Node& n) { return n.integer<std::uint32_t>(0, range::kMaxCount); };
    settings.fan = memberOr(section, "fan", settings.fan, readByte);
    settings.onDelay = memberOr(section, "onDelay", settings.onDelay, seconds);
    settings.offDelay = memberOr(section, "offDelay", settings.offDelay, seconds);
    settings.v2Control = memberOr(section, "v2Control", settings.v2Control, readByte);
    // The fallback goes in twice: memberOr uses it when "watchdog" is absent, and readWatchdog
    // uses it for a member missing inside the object.
    settings.watchdog = memberOr(section, "watchdog", settings.watchdog,
                                 [&](const Node& n) { return readWatchdog(n, settings.watchdog); });
    settings.gpio = memberOr(section, "gpio", settings.gpio, readBytes<kJasperPinCount>);
    return settings;
}

// Writes the settings flat into a section the caller has begun, under the keys readSettings looks
// up. A new setting needs its key in both functions and in the expectObject lists of readStored
// and readRunning.
void putSettings(Json& section, const JasperSettings& settings)
{
    section["fan"] = settings.fan;
    section["onDelay"] = settings.onDelay;
    section["offDelay"] = settings.offDelay;
    section["v2Control"] = settings.v2Control;
    Json watchdog = Json::object();
    watchdog["timeout"] = settings.watchdog.timeout;
    watchdog["signal"] = settings.watchdog.signal;
    section["watchdog"] = std::move(watchdog);
    section["gpio"] = settings.gpio;
}

// Beyond what the converter can show a measurement reads as its end of the
// scale; these bounds only keep the numbers sensible.
constexpr double kJasperMaxVolts = 1000.0;
// Used with both signs, as the voltage bound is; the temperature has a lower and an upper bound of
// its own.
constexpr double kMaxAmperes = 100.0;
constexpr double kMinCelsius = -100.0;
constexpr double kMaxCelsius = 200.0;
}  // namespace

// Updates the state in place, with what it already holds as the fallback for each setting and
// counter the section leaves out.
void readStored(const Node& stored, JasperState::Stored& state)
{
    // The settings' keys stand here beside the calibrations and counters because readSettings
    // takes them from this same node, not from one nested in it.
    stored.expectObject({"calibrationSetBits", "calibrations", "fan", "onDelay", "offDelay", "v2Control", "watchdog",
                         "gpio", "powerCycles", "powerCyclesWdog", "powerCyclesOverTemp"});
    readCalibrations(stored, state.calibrations);
    state.settings = readSettings(stored, state.settings);
    // This counter is a 16-bit word, while the two below it are read as single bytes.
    state.powerCycles = memberOr(stored, "powerCycles", state.powerCycles,
                                 [](const Node& n) { return n.integer<std::uint16_t>(0, range::kMaxWord); });
    state.powerCyclesWdog = memberOr(stored, "powerCyclesWdog", state.powerCyclesWdog, readByte);
    state.powerCyclesOverTemp = memberOr(stored, "powerCyclesOverTemp", state.powerCyclesOverTemp, readByte);
}

// Takes the whole state, not just its running part, because the selected calibration is read with
// the stored calibrations at hand. The stored section therefore has to be read before this one.
void readRunning(const Node& running, JasperState& state)
{
    running.expectObject(
        {"calibrationSelected", "fan", "onDelay", "offDelay", "v2Control", "watchdog", "gpio"});
    state.running.calibrationSelected =
        readCalibrationSelected(running, state.stored.calibrations, state.running.calibrationSelected);
    // The fallback is the running settings, not the stored ones: a key given only under "stored"
    // has no effect on the setting in use here.
    state.running.settings = readSettings(running, state.running.settings);
}

// Takes the inputs in physical units; jasperReadings turns them into counts, so nothing is scaled
// or rounded here.
void readInputs(const Node& inputs, JasperInputs& state)
{
    inputs.expectObject({"v1", "v2", "vp", "v5", "i5", "temperature", "supplyStatus"});
    const auto volts = [](const Node& n) { return readNumber(n, -kJasperMaxVolts, kJasperMaxVolts); };
    state.v1 = memberOr(inputs, "v1", state.v1, volts);
    state.v2 = memberOr(inputs, "v2", state.v2, volts);
    state.vp = memberOr(inputs, "vp", state.vp, volts);
    state.v5 = memberOr(inputs, "v5", state.v5, volts);
    // The current may be negative, down to -100 A.
    state.i5 = memberOr(inputs, "i5", state.i5, [](const Node& n) { return readNumber(n, -kMaxAmperes, kMaxAmperes); });
    state.temperature = memberOr(inputs, "temperature", state.temperature,
                                 [](const Node& n) { return readNumber(n, kMinCelsius, kMaxCelsius); });
    state.supplyStatus = memberOr(inputs, "supplyStatus", state.supplyStatus, readByte);
}

// Writes the keys readStored expects, so that the section can be read back; a counter added to one
// belongs in the other too.
Json storedJson(const JasperState::Stored& state)
{
    Json stored = Json::object();
    putCalibrations(stored, state.calibrations);
    putSettings(stored, state.settings);
    stored["powerCycles"] = state.powerCycles;
    stored["powerCyclesWdog"] = state.powerCyclesWdog;
    stored["powerCyclesOverTemp"] = state.powerCyclesOverTemp;
    return stored;
}

// Needs only the running part, since the selection is written as it stands, without the stored
// calibrations that reading it calls for.
Json runningJson(const JasperState::Running& state)
{
    Json running = Json::object();
    running["calibrationSelected"] = state.calibrationSelected;
    putSettings(running, state.settings);
    return running;
}

// Writes the inputs as they were given, not the counts made from them, so no precision is lost to
// the converter's steps.
Json inputsJson(const JasperInputs& state)
{
    Json inputs = Json::object();
    inputs["v1"] = state.v1;
    inputs["v2"] = state.v2;
    inputs["vp"] = state.vp;
    inputs["v5"] = state.v5;
    inputs["i5"] = state.i5;
    inputs["temperature"] = state.temperature;
    inputs["supplyStatus"] = state.supplyStatus;
    return inputs;
}

}  // namespace nimbosim
