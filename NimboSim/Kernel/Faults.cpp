/*
 * Decides which device events a fault hits and what it does to them. FaultPlan::check passes an
 * event by the rules in the order they were added, and the first matching rule whose window is
 * open yields the Injection. The counters live beside the rules in the plan, so clear drops both.
 */
#include "Kernel/Faults.h"

#include <algorithm>
#include <array>

namespace nimbosim
{
namespace
{
constexpr std::array<std::string_view, 6> kOpNames = {op::kOpen,  op::kSlave, op::kRead,
                                                      op::kWrite, op::kIoctl, op::kTransfer};

// An unset wanted field agrees with anything, but a set one needs a value: a rule with an address
// does not match an event without one.
template <typename T, typename U>
bool agrees(const std::optional<T>& wanted, const std::optional<U>& actual)
{
    return !wanted || (actual && *actual == *wanted);
}
}  // namespace

std::span<const std::string_view> faultOpNames() { return kOpNames; }

bool isFaultOp(std::string_view name) { return std::ranges::find(kOpNames, name) != kOpNames.end(); }

bool isTransferOp(std::string_view name) { return name == op::kRead || name == op::kWrite || name == op::kTransfer; }

bool FaultRule::matches(const DeviceEvent& event) const
{
    if (isShort() && !isTransferOp(event.op))
    {
        return false;  // only a transfer can move fewer bytes
    }
    if (isCorrupt() && event.op != op::kRead)
    {
        return false;  // only a read delivers bytes to corrupt
    }
    return agrees(device, std::optional(event.device)) && agrees(bus, event.bus) &&
           agrees(op, std::optional(event.op)) && agrees(address, event.address) && agrees(reg, event.reg);
}

void Injection::applyTo(std::span<std::uint8_t> delivered) const
{
    if (corrupt && byte < delivered.size())
    {
        delivered[byte] ^= 0xFF;
    }
}

FaultPlan::FaultPlan(const std::vector<FaultRule>& rules)
{
    for (const auto& rule : rules)
    {
        add(rule);
    }
}

void FaultPlan::add(const FaultRule& rule) { m_entries.push_back({rule, 0}); }

void FaultPlan::clear() { m_entries.clear(); }

std::optional<Injection> FaultPlan::check(const DeviceEvent& event)
{
    std::optional<Injection> injection;
    for (auto& entry : m_entries)
    {
        if (!entry.rule.matches(event))
        {
            continue;
        }
        const auto ordinal = ++entry.seen;  // 1 for the first matching event
        const auto& rule = entry.rule;
        const bool pastSkip = ordinal > rule.skip;
        // With skip 2 and times 3, matching events 3, 4 and 5 are in the window. The wider type
        // keeps the sum of two large unsigned values from wrapping.
        const bool withinTimes = !rule.times || ordinal <= static_cast<unsigned long long>(rule.skip) + *rule.times;
        // The loop runs on after a hit, since later rules must count this event too.
        if (!injection && pastSkip && withinTimes)
        {
            injection = Injection{rule.error, rule.corrupt, rule.byte};
        }
    }
    return injection;
}

}  // namespace nimbosim
