// The HEX reader on hand-made files: window and maxSize cuts, record forms,
// failures, the information line, the file position and the fallback path.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <filesystem>
#include <utility>

#include "HexFixture.h"

namespace nimbotest
{
// The cases of the tables, outside the unnamed namespace so that they print
// as their names.
struct WindowCase
{
    const char* name;
    std::string text;
    // Both ends belong to the window, so loAddress 0x4100 and hiAddress 0x410F cover 16 bytes, and
    // the byte of loAddress lands at offset 0 of the buffer.
    uint_t loAddress;
    uint_t hiAddress;
    // Limits the window from its start: 0x300000 to 0x30000C spans 13 addresses, but with a
    // maxSize of 12 the last byte placed is the one of 0x30000B.
    uint_t maxSize;
    size_t bufferSize;  // 0: maxSize
    // 0 or an errno value. A failure does not undo what came before it: EINVAL for a bad checksum
    // and ENODATA for a file without its end record both come with the bytes of the earlier
    // records.
    int_t status;
    // Offsets count from loAddress, not from the start of the record. The bytes 1 to 8 at 0x40FC
    // lose the four below 0x4100, which leaves 5, 6, 7, 8 at offset 0.
    std::vector<std::pair<size_t, Bytes>> placedRuns;
    uint_t placed;
    // Absolute addresses of the first and last byte placed. When nothing is placed they come back
    // crossed, first as hiAddress and last as loAddress, so first > last marks an empty result.
    uint_t first;
    uint_t last;
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// WindowCase. Without it a failure would show the raw bytes of the struct.
void PrintTo(const WindowCase& c, std::ostream* os) { *os << c.name; }

struct InfoCase
{
    const char* name;
    std::string text;
    int_t status;
    // On ENODATA this is the last comment read, without its semicolon, or nothing for a file that
    // has no comment.
    std::string info;
};

void PrintTo(const InfoCase& c, std::ostream* os) { *os << c.name; }

namespace
{
std::string lowerCase(std::string text)
{
    // The lambda takes unsigned char because std::tolower is undefined for most negative
    // arguments, which a plain char above 0x7F can become.
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
    return text;
}

// A buffer of size bytes, 0xFF but for the runs given at their offsets.
Bytes image(size_t size, const std::vector<std::pair<size_t, Bytes>>& runs)
{
    Bytes bytes(size, 0xFF);
    for (const auto& [offset, run] : runs)
    {
        std::copy(run.begin(), run.end(), bytes.begin() + static_cast<std::ptrdiff_t>(offset));
    }
    return bytes;
}

class HexWindowTest : public HexReaderFixture, public testing::WithParamInterface<WindowCase>
{
};

TEST_P(HexWindowTest, PlacesTheWindowsBytes)
{
    const WindowCase& c = GetParam();
    open(c.text);
    const HexLoad result = load(c.loAddress, c.hiAddress, c.maxSize, c.bufferSize);
    EXPECT_EQ(result.status, c.status);
    // Building the expected image at the size of the returned buffer checks the bytes outside the
    // runs too. With a buffer of 13 and a maxSize of 12, the thirteenth byte has to stay 0xFF.
    EXPECT_EQ(result.bytes, image(result.bytes.size(), c.placedRuns));
    EXPECT_EQ(result.placed, c.placed);
    EXPECT_EQ(result.first, c.first);
    EXPECT_EQ(result.last, c.last);
}

// The small window most cases use: 0x4100 to 0x410F, 16 bytes.
constexpr uint_t lo = 0x4100;
constexpr uint_t hi = 0x410F;
// Nearly all digits are letters, so the lower-case case has something to convert. Its base 0xAB
// and address 0xABC2 give 0xABABC2, offset 2 in a window from 0xABABC0, and the ten bytes end at
// 0xABABCB.
const Bytes lettered{0xAB, 0xCD, 0xEF, 0xFA, 0xBC, 0xDE, 0x1F, 0x2E, 0x3D, 0x4C};

// clang-format off
INSTANTIATE_TEST_SUITE_P(Records, HexWindowTest, testing::Values(
    WindowCase{"StartsBelowTheWindow", hexData(0x40FC, byteRun(8)) + hexEnd(),
               lo, hi, 16, 0, 0, {{0, {5, 6, 7, 8}}}, 4, 0x4100, 0x4103},
    WindowCase{"RunsPastTheWindow", hexData(0x410C, byteRun(8)) + hexEnd(),
               lo, hi, 16, 0, 0, {{12, {1, 2, 3, 4}}}, 4, 0x410C, 0x410F},
    WindowCase{"CoversTheWindowFromBothSides", hexData(0x40FE, byteRun(20)) + hexEnd(),
               lo, 0x4103, 4, 0, 0, {{0, {3, 4, 5, 6}}}, 4, 0x4100, 0x4103},
    WindowCase{"OutsideTheWindowPlacesNothing",
               hexData(0x40F0, byteRun(16)) + hexData(0x4110, byteRun(4)) + hexEnd(),
               lo, hi, 16, 0, 0, {}, 0, hi, lo},
    // The fuse window: 0x30000C is inside it but at offset maxSize.
    WindowCase{"MaxSizeCutsInsideTheWindow", hexLinear(0x30) + hexData(0, byteRun(13)) + hexEnd(),
               0x300000, 0x30000C, 12, 13, 0, {{0, byteRun(12)}}, 12, 0x300000, 0x30000B},
    WindowCase{"ARecordPastMaxSizeGivesNoAddress", hexLinear(0x30) + hexData(0x000C, {0xAA}) + hexEnd(),
               0x300000, 0x30000C, 12, 13, 0, {}, 0, 0x30000C, 0x300000},
    WindowCase{"LowerCaseDigitsEverywhere",
               lowerCase(hexLinear(0xAB) + hexData(0xABC2, lettered) + hexEnd()),
               0xABABC0, 0xABABCF, 16, 0, 0, {{2, lettered}}, 10, 0xABABC2, 0xABABCB},
    WindowCase{"BadChecksumKeepsTheBytesBefore",
               hexData(0x4100, {1, 2, 3, 4}) + hexRecord(0x4104, 0, {5, 6}, 1) + hexData(0x4106, {7}) + hexEnd(),
               lo, hi, 16, 0, EINVAL, {{0, {1, 2, 3, 4}}}, 4, 0x4100, 0x4103},
    WindowCase{"NoEndRecordPlacesAllAndFails", hexData(0x4100, {1, 2}) + hexData(0x4108, {3}),
               lo, hi, 16, 0, ENODATA, {{0, {1, 2}}, {8, {3}}}, 3, 0x4100, 0x4108},
    WindowCase{"RecordsAfterTheEndAreIgnored", hexData(0x4100, {1}) + hexEnd() + hexData(0x4101, {2}),
               lo, hi, 16, 0, 0, {{0, {1}}}, 1, 0x4100, 0x4100},
    WindowCase{"StartLinearAddressIsRejected",
               hexData(0x4100, {1}) + hexRecord(0, 5, {0, 0, 0x41, 0}) + hexData(0x4101, {2}) + hexEnd(),
               lo, hi, 16, 0, EINVAL, {{0, {1}}}, 1, 0x4100, 0x4100},
    // The count "02" after the colon takes the record's text across the line end.
    WindowCase{"AColonInACommentStartsARecord", ";built 10:02\r\n" + hexData(0x4100, {1}) + hexEnd(),
               lo, hi, 16, 0, EINVAL, {}, 0, hi, lo},
    WindowCase{"ARecordInACommentIsRead", "; was " + hexData(0x4100, {0x55}) + hexEnd(),
               lo, hi, 16, 0, 0, {{0, {0x55}}}, 1, 0x4100, 0x4100},
    WindowCase{"RecordOf255Bytes", hexData(0x4100, byteRun(255)) + hexEnd(),
               lo, 0x41FF, 256, 0, 0, {{0, byteRun(255)}}, 255, 0x4100, 0x41FE},
    WindowCase{"SegmentAddressAddsSegmentTimes16", hexSegment(0x0410) + hexData(0x0002, {9}) + hexEnd(),
               lo, hi, 16, 0, 0, {{2, {9}}}, 1, 0x4102, 0x4102},
    WindowCase{"StartSegmentAddressMovesNothing",
               hexRecord(0, 3, {0x04, 0x10, 0x00, 0x00}) + hexData(0x4100, {7}) + hexEnd(),
               lo, hi, 16, 0, 0, {{0, {7}}}, 1, 0x4100, 0x4100},
    WindowCase{"LinearAddressReplacesTheSegmentBase",
               hexSegment(0x1000) + hexLinear(0) + hexData(0x4100, {8}) + hexEnd(),
               lo, hi, 16, 0, 0, {{0, {8}}}, 1, 0x4100, 0x4100},
    WindowCase{"BaseSurvivesAWindowCutAcross64K",
               hexLinear(0x2F) + hexData(0xFFFC, byteRun(8)) + hexData(0x0000, {9}) + hexEnd(),
               0x300000, 0x30000C, 12, 0, 0, {{0, {5, 6, 7, 8}}}, 4, 0x300000, 0x300003},
    WindowCase{"TopOfTheAddressSpace", hexLinear(0xFFFF) + hexData(0xFFF8, byteRun(16)) + hexEnd(),
               0xFFFFFFF0, 0xFFFFFFFF, 16, 0, 0, {{8, byteRun(8)}}, 8, 0xFFFFFFF8, 0xFFFFFFFF},
    WindowCase{"NonHexCount", ":G1410000" "00\r\n" + hexEnd(), lo, hi, 16, 0, EINVAL, {}, 0, hi, lo},
    WindowCase{"NonHexData", hexData(0x4100, {1}) + ":014101002Z00\r\n" + hexEnd(),
               lo, hi, 16, 0, EINVAL, {{0, {1}}}, 1, 0x4100, 0x4100},
    WindowCase{"TruncatedRecord", hexData(0x4100, {1}) + ":10410100",
               lo, hi, 16, 0, ENODATA, {{0, {1}}}, 1, 0x4100, 0x4100},
    WindowCase{"EmptyFile", "", lo, hi, 16, 0, ENODATA, {}, 0, hi, lo},
    WindowCase{"AddressRecordWithoutItsBytes", hexData(0x4100, {1}) + hexRecord(0, 4, {}) + hexEnd(),
               lo, hi, 16, 0, EINVAL, {{0, {1}}}, 1, 0x4100, 0x4100}),
    HexCaseName{});
// clang-format on

class HexInformationTest : public HexReaderFixture, public testing::WithParamInterface<InfoCase>
{
};

// The reader keeps 79 characters of a comment. A ';' and 79 dashes fill that, and the search then
// goes on within the same line and finds ";NIMBO tail" as a comment of its own.
TEST_P(HexInformationTest, FindsTheInformationLine)
{
    const InfoCase& c = GetParam();
    open(c.text);
    EXPECT_EQ(ApNimboHexFileBinGetInformation(&reader_), c.status);
    EXPECT_EQ(std::string(reader_.iBuffer), c.info);
}

const std::string infoRecords = hexData(0x4100, {1, 2}) + hexEnd();
// With "Nimbo" before it the comment has 100 characters, 21 more than are kept.
const std::string long95 = std::string(95, 'x');

// clang-format off
INSTANTIATE_TEST_SUITE_P(Lines, HexInformationTest, testing::Values(
    InfoCase{"WordInLowerCase", ";nimbo board firmware 2.1\r\n" + infoRecords, 0, "nimbo board firmware 2.1"},
    InfoCase{"BlankAfterTheSemicolonIsNoMatch", "; Nimbo board firmware\r\n" + infoRecords, ENODATA, " Nimbo board firmware"},
    InfoCase{"LongLineKeepsItsFirst79", ";Nimbo" + long95 + "\r\n" + infoRecords, 0, ("Nimbo" + long95).substr(0, 79)},
    InfoCase{"RestOfALongLineIsSearched", ';' + std::string(79, '-') + ";NIMBO tail\r\n" + infoRecords, 0, "NIMBO tail"},
    InfoCase{"LaterCommentMatches", ";generated\r\n" + infoRecords + ";Nimbo v1.4\n", 0, "Nimbo v1.4"},
    InfoCase{"NoMatchKeepsTheLastComment", ";first\r\n" + infoRecords + ";second\n", ENODATA, "second"},
    InfoCase{"NoCommentAtAll", infoRecords, ENODATA, ""},
    InfoCase{"LastLineWithoutItsEnd", infoRecords + ";NimboX", 0, "NimboX"}),
    HexCaseName{});
// clang-format on

using HexReaderTest = HexReaderFixture;

TEST_F(HexReaderTest, PassesStartAndEndAtTheSamePosition)
{
    const std::string info = ";Nimbo v1\r\n";
    // The comment stands between two records, so a pass from the start takes both and a pass from
    // behind the comment just the second.
    open(hexData(0x4100, {1}) + info + hexData(0x4101, {2}) + hexEnd() + ";rest\r\n");
    const HexLoad whole = load(lo, hi, 16);
    EXPECT_EQ(whole.bytes, image(16, {{0, {1, 2}}}));
    EXPECT_EQ(position(), 0);
    EXPECT_EQ(load(lo, hi, 16).bytes, whole.bytes);

    // Past the information line the record before it is not read again.
    ASSERT_EQ(ApNimboHexFileBinGetInformation(&reader_), 0);
    // The search stops right after the '\r' of the information line: info has 11 characters and 10
    // of them are passed, so the next one to read is the '\n'.
    const off_t afterInfo = static_cast<off_t>(hexData(0x4100, {1}).size() + info.size() - 1);
    EXPECT_EQ(position(), afterInfo);
    const HexLoad rest = load(lo, hi, 16);
    EXPECT_EQ(rest.status, 0);
    // Address 0x4101 goes to offset 1, and offset 0 stays 0xFF because the record for 0x4100 lies
    // before the starting position.
    EXPECT_EQ(rest.bytes, image(16, {{1, {2}}}));
    EXPECT_EQ(position(), afterInfo);
    EXPECT_EQ(load(lo, hi, 16).bytes, rest.bytes);
}

TEST_F(HexReaderTest, AFailedPassRestoresThePositionToo)
{
    open(";x\r\n" + hexData(0x4100, {1}) + hexRecord(0x4101, 0, {2}, 1));
    // Starting at 2 instead of 0 tells a restored position from a plain rewind.
    ASSERT_EQ(::lseek(reader_.hFile, 2, SEEK_SET), 2);
    EXPECT_EQ(load(lo, hi, 16).status, EINVAL);
    EXPECT_EQ(position(), 2);
}

TEST_F(HexReaderTest, WithoutAnOpenIntelFileNothingIsRead)
{
    const HexLoad closed = load(lo, hi, 16);
    EXPECT_EQ(closed.status, ENOENT);
    EXPECT_EQ(closed.placed, 0u);
    EXPECT_EQ(closed.first, hi);
    EXPECT_EQ(closed.last, lo);
    EXPECT_EQ(ApNimboHexFileBinGetInformation(&reader_), ENOENT);

    open(hexData(0x4100, {1}) + hexEnd());
    reader_.fileFormat = HFT_MAX;
    EXPECT_EQ(load(lo, hi, 16).status, EINVAL);
    // Back to the valid format, so that the EINVAL of the next call can come from the null buffer
    // alone.
    reader_.fileFormat = HFT_INTEL;
    EXPECT_EQ(ApNimboHexFileBinGetData(&reader_, nullptr, lo, hi, 16), EINVAL);

    EXPECT_EQ(ApNimboHexFileBinCloseFile(&reader_), 0);
    EXPECT_EQ(reader_.hFile, -1);
    EXPECT_EQ(load(lo, hi, 16).status, ENOENT);
    // Closing with hFile at -1 succeeds as well, and so does the destroy after it, so a caller
    // need not track whether a file is still open.
    EXPECT_EQ(ApNimboHexFileBinCloseFile(&reader_), 0);
    EXPECT_EQ(ApNimboHexFileBinDestroy(&reader_), 0);
}

TEST_F(HexReaderTest, AFailingReadGivesItsErrno)
{
    ASSERT_EQ(ApNimboHexFileBinOpenFile(&reader_, dir_.path().c_str()), 0);  // a folder opens, but reads fail
    EXPECT_EQ(load(lo, hi, 16).status, EISDIR);
    EXPECT_EQ(ApNimboHexFileBinGetInformation(&reader_), EISDIR);
}

TEST_F(HexReaderTest, OpeningAgainClosesTheEarlierFile)
{
    open(hexData(0x4100, {1}) + hexEnd());
    const int earlier = reader_.hFile;
    open(hexData(0x4100, {2}) + hexEnd());
    // POSIX open() returns the lowest free descriptor, so the new file may get the number of the
    // closed one. If the numbers differ, F_GETFD on the earlier one has to fail, which shows that
    // it was closed.
    EXPECT_TRUE(reader_.hFile == earlier || ::fcntl(earlier, F_GETFD) == -1);
    EXPECT_EQ(load(lo, hi, 16).bytes, image(16, {{0, {2}}}));
}

// Runs a test in the temporary folder, for the relative fallback path.
class HexOpenTest : public HexReaderFixture
{
protected:
    void SetUp() override
    {
        HexReaderFixture::SetUp();
        // Taken before the change of folder, since TearDown goes back to it. The
        // create_directories call below uses a relative path and therefore has to come after the
        // change.
        saved_ = std::filesystem::current_path();
        std::filesystem::current_path(dir_.path());
        std::filesystem::create_directories("Nimbo/NimboFirmware");
    }
    void TearDown() override
    {
        // The working directory belongs to the whole process, so without this later tests would
        // run in the temporary folder.
        std::filesystem::current_path(saved_);
        HexReaderFixture::TearDown();
    }

    // The byte at 0x4100 of the file that the name opened.
    int_t openedByte(const std::string& name)
    {
        const int_t status = ApNimboHexFileBinOpenFile(&reader_, name.c_str());
        if (status != 0)
        {
            EXPECT_EQ(reader_.hFile, -1);
            // errno values are positive, so the negated status cannot be taken for a byte of 0 to
            // 255: a missing file gives -ENOENT.
            return -status;
        }
        return load(lo, hi, 16).bytes[0];
    }

    std::filesystem::path saved_;
};

TEST_F(HexOpenTest, TriesTheNameThenTheFirmwareFolder)
{
    writeHex(hexData(0x4100, {1}) + hexEnd(), "ConfigPic.hex");
    writeHex(hexData(0x4100, {2}) + hexEnd(), "Nimbo/NimboFirmware/ConfigPic.hex");
    writeHex(hexData(0x4100, {3}) + hexEnd(), "Nimbo/NimboFirmware/PsuPic.hex");
    EXPECT_EQ(openedByte("ConfigPic.hex"), 1);
    EXPECT_EQ(openedByte("PsuPic.hex"), 3);
    EXPECT_EQ(openedByte("Missing.hex"), -ENOENT);
}

TEST_F(HexOpenTest, AFallbackPathTooLongIsNotCutToAnotherFile)
{
    // "./Nimbo/NimboFirmware/" and 77 characters fill the 100-character path.
    const std::string fits(77, 'f');
    writeHex(hexData(0x4100, {4}) + hexEnd(), "Nimbo/NimboFirmware/" + fits);
    EXPECT_EQ(openedByte(fits), 4);
    // The folder part has 22 characters: 22 + 77 and the terminator make 100, one more makes 101.
    // Cut to fit, the path would name the file of 77 characters, and this would return 4 instead
    // of the error.
    EXPECT_EQ(openedByte(fits + "x"), -ENAMETOOLONG);
}
}  // namespace
}  // namespace nimbotest
