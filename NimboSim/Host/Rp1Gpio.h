// The Pi 5's header GPIOs: bank 0 of its RP1 I/O controller, as
// /dev/gpiomem0 maps it (192 KiB):
//
//     0x00000  IO_BANK0    per pin n: GPIOn_STATUS at 8n, GPIOn_CTRL at 8n + 4
//                          (function select in bits 0 to 4; 5 is SYS_RIO)
//     0x10000  SYS_RIO0    RIO_OUT 0x0, RIO_OE 0x4, RIO_SYNC_IN 0x8, bit n pin n
//     0x20000  PADS_BANK0  VOLTAGE_SELECT 0x0, then GPIOn at 4 + 4n (bit 6
//                          input enable, bit 7 output disable)
//
// Every register has its atomic aliases: + 0x1000 XOR, + 0x2000 SET,
// + 0x3000 CLR. A pin drives its line while its function is SYS_RIO, its
// output enable is set and its pad's output is not disabled; it reads its
// line while its pad's input is enabled. Words of the mapping not modelled
// (banks 1 and 2, the interrupt registers) are plain memory.
#pragma once

#include "Buses/GpioLines.h"
#include "Host/KernelGpio.h"
#include "Kernel/Trace.h"

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace nimbosim
{

class Rp1Gpio final : public KernelGpio
{
public:
    static constexpr std::size_t kMapSize = 0x30000;
    static constexpr unsigned kBank0Pins = 28;
    static constexpr std::uint32_t kFunctionRio = 5;
    static constexpr std::uint32_t kFunctionNone = 0x1F;
    static constexpr std::uint32_t kPadInputEnable = 1U << 6;
    static constexpr std::uint32_t kPadOutputDisable = 1U << 7;
    // The rack's pins start as a header pin that nothing has claimed: no
    // function, and a pad that neither reads nor drives (4 mA, pull-down,
    // Schmitt trigger), so that a program must set up both.
    static constexpr std::uint32_t kPadReset = 0x96;

    // The chip's 54 lines (banks 0 to 2), one pin per line.
    Rp1Gpio(GpioLines& lines, Trace& trace);

    // The program's loads and stores of the mapping (the stores are
    // traced). Throw std::out_of_range past it.
    std::uint32_t read32(std::size_t offset) const;
    void write32(std::size_t offset, std::uint32_t value);

    // The kernel's driver, untraced: it sets the pad up and selects SYS_RIO.
    unsigned pins() const override { return m_lines.count(); }
    bool isOutput(unsigned pin) const override;
    void makeInput(unsigned pin) override;
    void makeOutput(unsigned pin, bool high) override;
    void setOutput(unsigned pin, bool high) override;
    bool level(unsigned pin) const override { return m_lines.level(pin); }

    std::uint32_t control(unsigned pin) const { return m_pins.at(pin).control; }
    std::uint32_t pad(unsigned pin) const { return m_pins.at(pin).pad; }

private:
    struct Pin
    {
        std::uint32_t control = kFunctionNone;
        std::uint32_t pad = kPadReset;
        bool outputEnable = false;
        bool output = false;
    };

    std::uint32_t registerValue(std::size_t offset) const;
    void storeRegister(std::size_t offset, std::uint32_t value);
    std::uint32_t pinBits(bool Pin::*member) const;
    void setPinBits(bool Pin::*member, std::uint32_t bits);
    bool drives(const Pin& pin) const;
    void driveLine(unsigned pin);

    GpioLines& m_lines;
    GpioLines::DriverId m_driver;
    Trace& m_trace;
    std::vector<Pin> m_pins;
    std::map<std::size_t, std::uint32_t> m_plain;  // by offset
};

}  // namespace nimbosim
