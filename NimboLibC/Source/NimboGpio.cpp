#include "NimboGpio.h"

#include <fcntl.h>
#include <sys/mman.h>

#include <array>
#include <cerrno>

#include "NimboOs.h"

namespace
{
constexpr size_t nimboGpioPageSize = 4096;

volatile uint32_t* const nimboGpioUnmapped = static_cast<volatile uint32_t*>(MAP_FAILED);

struct nimboGpioBase_t
{
    uint32_t baseOffset;
    uint32_t pullUpDnOffset;
};

constexpr nimboGpioBase_t nimboGpioBase2835 = {0x20000000, 37};
constexpr nimboGpioBase_t nimboGpioBase2837 = {0x3F000000, 37};
constexpr nimboGpioBase_t nimboGpioBase2711 = {0xFE000000, 57};

// By the processor field of a new-style code: BCM2835, BCM2836, BCM2837,
// BCM2711. Later processors (BCM2712) have no such block.
constexpr std::array<nimboGpioBase_t, 4> nimboGpioProcessorBases = {
    nimboGpioBase2835, nimboGpioBase2837, nimboGpioBase2837, nimboGpioBase2711};

// An old-style code (or none) has only a model, 0 for every old-style code.
nimboGpioBase_t nimboGpioModelBase(NimboPiModel_t model)
{
    switch (model)
    {
    case NIMBO_PI_MODEL_A:
    case NIMBO_PI_MODEL_B:
    case NIMBO_PI_MODEL_AP:
    case NIMBO_PI_MODEL_BP:
    case NIMBO_PI_MODEL_ALPHA:
    case NIMBO_PI_MODEL_CM:
    case NIMBO_PI_MODEL_ZERO:
    case NIMBO_PI_MODEL_ZERO_W:
        return nimboGpioBase2835;
    case NIMBO_PI_MODEL_4B:
        return nimboGpioBase2711;
    default:
        return nimboGpioBase2837;
    }
}

// False for a processor without the block.
bool nimboGpioChooseBase(const NimboInfo_t* pInfo, nimboGpioBase_t* pBase)
{
    if (pInfo == nullptr || pInfo->validF == 0)
    {
        *pBase = nimboGpioModelBase(pInfo != nullptr ? pInfo->model : NIMBO_PI_MODEL_A);
        return true;
    }
    if (pInfo->processor >= nimboGpioProcessorBases.size())
    {
        return false;
    }
    *pBase = nimboGpioProcessorBases[pInfo->processor];
    return true;
}

struct nimboGpioWindow_t
{
    volatile uint32_t* NimboGpioCtrl_t::*pMember;
    uint32_t offset;  // from the peripheral base
};

// In the order they are mapped.
constexpr std::array<nimboGpioWindow_t, 5> nimboGpioWindows = {{
    {&NimboGpioCtrl_t::pClockMem, 0x101000},
    {&NimboGpioCtrl_t::pGpioMem, 0x200000},
    {&NimboGpioCtrl_t::pPadsMem, 0x100000},
    {&NimboGpioCtrl_t::pPwmMem, 0x20C000},
    {&NimboGpioCtrl_t::pTimerMem, 0x00B000},
}};

// Word indexes in the timer window.
constexpr size_t nimboGpioTimerControl = 0x408 / 4;
constexpr size_t nimboGpioTimerRawIrq = 0x410 / 4;
constexpr size_t nimboGpioTimerPreDivider = 0x41C / 4;

// Pin p's function-select field: word p / 10, bits 3 * (p mod 10) up.
constexpr std::array<uint8_t, NIMBO_GPIO_PIN_MAX> pinToGpfsReg = [] {
    std::array<uint8_t, NIMBO_GPIO_PIN_MAX> table{};
    for (size_t pin = 0; pin < table.size(); ++pin)
    {
        table[pin] = static_cast<uint8_t>(pin / 10);
    }
    return table;
}();
constexpr std::array<uint8_t, NIMBO_GPIO_PIN_MAX> pinToGpfsBit = [] {
    std::array<uint8_t, NIMBO_GPIO_PIN_MAX> table{};
    for (size_t pin = 0; pin < table.size(); ++pin)
    {
        table[pin] = static_cast<uint8_t>(3 * (pin % 10));
    }
    return table;
}();

void nimboGpioDestroyMappings(NimboGpioCtrl_t* pCtrl)
{
    for (const nimboGpioWindow_t& window : nimboGpioWindows)
    {
        volatile uint32_t*& pMem = pCtrl->*window.pMember;
        if (pMem != nimboGpioUnmapped)
        {
            NimboOsMunmap(const_cast<uint32_t*>(pMem), nimboGpioPageSize);
            pMem = nimboGpioUnmapped;
        }
    }
    pCtrl->pTimerRawIrq = nimboGpioUnmapped;
}

int_t nimboGpioCheck(const NimboGpioCtrl_t* pCtrl, NimboGpioPin_t pin)
{
    if (pCtrl == nullptr)
    {
        return EIO;
    }
    if (pCtrl->configuredFlg != 1)
    {
        return ENXIO;
    }
    return pin >= NIMBO_GPIO_PIN_MAX ? EINVAL : 0;
}
}  // namespace

int_t NimboGpioConstruct(NimboGpioCtrl_t* pCtrl, const NimboGpioDesc_t* pDesc, const NimboInfo_t* pPiInfo)
{
    if (pCtrl == nullptr)
    {
        return EIO;
    }
    if (pCtrl->configuredFlg == 1)
    {
        return EBUSY;
    }
    if (pDesc != nullptr)
    {
        pCtrl->descriptor.dummy = pDesc->dummy;
    }
    nimboGpioBase_t base{};
    if (!nimboGpioChooseBase(pPiInfo, &base))
    {
        return ENODEV;
    }

    constexpr int flags = O_RDWR | O_SYNC | O_CLOEXEC;
    bool gpioMemFlg = false;
    int fd = NimboOsOpen("/dev/mem", flags);
    if (fd < 0)
    {
        gpioMemFlg = true;
        fd = NimboOsOpen("/dev/gpiomem", flags);
        if (fd < 0)
        {
            return errno;
        }
    }
    pCtrl->baseOffset = base.baseOffset;
    pCtrl->pullUpDnOffset = base.pullUpDnOffset;
    for (const nimboGpioWindow_t& window : nimboGpioWindows)
    {
        pCtrl->*window.pMember = nimboGpioUnmapped;
    }
    pCtrl->pTimerRawIrq = nimboGpioUnmapped;

    for (const nimboGpioWindow_t& window : nimboGpioWindows)
    {
        // /dev/gpiomem gives the GPIO page for any offset: the other windows
        // would be that page again, so they stay unmapped.
        const bool gpioWindowFlg = window.pMember == &NimboGpioCtrl_t::pGpioMem;
        if (gpioMemFlg && !gpioWindowFlg)
        {
            continue;
        }
        const off_t offset = gpioMemFlg ? 0 : static_cast<off_t>(base.baseOffset) + window.offset;
        void* pMapped = NimboOsMmap(nullptr, nimboGpioPageSize, PROT_READ | PROT_WRITE, MAP_SHARED, fd, offset);
        if (pMapped == MAP_FAILED)
        {
            const int_t error = errno;
            nimboGpioDestroyMappings(pCtrl);
            NimboOsClose(fd);
            return error;
        }
        pCtrl->*window.pMember = static_cast<volatile uint32_t*>(pMapped);
    }

    if (!gpioMemFlg)
    {
        NimboOsRegWrite(pCtrl->pTimerMem + nimboGpioTimerControl, 0x280);
        NimboOsRegWrite(pCtrl->pTimerMem + nimboGpioTimerPreDivider, 0xF9);
        pCtrl->pTimerRawIrq = pCtrl->pTimerMem + nimboGpioTimerRawIrq;
    }
    NimboOsClose(fd);  // the mappings stay
    pCtrl->configuredFlg = 1;
    return 0;
}

int_t NimboGpioDestroy(NimboGpioCtrl_t* pCtrl)
{
    if (pCtrl == nullptr || pCtrl->configuredFlg != 1)
    {
        return 0;
    }
    nimboGpioDestroyMappings(pCtrl);
    pCtrl->configuredFlg = 0;
    return 0;
}

int_t NimboGpioSetPinMode(const NimboGpioCtrl_t* pCtrl, NimboGpioPin_t pin, NimboGpioMode_t mode)
{
    if (const int_t error = nimboGpioCheck(pCtrl, pin); error != 0 || mode >= NIMBO_GPIO_MODE_MAX)
    {
        return error != 0 ? error : EINVAL;
    }
    volatile uint32_t* const pSelect = pCtrl->pGpioMem + pinToGpfsReg[pin];
    const uint_t shift = pinToGpfsBit[pin];
    const uint32_t value = (NimboOsRegRead(pSelect) & ~(7U << shift)) | (static_cast<uint32_t>(mode) << shift);
    NimboOsRegWrite(pSelect, value);
    return 0;
}

int_t NimboGpioSetPinValue(const NimboGpioCtrl_t* pCtrl, NimboGpioPin_t pin, bool_t stateFlg)
{
    if (const int_t error = nimboGpioCheck(pCtrl, pin); error != 0)
    {
        return error;
    }
    const uint_t reg = stateFlg != 0 ? NIMBO_GPIO_REG_GPSET0 : NIMBO_GPIO_REG_GPCLR0;
    NimboOsRegWrite(pCtrl->pGpioMem + reg, 1U << pin);
    return 0;
}
