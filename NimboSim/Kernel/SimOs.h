// The rack's side of the system-call seam (NimboOs.h).
#pragma once

#include "NimboOs.h"

namespace nimbosim
{

class Kernel;

// The seam table whose calls go to the kernel bound by a SeamBinding.
const NimboOsOps_t& simOsOps();
// The table in place once a binding has ended: every call fails with ENODEV
// (a register read gives all ones), so nothing reaches the real system in
// place of the rack, not even during the program's exit.
const NimboOsOps_t& unboundOsOps();

// Sends the product's system calls to a kernel while it lives, and to the
// failing table afterwards. One binding at a time; the kernel must outlive
// it.
class SeamBinding
{
public:
    // Throws std::logic_error when another binding is active.
    explicit SeamBinding(Kernel& kernel);
    SeamBinding(const SeamBinding&) = delete;
    SeamBinding& operator=(const SeamBinding&) = delete;
    ~SeamBinding();
};

}  // namespace nimbosim
