// The Broadcom SoC's GPIO registers, one 4096-byte page: function select
// (GPFSEL0 to GPFSEL5), output set and clear (GPSET0/1, GPCLR0/1) and the
// pins' levels (GPLEV0/1). A pin whose function is output drives its line
// with its output latch; any other function leaves the line to the other
// drivers and its pull. The other words of the page are plain memory.
#pragma once

#include "Buses/GpioLines.h"
#include "Host/KernelGpio.h"
#include "Kernel/Trace.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace nimbosim
{

class GpioBlock final : public KernelGpio
{
public:
    static constexpr std::size_t kPageSize = 4096;
    // The 3-bit function-select codes; 2 to 7 are the alternate functions.
    static constexpr unsigned kInput = 0;
    static constexpr unsigned kOutput = 1;

    // One pin per line.
    GpioBlock(GpioLines& lines, Trace& trace);

    // The program's loads and stores of the page (the stores are traced).
    // Throw std::out_of_range past the page.
    std::uint32_t read32(std::size_t offset) const;
    void write32(std::size_t offset, std::uint32_t value);

    // What the kernel's own GPIO driver does, untraced.
    unsigned pins() const override { return m_lines.count(); }
    unsigned function(unsigned pin) const { return m_function.at(pin); }
    void setFunction(unsigned pin, unsigned function);
    void setOutput(unsigned pin, bool high) override;
    bool level(unsigned pin) const override { return m_lines.level(pin); }
    bool isOutput(unsigned pin) const override { return function(pin) == kOutput; }
    void makeInput(unsigned pin) override { setFunction(pin, kInput); }
    void makeOutput(unsigned pin, bool high) override
    {
        setOutput(pin, high);
        setFunction(pin, kOutput);
    }

private:
    void driveLine(unsigned pin);

    GpioLines& m_lines;
    GpioLines::DriverId m_driver;
    Trace& m_trace;
    std::vector<std::uint8_t> m_function;
    std::vector<bool> m_latch;
    std::array<std::uint32_t, kPageSize / 4> m_plain{};
};

}  // namespace nimbosim
