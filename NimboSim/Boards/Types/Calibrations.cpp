/*
 * Converts a calibration store to and from the little-endian bytes of registers 23 and 24.
 * Selecting only moves the number that later record reads use, while storing goes by the number
 * inside the record and leaves the selection alone. Both refuse a number past the end of the store
 * before they change anything.
 */
#include "Boards/Types/Calibrations.h"

#include <cerrno>

namespace nimbosim
{
namespace
{
void putLe32(std::span<std::uint8_t, 4> out, std::uint32_t value)
{
    // Lowest byte first: 0x3D6D9168 goes out as 68 91 6D 3D.
    for (std::size_t i = 0; i < out.size(); ++i)
    {
        out[i] = static_cast<std::uint8_t>(value >> (8 * i));
    }
}

std::uint32_t le32(std::span<const std::uint8_t, 4> bytes)
{
    return static_cast<std::uint32_t>(bytes[0]) | (static_cast<std::uint32_t>(bytes[1]) << 8) |
           (static_cast<std::uint32_t>(bytes[2]) << 16) | (static_cast<std::uint32_t>(bytes[3]) << 24);
}
}  // namespace

std::array<std::uint8_t, kSetBitsSize> setBitsWire(const CalibrationStore& store)
{
    std::array<std::uint8_t, kSetBitsSize> wire{};
    putLe32(wire, store.setBits);
    return wire;
}

std::array<std::uint8_t, kCalibrationRecordSize> calibrationRecord(const CalibrationStore& store,
                                                                   std::uint8_t selected)
{
    std::array<std::uint8_t, kCalibrationRecordSize> record{};
    const std::span<std::uint8_t, kCalibrationRecordSize> wire(record);
    record[0] = selected;
    putLe32(wire.subspan<1, 4>(), store.setBits);
    // A selection past the end, such as 0 with an empty store, gives a zero Calibration; the
    // number and the set-bits word are still filled in.
    const Calibration values = selected < store.values.size() ? store.values[selected] : Calibration{};
    putLe32(wire.subspan<5, 4>(), values.zero);
    putLe32(wire.subspan<9, 4>(), values.span);
    return record;
}

int selectCalibration(const CalibrationStore& store, std::uint8_t& selected, std::uint8_t number)
{
    if (number >= store.values.size())
    {
        return -EREMOTEIO;
    }
    selected = number;
    return 0;
}

int storeCalibration(CalibrationStore& store, std::span<const std::uint8_t, kCalibrationRecordSize> record)
{
    const std::uint8_t number = record[0];
    // Checked before either assignment, so a refused record cannot leave a new set-bits word
    // behind.
    if (number >= store.values.size())
    {
        return -EREMOTEIO;
    }
    store.setBits = le32(record.subspan<1, 4>());
    store.values[number] = {le32(record.subspan<5, 4>()), le32(record.subspan<9, 4>())};
    return 0;
}

}  // namespace nimbosim
