// File operations of the rack file: read, atomic replace, exclusive lock.
#pragma once

#include "Json/RackError.h"
#include "Kernel/Fd.h"

#include <sys/types.h>

#include <filesystem>
#include <string>
#include <string_view>
#include <utility>

namespace nimbosim
{

// Another rack object (in this or another process) holds the file.
class RackInUseError : public RackError
{
public:
    explicit RackInUseError(const std::string& path) : RackError(path + " is in use by another process") {}
};

// The whole file; throws RackError ("path: reason") when it cannot be read
// or is not a regular file (a FIFO would block the reader for ever).
std::string readTextFile(const std::filesystem::path& path);

// Replaces the file with text so that a reader sees either the old or the
// new content, whenever the writing process is killed: the text goes to a
// temporary file in the same directory that is renamed over the file. A
// symbolic link stays and the file it names is replaced, keeping its
// permissions and owner. What this survives
// is a killed process, not a power cut: there is no fsync. Throws RackError.
void writeFileAtomically(const std::filesystem::path& path, std::string_view text);

// The file a path names through symbolic links, whether it exists or not
// (the file a link to a missing file would create). Throws RackError for a
// loop of links.
std::filesystem::path resolvedPath(const std::filesystem::path& path);

// Whether both paths name one existing file (device and inode, through links).
bool isSameFile(const std::filesystem::path& a, const std::filesystem::path& b);

// Throws RackError unless the runner may replace the existing file: it has
// a write permission for the runner (for root: any write bit), belongs to
// the runner (root's replacements keep the owner) and its directory may be
// written.
void checkReplaceable(const std::filesystem::path& path);

// Removes what a writer killed during writeFileAtomically left next to the
// file. Called under the file's lock.
void removeStaleTemporaries(const std::filesystem::path& path);

// Replaces one file's text again and again, with the guarantee of
// writeFileAtomically at a fraction of its cost: the text goes into a spare
// copy next to the file (the temporary name, holding the version before the
// last), which then changes places with the file in one step
// (renameat2 with RENAME_EXCHANGE). No file is made or deleted per
// replacement, so a file system has nothing to allocate, free or flush; the
// spare stays until removeSpare() or the end of the replacer. Where the
// file is not a regular file or the file system cannot exchange, it does
// what writeFileAtomically does. A file the runner may not replace (see
// checkReplaceable) is left as it is. The holder has the file's lock.
class FileReplacer
{
public:
    explicit FileReplacer(std::filesystem::path path) : m_path(std::move(path)) {}
    FileReplacer(const FileReplacer&) = delete;
    FileReplacer& operator=(const FileReplacer&) = delete;
    FileReplacer(FileReplacer&& other) noexcept
        : m_path(std::move(other.m_path)), m_target(std::move(other.m_target)), m_spare(std::move(other.m_spare)),
          m_sparePath(std::exchange(other.m_sparePath, {})), m_spareSize(other.m_spareSize),
          m_spareMode(other.m_spareMode), m_canExchange(other.m_canExchange)
    {
    }
    ~FileReplacer() { removeSpare(); }

    // Throws RackError, leaving the file as it was and no spare.
    void replace(std::string_view text);
    void removeSpare();

private:
    static constexpr mode_t kUnknownMode = static_cast<mode_t>(-1);

    // The spare under the temporary name, ready to be written: the version
    // before the last when it can be reused, else a new file.
    void openSpare(const std::filesystem::path& temporary);

    std::filesystem::path m_path;
    std::filesystem::path m_target;     // the file m_path names, through links; found once
    UniqueFd m_spare;
    std::filesystem::path m_sparePath;  // empty: no spare of ours there
    // What the spare holds, so that it is cut and given the file's
    // permissions only when that changes anything.
    std::size_t m_spareSize = 0;
    mode_t m_spareMode = kUnknownMode;
    bool m_canExchange = true;
};

// Holds flock(LOCK_EX) on "<file>.lock" for its lifetime. The lock file stays
// behind: removing it would let two holders lock different files.
class FileLock
{
public:
    // Throws RackInUseError when another holder has it, RackError when the
    // lock file cannot be made.
    explicit FileLock(const std::filesystem::path& file);

    // "<file>.lock" beside the file the path names through links.
    static std::filesystem::path lockPathOf(const std::filesystem::path& file);

private:
    UniqueFd m_fd;
};

}  // namespace nimbosim
