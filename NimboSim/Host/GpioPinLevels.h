// The Pi's GPIO lines as the SPI buses' pin levels: a board chip select that
// follows a single GPIO asserts on that line's level.
#pragma once

#include "Buses/GpioLines.h"
#include "Buses/PinLevels.h"

namespace nimbosim
{

class GpioPinLevels final : public PinLevels
{
public:
    explicit GpioPinLevels(const GpioLines& lines) : m_lines(lines) {}

    std::optional<bool> level(unsigned gpio) const override
    {
        if (gpio >= m_lines.count())
        {
            return std::nullopt;
        }
        return m_lines.level(gpio);
    }

private:
    const GpioLines& m_lines;
};

}  // namespace nimbosim
