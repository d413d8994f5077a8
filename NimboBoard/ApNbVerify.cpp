/*
 * Looks for boards that would answer or drive the same signals, and prints a message for each
 * case. ApNbVerify scans first, then two checks walk GaApNbDataBoards and skip ids whose found
 * flag is not 1. Both reduce a board's settings to a small record and compare each pair of boards
 * once, the lower id first. The checks only print: nothing in the table is changed, and clashes do
 * not alter the return value.
 */
#include "ApNbVerify.h"

#include "ApNbConfigInternal.h"
#include "ApNbStr.h"
#include "ApNbSupport.h"
#include "ApNimboStdio.h"
#include "ApNimboStr.h"

namespace
{
// A chip select in use, reduced to what makes two of them answer together.
// A single-GPIO chip select (0x70) counts as Pi chip select 2.
struct apNbVerifyCe
{
    bool inUse;
    uint_t spi;
    uint_t ce;
    uint_t addr;
};

// Address bits count only where both the used mask and the polarity are 1, so used 0x3 with
// polarity 0x1 gives addr 1. An undecoded bit therefore looks the same as one decoded as 0.
apNbVerifyCe apNbVerifyReduce(const NimboBcCeSettings_t& settings)
{
    const uint8_t used = settings.ceDecodeUsed;
    return {(used & AP_NB_CE_SOURCE) != 0, (used & AP_NB_CE_SPI_BUS) != 0 ? 1u : 0u,
            (used & 0x40) != 0 ? 2u : (used >> 5) & 1u, static_cast<uint_t>(used & settings.ceDecodePol & 0x0F)};
}

bool apNbVerifyFound(uint_t id) { return GaApNbDataBoards[id].boardInfo.boardFoundFlg == 1; }

const NimboBcCeSettings_t& apNbVerifyCeSettings(uint_t id, uint_t c)
{
    return c == 0 ? GaApNbDataBoards[id].ce0Settings : GaApNbDataBoards[id].ce1Settings;
}

// Works in three passes, because the under-decoding test needs the address mask of the whole SPI
// bus before any board can be judged.
void apNbVerifyChipSelects()
{
    uint8_t addrUsed[2] = {};
    for (uint_t id = 0; id <= AP_NIMBO_BOARD_ID_MAX; ++id)
    {
        for (uint_t c = 0; apNbVerifyFound(id) && c < 2; ++c)
        {
            const NimboBcCeSettings_t& settings = apNbVerifyCeSettings(id, c);
            const apNbVerifyCe ce = apNbVerifyReduce(settings);
            if (ce.inUse)
            {
                addrUsed[ce.spi] = static_cast<uint8_t>(addrUsed[ce.spi] | (settings.ceDecodeUsed & 0x0F));
            }
        }
    }
    for (uint_t id = 0; id <= AP_NIMBO_BOARD_ID_MAX; ++id)
    {
        for (uint_t c = 0; apNbVerifyFound(id) && c < 2; ++c)
        {
            const NimboBcCeSettings_t& settings = apNbVerifyCeSettings(id, c);
            const apNbVerifyCe ce = apNbVerifyReduce(settings);
            // A chip select that ignores an address bit others on its bus decode answers at
            // several addresses. With masks 0x1 and 0x3 the union is 0x3, so the first is
            // reported. The pair test below could miss this overlap.
            if (ce.inUse && addrUsed[ce.spi] != (settings.ceDecodeUsed & 0x0F))
            {
                ApNimboStdioPrintf(c == 0 ? ApNbStrFmtUnderDecodingCe0 : ApNbStrFmtUnderDecodingCe1, id);
            }
        }
    }
    // Stops one short of the last id because j covers it. CE0 and CE1 of one board are never
    // compared with each other.
    for (uint_t i = 0; i < AP_NIMBO_BOARD_ID_MAX; ++i)
    {
        for (uint_t x = 0; apNbVerifyFound(i) && x < 2; ++x)
        {
            const apNbVerifyCe ce = apNbVerifyReduce(apNbVerifyCeSettings(i, x));
            for (uint_t j = i + 1; ce.inUse && j <= AP_NIMBO_BOARD_ID_MAX; ++j)
            {
                for (uint_t y = 0; apNbVerifyFound(j) && y < 2; ++y)
                {
                    const apNbVerifyCe test = apNbVerifyReduce(apNbVerifyCeSettings(j, y));
                    if (test.inUse && test.addr == ce.addr && test.spi == ce.spi && test.ce == ce.ce)
                    {
                        ApNimboStdioPrintf(ApNbStrFmtClash, i, "CE", x, j, "CE", y);
                    }
                }
            }
        }
    }
}

struct apNbVerifyIrq
{
    uint16_t mask;
    bool openDrain;
};

// The open-drain flag is bit 2 of irqOutControl for IRQ0 and bit 3 for IRQ1, hence 4 shifted by n.
apNbVerifyIrq apNbVerifyIrqOf(uint_t id, uint_t n)
{
    const NimboBcIrqSettings_t& irq = GaApNbDataBoards[id].irqSettings;
    return {n == 0 ? irq.irq0Used : irq.irq1Used, (irq.irqOutControl & (4u << n)) != 0};
}

void apNbVerifyInterrupts()
{
    for (uint_t i = 0; i < AP_NIMBO_BOARD_ID_MAX; ++i)
    {
        for (uint_t x = 0; apNbVerifyFound(i) && x < 2; ++x)
        {
            const apNbVerifyIrq irq = apNbVerifyIrqOf(i, x);
            for (uint_t j = i + 1; irq.mask != 0 && j <= AP_NIMBO_BOARD_ID_MAX; ++j)
            {
                for (uint_t y = 0; apNbVerifyFound(j) && y < 2; ++y)
                {
                    // Open-drain outputs may share a line.
                    const apNbVerifyIrq test = apNbVerifyIrqOf(j, y);
                    // One shared mask bit is enough, as with 0x0030 and 0x0010. A pair is exempt
                    // only if both outputs are open-drain.
                    if ((test.mask & irq.mask) != 0 && !(test.openDrain && irq.openDrain))
                    {
                        ApNimboStdioPrintf(ApNbStrFmtClash, i, "IRQ", x, j, "IRQ", y);
                    }
                }
            }
        }
    }
}
}  // namespace

int_t ApNbVerify(void* /*pArg*/, int_t /*arg*/, bool_t /*upperFlg*/, bool_t isEnabledFlg)
{
    if (isEnabledFlg == 1)
    {
        return 0;
    }
    ApNimboStdioPrint(ApNimboStrNewLine);
    ApNimboStdioPrint(ApNbStrScanning);
    // Must precede both checks, which read the board table and never the boards.
    ApNbSupportScanForBoards(0, 1);
    ApNimboStdioPrint(ApNbStrCheckingChipSelects);
    apNbVerifyChipSelects();
    ApNimboStdioPrint(ApNimboStrNewLine);
    ApNimboStdioPrint(ApNbStrCheckingInterrupts);
    apNbVerifyInterrupts();
    ApNimboStdioPrint(ApNimboStrNewLine);
    return 0;
}
