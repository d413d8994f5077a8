// Fault injection on bus transactions, as the rack file's "faults" describe.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

namespace nimbosim
{

enum class BusOp
{
    Open,
    Slave,
    Read,
    Write,
};

std::string_view busOpName(BusOp op);
std::optional<BusOp> busOpFromName(std::string_view name);

// One transaction as the fault plan sees it; open has neither address nor
// register, slave has no register.
struct BusTransaction
{
    unsigned bus = 0;
    BusOp op = BusOp::Open;
    std::optional<std::uint16_t> address;
    std::optional<std::uint8_t> reg;
};

// A rule matches the transactions that agree with every field it gives. Of
// the matching transactions, the first `skip` pass, then `times` of them fail
// (all of them when times is not given).
struct FaultRule
{
    std::optional<unsigned> bus{};
    std::optional<std::uint16_t> address{};
    std::optional<BusOp> op{};
    std::optional<std::uint8_t> reg{};
    // The errno to fail with, or 0 for a short transfer (one byte fewer).
    int error = 0;
    unsigned skip = 0;
    std::optional<unsigned> times{};

    bool isShort() const { return error == 0; }
    bool matches(const BusTransaction& transaction) const;
    bool operator==(const FaultRule&) const = default;
};

struct Injection
{
    int error = 0;  // 0: short transfer

    bool isShort() const { return error == 0; }
};

// The rules of a rack with their counters. Every rule counts each matching
// transaction, whether or not it injects; the first rule whose window covers
// the transaction injects.
class FaultPlan
{
public:
    FaultPlan() = default;
    explicit FaultPlan(const std::vector<FaultRule>& rules);

    void add(const FaultRule& rule);
    void clear();

    std::optional<Injection> check(const BusTransaction& transaction);

private:
    struct Entry
    {
        FaultRule rule;
        unsigned long long seen = 0;
    };
    std::vector<Entry> m_entries;
};

}  // namespace nimbosim
