// The rack's side of the system-call seam (NimboOs.h).
#pragma once

#include "NimboOs.h"

namespace nimbosim
{

class Rack;

// The seam table whose calls go to the rack bound by a SeamBinding. Calls
// made while no rack is bound fail with ENODEV.
const NimboOsOps_t& simOsOps();

// Sends the product's system calls to a rack while it lives, and back to
// Linux afterwards. One binding at a time; the rack must outlive it.
class SeamBinding
{
public:
    // Throws std::logic_error when another binding is active.
    explicit SeamBinding(Rack& rack);
    SeamBinding(const SeamBinding&) = delete;
    SeamBinding& operator=(const SeamBinding&) = delete;
    ~SeamBinding();
};

}  // namespace nimbosim
