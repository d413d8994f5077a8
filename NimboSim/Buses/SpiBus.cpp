/*
 * Works out which board chip selects respond to a channel and carries frames to the chips behind
 * them. SpiBuses::route() shows each attached input a simulated picture of the pins and keeps
 * those that assert. The caller then brackets transfer() calls on the resulting SpiRoute with
 * select() and release(), and transfer() merges the chips' answers into one MISO line. The set of
 * inputs is fixed when the route is made, so later pin changes do not alter it.
 */
#include "Buses/SpiBus.h"

#include <algorithm>
#include <iterator>

namespace nimbosim
{
namespace
{
constexpr std::array<std::array<std::optional<unsigned>, 3>, kSpiBusCount> kChipSelectGpios = {{
    {8, 7, std::nullopt},
    {18, 17, 16},
}};

// The Pi's pins during one transfer: its bus's chip-select line active (low),
// every other chip-select line idle (high), the address lines at the
// sub-address; any other pin as the rack's GPIO model has it.
class TransferPins final : public PinLevels
{
public:
    TransferPins(SpiChannel channel, bool driveChipSelect, const PinLevels* gpio)
        : m_channel(channel), m_driveChipSelect(driveChipSelect), m_gpio(gpio)
    {
    }

    std::optional<bool> level(unsigned gpio) const override
    {
        for (unsigned bus = 0; bus < kSpiBusCount; ++bus)
        {
            for (unsigned line = 0; line < spiChipSelectLines(bus); ++line)
            {
                if (spiChipSelectGpio(bus, line) == gpio)
                {
                    const bool active = m_driveChipSelect && bus == m_channel.bus && line == m_channel.line();
                    return !active;
                }
            }
        }
        for (std::size_t bit = 0; bit < kSpiAddressGpios.size(); ++bit)
        {
            if (kSpiAddressGpios[bit] == gpio)
            {
                return ((m_channel.subAddress() >> bit) & 1U) != 0;
            }
        }
        return m_gpio != nullptr ? m_gpio->level(gpio) : std::nullopt;
    }

private:
    SpiChannel m_channel;
    bool m_driveChipSelect;
    const PinLevels* m_gpio;
};
}  // namespace

std::optional<unsigned> spiChipSelectGpio(unsigned bus, unsigned line)
{
    // The bus is checked first, as it indexes the table; the line check keeps bus 0 off its empty
    // third entry.
    return bus < kSpiBusCount && line < spiChipSelectLines(bus) ? kChipSelectGpios[bus][line] : std::nullopt;
}

std::string SpiRoute::targets() const
{
    if (m_inputs.empty())
    {
        return "none";
    }
    std::string text;
    for (const auto* input : m_inputs)
    {
        if (!text.empty())
        {
            text += " + ";
        }
        text += input->name();
    }
    return contention() ? text + " contention" : text;
}

template <typename Action>
void SpiRoute::eachChip(Action action) const
{
    for (const auto* input : m_inputs)
    {
        for (SpiChip* chip : input->chips())
        {
            action(*chip);
        }
    }
}

void SpiRoute::select()
{
    if (!m_selected)
    {
        m_selected = true;
        eachChip([](SpiChip& chip) { chip.selected(); });
    }
}

void SpiRoute::transfer(SpiTransfer& transfer)
{
    // With no chip on the route this fill is the whole answer.
    std::ranges::fill(transfer.miso, std::uint8_t{0xFF});
    m_driven.resize(transfer.miso.size());
    eachChip([&](SpiChip& chip) {
        // Each chip drives its own copy of the line; what the host reads is
        // the AND of all of them.
        std::ranges::fill(m_driven, std::uint8_t{0xFF});
        // The copy shares MOSI but points MISO at m_driven, refilled with 0xFF for each chip so
        // that none inherits another's bytes. Chips driving 0xF0 and 0x3C leave the host 0x30.
        SpiTransfer own = transfer;
        own.miso = m_driven;
        chip.transfer(own);
        std::ranges::transform(transfer.miso, m_driven, transfer.miso.begin(),
                               [](std::uint8_t line, std::uint8_t driven) { return line & driven; });
    });
}

void SpiRoute::release()
{
    // The flag pairs each released() with an earlier selected(), so a repeated release does
    // nothing. No destructor does this, so the caller must end its last frame.
    if (m_selected)
    {
        m_selected = false;
        eachChip([](SpiChip& chip) { chip.released(); });
    }
}

SpiRoute SpiBuses::route(SpiChannel channel, bool driveChipSelect) const
{
    const TransferPins pins(channel, driveChipSelect, m_gpio);
    std::vector<const SpiSelectInput*> reached;
    std::ranges::copy_if(m_inputs, std::back_inserter(reached),
                         [&](const SpiSelectInput* input) { return input->asserted(channel.bus, pins); });
    return SpiRoute(std::move(reached));
}

}  // namespace nimbosim
