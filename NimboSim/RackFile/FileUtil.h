// File operations of the rack file: read, atomic replace, exclusive lock.
#pragma once

#include "Kernel/Fd.h"

#include <filesystem>
#include <string>
#include <string_view>

namespace nimbosim
{

// The whole file; throws RackError ("path: reason") when it cannot be read.
std::string readTextFile(const std::filesystem::path& path);

// Replaces the file with text so that a reader sees either the old or the
// new content, even across a crash: a temporary file in the same directory,
// fsync, rename over the file, fsync of the directory. Throws RackError.
void writeFileAtomically(const std::filesystem::path& path, std::string_view text);

// Holds flock(LOCK_EX) on "<file>.lock" for its lifetime. The lock file stays
// behind: removing it would let two holders lock different files.
class FileLock
{
public:
    // Throws RackInUseError when another holder has it, RackError when the
    // lock file cannot be made.
    explicit FileLock(const std::filesystem::path& file);

    static std::filesystem::path lockPathOf(const std::filesystem::path& file);

private:
    UniqueFd m_fd;
};

}  // namespace nimbosim
