// The OPAL's two SPI chips, inside its parts: they keep what the rack file
// holds in the board's running state and reach it through the parts.
#pragma once

#include "Boards/Types/Opal.h"
#include "Buses/SpiChip.h"
#include "Kernel/Scheduler.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace nimbosim
{

inline constexpr std::size_t kOpalAdcFrameSize = 2 * kOpalAdcChannels;

// The ADC on CE0. A rising edge of its conversion-start input samples the
// eight inputs together and raises BUSY for the conversion time; the results
// replace the last ones when BUSY falls. A frame shifts out V1 to V8, each
// big-endian two's complement, from its first clock, and nothing after them.
class OpalParts::Adc final : public SpiChip
{
public:
    explicit Adc(OpalParts& parts) : m_parts(parts) { setBusy(false); }

    void conversionStart(bool high);
    // The input's level, with no edge: where it starts.
    void setInput(bool high) { m_input = high; }
    bool busy() const { return m_busy; }
    // Power is back: no conversion under way, no frame, BUSY low.
    void restart();

    void selected() override;
    void transfer(SpiTransfer& transfer) override;
    void released() override;

private:
    void finish(const std::array<std::int16_t, kOpalAdcChannels>& results);
    void setBusy(bool busy);

    OpalParts& m_parts;
    bool m_input = false;  // the conversion-start input's level
    bool m_busy = false;
    Scheduler::Id m_done = 0;
    std::array<std::uint8_t, kOpalAdcFrameSize> m_frame{};
    std::size_t m_clocked = 0;  // bytes of the frame shifted out
};

// The DAC on CE1. A frame is 24 bits: a control byte (load B, load A, buffer
// select, power-down bits), then the 16-bit code, most significant bit
// first. The code (or a power-down) goes to the selected input buffer;
// load A and load B copy the buffers to the DAC registers, which drive the
// outputs. A frame of any other length is not taken.
class OpalParts::Dac final : public SpiChip
{
public:
    explicit Dac(OpalParts& parts) : m_parts(parts) {}

    void restart();

    void selected() override;
    void transfer(SpiTransfer& transfer) override;
    void released() override;

private:
    void execute(std::uint8_t control, std::uint16_t code);

    OpalParts& m_parts;
    std::vector<std::uint8_t> m_bytes;  // what the frame shifted in
    std::uint64_t m_clocks = 0;
};

}  // namespace nimbosim
