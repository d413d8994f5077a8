#include "Boards/Types/Jasper.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <string>

namespace nimbosim
{
namespace
{
// The zero and span of each measurement as the board leaves the factory
// (the bit patterns are the firmware's).
constexpr std::array<std::array<std::uint32_t, 2>, kJasperCalibrations> kFactoryBits = {{
    {0x00000000, 0x3D6D9168},  // V1: 0.058 V per count
    {0x00000000, 0x3D6D9168},  // V2
    {0x00000000, 0x3D6D9168},  // V+
    {0x00000000, 0x3BB64812},  // 5 V: 0.0055627907 V per count
    {0xC2E10000, 0x3BA3D70A},  // 5 V current: 0.005 A per count from -112.5 counts
    {0x00000000, 0x3F800000},  // temperature: not used by the conversion
}};

// The thermistor: 10 kOhm at 25 degrees, beta 3950, below 30 kOhm from
// 3.3 V; the converter counts 2 mV.
constexpr double kDividerVolts = 3.3;
constexpr double kDividerOhms = 30000.0;
constexpr double kThermistorOhmsAt25 = 10000.0;
constexpr double kThermistorBeta = 3950.0;
constexpr double kKelvinAt0 = 273.15;
constexpr double kVoltsPerCount = 0.002;

constexpr std::uint16_t kMaxCounts = 0xFFFF;

std::uint16_t clampedCounts(double counts)
{
    return static_cast<std::uint16_t>(std::lround(std::clamp(counts, 0.0, static_cast<double>(kMaxCounts))));
}

// The counts that span x (zero + counts) turns into value.
std::uint16_t countsOf(double value, const Calibration& calibration)
{
    return clampedCounts(value / spanOf(calibration) - zeroOf(calibration));
}

std::uint16_t thermistorCounts(double celsius)
{
    const double kelvin = celsius + kKelvinAt0;
    const double ohms =
        kThermistorOhmsAt25 * std::exp(kThermistorBeta * (1.0 / kelvin - 1.0 / (25.0 + kKelvinAt0)));
    return clampedCounts(kDividerVolts * ohms / (ohms + kDividerOhms) / kVoltsPerCount);
}

void putLe16(std::uint8_t* out, std::uint16_t value)
{
    out[0] = static_cast<std::uint8_t>(value & 0xFF);
    out[1] = static_cast<std::uint8_t>(value >> 8);
}

std::string pinName(std::uint8_t pin) { return "GPIO" + std::to_string(pin & 0x7F); }
bool activeHigh(std::uint8_t pin) { return (pin & 0x80) != 0; }
std::string levelName(bool high) { return high ? "high" : "low"; }
}  // namespace

CalibrationStore jasperFactoryCalibrations()
{
    CalibrationStore store;
    for (const auto& [zero, span] : kFactoryBits)
    {
        store.values.push_back({zero, span});
    }
    return store;
}

std::array<std::uint8_t, kJasperReadingsSize> jasperReadings(const JasperState& state)
{
    static const CalibrationStore factory = jasperFactoryCalibrations();
    const auto& c = factory.values;
    const JasperInputs& in = state.inputs;
    std::array<std::uint8_t, kJasperReadingsSize> block{};
    block[0] = in.supplyStatus;
    putLe16(&block[1], countsOf(in.v1, c[0]));
    putLe16(&block[3], countsOf(in.v2, c[1]));
    putLe16(&block[5], countsOf(in.vp, c[2]));
    putLe16(&block[7], thermistorCounts(in.temperature));
    putLe16(&block[9], state.stored.powerCycles);
    block[11] = state.stored.powerCyclesWdog;
    block[12] = state.stored.powerCyclesOverTemp;
    putLe16(&block[13], countsOf(in.v5, c[3]));
    putLe16(&block[15], countsOf(in.i5, c[4]));
    return block;
}

JasperParts::JasperParts(Board& board) : AnalogueParts(board)
{
    define<kJasperReadingsSize>(reg::jasper::kReadings, jasperReadings, {});
    defineSettingsByte(reg::jasper::kFan, &JasperSettings::fan, false);
    define<8>(reg::jasper::kOnOffDelays, {}, [](JasperState& s, std::span<const std::uint8_t, 8> data) {
        const auto le32 = [&](std::size_t at) {
            return static_cast<std::uint32_t>(data[at]) | (static_cast<std::uint32_t>(data[at + 1]) << 8) |
                   (static_cast<std::uint32_t>(data[at + 2]) << 16) | (static_cast<std::uint32_t>(data[at + 3]) << 24);
        };
        s.running.settings.onDelay = le32(0);
        s.running.settings.offDelay = le32(4);
        return 0;
    });
    defineSettingsByte(reg::jasper::kV2Control, &JasperSettings::v2Control, false);
    define<2>(reg::jasper::kWatchdog, {}, [this](JasperState& s, std::span<const std::uint8_t, 2> data) {
        s.running.settings.watchdog = {data[0], data[1]};
        resetWatchdog();
        return 0;
    });
    defineCommand(reg::jasper::kWatchdogReset, [this](JasperState&) { resetWatchdog(); });
    define<kJasperPinCount>(
        reg::jasper::kGpio, [](const JasperState& s) { return s.running.settings.gpio; },
        [](JasperState& s, std::span<const std::uint8_t, kJasperPinCount> data) {
            std::ranges::copy(data, s.running.settings.gpio.begin());
            return 0;
        });
    defineCommand(reg::jasper::kSave, saveSettings<JasperState>);
    resetWatchdog();
}

// A timeout of 0 keeps the watchdog off.
void JasperParts::resetWatchdog()
{
    kernel().scheduler().cancel(m_expiry);
    const std::uint8_t timeout = state().running.settings.watchdog.timeout;
    if (timeout > 0)
    {
        m_expiry = kernel().scheduler().at(kernel().now() + std::chrono::seconds(timeout), [this] { expire(); });
    }
}

// Not reset in time, the watchdog power cycles the Pi, counts it, signals it
// on its pin for the signal time, and counts again.
void JasperParts::expire()
{
    update([](JasperState& s) {
        ++s.stored.powerCycles;
        ++s.stored.powerCyclesWdog;
        return 0;
    });
    const JasperState& s = state();
    const std::uint8_t pin = s.running.settings.gpio[kJasperWatchdogSignalPin];
    trace("watchdog expired: power cycle " + std::to_string(s.stored.powerCycles) + " (watchdog " +
          std::to_string(s.stored.powerCyclesWdog) + "), " + pinName(pin) + ' ' + levelName(activeHigh(pin)) +
          " for " + std::to_string(s.running.settings.watchdog.signal) + " s");
    kernel().scheduler().cancel(m_signalEnd);
    m_signalPin = pin;
    drive(pin, activeHigh(pin));
    m_signalEnd = kernel().scheduler().at(kernel().now() + std::chrono::seconds(s.running.settings.watchdog.signal),
                                          [this] { endSignal(); });
    resetWatchdog();
}

// The pin the signal started on is the one it ends on, whatever the GPIO
// record says by then.
void JasperParts::endSignal()
{
    kernel().scheduler().cancel(m_signalEnd);
    if (!m_signalPin)
    {
        return;
    }
    const std::uint8_t pin = *m_signalPin;
    m_signalPin.reset();
    trace("watchdog signal ended: " + pinName(pin) + ' ' + levelName(!activeHigh(pin)));
    drive(pin, !activeHigh(pin));
}

void JasperParts::drive(std::uint8_t pin, bool high)
{
    board().pins().driveGpio(pin & 0x7FU, high);
}

// Without power the board lets its signal go; then it starts with the
// watchdog it stores.
void JasperParts::poweredOn()
{
    endSignal();
    resetWatchdog();
}

}  // namespace nimbosim
