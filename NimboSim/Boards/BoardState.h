// What a board's configuration microcontroller remembers: its identity, its
// slave's identity, its settings records and its type's parts. This is the
// state the rack file holds for each board and that tests inspect.
#pragma once

#include "Boards/Types/PartsState.h"
#include "Boards/BootloaderState.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

namespace nimbosim
{

// Register numbers the boards answer to (the host's register table).
namespace reg
{
inline constexpr std::uint8_t kBaseAddress = 7;
inline constexpr std::uint8_t kInfo = 16;
inline constexpr std::uint8_t kSlaveInfo = 17;
inline constexpr std::uint8_t kCe0 = 18;
inline constexpr std::uint8_t kCe1 = 19;
inline constexpr std::uint8_t kIrqs = 20;
inline constexpr std::uint8_t kSpecific = 21;
}  // namespace reg

// Running state of a microcontroller, byte 0 of its information block.
inline constexpr std::uint8_t kModeBootloader = 1;
inline constexpr std::uint8_t kModeApplication = 2;

// Bit 7 of a type byte: the board carries a slave microcontroller.
inline constexpr std::uint8_t kTypeWithSlave = 0x80;

inline constexpr std::size_t kSerialLength = 16;
inline constexpr std::size_t kDateLength = 11;
inline constexpr std::size_t kInfoBlockSize = 32;

// Chip-select decode record, registers 18 and 19. On the wire "used" comes
// before "pol".
struct CeRecord
{
    static constexpr std::size_t kWireSize = 6;

    std::uint8_t used = 0;
    std::uint8_t pol = 0;
    std::array<std::uint8_t, 4> adrId{};

    std::array<std::uint8_t, kWireSize> toWire() const;
    static CeRecord fromWire(std::span<const std::uint8_t, kWireSize> wire);
    bool operator==(const CeRecord&) const = default;
};

// Interrupt record, register 20: both masks little-endian, then the two
// control bytes.
struct IrqRecord
{
    static constexpr std::size_t kWireSize = 6;

    std::uint16_t irq0Used = 0;
    std::uint16_t irq1Used = 0;
    std::uint8_t inControl = 0;
    std::uint8_t outControl = 0;

    std::array<std::uint8_t, kWireSize> toWire() const;
    static IrqRecord fromWire(std::span<const std::uint8_t, kWireSize> wire);
    bool operator==(const IrqRecord&) const = default;
};

// Board-specific record, register 21: eight bytes whose meaning belongs to the
// board type.
struct SpecificRecord
{
    static constexpr std::size_t kWireSize = 8;

    std::array<std::uint8_t, kWireSize> bytes{};

    std::array<std::uint8_t, kWireSize> toWire() const { return bytes; }
    static SpecificRecord fromWire(std::span<const std::uint8_t, kWireSize> wire);
    bool operator==(const SpecificRecord&) const = default;
};

struct BoardSettings
{
    CeRecord ce0{};
    CeRecord ce1{};
    IrqRecord irq{};
    SpecificRecord specific{};

    bool operator==(const BoardSettings&) const = default;
};

struct Firmware
{
    std::uint16_t version = 14;  // version x 10
    std::string date = "05 Jan 2024";

    bool operator==(const Firmware&) const = default;
};

// The fields of an information block (registers 16 and 17) other than the
// slave bit, which belongs to the board that carries the slave.
struct Identity
{
    std::uint8_t type = 0;  // raw type byte as configured
    std::uint8_t revision = 1;
    std::string serial{};  // at most 16 characters
    std::uint8_t mode = kModeApplication;
    Firmware firmware{};

    bool operator==(const Identity&) const = default;
};

struct SlaveState
{
    Identity identity{};
    // Time from a slave-information request until the reply is ready;
    // nothing: the slave never replies.
    std::optional<std::uint32_t> replyAfterMs = 20;
    BootloaderState bootloader{};

    bool operator==(const SlaveState&) const = default;
};

struct BoardState
{
    unsigned bus = 1;
    unsigned id = 0;
    Identity identity{};
    std::uint16_t baseAddress = 0x10;
    std::optional<SlaveState> slave{};
    BoardSettings settings{};
    // The calibrations, registers, chips and ports of its type: what they
    // store, what they run with, what they measure.
    PartsState parts{};
    BootloaderState bootloader{};  // the main microcontroller's

    // The board answers at its base address plus its id.
    std::uint16_t address() const { return static_cast<std::uint16_t>(baseAddress + id); }
    // The type byte of the board's information block.
    std::uint8_t typeByte() const;

    bool operator==(const BoardState&) const = default;
};

// "board 1/2": a board's bus and id, as trace lines name it.
std::string boardTraceName(const BoardState& state);

// The 32-byte information block: mode, type byte, revision, serial (16 bytes,
// zero-padded, not terminated), version little-endian, date (11 bytes).
std::array<std::uint8_t, kInfoBlockSize> encodeInfoBlock(const Identity& identity, std::uint8_t typeByte);

}  // namespace nimbosim
