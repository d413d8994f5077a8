// A BERYL's sections of the rack file: the RS-485 duplex setting it saved in
// "stored", the one in use in "running".
#include "Boards/Types/Beryl.h"
#include "Boards/Types/PartsKeys.h"

namespace nimbosim
{
namespace
{
using Json = JsonSource::Json;

BerylSettings readSettings(const Node& section, BerylSettings settings)
{
    section.expectObject({"halfDuplex"});
    settings.halfDuplex = memberOr(section, "halfDuplex", settings.halfDuplex, readByte);
    return settings;
}

Json settingsJson(const BerylSettings& settings)
{
    Json section = Json::object();
    section["halfDuplex"] = settings.halfDuplex;
    return section;
}
}  // namespace

void readStored(const Node& stored, BerylState::Stored& state) { state.settings = readSettings(stored, state.settings); }

void readRunning(const Node& running, BerylState& state)
{
    state.running.settings = readSettings(running, state.running.settings);
}

Json storedJson(const BerylState::Stored& state) { return settingsJson(state.settings); }

Json runningJson(const BerylState::Running& state) { return settingsJson(state.settings); }

}  // namespace nimbosim
