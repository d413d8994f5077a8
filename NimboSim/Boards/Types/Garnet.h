// The GARNET's own parts: two SPI I/O expanders of the MCP23S17 kind behind
// its CE0, at hardware addresses 0 and 1. Port A of each carries eight of the
// board's inputs, port B eight of its outputs; expander n's INTA is the
// board's interrupt output n.
#pragma once

#include "Boards/Types/BoardParts.h"

#include <array>
#include <cstdint>
#include <memory>
#include <string_view>

namespace nimbosim
{

// The expanders' register addresses in the BANK = 0 map (the one they wake
// up with), port A; port B's is the next one.
namespace reg::expander
{
inline constexpr std::uint8_t kIodir = 0x00;
inline constexpr std::uint8_t kIpol = 0x02;
inline constexpr std::uint8_t kGpinten = 0x04;
inline constexpr std::uint8_t kDefval = 0x06;
inline constexpr std::uint8_t kIntcon = 0x08;
inline constexpr std::uint8_t kIocon = 0x0A;
inline constexpr std::uint8_t kGppu = 0x0C;
inline constexpr std::uint8_t kIntf = 0x0E;
inline constexpr std::uint8_t kIntcap = 0x10;
inline constexpr std::uint8_t kGpio = 0x12;
inline constexpr std::uint8_t kOlat = 0x14;
}  // namespace reg::expander

// IOCON's bits.
namespace iocon
{
inline constexpr std::uint8_t kBank = 0x80;
inline constexpr std::uint8_t kMirror = 0x40;
inline constexpr std::uint8_t kSeqop = 0x20;
inline constexpr std::uint8_t kHaen = 0x08;
}  // namespace iocon

// The registers an expander has, in the order of the BANK = 0 map; each
// but IOCON has a port A and a port B.
enum class ExpanderRegister : std::uint8_t
{
    kIodir,
    kIpol,
    kGpinten,
    kDefval,
    kIntcon,
    kIocon,
    kGppu,
    kIntf,
    kIntcap,
    kGpio,
    kOlat,
};
inline constexpr std::size_t kExpanderRegisterKinds = 11;

// "IODIR", ... as the datasheet names them (ports as "A" and "B" after it).
std::string_view expanderRegisterName(ExpanderRegister kind);
// The register pair a kind keeps (every kind but IOCON and GPIO), or null.
ExpanderRegisters::Pair ExpanderRegisters::*expanderPair(ExpanderRegister kind);

// The levels of an expander's port's pins as the world and the expander
// make them: an output pin at its latch unless a load holds it, an input
// pin where its driver puts it, else high with its pull-up on, else low.
std::uint8_t expanderPins(const GarnetState& state, unsigned expander, unsigned port);

class GarnetParts final : public TypeParts<GarnetState>
{
public:
    explicit GarnetParts(Board& board);
    ~GarnetParts() override;

    // The inputs, loads or registers changed from outside the bus: the
    // expanders look at their pins again.
    void changedFromOutside() override;

private:
    class Expander;

    void poweredOn() override;

    std::array<std::unique_ptr<Expander>, kGarnetExpanders> m_expanders;
};

}  // namespace nimbosim
