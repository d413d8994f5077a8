#include "Kernel/Trace.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <system_error>
#include <utility>

namespace nimbosim
{
namespace
{
constexpr char kUpperHex[] = "0123456789ABCDEF";
constexpr char kLowerHex[] = "0123456789abcdef";
}  // namespace

void Trace::appendTo(const std::filesystem::path& path)
{
    // A FIFO would block the open, or later every write, while the process
    // holds the rack's lock: only a file, or a device such as /dev/null or
    // a terminal, takes the trace. Not blocking in open, so that a FIFO put
    // there after the look is refused too.
    const auto refuse = [&] {
        throw std::runtime_error("trace file " + path.string() + ": not a regular file or character device");
    };
    struct stat status
    {
    };
    if (::stat(path.c_str(), &status) == 0 && !isTraceable(status))
    {
        refuse();
    }
    UniqueFd file(::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_NONBLOCK | O_CLOEXEC, 0644));
    if (!file)
    {
        throw std::system_error(errno, std::generic_category(), "cannot open trace file " + path.string());
    }
    if (::fstat(file.get(), &status) != 0 || !isTraceable(status))
    {
        refuse();
    }
    // A terminal's writes may wait; no line is to be lost for that.
    ::fcntl(file.get(), F_SETFL, O_APPEND);
    m_file = std::move(file);
    m_path = path;
    m_lossTold = false;
}

bool Trace::isTraceable(const struct stat& status) { return S_ISREG(status.st_mode) || S_ISCHR(status.st_mode); }

void Trace::add(std::string line)
{
    if (m_file)
    {
        // One write per line on an O_APPEND descriptor: lines of several
        // processes sharing the file never interleave. A failing trace must
        // not disturb the program, but its reader must learn that lines are
        // missing.
        std::string text = line + '\n';
        const auto written = ::write(m_file.get(), text.data(), text.size());
        if (written != static_cast<ssize_t>(text.size()) && !m_lossTold)
        {
            const int error = written < 0 ? errno : ENOSPC;
            m_lossTold = true;
            const std::string message = std::string(program_invocation_short_name) + ": cannot write the trace file " +
                                        m_path.string() + ": " + std::strerror(error) + "; trace lines are lost\n";
            [[maybe_unused]] const auto told = ::write(STDERR_FILENO, message.data(), message.size());
        }
    }
    if (m_keepInMemory)
    {
        m_lines.push_back(std::move(line));
    }
}

std::string formatBytes(std::span<const std::uint8_t> bytes)
{
    std::string text = "[";
    for (std::size_t i = 0; i < bytes.size(); ++i)
    {
        if (i > 0)
        {
            text += ' ';
        }
        text += kUpperHex[bytes[i] >> 4];
        text += kUpperHex[bytes[i] & 0x0F];
    }
    text += ']';
    return text;
}

std::string formatWord(std::uint32_t value)
{
    std::string text = "0x00000000";
    for (std::size_t i = 0; i < 8; ++i, value >>= 4)
    {
        text[9 - i] = kLowerHex[value & 0x0F];
    }
    return text;
}

std::string formatAddress(unsigned long long address)
{
    std::string digits;
    do
    {
        digits.insert(digits.begin(), kLowerHex[address & 0x0F]);
        address >>= 4;
    } while (address != 0);
    if (digits.size() < 2)
    {
        digits.insert(digits.begin(), '0');
    }
    return "0x" + digits;
}

}  // namespace nimbosim
