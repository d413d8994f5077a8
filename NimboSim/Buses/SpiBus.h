// The Pi's two SPI buses as the boards see them. A transfer on channel C of
// bus B asserts the Pi's chip-select line C mod (B + 2) and puts the
// sub-address C div (B + 2) on the address lines; every board chip select
// wired to the bus decides from those pins whether it asserts, and the chips
// behind the ones that do see the transfer.
#pragma once

#include "Buses/PinLevels.h"
#include "Buses/SpiChip.h"

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

namespace nimbosim
{

inline constexpr unsigned kSpiBusCount = 2;
inline constexpr unsigned kSpiSubAddresses = 16;

// SPI0 has two chip-select lines, SPI1 three.
constexpr unsigned spiChipSelectLines(unsigned bus) { return bus + 2; }
// One device per decoded channel: 0 to 31 on SPI0, 0 to 47 on SPI1.
constexpr unsigned spiChannelCount(unsigned bus) { return spiChipSelectLines(bus) * kSpiSubAddresses; }

// The GPIO of a Pi chip-select line (SPI0: CE0 GPIO8, CE1 GPIO7; SPI1: CE0
// GPIO18, CE1 GPIO17, CE2 GPIO16); nothing for a line the bus lacks. The
// lines are active low.
std::optional<unsigned> spiChipSelectGpio(unsigned bus, unsigned line);

// The GPIOs on which the Pi's SPI set-up puts sub-address bits 0 to 3.
inline constexpr std::array<unsigned, 4> kSpiAddressGpios = {22, 23, 24, 27};

// A channel of a bus and what it stands for.
struct SpiChannel
{
    unsigned bus = 0;
    unsigned channel = 0;

    unsigned line() const { return channel % spiChipSelectLines(bus); }
    unsigned subAddress() const { return channel / spiChipSelectLines(bus); }
};

// A chip select of a board, wired to the Pi's SPI buses.
class SpiSelectInput
{
public:
    SpiSelectInput() = default;
    SpiSelectInput(const SpiSelectInput&) = delete;
    SpiSelectInput& operator=(const SpiSelectInput&) = delete;
    virtual ~SpiSelectInput() = default;

    // Its name in the trace: "i2c-1 id 2 CE0".
    virtual std::string name() const = 0;
    // Whether it asserts during a transfer on the bus, the Pi's pins being
    // at the given levels. Its chips hear only the bus it is wired to.
    virtual bool asserted(unsigned bus, const PinLevels& pins) const = 0;
    virtual std::span<SpiChip* const> chips() const = 0;
};

// The chip selects that one message reaches, and the frames it clocks
// through them. Several at once drive MISO together: a low bit of either
// wins, as on a wired AND.
class SpiRoute
{
public:
    explicit SpiRoute(std::vector<const SpiSelectInput*> inputs) : m_inputs(std::move(inputs)) {}
    SpiRoute(const SpiRoute&) = delete;
    SpiRoute& operator=(const SpiRoute&) = delete;

    // "i2c-1 id 2 CE0", several joined by " + " and followed by
    // " contention", or "none".
    std::string targets() const;
    bool contention() const { return m_inputs.size() > 1; }

    // Begins a frame unless one is open.
    void select();
    // Fills transfer.miso with what the chips drive (0xFF where none does).
    void transfer(SpiTransfer& transfer);
    // Ends the open frame, if any.
    void release();

private:
    template <typename Action>
    void eachChip(Action action) const;

    std::vector<const SpiSelectInput*> m_inputs;
    std::vector<std::uint8_t> m_driven;
    bool m_selected = false;
};

class SpiBuses
{
public:
    SpiBuses() = default;
    SpiBuses(const SpiBuses&) = delete;
    SpiBuses& operator=(const SpiBuses&) = delete;

    // The input must outlive the buses.
    void attach(const SpiSelectInput& input) { m_inputs.push_back(&input); }
    // The levels of the pins a transfer does not drive; null (the default):
    // nothing drives them. The levels must outlive the buses.
    void setPinLevels(const PinLevels* gpio) { m_gpio = gpio; }

    // The chip selects that assert for a transfer on the channel. Without
    // driveChipSelect (SPI_NO_CS) the Pi's chip-select lines stay inactive.
    SpiRoute route(SpiChannel channel, bool driveChipSelect) const;

private:
    std::vector<const SpiSelectInput*> m_inputs;
    const PinLevels* m_gpio = nullptr;
};

}  // namespace nimbosim
