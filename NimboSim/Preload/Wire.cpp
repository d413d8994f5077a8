/*
 * Carries requests and answers over a stream socket as a fixed header, which gives the payload's
 * length, followed by the payload. Both directions rest on sendAll and receiveAll, which loop
 * until the whole span has moved, so the framing code sees a full message or a failure. connectTo
 * joins the pieces: it connects, sends kHello and waits for the answer before it hands out the
 * descriptor. No state or lock is kept between calls, so a descriptor needs one sender and one
 * receiver at a time.
 */
#include "Wire.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstring>

namespace nimborack::wire
{

Writer& Writer::raw(const void* data, std::size_t size)
{
    const auto* first = static_cast<const std::byte*>(data);
    m_data.insert(m_data.end(), first, first + size);
    return *this;
}

// Clamps a read past the end: with 3 bytes left, u32() asks for 4, gets 3, and fixed() returns 0.
// The cursor is then at the end and m_ok stays false. The span views the payload, which must
// outlive it.
std::span<const std::byte> Reader::bytes(std::size_t size)
{
    // Compared with left(), not as m_next + size, which could wrap for a huge size.
    if (size > left())
    {
        m_ok = false;
        size = left();
    }
    const auto part = m_data.subspan(m_next, size);
    m_next += size;
    return part;
}

std::span<const std::byte> Reader::rest() { return bytes(left()); }

bool sendAll(int fd, std::span<const std::byte> data)
{
    while (!data.empty())
    {
        const ssize_t sent = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
        if (sent < 0 && errno == EINTR)
        {
            continue;
        }
        if (sent <= 0)
        {
            return false;
        }
        data = data.subspan(static_cast<std::size_t>(sent));
    }
    return true;
}

bool receiveAll(int fd, std::span<std::byte> buffer)
{
    while (!buffer.empty())
    {
        const ssize_t got = ::recv(fd, buffer.data(), buffer.size(), 0);
        if (got < 0 && errno == EINTR)
        {
            continue;
        }
        // Zero means the peer closed its end in order; recv sets no errno for that, so callers
        // cannot rely on errno after false.
        if (got <= 0)
        {
            return false;
        }
        buffer = buffer.subspan(static_cast<std::size_t>(got));
    }
    return true;
}

namespace
{
// Header and payload in one write, so that a request is one segment.
bool sendFramed(int fd, const void* header, std::size_t headerSize, std::span<const std::byte> payload)
{
    Bytes message;
    message.reserve(headerSize + payload.size());
    const auto* first = static_cast<const std::byte*>(header);
    message.insert(message.end(), first, first + headerSize);
    message.insert(message.end(), payload.begin(), payload.end());
    return sendAll(fd, message);
}

bool receivePayload(int fd, std::uint32_t length, Bytes& payload)
{
    // Checked before the resize, so a bad length allocates nothing. The margin lets a kWrite of
    // kMaxPayload bytes pass with its i32 fd: 1048576 + 4.
    if (length > kMaxPayload + 64)
    {
        return false;
    }
    payload.resize(length);
    return receiveAll(fd, payload);
}
}  // namespace

bool sendRequest(int fd, Op op, std::span<const std::byte> payload)
{
    const RequestHeader header{static_cast<std::uint32_t>(op), static_cast<std::uint32_t>(payload.size())};
    return sendFramed(fd, &header, sizeof header, payload);
}

bool sendAnswer(int fd, std::int64_t result, Status status, std::span<const std::byte> payload)
{
    const AnswerHeader header{result, static_cast<std::uint32_t>(status), static_cast<std::uint32_t>(payload.size())};
    return sendFramed(fd, &header, sizeof header, payload);
}

std::optional<Request> receiveRequest(int fd)
{
    RequestHeader header;
    if (!receiveAll(fd, std::as_writable_bytes(std::span(&header, 1))))
    {
        return std::nullopt;
    }
    Request request{static_cast<Op>(header.op), {}};
    if (!receivePayload(fd, header.length, request.payload))
    {
        return std::nullopt;
    }
    return request;
}

std::optional<Answer> receiveAnswer(int fd)
{
    AnswerHeader header;
    if (!receiveAll(fd, std::as_writable_bytes(std::span(&header, 1))))
    {
        return std::nullopt;
    }
    Answer answer{header.result, static_cast<Status>(header.status), {}};
    if (!receivePayload(fd, header.length, answer.payload))
    {
        return std::nullopt;
    }
    return answer;
}

std::string socketName(std::string_view rackPath, std::string_view tracePath, uid_t user)
{
    // FNV-1a: the name must be the same in every build and on every target.
    std::uint64_t hash = 0xcbf29ce484222325ULL;
    const auto mix = [&](std::string_view text) {
        for (const char c : text)
        {
            // The cast matters where char is signed: a byte above 0x7f would be sign-extended and
            // change the name between targets.
            hash = (hash ^ static_cast<unsigned char>(c)) * 0x100000001b3ULL;
        }
        hash = (hash ^ 0xffU) * 0x100000001b3ULL;  // ends each part, so "ab"+"c" differs from "a"+"bc"
    };
    mix(rackPath);
    mix(tracePath);
    // The longest name is 10 + 10 + 1 + 16 = 37 characters, so it is not cut short here.
    std::array<char, 64> name{};
    std::snprintf(name.data(), name.size(), "nimborack/%u/%016llx", static_cast<unsigned>(user),
                  static_cast<unsigned long long>(hash));
    return name.data();
}

int connectTo(const std::string& name, Role role, std::uint64_t token)
{
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (name.size() + 1 > sizeof address.sun_path)
    {
        errno = ENAMETOOLONG;
        return -1;
    }
    std::memcpy(address.sun_path + 1, name.data(), name.size());  // abstract: a leading NUL
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
    {
        return -1;
    }
    // In the abstract namespace each byte within the length belongs to the name. Passing sizeof
    // address would count the trailing zeros and name another socket.
    const auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
    Writer hello;
    hello.u32(kVersion).u32(static_cast<std::uint32_t>(role)).u64(token);
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), length) != 0 ||
        !sendRequest(fd, Op::kHello, hello.data()))
    {
        // close() may overwrite errno, so the cause is kept across it.
        const int error = errno;
        ::close(fd);
        errno = error;
        return -1;
    }
    const auto answer = receiveAnswer(fd);
    if (!answer || answer->result < 0)
    {
        ::close(fd);
        // A refusal of -EPERM becomes errno EPERM; with no answer at all there is no dependable
        // errno, so one is chosen.
        errno = answer ? static_cast<int>(-answer->result) : ECONNRESET;
        return -1;
    }
    return fd;
}


}  // namespace nimborack::wire
