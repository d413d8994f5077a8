// The host's GPIO keys of the rack file: their defaults, and what a rack made
// in code writes back.
#include "RackFile/RackFile.h"

#include <nlohmann/json.hpp>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace nimbosim
{
namespace
{

TEST(GpioKeys, DefaultsAreARootProgramOnAKernelOfToday)
{
    // The host object is present but empty, so each value below comes from the defaults and not
    // from the file.
    const HostConfig host = parseRackConfig(R"({"host": {}})", "rack.json").host;
    EXPECT_TRUE(host.root);
    EXPECT_EQ(host.gpiochipBase, 512U);
    EXPECT_EQ(host.gpioPullUps, 0x1FFU) << "GPIO0 to GPIO8";
    EXPECT_EQ(host.gpioUdevDelayMs, 0U);
}

TEST(GpioKeys, GivenValuesAreTaken)
{
    const HostConfig host = parseRackConfig(
        R"({"host": {"root": false, "gpiochipBase": 0, "gpioPullUps": [12, 57], "gpioUdevDelayMs": 80}})", "rack.json")
                                .host;
    EXPECT_FALSE(host.root);
    EXPECT_EQ(host.gpiochipBase, 0U);
    // The list replaces the default pull-ups and does not add to them: bits 0 to 8 are clear here.
    // Pin 57 needs the 64-bit one, since shifting a 32-bit value that far is undefined.
    EXPECT_EQ(host.gpioPullUps, (std::uint64_t{1} << 12) | (std::uint64_t{1} << 57));
    EXPECT_EQ(host.gpioUdevDelayMs, 80U);
}

TEST(GpioKeys, ARackMadeInCodeWritesThemBack)
{
    RackConfig config;
    config.host.root = false;
    config.host.gpiochipBase = 0;
    config.host.gpioPullUps = std::uint64_t{1} << 40;
    config.host.gpioUdevDelayMs = 30;

    const std::string text = formatRackConfig(config);
    // Comparing the whole host also covers the base of 0 and the delay of 30, which are not looked
    // at one by one below.
    EXPECT_EQ(parseRackConfig(text, "rack.json").host, config.host);
    const auto host = nlohmann::ordered_json::parse(text)["host"];
    // The round trip alone would accept any notation the parser understands. This pins the written
    // form: bit 40 of the mask becomes the pin list [40].
    EXPECT_EQ(host["root"], false);
    EXPECT_EQ(host["gpioPullUps"], nlohmann::ordered_json::array({40}));
}

}  // namespace
}  // namespace nimbosim
