// The fixed header section of a VHDX file: the file type identifier, the two
// headers with their sequence numbers and the two region-table copies.
#pragma once
#include <cstdint>
#include "api/file.h"
#include "diraduru/imbase.h"
#include "vhdx/vhdxcommon.h"

namespace diraduru::VHDX {

class FileIdentifierManager : public ImBase {
public:
    using ImBase::ImBase;
    api::status_t SetFile(api::IFile* file);
    // The first 520 bytes: signature and creator. Another signature is
    // ERR_UNSUPPORTED (not this format).
    api::status_t Read(uint8_t* buffer);
    api::status_t Write(const uint8_t* buffer);
    api::status_t Dump();

private:
    api::IFile* m_file = nullptr;
};

// Two 4096-byte headers; the valid one with the larger sequence number is
// current. A header torn by an interrupted update is passed over while the
// other one is valid, and the next update rewrites it.
class HeaderManager : public ImBase {
public:
    using ImBase::ImBase;
    api::status_t SetFile(api::IFile* file);
    api::status_t ReadHeader(uint32_t index, uint8_t* buffer, bool* valid);
    api::status_t ReadCurrent(uint8_t* buffer);
    // Writes a new generation into both slots, the non-current one first.
    // The caller fills the GUIDs and the log fields; force also rewrites a
    // pair of which neither header is valid.
    api::status_t Update(uint8_t* header, bool force);
    api::status_t WriteHeader(uint32_t index, const uint8_t* header);
    api::status_t Dump();

    static bool IsValid(const uint8_t* header);

private:
    api::IFile* m_file = nullptr;
};

struct RegionTableHeader {
    uint32_t signature;
    uint32_t checksum;
    uint32_t entryCount;
    uint32_t reserved;
};
struct RegionTableEntry {
    uint8_t guid[16];
    uint64_t fileOffset;
    uint32_t length;
    uint32_t flags; // bit 0: required
};
static_assert(sizeof(RegionTableHeader) == 16 && sizeof(RegionTableEntry) == 32);

// One region-table copy on disk.
class RegionTableManager : public ImBase {
public:
    using ImBase::ImBase;
    api::status_t Init(api::IFile* file, uint64_t offset);
    api::status_t ReadHeader(RegionTableHeader* header);
    api::status_t ReadEntry(uint32_t index, RegionTableEntry* entry);
    api::status_t WriteHeader(const RegionTableHeader* header);
    api::status_t WriteEntry(uint32_t index, const RegionTableEntry* entry);
    api::status_t ComputeChecksum(uint32_t* checksum);
    api::status_t FindIndex(const uint8_t* guid, uint32_t* index);

    static bool IsValidEntry(const RegionTableEntry& entry);

private:
    api::IFile* m_file = nullptr;
    uint64_t m_offset = 0;
};

// A region table held in memory.
class IRegionTableWrapper : public ImBase {
public:
    using ImBase::ImBase;
    virtual api::status_t Find(const uint8_t* guid, RegionTableEntry* entry) = 0;
    // ids may be null to ask for the count only.
    virtual api::status_t ListIds(GuidBytes* ids, uint32_t capacity, uint32_t* count) = 0;
    virtual api::status_t Set(const uint8_t* guid, const RegionTableEntry* entry) = 0;
    virtual api::status_t Clear() = 0;
    virtual api::status_t Flush() = 0;
    virtual api::status_t Dump() = 0;
};

// One copy as a list of entries, the most recently added first.
class RegionTableProxy : public IRegionTableWrapper {
public:
    using IRegionTableWrapper::IRegionTableWrapper;
    ~RegionTableProxy() override;

    // With create nothing is read: the table starts empty.
    api::status_t Load(api::IFile* file, uint64_t offset, bool create);
    api::status_t Find(const uint8_t* guid, RegionTableEntry* entry) override;
    api::status_t ListIds(GuidBytes* ids, uint32_t capacity, uint32_t* count) override;
    api::status_t Set(const uint8_t* guid, const RegionTableEntry* entry) override;
    api::status_t Clear() override;
    api::status_t Flush() override;
    api::status_t Dump() override;

    uint32_t Count() const { return m_count; }

private:
    struct Node {
        RegionTableEntry entry;
        Node* prev;
        Node* next;
    };
    api::status_t AddFront(const RegionTableEntry& entry);
    void DropEntries();

    Node* m_head = nullptr;
    uint32_t m_count = 0;
    RegionTableManager* m_manager = nullptr;
};

// Both copies, kept in step; their disagreement is a damaged file.
class RegionTableComposite : public IRegionTableWrapper {
public:
    using IRegionTableWrapper::IRegionTableWrapper;
    ~RegionTableComposite() override;

    api::status_t Load(api::IFile* file, bool create);
    api::status_t Find(const uint8_t* guid, RegionTableEntry* entry) override;
    api::status_t ListIds(GuidBytes* ids, uint32_t capacity, uint32_t* count) override;
    api::status_t Set(const uint8_t* guid, const RegionTableEntry* entry) override;
    api::status_t Clear() override;
    api::status_t Flush() override;
    api::status_t Dump() override;

private:
    RegionTableProxy* m_copies[2] = {nullptr, nullptr};
};

} // namespace diraduru::VHDX
