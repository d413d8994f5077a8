// A rack from a JSON text, bound behind the seam for one test.
#pragma once

#include <string>

#include "Rack.h"
#include "RackFile/RackFile.h"
#include "Kernel/SimOs.h"

namespace nimbotest
{
class BoundRack
{
public:
    explicit BoundRack(const std::string& json, nimbosim::Rack::Options options = {})
        : rack_(nimbosim::parseRackConfig(json, "<json>"), options), binding_(rack_.kernel())
    {
    }

    nimbosim::Rack& rack() { return rack_; }
    std::vector<std::string> trace() const { return rack_.trace(); }

private:
    nimbosim::Rack rack_;
    nimbosim::SeamBinding binding_;
};
}  // namespace nimbotest
