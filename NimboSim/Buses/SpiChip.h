// What a chip behind a board chip select sees of the Pi's SPI bus: frames,
// each begun and ended by its chip select, with the clocked transfers in
// between. Board parts (ADCs, DACs, I/O expanders) implement SpiChip and
// attach to their board's CE0 or CE1 (Boards/BoardSpi.h).
#pragma once

#include <cstdint>
#include <span>

namespace nimbosim
{

// One transfer while the chip select is asserted, from the chip's side.
struct SpiTransfer
{
    // What the host shifts out (MOSI): a byte per word; zeros where the
    // program gave nothing to send.
    std::span<const std::uint8_t> mosi;
    // What the chip drives back (MISO), as many bytes as mosi. Each byte is
    // 0xFF (a line nobody drives reads high) until the chip writes it.
    std::span<std::uint8_t> miso;
    // Clock cycles: bits per word times words.
    std::uint32_t clocks = 0;
    // The device's mode bits of <linux/spi/spi.h>: SPI_CPOL, SPI_CPHA,
    // SPI_3WIRE, ...
    std::uint32_t mode = 0;
    // The clock rate the program asked for (the Pi's divider may run slower).
    std::uint32_t speedHz = 0;
};

// Every call comes under the kernel's lock, from a system call: it must
// answer at once and never block.
class SpiChip
{
public:
    SpiChip() = default;
    SpiChip(const SpiChip&) = delete;
    SpiChip& operator=(const SpiChip&) = delete;
    virtual ~SpiChip() = default;

    // The chip select has asserted: a frame begins.
    virtual void selected() {}
    // One or more per frame (a message of several transfers holds the chip
    // select between them).
    virtual void transfer(SpiTransfer& transfer) = 0;
    // The chip select has released: the frame ends (a DAC latches, an
    // expander forgets its register pointer).
    virtual void released() {}
};

}  // namespace nimbosim
