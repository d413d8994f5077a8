// The rack of a whole process, as NimboBoardSim and the preloaded rack
// library (Preload/) have it: the rack file the environment names, its trace,
// and the last write-back when the process ends.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

namespace nimbosim
{

class Rack;

// NIMBO_SIM_RACK, else $XDG_STATE_HOME/nimboboard/rack.json, else
// ~/.local/state/nimboboard/rack.json. Throws RackError when none applies.
std::filesystem::path processRackPath();

// The rack processRackPath() names, appending its trace to NIMBO_SIM_TRACE
// when that is set, for an owner that ends it once no thread is inside (the
// server of a served rack, which must give the rack file's lock back before
// another can take it). Throws RackError or std::system_error.
std::unique_ptr<Rack> makeProcessRack();

// Opens the process's rack as makeProcessRack() does, once. The rack lives until the process is gone:
// the program may exit while its threads are still inside the rack, which
// must not be destroyed under them. Throws RackError or std::system_error.
Rack& openProcessRack();

// At the end of the process: writes back what is unsaved; the reason when
// some write-back of the run failed, which must end it with the rack's status.
std::optional<std::string> finishProcessRack(Rack& rack);

// The exit status of a run whose rack could not be opened or saved.
inline constexpr int kRackProblemStatus = 2;

}  // namespace nimbosim
