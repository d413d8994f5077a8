// What a microcontroller's bootloader keeps, as the rack file holds it: the
// application it guards (flash of the application window, header, fuses,
// whether it is whole) and the bootloader's own identity and timing.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace nimbosim
{

// The application window of a microcontroller's flash, 0x4100 to 0xFFFF:
// the parts of it that have been written, as runs of consecutive addresses
// with their bytes and their upper-case hex text, both kept up to date as
// they change; every other byte is erased (0xFF). What it holds grows with
// what was written, not with the window. Copies share all of it until one of
// them changes, so that the copies a save of the rack file makes cost
// nothing.
class FlashImage
{
public:
    static constexpr std::uint32_t kStart = 0x4100;
    static constexpr std::uint32_t kEnd = 0x10000;  // one past the window
    static constexpr std::uint32_t kSize = kEnd - kStart;
    static constexpr std::uint8_t kErased = 0xFF;

    struct Run
    {
        std::uint32_t address;
        std::uint32_t length;

        bool operator==(const Run&) const = default;
    };

    // Whether length bytes from address lie inside the window.
    static bool contains(std::uint32_t address, std::size_t length);

    // The bytes must lie inside the window (std::out_of_range otherwise).
    // False when the image held them already: nothing changed.
    bool write(std::uint32_t address, std::span<const std::uint8_t> data);
    void read(std::uint32_t address, std::span<std::uint8_t> out) const;

    // The written parts in address order; writes that touch form one run.
    std::vector<Run> runs() const;
    // A run's bytes as hex text, two digits per byte; valid until the image
    // changes. The run must be one of runs().
    std::string_view hexText(Run run) const;

    bool operator==(const FlashImage& other) const;
    // Changes with every write; copies share it. Two images with one stamp
    // hold the same bytes (two with different stamps may too).
    std::uint64_t stamp() const { return m_stamp; }

private:
    struct Written
    {
        std::vector<std::uint8_t> bytes;
        std::string hex;  // two digits per byte

        bool operator==(const Written& other) const { return bytes == other.bytes; }
    };
    using Runs = std::map<std::uint32_t, Written>;  // by first address

    Runs& ownRuns();
    // Whether one run holds data at address already.
    bool holds(std::uint32_t address, std::span<const std::uint8_t> data) const;

    std::shared_ptr<Runs> m_runs;  // null: never written
    std::uint64_t m_stamp = 0;     // 0: never written
};

// The application header the bootloader keeps with the application; on the
// wire (register 5) also the board's own check value, which it works out.
struct AppHeader
{
    static constexpr std::size_t kWireSize = 14;

    std::uint16_t appSize = 0;
    std::uint16_t appCrc = 0;
    std::uint32_t appStart = 0;
    std::uint32_t appSignature = 0;

    std::array<std::uint8_t, kWireSize> toWire(std::uint16_t appCrcCalc) const;
    // Bytes 4 and 5, the check value, are not the host's to set.
    static AppHeader fromWire(std::span<const std::uint8_t, kWireSize> wire);
    bool operator==(const AppHeader&) const = default;
};

inline constexpr std::size_t kFuseWords = 6;
inline constexpr std::size_t kFuseWireSize = 2 * kFuseWords;

// Six words, the lower address in each word's low byte.
std::array<std::uint8_t, kFuseWireSize> fusesToWire(const std::array<std::uint16_t, kFuseWords>& fuses);
std::array<std::uint16_t, kFuseWords> fusesFromWire(std::span<const std::uint8_t, kFuseWireSize> wire);

struct ProgramState
{
    // Whole: the bootloader starts it when told to run the application.
    bool valid = true;
    AppHeader header{};
    std::array<std::uint16_t, kFuseWords> fuses{};
    FlashImage flash{};

    bool operator==(const ProgramState&) const = default;
};

struct BootloaderSettings
{
    // What the information block shows while the bootloader runs.
    std::uint16_t version = 10;  // version x 10
    std::string date = "01 Jun 2023";
    // How long a flash write (a block, the header, the fuses, an
    // invalidation) keeps the status busy.
    std::uint32_t writeMs = 10;
    // After each switch into the bootloader: how long it stays busy, and how
    // long it acknowledges nothing.
    std::uint32_t startBusyMs = 0;
    std::uint32_t startNakMs = 0;
    // The same counted in status reads rather than time, so that a test's
    // outcome does not depend on how fast the host polls: after a flash
    // write the status reads busy that many times more; after a switch into
    // the bootloader it refuses that many status reads (and everything else
    // meanwhile).
    std::uint32_t writeBusyPolls = 0;
    std::uint32_t startNakPolls = 0;

    bool operator==(const BootloaderSettings&) const = default;
};

struct BootloaderState
{
    BootloaderSettings settings{};
    ProgramState program{};

    bool operator==(const BootloaderState&) const = default;
};

// CRC-16/CCITT (polynomial 0x1021, start 0xFFFF): the check value the
// bootloader reports for the application.
std::uint16_t crc16Ccitt(std::span<const std::uint8_t> bytes);

}  // namespace nimbosim
