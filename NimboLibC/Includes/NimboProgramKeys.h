// The two values that belong to the boards' bootloader: the unlock sequence
// it wants before it lets a microcontroller be changed, and the signature
// that marks a whole application. The build sets both (the CMake cache
// variables NIMBO_PGM_UNLOCK_SEQUENCE and NIMBO_PGM_APP_SIGNATURE); the
// virtual rack's bootloader includes this header and nothing else of the
// library, so that both sides always agree.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#if !defined(NIMBO_PGM_UNLOCK_SEQUENCE) || !defined(NIMBO_PGM_APP_SIGNATURE)
#error "NIMBO_PGM_UNLOCK_SEQUENCE and NIMBO_PGM_APP_SIGNATURE come from the build (NimboLibC/CMakeLists.txt)"
#endif

constexpr std::size_t NMBC_PGM_UNLOCK_LENGTH = 10;

namespace nimboProgramKeys
{
// The list as the build gives it, so that a list of the wrong length stops the build.
constexpr std::uint8_t unlockBytes[] = {NIMBO_PGM_UNLOCK_SEQUENCE};
static_assert(sizeof(unlockBytes) == NMBC_PGM_UNLOCK_LENGTH, "the unlock sequence is ten bytes");

constexpr std::array<std::uint8_t, NMBC_PGM_UNLOCK_LENGTH> unlockSequence()
{
    std::array<std::uint8_t, NMBC_PGM_UNLOCK_LENGTH> sequence{};
    for (std::size_t i = 0; i < NMBC_PGM_UNLOCK_LENGTH; ++i)
    {
        sequence[i] = unlockBytes[i];
    }
    return sequence;
}
}  // namespace nimboProgramKeys

// Written to register 0 it unlocks the bootloader; ten zero bytes lock it.
inline constexpr std::array<std::uint8_t, NMBC_PGM_UNLOCK_LENGTH> NMBC_PGM_UNLOCK_SEQUENCE =
    nimboProgramKeys::unlockSequence();
static_assert(NMBC_PGM_UNLOCK_SEQUENCE != std::array<std::uint8_t, NMBC_PGM_UNLOCK_LENGTH>{},
              "ten zero bytes lock the bootloader: they cannot unlock it");

// The application header's appSignature of a whole application.
inline constexpr std::uint32_t NMBC_PGM_APP_SIGNATURE = NIMBO_PGM_APP_SIGNATURE;
