// The JASPER's own parts: the power-supply board's microcontroller with its
// calibrations, its readings of the inputs the rack gives it, the fan, the
// power delays, the V2 control, the watchdog, the GPIO pin record and the
// save command (registers 32 to 39).
#pragma once

#include "Boards/Types/Calibrations.h"
#include "Kernel/Scheduler.h"

#include <array>
#include <cstdint>
#include <memory>
#include <optional>

namespace nimbosim
{

namespace reg::jasper
{
inline constexpr std::uint8_t kReadings = 32;
inline constexpr std::uint8_t kFan = 33;
inline constexpr std::uint8_t kOnOffDelays = 34;
inline constexpr std::uint8_t kV2Control = 35;
inline constexpr std::uint8_t kWatchdog = 36;
inline constexpr std::uint8_t kWatchdogReset = 37;
inline constexpr std::uint8_t kGpio = 38;
inline constexpr std::uint8_t kSave = 39;
}  // namespace reg::jasper

// One calibration per measurement: V1, V2, V+, 5 V, 5 V current, board
// temperature.
inline constexpr std::size_t kJasperCalibrations = 6;
inline constexpr std::size_t kJasperReadingsSize = 17;
// The watchdog's signal pin in the GPIO pin record.
inline constexpr std::size_t kJasperWatchdogSignalPin = 3;

// The readings block the board's converter makes of its inputs: the counts
// that the default calibrations (and for the temperature the thermistor in
// its divider) turn back into the inputs, each within 0 to 65535.
std::array<std::uint8_t, kJasperReadingsSize> jasperReadings(const JasperState& state);

class JasperParts final : public AnalogueParts<JasperState>
{
public:
    explicit JasperParts(Board& board);

    // Starts the watchdog's count again: register 37, and the watchdog reset
    // pin once the pins are modelled.
    void resetWatchdog();

private:
    void poweredOn() override;
    void expire();
    void endSignal();
    void drive(std::uint8_t pin, bool high);

    Scheduler::Id m_expiry = 0;
    Scheduler::Id m_signalEnd = 0;
    std::optional<std::uint8_t> m_signalPin;  // the pin byte of a signal under way
};

}  // namespace nimbosim
