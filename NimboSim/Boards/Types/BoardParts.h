// The parts a board type adds to its board: the registers its
// microcontroller answers from 32 up, the calibration store and, as they
// are modelled, its chips and ports. The board's constructor makes them for
// its type; they keep their state in the board's state (BoardState::parts,
// by type), where the rack file reads and writes it, and they reach the bus
// through the board's microcontroller.
//
// The registry of types (PartsType, below) is the one place that names a
// type's parts: its factory state, its keys in the rack file and its parts.
// A new type: a state (stored, running and, where it measures something,
// inputs), a class derived from TypeParts<its state> that defines its
// registers in its constructor, its keys (readStored, readRunning, ... as in
// Types/PartsKeys.h), and a row in the built-in list of BoardParts.cpp (or
// registerPartsType, before a rack is made). docs/rack.md shows one.
#pragma once

#include "Boards/Board.h"
#include "Boards/BoardState.h"
#include "Boards/RegisterMap.h"
#include "Boards/Types/PartsKeys.h"
#include "Kernel/Kernel.h"

#include <array>
#include <cerrno>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <typeindex>
#include <vector>

namespace nimbosim
{

class CanNetwork;

// The serial ports and CAN interfaces of the rack, which boards take in
// the order of the rack's boards: the next free numbers of each.
struct RackPorts
{
    Kernel& kernel;
    CanNetwork& can;
    unsigned nextSerial = 0;
    unsigned nextCan = 0;
};

class BoardParts
{
public:
    BoardParts() = default;
    BoardParts(const BoardParts&) = delete;
    BoardParts& operator=(const BoardParts&) = delete;
    virtual ~BoardParts() = default;

    // The board lost its power and got it back: what it stores stays, its
    // running state starts again from it.
    virtual void powerCycle() = 0;
    // Its state was changed from outside the board (a test's updateBoard):
    // parts that watch their inputs look at them again.
    virtual void changedFromOutside() {}
    // The board is on the rack's GPIO lines (Board::pins()): parts that
    // watch a Pi GPIO start watching it.
    virtual void wired() {}
    // The rack is adding its serial ports and CAN interfaces: parts that
    // carry some take the next ones.
    virtual void addPorts(RackPorts&) {}
};

// What the rack knows of a board type with parts of its own.
struct PartsType
{
    std::uint8_t type = 0;  // without the slave bit
    std::type_index state = typeid(void);
    // A factory-new board's parts, powered on.
    std::function<PartsState()> factory;
    // Keys of the board object that only this type has, beside "stored",
    // "running" and "inputs"; another type's board refuses them.
    std::vector<std::string_view> boardKeys;
    // The parts as the board object gives them; type is its type byte.
    std::function<PartsState(const Node& board, std::uint8_t type)> read;
    // Adds its keys, every one spelled out, to the board object.
    std::function<void(JsonSource::Json& board, const PartsState& parts)> put;
    std::function<std::unique_ptr<BoardParts>(Board& board)> make;
};

// The registered type of a type byte (the slave bit ignored) or of a parts
// state; null for none.
const PartsType* findPartsType(std::uint8_t type);
const PartsType* findPartsType(const PartsState& parts);
// Every registered type: the built-in ones, then those registered since.
const std::vector<PartsType>& partsTypes();
// Adds a type (one that has none yet; std::invalid_argument otherwise).
// Not thread-safe: register before any rack is made, and remove it again
// (unregisterPartsType) when no rack uses it any more.
void registerPartsType(PartsType type);
void unregisterPartsType(std::uint8_t type);

// The entry of a type whose state is State and whose parts are Parts (made
// with Parts(board)), its keys read and written by readPartsState and
// putPartsState (Types/PartsKeys.h).
template <typename State, typename Parts>
PartsType partsTypeOf(std::uint8_t type)
{
    return PartsType{
        .type = type,
        .state = typeid(State),
        .factory =
            [] {
                State state;
                powerOn(state);
                return PartsState(std::move(state));
            },
        .boardKeys = {},
        .read = [](const Node& board, std::uint8_t byte) { return PartsState(readPartsState<State>(board, byte)); },
        .put = [](JsonSource::Json& board, const PartsState& parts) { putPartsState(board, parts.get<State>()); },
        .make = [](Board& board) -> std::unique_ptr<BoardParts> { return std::make_unique<Parts>(board); },
    };
}

// The parts of the board's type (its type byte without the slave bit), or
// null for a type without parts of its own. A board state that holds no
// parts of that type is given the factory-new ones first.
std::unique_ptr<BoardParts> makeBoardParts(Board& board);

// The parts state of a factory-new board of a type, powered on.
PartsState factoryParts(std::uint8_t type);


// The parts of one type, on its state in the board's state.
template <typename State>
class TypeParts : public BoardParts
{
public:
    using Settings = decltype(State::Running::settings);

    void powerCycle() override
    {
        update([](State& state) {
            powerOn(state);
            return 0;
        });
        poweredOn();
    }

protected:
    explicit TypeParts(Board& board) : m_board(board) {}

    Board& board() { return m_board; }
    Kernel& kernel() { return m_board.kernel(); }
    State& state() { return m_board.state().parts.get<State>(); }
    void trace(const std::string& text) { kernel().trace().add(boardTraceName(m_board.state()) + ' ' + text); }

    // Runs change on the state and tells the board when it changed anything
    // the rack file keeps. Gives change's result.
    template <typename Change>
    int update(Change change)
    {
        State& current = state();
        const State before = current;
        const int result = change(current);
        if (current != before)
        {
            m_board.changed();
        }
        return result;
    }

    // A register of the application of exactly N bytes: read gives them
    // (null: the register reads as 0xFF bytes), write takes them (null:
    // writes are ignored) and gives 0 or a negated errno. A write of
    // another length is not acknowledged and changes nothing.
    template <std::size_t N>
    void define(std::uint8_t number, std::function<std::array<std::uint8_t, N>(const State&)> read,
                std::function<int(State&, std::span<const std::uint8_t, N>)> write)
    {
        Register handlers;
        if (read)
        {
            handlers.read = [this, read](std::span<std::uint8_t> out) { return readRecord(read(state()), out); };
        }
        if (write)
        {
            handlers.write = [this, write](std::span<const std::uint8_t> data) {
                if (data.size() != N)
                {
                    return -EREMOTEIO;
                }
                return update([&](State& current) { return write(current, data.template first<N>()); });
            };
        }
        registers().define(number, std::move(handlers));
    }

    // A byte of the running settings, written as it is and, unless the
    // register is write-only, read back.
    void defineSettingsByte(std::uint8_t number, std::uint8_t Settings::*field, bool readable = true)
    {
        std::function<std::array<std::uint8_t, 1>(const State&)> read;
        if (readable)
        {
            read = [field](const State& s) { return std::array<std::uint8_t, 1>{s.running.settings.*field}; };
        }
        define<1>(
            number, read,
            [field](State& s, std::span<const std::uint8_t, 1> data) {
                s.running.settings.*field = data[0];
                return 0;
            });
    }

    // A write of no data bytes that makes the board do something.
    void defineCommand(std::uint8_t number, std::function<void(State&)> action)
    {
        define<0>(number, {}, [action](State& s, std::span<const std::uint8_t, 0>) {
            action(s);
            return 0;
        });
    }

    // After a power cycle: for parts that run on the clock.
    virtual void poweredOn() {}

private:
    RegisterMap& registers() { return m_board.mainMcu().registers(kModeApplication); }

    Board& m_board;
};

}  // namespace nimbosim
