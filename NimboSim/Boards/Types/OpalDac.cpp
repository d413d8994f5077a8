/*
 * Gathers the bytes of an SPI frame and, when the chip is released, carries them out on the DAC
 * channels in the running state. Selecting the chip empties the frame, each transfer adds to it,
 * and the release decodes it if its length is right or else traces it as ignored. The output
 * voltage is not stored but worked out from the channel's register and the range setting, so a new
 * range shows at once.
 */
#include "Boards/Types/OpalChips.h"

#include "Kernel/Trace.h"

#include <cstdio>
#include <string>

namespace nimbosim
{
namespace
{
constexpr std::uint64_t kFrameClocks = 24;
constexpr std::uint8_t kLoadB = 0x20;
constexpr std::uint8_t kLoadA = 0x10;
constexpr std::uint8_t kBufferSelect = 0x04;
constexpr std::uint8_t kPowerDownBits = 0x03;
// The divisor is one more than the highest code, so code 65535 stays a step below full scale.
constexpr double kCodesPerFullScale = 65536.0;

char channelName(std::size_t channel) { return channel == 0 ? 'A' : 'B'; }

std::string powerDownName(DacPowerDown mode)
{
    switch (mode)
    {
    case DacPowerDown::k1kToGround:
        return "1 kOhm to ground";
    case DacPowerDown::k100kToGround:
        return "100 kOhm to ground";
    case DacPowerDown::kHighImpedance:
        return "high impedance";
    case DacPowerDown::kPowered:
        break;
    }
    return "powered";
}

// Gives "A 2.5000 V" for code 32768 in the 5 V range, or "A off (high impedance)". The power-down
// is tested first, as the voltage alone would show a plain 0.
std::string outputText(const OpalState& state, std::size_t channel)
{
    const DacChannel& dac = state.running.dac[channel];
    std::string text(1, channelName(channel));
    if (dac.powerDown != DacPowerDown::kPowered)
    {
        return text + " off (" + powerDownName(dac.powerDown) + ')';
    }
    std::array<char, 32> volts{};
    std::snprintf(volts.data(), volts.size(), " %.4f V", opalDacVolts(state.running, channel));
    return text + volts.data();
}
}  // namespace

double opalDacVolts(const OpalState::Running& running, std::size_t channel)
{
    const DacChannel& dac = running.dac.at(channel);
    if (dac.powerDown != DacPowerDown::kPowered)
    {
        return 0.0;
    }
    return opalRangeVolts(running.settings.dacRange) * dac.output / kCodesPerFullScale;
}

// Clears only the frame; the buffers and output registers in the running state stay as they are.
void OpalParts::Dac::restart()
{
    m_bytes.clear();
    m_clocks = 0;
}

void OpalParts::Dac::selected() { restart(); }

// The DAC drives nothing back.
void OpalParts::Dac::transfer(SpiTransfer& transfer)
{
    // A frame may come in several transfers, so bytes and clocks add up until the release. Clocks
    // are counted apart from bytes to catch a frame that doesn't have eight to the byte.
    m_bytes.insert(m_bytes.end(), transfer.mosi.begin(), transfer.mosi.end());
    m_clocks += transfer.clocks;
}

// The chip acts on the 24th clock; a frame ended before it is dropped, as
// the chip drops it, and so is one that clocks on past it, where a driver
// has gone wrong.
void OpalParts::Dac::released()
{
    // The size is checked as well as the clocks because three bytes are indexed below.
    if (m_clocks == kFrameClocks && m_bytes.size() == 3)
    {
        execute(m_bytes[0], static_cast<std::uint16_t>((m_bytes[1] << 8) | m_bytes[2]));
    }
    else if (m_clocks > 0)
    {
        m_parts.trace("DAC " + formatBytes(m_bytes) + " ignored: " + std::to_string(m_clocks) +
                      " clocks, not 24");
    }
    // Comes after execute(), which still needs m_bytes for its trace line.
    restart();
}

// Buffers let both outputs change in one step: in the 5 V range 00 40 00 only fills buffer A, then
// 34 80 00 fills buffer B and loads both, giving 1.25 V at A and 2.5 V at B.
void OpalParts::Dac::execute(std::uint8_t control, std::uint16_t code)
{
    const std::size_t selected = (control & kBufferSelect) != 0 ? 1 : 0;
    const auto powerDown = static_cast<DacPowerDown>(control & kPowerDownBits);
    const bool loadA = (control & kLoadA) != 0;
    const bool loadB = (control & kLoadB) != 0;
    m_parts.update([&](OpalState& s) {
        DacChannel& buffer = s.running.dac[selected];
        buffer.bufferPowerDown = powerDown;
        // A power-down frame leaves the buffer's earlier code in place; its own code bits are not
        // used.
        if (powerDown == DacPowerDown::kPowered)
        {
            buffer.buffer = code;
        }
        // Runs after the buffer is written, so a load in the same frame takes the new value. A
        // load bit also works on the channel that was not selected.
        for (std::size_t channel = 0; channel < kOpalDacChannels; ++channel)
        {
            if (channel == 0 ? loadA : loadB)
            {
                DacChannel& dac = s.running.dac[channel];
                dac.output = dac.buffer;
                dac.powerDown = dac.bufferPowerDown;
            }
        }
        return 0;
    });
    std::string line = "DAC " + formatBytes(m_bytes) + " buffer " + channelName(selected) + ' ' +
                       (powerDown == DacPowerDown::kPowered ? std::to_string(code)
                                                            : "power-down " + powerDownName(powerDown));
    if (loadA || loadB)
    {
        // Read after the update, so the line shows the new outputs, and both of them even when one
        // was loaded.
        const OpalState& state = m_parts.state();
        line += loadA && loadB ? ", load A and B: " : loadA ? ", load A: " : ", load B: ";
        line += outputText(state, 0) + ", " + outputText(state, 1);
    }
    m_parts.trace(line);
}

}  // namespace nimbosim
