// A board's keys for the parts of its type: "stored", "running" and
// "inputs", read with positioned errors and written back. Boards/BoardKeys.cpp
// calls readParts and putParts; each type's keys are in Types/<Type>Keys.cpp.
#pragma once

#include "Boards/Types/PartsState.h"
#include "Json/JsonNode.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace nimbosim
{

// The parts of a board of this type as its object gives them: factory-new,
// changed by "stored"; powered on from that, changed by "running" (a board
// without "running" has just been powered on); "inputs" apart. A section
// the type does not have is refused.
PartsState readParts(const Node& board, std::uint8_t type);
// Adds the type's sections, every key spelled out, to the board's object.
void putParts(JsonSource::Json& board, const PartsState& parts);

// --- What each type's keys file gives ---
// Read a section into the state, which holds the factory-new (stored) or
// powered-on (running) values for the keys left out.
void readStored(const Node& stored, OpalState::Stored& state);
void readRunning(const Node& running, OpalState& state);
void readInputs(const Node& inputs, OpalInputs& state);
JsonSource::Json storedJson(const OpalState::Stored& state);
JsonSource::Json runningJson(const OpalState::Running& state);
JsonSource::Json inputsJson(const OpalInputs& state);

void readStored(const Node& stored, BerylState::Stored& state);
void readRunning(const Node& running, BerylState& state);
JsonSource::Json storedJson(const BerylState::Stored& state);
JsonSource::Json runningJson(const BerylState::Running& state);

void readStored(const Node& stored, JasperState::Stored& state);
void readRunning(const Node& running, JasperState& state);
void readInputs(const Node& inputs, JasperInputs& state);
JsonSource::Json storedJson(const JasperState::Stored& state);
JsonSource::Json runningJson(const JasperState::Running& state);
JsonSource::Json inputsJson(const JasperInputs& state);

void readStored(const Node& stored, GarnetState::Stored& state);
void readRunning(const Node& running, GarnetState& state);
void readInputs(const Node& inputs, GarnetInputs& state);
JsonSource::Json storedJson(const GarnetState::Stored& state);
JsonSource::Json runningJson(const GarnetState::Running& state);
JsonSource::Json inputsJson(const GarnetInputs& state);

// --- Shared by the types' keys ---
// "calibrationSetBits" and "calibrations" of a stored section.
void readCalibrations(const Node& stored, CalibrationStore& store);
void putCalibrations(JsonSource::Json& stored, const CalibrationStore& store);
// "calibrationSelected" of a running section: a number the store has.
std::uint8_t readCalibrationSelected(const Node& running, const CalibrationStore& store, std::uint8_t selected);
// A JSON number from min to max.
double readNumber(const Node& node, double min, double max);
// An integer 0 to 255, the byte of a register.
std::uint8_t readByte(const Node& node);
// An integer from 0 to max, or null for nothing.
std::optional<std::uint8_t> readOptionalByte(const Node& node, std::uint8_t max);

}  // namespace nimbosim
