// Calibrations: the exchange with a board, byte for byte through the bus
// trace, what a failure leaves in the record, and the conversion of raw
// readings. The board here is a small calibration store of the test's own on
// a bus of the rack.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "Buses/I2cBus.h"
#include "Buses/I2cDevice.h"
#include "Kernel/Faults.h"
#include "NimboAnalogueIo.h"
#include "RackBinding.h"

using nimbotest::BoundRack;

namespace
{
constexpr uint16_t boardAddress = 0x12;

// Registers 22 (select), 23 (set-bits word) and 24 (a record) as a board's
// microcontroller answers them.
class CalibrationStore final : public nimbosim::I2cTarget
{
public:
    uint32_t setBits = 0;
    std::array<std::array<uint8_t, 8>, 16> values{};  // zero and span bytes, by number
    uint8_t selected = 0;
    std::optional<uint8_t> answerAs;  // the number register 24 claims, if not the selected one

    int readRegister(uint8_t number, std::span<uint8_t> out) override
    {
        std::array<uint8_t, 13> record{};
        record[0] = answerAs.value_or(selected);
        putWord(&record[1]);
        std::copy(values[selected % 16].begin(), values[selected % 16].end(), &record[5]);
        std::fill(out.begin(), out.end(), 0xFF);
        if (number == 23)
        {
            std::copy_n(&record[1], std::min<std::size_t>(4, out.size()), out.begin());
        }
        else if (number == 24)
        {
            std::copy_n(record.begin(), std::min(record.size(), out.size()), out.begin());
        }
        return 0;
    }
    int writeRegister(uint8_t number, std::span<const uint8_t> data) override
    {
        if (number == 22 && data.size() == 1)
        {
            selected = data[0];
        }
        else if (number == 24 && data.size() == 13)
        {
            setBits = static_cast<uint32_t>(data[1] | (data[2] << 8) | (data[3] << 16)) |
                      (static_cast<uint32_t>(data[4]) << 24);
            std::copy(&data[5], &data[13], values[data[0] % 16].begin());
        }
        return 0;
    }

private:
    void putWord(uint8_t* pBytes) const
    {
        for (int index = 0; index < 4; ++index)
        {
            pBytes[index] = static_cast<uint8_t>(setBits >> (8 * index));
        }
    }
};

std::vector<std::string> transaction(const std::string& transfer)
{
    return {"i2c-1 open", "i2c-1 slave 0x12", transfer, "i2c-1 close"};
}

std::vector<std::string> transactions(const std::string& first, const std::string& second)
{
    auto lines = transaction(first);
    const auto more = transaction(second);
    lines.insert(lines.end(), more.begin(), more.end());
    return lines;
}

uint32_t bitsOf(float_t value) { return std::bit_cast<uint32_t>(value); }

class NimboAnlIoCalibration : public testing::Test
{
protected:
    NimboAnlIoCalibration()
    {
        bus.attach(boardAddress, store);
        bound.rack().addDevice(nimbosim::i2cDevicePath(1),
                               std::make_unique<nimbosim::I2cAdapterNode>(bus, bound.rack().kernel()));
    }

    // The calibration number 2 of the examples: set, zero 0, span 5/32768.
    void storeTwo()
    {
        store.setBits = 0x04;
        store.values[2] = {0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x20, 0x39};
    }

    CalibrationStore store;
    nimbosim::I2cBus bus{1};
    BoundRack bound{R"({ "host": { "i2cBuses": [] }, "boards": [] })"};
};

TEST_F(NimboAnlIoCalibration, GetSelectsThenReadsTheRecord)
{
    storeTwo();
    NimboAnlCalib_t calib{0, 7.0F, 7.0F};
    ASSERT_EQ(NimboAnlIoGetCalibration(1, boardAddress, 2, &calib), 0);
    EXPECT_EQ(calib.setFlg, 1u);
    EXPECT_EQ(calib.zero, 0.0F);
    EXPECT_EQ(calib.span, 0.000152587890625F);  // 5/32768
    EXPECT_EQ(bound.trace(),
              transactions("i2c-1 0x12 write 22 [02]", "i2c-1 0x12 read 24 #13 [02 04 00 00 00 00 00 00 00 00 00 20 39]"));
}

TEST_F(NimboAnlIoCalibration, GetTakesTheFloatsBitForBit)
{
    // A quiet NaN with a payload and the smallest subnormal survive as they are.
    store.values[9] = {0x45, 0x23, 0xC1, 0x7F, 0x01, 0x00, 0x00, 0x00};
    NimboAnlCalib_t calib{};
    ASSERT_EQ(NimboAnlIoGetCalibration(1, boardAddress, 9, &calib), 0);
    EXPECT_EQ(bitsOf(calib.zero), 0x7FC12345u);
    EXPECT_EQ(bitsOf(calib.span), 0x00000001u);
}

TEST_F(NimboAnlIoCalibration, SetFlagIsTheRecordsOwnBitOfTheWord)
{
    struct Case
    {
        uint8_t number;
        uint32_t setBits;
        uint32_t setFlg;
    };
    for (const Case c : {Case{2, 0x00000004, 1}, Case{2, 0xFFFFFFFB, 0}, Case{0, 0x00000001, 1}, Case{0, 0xFFFFFFFE, 0},
                         Case{15, 0x00008000, 1}, Case{15, 0xFFFF7FFF, 0}})
    {
        store.setBits = c.setBits;
        NimboAnlCalib_t calib{};
        ASSERT_EQ(NimboAnlIoGetCalibration(1, boardAddress, c.number, &calib), 0);
        EXPECT_EQ(calib.setFlg, c.setFlg) << "calibration " << int{c.number} << ", word " << c.setBits;
    }
}

TEST_F(NimboAnlIoCalibration, AnswerForAnotherNumberIsRefused)
{
    storeTwo();
    store.answerAs = 3;
    NimboAnlCalib_t calib{1, 7.0F, 7.0F};
    EXPECT_EQ(NimboAnlIoGetCalibration(1, boardAddress, 2, &calib), EINVAL);
    EXPECT_EQ(calib.setFlg, 0u);
    EXPECT_EQ(calib.zero, 0.0F);
    EXPECT_EQ(calib.span, 1.0F);
}

struct GetFailure
{
    const char* name;
    uint8_t number;
    uint16_t address;
    std::optional<nimbosim::FaultRule> fault;
    int_t error;
    bool presetFlg;  // the record holds not set, 0, 1; otherwise it is untouched
    std::size_t traceLines;
};

class NimboAnlIoGetFailure : public NimboAnlIoCalibration, public testing::WithParamInterface<GetFailure>
{
};

TEST_P(NimboAnlIoGetFailure, ReportsTheErrorAndLeavesTheRecordAsSaid)
{
    const auto& c = GetParam();
    storeTwo();
    if (c.fault)
    {
        bound.rack().addFault(*c.fault);
    }
    NimboAnlCalib_t calib{1, 7.0F, 7.0F};
    EXPECT_EQ(NimboAnlIoGetCalibration(1, c.address, c.number, &calib), c.error);
    EXPECT_EQ(calib.setFlg, c.presetFlg ? 0u : 1u);
    EXPECT_EQ(calib.zero, c.presetFlg ? 0.0F : 7.0F);
    EXPECT_EQ(calib.span, c.presetFlg ? 1.0F : 7.0F);
    EXPECT_EQ(bound.trace().size(), c.traceLines);
    EXPECT_EQ(bound.rack().openDescriptors(), 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, NimboAnlIoGetFailure,
    testing::Values(
        GetFailure{"NumberSixteen", 16, boardAddress, std::nullopt, EINVAL, false, 0},
        GetFailure{"NoBoard", 2, 0x13, std::nullopt, EREMOTEIO, false, 4},
        GetFailure{"BusDenied", 2, boardAddress, nimbosim::FaultRule{.op = std::string("open"), .error = EACCES},
                   EACCES, false, 1},
        GetFailure{"SelectFails", 2, boardAddress,
                   nimbosim::FaultRule{.op = std::string("write"), .reg = 22, .error = EIO}, EIO, false, 4},
        GetFailure{"ReadFails", 2, boardAddress,
                   nimbosim::FaultRule{.op = std::string("read"), .reg = 24, .error = EREMOTEIO}, EREMOTEIO, true, 8},
        GetFailure{"ShortRead", 2, boardAddress, nimbosim::FaultRule{.op = std::string("read"), .reg = 24}, EIO, true,
                   8}),
    [](const testing::TestParamInfo<GetFailure>& param) { return param.param.name; });

TEST_F(NimboAnlIoCalibration, GetWithoutRecordSendsNothing)
{
    EXPECT_EQ(NimboAnlIoGetCalibration(1, boardAddress, 2, nullptr), EIO);
    EXPECT_TRUE(bound.trace().empty());
}

TEST_F(NimboAnlIoCalibration, SetChangesOnlyItsOwnBitOfTheBoardsWord)
{
    struct Case
    {
        uint32_t setFlg;
        uint32_t boardWord;
        const char* read;
        const char* written;
    };
    // zero -12.5 is C1480000, span 5/32768 is 39200000, little-endian.
    for (const Case c : {Case{0, 0x0000000F, "[0F 00 00 00]", "[03 07 00 00 00 00 00 48 C1 00 00 20 39]"},
                         Case{1, 0x00000000, "[00 00 00 00]", "[03 08 00 00 00 00 00 48 C1 00 00 20 39]"},
                         Case{1, 0xFFFF0008, "[08 00 FF FF]", "[03 08 00 FF FF 00 00 48 C1 00 00 20 39]"},
                         Case{0, 0xFFFFFFFF, "[FF FF FF FF]", "[03 F7 FF FF FF 00 00 48 C1 00 00 20 39]"}})
    {
        store.setBits = c.boardWord;
        bound.rack().clearTrace();
        const NimboAnlCalib_t calib{c.setFlg, -12.5F, 0.000152587890625F};
        ASSERT_EQ(NimboAnlIoSetCalibration(1, boardAddress, 3, &calib), 0);
        EXPECT_EQ(bound.trace(), transactions(std::string("i2c-1 0x12 read 23 #4 ") + c.read,
                                              std::string("i2c-1 0x12 write 24 ") + c.written));
    }
}

TEST_F(NimboAnlIoCalibration, StoredRecordReadsBack)
{
    store.setBits = 0x00010001;
    const NimboAnlCalib_t stored{1, -0.25F, 1.5e-6F};
    ASSERT_EQ(NimboAnlIoSetCalibration(1, boardAddress, 7, &stored), 0);
    NimboAnlCalib_t back{};
    ASSERT_EQ(NimboAnlIoGetCalibration(1, boardAddress, 7, &back), 0);
    EXPECT_EQ(back.setFlg, 1u);
    EXPECT_EQ(bitsOf(back.zero), bitsOf(stored.zero));
    EXPECT_EQ(bitsOf(back.span), bitsOf(stored.span));
    EXPECT_EQ(store.setBits, 0x00010081u);

    // Cleared again, the others stay.
    const NimboAnlCalib_t cleared{0, -0.25F, 1.5e-6F};
    ASSERT_EQ(NimboAnlIoSetCalibration(1, boardAddress, 7, &cleared), 0);
    ASSERT_EQ(NimboAnlIoGetCalibration(1, boardAddress, 7, &back), 0);
    EXPECT_EQ(back.setFlg, 0u);
    EXPECT_EQ(store.setBits, 0x00010001u);
}

struct SetFailure
{
    const char* name;
    uint8_t number;
    bool recordFlg;
    std::optional<nimbosim::FaultRule> fault;
    int_t error;
    std::vector<std::string> trace;
};

class NimboAnlIoSetFailure : public NimboAnlIoCalibration, public testing::WithParamInterface<SetFailure>
{
};

// Nothing reaches register 24 unless the word was read whole.
TEST_P(NimboAnlIoSetFailure, ReportsTheErrorAndWritesNothing)
{
    const auto& c = GetParam();
    if (c.fault)
    {
        bound.rack().addFault(*c.fault);
    }
    const NimboAnlCalib_t calib{1, 1.0F, 2.0F};
    EXPECT_EQ(NimboAnlIoSetCalibration(1, boardAddress, c.number, c.recordFlg ? &calib : nullptr), c.error);
    EXPECT_EQ(bound.trace(), c.trace);
    EXPECT_EQ(store.values[c.number % 16], (std::array<uint8_t, 8>{}));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, NimboAnlIoSetFailure,
    testing::Values(
        SetFailure{"NumberSixteen", 16, true, std::nullopt, EINVAL, {}},
        SetFailure{"NoRecord", 3, false, std::nullopt, EIO, {}},
        SetFailure{"WordReadFails", 3, true,
                   nimbosim::FaultRule{.op = std::string("read"), .reg = 23, .error = EREMOTEIO}, EREMOTEIO,
                   transaction("i2c-1 0x12 read 23 #4 ! EREMOTEIO")},
        SetFailure{"WordReadShort", 3, true, nimbosim::FaultRule{.op = std::string("read"), .reg = 23}, EIO,
                   transaction("i2c-1 0x12 read 23 #4 [00 00 00]")},
        SetFailure{"RecordWriteFails", 3, true,
                   nimbosim::FaultRule{.op = std::string("write"), .reg = 24, .error = EIO}, EIO,
                   transactions("i2c-1 0x12 read 23 #4 [00 00 00 00]",
                                "i2c-1 0x12 write 24 [03 08 00 00 00 00 00 80 3F 00 00 00 40] ! EIO")}),
    [](const testing::TestParamInfo<SetFailure>& param) { return param.param.name; });

struct RawCase
{
    const char* name;
    uint32_t raw;
    uint8_t signedFlg;
    float_t zero;
    float_t span;
    double_t eng;
};

class NimboAnlIoConversion : public testing::TestWithParam<RawCase>
{
};

TEST_P(NimboAnlIoConversion, ConvertsWithTheCalibration)
{
    const auto& c = GetParam();
    const NimboAnlCalib_t calib{0, c.zero, c.span};
    EXPECT_EQ(NimboAnlIoRaw32ToEng(c.raw, c.signedFlg, &calib), c.eng);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, NimboAnlIoConversion,
    testing::Values(RawCase{"SignedNegative", 0xFFFF8000, 1, 0.0F, 5.0F / 32768, -5.0},
                    RawCase{"SameBitsUnsigned", 0xFFFF8000, 0, 0.0F, 5.0F / 32768, 655355.0},
                    RawCase{"SignedFlagTwoIsUnsigned", 0xFFFF8000, 2, 0.0F, 5.0F / 32768, 655355.0},
                    RawCase{"ZeroBeforeSpan", 0, 1, 10.0F, 0.5F, 5.0},
                    RawCase{"MinusZeroCountsGiveNothing", 0xFFFFFF9C, 1, 100.0F, 3.0F, 0.0},
                    RawCase{"MostNegative", 0x80000000, 1, 0.0F, 1.0F, -2147483648.0},
                    // 2^24 + 1 needs double precision.
                    RawCase{"InDoublePrecision", 0x01000001, 0, 0.0F, 1.0F, 16777217.0},
                    RawCase{"LargestUnsigned", 0xFFFFFFFF, 0, 1.0F, 1.0F, 4294967296.0}),
    [](const testing::TestParamInfo<RawCase>& param) { return param.param.name; });

TEST(NimboAnlIo, ConversionWithoutRecordIsNotANumber)
{
    EXPECT_TRUE(std::isnan(NimboAnlIoRaw32ToEng(1, 0, nullptr)));
}
}  // namespace
