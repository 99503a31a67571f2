// Shared by the VHDX structure tests: an in-memory file that records its
// writes and can be told to fail, and builders of stored structures.
#pragma once
#include <cstring>
#include <string>
#include <vector>
#include "api/byteorder.h"
#include "api/file.h"
#include "diraduru/imfile.h"
#include "vhdx/vhdxbaseclasses.h"

namespace vhdxtest {

using namespace diraduru::VHDX;

// Keeps the whole file in one string that tests may also read and patch directly. Write, WriteEx
// and Zero share one path, so the failure countdown and the record of writes cover all three.
class TestFile final : public diraduru::IMultiPartFile {
public:
    explicit TestFile(uint64_t size = 0) : data(size, '\0') {}
    std::string data;
    // Holds successful writes in call order, zeroing included. SetSize and changes made through At
    // leave no entry.
    std::vector<std::pair<uint64_t, uint64_t>> writes; // offset, length
    // With 2, two writes succeed and the third fails; the count then stays at 0, so later ones
    // fail too until a test sets it again.
    int failWritesAfter = -1;                          // writes that still succeed; -1 none fails
    uint32_t flushes = 0;

    api::status_t Close() override { return api::OK; }
    api::status_t GetSize(uint64_t* size) override {
        *size = data.size();
        return api::OK;
    }
    api::status_t SetSize(const uint64_t* size) override {
        data.resize(*size, '\0');
        return api::OK;
    }
    api::status_t Read(const uint64_t* offset, void* buffer, uint64_t length) override {
        return ReadEx(offset, buffer, length, nullptr, 0);
    }
    api::status_t ReadEx(const uint64_t* offset, void* buffer, uint64_t length, uint64_t* done, uint32_t) override {
        // Subtracting after the offset check avoids an overflowing sum: with 100 bytes stored,
        // offset 90 and length 20 fail because 20 exceeds 10. There are no short reads, and a
        // failed one leaves buffer and done untouched.
        if (*offset > data.size() || length > data.size() - *offset) return api::ERR_READ;
        std::memcpy(buffer, data.data() + *offset, length);
        if (done) *done = length;
        return api::OK;
    }
    api::status_t Prefetch(const uint64_t*, uint64_t, uint32_t) override { return api::OK; }
    api::status_t Write(const uint64_t* offset, const void* buffer, uint64_t length) override {
        return WriteEx(offset, buffer, length, nullptr, 0);
    }
    api::status_t WriteEx(const uint64_t* offset, const void* buffer, uint64_t length, uint64_t* done,
                          uint32_t flags) override {
        // Tested before anything changes, so a failed write alters neither the data nor the
        // record.
        if (failWritesAfter == 0) return api::ERR_WRITE;
        if (failWritesAfter > 0) --failWritesAfter;
        // A write past the end grows the file and leaves zeros in the gap: 4096 bytes at 8192 make
        // a 512-byte file 12288 bytes long.
        if (data.size() < *offset + length) data.resize(*offset + length, '\0');
        // With the zero flag the buffer is not looked at, which lets Zero pass null.
        if (flags & api::FILE_FLAG_ZERO) std::memset(data.data() + *offset, 0, length);
        else std::memcpy(data.data() + *offset, buffer, length);
        writes.emplace_back(*offset, length);
        if (done) *done = length;
        return api::OK;
    }
    api::status_t Zero(const uint64_t* offset, uint64_t length) override {
        return WriteEx(offset, nullptr, length, nullptr, api::FILE_FLAG_ZERO);
    }
    api::status_t Flush() override {
        ++flushes;
        return api::OK;
    }
    api::status_t GetTimes(uint64_t*, uint64_t*, uint64_t*) override { return api::ERR_NOTSUPPORTED; }
    api::status_t GetInfo(api::FileInformation*) override { return api::ERR_NOTSUPPORTED; }

    api::status_t OpenAllParts(diraduru::ImPartNameFn, uint32_t* count) override {
        if (count) *count = 1;
        return api::OK;
    }
    void DropLastParts(uint32_t) override {}
    uint32_t GetPartCount() override { return 1; }
    const char* GetPartPath(uint32_t n) override { return n == 0 ? "/test/image.vhdx" : nullptr; }
    api::status_t GetPartInfo(uint32_t, diraduru::ImPartInfo*) override { return api::ERR_NOTSUPPORTED; }
    uint64_t GetMaxPartSize() override { return diraduru::IM_NO_PART_LIMIT; }
    void SetMaxPartSize(uint64_t) override {}
    void SetPartNameCallback(diraduru::ImPartNameFn) override {}
    uint32_t GetMode() override { return diraduru::IM_MODE_READ_WRITE; }
    void SetDeleteOnClose(bool) override {}
    void Dump() override {}

    // Neither reader checks bounds; the whole field must lie inside data.
    uint32_t U32(uint64_t at) const { return api::GetLe32(reinterpret_cast<const uint8_t*>(data.data() + at)); }
    uint64_t U64(uint64_t at) const { return api::GetLe64(reinterpret_cast<const uint8_t*>(data.data() + at)); }
    // The pointer holds only until data is resized, which a write past the end also does.
    uint8_t* At(uint64_t at) { return reinterpret_cast<uint8_t*>(data.data() + at); }
};

// A sealed header with the given sequence number into slot index.
inline void PutHeader(TestFile& f, uint32_t index, uint64_t sequence, uint8_t fill = 0x11) {
    if (f.data.size() < 0x100000) f.data.resize(0x100000, '\0');
    uint8_t* h = f.At(HEADER_OFFSETS[index]);
    std::memset(h, 0, HEADER_SIZE);
    // One fill covers three 16-byte GUIDs: file write, data write and log. A fill of 0 therefore
    // also clears the log GUID, which in VHDX means there is no log to replay.
    std::memset(h + vhdxh::FILE_WRITE_GUID, fill, 48);
    api::PutLe32(h, SIGNATURE_HEAD);
    api::PutLe64(h + vhdxh::SEQUENCE, sequence);
    api::PutLe16(h + vhdxh::VERSION, 1);
    api::PutLe32(h + vhdxh::LOG_LENGTH, 0x100000);
    // The log starts where the size ensured above ends, so in a file of just 1 MiB a read of the
    // log fails until the file is grown.
    api::PutLe64(h + vhdxh::LOG_OFFSET, 0x100000);
    // Must come last, since the checksum covers the whole header; a later patch to the slot needs
    // a new one.
    api::PutLe32(h + vhdxh::CHECKSUM, Crc32cCompute(h, HEADER_SIZE, h + 4, 4, 0));
}

// A region-table copy at its offset with entries and a count that may claim more.
inline void PutRegionTable(TestFile& f, uint32_t copy, const std::vector<RegionTableEntry>& entries,
                           int64_t claimed = -1) {
    // Unlike PutHeader, this does not clear the slot, so entries of an earlier, longer table stay
    // behind the new ones.
    if (f.data.size() < 0x100000) f.data.resize(0x100000, '\0');
    uint8_t* t = f.At(REGION_TABLE_OFFSETS[copy]);
    api::PutLe32(t, SIGNATURE_REGI);
    // Claiming 5 with one entry stores the count 5 over a single written entry; a negative value
    // stores the true count.
    api::PutLe32(t + 8, claimed >= 0 ? uint32_t(claimed) : uint32_t(entries.size()));
    api::PutLe32(t + 12, 0);
    for (size_t i = 0; i < entries.size(); ++i) std::memcpy(t + 16 + 32 * i, &entries[i], 32);
    // The checksum is made over the false count too, so a reader gets past it and has to deal with
    // the count itself.
    api::PutLe32(t + 4, Crc32cCompute(t, REGION_TABLE_SIZE, t + 4, 4, 0));
}

inline RegionTableEntry Region(const GuidBytes& g, uint64_t offset, uint32_t length, uint32_t flags = 1) {
    RegionTableEntry e{};
    std::memcpy(e.guid, g.b, 16);
    e.fileOffset = offset;
    e.length = length;
    e.flags = flags;
    return e;
}

// UTF-16LE bytes of ASCII or UTF-8 text.
inline std::string Utf16(const std::u16string& s) {
    // Each code unit goes out low byte first, so U+0041 becomes 41 00. No byte order mark or
    // terminator is added.
    std::string out;
    for (char16_t c : s) {
        out += char(c & 0xFF);
        out += char(c >> 8);
    }
    return out;
}

} // namespace vhdxtest
