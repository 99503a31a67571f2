// A block device over memory (a vector, or zeroed pages taken as touched), a
// read-only image file, a private copy of an image file or another device
// (passed through) that records every read and write (offset, length), also
// in one ordered list, can fail writes from a given one on (optionally
// tearing the first failing one: a device cut mid-request keeps a prefix of
// it), and accepts or refuses discards.
#pragma once
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>
#include <cstring>
#include <string>
#include <utility>
#include <vector>
#include "api/rwblock.h"

namespace testsupport {

class ImageDevice final : public api::IDeviceRWBlock {
public:
    using Bytes = std::vector<uint8_t>;

    explicit ImageDevice(Bytes bytes, uint32_t sectorSize = 512) : m_mem(std::move(bytes)), m_sectorSize(sectorSize) {}
    ImageDevice(const std::string& path, uint32_t sectorSize = 512) : m_sectorSize(sectorSize) {
        m_fd = ::open(path.c_str(), O_RDONLY);
        if (m_fd >= 0) m_fileSize = static_cast<uint64_t>(::lseek(m_fd, 0, SEEK_END));
    }
    // Writable, over a private mapping of the file: the file never changes, and
    // a large image costs only the pages the test touches, not a load.
    struct PrivateCopy {};
    ImageDevice(PrivateCopy, const std::string& path, uint32_t sectorSize = 512) : m_sectorSize(sectorSize) {
        const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) return;
        const off_t size = ::lseek(fd, 0, SEEK_END);
        if (size > 0) {
            void* map = ::mmap(nullptr, size_t(size), PROT_READ | PROT_WRITE, MAP_PRIVATE, fd, 0);
            if (map != MAP_FAILED) {
                m_map = static_cast<uint8_t*>(map);
                m_mapSize = uint64_t(size);
            }
        }
        ::close(fd);
    }
    // Writable memory of `bytes` reading as zeros until written: pages are
    // taken only as they are touched, so a large volume costs what is used.
    struct Zeroed {};
    ImageDevice(Zeroed, uint64_t bytes, uint32_t sectorSize = 512) : m_sectorSize(sectorSize) {
        void* map = ::mmap(nullptr, size_t(bytes), PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE,
                           -1, 0);
        if (bytes && map != MAP_FAILED) {
            m_map = static_cast<uint8_t*>(map);
            m_mapSize = bytes;
        }
    }
    // Passes every transfer through to inner (not owned) after recording it.
    explicit ImageDevice(api::IDeviceRWBlock* inner) : m_inner(inner), m_sectorSize(inner->GetSectorSize()) {}
    ~ImageDevice() {
        if (m_fd >= 0) ::close(m_fd);
        if (m_map) ::munmap(m_map, m_mapSize);
    }
    ImageDevice(const ImageDevice&) = delete;
    ImageDevice& operator=(const ImageDevice&) = delete;
    bool Ok() const { return m_inner || m_fd >= 0 || m_map || !m_mem.empty(); }
    Bytes& Memory() { return m_mem; }

    std::vector<std::pair<uint64_t, uint64_t>> reads, writes;
    struct Op {
        bool write;
        uint64_t offset, length;
    };
    std::vector<Op> ops; // reads and writes in the order they came
    bool readOnly = false;
    api::status_t failWrites = api::OK;
    int failFromWrite = -1; // writes after this many (counted in writes) fail
    int failOnlyWrite = -1; // the write of this index (counted in writes) fails, no other
    // The first write failing through failFromWrite stores its first half
    // (whole sectors) before it fails, as a cut inside a request leaves it.
    bool tearFailingWrite = false;

    bool IsReadOnly() override { return readOnly || (m_inner && m_inner->IsReadOnly()); }
    uint32_t GetSectorSize() override { return m_sectorSize; }
    uint64_t GetSize() override {
        return m_inner ? m_inner->GetSize() : m_fd >= 0 ? m_fileSize : m_map ? m_mapSize : m_mem.size();
    }
    bool acceptDiscards = false; // else every discard is refused
    std::vector<std::pair<uint64_t, uint64_t>> discards;
    size_t refusedDiscards = 0;
    api::status_t Discard(const uint64_t* offset, const uint64_t* length, uint32_t) override {
        if (!acceptDiscards) {
            ++refusedDiscards;
            return api::ERR_NOTSUPPORTED;
        }
        discards.emplace_back(*offset, *length);
        return api::OK;
    }
    api::status_t ReadBytes(const uint64_t* offset, void* buffer, uint64_t length, uint32_t flags) override {
        reads.emplace_back(*offset, length);
        ops.push_back({false, *offset, length});
        if (m_inner) return m_inner->ReadBytes(offset, buffer, length, flags);
        if (*offset > GetSize() || length > GetSize() - *offset || !buffer) return api::ERR_READ;
        if (m_fd < 0) {
            std::memcpy(buffer, Data() + *offset, length);
            return api::OK;
        }
        return ::pread(m_fd, buffer, length, static_cast<off_t>(*offset)) == static_cast<ssize_t>(length)
                   ? api::OK
                   : api::ERR_READ;
    }
    api::status_t WriteBytes(const uint64_t* offset, const void* buffer, uint64_t length, uint32_t flags) override {
        writes.emplace_back(*offset, length);
        ops.push_back({true, *offset, length});
        if (failWrites) return failWrites;
        if (failFromWrite >= 0 && writes.size() > size_t(failFromWrite)) {
            const uint64_t torn = length / 2 / m_sectorSize * m_sectorSize;
            if (tearFailingWrite && writes.size() == size_t(failFromWrite) + 1 && torn)
                (void)Store(offset, buffer, torn, flags);
            return api::ERR_WRITE;
        }
        if (failOnlyWrite >= 0 && writes.size() == size_t(failOnlyWrite) + 1) return api::ERR_WRITE;
        return Store(offset, buffer, length, flags);
    }
    std::vector<size_t> flushes; // the count of writes at each flush
    api::status_t Flush() override {
        flushes.push_back(writes.size());
        return api::OK;
    }
    api::status_t IoControl(uint64_t, const void*, uint64_t, void*, uint64_t, uint64_t*) override {
        return api::ERR_NOTSUPPORTED;
    }
    api::status_t Close() override { return api::OK; }
    void Release() override {}

private:
    uint8_t* Data() { return m_map ? m_map : m_mem.data(); }
    api::status_t Store(const uint64_t* offset, const void* buffer, uint64_t length, uint32_t flags) {
        if (m_inner) return m_inner->WriteBytes(offset, buffer, length, flags);
        if (m_fd >= 0 || *offset > GetSize() || length > GetSize() - *offset) return api::ERR_WRITE;
        if (flags & api::RW_FLAG_ZERO)
            std::memset(Data() + *offset, 0, length);
        else if (buffer)
            std::memcpy(Data() + *offset, buffer, length);
        else
            return api::ERR_INVALIDARG;
        return api::OK;
    }

    api::IDeviceRWBlock* m_inner = nullptr;
    Bytes m_mem;
    uint8_t* m_map = nullptr;
    uint64_t m_mapSize = 0;
    int m_fd = -1;
    uint64_t m_fileSize = 0;
    uint32_t m_sectorSize;
};

} // namespace testsupport
