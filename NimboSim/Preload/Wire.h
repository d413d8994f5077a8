// The calls of programs to a rack that one process serves to them all, over
// a local stream socket. A message is a header and a payload. Numbers are
// fixed-width and little-endian (every target is), so a 32-bit program and
// a 64-bit server read them alike; structures go field by field where the
// targets' layouts differ (IoctlWire.h) and as their bytes where they agree.
//
// Each process has one anchor connection, which says who it is and lives as
// long as it does (the server closes the process's descriptors when it
// goes), and one connection per thread that calls the rack, so a thread's
// wait holds up no other thread.
#pragma once

#include <sys/types.h>

#include <bit>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace nimborack::wire
{
static_assert(std::endian::native == std::endian::little, "the wire is the targets' own byte order");

using Bytes = std::vector<std::byte>;

inline constexpr std::uint32_t kVersion = 1;
// The most a payload holds; a read or write moves at most this much at once
// (a longer one comes back short, as the kernel may do).
inline constexpr std::size_t kMaxPayload = std::size_t{1} << 20;

// A request's payload, and what its answer's result and payload hold. A
// result is what the kernel's call returns: a count, a descriptor of the
// server's, or a negated errno.
enum class Op : std::uint32_t
{
    kHello = 1,    // u32 kVersion, u32 Role, u64 token -> 0; -EPERM another user; -EPROTO version or token
    kOpen,         // i32 flags, path -> fd
    kClose,        // i32 fd -> 0
    kRead,         // i32 fd, u64 count, u32 mayWait (a socket or serial port) -> count; the bytes
    kWrite,        // i32 fd, the bytes -> count
    kIoctl,        // i32 fd, u64 request, the packed argument (IoctlWire.h) -> result; the packed answer
    kLseek,        // i32 fd, i64 offset, i32 whence -> offset
    kPoll,         // i32 timeoutMs (<0: no limit), u32 n, n x (i32 fd, i16 events) -> ready; n x i16 revents
    kCancel,       // ends the wait of the kPoll or kRead under way (-EINTR, or what is ready); no answer
    kMmap,         // i32 fd, u64 length, i32 prot, i32 flags, i64 offset -> 0; u64 the mapping's server address
    kMunmap,       // u64 server address, u64 length -> 0
    kSocket,       // i32 domain, i32 type, i32 protocol -> fd
    kBind,         // i32 fd, the address's bytes -> 0
    kSetsockopt,   // i32 fd, i32 level, i32 name, the value's bytes -> 0
    kGetsockname,  // i32 fd, u32 length -> 0; the address's bytes
    kFcntl,        // i32 fd, i32 cmd, i32 arg -> result (F_DUPFD: a new fd of the server's)
    kTcgetattr,    // i32 fd -> 0; struct termios's bytes
    kTcsetattr,    // i32 fd, i32 actions, struct termios's bytes -> 0
    kServes,       // path -> 1 or 0
    kFinish,       // the process ends: the last write-back -> 0, or kFatal with why it failed
};

enum class Role : std::uint32_t
{
    kAnchor = 1,  // the process's own, kept open until it ends
    kCalls = 2,   // one thread's requests
};

// An answer's status. kFatal: the rack cannot be had (its file cannot be
// read, locked or saved); the payload is why, and the program ends as
// NimboBoardSim does, with the rack's status.
enum class Status : std::uint32_t
{
    kDone = 0,
    kFatal = 1,
};

struct RequestHeader
{
    std::uint32_t op = 0;
    std::uint32_t length = 0;
};
static_assert(sizeof(RequestHeader) == 8);

struct AnswerHeader
{
    std::int64_t result = 0;
    std::uint32_t status = 0;
    std::uint32_t length = 0;
};
static_assert(sizeof(AnswerHeader) == 16);

// A payload built field by field.
class Writer
{
public:
    Writer& u16(std::uint16_t value) { return raw(&value, sizeof value); }
    Writer& i16(std::int16_t value) { return raw(&value, sizeof value); }
    Writer& u32(std::uint32_t value) { return raw(&value, sizeof value); }
    Writer& i32(std::int32_t value) { return raw(&value, sizeof value); }
    Writer& u64(std::uint64_t value) { return raw(&value, sizeof value); }
    Writer& i64(std::int64_t value) { return raw(&value, sizeof value); }
    Writer& bytes(std::span<const std::byte> data) { return raw(data.data(), data.size()); }
    Writer& text(std::string_view value) { return raw(value.data(), value.size()); }
    Writer& raw(const void* data, std::size_t size);

    const Bytes& data() const { return m_data; }
    Bytes take() { return std::move(m_data); }

private:
    Bytes m_data;
};

// A payload read field by field. Reading past its end gives zeros and
// makes ok() false, so a short message is one check at the end.
class Reader
{
public:
    explicit Reader(std::span<const std::byte> data) : m_data(data) {}

    std::uint16_t u16() { return fixed<std::uint16_t>(); }
    std::int16_t i16() { return fixed<std::int16_t>(); }
    std::uint32_t u32() { return fixed<std::uint32_t>(); }
    std::int32_t i32() { return fixed<std::int32_t>(); }
    std::uint64_t u64() { return fixed<std::uint64_t>(); }
    std::int64_t i64() { return fixed<std::int64_t>(); }
    // The next size bytes (fewer, and not ok, if the payload ends first).
    std::span<const std::byte> bytes(std::size_t size);
    // Everything not read yet.
    std::span<const std::byte> rest();
    std::string text() { const auto all = rest(); return {reinterpret_cast<const char*>(all.data()), all.size()}; }
    std::size_t left() const { return m_data.size() - m_next; }
    bool ok() const { return m_ok; }

private:
    template <typename T>
    T fixed()
    {
        T value{};
        const auto part = bytes(sizeof value);
        if (part.size() == sizeof value)
        {
            __builtin_memcpy(&value, part.data(), sizeof value);
        }
        return value;
    }

    std::span<const std::byte> m_data;
    std::size_t m_next = 0;
    bool m_ok = true;
};

// Whole writes and reads of a stream socket. A write never raises SIGPIPE.
// A read or write the system interrupts (EINTR) goes on. false: the peer
// has gone, or the socket failed.
bool sendAll(int fd, std::span<const std::byte> data);
bool receiveAll(int fd, std::span<std::byte> buffer);

bool sendRequest(int fd, Op op, std::span<const std::byte> payload);
bool sendAnswer(int fd, std::int64_t result, Status status, std::span<const std::byte> payload);

struct Request
{
    Op op{};
    Bytes payload;
};
// The next request, or none when the peer has gone or sent more than
// kMaxPayload (which ends the connection).
std::optional<Request> receiveRequest(int fd);

struct Answer
{
    std::int64_t result = 0;
    Status status = Status::kDone;
    Bytes payload;
};
std::optional<Answer> receiveAnswer(int fd);

// What the launcher sets for the program: the server's socket name, and the
// anchor, "<descriptor>:<token in hex>:<pid>", which the program takes over
// from the launcher (and again after each exec of the same process): the
// server knows the process from that connection, kept open through exec.
inline constexpr const char* kServerVariable = "NIMBO_RACK_SERVER";
inline constexpr const char* kAnchorVariable = "NIMBO_RACK_ANCHOR";

// A connection to the server of the abstract socket name, greeted (kHello)
// in a role; close-on-exec. -1 with errno (the server's refusal as its
// errno, ECONNRESET for a server that went away meanwhile).
int connectTo(const std::string& name, Role role, std::uint64_t token);

// The name of the socket that serves a rack file with a trace: in the
// abstract namespace (no file to leave behind), of this user, and the same
// for every spelling a launcher resolves to that path.
std::string socketName(std::string_view rackPath, std::string_view tracePath, uid_t user);

}  // namespace nimborack::wire
