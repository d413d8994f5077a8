// The ioctl wire of a rack another process serves. Through packCall,
// serveCall on the rack's own kernel and unpackAnswer, a request leaves the
// caller's memory as the same call on the kernel directly leaves it, and the
// server never reaches that memory. The packed forms are the same bytes in
// every build, 32-bit or 64-bit; what is not them is refused.
#include "IoctlWire.h"
#include "Rack.h"

#include <linux/can.h>
#include <linux/can/raw.h>
#include <linux/i2c-dev.h>
#include <linux/i2c.h>
#include <linux/serial.h>
#include <linux/spi/spidev.h>
#include <net/if.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <initializer_list>
#include <span>
#include <stdexcept>
#include <string>
#include <system_error>
#include <tuple>
#include <vector>

namespace nimborack::ioctlwire
{
namespace
{
using nimbosim::Kernel;
using nimbosim::Rack;
using Bytes = std::vector<std::uint8_t>;

// A BERYL at id 3 (0x13 on i2c-1, /dev/ttySC0, can0) and a GARNET at id 1,
// alone on /dev/spidev0.0.
constexpr const char* kRack = R"({"boards": [
    {"bus": 1, "id": 3, "type": "BERYL", "can": ["up", "up"], "settings": {"ce0": {"used": 0}, "ce1": {"used": 0}}},
    {"bus": 1, "id": 1, "type": "GARNET"}]})";
constexpr std::uint16_t kBeryl = 0x13;

// The caller's memory: pages that can be made unreachable while the server
// runs, so that a server that used a pointer of the caller's would fault.
// After reset() the same allocations get the same addresses, so two runs of
// a case leave comparable bytes, pointers and all.
class CallerMemory
{
public:
    // Sixteen whole pages, measured with the page size of the running system, because mprotect()
    // works on pages and not on bytes.
    CallerMemory() : m_size(16 * static_cast<std::size_t>(::sysconf(_SC_PAGESIZE)))
    {
        void* pages = ::mmap(nullptr, m_size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        // mmap() reports failure as MAP_FAILED, which is not a null pointer, so a test for null
        // would miss it.
        if (pages == MAP_FAILED)
        {
            throw std::system_error(errno, std::system_category(), "mmap");
        }
        m_base = static_cast<std::byte*>(pages);
    }
    // The destructor unmaps the pages, so a copy would unmap them a second time and leave the
    // first object pointing at nothing.
    CallerMemory(const CallerMemory&) = delete;
    CallerMemory& operator=(const CallerMemory&) = delete;
    ~CallerMemory() { ::munmap(m_base, m_size); }

    void reset()
    {
        // Clears what make() has handed out; the pages behind that are still zero from mmap().
        // make() relies on this, as it returns memory without initialising it. Pointers from
        // before the reset stay mapped but will be handed out again.
        std::memset(m_base, 0, m_used);
        m_used = 0;
    }
    template <typename T>
    T* make(std::size_t count = 1)
    {
        // Rounds the offset up to the type's alignment: with 1 byte used and an alignment of 8, (1
        // + 7) / 8 * 8 gives 8. The gap stays zero, so it compares equal between two runs.
        m_used = (m_used + alignof(T) - 1) / alignof(T) * alignof(T);
        void* first = m_base + m_used;
        m_used += sizeof(T) * count;
        // The bound is checked after the size is added and before the pointer leaves, so a case
        // that asks for too much ends in an exception and not in a write past the mapping.
        if (m_used > m_size)
        {
            throw std::length_error("the caller's memory is full");
        }
        return static_cast<T*>(first);  // zeroed, as T{} of these C structures
    }
    std::uint8_t* bytes(std::initializer_list<std::uint8_t> values)
    {
        auto* first = make<std::uint8_t>(values.size());
        std::copy(values.begin(), values.end(), first);
        return first;
    }
    // Copies from the first allocation to the last, with the alignment gaps and the pointers
    // stored in the structures. The pages must be readable, so this cannot be called between
    // hide() and show().
    Bytes contents() const
    {
        const auto* first = reinterpret_cast<const std::uint8_t*>(m_base);
        return {first, first + m_used};
    }
    // Until show(), a read or write of these pages faults, from the test's own code too: make(),
    // reset() and contents() have to wait.
    void hide() { protect(PROT_NONE); }
    void show() { protect(PROT_READ | PROT_WRITE); }

private:
    void protect(int access)
    {
        // Were a failure ignored here, the pages could stay readable while the server runs, and
        // the test would pass without having shown anything.
        if (::mprotect(m_base, m_size, access) != 0)
        {
            throw std::system_error(errno, std::system_category(), "mprotect");
        }
    }

    std::size_t m_size;
    std::byte* m_base = nullptr;
    std::size_t m_used = 0;
};

// For requests whose third argument is a number and not an address, such as I2C_SLAVE or TCFLSH:
// the number travels in the pointer itself and is not to be dereferenced.
void* value(std::uintptr_t number) { return reinterpret_cast<void*>(number); }
// The step through uintptr_t zero-extends a 32-bit pointer to the 64 bits of the field. A null
// pointer becomes 0, which a spidev transfer takes as no buffer.
std::uint64_t addressOf(const void* buffer) { return reinterpret_cast<std::uintptr_t>(buffer); }

// The program's side and the server's in one: 0 or a count, or -errno.
int throughWire(Kernel& kernel, int fd, unsigned long request, void* arg, CallerMemory& memory)
{
    wire::Bytes call;
    // A request refused while packing never reaches the server; its error is the call's result, as
    // if the kernel had given it.
    if (const int packed = packCall(request, arg, call); packed < 0)
    {
        return packed;
    }
    wire::Bytes answer;
    // From here on the packed bytes must be enough: the argument that the kernel gets below is one
    // that serveCall made from them, with buffers of its own, since the caller's would fault.
    memory.hide();
    const int result = serveCall(
        request, call, [&](void* native) { return kernel.ioctl(fd, request, native); }, answer);
    // unpackAnswer writes into the caller's buffers, so they have to be reachable again before it
    // runs.
    memory.show();
    if (result < 0)
    {
        return result;
    }
    // Success is 0 here, so the kernel's own result is what goes back: 2 for an I2C_RDWR of two
    // messages. An error in unpacking takes its place.
    const int unpacked = unpackAnswer(request, arg, answer);
    return unpacked < 0 ? unpacked : result;
}

i2c_rdwr_ioctl_data* rdwr(CallerMemory& memory, std::initializer_list<i2c_msg> messages)
{
    auto* data = memory.make<i2c_rdwr_ioctl_data>();
    // The array lies in the caller's memory as well as the header, so hide() covers both levels of
    // pointers.
    data->msgs = memory.make<i2c_msg>(messages.size());
    data->nmsgs = static_cast<std::uint32_t>(messages.size());
    std::copy(messages.begin(), messages.end(), data->msgs);
    return data;
}

// Makes count copies of one message, for counts at and over the limit. With a count of 0 msgs is
// still not null, so it is the count that gets refused and not the pointer.
i2c_rdwr_ioctl_data* rdwrOf(CallerMemory& memory, std::uint32_t count, i2c_msg each)
{
    auto* data = memory.make<i2c_rdwr_ioctl_data>();
    data->msgs = memory.make<i2c_msg>(count);
    data->nmsgs = count;
    std::fill_n(data->msgs, count, each);
    return data;
}

// An SMBus request with its data, whose block starts with the bytes given.
i2c_smbus_ioctl_data* smbus(CallerMemory& memory, std::uint8_t readWrite, std::uint8_t command, std::uint32_t size,
                            const Bytes& block)
{
    // The whole union is allocated whatever size says, so the longest block form, 34 bytes, fits.
    auto* data = memory.make<i2c_smbus_ioctl_data>();
    *data = {readWrite, command, size, memory.make<i2c_smbus_data>()};
    // The block shares its storage with the byte and the word: {0x5A} sets the byte to 0x5A, while
    // for the block sizes the first element is the length, so {1, 1} is one byte of value 1.
    std::copy(block.begin(), block.end(), data->data->block);
    return data;
}

i2c_smbus_ioctl_data* smbusWithoutData(CallerMemory& memory, std::uint8_t readWrite, std::uint8_t command,
                                       std::uint32_t size)
{
    auto* data = memory.make<i2c_smbus_ioctl_data>();
    *data = {readWrite, command, size, nullptr};
    return data;
}

spi_ioc_transfer transfer(const std::uint8_t* tx, std::uint8_t* rx, std::uint32_t length)
{
    // Zeroed first, so speed, delay, word size and cs_change ask for the device's defaults unless
    // a case sets them. The length is given apart from the buffers and may claim more than they
    // hold.
    spi_ioc_transfer made{};
    made.tx_buf = addressOf(tx);
    made.rx_buf = addressOf(rx);
    made.len = length;
    return made;
}

spi_ioc_transfer* transfers(CallerMemory& memory, std::initializer_list<spi_ioc_transfer> given)
{
    // Transfers are built as values on the stack; copying them here puts the array where hide()
    // can cover it.
    auto* first = memory.make<spi_ioc_transfer>(given.size());
    std::copy(given.begin(), given.end(), first);
    return first;
}

unsigned long spiMessage(std::size_t count)
{
    // The count is carried by the size field of the request number: at 32 bytes a transfer, two
    // make a size of 64. The header's SPI_IOC_MESSAGE needs a constant count, this one takes it at
    // run time.
    return _IOC(_IOC_WRITE, SPI_IOC_MAGIC, 0, count * sizeof(spi_ioc_transfer));
}

ifreq* interface(CallerMemory& memory, const char* name, int index = 0)
{
    auto* request = memory.make<ifreq>();
    // One byte less than the field is copied, and make() gave zeros, so the name stays terminated
    // even when it is cut.
    std::strncpy(request->ifr_name, name, sizeof(request->ifr_name) - 1);
    // The index is a member of the union behind the name, which it shares with the flags; one
    // field serves both kinds of request.
    request->ifr_ifindex = index;
    return request;
}

template <typename T>
T* holding(CallerMemory& memory, T initial)
{
    T* made = memory.make<T>();
    *made = initial;
    return made;
}

// Names parameterised cases by their name field.
struct CaseNamer
{
    template <typename Case>
    std::string operator()(const ::testing::TestParamInfo<Case>& testCase) const
    {
        // GoogleTest takes letters, digits and underscores in these names and wants each one once
        // in its suite, so the tables' names have to keep to that.
        return testCase.param.name;
    }
};
constexpr CaseNamer caseName;

// --- Round trips on the rack's kernel -------------------------------------------

using Call = std::function<int(unsigned long request, void* arg)>;

struct RoundTripCase
{
    const char* name;
    std::function<int(Kernel&)> open;
    // Makes its calls on memory's arguments; each call's result goes into
    // results.
    std::function<void(CallerMemory&, const Call&, std::vector<int>&)> use;
    // What the calls must return, in the order use makes them: 0 or a count, or -errno. A call
    // added to use needs its entry here.
    std::vector<int> results;
};

// GoogleTest finds this by argument-dependent lookup when it prints a parameter; without it a
// failure would show the structure's raw bytes.
void PrintTo(const RoundTripCase& c, std::ostream* os) { *os << c.name; }

int openI2c(Kernel& kernel) { return kernel.open("/dev/i2c-1", O_RDWR); }
int openSpi(Kernel& kernel) { return kernel.open("/dev/spidev0.0", O_RDWR); }
int openSerial(Kernel& kernel) { return kernel.open("/dev/ttySC0", O_RDWR | O_NONBLOCK); }
int openCan(Kernel& kernel) { return kernel.socket(PF_CAN, SOCK_RAW, CAN_RAW); }

// Runs one case twice, on the kernel directly and through the wire, from equal starts: each run
// gets a new rack and a reset memory, so a difference in the outcome comes from the wire.
class IoctlRoundTripTest : public ::testing::TestWithParam<RoundTripCase>
{
protected:
    // The case on a rack of its own, through call; what it leaves in the
    // caller's memory, its results and the rack's trace.
    struct Outcome
    {
        Bytes memory;
        std::vector<int> results;
        std::vector<std::string> trace;
    };
    Outcome run(bool wired)
    {
        // Nothing here advances the manual clock, so the rack's time is the same in both runs
        // however long each takes.
        Rack rack = Rack::fromJson(kRack, {.manualClock = true});
        const int fd = GetParam().open(rack.kernel());
        EXPECT_GE(fd, 0);
        // Opening the file may leave lines of its own; the comparison is about what the case's
        // calls leave.
        rack.clearTrace();
        // Must come before use builds its arguments, or the second run's allocations would follow
        // the first's and the stored pointers would differ.
        memory.reset();
        Outcome outcome;
        const Call call = [&](unsigned long request, void* arg) {
            return wired ? throughWire(rack.kernel(), fd, request, arg, memory) : rack.kernel().ioctl(fd, request, arg);
        };
        GetParam().use(memory, call, outcome.results);
        // Memory and trace are taken before close(), which is not part of the case.
        outcome.memory = memory.contents();
        outcome.trace = rack.trace();
        rack.kernel().close(fd);
        return outcome;
    }

    // Shared by both runs on purpose: the pointers inside an i2c_msg or a transfer are compared as
    // bytes, so they have to come from the same mapping.
    CallerMemory memory;
};

TEST_P(IoctlRoundTripTest, LeavesWhatTheKernelItselfLeaves)
{
    const Outcome direct = run(false);
    const Outcome wired = run(true);

    // The direct run is held against the table first. Without this, two runs that both fail early
    // would agree with each other and pass.
    EXPECT_EQ(direct.results, GetParam().results) << "the case is not what it means to show";
    EXPECT_EQ(wired.results, direct.results);
    EXPECT_EQ(wired.memory, direct.memory);
    EXPECT_EQ(wired.trace, direct.trace);
}

INSTANTIATE_TEST_SUITE_P(
    Requests, IoctlRoundTripTest,
    ::testing::Values(
        // --- I2C ---
        RoundTripCase{"RdwrWritesTheRegisterThenReadsTheInformation", openI2c,
                      [](CallerMemory& m, const Call& call, std::vector<int>& results) {
                          // Two messages in one request, a write of register number 16 and a read
                          // of 32 bytes. The result 2 counts messages, not bytes.
                          std::uint8_t* reg = m.bytes({16});
                          auto* identity = m.make<std::uint8_t>(32);
                          results.push_back(
                              call(I2C_RDWR, rdwr(m, {{kBeryl, 0, 1, reg}, {kBeryl, I2C_M_RD, 32, identity}})));
                      },
                      {2}},
        RoundTripCase{"RdwrCountsTheKernelRefuses", openI2c,
                      [](CallerMemory& m, const Call& call, std::vector<int>& results) {
                          // One message over the limit, then none, then a count of 1 without an
                          // array; each must give the same error on both ways.
                          results.push_back(
                              call(I2C_RDWR, rdwrOf(m, I2C_RDWR_IOCTL_MAX_MSGS + 1, {kBeryl, 0, 0, nullptr})));
                          results.push_back(call(I2C_RDWR, rdwrOf(m, 0, {})));
                          auto* none = rdwrOf(m, 1, {kBeryl, I2C_M_RD, 1, nullptr});
                          // Cleared after rdwrOf has filled the array, so nmsgs stays 1 and the
                          // null pointer is the one thing wrong.
                          none->msgs = nullptr;
                          results.push_back(call(I2C_RDWR, none));
                      },
                      {-EINVAL, -EINVAL, -EINVAL}},
        RoundTripCase{"RdwrMessagesTheKernelRefuses", openI2c,
                      [](CallerMemory& m, const Call& call, std::vector<int>& results) {
                          // Four bytes stand behind lengths of 9000 and 65535 below, so the
                          // refusal has to come before anything of that length is written to them.
                          auto* small = m.make<std::uint8_t>(4);
                          results.push_back(call(I2C_RDWR, rdwr(m, {{kBeryl, I2C_M_RD, 1, nullptr}})));
                          // Longer than i2c-dev takes, and longer than the wire holds.
                          results.push_back(call(I2C_RDWR, rdwr(m, {{kBeryl, I2C_M_RD, 9000, small}})));
                          // 42 messages of 65,535 bytes come to 2,752,470 bytes in one call. The
                          // wire's own refusal must carry the same error as the kernel's.
                          results.push_back(
                              call(I2C_RDWR, rdwrOf(m, I2C_RDWR_IOCTL_MAX_MSGS, {kBeryl, I2C_M_RD, 0xFFFF, small})));
                      },
                      {-EFAULT, -EINVAL, -EINVAL}},
        RoundTripCase{"SmbusReadsAByteAndWritesABlock", openI2c,
                      [](CallerMemory& m, const Call& call, std::vector<int>& results) {
                          // Sets the address that the SMBus calls after it go to; it is kept with
                          // the open file, so it has to come first.
                          results.push_back(call(I2C_SLAVE, value(kBeryl)));
                          results.push_back(call(I2C_SMBUS, smbus(m, I2C_SMBUS_READ, 16, I2C_SMBUS_BYTE_DATA, {})));
                          results.push_back(call(I2C_SMBUS, smbus(m, I2C_SMBUS_READ, 16, I2C_SMBUS_WORD_DATA, {})));
                          // The block is a length of 1 and then the value 1, written to register
                          // 32; the read that follows fetches that register, and its byte is part
                          // of the compared memory.
                          results.push_back(
                              call(I2C_SMBUS, smbus(m, I2C_SMBUS_WRITE, 32, I2C_SMBUS_I2C_BLOCK_DATA, {1, 1})));
                          results.push_back(call(I2C_SMBUS, smbus(m, I2C_SMBUS_READ, 32, I2C_SMBUS_BYTE_DATA, {})));
                          // For an I2C block read the caller's first byte is the length wanted, 8
                          // here, so this read needs data sent to the server as well as back.
                          results.push_back(
                              call(I2C_SMBUS, smbus(m, I2C_SMBUS_READ, 16, I2C_SMBUS_I2C_BLOCK_DATA, {8})));
                      },
                      {0, 0, 0, 0, 0, 0}},
        RoundTripCase{"SmbusWithoutData", openI2c,
                      [](CallerMemory& m, const Call& call, std::vector<int>& results) {
                          results.push_back(call(I2C_SLAVE, value(kBeryl)));
                          // A quick command has no data, and a byte write carries its byte in the
                          // command field, so both work with a null pointer. The byte-data read
                          // has nowhere to put its result and gets -EINVAL.
                          results.push_back(call(I2C_SMBUS, smbusWithoutData(m, I2C_SMBUS_WRITE, 0, I2C_SMBUS_QUICK)));
                          results.push_back(call(I2C_SMBUS, smbusWithoutData(m, I2C_SMBUS_WRITE, 16, I2C_SMBUS_BYTE)));
                          results.push_back(
                              call(I2C_SMBUS, smbusWithoutData(m, I2C_SMBUS_READ, 16, I2C_SMBUS_BYTE_DATA)));
                      },
                      {0, 0, 0, -EINVAL}},
        RoundTripCase{"ValuesAndFunctions", openI2c,
                      [](CallerMemory& m, const Call& call, std::vector<int>& results) {
                          results.push_back(call(I2C_FUNCS, m.make<unsigned long>()));
                          // One more than the highest seven-bit address, 0x7F. Once I2C_TENBIT is
                          // on, the limit is 0x3FF, which the next address call uses, so the order
                          // of these three matters.
                          results.push_back(call(I2C_SLAVE, value(0x80)));
                          results.push_back(call(I2C_TENBIT, value(1)));
                          results.push_back(call(I2C_SLAVE_FORCE, value(0x3FF)));
                          results.push_back(call(I2C_RETRIES, value(3)));
                          results.push_back(call(I2C_TIMEOUT, value(10)));
                          results.push_back(call(I2C_PEC, value(1)));
                      },
                      {0, -EINVAL, 0, 0, 0, 0, 0}},
        RoundTripCase{"WhatTheFileDoesNotKnow", openI2c,
                      [](CallerMemory& m, const Call& call, std::vector<int>& results) {
                          // No request the wire knows, so its argument crosses as a plain number.
                          // The two after it are known to the wire but not to an I2C file, and the
                          // refusal is the kernel's.
                          results.push_back(call(0x7777, m.make<int>()));
                          auto* rx = m.make<std::uint8_t>(1);
                          results.push_back(call(spiMessage(1), transfers(m, {transfer(nullptr, rx, 1)})));
                          results.push_back(call(TIOCMGET, m.make<int>()));
                      },
                      {-ENOTTY, -ENOTTY, -ENOTTY}},
        // --- SPI ---
        RoundTripCase{"SpiMessageOfTwoTransfersToTheGarnet", openSpi,
                      [](CallerMemory& m, const Call& call, std::vector<int>& results) {
                          // IODIR of the first expander: the control byte and
                          // register, then a byte clocked in.
                          std::uint8_t* command = m.bytes({0x41, 0x00});
                          auto* iodir = m.make<std::uint8_t>(2);
                          // The result is the sum of the transfers' lengths, 2 + 2 = 4, where
                          // I2C_RDWR counts its messages.
                          results.push_back(call(spiMessage(2), transfers(m, {transfer(command, nullptr, 2),
                                                                              transfer(nullptr, iodir, 2)})));
                          // An empty receive buffer is still one.
                          results.push_back(call(spiMessage(1), transfers(m, {transfer(nullptr, iodir, 0)})));
                          // No transfers means a size of 0 in the request, and then a null
                          // argument is no error.
                          results.push_back(call(spiMessage(0), nullptr));
                      },
                      {4, 0, 0}},
        RoundTripCase{"SpiMessagesTheKernelRefuses", openSpi,
                      [](CallerMemory& m, const Call& call, std::vector<int>& results) {
                          auto* tx = m.make<std::uint8_t>(5000);
                          results.push_back(call(spiMessage(1), transfers(m, {transfer(tx, nullptr, 5000)})));
                          // The length says 2,097,152 while tx holds 5000 bytes, so it must be
                          // judged before the transmit buffer is copied.
                          results.push_back(call(spiMessage(1), transfers(m, {transfer(tx, nullptr, 1u << 21)})));
                          // Adds 1 to the size field, which makes 33 bytes, no multiple of a
                          // transfer's 32. Room for two is allocated, so those 33 bytes do exist.
                          results.push_back(call(spiMessage(1) + (1u << _IOC_SIZESHIFT), m.make<spi_ioc_transfer>(2)));
                      },
                      {-EMSGSIZE, -EMSGSIZE, -EINVAL}},
        RoundTripCase{"SpiSettings", openSpi,
                      [](CallerMemory& m, const Call& call, std::vector<int>& results) {
                          results.push_back(call(SPI_IOC_WR_MODE, holding<std::uint8_t>(m, SPI_MODE_3)));
                          results.push_back(call(SPI_IOC_RD_MODE, m.make<std::uint8_t>()));
                          results.push_back(call(SPI_IOC_RD_MODE32, m.make<std::uint32_t>()));
                          // Refused, as are 16 bits per word further down; the reads after a
                          // refused write put the setting that is in force into the compared
                          // memory.
                          results.push_back(call(SPI_IOC_WR_MODE32, holding<std::uint32_t>(m, SPI_LSB_FIRST)));
                          results.push_back(call(SPI_IOC_WR_MAX_SPEED_HZ, holding<std::uint32_t>(m, 1'000'000)));
                          results.push_back(call(SPI_IOC_RD_MAX_SPEED_HZ, m.make<std::uint32_t>()));
                          results.push_back(call(SPI_IOC_WR_BITS_PER_WORD, holding<std::uint8_t>(m, 16)));
                          results.push_back(call(SPI_IOC_RD_BITS_PER_WORD, m.make<std::uint8_t>()));
                          results.push_back(call(SPI_IOC_WR_LSB_FIRST, holding<std::uint8_t>(m, 0)));
                          results.push_back(call(SPI_IOC_RD_LSB_FIRST, m.make<std::uint8_t>()));
                      },
                      {0, 0, 0, -EINVAL, 0, 0, -EINVAL, 0, 0, 0}},
        // --- Serial ---
        RoundTripCase{"SerialModemLinesQueuesAndRs485", openSerial,
                      [](CallerMemory& m, const Call& call, std::vector<int>& results) {
                          results.push_back(call(TIOCMGET, m.make<int>()));
                          results.push_back(call(TIOCMBIC, holding<int>(m, TIOCM_RTS)));
                          results.push_back(call(TIOCMBIS, holding<int>(m, TIOCM_DTR)));
                          results.push_back(call(TIOCMGET, m.make<int>()));
                          // TIOCMSET replaces the state of the lines as a whole, where TIOCMBIC
                          // and TIOCMBIS change those whose bits are given.
                          results.push_back(call(TIOCMSET, holding<int>(m, TIOCM_DTR)));
                          results.push_back(call(FIONREAD, m.make<int>()));
                          results.push_back(call(TIOCOUTQ, m.make<int>()));
                          results.push_back(call(TCFLSH, value(TCIOFLUSH)));
                          // 7 is none of TCIFLUSH, TCOFLUSH and TCIOFLUSH (0 to 2), so it gives
                          // -EINVAL.
                          results.push_back(call(TCFLSH, value(7)));
                          // Kept as the serial core keeps it: the delays at most 100 ms.
                          serial_rs485 asked{};
                          asked.flags = SER_RS485_ENABLED | SER_RS485_RTS_ON_SEND;
                          // Over the limit, so 500 is to be kept as 100, while the 7 below is
                          // under it and stays.
                          asked.delay_rts_before_send = 500;
                          asked.delay_rts_after_send = 7;
                          // This request writes back what was kept into its own argument, so the
                          // structure crosses the wire in both directions.
                          results.push_back(call(TIOCSRS485, holding(m, asked)));
                          results.push_back(call(TIOCGRS485, m.make<serial_rs485>()));
                          results.push_back(call(FIONBIO, holding<int>(m, 1)));
                      },
                      {0, 0, 0, 0, 0, 0, 0, 0, -EINVAL, 0, 0, -ENOTTY}},
        // --- CAN ---
        RoundTripCase{"CanInterfaceIndexNameAndFlags", openCan,
                      [](CallerMemory& m, const Call& call, std::vector<int>& results) {
                          results.push_back(call(SIOCGIFINDEX, interface(m, "can0")));
                          // The other way round: the index goes in and the name comes out, so the
                          // packed form has to carry both fields each way.
                          results.push_back(call(SIOCGIFNAME, interface(m, "", 2)));
                          results.push_back(call(SIOCGIFFLAGS, interface(m, "can0")));
                          results.push_back(call(SIOCGIFFLAGS, interface(m, "lo")));
                          results.push_back(call(SIOCGIFINDEX, interface(m, "can9")));
                          results.push_back(call(SIOCGIFNAME, interface(m, "", 99)));
                      },
                      {0, 0, 0, 0, -ENODEV, -ENODEV}}),
    caseName);

// --- The packed forms -----------------------------------------------------------

struct LayoutCase
{
    const char* name;
    unsigned long request;
    // Builds the argument in the memory given, or returns a plain number for requests that take
    // one, or null.
    std::function<void*(CallerMemory&)> arg;
    // The call, the same bytes whatever the build's pointers and longs, and
    // the size of the answer to one that succeeds.
    Bytes packed;
    // Counted in packed bytes: an unsigned long is 8 here even where the program's own has 4.
    std::size_t answered;
};

void PrintTo(const LayoutCase& c, std::ostream* os) { *os << c.name; }

Bytes zeros(std::size_t count) { return Bytes(count, 0); }
// Takes its left side by value and appends to it. Braces alone cannot be an operand, so the table
// spells out Bytes{...} where a form is put together.
Bytes operator+(Bytes first, const Bytes& second)
{
    first.insert(first.end(), second.begin(), second.end());
    return first;
}
Bytes bytesOf(std::span<const std::byte> data)
{
    const auto* first = reinterpret_cast<const std::uint8_t*>(data.data());
    return {first, first + data.size()};
}
std::vector<std::byte> wireOf(const Bytes& data)
{
    std::vector<std::byte> made(data.size());
    std::memcpy(made.data(), data.data(), data.size());
    return made;
}

const std::vector<LayoutCase>& layoutCases()
{
    // Numbers are written low byte first: 0x13 as a U64 is 0x13 and seven zeros, a speed of 1000
    // is 0xE8, 3, 0, 0. A request that only reads, such as TIOCMGET, packs to nothing at all, and
    // its size shows in the answer alone.
    static const std::vector<LayoutCase> cases = {
        {"AValueAsU64", I2C_SLAVE, [](CallerMemory&) { return value(kBeryl); }, {0x13, 0, 0, 0, 0, 0, 0, 0}, 0},
        {"AnIntOut", TIOCMGET, [](CallerMemory& m) { return m.make<int>(); }, {}, 4},
        {"AnUnsignedLongOutAsU64", I2C_FUNCS, [](CallerMemory& m) { return m.make<unsigned long>(); }, {}, 8},
        {"Rs485InAndOut", TIOCSRS485,
         [](CallerMemory& m) { return holding(m, serial_rs485{1, 2, 3, {}}); },
         Bytes{1, 0, 0, 0, 2, 0, 0, 0, 3, 0, 0, 0} + zeros(20), 32},
        // The name and the int or short of an ifreq, whose size differs.
        {"IfreqNameAndIndex", SIOCGIFINDEX, [](CallerMemory& m) { return interface(m, "can0", 5); },
         Bytes{'c', 'a', 'n', '0'} + zeros(12) + Bytes{5, 0, 0, 0}, 20},
        {"IfreqNameAndFlags", SIOCGIFFLAGS, [](CallerMemory& m) { return interface(m, "lo"); },
         Bytes{'l', 'o'} + zeros(16), 18},
        {"RdwrWriteThenRead", I2C_RDWR,
         [](CallerMemory& m) {
             // A write brings its data along and a read just its length: 6 bytes for the array, 8
             // + 1 for the write and 8 for the read make 23. The answer is the 2 bytes read.
             return rdwr(m, {{kBeryl, 0, 1, m.bytes({0x10})}, {kBeryl, I2C_M_RD, 2, m.make<std::uint8_t>(2)}});
         },
         {2, 0, 0, 0, 1, 0,                 // two messages, given
          0x13, 0, 0, 0, 1, 0, 1, 0, 0x10,  // a write of one byte
          0x13, 0, 1, 0, 2, 0, 1, 0},       // a read of two
         2},
        {"RdwrOfMoreMessagesThanTheKernelReads", I2C_RDWR,
         [](CallerMemory& m) { return rdwrOf(m, 43, {}); }, {43, 0, 0, 0, 1, 0}, 0},
        {"SmbusByteDataRead", I2C_SMBUS,
         [](CallerMemory& m) { return smbus(m, I2C_SMBUS_READ, 16, I2C_SMBUS_BYTE_DATA, {0x5A}); },
         {1, 16, 2, 0, 0, 0, 1, 0x5A}, 1},
        {"SmbusQuickWriteWithoutData", I2C_SMBUS,
         [](CallerMemory& m) { return smbusWithoutData(m, I2C_SMBUS_WRITE, 0, I2C_SMBUS_QUICK); },
         {0, 0, 0, 0, 0, 0, 0}, 0},
        {"SmbusI2cBlockWrite", I2C_SMBUS,
         [](CallerMemory& m) { return smbus(m, I2C_SMBUS_WRITE, 32, I2C_SMBUS_I2C_BLOCK_DATA, {1, 1}); },
         Bytes{0, 32, 8, 0, 0, 0, 1, 1, 1} + zeros(32), 34},
        {"SpiTransferWithBothBuffers", spiMessage(1),
         [](CallerMemory& m) {
             // In the packed form each 64-bit buffer address is replaced by 1 for given or 0 for
             // none, so no pointer crosses. The 32 bytes of the transfer are followed by the 2 to
             // send, and the answer is the 2 received.
             spi_ioc_transfer both = transfer(m.bytes({0xAA, 0x55}), m.make<std::uint8_t>(2), 2);
             both.speed_hz = 1000;
             both.cs_change = 1;
             return transfers(m, {both});
         },
         Bytes{1, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 2, 0, 0, 0, 0xE8, 3, 0, 0, 0, 0, 0, 1} + zeros(4) +
             Bytes{0xAA, 0x55},
         2},
        {"SpiTransfersWithoutBuffers", spiMessage(2),
         [](CallerMemory& m) { return transfers(m, {transfer(nullptr, nullptr, 3), transfer(nullptr, nullptr, 0)}); },
         Bytes{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 3} + zeros(15) + zeros(32), 0},
        {"SpiMessageOfNone", spiMessage(0), [](CallerMemory&) { return nullptr; }, {}, 0},
    };
    return cases;
}

class IoctlLayoutTest : public ::testing::TestWithParam<LayoutCase>
{
protected:
    // Allocates anew on each call, so a test that packs and later unpacks has to keep the pointer
    // from one call and use it for both.
    void* arg() { return GetParam().arg(memory); }
    // What a call that succeeded gives back, the kernel having written nothing.
    wire::Bytes answerOf(void* given)
    {
        wire::Bytes call;
        EXPECT_EQ(packCall(GetParam().request, given, call), 0);
        wire::Bytes answer;
        EXPECT_EQ(serveCall(GetParam().request, call, [](void*) { return 0; }, answer), 0);
        return answer;
    }

    CallerMemory memory;
};

TEST_P(IoctlLayoutTest, PacksTheSameBytesInEveryBuild)
{
    wire::Bytes call;
    ASSERT_EQ(packCall(GetParam().request, arg(), call), 0);
    EXPECT_EQ(bytesOf(call), GetParam().packed);
    wire::Bytes answer;
    EXPECT_EQ(serveCall(GetParam().request, call, [](void*) { return 0; }, answer), 0);
    // Checks the size alone, as the contents are whatever serveCall's own buffers held.
    EXPECT_EQ(answer.size(), GetParam().answered);
}

TEST_P(IoctlLayoutTest, ServesNoCallThatIsAByteShortOrOver)
{
    const Bytes packed = GetParam().packed;
    const auto refused = [&](const Bytes& changed) {
        // Shows whether the kernel was reached: a malformed call has to be refused before it runs,
        // since an ioctl already carried out cannot be taken back.
        bool ran = false;
        wire::Bytes answer;
        const int result =
            serveCall(GetParam().request, wireOf(changed), [&](void*) {
                ran = true;
                return 0;
            }, answer);
        return result == -EINVAL && !ran && answer.empty();
    };
    EXPECT_TRUE(refused(packed + Bytes{0}));
    // Requests with an empty packed form, such as TIOCMGET, have no last byte to lose; for them
    // the longer form is the whole test.
    if (!packed.empty())
    {
        EXPECT_TRUE(refused(Bytes(packed.begin(), packed.end() - 1)));
    }
}

TEST_P(IoctlLayoutTest, AFailedCallGivesNothingBack)
{
    wire::Bytes call;
    ASSERT_EQ(packCall(GetParam().request, arg(), call), 0);
    // Starts with a byte in it, so the test fails if serveCall leaves an old answer standing
    // instead of clearing it.
    wire::Bytes answer{std::byte{1}};
    EXPECT_EQ(serveCall(GetParam().request, call, [](void*) { return -EREMOTEIO; }, answer), -EREMOTEIO);
    EXPECT_TRUE(answer.empty());
}

TEST_P(IoctlLayoutTest, UnpacksNoAnswerThatIsAByteShortOrOverAndWritesNothing)
{
    void* given = arg();
    const wire::Bytes answer = answerOf(given);
    // Taken after the argument is built and packed, so that what differs later can only come from
    // unpackAnswer.
    const Bytes before = memory.contents();
    wire::Bytes over = answer;
    over.push_back(std::byte{0xEE});
    EXPECT_EQ(unpackAnswer(GetParam().request, given, over), -EIO);
    // An empty answer cannot be shortened, and size() - 1 would wrap round to a huge count.
    if (!answer.empty())
    {
        EXPECT_EQ(unpackAnswer(GetParam().request, given, std::span(answer).first(answer.size() - 1)), -EIO);
    }
    // Both refusals must have left the memory as it was, which means the length is checked before
    // the first byte is copied out.
    EXPECT_EQ(memory.contents(), before);
    // The same answer at its right length is taken, so it was the length that the two refusals
    // were about. It comes last because it may write.
    EXPECT_EQ(unpackAnswer(GetParam().request, given, answer), 0);
}

INSTANTIATE_TEST_SUITE_P(Requests, IoctlLayoutTest, ::testing::ValuesIn(layoutCases()),
                         caseName);

// --- Refusals of the program's side ---------------------------------------------

TEST(IoctlWireTest, APointerTheRequestNeedsMayNotBeNull)
{
    // The casts give the list one element type; the headers define these constants with different
    // ones.
    for (const unsigned long request :
         {static_cast<unsigned long>(I2C_FUNCS), static_cast<unsigned long>(I2C_RDWR),
          static_cast<unsigned long>(I2C_SMBUS), spiMessage(1), static_cast<unsigned long>(SPI_IOC_RD_MODE),
          static_cast<unsigned long>(SPI_IOC_WR_MAX_SPEED_HZ), static_cast<unsigned long>(TIOCMGET),
          static_cast<unsigned long>(TIOCSRS485), static_cast<unsigned long>(SIOCGIFINDEX)})
    {
        wire::Bytes call;
        EXPECT_EQ(packCall(request, nullptr, call), -EFAULT) << std::hex << request;
    }
    // A value of 0, and a request the wire does not know, go as they are.
    for (const unsigned long request : {static_cast<unsigned long>(I2C_SLAVE), 0x7777UL})
    {
        wire::Bytes call;
        EXPECT_EQ(packCall(request, nullptr, call), 0) << std::hex << request;
        // Both cross as a 64-bit number, here eight zero bytes, so a null argument is just the
        // value 0.
        EXPECT_EQ(bytesOf(call), zeros(8));
    }
}

// A 32-bit program's values and pointers are zero-extended, never signed.
TEST(IoctlWireTest, AValueIsTheProgramsUnsignedLong)
{
    wire::Bytes call;
    // All bits set shows the difference: on a 32-bit build it must pack as 0x00000000FFFFFFFF, and
    // sign extension would fill the upper half as well.
    ASSERT_EQ(packCall(TCFLSH, value(UINTPTR_MAX), call), 0);
    std::uint64_t packed = 0;
    // The size is asserted first, because the copy below reads eight bytes whatever the call
    // holds.
    ASSERT_EQ(call.size(), sizeof packed);
    std::memcpy(&packed, call.data(), sizeof packed);
    EXPECT_EQ(packed, std::uint64_t{UINTPTR_MAX});
}

TEST(IoctlWireTest, AFlagOtherThanGivenOrNotIsRefused)
{
    CallerMemory memory;
    // The offsets point at the flags for given: 4 is the message array's, behind the count; 12 is
    // the first message's, 6 bytes of array header and 6 into the message; 8 is the receive
    // buffer's, behind the transmit buffer's eight bytes.
    for (const auto& [request, arg, at] :
         {std::tuple{static_cast<unsigned long>(I2C_RDWR),
                     static_cast<void*>(rdwr(memory, {{kBeryl, I2C_M_RD, 1, memory.make<std::uint8_t>()}})), 4},
          std::tuple{static_cast<unsigned long>(I2C_RDWR),
                     static_cast<void*>(rdwr(memory, {{kBeryl, I2C_M_RD, 1, memory.make<std::uint8_t>()}})), 12},
          std::tuple{spiMessage(1), static_cast<void*>(transfers(memory, {transfer(nullptr, nullptr, 1)})), 8}})
    {
        wire::Bytes call;
        ASSERT_EQ(packCall(request, arg, call), 0);
        // The length stays right and just the flag is wrong, so the refusal below cannot come from
        // the check of the size.
        call.at(static_cast<std::size_t>(at)) = std::byte{2};
        wire::Bytes answer;
        EXPECT_EQ(serveCall(request, call, [](void*) { return 0; }, answer), -EINVAL) << at;
    }
}

}  // namespace
}  // namespace nimborack::ioctlwire
