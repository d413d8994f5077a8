// The parts a board type adds to its board: the registers its
// microcontroller answers from 32 up, the calibration store and, as they
// are modelled, its chips. The board's constructor makes them for its type;
// they keep their state in the board's state (BoardState::parts, by type),
// where the rack file reads and writes it, and they reach the bus through
// the board's microcontroller.
//
// A new type's parts: a state in Types/PartsState.h (stored, running and
// inputs), a class derived from TypeParts<its state> in Types/<Type>.cpp that
// defines its registers in its constructor, its keys in
// Types/<Type>Keys.cpp, and a line in makeBoardParts and readParts.
#pragma once

#include "Boards/Board.h"
#include "Boards/BoardState.h"
#include "Boards/RegisterMap.h"
#include "Kernel/Kernel.h"

#include <array>
#include <cerrno>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>

namespace nimbosim
{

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
};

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
    State& state() { return std::get<State>(m_board.state().parts); }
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
