#include "Kernel/Faults.h"

#include <array>
#include <utility>

namespace nimbosim
{
namespace
{
constexpr std::array<std::pair<BusOp, std::string_view>, 4> kOpNames = {{
    {BusOp::Open, "open"},
    {BusOp::Slave, "slave"},
    {BusOp::Read, "read"},
    {BusOp::Write, "write"},
}};

template <typename T>
bool agrees(const std::optional<T>& wanted, const std::optional<T>& actual)
{
    return !wanted || (actual && *actual == *wanted);
}
}  // namespace

std::string_view busOpName(BusOp op)
{
    for (const auto& [value, name] : kOpNames)
    {
        if (value == op)
        {
            return name;
        }
    }
    return "?";
}

std::optional<BusOp> busOpFromName(std::string_view name)
{
    for (const auto& [value, opName] : kOpNames)
    {
        if (opName == name)
        {
            return value;
        }
    }
    return std::nullopt;
}

bool FaultRule::matches(const BusTransaction& transaction) const
{
    const bool isTransfer = transaction.op == BusOp::Read || transaction.op == BusOp::Write;
    if (isShort() && !isTransfer)
    {
        return false;  // only a transfer can move fewer bytes
    }
    return agrees(bus, std::optional(transaction.bus)) && agrees(op, std::optional(transaction.op)) &&
           agrees(address, transaction.address) && agrees(reg, transaction.reg);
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

std::optional<Injection> FaultPlan::check(const BusTransaction& transaction)
{
    std::optional<Injection> injection;
    for (auto& entry : m_entries)
    {
        if (!entry.rule.matches(transaction))
        {
            continue;
        }
        const auto ordinal = ++entry.seen;  // 1 for the first matching transaction
        const auto& rule = entry.rule;
        const bool pastSkip = ordinal > rule.skip;
        const bool withinTimes = !rule.times || ordinal <= static_cast<unsigned long long>(rule.skip) + *rule.times;
        if (!injection && pastSkip && withinTimes)
        {
            injection = Injection{rule.error};
        }
    }
    return injection;
}

}  // namespace nimbosim
