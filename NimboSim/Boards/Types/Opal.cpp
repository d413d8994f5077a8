/*
 * Connects the OPAL's registers, its two SPI chips and its conversion-start line to the board's
 * state. The constructor puts the ADC on chip select 0 and the DAC on 1, and defines register
 * handlers that check a write before changing the running settings. Once wired() has run, a GPIO
 * watch passes level changes to the ADC; a change from outside moves the watch to another GPIO,
 * and the destructor ends it. Power-on restarts both chips.
 */
#include "Boards/Types/Opal.h"

#include "Boards/Types/OpalChips.h"

#include <cerrno>

namespace nimbosim
{
namespace
{
// 5 V over 32768 counts for the inputs, 65535 counts over 5 V for the outputs.
constexpr float kAdcSpan = 5.0F / 32768;
constexpr float kDacSpan = 13107.0F;
}  // namespace

// The base has to be built before the chips: the Adc's constructor already sets interrupt 0
// through board().
OpalParts::OpalParts(Board& board)
    : AnalogueParts(board), m_adc(std::make_unique<Adc>(*this)), m_dac(std::make_unique<Dac>(*this))
{
    board.spi().attach(0, *m_adc);
    board.spi().attach(1, *m_dac);
    defineSettingsByte(reg::opal::kConvst, &OpalSettings::convst);
    define<1>(
        reg::opal::kOversampling, [](const OpalState& s) { return std::array{s.running.settings.oversampling}; },
        [](OpalState& s, std::span<const std::uint8_t, 1> data) {
            // A value of 7 or more is refused and the old setting stays; 6 is the last entry in
            // the table of conversion times.
            if (data[0] > kOpalMaxOversampling)
            {
                return -EREMOTEIO;
            }
            s.running.settings.oversampling = data[0];
            return 0;
        });
    defineSettingsByte(reg::opal::kAdcRange, &OpalSettings::adcRange);
    defineSettingsByte(reg::opal::kDacRange, &OpalSettings::dacRange);
    define<4>(
        reg::opal::kTimed,
        [](const OpalState& s) {
            // The count travels low byte first: 1000 (0x03E8) is sent as E8 03, followed by the
            // prescaler and the pin.
            const TimedSampling& timed = s.running.settings.timed;
            return std::array{static_cast<std::uint8_t>(timed.count & 0xFF),
                              static_cast<std::uint8_t>(timed.count >> 8), timed.prescaler, timed.pin};
        },
        [](OpalState& s, std::span<const std::uint8_t, 4> data) {
            // Checked before anything is stored, so a refused prescaler leaves the count and pin
            // unchanged too.
            if (!isTimedPrescaler(data[2]))
            {
                return -EREMOTEIO;
            }
            s.running.settings.timed = {static_cast<std::uint16_t>(data[0] | (data[1] << 8)), data[2], data[3]};
            return 0;
        });
    define<1>(reg::opal::kRun, {}, [](OpalState& s, std::span<const std::uint8_t, 1> data) {
        s.running.run = data[0];
        return 0;
    });
    defineCommand(reg::opal::kSave, saveSettings<OpalState>);
}

OpalParts::~OpalParts()
{
    // The watch's callback captures this and uses m_adc, so it must not outlive the parts.
    if (m_wired && m_watchedGpio)
    {
        board().pins().unwatchGpio(m_watch);
    }
}

void OpalParts::conversionStart(bool high) { m_adc->conversionStart(high); }

bool OpalParts::adcBusy() const { return m_adc->busy(); }

void OpalParts::poweredOn()
{
    m_adc->restart();
    m_dac->restart();
}

void OpalParts::wired()
{
    m_wired = true;
    watchConversionStart();
}

// Before wired() there is nothing to move, as wired() reads the inputs itself. Comparing the GPIOs
// keeps the watch, and the input's level, through changes that don't concern it.
void OpalParts::changedFromOutside()
{
    if (m_wired && state().inputs.convstGpio != m_watchedGpio)
    {
        board().pins().unwatchGpio(m_watch);
        watchConversionStart();
    }
}

// The input takes the line's level as it is now; only a change of it later
// can be an edge.
void OpalParts::watchConversionStart()
{
    m_watchedGpio = state().inputs.convstGpio;
    if (m_watchedGpio)
    {
        BoardPins& pins = board().pins();
        m_adc->setInput(pins.gpioLevel(*m_watchedGpio));
        m_watch = pins.watchGpio(*m_watchedGpio, [this](bool high) { m_adc->conversionStart(high); });
    }
}

CalibrationStore opalFactoryCalibrations()
{
    CalibrationStore store;
    // All ten get the DAC's span first, then the first eight are overwritten with the ADC's, which
    // leaves 8 and 9 for the outputs. By the ADC's span 16384 counts are 2.5 V.
    store.values.assign(kOpalCalibrations, calibrationOf(0.0F, kDacSpan));
    std::fill_n(store.values.begin(), kOpalAdcChannels, calibrationOf(0.0F, kAdcSpan));
    return store;
}

// Shared by the register handler and the rack file's reader, so both take the same four values; 0
// is refused.
bool isTimedPrescaler(std::uint8_t prescaler)
{
    return prescaler == 1 || prescaler == 2 || prescaler == 4 || prescaler == 8;
}

}  // namespace nimbosim
