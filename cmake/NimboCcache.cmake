# ccache for every compile when it is installed (never required): the trees
# of the test command build the same sources again and again. A launcher the
# caller set is kept. The precompiled header's objects are cacheable only
# with these sloppiness settings (ccache checks the header's time and
# defines otherwise and gives up).
option(NIMBO_CCACHE "Compile through ccache when it is installed" ON)
if(NIMBO_CCACHE AND NOT CMAKE_CXX_COMPILER_LAUNCHER AND NOT CMAKE_C_COMPILER_LAUNCHER)
    find_program(NIMBO_CCACHE_PROGRAM ccache)
    if(NIMBO_CCACHE_PROGRAM)
        set(nimboLauncher "${CMAKE_COMMAND}" -E env CCACHE_SLOPPINESS=pch_defines,time_macros
            "${NIMBO_CCACHE_PROGRAM}")
        set(CMAKE_C_COMPILER_LAUNCHER ${nimboLauncher})
        set(CMAKE_CXX_COMPILER_LAUNCHER ${nimboLauncher})
    endif()
endif()
