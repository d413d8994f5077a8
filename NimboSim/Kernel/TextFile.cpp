/*
 * Serves a text as a read-only file: each open calls the node's content function and hands the
 * result to a new file, whose reads and seeks share one position.
 */
#include "Kernel/TextFile.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>
#include <memory>

namespace nimbosim
{

ssize_t TextFile::read(std::span<std::byte> buffer, IoCall&)
{
    const auto size = static_cast<off_t>(m_text.size());
    // A seek may have gone past the end; that reads as end of file and keeps the subtraction below
    // from going negative.
    if (m_position >= size)
    {
        return 0;
    }
    const auto count = std::min(buffer.size(), static_cast<std::size_t>(size - m_position));
    std::memcpy(buffer.data(), m_text.data() + m_position, count);
    m_position += static_cast<off_t>(count);
    return static_cast<ssize_t>(count);
}

off_t TextFile::lseek(off_t offset, int whence)
{
    off_t base = 0;
    switch (whence)
    {
    case SEEK_SET:
        base = 0;
        break;
    case SEEK_CUR:
        base = m_position;
        break;
    case SEEK_END:
        base = static_cast<off_t>(m_text.size());
        break;
    default:
        return -EINVAL;
    }
    // The upper bound is tested by subtraction because adding first could overflow. From position
    // 5, an offset of -8 would give -3 and is refused.
    if ((offset < 0 && base + offset < 0) || (offset > 0 && base > std::numeric_limits<off_t>::max() - offset))
    {
        return -EINVAL;
    }
    m_position = base + offset;
    return m_position;
}

OpenResult TextNode::open(std::string_view, int flags)
{
    if ((flags & O_ACCMODE) != O_RDONLY)
    {
        return OpenResult::failed(EACCES);
    }
    return {std::make_unique<TextFile>(flags, m_content())};
}

}  // namespace nimbosim
