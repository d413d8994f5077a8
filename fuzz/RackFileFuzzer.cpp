// libFuzzer target: the rack file's text. Any rejection must be a RackError;
// anything else (a crash, another exception, a sanitizer report) is a finding.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "Json/RackError.h"
#include "RackFile/RackFile.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* pData, std::size_t size)
{
    try
    {
        nimbosim::parseRackConfig(std::string_view(reinterpret_cast<const char*>(pData), size), "fuzz.json");
    }
    catch (const nimbosim::RackError&)
    {
    }
    return 0;
}
