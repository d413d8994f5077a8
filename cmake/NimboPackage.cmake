# What the build installs, and its Debian packages (cpack, DEB generator):
# nimboboard, the program for the Pi, from a 32-bit or 64-bit ARM build, and
# nimboboardsim, the program on the virtual rack, from every build that has it.
# The version of both is the project's.

set(nimboManDir "${PROJECT_BINARY_DIR}/docs/man")
set(nimboCopyright "${PROJECT_SOURCE_DIR}/docs/copyright")

# A package's documents sit side by side in its doc folder, so the README's
# links into docs/ are made to point beside it there; both packages ship the
# rack's document, which the README links.
set(nimboInstalledReadme "${PROJECT_BINARY_DIR}/doc/README.md")
file(READ "${PROJECT_SOURCE_DIR}/README.md" nimboReadme)
string(REPLACE "](docs/" "](" nimboReadme "${nimboReadme}")
file(WRITE "${nimboInstalledReadme}" "${nimboReadme}")
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${PROJECT_SOURCE_DIR}/README.md")
set(nimboDocuments "${nimboInstalledReadme}" "${PROJECT_SOURCE_DIR}/docs/rack.md" "${nimboCopyright}")

install(TARGETS NimboBoard RUNTIME DESTINATION bin COMPONENT NimboBoard)
install(FILES "${nimboManDir}/NimboBoard.1.gz" DESTINATION share/man/man1 COMPONENT NimboBoard)
install(FILES ${nimboDocuments} DESTINATION share/doc/nimboboard COMPONENT NimboBoard)
if(NIMBO_BUILD_SIM)
    install(TARGETS NimboBoardSim RUNTIME DESTINATION bin COMPONENT NimboBoardSim)
    install(FILES "${nimboManDir}/NimboBoardSim.1.gz" DESTINATION share/man/man1 COMPONENT NimboBoardSim)
    install(FILES ${nimboDocuments} DESTINATION share/doc/nimboboardsim COMPONENT NimboBoardSim)
    # The rack for any program: the launcher and the library it preloads.
    install(TARGETS NimboRack RUNTIME DESTINATION bin COMPONENT NimboBoardSim)
    install(TARGETS NimboRackPreload LIBRARY DESTINATION "${NIMBO_RACK_LIBRARY_DIR}" COMPONENT NimboBoardSim)
    install(FILES "${nimboManDir}/NimboRack.1.gz" DESTINATION share/man/man1 COMPONENT NimboBoardSim)
endif()

# The ARM architecture the compiler builds for (its __ARM_ARCH), empty for
# any other processor; nimboArm64 for the 64-bit one. The description of the
# Pi's package says which Pis it runs on.
separate_arguments(nimboCxxFlags UNIX_COMMAND "${CMAKE_CXX_FLAGS}")
execute_process(COMMAND ${CMAKE_CXX_COMPILER} ${nimboCxxFlags} -dM -E -x c++ /dev/null
    OUTPUT_VARIABLE nimboPredefined ERROR_QUIET)
set(nimboArmArch "")
set(nimboArm64 OFF)
if(nimboPredefined MATCHES "#define __ARM_ARCH ([0-9]+)")
    set(nimboArmArch "${CMAKE_MATCH_1}")
    if(nimboPredefined MATCHES "#define __aarch64__ ")
        set(nimboArm64 ON)
    endif()
endif()

set(CPACK_COMPONENTS_ALL "")
if(nimboArmArch)
    list(APPEND CPACK_COMPONENTS_ALL NimboBoard)
endif()
if(NIMBO_BUILD_SIM)
    list(APPEND CPACK_COMPONENTS_ALL NimboBoardSim)
endif()

set(nimboSummary "utility for the Nimbo add-on boards of a Raspberry Pi")
set(nimboAbout
    "NimboBoard talks to the Nimbo add-on boards (up to sixteen) over the Pi's I2C bus:"
    "it finds them and shows their identity, configures how each board decodes the"
    "Pi's SPI chip selects and which GPIOs carry its interrupts, assigns clash-free"
    "sub-addresses and reports clashes, from its command line or keyboard menus.")
list(JOIN nimboAbout "\n" nimboAbout)
if(nimboArm64)
    set(nimboPis
        "This build is for 64-bit Raspberry Pi OS (arm64, ARMv8-A): it runs on the\n"
        "Pi 3, 4 and 400, the Compute Modules 3, 4 and 5, the Zero 2 W, and every\n"
        "Pi 5 and Pi 500. Under 32-bit Raspberry Pi OS install the armhf package.")
elseif(nimboArmArch GREATER_EQUAL 7)
    set(nimboPis
        "This build is for Debian's armhf baseline (ARMv7-A, Thumb-2, VFPv3-D16):\n"
        "it runs under 32-bit Raspberry Pi OS on the Pi 2, 3 and 4 families and the\n"
        "Zero 2 W. It does not run on the ARMv6 Pi 1, Zero and Zero W: for those, build\n"
        "the package on the Pi itself (the README says how).")
else()
    set(nimboPis
        "This build is for ARMv6 with VFP, as Raspberry Pi OS's own compiler builds:\n"
        "it runs under 32-bit Raspberry Pi OS on every Pi, the Pi 1, Zero and Zero W\n"
        "included.")
endif()
string(CONCAT nimboPis ${nimboPis})

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME nimboboard)
set(CPACK_PACKAGE_VENDOR "Torvane")
set(CPACK_PACKAGE_CONTACT "Torvane")
set(CPACK_PACKAGE_VERSION "${PROJECT_VERSION}")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_GROUPING IGNORE)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION electronics)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
if(CMAKE_CROSSCOMPILING)
    # A native build takes the machine's own architecture (dpkg --print-architecture).
    set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE "${NIMBO_DEBIAN_ARCHITECTURE}")
endif()
set(CPACK_DEBIAN_NIMBOBOARD_PACKAGE_NAME nimboboard)
set(CPACK_DEBIAN_NIMBOBOARD_DESCRIPTION "${nimboSummary}\n${nimboAbout}\n\n${nimboPis}")
set(CPACK_DEBIAN_NIMBOBOARDSIM_PACKAGE_NAME nimboboardsim)
set(CPACK_DEBIAN_NIMBOBOARDSIM_DESCRIPTION
    "NimboBoard on a virtual rack of Nimbo boards, to try it without a Pi\n"
    "NimboBoardSim is NimboBoard linked against a simulated Raspberry Pi with Nimbo\n"
    "boards on its I2C bus, described by a JSON rack file that also keeps what the\n"
    "program writes to the boards. It takes the command line of NimboBoard, and can\n"
    "trace every bus transaction.\n\n${nimboAbout}")
string(CONCAT CPACK_DEBIAN_NIMBOBOARDSIM_DESCRIPTION ${CPACK_DEBIAN_NIMBOBOARDSIM_DESCRIPTION})

# Depends are measured on the built programs when cpack runs.
set(nimboPrograms "set(nimboProgram_NIMBOBOARD \"$<TARGET_FILE:NimboBoard>\")\n")
if(NIMBO_BUILD_SIM)
    string(APPEND nimboPrograms "set(nimboProgram_NIMBOBOARDSIM \"$<TARGET_FILE:NimboBoardSim>\")\n")
endif()
file(GENERATE OUTPUT "${PROJECT_BINARY_DIR}/NimboPackagePrograms.cmake" CONTENT "${nimboPrograms}")
set(CPACK_NIMBO_PROGRAMS_FILE "${PROJECT_BINARY_DIR}/NimboPackagePrograms.cmake")
if(NOT CMAKE_READELF)
    find_program(CMAKE_READELF readelf REQUIRED)
endif()
set(CPACK_NIMBO_READELF "${CMAKE_READELF}")
set(CPACK_PROJECT_CONFIG_FILE "${PROJECT_SOURCE_DIR}/cmake/NimboPackageDepends.cmake")

include(CPack)
