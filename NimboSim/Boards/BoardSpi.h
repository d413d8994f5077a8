// A board's two chip selects, CE0 and CE1, as its decoder drives them from
// the Pi's SPI lines by the board's chip-select decode records, and the chips
// behind each. A board type's SPI parts (ADC, DAC, I/O expanders) attach
// here: board.spi().attach(0, chip). A chip select with no chip leaves MISO
// undriven (0xFF).
#pragma once

#include "Boards/BoardState.h"
#include "Buses/SpiBus.h"

#include <array>
#include <span>
#include <string>
#include <vector>

namespace nimbosim
{

class BoardChipSelect final : public SpiSelectInput
{
public:
    BoardChipSelect(const BoardState& board, unsigned index) : m_board(board), m_index(index) {}

    std::string name() const override;
    // The decoding rule: the source chosen by the record's "used" bits 4 to 6
    // is active (a Pi chip-select line of the record's bus, or in single-GPIO
    // mode the GPIO of adrId[0] at the level pol bit 7 gives, low when set),
    // and, for a Pi chip-select line, every address line whose "used" bit is
    // set is at the level of the same bit of "pol".
    bool asserted(unsigned bus, const PinLevels& pins) const override;
    std::span<SpiChip* const> chips() const override { return m_chips; }

    // The chip must outlive the board.
    void attach(SpiChip& chip) { m_chips.push_back(&chip); }

private:
    const CeRecord& record() const { return m_index == 0 ? m_board.settings.ce0 : m_board.settings.ce1; }

    const BoardState& m_board;
    unsigned m_index;
    std::vector<SpiChip*> m_chips;
};

class BoardSpi
{
public:
    explicit BoardSpi(const BoardState& board) : m_chipSelects{{{board, 0}, {board, 1}}} {}

    // 0 for CE0, 1 for CE1; throws std::out_of_range otherwise.
    BoardChipSelect& chipSelect(unsigned index) { return m_chipSelects.at(index); }
    void attach(unsigned chipSelectIndex, SpiChip& chip) { chipSelect(chipSelectIndex).attach(chip); }

private:
    std::array<BoardChipSelect, 2> m_chipSelects;
};

}  // namespace nimbosim
