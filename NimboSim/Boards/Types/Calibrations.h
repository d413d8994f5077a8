// The calibration store of the boards with analogue channels (OPAL, JASPER):
// registers 22 (select), 23 (the set-bits word) and 24 (the selected record).
#pragma once

#include "Boards/Types/BoardParts.h"
#include "Boards/Types/PartsState.h"

#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <span>

namespace nimbosim
{

namespace reg
{
inline constexpr std::uint8_t kCalibSelect = 22;
inline constexpr std::uint8_t kCalibSetBits = 23;
inline constexpr std::uint8_t kCalibValues = 24;
}  // namespace reg

// Register 24 in both directions: number, set-bits word, zero, span, all
// little-endian.
inline constexpr std::size_t kCalibrationRecordSize = 13;
inline constexpr std::size_t kSetBitsSize = 4;

inline Calibration calibrationOf(float zero, float span)
{
    return {std::bit_cast<std::uint32_t>(zero), std::bit_cast<std::uint32_t>(span)};
}
inline float zeroOf(const Calibration& calibration) { return std::bit_cast<float>(calibration.zero); }
inline float spanOf(const Calibration& calibration) { return std::bit_cast<float>(calibration.span); }

std::array<std::uint8_t, kSetBitsSize> setBitsWire(const CalibrationStore& store);
// The record of the selected calibration.
std::array<std::uint8_t, kCalibrationRecordSize> calibrationRecord(const CalibrationStore& store,
                                                                   std::uint8_t selected);
// Register 22: a number the board has no calibration for is not
// acknowledged.
int selectCalibration(const CalibrationStore& store, std::uint8_t& selected, std::uint8_t number);
// Register 24: the record's values go to its number, its word replaces the
// whole set-bits word; a number the board has no calibration for is not
// acknowledged and changes nothing.
int storeCalibration(CalibrationStore& store, std::span<const std::uint8_t, kCalibrationRecordSize> record);

// The parts of a type with a calibration store: its state keeps the store in
// stored.calibrations and the selection in running.calibrationSelected.
template <typename State>
class AnalogueParts : public TypeParts<State>
{
protected:
    explicit AnalogueParts(Board& board) : TypeParts<State>(board)
    {
        this->template define<1>(reg::kCalibSelect, {}, [](State& s, std::span<const std::uint8_t, 1> data) {
            return selectCalibration(s.stored.calibrations, s.running.calibrationSelected, data[0]);
        });
        this->template define<kSetBitsSize>(
            reg::kCalibSetBits, [](const State& s) { return setBitsWire(s.stored.calibrations); }, {});
        this->template define<kCalibrationRecordSize>(
            reg::kCalibValues,
            [](const State& s) { return calibrationRecord(s.stored.calibrations, s.running.calibrationSelected); },
            [](State& s, std::span<const std::uint8_t, kCalibrationRecordSize> record) {
                return storeCalibration(s.stored.calibrations, record);
            });
    }
};

}  // namespace nimbosim
