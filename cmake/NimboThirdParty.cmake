# nlohmann-json (the rack file): header-only, installed for the host. The
# cross build must not see the rest of the host's /usr/include, so it gets a
# folder of its own that holds only a link to the nlohmann headers.
if(NIMBO_BUILD_SIM)
    find_path(NIMBO_NLOHMANN_DIR nlohmann/json.hpp
        PATHS /usr/include /usr/local/include NO_CMAKE_FIND_ROOT_PATH REQUIRED)
    set(nimboJsonInclude "${CMAKE_BINARY_DIR}/third_party/include")
    file(MAKE_DIRECTORY "${nimboJsonInclude}")
    file(CREATE_LINK "${NIMBO_NLOHMANN_DIR}/nlohmann" "${nimboJsonInclude}/nlohmann" SYMBOLIC)
    add_library(nimbo_json INTERFACE)
    target_include_directories(nimbo_json SYSTEM INTERFACE "${nimboJsonInclude}")
endif()

find_package(Threads REQUIRED)

# GoogleTest from the sources Debian installs, so that every build (host,
# sanitizer, armhf) compiles it with its own compiler and flags.
if(NIMBO_BUILD_TESTS)
    set(NIMBO_GOOGLETEST_SOURCE "/usr/src/googletest" CACHE PATH "GoogleTest sources")
    set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
    set(BUILD_GMOCK ON CACHE BOOL "" FORCE)
    add_subdirectory("${NIMBO_GOOGLETEST_SOURCE}" "${CMAKE_BINARY_DIR}/googletest" EXCLUDE_FROM_ALL SYSTEM)
    # Its own sources' warnings are not ours to mend: GCC 12 for 32-bit ARM
    # reports a false -Wrestrict inside std::string in gtest.cc.
    foreach(library gtest gtest_main gmock gmock_main)
        target_compile_options(${library} PRIVATE -w)
    endforeach()
endif()
