# The virtual rack's sources spend half their compile time parsing the
# standard headers; one precompiled header of those serves them all.
if(TARGET NimboSimRack)
    target_precompile_headers(NimboSimRack PRIVATE
        <algorithm> <array> <chrono> <condition_variable> <cstdint> <filesystem> <functional> <map>
        <memory> <mutex> <optional> <span> <string> <string_view> <vector>)
endif()
