// Calibrations: the exchange with a board, byte for byte through the bus
// trace, what a failure leaves in the record, and the conversion of raw
// readings. The board is an OPAL of the rack, with its ten calibrations;
// what no board of the rack does (answer for another number, keep number 15)
// a small calibration store of the test's own does.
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
// Bus 1 at this address reaches the board the rack lists with id 2. 0x13, used below for the case
// without a board, has nothing behind it.
constexpr uint16_t boardAddress = 0x12;

// One transfer makes four trace lines: the bus is opened, the slave chosen, the bytes moved and
// the bus closed. The line counts in the failure cases below rest on this: 4 is one transaction, 8
// is two.
std::vector<std::string> opalId2Transaction(const std::string& transfer)
{
    return {"i2c-1 open", "i2c-1 slave 0x12", transfer, "i2c-1 close"};
}

// The bus is closed and opened again between the two transfers, so the expected trace is two
// complete transactions one after the other.
std::vector<std::string> transactions(const std::string& first, const std::string& second)
{
    auto lines = opalId2Transaction(first);
    const auto more = opalId2Transaction(second);
    lines.insert(lines.end(), more.begin(), more.end());
    return lines;
}

// Floats are compared by their bits where a value comparison would mislead: a NaN is unequal even
// to itself.
uint32_t bitsOf(float_t value) { return std::bit_cast<uint32_t>(value); }

// An OPAL at 0x12 with its stored section.
std::string storedOpalRack(const std::string& stored)
{
    // The argument is the inside of the "stored" object, its members without the surrounding
    // braces, and is pasted into the JSON unchecked.
    return R"({ "boards": [ { "bus": 1, "id": 2, "type": "OPAL", "stored": { )" + stored + " } } ] }";
}

// Calibration 2 is set; calibration 9 holds a quiet NaN with a payload and
// the smallest subnormal.
constexpr const char* opalStored = R"("calibrationSetBits": 4, "calibrations": [ {}, {}, {}, {}, {}, {}, {}, {}, {},
    { "zero": "0x7FC12345", "span": "0x00000001" } ])";

// Each test gets a fresh rack with one OPAL. Tests reach the board from both sides: through the
// library calls on the bus, and directly through store() and setBoardWord().
class NimboAnlIoCalibration : public testing::Test
{
protected:
    // Returned by value, so a store kept before a call is a snapshot that can be compared with the
    // store after it.
    nimbosim::CalibrationStore store() { return board().parts.get<nimbosim::OpalState>().stored.calibrations; }
    nimbosim::BoardState board() { return bound.rack().board(1, 2); }
    void setBoardWord(uint32_t setBits)
    {
        // Replaces the set-bits word alone; the zero and span values of the calibrations stay as
        // the rack was given them.
        bound.rack().updateBoard(1, 2, [&](nimbosim::BoardState& b) {
            b.parts.get<nimbosim::OpalState>().stored.calibrations.setBits = setBits;
        });
    }

    BoundRack bound{storedOpalRack(opalStored)};
};

TEST_F(NimboAnlIoCalibration, GetSelectsThenReadsTheRecord)
{
    // The 7.0 values and the cleared flag differ from what the board holds, so a field the call
    // fails to fill shows.
    NimboAnlCalib_t calib{0, 7.0F, 7.0F};
    ASSERT_EQ(NimboAnlIoGetCalibration(1, boardAddress, 2, &calib), 0);
    EXPECT_EQ(calib.setFlg, 1u);
    EXPECT_EQ(calib.zero, 0.0F);
    EXPECT_EQ(calib.span, 0.000152587890625F);  // 5/32768
    // The number is first written to register 22, then 13 bytes come from register 24: the number
    // (02), the set-bits word in little-endian order (04 00 00 00, bit 2), four bytes of zero and
    // four of span. 00 00 20 39 is 0x39200000, the float 5/32768.
    EXPECT_EQ(bound.trace(),
              transactions("i2c-1 0x12 write 22 [02]", "i2c-1 0x12 read 24 #13 [02 04 00 00 00 00 00 00 00 00 00 20 39]"));
}

TEST_F(NimboAnlIoCalibration, GetTakesTheFloatsBitForBit)
{
    NimboAnlCalib_t calib{};
    ASSERT_EQ(NimboAnlIoGetCalibration(1, boardAddress, 9, &calib), 0);
    // The payload 0x12345 shows that the NaN came through unaltered; the span's single bit would
    // be lost if subnormals were flushed to zero.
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
    // Each number is tried with its own bit alone and with every bit but its own. For number 9
    // that is 0x200 and 0xFFFFFDFF, so a reader that tests the whole word for non-zero, or looks
    // at the low byte only, fails.
    for (const Case c : {Case{2, 0x00000004, 1}, Case{2, 0xFFFFFFFB, 0}, Case{0, 0x00000001, 1}, Case{0, 0xFFFFFFFE, 0},
                         Case{9, 0x00000200, 1}, Case{9, 0xFFFFFDFF, 0}})
    {
        setBoardWord(c.setBits);
        NimboAnlCalib_t calib{};
        ASSERT_EQ(NimboAnlIoGetCalibration(1, boardAddress, c.number, &calib), 0);
        EXPECT_EQ(calib.setFlg, c.setFlg) << "calibration " << int{c.number} << ", word " << c.setBits;
    }
}

struct GetFailure
{
    const char* name;
    uint8_t number;
    uint16_t address;
    std::optional<nimbosim::FaultRule> fault;
    int_t error;
    bool presetFlg;  // the record holds not set, 0, 1; otherwise it is untouched
    // 0 means refused before the bus is touched, 1 a failed open, 4 a failure in the selection,
    // and 8 a failure once the record was being read.
    std::size_t traceLines;
};

void PrintTo(const GetFailure& c, std::ostream* os) { *os << c.name; }

class NimboAnlIoGetFailure : public NimboAnlIoCalibration, public testing::WithParamInterface<GetFailure>
{
};

TEST_P(NimboAnlIoGetFailure, ReportsTheErrorAndLeavesTheRecordAsSaid)
{
    const auto& c = GetParam();
    if (c.fault)
    {
        bound.rack().addFault(*c.fault);
    }
    // Every field differs from the preset of not set, 0 and 1, so the checks below tell a preset
    // record from an untouched one in each field.
    NimboAnlCalib_t calib{1, 7.0F, 7.0F};
    EXPECT_EQ(NimboAnlIoGetCalibration(1, c.address, c.number, &calib), c.error);
    EXPECT_EQ(calib.setFlg, c.presetFlg ? 0u : 1u);
    EXPECT_EQ(calib.zero, c.presetFlg ? 0.0F : 7.0F);
    EXPECT_EQ(calib.span, c.presetFlg ? 1.0F : 7.0F);
    EXPECT_EQ(bound.trace().size(), c.traceLines);
    // The bus descriptor must be closed on the error paths too.
    EXPECT_EQ(bound.rack().openDescriptors(), 0u);
}

// The record stays untouched until the selection has succeeded; from then on a failure leaves the
// preset. A fault rule without an error shortens the transfer instead of refusing it, and the
// library reports a short read as EIO.
INSTANTIATE_TEST_SUITE_P(
    Cases, NimboAnlIoGetFailure,
    testing::Values(
        GetFailure{"NumberSixteen", 16, boardAddress, std::nullopt, EINVAL, false, 0},
        GetFailure{"NoBoard", 2, 0x13, std::nullopt, EREMOTEIO, false, 4},
        // An OPAL keeps calibrations 0 to 9: it does not acknowledge the selection of 12.
        GetFailure{"NumberTheBoardHasNot", 12, boardAddress, std::nullopt, EREMOTEIO, false, 4},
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
    // A missing record gives EIO, unlike a number out of range, which gives EINVAL.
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
        uint32_t stored;
    };
    // zero -12.5 is C1480000, span 5/32768 is 39200000, little-endian.
    for (const Case c : {Case{0, 0x0000000F, "[0F 00 00 00]", "[03 07 00 00 00 00 00 48 C1 00 00 20 39]", 0x00000007},
                         Case{1, 0x00000000, "[00 00 00 00]", "[03 08 00 00 00 00 00 48 C1 00 00 20 39]", 0x00000008},
                         Case{1, 0xFFFF0008, "[08 00 FF FF]", "[03 08 00 FF FF 00 00 48 C1 00 00 20 39]", 0xFFFF0008},
                         Case{0, 0xFFFFFFFF, "[FF FF FF FF]", "[03 F7 FF FF FF 00 00 48 C1 00 00 20 39]", 0xFFFFFFF7}})
    {
        setBoardWord(c.boardWord);
        // The trace of the previous case would otherwise still stand before this one's.
        bound.rack().clearTrace();
        const NimboAnlCalib_t calib{c.setFlg, -12.5F, 0.000152587890625F};
        // Setting is a read-modify-write: the word is read from register 23, bit 3 is changed to
        // match setFlg, and the whole record goes to register 24. With word 0x0F and flag 0 the
        // board gets 0x07; with 0xFFFF0008 and flag 1 the word goes back unchanged, upper half
        // included.
        ASSERT_EQ(NimboAnlIoSetCalibration(1, boardAddress, 3, &calib), 0);
        EXPECT_EQ(bound.trace(), transactions(std::string("i2c-1 0x12 read 23 #4 ") + c.read,
                                              std::string("i2c-1 0x12 write 24 ") + c.written));
        EXPECT_EQ(store().setBits, c.stored);
        EXPECT_EQ(store().values[3], (nimbosim::Calibration{0xC1480000, 0x39200000}));
    }
}

TEST_F(NimboAnlIoCalibration, StoredRecordReadsBack)
{
    // Bits 0 and 9 belong to other calibrations and must outlast both writes: setting number 7
    // adds 0x80 and gives 0x281, clearing it gives 0x201 again.
    setBoardWord(0x00000201);
    const NimboAnlCalib_t stored{1, -0.25F, 1.5e-6F};
    ASSERT_EQ(NimboAnlIoSetCalibration(1, boardAddress, 7, &stored), 0);
    // The values read back must come from what the board stores, not from state that a restart
    // loses.
    bound.rack().powerCycle();
    NimboAnlCalib_t back{};
    ASSERT_EQ(NimboAnlIoGetCalibration(1, boardAddress, 7, &back), 0);
    EXPECT_EQ(back.setFlg, 1u);
    EXPECT_EQ(bitsOf(back.zero), bitsOf(stored.zero));
    EXPECT_EQ(bitsOf(back.span), bitsOf(stored.span));
    EXPECT_EQ(store().setBits, 0x00000281u);

    // Cleared again, the others stay.
    const NimboAnlCalib_t cleared{0, -0.25F, 1.5e-6F};
    ASSERT_EQ(NimboAnlIoSetCalibration(1, boardAddress, 7, &cleared), 0);
    ASSERT_EQ(NimboAnlIoGetCalibration(1, boardAddress, 7, &back), 0);
    EXPECT_EQ(back.setFlg, 0u);
    EXPECT_EQ(store().setBits, 0x00000201u);
}

struct SetFailure
{
    const char* name;
    uint8_t number;
    // False passes a null pointer in place of the record.
    bool recordFlg;
    std::optional<nimbosim::FaultRule> fault;
    int_t error;
    // The full trace is compared, not just its length, so it also shows which bytes were attempted
    // before the failure.
    std::vector<std::string> trace;
};

void PrintTo(const SetFailure& c, std::ostream* os) { *os << c.name; }

class NimboAnlIoSetFailure : public NimboAnlIoCalibration, public testing::WithParamInterface<SetFailure>
{
};

// Nothing reaches register 24 unless the word was read whole; what the
// board stores stays as it was.
TEST_P(NimboAnlIoSetFailure, ReportsTheErrorAndWritesNothing)
{
    const auto& c = GetParam();
    if (c.fault)
    {
        bound.rack().addFault(*c.fault);
    }
    // A copy taken before the call, to compare the set-bits word and the calibrations with
    // afterwards.
    const auto before = store();
    // In the traces 1.0 appears as 00 00 80 3F and 2.0 as 00 00 00 40.
    const NimboAnlCalib_t calib{1, 1.0F, 2.0F};
    EXPECT_EQ(NimboAnlIoSetCalibration(1, boardAddress, c.number, c.recordFlg ? &calib : nullptr), c.error);
    EXPECT_EQ(bound.trace(), c.trace);
    EXPECT_EQ(store(), before);
}

// The board's word is 4, so setting number 3 sends 0x0C. For number 12 the word can still be read,
// as register 23 takes no number; bit 12 makes it 0x1004, sent as 04 10 00 00, and the board
// refuses the record at the write.
INSTANTIATE_TEST_SUITE_P(
    Cases, NimboAnlIoSetFailure,
    testing::Values(
        SetFailure{"NumberSixteen", 16, true, std::nullopt, EINVAL, {}},
        SetFailure{"NoRecord", 3, false, std::nullopt, EIO, {}},
        SetFailure{"WordReadFails", 3, true,
                   nimbosim::FaultRule{.op = std::string("read"), .reg = 23, .error = EREMOTEIO}, EREMOTEIO,
                   opalId2Transaction("i2c-1 0x12 read 23 #4 ! EREMOTEIO")},
        SetFailure{"WordReadShort", 3, true, nimbosim::FaultRule{.op = std::string("read"), .reg = 23}, EIO,
                   opalId2Transaction("i2c-1 0x12 read 23 #4 [04 00 00]")},
        SetFailure{"RecordWriteFails", 3, true,
                   nimbosim::FaultRule{.op = std::string("write"), .reg = 24, .error = EIO}, EIO,
                   transactions("i2c-1 0x12 read 23 #4 [04 00 00 00]",
                                "i2c-1 0x12 write 24 [03 0C 00 00 00 00 00 80 3F 00 00 00 40] ! EIO")},
        // The board takes only whole records: one byte short is not acknowledged.
        SetFailure{"RecordWriteShort", 3, true, nimbosim::FaultRule{.op = std::string("write"), .reg = 24}, EREMOTEIO,
                   transactions("i2c-1 0x12 read 23 #4 [04 00 00 00]",
                                "i2c-1 0x12 write 24 [03 0C 00 00 00 00 00 80 3F 00 00 00 40] ! EREMOTEIO")},
        SetFailure{"NumberTheBoardHasNot", 12, true, std::nullopt, EREMOTEIO,
                   transactions("i2c-1 0x12 read 23 #4 [04 00 00 00]",
                                "i2c-1 0x12 write 24 [0C 04 10 00 00 00 00 80 3F 00 00 00 40] ! EREMOTEIO")}),
    [](const testing::TestParamInfo<SetFailure>& param) { return param.param.name; });

// --- What no board of the rack does ------------------------------------------

// Registers 22 (select), 23 (set-bits word) and 24 (a record) with all
// sixteen numbers, and a record that can claim another number.
class CalibrationStore final : public nimbosim::I2cTarget
{
public:
    uint32_t setBits = 0;
    // The first four bytes of an entry are the zero and the last four the span, in the order they
    // go over the bus.
    std::array<std::array<uint8_t, 8>, 16> values{};  // zero and span bytes, by number
    uint8_t selected = 0;
    std::optional<uint8_t> answerAs;  // the number register 24 claims, if not the selected one

    // Builds the 13-byte record and serves both registers from it: 23 gets the four bytes of the
    // word, any other number the record from its start.
    int readRegister(uint8_t number, std::span<uint8_t> out) override
    {
        std::array<uint8_t, 13> record{};
        record[0] = answerAs.value_or(selected);
        for (int index = 0; index < 4; ++index)
        {
            // Lowest byte first: 0x8000 becomes 00 80 00 00.
            record[1 + index] = static_cast<uint8_t>(setBits >> (8 * index));
        }
        // The selection may be any byte, so the remainder keeps the index within the sixteen
        // entries.
        std::copy(values[selected % 16].begin(), values[selected % 16].end(), &record[5]);
        // A read longer than the data is padded with 0xFF, and the copy below is limited to the
        // size of out, so a shorter one is not overrun.
        std::fill(out.begin(), out.end(), 0xFF);
        const auto from = number == 23 ? record.begin() + 1 : record.begin();
        std::copy_n(from, std::min<std::size_t>(number == 23 ? 4 : 13, out.size()), out.begin());
        return 0;
    }
    int writeRegister(uint8_t number, std::span<const uint8_t> data) override
    {
        // Any other write is accepted and dropped, so this store cannot be used to test setting a
        // calibration.
        if (number == 22 && data.size() == 1)
        {
            selected = data[0];
        }
        return 0;
    }
};

class NimboAnlIoOwnStore : public testing::Test
{
protected:
    NimboAnlIoOwnStore()
    {
        // The store is attached before the bus appears in the rack as the device node for bus 1.
        // Tests change ownStore afterwards, and the next read shows the change.
        bus.attach(boardAddress, ownStore);
        bound.rack().addDevice(nimbosim::i2cDevicePath(1),
                               std::make_unique<nimbosim::I2cAdapterNode>(bus, bound.rack().kernel()));
    }

    // The order of the members matters: bound comes last and is destroyed first, while the bus and
    // the store that its added node works on still exist.
    CalibrationStore ownStore;
    nimbosim::I2cBus bus{1};
    // The rack is described with no I2C buses of its own, which leaves bus 1 to the node added in
    // the constructor.
    BoundRack bound{R"({ "host": { "i2cBuses": [] }, "boards": [] })"};
};

TEST_F(NimboAnlIoOwnStore, TheHighestNumberHasTheHighestBitOfTheLowWord)
{
    // Number 15 is bit 15, 0x8000: once it stands alone, once it is the one bit missing. The upper
    // sixteen bits must not count.
    for (const auto& [setBits, setFlg] : {std::pair{0x00008000u, 1u}, std::pair{0xFFFF7FFFu, 0u}})
    {
        ownStore.setBits = setBits;
        NimboAnlCalib_t calib{};
        ASSERT_EQ(NimboAnlIoGetCalibration(1, boardAddress, 15, &calib), 0);
        EXPECT_EQ(calib.setFlg, setFlg) << "word " << setBits;
    }
}

TEST_F(NimboAnlIoOwnStore, AnswerForAnotherNumberIsRefused)
{
    ownStore.setBits = 0x04;
    ownStore.values[2] = {0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x20, 0x39};
    // The selection of 2 is accepted, but the record that comes back begins with 3. Its word and
    // span are otherwise valid, so the number alone can cause the refusal.
    ownStore.answerAs = 3;
    NimboAnlCalib_t calib{1, 7.0F, 7.0F};
    EXPECT_EQ(NimboAnlIoGetCalibration(1, boardAddress, 2, &calib), EINVAL);
    // The record holds the preset, neither the caller's 7.0 nor the values that came with the
    // wrong number.
    EXPECT_EQ(calib.setFlg, 0u);
    EXPECT_EQ(calib.zero, 0.0F);
    EXPECT_EQ(calib.span, 1.0F);
}

struct RawCase
{
    const char* name;
    uint32_t raw;
    // Exactly 1 means signed; the case with 2 expects the unsigned result.
    uint8_t signedFlg;
    float_t zero;
    float_t span;
    double_t eng;
};

void PrintTo(const RawCase& c, std::ostream* os) { *os << c.name; }

class NimboAnlIoConversion : public testing::TestWithParam<RawCase>
{
};

TEST_P(NimboAnlIoConversion, ConvertsWithTheCalibration)
{
    const auto& c = GetParam();
    // The set flag is 0 in every case and the zero and span still apply: the conversion does not
    // depend on the flag.
    const NimboAnlCalib_t calib{0, c.zero, c.span};
    // Exact comparison works because the chosen values lose nothing to rounding.
    EXPECT_EQ(NimboAnlIoRaw32ToEng(c.raw, c.signedFlg, &calib), c.eng);
}

// The result is (raw + zero) * span. Raw 0 with zero 10 and span 0.5 gives 5, where scaling first
// would give 10. 0xFFFF8000 is -32768 when signed, hence -5, and 4294934528 when unsigned, hence
// 655355. The last case adds 1 to 0xFFFFFFFF, which would wrap to 0 in 32-bit arithmetic.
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
    // The function returns only the value, so a missing record is reported as NaN, which has to be
    // tested with isnan.
    EXPECT_TRUE(std::isnan(NimboAnlIoRaw32ToEng(1, 0, nullptr)));
}
}  // namespace
