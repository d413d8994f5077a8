# How the virtual rack is compiled.
if(TARGET NimboSimRack)
    # Its sources spend half their compile time parsing the standard headers;
    # one precompiled header of those serves them all.
    target_precompile_headers(NimboSimRack PRIVATE
        <algorithm> <array> <chrono> <condition_variable> <cstdint> <filesystem> <functional> <map>
        <memory> <mutex> <optional> <span> <string> <string_view> <vector>)
    # And a few sources to one translation unit, which parses the JSON
    # reader's headers once for them: a third less of its compile time.
    set(NIMBO_RACK_UNITY_BATCH 8 CACHE STRING "Rack sources per unity translation unit (0: all at once)")
    if(NIMBO_UNITY)
        set_target_properties(NimboSimRack PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE ${NIMBO_RACK_UNITY_BATCH})
        # Alone: included in another, GCC takes its lambdas that capture a
        # file-local type for a header's and warns (-Wsubobject-linkage).
        set_source_files_properties(${PROJECT_SOURCE_DIR}/NimboSim/Boards/Types/Garnet.cpp TARGET_DIRECTORY NimboSimRack
            PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
    endif()
    # The Pi's release flags are for what goes on the Pi. The rack is there in
    # the cross build only to run the tests under qemu, at -O2 as they are:
    # GCC 12 at -O3 for 32-bit ARM reports false -Wrestrict and
    # -Warray-bounds inside std::string all over it (the host's release tree
    # builds it at -O3).
    if(CMAKE_CROSSCOMPILING)
        target_compile_options(NimboSimRack PRIVATE $<$<CONFIG:Release>:-O2>)
        target_compile_options(NimboBoardSim PRIVATE $<$<CONFIG:Release>:-O2>)
    endif()
endif()
