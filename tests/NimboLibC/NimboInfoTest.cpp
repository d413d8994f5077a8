// The Pi's revision code from /proc/cpuinfo.
#include <gtest/gtest.h>

#include "NimboInfo.h"
#include "RackBinding.h"

using nimbotest::BoundRack;

namespace
{
// Checks how a revision text on the rack becomes a NimboInfo_t. Each test builds a rack with the
// text it needs, binds it and calls NimboInfoRead, which stores the number and splits it into
// fields if it is a new-style code. An old-style code is stored without decoding, and a missing or
// zero one is an error.
std::string rackWithRevision(const std::string& revision)
{
    return R"({ "host": { "revision": ")" + revision + R"(", "i2cBuses": [1] }, "boards": [] })";
}

TEST(NimboInfo, NewStyleCodeIsDecoded)
{
    // 0xa02082 has bit 23 set, the mark of a new-style code. Below it follow memory 2, maker 0,
    // processor 2, model 0x08 and revision 2.
    BoundRack bound(rackWithRevision("a02082"));
    NimboInfo_t info{};
    ASSERT_EQ(NimboInfoRead(&info), 0);
    EXPECT_EQ(info.validF, 1u);
    EXPECT_EQ(info.cpuInfoRevision, 0xa02082u);
    EXPECT_EQ(info.model, NIMBO_PI_MODEL_3B);
    EXPECT_EQ(static_cast<uint_t>(info.memSize), 2u);
    EXPECT_EQ(info.manufacture, NIMBO_PI_MAKER_SONY);
    EXPECT_EQ(info.processor, 2u);
    EXPECT_EQ(info.revision, 2u);
    EXPECT_EQ(info.warranty, 0u);
    EXPECT_EQ(bound.rack().openDescriptors(), 0u);
}

TEST(NimboInfo, FieldsOfOtherCodes)
{
    // A 4 B with 4 GB from the fourth maker, warranty bit set.
    BoundRack bound(rackWithRevision("1c33111"));
    NimboInfo_t info{};
    ASSERT_EQ(NimboInfoRead(&info), 0);
    EXPECT_EQ(info.model, NIMBO_PI_MODEL_4B);
    EXPECT_EQ(static_cast<uint_t>(info.memSize), 4u);
    EXPECT_EQ(info.manufacture, NIMBO_PI_MAKER_03);
    EXPECT_EQ(info.processor, 3u);
    EXPECT_EQ(info.revision, 1u);
    EXPECT_EQ(info.warranty, 1u);
}

TEST(NimboInfo, OldStyleCodeIsOnlyStored)
{
    BoundRack bound(rackWithRevision("000e"));
    NimboInfo_t info{};
    // Set beforehand to show that the read resets the field even when it decodes nothing.
    info.model = NIMBO_PI_MODEL_4B;
    ASSERT_EQ(NimboInfoRead(&info), 0);
    EXPECT_EQ(info.cpuInfoRevision, 0x0Eu);
    EXPECT_EQ(info.validF, 0u);
    EXPECT_EQ(info.model, NIMBO_PI_MODEL_A);
}

// Texts no rack file may hold (more than eight digits, a sign) read as the
// Pi's 32-bit strtoul reads them, on any host.
TEST(NimboInfo, ARevisionTextReadsAsOn32BitPi)
{
    struct TextCase
    {
        const char* text;
        uint_t code;
    };
    // 100000000 is 2^32 in hexadecimal: a 64-bit strtoul would return it whole, leaving 0 in the
    // low 32 bits, where a 32-bit one stops at 0xFFFFFFFF.
    const TextCase cases[] = {
        {"d04170", 0xd04170},         {"0xd04170", 0xd04170},        {"100000000", 0xFFFFFFFF},
        {"1a0208200", 0xFFFFFFFF},    {"-1", 0xFFFFFFFF},            {"-100000000", 0xFFFFFFFF},
        {"ffffffff", 0xFFFFFFFF},     {"a02082 trailing", 0xa02082},
    };
    for (const TextCase& textCase : cases)
    {
        // The parser gets a valid code; the odd text goes into the finished configuration, past
        // the parser's checks.
        nimbosim::RackConfig config = nimbosim::parseRackConfig(rackWithRevision("a02082"), "<json>");
        config.host.revision = textCase.text;
        nimbosim::Rack rack(config);
        nimbosim::SeamBinding binding(rack.kernel());
        NimboInfo_t info{};
        ASSERT_EQ(NimboInfoRead(&info), 0) << textCase.text;
        EXPECT_EQ(info.cpuInfoRevision, textCase.code) << textCase.text;
    }
}

TEST(NimboInfo, MissingOrZeroRevision)
{
    for (const char* json : {R"({ "host": { "i2cBuses": [1] }, "boards": [] })", ""})
    {
        const std::string rack = *json != 0 ? json : rackWithRevision("0");
        BoundRack bound(rack);
        NimboInfo_t info{};
        // A flag left from an earlier read must not survive the failure.
        info.validF = 1;
        EXPECT_EQ(NimboInfoRead(&info), ENOENT);
        EXPECT_EQ(info.validF, 0u);
        EXPECT_EQ(info.cpuInfoRevision, 0u);
        EXPECT_EQ(bound.rack().openDescriptors(), 0u);
    }
}
}  // namespace
