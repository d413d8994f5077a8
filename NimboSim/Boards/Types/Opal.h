// The OPAL's own parts: its calibrations and the converter settings its
// microcontroller keeps (registers 33 to 40), the ADC on its CE0 (an AD7606
// kind: eight inputs sampled together) and the DAC on its CE1 (a DAC8552
// kind: two 16-bit outputs).
#pragma once

#include "Boards/Types/Calibrations.h"

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>

namespace nimbosim
{

namespace reg::opal
{
inline constexpr std::uint8_t kConvst = 33;
inline constexpr std::uint8_t kOversampling = 35;
inline constexpr std::uint8_t kAdcRange = 36;
inline constexpr std::uint8_t kDacRange = 37;
inline constexpr std::uint8_t kTimed = 38;
inline constexpr std::uint8_t kRun = 39;
inline constexpr std::uint8_t kSave = 40;
}  // namespace reg::opal

// Calibrations 0 to 7 are the ADC inputs', 8 and 9 the DAC outputs'.
inline constexpr std::size_t kOpalCalibrations = 10;
inline constexpr std::uint8_t kOpalMaxOversampling = 6;
// The GPIOs of the Pi's header, to which the conversion-start input can be
// wired.
inline constexpr std::uint8_t kOpalMaxConvstGpio = 27;

// A prescaler the timed sampling can take.
bool isTimedPrescaler(std::uint8_t prescaler);

// The full scale of a range setting (registers 36 and 37): 10 V for 1, else
// 5 V.
double opalRangeVolts(std::uint8_t range);
// The ADC's code for an input: round(volts x 32768 / full scale), within
// -32768 to 32767.
std::int16_t opalAdcCode(double volts, std::uint8_t range);
// How long the ADC is busy with one conversion at an oversampling setting
// (0 to 6: 1 to 64 samples), as its datasheet gives the longest.
std::chrono::nanoseconds opalConversionTime(std::uint8_t oversampling);
// The voltage at DAC output 0 (A) or 1 (B): full scale x code / 65536, 0
// while powered down.
double opalDacVolts(const OpalState::Running& running, std::size_t channel);

class OpalParts final : public AnalogueParts<OpalState>
{
public:
    explicit OpalParts(Board& board);
    ~OpalParts() override;

    // The ADC's conversion-start input goes to a level: a rising edge starts
    // a conversion of the eight inputs unless one is under way.
    void conversionStart(bool high);
    // The ADC's BUSY output: high from the start of a conversion until its
    // results are in.
    bool adcBusy() const;

    // Watches the GPIO its inputs name for the conversion-start input.
    void wired() override;
    // The inputs may name another GPIO.
    void changedFromOutside() override;

private:
    class Adc;
    class Dac;

    void poweredOn() override;
    void watchConversionStart();

    std::unique_ptr<Adc> m_adc;
    std::unique_ptr<Dac> m_dac;
    bool m_wired = false;
    std::optional<std::uint8_t> m_watchedGpio;
    GpioLines::WatchId m_watch = 0;
};

}  // namespace nimbosim
