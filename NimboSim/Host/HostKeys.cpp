/*
 * Turns the "host" object of a rack file into a HostConfig and a HostConfig back into JSON.
 * readHost() starts from the defaults of HostConfig and replaces what the object names. It reads
 * the revision before gpiochipBase, because the processor behind the revision decides the default
 * and the range of the base. hostJson() leaves out a key only where readHost() takes its absence
 * for the same value.
 */
#include "Host/HostKeys.h"

#include "Host/CpuInfo.h"
#include "Host/Gpio.h"

#include <algorithm>
#include <cctype>
#include <string>
#include <vector>

namespace nimbosim
{
using Json = JsonSource::Json;

namespace
{
// The highest GPIO of any of the Pi's chips (the BCM2711 has 58).
constexpr std::uint64_t kMaxGpio = 57;
// The sysfs base of the Pi 5's RP1 chip since kernel 6.6 (the SoC's own
// chips hold 512 to 570), and the highest the rack takes.
constexpr unsigned kRp1GpiochipBase = 571;
constexpr unsigned kMaxRp1GpiochipBase = 1024;

// An array of distinct numbers from 0 to max; what names one in messages.
std::vector<unsigned> readDistinct(const Node& node, const std::string& expected, std::uint64_t max,
                                   const std::string& what)
{
    std::vector<unsigned> numbers;
    for (const Node& element : node.elements(expected))
    {
        const auto number = element.integer<unsigned>(0, max);
        // The second occurrence is the one reported: in [1, 2, 1] the failure is tied to the third
        // element. The order of the file is kept.
        if (std::find(numbers.begin(), numbers.end(), number) != numbers.end())
        {
            element.fail(what + " " + std::to_string(number) + " is listed twice");
        }
        numbers.push_back(number);
    }
    return numbers;
}
}  // namespace

HostConfig readHost(const Node& node)
{
    node.expectObject({"revision", "i2cBuses", "i2cClaimed", "root", "gpiochipBase", "gpioPullUps", "gpioUdevDelayMs"});
    HostConfig host;
    if (auto revision = node.find("revision"))
    {
        const std::string expected = "a hexadecimal text of 1 to 8 digits";
        // Tested before the text is taken out, so that a number in the file gets the same message
        // as a malformed text.
        if (!revision->json().is_string())
        {
            revision->failMust(expected);
        }
        auto text = revision->json().get<std::string>();
        // The text is kept as written, without conversion. The cast matters because isxdigit() is
        // undefined for a negative char.
        if (text.empty() || text.size() > 8 ||
            !std::all_of(text.begin(), text.end(), [](char c) { return std::isxdigit(static_cast<unsigned char>(c)); }))
        {
            revision->failMust(expected);
        }
        host.revision = std::move(text);
    }
    if (auto buses = node.find("i2cBuses"))
    {
        // The array replaces the default bus 1 instead of adding to it, so an empty array leaves
        // the Pi without any bus.
        host.i2cBuses = readDistinct(*buses, "an array of bus numbers", range::kMaxBus, "bus");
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
    if (auto root = node.find("root"))
    {
        host.root = readFlag(*root);
    }
    // The RP1's chip has had other bases than the Broadcom one's two: any
    // is taken, and today's kernels' is the default.
    const bool rp1 = gpioSocOf(piProcessor(host.revision)).rp1;
    // Set before the key is looked up, so that it serves as the default and a base in the file
    // still wins.
    if (rp1)
    {
        host.gpiochipBase = kRp1GpiochipBase;
    }
    if (auto base = node.find("gpiochipBase"))
    {
        const auto value = base->integer<unsigned>(0, rp1 ? kMaxRp1GpiochipBase : kGpiochipDynamicBase);
        // The range alone would let 1 to 511 through, which are no base of a Broadcom chip here.
        if (!rp1 && value != 0 && value != kGpiochipDynamicBase)
        {
            base->failMust("0 or 512");
        }
        host.gpiochipBase = value;
    }
    if (auto pullUps = node.find("gpioPullUps"))
    {
        // Clears the default mask first, so the list is complete in itself: [17] gives 0x20000 and
        // an empty list makes all undriven pins read low. The shift is done in 64 bits because
        // GPIO numbers go up to 57.
        host.gpioPullUps = 0;
        for (const unsigned gpio : readDistinct(*pullUps, "an array of GPIO numbers", kMaxGpio, "GPIO"))
        {
            host.gpioPullUps |= std::uint64_t{1} << gpio;
        }
    }
    host.gpioUdevDelayMs = memberOr(node, "gpioUdevDelayMs", host.gpioUdevDelayMs,
                                    [](const Node& delay) { return delay.integer<std::uint32_t>(0, range::kMaxCount); });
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
    object["root"] = host.root;
    // Written even when it is the default, because that depends on the revision: a Pi 5 with base
    // 512 would otherwise be read back with 571.
    object["gpiochipBase"] = host.gpiochipBase;
    Json pullUps = Json::array();
    for (unsigned gpio = 0; gpio <= kMaxGpio; ++gpio)
    {
        if ((host.gpioPullUps >> gpio & 1U) != 0)
        {
            pullUps.push_back(gpio);
        }
    }
    // An empty array is written too, since a missing key would bring back the pull-ups of GPIO0 to
    // GPIO8.
    object["gpioPullUps"] = std::move(pullUps);
    object["gpioUdevDelayMs"] = host.gpioUdevDelayMs;
    return object;
}

}  // namespace nimbosim
