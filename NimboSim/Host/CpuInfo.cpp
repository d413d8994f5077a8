/*
 * Turns a board's revision string into the text of /proc/cpuinfo and into a bare processor number.
 * Both public functions parse the string as hexadecimal and pass the result to processorField, so
 * they read a code the same way. The number then picks a row of kProcessors, while modelLine takes
 * the board's name and revision from other bits of the same code. A missing or unreadable code
 * falls back to the Pi 3 row. Nothing is kept between calls.
 */
#include "Host/CpuInfo.h"

#include <array>
#include <charconv>
#include <cstdint>
#include <string_view>

namespace nimbosim
{
namespace
{
// The rows of kProcessors fill these fields by position, so a new field belongs at the end with a
// default. The 32-bit rows stop at cores and take the last two defaults.
struct Processor
{
    std::string_view hardware;
    std::string_view modelName;
    std::string_view bogoMips;
    std::string_view features;
    std::string_view part;
    int revision;
    int cores;
    // 8: the 64-bit kernel's text, with no model name and no Hardware line.
    int architecture = 7;
    std::string_view variant = "0x0";
};

// By the processor field (bits 12 to 15) of a new-style revision code. The
// BCM2712 runs only the 64-bit kernel.
constexpr std::array<Processor, 5> kProcessors = {{
    {"BCM2835", "ARMv6-compatible processor rev 7 (v6l)", "697.95", "half thumb fastmult vfp edsp java tls", "0xb76",
     7, 1},
    {"BCM2835", "ARMv7 Processor rev 5 (v7l)", "38.40",
     "half thumb fastmult vfp edsp neon vfpv3 tls vfpv4 idiva idivt vfpd32 lpae evtstrm", "0xc07", 5, 4},
    {"BCM2835", "ARMv7 Processor rev 4 (v7l)", "38.40",
     "half thumb fastmult vfp edsp neon vfpv3 tls vfpv4 idiva idivt vfpd32 lpae evtstrm crc32", "0xd03", 4, 4},
    {"BCM2711", "ARMv7 Processor rev 3 (v7l)", "108.00",
     "half thumb fastmult vfp edsp neon vfpv3 tls vfpv4 idiva idivt vfpd32 lpae evtstrm crc32", "0xd08", 3, 4},
    {"BCM2712", "", "108.00",
     "fp asimd evtstrm aes pmull sha1 sha2 crc32 atomics fphp asimdhp cpuid asimdrdm lrcpc dcpop asimddp", "0xd0b", 1,
     4, 8, "0x4"},
}};

struct ModelName
{
    unsigned code;
    std::string_view name;
};

// By the model field (bits 4 to 11) of a new-style revision code.
constexpr std::array<ModelName, 22> kModels = {{
    {0x00, "Model A"},
    {0x01, "Model B"},
    {0x02, "Model A Plus"},
    {0x03, "Model B Plus"},
    {0x04, "2 Model B"},
    {0x05, "Alpha"},
    {0x06, "Compute Module"},
    {0x08, "3 Model B"},
    {0x09, "Zero"},
    {0x0A, "Compute Module 3"},
    {0x0C, "Zero W"},
    {0x0D, "3 Model B Plus"},
    {0x0E, "3 Model A Plus"},
    {0x10, "Compute Module 3 Plus"},
    {0x11, "4 Model B"},
    {0x12, "Zero 2 W"},
    {0x13, "400"},
    {0x14, "Compute Module 4"},
    {0x15, "Compute Module 4S"},
    {0x17, "5 Model B"},
    {0x18, "Compute Module 5"},
    {0x19, "500"},
}};

constexpr std::uint32_t kNewStyleCode = 0x800000;

// Accepts bare hexadecimal digits only: "a02082" gives 0xA02082, but "0xa02082" fails because
// parsing stops at the x. Empty text and values above 32 bits fail too.
std::optional<std::uint32_t> parseHex(std::string_view text)
{
    std::uint32_t value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value, 16);
    // The end check rejects trailing characters, such as a newline, which from_chars alone would
    // accept.
    if (error != std::errc() || end != text.data() + text.size())
    {
        return std::nullopt;
    }
    return value;
}

// Old-style codes (before bit 23 existed) are all single-core BCM2835 boards.
std::string_view oldStyleModel(std::uint32_t code)
{
    // Only the low byte counts, so 0x1000010 is still a Model B Plus.
    switch (code & 0xFF)
    {
    case 0x07:
    case 0x08:
    case 0x09:
        return "Model A";
    case 0x10:
    case 0x13:
        return "Model B Plus";
    case 0x11:
    case 0x14:
        return "Compute Module";
    case 0x12:
    case 0x15:
        return "Model A Plus";
    default:
        return "Model B";
    }
}

// For 0xA02082, bit 23 is set, bits 4 to 11 give 0x08 and the low four bits give 2: "Raspberry Pi
// 3 Model B Rev 1.2".
std::string modelLine(std::uint32_t code)
{
    if ((code & kNewStyleCode) == 0)
    {
        return "Raspberry Pi " + std::string(oldStyleModel(code));
    }
    const unsigned model = (code >> 4) & 0xFF;
    for (const auto& entry : kModels)
    {
        if (entry.code == model)
        {
            return "Raspberry Pi " + std::string(entry.name) + " Rev 1." + std::to_string(code & 0x0F);
        }
    }
    // A model number not in the table gets the bare name, without a Rev part.
    return "Raspberry Pi";
}

// Both a processor field value and an index into kProcessors, so the order of the rows matters.
constexpr unsigned kPi3Processor = 2;

// The result can be as high as 15, past the end of kProcessors, so a caller that indexes a table
// must check it first.
unsigned processorField(std::optional<std::uint32_t> code)
{
    if (!code)
    {
        return kPi3Processor;
    }
    return (*code & kNewStyleCode) == 0 ? 0 : (*code >> 12) & 0x0F;
}

const Processor& processorOf(std::optional<std::uint32_t> code)
{
    const unsigned processor = processorField(code);
    // Fields 5 to 15 have no row and show the Pi 3's text, though piProcessor still reports the
    // number itself.
    return processor < kProcessors.size() ? kProcessors[processor] : kProcessors[kPi3Processor];
}
}  // namespace

unsigned piProcessor(const std::optional<std::string>& revision)
{
    return processorField(revision ? parseHex(*revision) : std::nullopt);
}

std::string cpuInfoText(const std::optional<std::string>& revision)
{
    const auto code = revision ? parseHex(*revision) : std::nullopt;
    const Processor& cpu = processorOf(code);

    std::string text;
    // Selects the 64-bit layout, which also drops the space that the 32-bit text has after the
    // last feature.
    const bool arm64 = cpu.architecture == 8;
    for (int core = 0; core < cpu.cores; ++core)
    {
        text += "processor\t: " + std::to_string(core) + "\n";
        if (!arm64)
        {
            text += "model name\t: " + std::string(cpu.modelName) + "\n";
        }
        text += "BogoMIPS\t: " + std::string(cpu.bogoMips) + "\n";
        text += "Features\t: " + std::string(cpu.features) + (arm64 ? "\n" : " \n");
        text += "CPU implementer\t: 0x41\n";
        text += "CPU architecture: " + std::to_string(cpu.architecture) + "\n";
        text += "CPU variant\t: " + std::string(cpu.variant) + "\n";
        text += "CPU part\t: " + std::string(cpu.part) + "\n";
        text += "CPU revision\t: " + std::to_string(cpu.revision) + "\n\n";
    }
    if (!arm64)
    {
        text += "Hardware\t: " + std::string(cpu.hardware) + "\n";
    }
    // The revision is echoed as given, even if it did not parse; the Model line below needs a
    // parsed code. "xyz" therefore yields a Revision line but no Model line.
    if (revision)
    {
        text += "Revision\t: " + *revision + "\n";
    }
    text += "Serial\t\t: 00000000c0a8e5d1\n";
    if (code)
    {
        text += "Model\t\t: " + modelLine(*code) + "\n";
    }
    return text;
}

}  // namespace nimbosim
