/*
 * Converts fault rules between their JSON form and FaultRule. Reading goes field by field, then
 * checks the fields against each other, so a rule whose parts contradict fails at the node that is
 * wrong instead of silently matching nothing. Writing mirrors the reading and leaves out optional
 * fields that are not set.
 */
#include "Kernel/FaultKeys.h"

#include "Kernel/Errno.h"

namespace nimbosim
{
namespace
{
using Json = JsonSource::Json;

constexpr std::string_view kShort = "short";
constexpr std::string_view kCorrupt = "corrupt";

std::string opChoices()
{
    std::string text;
    const auto names = faultOpNames();
    for (std::size_t i = 0; i < names.size(); ++i)
    {
        // With six names, index 0 gets no separator, 1 to 4 get a comma and 5 gets the word or.
        text += (i == 0 ? "" : i + 1 == names.size() ? " or " : ", ") + inQuotes(names[i]);
    }
    return text;
}

}  // namespace

FaultRule readFault(const Node& node)
{
    node.expectObject({"device", "bus", "address", "op", "register", "error", "byte", "skip", "times"});
    FaultRule rule;
    if (auto device = node.find("device"))
    {
        if (!device->json().is_string() || device->json().get<std::string>().empty())
        {
            device->failMust("a device name such as \"i2c-1\"");
        }
        rule.device = device->json().get<std::string>();
    }
    if (auto bus = node.find("bus"))
    {
        rule.bus = bus->integer<unsigned>(0, range::kMaxBus);
    }
    if (auto address = node.find("address"))
    {
        rule.address = address->integer<std::uint16_t>(0, range::kMaxTenBitAddress);
    }
    if (auto op = node.find("op"))
    {
        if (!op->json().is_string() || !isFaultOp(op->json().get<std::string>()))
        {
            op->failMust("one of " + opChoices());
        }
        rule.op = op->json().get<std::string>();
    }
    if (auto reg = node.find("register"))
    {
        rule.reg = reg->integer<std::uint8_t>(0, range::kMaxByte);
    }

    // The error entry is fetched with get, not find, and is read before byte because the check on
    // byte needs rule.corrupt.
    const Node error = node.get("error");
    if (!error.json().is_string())
    {
        error.failMust("an errno name, \"short\" or \"corrupt\"");
    }
    const auto name = error.json().get<std::string>();
    // The word short sets neither corrupt nor error: both keep their defaults, which is the very
    // state isShort tests for.
    rule.corrupt = name == kCorrupt;
    if (name != kShort && !rule.corrupt)
    {
        const auto value = errnoFromName(name);
        if (!value)
        {
            error.fail("unknown errno name " + inQuotes(name));
        }
        rule.error = *value;
    }

    if (auto byte = node.find("byte"))
    {
        if (!rule.corrupt)
        {
            node.failAtKey("byte", "\"byte\" applies to \"error\": \"corrupt\" only");
        }
        rule.byte = byte->integer<std::uint32_t>(0, range::kMaxCount);
    }
    rule.skip = memberOr(node, "skip", 0U, [](const Node& n) { return n.integer<unsigned>(0, range::kMaxCount); });
    if (auto times = node.find("times"))
    {
        rule.times = times->integer<unsigned>(0, range::kMaxCount);
    }

    // Refuse entries that could never match what they say.
    const bool noRegister = rule.op == op::kOpen || rule.op == op::kSlave;
    // An unset op compares unequal to each name, so a rule without an op passes these checks;
    // FaultRule::matches then sorts out the events that a short or corrupt fault cannot apply to.
    if (rule.op == op::kOpen && rule.address)
    {
        node.failAtKey("address", "\"address\" does not apply to \"op\": \"open\"");
    }
    if (noRegister && rule.reg)
    {
        node.failAtKey("register", "\"register\" does not apply to \"op\": " + inQuotes(*rule.op));
    }
    if (rule.op && !isTransferOp(*rule.op) && rule.isShort())
    {
        error.fail("\"short\" applies to \"read\", \"write\" and \"transfer\" only");
    }
    if (rule.op && *rule.op != op::kRead && rule.isCorrupt())
    {
        error.fail("\"corrupt\" applies to \"read\" only");
    }
    return rule;
}

Json faultJson(const FaultRule& rule)
{
    Json object = Json::object();
    if (rule.device)
    {
        object["device"] = *rule.device;
    }
    if (rule.bus)
    {
        object["bus"] = *rule.bus;
    }
    if (rule.address)
    {
        object["address"] = *rule.address;
    }
    if (rule.op)
    {
        object["op"] = *rule.op;
    }
    if (rule.reg)
    {
        object["register"] = *rule.reg;
    }
    // Corrupt is tested before the errno, since a corrupt rule also has error 0 and errnoName
    // would write E0.
    object["error"] = rule.isCorrupt() ? std::string(kCorrupt) : rule.isShort() ? std::string(kShort) : errnoName(rule.error);
    if (rule.isCorrupt())
    {
        // Written for corrupt rules only, because readFault refuses byte beside any other error.
        object["byte"] = rule.byte;
    }
    // skip is written even when 0, while times is left out when unset: no times means no limit,
    // and times 0 means no injection.
    object["skip"] = rule.skip;
    if (rule.times)
    {
        object["times"] = *rule.times;
    }
    return object;
}

}  // namespace nimbosim
