// A board's keys for the parts of its type: "stored", "running" and
// "inputs", and any keys of its own, read with positioned errors and written
// back. Boards/BoardKeys.cpp calls readParts and putParts, which find the
// type in the registry (Types/BoardParts.h); each type's keys are in
// Types/<Type>Keys.cpp.
#pragma once

#include "Boards/Types/PartsState.h"
#include "Json/JsonNode.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace nimbosim
{

inline constexpr std::string_view kStoredKey = "stored";
inline constexpr std::string_view kRunningKey = "running";
inline constexpr std::string_view kInputsKey = "inputs";

// The parts of a board of this type as its object gives them (empty for a
// type without parts). A section the type does not have is refused, and so
// is a key of another type's own.
PartsState readParts(const Node& board, std::uint8_t type);
// Adds the type's sections, every key spelled out, to the board's object.
void putParts(JsonSource::Json& board, const PartsState& parts);
// Every key of the board object that some type's parts read.
std::vector<std::string_view> partsBoardKeys();
// The key refused on a board of this type: "unknown key ... for a board of
// type PROTOBOARD".
void refusePartsKey(const Node& board, std::string_view key, std::uint8_t type);

// A State's sections: factory-new, changed by "stored"; powered on from
// that, changed by "running" (a board without "running" has just been
// powered on); "inputs" apart, refused for a state without inputs. Its
// type's keys file gives readStored, readRunning and readInputs for it.
template <typename State>
State readPartsState(const Node& board, std::uint8_t type)
{
    State state;
    if (auto stored = board.find(kStoredKey))
    {
        readStored(*stored, state.stored);
    }
    powerOn(state);
    if (auto running = board.find(kRunningKey))
    {
        readRunning(*running, state);
    }
    if constexpr (requires { state.inputs; })
    {
        if (auto inputs = board.find(kInputsKey))
        {
            readInputs(*inputs, state.inputs);
        }
    }
    else
    {
        refusePartsKey(board, kInputsKey, type);
    }
    return state;
}

// A type that stores nothing (a GARNET) has no stored section to write.
template <typename State>
void putPartsState(JsonSource::Json& board, const State& state)
{
    if (JsonSource::Json stored = storedJson(state.stored); !stored.empty())
    {
        board[kStoredKey] = std::move(stored);
    }
    board[kRunningKey] = runningJson(state.running);
    if constexpr (requires { state.inputs; })
    {
        board[kInputsKey] = inputsJson(state.inputs);
    }
}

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
