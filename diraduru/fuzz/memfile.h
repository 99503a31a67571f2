// An image file held in memory for the fuzz targets: no file service, a
// fixed path and a size cap so that writes cannot grow it without bound.
#pragma once
#include <algorithm>
#include <cstring>
#include <string>
#include <vector>
#include "diraduru/imfile.h"

namespace imfuzz {

class MemFile final : public diraduru::IMultiPartFile {
public:
    // Copies the input, so writes never touch the caller's bytes. A null pointer with size 0 gives
    // an empty file.
    MemFile(const uint8_t* data, size_t size, std::string path) : m_data(data, data + size), m_path(std::move(path)) {}
    static constexpr uint64_t kCap = 64ull << 20;

    api::status_t Close() override {
        // The object must come from new and is gone after this call, so no member may be used past
        // this point.
        delete this;
        return api::OK;
    }
    api::status_t GetSize(uint64_t* size) override {
        *size = m_data.size();
        return api::OK;
    }
    api::status_t SetSize(const uint64_t* size) override {
        // A size of exactly kCap is accepted. Growing fills the new bytes with zeros and shrinking
        // drops the tail.
        if (*size > kCap) return api::ERR_NOSPACE;
        m_data.resize(*size);
        return api::OK;
    }
    api::status_t Read(const uint64_t* offset, void* buffer, uint64_t length) override {
        return ReadEx(offset, buffer, length, nullptr, 0);
    }
    api::status_t ReadEx(const uint64_t* offset, void* buffer, uint64_t length, uint64_t* done,
                         uint32_t flags) override {
        // Cleared before the range check, so a failed read reports 0 bytes.
        if (done) *done = 0;
        // Reads are all or nothing. Comparing length with what remains avoids an overflowing
        // offset + length: in a 1000-byte file, offset 900 with length 101 fails as only 100
        // remain, while offset 1000 with length 0 succeeds.
        if (*offset > m_data.size() || length > m_data.size() - *offset) return api::ERR_READ;
        // A prefetch does the range check but copies nothing, which lets Prefetch pass a null
        // buffer.
        if (!(flags & api::FILE_FLAG_PREFETCH)) std::memcpy(buffer, m_data.data() + *offset, length);
        if (done) *done = length;
        return api::OK;
    }
    api::status_t Prefetch(const uint64_t* offset, uint64_t length, uint32_t flags) override {
        return ReadEx(offset, nullptr, length, nullptr, flags | api::FILE_FLAG_PREFETCH);
    }
    api::status_t Write(const uint64_t* offset, const void* buffer, uint64_t length) override {
        return WriteEx(offset, buffer, length, nullptr, 0);
    }
    api::status_t WriteEx(const uint64_t* offset, const void* buffer, uint64_t length, uint64_t* done,
                          uint32_t flags) override {
        if (done) *done = 0;
        // Checked before any resize, so a refused write leaves the contents as they were. It also
        // keeps the sums below from overflowing.
        if (*offset > kCap || length > kCap - *offset) return api::ERR_NOSPACE;
        // A write past the end grows the file, and resize fills the gap before the offset with
        // zeros.
        if (m_data.size() < *offset + length) m_data.resize(*offset + length);
        // With the zero flag the buffer is not read, so Zero can pass null.
        if (flags & api::FILE_FLAG_ZERO) std::memset(m_data.data() + *offset, 0, length);
        else std::memcpy(m_data.data() + *offset, buffer, length);
        if (done) *done = length;
        return api::OK;
    }
    api::status_t Zero(const uint64_t* offset, uint64_t length) override {
        return WriteEx(offset, nullptr, length, nullptr, api::FILE_FLAG_ZERO);
    }
    api::status_t Flush() override { return api::OK; }
    api::status_t GetTimes(uint64_t* c, uint64_t* m, uint64_t* a) override {
        if (c) *c = 0;
        if (m) *m = 0;
        if (a) *a = 0;
        return api::OK;
    }
    api::status_t GetInfo(api::FileInformation*) override { return api::ERR_NOTSUPPORTED; }
    // The file is a single part already, so the naming callback is not called and the count is 1.
    api::status_t OpenAllParts(diraduru::ImPartNameFn, uint32_t* count) override {
        if (count) *count = 1;
        return api::OK;
    }
    void DropLastParts(uint32_t) override {}
    uint32_t GetPartCount() override { return 1; }
    // Part 0 is the only one with a path. The pointer belongs to m_path and ends with Close.
    const char* GetPartPath(uint32_t n) override { return n == 0 ? m_path.c_str() : nullptr; }
    api::status_t GetPartInfo(uint32_t, diraduru::ImPartInfo*) override { return api::OK; }
    uint64_t GetMaxPartSize() override { return diraduru::IM_NO_PART_LIMIT; }
    void SetMaxPartSize(uint64_t) override {}
    void SetPartNameCallback(diraduru::ImPartNameFn) override {}
    // Always read-write, whatever open flags the caller used elsewhere.
    uint32_t GetMode() override { return diraduru::IM_MODE_READ_WRITE; }
    void SetDeleteOnClose(bool) override {}
    void Dump() override {}

private:
    // Private, so an instance on the stack or a delete from outside does not compile and Close
    // stays the one way to free it.
    ~MemFile() = default;
    std::vector<uint8_t> m_data;
    std::string m_path;
};

} // namespace imfuzz
