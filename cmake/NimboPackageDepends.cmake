# Included by cpack before it makes the Debian packages: sets each package's
# Depends from the symbol versions its program needs (readelf), each version
# mapped to the package version that first had it by the symbols files of
# Debian's libraries on this machine, as dpkg-shlibdeps maps them. Unlike
# dpkg-shlibdeps this also serves the cross build, whose libraries on the
# build machine are the "-cross" packages.

include("${CPACK_NIMBO_PROGRAMS_FILE}")  # nimboProgram_<COMPONENT>: the program of each package

# The Debian package of each library the programs may need.
set(nimboLibraryPackages
    libc.so.6=libc6 libm.so.6=libc6 libpthread.so.0=libc6 libdl.so.2=libc6 librt.so.1=libc6
    libstdc++.so.6=libstdc++6 libgcc_s.so.1=libgcc-s1)

# Nodes that only the ARM library has, so the build machine's own symbols
# files do not list them (the cross packages bring none): the version of
# Debian's armhf symbols file. CXXABI_ARM_1.3.3 holds __aeabi_atexit, which
# registers the destructor of a static object.
set(nimboArmOnlyNodes libstdc++6:CXXABI_ARM_1.3.3=4.4.0)

# The package version that introduced the symbol version node of a package's
# library, from the node's line (" NODE@NODE VERSION") in its symbols files.
function(nimbo_node_version package node result)
    file(GLOB symbolsFiles "/var/lib/dpkg/info/${package}:*.symbols" "/var/lib/dpkg/info/${package}-*-cross.symbols")
    foreach(symbolsFile IN LISTS symbolsFiles)
        file(STRINGS "${symbolsFile}" lines REGEX "^ ${node}@${node} ")
        if(lines)
            list(GET lines 0 line)
            string(REGEX REPLACE "^ [^ ]+ ([^ ]+).*" "\\1" version "${line}")
            set(${result} "${version}" PARENT_SCOPE)
            return()
        endif()
    endforeach()
    foreach(entry IN LISTS nimboArmOnlyNodes)
        if(entry MATCHES "^(.+):(.+)=(.+)$" AND CMAKE_MATCH_1 STREQUAL package AND CMAKE_MATCH_2 STREQUAL node)
            set(${result} "${CMAKE_MATCH_3}" PARENT_SCOPE)
            return()
        endif()
    endforeach()
    message(FATAL_ERROR "No symbols file of ${package} on this machine gives the symbol version ${node}")
endfunction()

function(nimbo_depends program result)
    execute_process(COMMAND "${CPACK_NIMBO_READELF}" --wide --dynamic --version-info "${program}"
        OUTPUT_VARIABLE dynamic RESULT_VARIABLE status)
    if(NOT status EQUAL 0)
        message(FATAL_ERROR "${CPACK_NIMBO_READELF} cannot read ${program}")
    endif()
    string(REPLACE "\n" ";" lines "${dynamic}")
    set(packages "")
    foreach(line IN LISTS lines)
        set(file "")
        if(line MATCHES "\\(NEEDED\\).*\\[(.+)\\]")
            set(file "${CMAKE_MATCH_1}")
        elseif(line MATCHES " File: ([^ ]+)")
            set(file "${CMAKE_MATCH_1}")
        endif()
        if(file)
            set(package "")
            foreach(entry IN LISTS nimboLibraryPackages)
                if(entry MATCHES "^(.+)=(.+)$" AND CMAKE_MATCH_1 STREQUAL file)
                    set(package "${CMAKE_MATCH_2}")
                endif()
            endforeach()
            if(NOT package)
                message(FATAL_ERROR "${program} needs ${file}, which has no Debian package in the table")
            endif()
            list(APPEND packages ${package})
        elseif(line MATCHES " Name: ([^ ]+)" AND package)
            nimbo_node_version(${package} "${CMAKE_MATCH_1}" version)
            if(NOT DEFINED minimum_${package} OR version VERSION_GREATER minimum_${package})
                set(minimum_${package} "${version}")
            endif()
        endif()
    endforeach()
    list(REMOVE_DUPLICATES packages)
    list(SORT packages)
    set(depends "")
    foreach(package IN LISTS packages)
        if(DEFINED minimum_${package})
            list(APPEND depends "${package} (>= ${minimum_${package}})")
        else()
            list(APPEND depends "${package}")
        endif()
    endforeach()
    list(JOIN depends ", " depends)
    set(${result} "${depends}" PARENT_SCOPE)
endfunction()

if(CPACK_GENERATOR STREQUAL "DEB")
    foreach(component IN LISTS CPACK_COMPONENTS_ALL)
        string(TOUPPER "${component}" upper)
        nimbo_depends("${nimboProgram_${upper}}" depends)
        set(CPACK_DEBIAN_${upper}_PACKAGE_DEPENDS "${depends}")
        message(STATUS "${component}: Depends: ${depends}")
    endforeach()
endif()
