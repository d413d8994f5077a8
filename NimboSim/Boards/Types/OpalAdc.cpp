#include "Boards/Types/OpalChips.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <string>

namespace nimbosim
{
namespace
{
// The datasheet's longest conversion time at 1, 2, 4, ... 64 samples.
constexpr std::array<std::chrono::nanoseconds, kOpalMaxOversampling + 1> kConversionTimes = {
    std::chrono::nanoseconds(4150),   std::chrono::nanoseconds(9100),   std::chrono::nanoseconds(18800),
    std::chrono::nanoseconds(39000),  std::chrono::nanoseconds(78000),  std::chrono::nanoseconds(158000),
    std::chrono::nanoseconds(315000),
};

constexpr double kAdcCodesPerFullScale = 32768.0;

std::string number(double value)
{
    std::array<char, 32> text{};
    std::snprintf(text.data(), text.size(), "%g", value);
    return text.data();
}

template <typename Values>
std::string listed(const Values& values)
{
    std::string text = "[";
    for (std::size_t i = 0; i < values.size(); ++i)
    {
        if (i > 0)
        {
            text += ' ';
        }
        text += number(static_cast<double>(values[i]));
    }
    return text + ']';
}
}  // namespace

double opalRangeVolts(std::uint8_t range) { return range == 1 ? 10.0 : 5.0; }

std::int16_t opalAdcCode(double volts, std::uint8_t range)
{
    const double code = std::round(volts * kAdcCodesPerFullScale / opalRangeVolts(range));
    return static_cast<std::int16_t>(std::clamp(code, -kAdcCodesPerFullScale, kAdcCodesPerFullScale - 1));
}

std::chrono::nanoseconds opalConversionTime(std::uint8_t oversampling)
{
    return kConversionTimes.at(std::min<std::size_t>(oversampling, kOpalMaxOversampling));
}

// The inputs are held at the edge; the results come with the end of BUSY.
// An edge while BUSY is high does nothing, as the converter ignores it.
void OpalParts::Adc::conversionStart(bool high)
{
    const bool rising = high && !m_input;
    m_input = high;
    if (!rising)
    {
        return;
    }
    if (m_busy)
    {
        m_parts.trace("ADC start ignored: busy");
        return;
    }
    const OpalState& state = m_parts.state();
    const OpalSettings& settings = state.running.settings;
    std::array<std::int16_t, kOpalAdcChannels> results{};
    std::ranges::transform(state.inputs.adc, results.begin(),
                           [&](double volts) { return opalAdcCode(volts, settings.adcRange); });
    const auto time = opalConversionTime(settings.oversampling);
    m_parts.trace("ADC start: " + listed(state.inputs.adc) + " V, range " +
                  number(opalRangeVolts(settings.adcRange)) + " V, oversampling x" +
                  std::to_string(1U << settings.oversampling) + ", busy for " +
                  number(static_cast<double>(time.count()) / 1000.0) + " us");
    setBusy(true);
    Kernel& kernel = m_parts.kernel();
    m_done = kernel.scheduler().at(kernel.now() + time, [this, results] { finish(results); });
}

void OpalParts::Adc::finish(const std::array<std::int16_t, kOpalAdcChannels>& results)
{
    m_parts.update([&](OpalState& s) {
        s.running.adcResults = results;
        return 0;
    });
    m_parts.trace("ADC done: " + listed(results));
    setBusy(false);
}

// BUSY drives IRQ0: asserted once a conversion's results are in, released
// while one runs, so that with the factory's active-low output the pin is
// BUSY itself and the end of a conversion a falling edge.
void OpalParts::Adc::setBusy(bool busy)
{
    m_busy = busy;
    m_parts.board().pins().setInterrupt(0, !busy);
}

void OpalParts::Adc::restart()
{
    m_parts.kernel().scheduler().cancel(m_done);
    m_clocked = 0;
    setBusy(false);
}

// The frame holds the results as they are when it begins.
void OpalParts::Adc::selected()
{
    const auto& results = m_parts.state().running.adcResults;
    for (std::size_t i = 0; i < kOpalAdcChannels; ++i)
    {
        const auto bits = static_cast<std::uint16_t>(results[i]);
        m_frame[2 * i] = static_cast<std::uint8_t>(bits >> 8);
        m_frame[2 * i + 1] = static_cast<std::uint8_t>(bits & 0xFF);
    }
    m_clocked = 0;
}

void OpalParts::Adc::transfer(SpiTransfer& transfer)
{
    for (std::uint8_t& out : transfer.miso)
    {
        if (m_clocked < m_frame.size())
        {
            out = m_frame[m_clocked];
        }
        ++m_clocked;
    }
}

// "ADC read [...]" with the channels of a whole frame; a shorter one says
// how many bytes it took and gives the channels it took whole.
void OpalParts::Adc::released()
{
    if (m_clocked == 0)
    {
        return;
    }
    std::vector<std::int16_t> shown(std::min(m_clocked, kOpalAdcFrameSize) / 2);
    for (std::size_t i = 0; i < shown.size(); ++i)
    {
        shown[i] = static_cast<std::int16_t>((m_frame[2 * i] << 8) | m_frame[2 * i + 1]);
    }
    std::string line = "ADC read ";
    if (m_clocked != kOpalAdcFrameSize)
    {
        line += std::to_string(m_clocked) + " bytes: ";
    }
    m_parts.trace(line + listed(shown));
    m_clocked = 0;
}

}  // namespace nimbosim
