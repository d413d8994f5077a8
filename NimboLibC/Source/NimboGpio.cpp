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
// BCM2711. The BCM2712 after them has no such block: its header pins are the
// RP1's.
constexpr std::array<nimboGpioBase_t, 4> nimboGpioProcessorBases = {
    nimboGpioBase2835, nimboGpioBase2837, nimboGpioBase2837, nimboGpioBase2711};
constexpr uint_t nimboGpioProcessor2712 = 4;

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

bool nimboGpioIsRp1(const NimboInfo_t* pInfo)
{
    return pInfo != nullptr && pInfo->validF != 0 && pInfo->processor == nimboGpioProcessor2712;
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

// The RP1's registers (docs/architecture.md, "The Pi 5's GPIO", gives the sources).
// Every RP1 register has atomic aliases: a store to the XOR, SET or CLR alias
// flips, sets or clears the bits written and leaves the others.
constexpr uint32_t nimboGpioRp1SetAlias = 0x2000;
constexpr uint32_t nimboGpioRp1ClearAlias = 0x3000;
// IO_BANK0: per pin a status word and a control word, 8 bytes a pin; the
// control word's low five bits select the function, 5 being SYS_RIO.
constexpr uint32_t nimboGpioRp1CtrlOffset = 0x004;
constexpr uint32_t nimboGpioRp1PinStride = 8;
constexpr uint32_t nimboGpioRp1FuncselMask = 0x1F;
constexpr uint32_t nimboGpioRp1FuncselRio = 5;
// SYS_RIO0: output, output enable, synchronised input, one bit a pin.
constexpr uint32_t nimboGpioRp1RioOut = 0x00;
constexpr uint32_t nimboGpioRp1RioOe = 0x04;
constexpr uint32_t nimboGpioRp1RioIn = 0x08;
// PADS_BANK0: VOLTAGE_SELECT, then one word a pin; bit 6 input enable,
// bit 7 output disable.
constexpr uint32_t nimboGpioRp1PadFirst = 0x04;
constexpr uint32_t nimboGpioRp1PadInputEnable = 1U << 6;
constexpr uint32_t nimboGpioRp1PadOutputDisable = 1U << 7;

// The RP1's function for a mode: registered I/O for input and output, the
// RP1's own a0 to a5 for ALT0 to ALT5 (ALT5, a5, is registered I/O too).
constexpr std::array<uint8_t, NIMBO_GPIO_MODE_MAX> nimboGpioRp1Functions = [] {
    std::array<uint8_t, NIMBO_GPIO_MODE_MAX> table{};
    table[NIMBO_GPIO_MODE_INPUT] = nimboGpioRp1FuncselRio;
    table[NIMBO_GPIO_MODE_OUTPUT] = nimboGpioRp1FuncselRio;
    table[NIMBO_GPIO_MODE_ALT0] = 0;
    table[NIMBO_GPIO_MODE_ALT1] = 1;
    table[NIMBO_GPIO_MODE_ALT2] = 2;
    table[NIMBO_GPIO_MODE_ALT3] = 3;
    table[NIMBO_GPIO_MODE_ALT4] = 4;
    table[NIMBO_GPIO_MODE_ALT5] = 5;
    return table;
}();

// The word at a byte offset of a mapped block.
volatile uint32_t* nimboGpioWord(volatile uint32_t* pBlock, uint32_t offset) { return pBlock + offset / 4; }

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
    if (pCtrl->block == NIMBO_GPIO_BLOCK_RP1)
    {
        // One mapping holds the three blocks.
        if (pCtrl->pGpioMem != nimboGpioUnmapped)
        {
            NimboOsMunmap(const_cast<uint32_t*>(pCtrl->pGpioMem), NIMBO_GPIO_RP1_MAP_SIZE);
        }
        pCtrl->pGpioMem = nimboGpioUnmapped;
        pCtrl->pRioMem = nimboGpioUnmapped;
        pCtrl->pPadsMem = nimboGpioUnmapped;
        return;
    }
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

void nimboGpioMarkUnmapped(NimboGpioCtrl_t* pCtrl)
{
    for (const nimboGpioWindow_t& window : nimboGpioWindows)
    {
        pCtrl->*window.pMember = nimboGpioUnmapped;
    }
    pCtrl->pTimerRawIrq = nimboGpioUnmapped;
    pCtrl->pRioMem = nimboGpioUnmapped;
}

// The RP1's bank 0 from /dev/gpiomem0, whose mapping starts at IO_BANK0:
// no physical address is asked for.
int_t nimboGpioConstructRp1(NimboGpioCtrl_t* pCtrl)
{
    const int fd = NimboOsOpen("/dev/gpiomem0", O_RDWR | O_SYNC | O_CLOEXEC);
    if (fd < 0)
    {
        return errno;
    }
    void* pMapped = NimboOsMmap(nullptr, NIMBO_GPIO_RP1_MAP_SIZE, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    const int_t error = errno;
    NimboOsClose(fd);  // the mapping stays
    if (pMapped == MAP_FAILED)
    {
        return error;
    }
    pCtrl->block = NIMBO_GPIO_BLOCK_RP1;
    // The RP1's own address of IO_BANK0; the pulls are in the pads.
    pCtrl->baseOffset = 0x400D0000;
    pCtrl->pullUpDnOffset = 0;
    auto* const pBank = static_cast<volatile uint32_t*>(pMapped);
    pCtrl->pGpioMem = nimboGpioWord(pBank, NIMBO_GPIO_RP1_IO_BANK0);
    pCtrl->pRioMem = nimboGpioWord(pBank, NIMBO_GPIO_RP1_SYS_RIO0);
    pCtrl->pPadsMem = nimboGpioWord(pBank, NIMBO_GPIO_RP1_PADS_BANK0);
    pCtrl->configuredFlg = 1;
    return 0;
}

// The pin's registered-I/O bit into one of SYS_RIO0's aliases.
void nimboGpioRp1Store(const NimboGpioCtrl_t* pCtrl, uint32_t alias, uint32_t reg, NimboGpioPin_t pin)
{
    NimboOsRegWrite(nimboGpioWord(pCtrl->pRioMem, alias + reg), 1U << pin);
}

void nimboGpioRp1SetMode(const NimboGpioCtrl_t* pCtrl, NimboGpioPin_t pin, NimboGpioMode_t mode)
{
    // The pad first, so that the function never meets a disabled pad; the
    // output enable last, so that an output only drives once it is one.
    const uint32_t pad = nimboGpioRp1PadFirst + 4 * pin;
    NimboOsRegWrite(nimboGpioWord(pCtrl->pPadsMem, nimboGpioRp1SetAlias + pad), nimboGpioRp1PadInputEnable);
    NimboOsRegWrite(nimboGpioWord(pCtrl->pPadsMem, nimboGpioRp1ClearAlias + pad), nimboGpioRp1PadOutputDisable);
    volatile uint32_t* const pControl =
        nimboGpioWord(pCtrl->pGpioMem, nimboGpioRp1PinStride * pin + nimboGpioRp1CtrlOffset);
    const uint32_t control = (NimboOsRegRead(pControl) & ~nimboGpioRp1FuncselMask) | nimboGpioRp1Functions[mode];
    NimboOsRegWrite(pControl, control);
    if (mode == NIMBO_GPIO_MODE_OUTPUT || mode == NIMBO_GPIO_MODE_INPUT)
    {
        nimboGpioRp1Store(pCtrl, mode == NIMBO_GPIO_MODE_OUTPUT ? nimboGpioRp1SetAlias : nimboGpioRp1ClearAlias,
                          nimboGpioRp1RioOe, pin);
    }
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
    pCtrl->block = NIMBO_GPIO_BLOCK_BCM;
    if (nimboGpioIsRp1(pPiInfo))
    {
        nimboGpioMarkUnmapped(pCtrl);
        return nimboGpioConstructRp1(pCtrl);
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
    nimboGpioMarkUnmapped(pCtrl);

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
    if (pCtrl->block == NIMBO_GPIO_BLOCK_RP1)
    {
        nimboGpioRp1SetMode(pCtrl, pin, mode);
        return 0;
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
    if (pCtrl->block == NIMBO_GPIO_BLOCK_RP1)
    {
        nimboGpioRp1Store(pCtrl, stateFlg != 0 ? nimboGpioRp1SetAlias : nimboGpioRp1ClearAlias, nimboGpioRp1RioOut,
                          pin);
        return 0;
    }
    const uint_t reg = stateFlg != 0 ? NIMBO_GPIO_REG_GPSET0 : NIMBO_GPIO_REG_GPCLR0;
    NimboOsRegWrite(pCtrl->pGpioMem + reg, 1U << pin);
    return 0;
}

int_t NimboGpioGetPinValue(const NimboGpioCtrl_t* pCtrl, NimboGpioPin_t pin, bool_t* pStateFlg)
{
    if (pStateFlg == nullptr)
    {
        return EIO;
    }
    if (const int_t error = nimboGpioCheck(pCtrl, pin); error != 0)
    {
        return error;
    }
    const uint32_t levels = pCtrl->block == NIMBO_GPIO_BLOCK_RP1
                                ? NimboOsRegRead(nimboGpioWord(pCtrl->pRioMem, nimboGpioRp1RioIn))
                                : NimboOsRegRead(pCtrl->pGpioMem + NIMBO_GPIO_REG_GPLEV0);
    *pStateFlg = (levels >> pin) & 1U;
    return 0;
}
