# Warnings are errors on every target of ours (not on third-party code).
add_library(nimbo_warnings INTERFACE)
target_compile_options(nimbo_warnings INTERFACE
    -Wall -Wextra -Wpedantic -Wshadow -Wformat=2 -Wcast-align -Wnon-virtual-dtor
    -Wold-style-cast -Wnull-dereference -Werror)
if(CMAKE_SYSTEM_PROCESSOR MATCHES "^arm")
    # GCC notes on the armhf parameter-passing change of GCC 7.1: noise here.
    target_compile_options(nimbo_warnings INTERFACE -Wno-psabi)
endif()
