// An OPAL's sections of the rack file: its calibrations and saved converter
// settings in "stored"; the calibration selected, the settings in use and
// whether it runs its conversions in "running".
#include "Boards/Types/Opal.h"
#include "Boards/Types/PartsKeys.h"

namespace nimbosim
{
namespace
{
using Json = JsonSource::Json;

TimedSampling readTimed(const Node& node, TimedSampling timed)
{
    node.expectObject({"count", "prescaler", "pin"});
    timed.count = memberOr(node, "count", timed.count,
                           [](const Node& n) { return n.integer<std::uint16_t>(0, range::kMaxWord); });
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
    settings.oversampling = memberOr(section, "oversampling", settings.oversampling, [](const Node& n) {
        return n.integer<std::uint8_t>(0, kOpalMaxOversampling);
    });
    settings.adcRange = memberOr(section, "adcRange", settings.adcRange, readByte);
    settings.dacRange = memberOr(section, "dacRange", settings.dacRange, readByte);
    settings.timed = memberOr(section, "timed", settings.timed,
                              [&](const Node& n) { return readTimed(n, settings.timed); });
    return settings;
}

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
}  // namespace

void readStored(const Node& stored, OpalState::Stored& state)
{
    stored.expectObject(
        {"calibrationSetBits", "calibrations", "convst", "oversampling", "adcRange", "dacRange", "timed"});
    readCalibrations(stored, state.calibrations);
    state.settings = readSettings(stored, state.settings);
}

void readRunning(const Node& running, OpalState& state)
{
    running.expectObject({"calibrationSelected", "convst", "oversampling", "adcRange", "dacRange", "timed", "run"});
    state.running.calibrationSelected =
        readCalibrationSelected(running, state.stored.calibrations, state.running.calibrationSelected);
    state.running.settings = readSettings(running, state.running.settings);
    state.running.run = memberOr(running, "run", state.running.run, readByte);
}

Json storedJson(const OpalState::Stored& state)
{
    Json stored = Json::object();
    putCalibrations(stored, state.calibrations);
    putSettings(stored, state.settings);
    return stored;
}

Json runningJson(const OpalState::Running& state)
{
    Json running = Json::object();
    running["calibrationSelected"] = state.calibrationSelected;
    putSettings(running, state.settings);
    running["run"] = state.run;
    return running;
}

}  // namespace nimbosim
