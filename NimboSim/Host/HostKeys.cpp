#include "Host/HostKeys.h"

#include <algorithm>
#include <cctype>

namespace nimbosim
{
using Json = JsonSource::Json;

HostConfig readHost(const Node& node)
{
    node.expectObject({"revision", "i2cBuses", "i2cClaimed"});
    HostConfig host;
    if (auto revision = node.find("revision"))
    {
        const std::string expected = "a hexadecimal text of 1 to 8 digits";
        if (!revision->json().is_string())
        {
            revision->failMust(expected);
        }
        auto text = revision->json().get<std::string>();
        if (text.empty() || text.size() > 8 ||
            !std::all_of(text.begin(), text.end(), [](char c) { return std::isxdigit(static_cast<unsigned char>(c)); }))
        {
            revision->failMust(expected);
        }
        host.revision = std::move(text);
    }
    if (auto buses = node.find("i2cBuses"))
    {
        host.i2cBuses.clear();
        for (const Node& element : buses->elements("an array of bus numbers"))
        {
            const auto bus = element.integer<unsigned>(0, range::kMaxBus);
            if (std::find(host.i2cBuses.begin(), host.i2cBuses.end(), bus) != host.i2cBuses.end())
            {
                element.fail("bus " + std::to_string(bus) + " is listed twice");
            }
            host.i2cBuses.push_back(bus);
        }
    }
    if (auto claimed = node.find("i2cClaimed"))
    {
        for (const Node& element : claimed->elements("an array of {\"bus\", \"address\"} objects"))
        {
            element.expectObject({"bus", "address"});
            host.i2cClaimed.push_back({element.get("bus").integer<unsigned>(0, range::kMaxBus),
                                       element.get("address").integer<std::uint16_t>(0, range::kMaxSevenBitAddress)});
        }
    }
    return host;
}

Json hostJson(const HostConfig& host)
{
    Json object = Json::object();
    if (host.revision)
    {
        object["revision"] = *host.revision;
    }
    object["i2cBuses"] = host.i2cBuses;
    if (!host.i2cClaimed.empty())
    {
        Json claimed = Json::array();
        for (const auto& entry : host.i2cClaimed)
        {
            claimed.push_back({{"bus", entry.bus}, {"address", entry.address}});
        }
        object["i2cClaimed"] = std::move(claimed);
    }
    return object;
}

}  // namespace nimbosim
