// Read-only text files such as /proc/cpuinfo: the text is fixed when the file
// is opened, as the kernel's seq files do for a small file read in one go.
#pragma once

#include "Kernel/DeviceFile.h"

#include <functional>
#include <string>

namespace nimbosim
{

class TextFile final : public OpenFile
{
public:
    TextFile(int flags, std::string text) : OpenFile(flags), m_text(std::move(text)) {}

    ssize_t read(std::span<std::byte> buffer, IoCall& call) override;
    off_t lseek(off_t offset, int whence) override;

private:
    std::string m_text;
    off_t m_position = 0;
};

// A node whose content is made at each open. Opening it for writing fails
// with EACCES, as for a file of mode 0444.
class TextNode final : public DeviceNode
{
public:
    explicit TextNode(std::function<std::string()> content) : m_content(std::move(content)) {}

    OpenResult open(std::string_view path, int flags) override;

private:
    std::function<std::string()> m_content;
};

}  // namespace nimbosim
