// Firmware images for the tests that run the firmware operations: the HEX
// file's text, and the program a microcontroller holds once it has the image,
// as the rack file writes it.
#pragma once

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstdio>
#include <string>

#include "HexText.h"
#include "NimboProgramKeys.h"

namespace nimbotest
{
inline constexpr unsigned appStart = 0x4100;

// A firmware file's contents: the application from 0x4100, the fuse bytes at
// 0x300000, the reset vector at 0 and the information comment line.
struct Image
{
    Bytes app;
    Bytes fuses;
    Bytes reset;
    std::string info;
};

inline std::string hexText(const Image& image)
{
    std::string text = image.info.empty() ? "" : ';' + image.info + "\r\n";
    if (!image.reset.empty())
    {
        text += hexData(0, image.reset);
    }
    for (size_t offset = 0; offset < image.app.size(); offset += 32)
    {
        const auto end = std::min(image.app.size(), offset + 32);
        text += hexData(
            static_cast<unsigned>(appStart + offset),
            Bytes(image.app.begin() + static_cast<long>(offset), image.app.begin() + static_cast<long>(end)));
    }
    if (!image.fuses.empty())
    {
        text += hexLinear(0x0030) + hexData(0, image.fuses);
    }
    return text + hexEnd();
}

inline std::string upperHex(const Bytes& bytes)
{
    std::string text;
    char digits[3];
    for (const auto byte : bytes)
    {
        std::snprintf(digits, sizeof(digits), "%02X", byte);
        text += digits;
    }
    return text;
}

// Three blocks of application, the last byte at 0x43FF: appSize 767.
inline Image threeBlocks(unsigned seed = 7)
{
    Image image;
    image.app = byteRun(3 * 256, seed);
    for (size_t i = 0; i < image.app.size(); i += 5)
    {
        image.app[i] = static_cast<uint8_t>(image.app[i] * 31 + seed);
    }
    image.fuses = {0x00, 0x1E, 0x19, 0x00, 0x00, 0x83, 0x81, 0x00, 0x0F, 0xC0, 0x0F, 0xE0};
    image.reset = {0x00, 0x00, 0xEF, 0x12, 0x00, 0xF0};
    image.info = "Nimbo ConfigPic 2.1";
    return image;
}

// The program a microcontroller holds once it has the image (as the rack
// file writes it).
inline nlohmann::json programOf(const Image& image, bool valid = true)
{
    const Bytes& f = image.fuses;
    nlohmann::json fuses = nlohmann::json::array();
    for (size_t i = 0; i < 12; i += 2)
    {
        fuses.push_back(f[i] | (f[i + 1] << 8));
    }
    using Json = nlohmann::json;
    return Json{{"valid", valid},
                {"header",
                 {{"appSize", image.app.size() - 1},
                  {"appCrc", 0},
                  {"appStart", 0xF00012EF},
                  {"appSignature", NMBC_PGM_APP_SIGNATURE}}},
                {"fuses", fuses},
                {"flash", Json::array({{{"address", appStart}, {"data", upperHex(image.app)}}})}};
}

}  // namespace nimbotest
