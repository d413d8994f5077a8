// Fault injection on device events, as the rack file's "faults" describe:
// any device (i2c-1, spidev0.1, ttySC0, can0, ...) and any of its operations.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace nimbosim
{

// The operations a fault rule may name. A transfer moves bytes (and can be
// cut short); the others only succeed or fail.
namespace op
{
inline constexpr std::string_view kOpen = "open";
inline constexpr std::string_view kSlave = "slave";
inline constexpr std::string_view kRead = "read";
inline constexpr std::string_view kWrite = "write";
inline constexpr std::string_view kIoctl = "ioctl";
inline constexpr std::string_view kTransfer = "transfer";
}  // namespace op

// Every operation name of the rack's devices, in the order messages list them.
std::span<const std::string_view> faultOpNames();
bool isFaultOp(std::string_view name);
bool isTransferOp(std::string_view name);

// One event as the fault plan sees it. I2C events also give their bus
// number; an open has neither address nor register, a slave selection no
// register.
struct DeviceEvent
{
    std::string_view device;  // "i2c-1"
    std::string_view op;
    std::optional<unsigned> bus{};
    std::optional<std::uint16_t> address{};
    std::optional<std::uint8_t> reg{};
};

// A rule matches the events that agree with every field it gives. Of the
// matching events, the first `skip` pass, then `times` of them fail (all of
// them when times is not given).
struct FaultRule
{
    std::optional<std::string> device{};
    std::optional<unsigned> bus{};
    std::optional<std::uint16_t> address{};
    std::optional<std::string> op{};
    std::optional<std::uint8_t> reg{};
    // The errno to fail with, or 0 for a short transfer (one byte fewer) or,
    // with corrupt, a read that delivers the byte at offset byte inverted.
    int error = 0;
    bool corrupt = false;
    std::uint32_t byte = 0;
    unsigned skip = 0;
    std::optional<unsigned> times{};

    bool isShort() const { return error == 0 && !corrupt; }
    bool isCorrupt() const { return corrupt; }
    bool matches(const DeviceEvent& event) const;
    bool operator==(const FaultRule&) const = default;
};

// What a device does with a matching event: fail it with error, move one
// byte fewer (short), or deliver its data with one byte inverted (corrupt,
// reads only; a byte past the data's end leaves it as it is).
struct Injection
{
    int error = 0;
    bool corrupt = false;
    std::uint32_t byte = 0;

    bool isError() const { return error != 0; }
    bool isShort() const { return error == 0 && !corrupt; }
    bool isCorrupt() const { return corrupt; }
    void applyTo(std::span<std::uint8_t> delivered) const;
};

// The rules of a rack with their counters. Every rule counts each matching
// event, whether or not it injects; the first rule whose window covers the
// event injects.
class FaultPlan
{
public:
    FaultPlan() = default;
    explicit FaultPlan(const std::vector<FaultRule>& rules);

    void add(const FaultRule& rule);
    void clear();

    std::optional<Injection> check(const DeviceEvent& event);

private:
    struct Entry
    {
        FaultRule rule;
        unsigned long long seen = 0;
    };
    std::vector<Entry> m_entries;
};

}  // namespace nimbosim
