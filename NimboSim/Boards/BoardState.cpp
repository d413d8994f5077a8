/*
 * Converts a board's records and identity between their fields and the bytes the host sees. Each
 * toWire has a fromWire that reads the same byte order, and the pair must change together:
 * BoardMcu encodes a record, overlays the written bytes and decodes the result, so a mismatch
 * would corrupt fields the host never wrote.
 */
#include "Boards/BoardState.h"

#include <algorithm>

namespace nimbosim
{
namespace
{
std::uint16_t le16(std::uint8_t low, std::uint8_t high)
{
    // The operands widen to int, so the shift keeps the high byte: 0x34 and 0x12 give 0x1234.
    return static_cast<std::uint16_t>(low | (high << 8));
}

std::uint8_t lowByte(std::uint16_t value) { return static_cast<std::uint8_t>(value & 0xFF); }
std::uint8_t highByte(std::uint16_t value) { return static_cast<std::uint8_t>(value >> 8); }

// Copies a text into a fixed wire field, padding with zeros.
void putText(std::span<std::uint8_t> field, const std::string& text)
{
    // Text as long as the field or longer fills it, cut at its end with no terminating zero.
    std::ranges::fill(field, std::uint8_t{0});
    std::copy_n(text.begin(), std::min(text.size(), field.size()), field.begin());
}
}  // namespace

std::array<std::uint8_t, CeRecord::kWireSize> CeRecord::toWire() const
{
    return {used, pol, adrId[0], adrId[1], adrId[2], adrId[3]};
}

CeRecord CeRecord::fromWire(std::span<const std::uint8_t, kWireSize> wire)
{
    return CeRecord{wire[0], wire[1], {wire[2], wire[3], wire[4], wire[5]}};
}

std::array<std::uint8_t, IrqRecord::kWireSize> IrqRecord::toWire() const
{
    return {lowByte(irq0Used), highByte(irq0Used), lowByte(irq1Used), highByte(irq1Used), inControl, outControl};
}

IrqRecord IrqRecord::fromWire(std::span<const std::uint8_t, kWireSize> wire)
{
    return IrqRecord{le16(wire[0], wire[1]), le16(wire[2], wire[3]), wire[4], wire[5]};
}

SpecificRecord SpecificRecord::fromWire(std::span<const std::uint8_t, kWireSize> wire)
{
    SpecificRecord record;
    std::ranges::copy(wire, record.bytes.begin());
    return record;
}

std::uint8_t BoardState::typeByte() const
{
    // A board of type 6 reports 0x86 with a slave and 0x06 without.
    return slave ? static_cast<std::uint8_t>(identity.type | kTypeWithSlave) : identity.type;
}

std::string boardTraceName(const BoardState& state)
{
    return "board " + std::to_string(state.bus) + '/' + std::to_string(state.id);
}

std::array<std::uint8_t, kInfoBlockSize> encodeInfoBlock(const Identity& identity, std::uint8_t typeByte)
{
    std::array<std::uint8_t, kInfoBlockSize> block{};
    block[0] = identity.mode;
    block[1] = typeByte;
    block[2] = identity.revision;
    putText(std::span(block).subspan(3, kSerialLength), identity.serial);
    block[19] = lowByte(identity.firmware.version);
    block[20] = highByte(identity.firmware.version);
    // The date takes bytes 21 to 31, the end of the block; a longer field would not fit.
    putText(std::span(block).subspan(21, kDateLength), identity.firmware.date);
    return block;
}

}  // namespace nimbosim
