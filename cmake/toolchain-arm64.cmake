# Cross build for the Raspberry Pi under 64-bit Raspberry Pi OS (arm64): the
# Pi 3, 4, 400, CM4, Zero 2 W and every Pi 5, Pi 500 and CM5.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(CMAKE_C_COMPILER aarch64-linux-gnu-gcc)
set(CMAKE_CXX_COMPILER aarch64-linux-gnu-g++)
# Debian's arm64 baseline is the compiler's default (ARMv8-A), which the
# Cortex-A53 of the Pi 3 is, so no flags are stated.
# The Debian architecture of the packages this build makes.
set(NIMBO_DEBIAN_ARCHITECTURE arm64)

set(CMAKE_FIND_ROOT_PATH /usr/aarch64-linux-gnu)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# CTest runs the arm64 test binaries through qemu; it needs the target's libraries.
set(CMAKE_CROSSCOMPILING_EMULATOR qemu-aarch64;-L;/usr/aarch64-linux-gnu)
