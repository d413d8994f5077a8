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

#include "Buses/BerylPorts.h"

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <typeindex>
#include <type_traits>
#include <typeinfo>
#include <utility>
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

inline constexpr std::size_t kOpalAdcChannels = 8;
inline constexpr std::size_t kOpalDacChannels = 2;

// How a DAC output is powered down, the DAC's PD1 PD0 bits.
enum class DacPowerDown : std::uint8_t
{
    kPowered = 0,
    k1kToGround = 1,
    k100kToGround = 2,
    kHighImpedance = 3,
};

// One output of the DAC: its input buffer and its DAC register, which drives
// the output, each a code and a power-down mode.
struct DacChannel
{
    std::uint16_t buffer = 0;
    DacPowerDown bufferPowerDown = DacPowerDown::kPowered;
    std::uint16_t output = 0;
    DacPowerDown powerDown = DacPowerDown::kPowered;

    bool operator==(const DacChannel&) const = default;
};

// What the world gives an OPAL: the voltages at its ADC inputs V1 to V8,
// and the Pi GPIO wired to the ADC's conversion-start input (nothing: not
// wired).
struct OpalInputs
{
    std::array<double, kOpalAdcChannels> adc{};
    std::optional<std::uint8_t> convstGpio = 0;

    bool operator==(const OpalInputs&) const = default;
};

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
        // The ADC's last conversion, V1 to V8 (0 until the first one).
        std::array<std::int16_t, kOpalAdcChannels> adcResults{};
        std::array<DacChannel, kOpalDacChannels> dac{};  // A, B

        bool operator==(const Running&) const = default;
    };

    Stored stored{};
    Running running{};
    OpalInputs inputs{};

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
    // Its serial ports and CAN controllers: the wires, the interfaces and
    // the other nodes on its CAN bus, as the rack file gives them.
    BerylPorts ports{};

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

// --- GARNET -----------------------------------------------------------------

inline constexpr std::size_t kGarnetExpanders = 2;
// Sixteen inputs (port A of expander 0, then of expander 1) and sixteen
// outputs (port B of each).
inline constexpr std::size_t kGarnetPins = 16;

// An I/O expander's registers, port A then port B of each; IOCON is one
// register that both ports' addresses reach. The GPIO registers are the pins
// themselves, not kept.
struct ExpanderRegisters
{
    using Pair = std::array<std::uint8_t, 2>;

    Pair iodir{0xFF, 0xFF};  // 1: input
    Pair ipol{};
    Pair gpinten{};
    Pair defval{};
    Pair intcon{};
    std::uint8_t iocon = 0;
    Pair gppu{};
    Pair intf{};
    Pair intcap{};
    Pair olat{};

    bool operator==(const ExpanderRegisters&) const = default;
};

// The GARNET's microcontroller keeps nothing of its own.
struct GarnetSettings
{
    bool operator==(const GarnetSettings&) const = default;
};

// What the world does to the GARNET's pins: each input driven high (true),
// low (false) or not at all, and each output held at a level by a load
// strong enough to win over the expander, or left to it.
struct GarnetInputs
{
    std::array<std::optional<bool>, kGarnetPins> levels{};
    std::array<std::optional<bool>, kGarnetPins> loads{};

    bool operator==(const GarnetInputs&) const = default;
};

struct GarnetState
{
    struct Stored
    {
        GarnetSettings settings{};

        bool operator==(const Stored&) const = default;
    };
    struct Running
    {
        GarnetSettings settings{};
        std::array<ExpanderRegisters, kGarnetExpanders> expanders{};  // hardware address 0, 1

        bool operator==(const Running&) const = default;
    };

    Stored stored{};
    Running running{};
    GarnetInputs inputs{};

    bool operator==(const GarnetState&) const = default;
};

// ---------------------------------------------------------------------------

// The parts of a board, of whichever state its type keeps (see the
// registry of types, Types/BoardParts.h); empty for a type without parts of
// its own. It holds any state that can be copied and compared, so a type
// adds its state without a change here. Copies are deep; two are equal when
// they hold states of one type that are equal.
class PartsState
{
public:
    PartsState() = default;
    template <typename State>
        requires(!std::is_same_v<std::decay_t<State>, PartsState>)
    PartsState(State state) : m_held(std::make_unique<Held<State>>(std::move(state)))
    {
    }
    PartsState(const PartsState& other) : m_held(other.m_held ? other.m_held->clone() : nullptr) {}
    PartsState(PartsState&&) noexcept = default;
    PartsState& operator=(const PartsState& other)
    {
        if (this != &other)
        {
            m_held = other.m_held ? other.m_held->clone() : nullptr;
        }
        return *this;
    }
    PartsState& operator=(PartsState&&) noexcept = default;
    ~PartsState() = default;

    bool empty() const { return !m_held; }
    // The type of the state held; void's for none.
    std::type_index type() const { return m_held ? m_held->type() : std::type_index(typeid(void)); }
    template <typename State>
    bool holds() const
    {
        return type() == std::type_index(typeid(State));
    }
    // The state held, which must be a State (std::bad_cast otherwise).
    template <typename State>
    State& get()
    {
        return held<State>().state;
    }
    template <typename State>
    const State& get() const
    {
        return const_cast<PartsState&>(*this).held<State>().state;
    }

    friend bool operator==(const PartsState& a, const PartsState& b)
    {
        return a.m_held && b.m_held ? a.m_held->equals(*b.m_held) : a.m_held == b.m_held;
    }

private:
    struct Base
    {
        virtual ~Base() = default;
        virtual std::unique_ptr<Base> clone() const = 0;
        virtual bool equals(const Base& other) const = 0;
        virtual std::type_index type() const = 0;
    };
    template <typename State>
    struct Held final : Base
    {
        explicit Held(State value) : state(std::move(value)) {}
        std::unique_ptr<Base> clone() const override { return std::make_unique<Held>(state); }
        bool equals(const Base& other) const override
        {
            const auto* same = dynamic_cast<const Held*>(&other);
            return same != nullptr && same->state == state;
        }
        std::type_index type() const override { return typeid(State); }

        State state;
    };

    template <typename State>
    Held<State>& held()
    {
        if (auto* same = dynamic_cast<Held<State>*>(m_held.get()))
        {
            return *same;
        }
        throw std::bad_cast();
    }

    std::unique_ptr<Base> m_held;
};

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
