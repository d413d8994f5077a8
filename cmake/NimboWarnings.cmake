# The warnings of every target of ours (not of third-party code); errors
# with NIMBO_WERROR.
#
# GCC 12 at -O3 reports a false -Wrestrict inside std::string when a string
# literal is added to a temporary string ("x" + std::to_string(n)): a known
# false positive of that compiler. The code adds a char ('x' + ...) or appends
# instead, and the test command's Release builds catch a new case.
add_library(nimbo_warnings INTERFACE)
target_compile_options(nimbo_warnings INTERFACE
    -Wall -Wextra -Wpedantic -Wshadow -Wformat=2 -Wcast-align -Wnon-virtual-dtor
    -Wold-style-cast -Wnull-dereference)
if(NIMBO_WERROR)
    target_compile_options(nimbo_warnings INTERFACE -Werror)
endif()
if(CMAKE_SYSTEM_PROCESSOR MATCHES "^arm")
    # GCC notes on the armhf parameter-passing change of GCC 7.1: noise here.
    target_compile_options(nimbo_warnings INTERFACE -Wno-psabi)
endif()
