// What a board type's own parts keep: the calibration store, the registers
// of its microcontroller from 32 up and, as they are modelled, its chips.
// Each type's state comes in the parts the rack file keeps apart:
//
//   stored   what survives a power cycle: the board's EEPROM (calibrations,
//            the settings its "save" command keeps, counters);
//   running  what the microcontroller and the chips hold while powered (the
//            registers' current values); a power cycle starts it again from
//            what is stored;
//   inputs   what the world around the board gives it (voltages, a
//            temperature); the board never changes it.
//
// A type's saved settings are one record, `settings`, found in both stored
// and running: "save" copies the running one into the stored one, a power
// cycle the other way.
#pragma once

#include <array>
#include <cstdint>
#include <variant>
#include <vector>

namespace nimbosim
{

// One zero/span calibration: the bit patterns of its two single-precision
// floats, which the board keeps and sends as they are.
struct Calibration
{
    std::uint32_t zero = 0;
    std::uint32_t span = 0;

    bool operator==(const Calibration&) const = default;
};

// Registers 22 to 24: one calibration per analogue channel and one word of
// set bits for all of them.
struct CalibrationStore
{
    std::uint32_t setBits = 0;
    std::vector<Calibration> values{};  // by calibration number

    bool operator==(const CalibrationStore&) const = default;
};

// --- OPAL -------------------------------------------------------------------

// Register 38: samples count x 2 x prescaler microseconds apart, and the pin
// that carries the conversion starts to other boards.
struct TimedSampling
{
    std::uint16_t count = 0;
    std::uint8_t prescaler = 1;  // 1, 2, 4 or 8
    std::uint8_t pin = 0;

    bool operator==(const TimedSampling&) const = default;
};

// Registers 33 and 35 to 38, kept by register 40.
struct OpalSettings
{
    std::uint8_t convst = 0;        // the conversion-start source, the firmware's own code
    std::uint8_t oversampling = 0;  // 0 to 6
    std::uint8_t adcRange = 0;      // 1: 10 V, anything else 5 V
    std::uint8_t dacRange = 0;
    TimedSampling timed{};

    bool operator==(const OpalSettings&) const = default;
};

CalibrationStore opalFactoryCalibrations();

struct OpalState
{
    struct Stored
    {
        CalibrationStore calibrations = opalFactoryCalibrations();
        OpalSettings settings{};

        bool operator==(const Stored&) const = default;
    };
    struct Running
    {
        std::uint8_t calibrationSelected = 0;  // register 22
        OpalSettings settings{};
        std::uint8_t run = 0;  // register 39: 1 while the board runs its conversions

        bool operator==(const Running&) const = default;
    };

    Stored stored{};
    Running running{};

    bool operator==(const OpalState&) const = default;
};

// --- BERYL ------------------------------------------------------------------

// Register 32, kept by register 33.
struct BerylSettings
{
    std::uint8_t halfDuplex = 0;  // the RS-485 interface: 0 full duplex, 1 half duplex

    bool operator==(const BerylSettings&) const = default;
};

struct BerylState
{
    struct Stored
    {
        BerylSettings settings{};

        bool operator==(const Stored&) const = default;
    };
    struct Running
    {
        BerylSettings settings{};

        bool operator==(const Running&) const = default;
    };

    Stored stored{};
    Running running{};

    bool operator==(const BerylState&) const = default;
};

// --- JASPER -----------------------------------------------------------------

// Register 36: seconds without a reset until the watchdog expires (0: off),
// and how long it then drives its signal pin.
struct WatchdogTimes
{
    std::uint8_t timeout = 0;
    std::uint8_t signal = 0;

    bool operator==(const WatchdogTimes&) const = default;
};

inline constexpr std::size_t kJasperPinCount = 6;

// Registers 33 to 36 and 38, kept by register 39.
struct JasperSettings
{
    std::uint8_t fan = 0;          // 1 on, 0 off
    std::uint32_t onDelay = 0;     // seconds
    std::uint32_t offDelay = 0;    // seconds
    std::uint8_t v2Control = 0;    // bit 0 V2 on, bit 1 the V1 > V2 control on
    WatchdogTimes watchdog{};
    // V1 power loss, power on/off signal, watchdog reset, watchdog signal,
    // CPU fan, power off: bits 0 to 6 the Pi GPIO, bit 7 set for active high.
    std::array<std::uint8_t, kJasperPinCount> gpio{};

    bool operator==(const JasperSettings&) const = default;
};

// What the board measures, in engineering units.
struct JasperInputs
{
    double v1 = 12.0;  // volts
    double v2 = 0.0;
    double vp = 12.0;  // the supply
    double v5 = 5.0;   // the 5 V rail
    double i5 = 0.5;   // amperes drawn from the 5 V rail
    double temperature = 25.0;  // the board's, degrees Celsius
    // The status byte of the readings; its bits are the firmware's, so the
    // rack takes it as given.
    std::uint8_t supplyStatus = 0;

    bool operator==(const JasperInputs&) const = default;
};

CalibrationStore jasperFactoryCalibrations();

struct JasperState
{
    struct Stored
    {
        CalibrationStore calibrations = jasperFactoryCalibrations();
        JasperSettings settings{};
        std::uint16_t powerCycles = 0;  // every power cycle the board has made
        std::uint8_t powerCyclesWdog = 0;      // those the watchdog made
        std::uint8_t powerCyclesOverTemp = 0;  // those for over-temperature

        bool operator==(const Stored&) const = default;
    };
    struct Running
    {
        std::uint8_t calibrationSelected = 0;
        JasperSettings settings{};

        bool operator==(const Running&) const = default;
    };

    Stored stored{};
    Running running{};
    JasperInputs inputs{};

    bool operator==(const JasperState&) const = default;
};

// ---------------------------------------------------------------------------

// The parts of a board, by its type; nothing for a type without parts of its
// own (yet).
using PartsState = std::variant<std::monostate, OpalState, BerylState, JasperState>;

// The running state of a board that has just been powered on.
template <typename State>
void powerOn(State& state)
{
    state.running = typename State::Running{};
    state.running.settings = state.stored.settings;
}

// What a type's "save" command does.
template <typename State>
void saveSettings(State& state)
{
    state.stored.settings = state.running.settings;
}

}  // namespace nimbosim
