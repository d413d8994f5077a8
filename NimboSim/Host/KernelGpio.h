// What the kernel's own GPIO driver does to the header's pins, whichever
// controller carries them: sysfs GPIO works through this.
#pragma once

namespace nimbosim
{

class KernelGpio
{
public:
    virtual ~KernelGpio() = default;

    virtual unsigned pins() const = 0;
    virtual bool isOutput(unsigned pin) const = 0;
    virtual void makeInput(unsigned pin) = 0;
    // The output level first, so that the pin never drives the other level.
    virtual void makeOutput(unsigned pin, bool high) = 0;
    virtual void setOutput(unsigned pin, bool high) = 0;
    virtual bool level(unsigned pin) const = 0;
};

}  // namespace nimbosim
