// The C library's own definition of an entry point this library takes over,
// found once on first use (dlsym RTLD_NEXT: the next object in the search
// order after this one). Only for the interposing sources, which are built
// with the system's own file-offset types.
#pragma once

#include <dlfcn.h>

#include <atomic>
#include <bit>

namespace nimborack
{

template <typename Function>
Function nextDefinition(std::atomic<void*>& slot, const char* name)
{
    void* address = slot.load(std::memory_order_acquire);
    if (address == nullptr)
    {
        address = ::dlsym(RTLD_NEXT, name);
        slot.store(address, std::memory_order_release);
    }
    return std::bit_cast<Function>(address);
}

}  // namespace nimborack

// The C library's `name`, called through a pointer of type Type; each use
// has a slot of its own.
#define NIMBO_REAL(Type, name)                                                                                     \
    (::nimborack::nextDefinition<Type>(                                                                            \
        []() -> std::atomic<void*>& {                                                                              \
            static std::atomic<void*> slot{nullptr};                                                               \
            return slot;                                                                                           \
        }(),                                                                                                       \
        #name))
