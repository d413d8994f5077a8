// A folder of its own for one test, removed with its contents afterwards.
#pragma once

#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace nimbotest
{
// Owns one uniquely named folder from construction to destruction. It cannot be copied, since two
// owners would both remove the same folder.
class TempDir
{
public:
    TempDir()
    {
        const char* base = std::getenv("TMPDIR");
        // An unset or empty TMPDIR falls back to /tmp. mkdtemp() replaces the six X in place, so
        // pattern holds the real path afterwards.
        std::string pattern = std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/nimbotest.XXXXXX";
        if (::mkdtemp(pattern.data()) == nullptr)
        {
            throw std::runtime_error("mkdtemp failed");
        }
        m_path = pattern;
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    ~TempDir()
    {
        // The error_code overload reports a failed removal without a filesystem_error, which must
        // not escape a destructor.
        std::error_code ignored;
        std::filesystem::remove_all(m_path, ignored);
    }

    const std::string& path() const { return m_path; }
    std::string file(std::string_view name) const { return m_path + "/" + std::string(name); }
    std::filesystem::path operator/(std::string_view name) const { return std::filesystem::path(m_path) / name; }

    // The names in the folder, sorted.
    std::vector<std::string> names() const { return names(m_path); }
    static std::vector<std::string> names(const std::filesystem::path& folder)
    {
        std::vector<std::string> found;
        for (const auto& entry : std::filesystem::directory_iterator(folder))
        {
            found.push_back(entry.path().filename().string());
        }
        // Directory iteration has no specified order; sorting lets tests compare the list
        // directly.
        std::sort(found.begin(), found.end());
        return found;
    }

private:
    std::string m_path;
};
}  // namespace nimbotest
