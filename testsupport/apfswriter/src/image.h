// The output file and the block allocator shared by the container and its
// volumes while an image is being made.
#pragma once
#include <cstdint>
#include <string>
#include <vector>
#include "ondisk.h"

namespace apfswriter {

class ImageFile {
public:
    ~ImageFile();
    bool Create(const std::string& path, uint64_t size, std::string* error);
    void SetContainerOffset(uint64_t bytes) { m_base = bytes; }
    // Container blocks; bytes at the image start for the partition table.
    bool WriteBlocks(uint64_t block, const void* data, size_t length);
    bool WriteAt(uint64_t byteOffset, const void* data, size_t length);
    bool Finish(const std::string& finalPath, std::string* error);
    void Abandon();

private:
    int m_fd = -1;
    std::string m_path;
    uint64_t m_base = 0;
};

// Hands out blocks from a cursor and records them in a bitmap of the
// container (bit n for block n, least significant bit first).
class Allocator {
public:
    explicit Allocator(uint64_t blockCount) : m_count(blockCount), m_bits((blockCount + 7) / 8) {}
    bool Take(uint64_t n, uint64_t* first);
    void Skip(uint64_t n) { m_next += n; }
    void MarkUsed(uint64_t first, uint64_t n);
    bool IsUsed(uint64_t b) const { return m_bits[b / 8] >> (b % 8) & 1; }
    uint64_t Count() const { return m_count; }
    uint64_t Used() const { return m_used; }
    const std::vector<uint8_t>& Bits() const { return m_bits; }

private:
    uint64_t m_count, m_next = 0, m_used = 0;
    std::vector<uint8_t> m_bits;
};

} // namespace apfswriter
