/*
 * Builds an image under a temporary name and tracks which container blocks are taken. Create opens
 * and sizes the ".partial" file, writes go through WriteAt, and Finish syncs, closes and renames
 * it. If Create or Finish fails, or the object is destroyed earlier, Abandon removes the partial
 * file.
 */
#include "image.h"
#include <fcntl.h>
#include <unistd.h>
#include <cstdio>
#include <cstring>

namespace apfswriter {

ImageFile::~ImageFile() { Abandon(); }

bool ImageFile::Create(const std::string& path, uint64_t size, std::string* error) {
    m_path = path + ".partial";
    m_fd = ::open(m_path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (m_fd < 0 || ::ftruncate(m_fd, static_cast<off_t>(size)) != 0) {
        *error = "cannot create " + m_path + ": " + std::strerror(errno);
        Abandon();
        return false;
    }
    return true;
}

bool ImageFile::WriteAt(uint64_t offset, const void* data, size_t length) {
    const char* p = static_cast<const char*>(data);
    while (length > 0) {
        // pwrite may store less than asked, so the loop goes on from where it stopped.
        ssize_t n = ::pwrite(m_fd, p, length, static_cast<off_t>(offset));
        if (n <= 0) return false;
        p += n;
        offset += static_cast<uint64_t>(n);
        length -= static_cast<size_t>(n);
    }
    return true;
}

bool ImageFile::WriteBlocks(uint64_t block, const void* data, size_t length) {
    return WriteAt(m_base + block * kBlockSize, data, length);
}

bool ImageFile::Finish(const std::string& finalPath, std::string* error) {
    if (::fsync(m_fd) != 0 || ::close(m_fd) != 0) {
        m_fd = -1;
        *error = "cannot write " + m_path;
        Abandon();
        return false;
    }
    m_fd = -1;
    if (::rename(m_path.c_str(), finalPath.c_str()) != 0) {
        *error = "cannot rename " + m_path + " to " + finalPath;
        Abandon();
        return false;
    }
    // Leaves the destructor's Abandon nothing to unlink.
    m_path.clear();
    return true;
}

void ImageFile::Abandon() {
    if (m_fd >= 0) ::close(m_fd);
    m_fd = -1;
    if (!m_path.empty()) ::unlink(m_path.c_str());
    m_path.clear();
}

bool Allocator::Take(uint64_t n, uint64_t* first) {
    // The cursor does not consult the bitmap, so blocks marked ahead of it must be passed with
    // Skip.
    if (m_next + n > m_count) return false;
    *first = m_next;
    MarkUsed(m_next, n);
    m_next += n;
    return true;
}

void Allocator::MarkUsed(uint64_t first, uint64_t n) {
    for (uint64_t b = first; b < first + n; ++b) {
        // Whole bytes are filled at once: for first 6 and n 12, blocks 8 to 15 go together and 6,
        // 7, 16 and 17 singly. Only clear bits are counted, so marking twice keeps m_used right.
        if (b % 8 == 0 && b + 8 <= first + n) {
            for (int k = 0; k < 8; ++k) m_used += !(m_bits[b / 8] >> k & 1);
            m_bits[b / 8] = 0xFF;
            b += 7;
            continue;
        }
        if (!IsUsed(b)) {
            m_bits[b / 8] |= static_cast<uint8_t>(1u << (b % 8));
            ++m_used;
        }
    }
}

} // namespace apfswriter
