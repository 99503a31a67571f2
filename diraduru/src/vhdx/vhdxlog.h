// The VHDX write-ahead log: entries of 4 KiB sectors in the log region named
// by the header, the active sequence found by one scan, replay that applies
// it and empties the log, and appending.
#pragma once
#include <cstdint>
#include "api/file.h"
#include "diraduru/imbase.h"
#include "vhdx/vhdxbaseclasses.h"

namespace diraduru::VHDX {

inline constexpr uint32_t LOG_SECTOR = 4096;
inline constexpr uint32_t LOG_ENTRY_HEADER = 64, LOG_DESCRIPTOR = 32;
inline constexpr uint32_t SIGNATURE_LOGE = 0x65676F6C, SIGNATURE_ZERO = 0x6F72657A, SIGNATURE_DESC = 0x63736564,
                          SIGNATURE_DATA = 0x61746164;

struct VhdxLogDescriptor {
    uint32_t kind; // 0 zero, 1 data
    uint64_t fileOffset;
    uint64_t zeroLength;
    uint8_t* data; // 4096 bytes owned by the list (kind 1)
    VhdxLogDescriptor* prev;
    VhdxLogDescriptor* next;
};
inline constexpr uint32_t LOG_DESC_ZERO = 0, LOG_DESC_DATA = 1;

// The descriptors of one entry, in entry order.
class LogDescriptorsListInternal : public ImBase {
public:
    using ImBase::ImBase;
    ~LogDescriptorsListInternal() override { Clear(); }
    // A copy at the tail (or the head); false when refused or out of memory.
    bool Add(bool atTail, const VhdxLogDescriptor& d);
    void Clear();
    bool IsEmpty() const { return m_count == 0; }
    uint32_t GetCount() const { return m_count; }
    uint32_t GetDataCount() const;
    const VhdxLogDescriptor* GetAt(uint32_t i) const;
    void RemoveAt(uint32_t i);

private:
    VhdxLogDescriptor* m_head = nullptr;
    VhdxLogDescriptor* m_tail = nullptr;
    uint32_t m_count = 0;
};

struct VhdxLogEntryInfo {
    VhdxLogEntryInfo(api::IMemoryManager* mm, api::ILog* log) : descriptors(mm, log) {}
    uint32_t tail = 0;
    uint64_t sequence = 0;
    uint8_t logGuid[16] = {};
    uint64_t flushedFileOffset = 0;
    uint64_t lastFileOffset = 0;
    LogDescriptorsListInternal descriptors;
};

struct VhdxLogSequence {
    uint64_t start = 0, head = 0;
    uint32_t count = 0;
    uint64_t sequence = 0;
    uint8_t logGuid[16] = {};
    // The identifier is zero exactly when the log is empty.
    bool Consistent() const;
};

// Reads, checks, steps through and writes entries inside the log region.
class LogEntryIterator : public ImBase {
public:
    using ImBase::ImBase;
    ~LogEntryIterator() override { ReleaseEntry(); }

    api::status_t Init(api::IFile* file, uint64_t logOffset, uint64_t logLength);
    api::status_t ReadAt(uint64_t position, bool* valid);
    api::status_t Next(bool* currentValid, bool* nextValid);
    api::status_t LoadEntry(VhdxLogEntryInfo* info);
    api::status_t WriteEntry(const VhdxLogEntryInfo& info);
    void ReleaseEntry();
    uint64_t Position() const { return m_position; }

    static bool IsValidEntry(const uint8_t* entry, uint64_t length);
    static uint64_t EntryLength(uint64_t descriptors, uint64_t dataDescriptors);
    static const uint8_t* EntryHeader(const uint8_t* entry, uint64_t length);
    static const uint8_t* DescriptorAt(const uint8_t* entry, uint64_t length, uint32_t i);
    static const uint8_t* DataSectorAt(const uint8_t* entry, uint64_t length, uint32_t count, uint32_t k);

private:
    api::IFile* m_file = nullptr;
    uint64_t m_logOffset = 0, m_logLength = 0;
    uint64_t m_position = 0;
    uint8_t* m_entry = nullptr;
    uint64_t m_entryLength = 0;
};

// The log of one open disk.
class VhdxTransactionLog : public ImBase {
public:
    using ImBase::ImBase;

    api::status_t Init(api::IFile* file, uint64_t logOffset, uint64_t logLength, HeaderManager* headers,
                       bool replayNow);
    api::status_t IsEmpty(bool* empty);
    // Applies the active sequence, if any, and empties the log.
    api::status_t Replay();
    // Appends one entry; the log fills tail, sequence number and identifier.
    api::status_t WriteEntry(VhdxLogEntryInfo* info);
    api::status_t FindActiveSequence(const uint8_t* headerLogGuid, VhdxLogSequence* sequence);
    api::status_t ReplaySequence(const VhdxLogSequence& sequence);
    api::status_t ApplyEntry(const VhdxLogEntryInfo& info);

    const VhdxLogSequence& Sequence() const { return m_sequence; }
    uint64_t LogLength() const { return m_logLength; }

private:
    api::status_t SetHeaderLogGuid(const uint8_t* guid);
    api::status_t NewLogGuid(uint8_t* guid);
    bool RegionOk() const;

    api::IFile* m_file = nullptr;
    uint64_t m_logOffset = 0, m_logLength = 0;
    HeaderManager* m_headers = nullptr;
    VhdxLogSequence m_sequence;
};

} // namespace diraduru::VHDX
