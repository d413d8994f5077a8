// File operations of the rack file: read, atomic replace, exclusive lock.
#pragma once

#include "Kernel/Fd.h"

#include <filesystem>
#include <string>
#include <string_view>

namespace nimbosim
{

// The whole file; throws RackError ("path: reason") when it cannot be read
// or is not a regular file (a FIFO would block the reader for ever).
std::string readTextFile(const std::filesystem::path& path);

// Replaces the file with text so that a reader sees either the old or the
// new content, whenever the writing process is killed: the text goes to a
// temporary file in the same directory that is renamed over the file. A
// symbolic link stays and the file it names is replaced. What this survives
// is a killed process, not a power cut: there is no fsync. Throws RackError.
void writeFileAtomically(const std::filesystem::path& path, std::string_view text);

// Removes what a writer killed during writeFileAtomically left next to the
// file. Called under the file's lock.
void removeStaleTemporaries(const std::filesystem::path& path);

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
