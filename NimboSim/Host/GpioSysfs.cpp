/*
 * Serves the paths under /sys/class/gpio as file objects and turns their reads and writes into
 * operations on the GPIO controller. GpioSysfs::open() splits the path and picks a directory,
 * control, text or pin attribute file; control and attribute files call back into the GpioSysfs
 * object, which has to outlive them. Each store works out its errno first, passes it through
 * traced(), and changes the pin afterwards. Exported pins live in m_exports and their open files
 * keep only weak references, so an unexport cuts them off. Edges reach Export::events through a
 * line watch, and poll compares that count with the one a file last saw.
 */
#include "Host/GpioSysfs.h"

#include "Kernel/Errno.h"
#include "Kernel/Kernel.h"
#include "Kernel/KernelNumber.h"
#include "Kernel/TextFile.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <charconv>
#include <climits>
#include <cstring>
#include <limits>

namespace nimbosim
{
namespace
{
using Export = GpioSysfs::Export;
using Edge = GpioSysfs::Edge;

// The order is that of Edge: storeEdge() casts an index of this array to an Edge and showEdge()
// indexes it with one, so the two must change together.
constexpr std::array<std::string_view, 4> kEdgeNames = {"none", "rising", "falling", "both"};
// Reading and writing never block here, so these bits are always reported, and a program waiting
// for an edge has to poll for POLLPRI or POLLERR.
constexpr short kAlwaysReady = POLLIN | POLLOUT | POLLRDNORM | POLLWRNORM;
constexpr std::string_view kDevice = "gpio";  // the fault plan's name of the tree

// The text of a sysfs write without the one newline that ends it.
std::string_view withoutNewline(std::string_view text)
{
    // Only one newline goes: "1\n\n" keeps its second one, which parseLong() and the word
    // comparisons then refuse.
    return text.ends_with('\n') ? text.substr(0, text.size() - 1) : text;
}

// The kernel's kstrtol(text, 0, ...) on a 32-bit Pi: a sign, "0x" for hex or a
// leading 0 for octal, digits, at most one newline after them. 0, -EINVAL or
// -ERANGE.
int parseLong(std::string_view text, long long& value)
{
    // The value is written only on success. "0x1F" gives 31, "010" gives 8, and "08" is -EINVAL
    // because 8 is no octal digit.
    text = withoutNewline(text);
    bool negative = false;
    if (!text.empty() && (text[0] == '-' || text[0] == '+'))
    {
        negative = text[0] == '-';
        text.remove_prefix(1);
    }
    int base = 10;
    // The size tests keep a digit after the prefix: a lone "0" stays decimal zero, while "0x"
    // falls to the octal branch and fails on the "x".
    if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X'))
    {
        base = 16;
        text.remove_prefix(2);
    }
    else if (text.size() > 1 && text[0] == '0')
    {
        base = 8;
        text.remove_prefix(1);
    }
    unsigned long long magnitude = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), magnitude, base);
    // from_chars takes no sign for an unsigned number, so "--5" fails here. On overflow it still
    // moves past all the digits, so the end test tells a too large number, which goes on to
    // -ERANGE, from one with text behind it, which is -EINVAL.
    if (text.empty() || end != text.data() + text.size() || (error != std::errc() && error != std::errc::result_out_of_range))
    {
        return -EINVAL;
    }
    // The magnitude may be one larger for a negative number: -2147483648 passes, 2147483648 is
    // -ERANGE.
    constexpr unsigned long long kLimit = static_cast<unsigned long long>(INT32_MAX) + 1;
    if (error == std::errc::result_out_of_range || magnitude > (negative ? kLimit : kLimit - 1))
    {
        return -ERANGE;
    }
    value = negative ? -static_cast<long long>(magnitude) : static_cast<long long>(magnitude);
    return 0;
}

// A number of a file's name: at most nine digits.
std::optional<unsigned> fileNumber(std::string_view digits) { return kernelNumber(digits, 999'999'999); }

bool isEdgeOf(Edge edge, bool high)
{
    // The level is the one after the change, so a high level means a rising edge.
    return edge == Edge::kBoth || (edge == Edge::kRising && high) || (edge == Edge::kFalling && !high);
}

// A directory of the tree: it opens for reading, and reading it is no read.
class DirectoryFile final : public OpenFile
{
public:
    explicit DirectoryFile(int flags) : OpenFile(flags) {}

    ssize_t read(std::span<std::byte>, IoCall&) override { return -EISDIR; }
};

// export and unexport: each write is one number.
class ControlFile final : public OpenFile
{
public:
    ControlFile(int flags, GpioSysfs& sysfs, bool exporting) : OpenFile(flags), m_sysfs(sysfs), m_exporting(exporting)
    {
    }

    ssize_t write(std::span<const std::byte> data, IoCall&) override
    {
        const std::string_view text(reinterpret_cast<const char*>(data.data()), data.size());
        const int result = m_exporting ? m_sysfs.exportPin(text) : m_sysfs.unexportPin(text);
        // A success reports the whole buffer as taken, newline included, so that the writer does
        // not send the rest as a second number.
        return result < 0 ? result : static_cast<ssize_t>(data.size());
    }

private:
    GpioSysfs& m_sysfs;
    bool m_exporting;
};

enum class Attribute
{
    kDirection,
    kEdge,
    kValue,
};

// An attribute of an exported pin. Like the kernel's seq files, a read from
// the start of the file makes its text anew, and that read also marks the
// pin's changes as seen; poll() reports POLLPRI and POLLERR while a change is
// unseen, which for a file just opened is at once.
class PinAttributeFile final : public OpenFile
{
public:
    PinAttributeFile(int flags, GpioSysfs& sysfs, std::weak_ptr<Export> pin, Attribute attribute)
        : OpenFile(flags), m_sysfs(sysfs), m_pin(std::move(pin)), m_attribute(attribute)
    {
    }

    ssize_t read(std::span<std::byte> buffer, IoCall&) override
    {
        // The lock fails once the pin is unexported, and stays failed if the same pin is exported
        // again, because that makes a new Export.
        const auto pin = m_pin.lock();
        if (!pin)
        {
            return -ENODEV;
        }
        // Later reads go on with the text made at position 0, so a value that changes between two
        // partial reads is not mixed. To see a new value the program has to seek back to 0: after
        // "1\n" the position is 2 and further reads return 0.
        if (m_position == 0)
        {
            m_text = show(*pin);
            // Stored along with the text, so an edge that comes after this read makes the counts
            // differ again.
            m_seen = changes(*pin);
        }
        if (m_position >= static_cast<off_t>(m_text.size()))
        {
            return 0;
        }
        const auto count = std::min(buffer.size(), m_text.size() - static_cast<std::size_t>(m_position));
        std::memcpy(buffer.data(), m_text.data() + m_position, count);
        m_position += static_cast<off_t>(count);
        return static_cast<ssize_t>(count);
    }

    ssize_t write(std::span<const std::byte> data, IoCall&) override
    {
        const auto pin = m_pin.lock();
        if (!pin)
        {
            return -ENODEV;
        }
        const std::string_view text(reinterpret_cast<const char*>(data.data()), data.size());
        const int result = m_attribute == Attribute::kDirection ? m_sysfs.storeDirection(*pin, text)
                           : m_attribute == Attribute::kEdge    ? m_sysfs.storeEdge(*pin, text)
                                                                : m_sysfs.storeValue(*pin, text);
        // The position stays where it was; a write neither rewinds the file nor marks changes as
        // seen.
        return result < 0 ? result : static_cast<ssize_t>(data.size());
    }

    // SEEK_SET and SEEK_CUR, as seq files allow.
    off_t lseek(off_t offset, int whence) override
    {
        // Any other whence, SEEK_END among them, yields -1 and is refused below.
        const off_t base = whence == SEEK_SET ? 0 : whence == SEEK_CUR ? m_position : -1;
        // Both tests avoid computing a sum that does not fit: at position 2 an offset of -3 is
        // below -2 and fails, and a positive offset is compared with the room left up to the
        // largest off_t.
        if (base < 0 || offset < -base || (offset > 0 && base > std::numeric_limits<off_t>::max() - offset))
        {
            return -EINVAL;
        }
        m_position = base + offset;
        return m_position;
    }

    short pollEvents() override
    {
        const auto pin = m_pin.lock();
        // The file of an unexported pin reports POLLPRI and POLLERR at every poll, so a waiting
        // program wakes up and gets -ENODEV from its read.
        return static_cast<short>(kAlwaysReady | (!pin || m_seen != changes(*pin) ? POLLPRI | POLLERR : 0));
    }

private:
    std::string show(const Export& pin) const
    {
        return m_attribute == Attribute::kDirection ? m_sysfs.showDirection(pin)
               : m_attribute == Attribute::kEdge    ? m_sysfs.showEdge(pin)
                                                    : m_sysfs.showValue(pin);
    }
    // Only the value is told of changes; the others keep their first count.
    std::uint64_t changes(const Export& pin) const { return m_attribute == Attribute::kValue ? pin.events : 1; }

    GpioSysfs& m_sysfs;
    std::weak_ptr<Export> m_pin;
    Attribute m_attribute;
    std::string m_text;
    off_t m_position = 0;
    // Starts below the first count of 1, which is what makes a file just opened report a change.
    std::uint64_t m_seen = 0;
};
}  // namespace

GpioSysfs::GpioSysfs(Kernel& kernel, KernelGpio& block, GpioLines& lines, Options options)
    : m_kernel(kernel), m_block(block), m_lines(lines), m_options(std::move(options))
{
}

GpioSysfs::~GpioSysfs()
{
    // The watch callbacks hold plain pointers to the Exports, so they are removed before m_exports
    // is destroyed.
    for (const auto& [pin, exported] : m_exports)
    {
        m_lines.unwatch(exported->watch);
    }
}

OpenResult GpioSysfs::open(std::string_view path, int flags)
{
    // The min keeps substr() from throwing on a path shorter than the prefix. The slash test below
    // refuses a longer name such as "/sys/class/gpiochip0".
    std::string_view rest = path.substr(std::min(path.size(), kSysfsGpioPath.size()));
    if (!path.starts_with(kSysfsGpioPath) || (!rest.empty() && !rest.starts_with('/')))
    {
        return OpenResult::failed(ENOENT);
    }
    // Checked after the prefix, so only paths of this tree use up a planned fault, but before the
    // name, so a fault also hides an ENOENT.
    if (auto injection = m_kernel.faults().check({kDevice, op::kOpen}))
    {
        return OpenResult::failed(injection->error);
    }
    rest = rest.empty() ? rest : rest.substr(1);
    // "gpio517/edge" gives the entry "gpio517" and the file "edge". With a trailing slash the file
    // is present but empty, which is not the same as no file and ends in ENOENT.
    const auto slash = rest.find('/');
    const std::string_view entry = rest.substr(0, slash);
    const std::optional<std::string_view> file =
        slash == std::string_view::npos ? std::nullopt : std::optional(rest.substr(slash + 1));
    const bool writing = (flags & O_ACCMODE) != O_RDONLY;
    const auto directory = [&] {
        return writing ? OpenResult::failed(EISDIR) : OpenResult{std::make_unique<DirectoryFile>(flags)};
    };

    if (entry.empty() && !file)
    {
        return directory();
    }
    if ((entry == "export" || entry == "unexport") && !file)
    {
        // Write-only files: nobody may read them.
        if ((flags & O_ACCMODE) != O_WRONLY)
        {
            return OpenResult::failed(EACCES);
        }
        return {std::make_unique<ControlFile>(flags, *this, entry == "export")};
    }
    // Has to come before the test for "gpio", which these names also start with.
    if (entry.starts_with("gpiochip"))
    {
        // An empty optional differs from any base, so a name without a valid number is refused by
        // the same comparison.
        if (fileNumber(entry.substr(8)) != m_options.base)
        {
            return OpenResult::failed(ENOENT);
        }
        if (!file)
        {
            return directory();
        }
        const std::string text = *file == "label" ? m_options.label
                                 : *file == "base" ? std::to_string(m_options.base)
                                 : *file == "ngpio" ? std::to_string(m_block.pins())
                                                    : std::string();
        // Empty text stands for a name that is none of the three attributes.
        if (text.empty())
        {
            return OpenResult::failed(ENOENT);
        }
        if (writing)
        {
            return OpenResult::failed(EACCES);  // read-only attributes
        }
        return {std::make_unique<TextFile>(flags, text + '\n')};
    }
    if (entry.starts_with("gpio"))
    {
        const auto number = fileNumber(entry.substr(4));
        // The comparison with the base comes first because the unsigned subtraction would wrap.
        // With base 512, "gpio529" looks up pin 17 and "gpio5" finds nothing.
        const auto it = number && *number >= m_options.base ? m_exports.find(*number - m_options.base) : m_exports.end();
        if (it == m_exports.end())
        {
            return OpenResult::failed(ENOENT);
        }
        if (!file)
        {
            return directory();
        }
        return openPinFile(it->second, *file, flags);
    }
    return OpenResult::failed(ENOENT);
}

OpenResult GpioSysfs::openPinFile(const std::shared_ptr<Export>& pin, std::string_view attribute, int flags)
{
    constexpr std::array<std::pair<std::string_view, Attribute>, 3> kAttributes = {
        {{"direction", Attribute::kDirection}, {"edge", Attribute::kEdge}, {"value", Attribute::kValue}}};
    const auto found = std::ranges::find(kAttributes, attribute, &std::pair<std::string_view, Attribute>::first);
    if (found == kAttributes.end())
    {
        return OpenResult::failed(ENOENT);
    }
    // The files are root's until udev gives them to the gpio group.
    const bool writing = (flags & O_ACCMODE) != O_RDONLY;
    // Reading is allowed from the start. With a delay of 200 ms a write open fails 199 ms after
    // the export and succeeds at 200 ms; a delay of 0 never refuses.
    if (writing && !m_options.root && m_kernel.now() < pin->exportedAt + m_options.udevDelay)
    {
        return OpenResult::failed(EACCES);
    }
    return {std::make_unique<PinAttributeFile>(flags, *this, pin, found->second)};
}

int GpioSysfs::traced(const std::string& what, std::string_view text, int result)
{
    std::string line = what + ' ';
    // Other bytes become '?' so that one store stays one readable line of the trace.
    for (const char c : withoutNewline(text))
    {
        line += std::isprint(static_cast<unsigned char>(c)) != 0 ? c : '?';
    }
    // The fault plan is asked only about a store that would succeed, so an error found by the
    // caller is never replaced by a planned one. Callers must act on the returned result, not on
    // the one they passed in.
    if (result == 0)
    {
        if (auto injection = m_kernel.faults().check({kDevice, op::kWrite}))
        {
            result = -injection->error;
        }
    }
    if (result < 0)
    {
        line += " ! " + errnoName(-result);
    }
    m_kernel.trace().add(std::move(line));
    return result;
}

int GpioSysfs::exportPin(std::string_view text)
{
    long long number = 0;
    int result = parseLong(text, number);
    if (result == 0 && (number < m_options.base || number >= static_cast<long long>(m_options.base) + m_block.pins()))
    {
        result = -EINVAL;  // no chip has that GPIO
    }
    // Wraps for a number below the base, but then the result is already negative and the pin is
    // not used.
    const auto pin = static_cast<unsigned>(number - m_options.base);
    if (result == 0 && m_exports.contains(pin))
    {
        result = -EBUSY;
    }
    result = traced("gpio export", text, result);
    if (result == 0)
    {
        auto exported = std::make_shared<Export>(Export{pin, m_kernel.now()});
        // The callback takes a plain pointer, which stays valid because the map owns the Export
        // until unexport() or the destructor has removed the watch. It reads the edge setting at
        // each change, so storeEdge() needs no new watch.
        exported->watch = m_lines.watch(pin, [state = exported.get()](bool high) {
            if (isEdgeOf(state->edge, high))
            {
                ++state->events;
            }
        });
        m_exports.emplace(pin, std::move(exported));
    }
    return result;
}

int GpioSysfs::unexportPin(std::string_view text)
{
    long long number = 0;
    int result = parseLong(text, number);
    const auto pin = static_cast<unsigned>(number - m_options.base);
    // The base is compared before the lookup, since a smaller number has wrapped in the cast and
    // must not be looked up.
    if (result == 0 && (number < m_options.base || !m_exports.contains(pin)))
    {
        result = -EINVAL;
    }
    result = traced("gpio unexport", text, result);
    if (result == 0)
    {
        unexport(pin);
    }
    return result;
}

void GpioSysfs::unexport(unsigned pin)
{
    // The pin must be exported: the iterator is used unchecked. The watch goes before the erase,
    // which may free the Export its callback points to.
    auto it = m_exports.find(pin);
    m_lines.unwatch(it->second->watch);
    m_exports.erase(it);
    // Freeing the pin makes it an input again, as the Pi's pin controller does.
    m_block.makeInput(pin);
}

int GpioSysfs::storeDirection(Export& pin, std::string_view text)
{
    const std::string_view word = withoutNewline(text);
    // "out" means the same as "low", so writing it to a pin that is already a high output pulls
    // the pin low.
    const bool output = word == "high" || word == "out" || word == "low";
    const int result = traced(pinName(pin) + " direction", text, output || word == "in" ? 0 : -EINVAL);
    if (result == 0 && output)
    {
        // The level first, then the direction, so the pin never shows the
        // other level.
        m_block.makeOutput(pin.pin, word == "high");
    }
    else if (result == 0)
    {
        m_block.makeInput(pin.pin);
    }
    return result;
}

int GpioSysfs::storeEdge(Export& pin, std::string_view text)
{
    const auto found = std::ranges::find(kEdgeNames, withoutNewline(text));
    // For an unknown word this is one past the last Edge; it is never stored, as the result is
    // then -EINVAL and refused is false.
    const auto edge = static_cast<Edge>(found - kEdgeNames.begin());
    // An output cannot take an interrupt; the old one is freed all the same.
    const bool refused = found != kEdgeNames.end() && edge != pin.edge && edge != Edge::kNone &&
                         m_block.isOutput(pin.pin);
    const int result = traced(pinName(pin) + " edge", text, found == kEdgeNames.end() ? -EINVAL : refused ? -EIO : 0);
    // The one store that changes the pin although it fails: "falling" on an output set to "rising"
    // returns -EIO and leaves "none". Writing "rising" again there succeeds, since nothing
    // changes.
    if (refused)
    {
        pin.edge = Edge::kNone;
    }
    else if (result == 0)
    {
        pin.edge = edge;
    }
    return result;
}

int GpioSysfs::storeValue(Export& pin, std::string_view text)
{
    long long value = 0;
    // The direction is judged before the text, so an input answers -EPERM even to a text that is
    // no number.
    int result = !m_block.isOutput(pin.pin) ? -EPERM : parseLong(text, value);
    result = traced(pinName(pin) + " value", text, result);
    if (result == 0)
    {
        // Any number but zero means high, so "2" and "-1" do too.
        m_block.setOutput(pin.pin, value != 0);
    }
    return result;
}

std::string GpioSysfs::showDirection(const Export& pin) const
{
    return m_block.isOutput(pin.pin) ? "out\n" : "in\n";
}

std::string GpioSysfs::showEdge(const Export& pin) const
{
    return std::string(kEdgeNames[static_cast<std::size_t>(pin.edge)]) + '\n';
}

// This is the level of the pin as the controller reports it, not the last value written.
std::string GpioSysfs::showValue(const Export& pin) const { return m_block.level(pin.pin) ? "1\n" : "0\n"; }

}  // namespace nimbosim
