// Test devices and data: a disk in memory that counts and records what reaches it and
// fails on request.
#pragma once
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <utility>
#include <vector>
#include "api/rwblock.h"
#include "job.h"

namespace itetest {

// Reproducible pseudo-random bytes.
inline std::vector<uint8_t> Bytes(size_t n, unsigned seed) {
    const std::string s = testsupport::Pattern(n, seed);
    return std::vector<uint8_t>(s.begin(), s.end());
}

class MemDisk : public api::IDeviceRWBlock {
public:
    MemDisk(uint64_t size, uint32_t sectorSize = 512, uint8_t fill = 0) : data(size, fill), sector(sectorSize) {}

    bool IsReadOnly() override { return false; }
    uint32_t GetSectorSize() override { return sector; }
    uint64_t GetSize() override { return data.size(); }
    api::status_t Discard(const uint64_t* offset, const uint64_t* length, uint32_t) override {
        discards.emplace_back(*offset, *length);
        return discardAnswer;
    }
    api::status_t ReadBytes(const uint64_t* offset, void* buffer, uint64_t length, uint32_t) override {
        ++readCalls;
        reads.emplace_back(*offset, length);
        if (failReads) return api::ERR_READ;
        if (!buffer) return api::OK;
        if (length > data.size() || *offset > data.size() - length) return api::ERR_INVALIDARG;
        std::memcpy(buffer, data.data() + *offset, length);
        return api::OK;
    }
    api::status_t WriteBytes(const uint64_t* offset, const void* buffer, uint64_t length, uint32_t) override {
        ++writeCalls;
        if (failWrites || (failWriteAfter >= 0 && writeCalls > failWriteAfter)) return api::ERR_WRITE;
        if (length > data.size() || *offset > data.size() - length) return api::ERR_INVALIDARG;
        writes.emplace_back(*offset, length);
        if (buffer) std::memcpy(data.data() + *offset, buffer, length);
        else std::memset(data.data() + *offset, 0, length);
        return api::OK;
    }
    api::status_t Flush() override {
        ++flushes;
        return api::OK;
    }
    // Answers only RWIOCTL_IS_CACHED (0), as the system's own disks do.
    api::status_t IoControl(uint64_t code, const void*, uint64_t, void* out, uint64_t outSize,
                            uint64_t* returned) override {
        lastIoctl = code;
        if (code != api::RWIOCTL_IS_CACHED) return api::ERR_NOTSUPPORTED;
        if (!out || outSize < 1) return api::ERR_INVALIDARG;
        *static_cast<uint8_t*>(out) = 0;
        if (returned) *returned = 1;
        return api::OK;
    }
    api::status_t Close() override { return api::OK; }
    void Release() override { ++released; }

    std::vector<uint8_t> data;
    uint32_t sector;
    int readCalls = 0, writeCalls = 0, released = 0;
    int failWriteAfter = -1;
    bool failReads = false, failWrites = false;
    uint64_t lastIoctl = 0;
    api::status_t discardAnswer = api::OK;
    std::vector<std::pair<uint64_t, uint64_t>> reads, writes, discards;
    uint32_t flushes = 0;
};

// The bytes of a disk that every run of a test starts afresh from the same
// image at the same offset, kept between the runs: a run puts back only what
// the last one wrote (a fresh disk of this size, zeroed page by page, costs
// more than the run under the sanitizers).
class RerunBytes {
public:
    // Gives disk the image at `at` in otherwise zero bytes, size in all.
    void Lay(MemDisk* disk, const std::vector<uint8_t>& image, uint64_t at, uint64_t size) {
        if (m_bytes.size() != size || m_image != &image || m_at != at) {
            m_bytes.assign(size, 0);
            std::memcpy(m_bytes.data() + at, image.data(), image.size());
            m_image = &image;
            m_at = at;
        } else {
            for (const auto& [offset, length] : m_written) {
                std::memset(m_bytes.data() + offset, 0, length);
                const uint64_t from = std::max(offset, at), to = std::min(offset + length, at + image.size());
                if (from < to) std::memcpy(m_bytes.data() + from, image.data() + (from - at), to - from);
            }
        }
        m_written.clear();
        disk->data = std::move(m_bytes);
        disk->writes.clear();
    }
    // Takes the bytes back after the run: they hold until the next Lay.
    const std::vector<uint8_t>& Keep(MemDisk* disk) {
        m_written = std::move(disk->writes);
        m_bytes = std::move(disk->data);
        return m_bytes;
    }

private:
    std::vector<uint8_t> m_bytes;
    std::vector<std::pair<uint64_t, uint64_t>> m_written;
    const std::vector<uint8_t>* m_image = nullptr;
    uint64_t m_at = 0;
};

} // namespace itetest
