// What the defragmenters of every file system share: the caller's options
// record, the 160-byte statistics at the head of the report, the access key
// and order of objects, and the in-place sort over index callbacks.
#pragma once
#include <cstddef>
#include <cstdint>
#include "api/memory.h"
#include "api/rwblock.h"
#include "fslib/namelist.h"

namespace VORN {

// The caller's options record (all fields 64-bit, may be absent).
struct DefragOptions {
    uint64_t unused;
    uint64_t flags;
    uint64_t sortFlags;
    uint64_t reportLimit;     // files named by the report, 0: none
    uint64_t analysisCode;    // notification codes, 0: none
    uint64_t badBlockCode;
    uint64_t moveReportCode;
    uint64_t volumeStateCode;
};
static_assert(sizeof(DefragOptions) == 64);

inline constexpr uint64_t DEFRAG_SPECIAL_FILES = 0x1;        // empty pagefile/hiberfil/swapfile
inline constexpr uint64_t DEFRAG_SKIP_FINAL = 0x10000000;    // no final analysis
inline constexpr uint64_t DEFRAG_USE_FAST = 0x20000000;      // read by the front end only
inline constexpr uint64_t DEFRAG_PRINT_NAMES = 0x40000000;

inline constexpr uint64_t DEFRAG_SORT_OLDEST = 0x1;
inline constexpr uint64_t DEFRAG_SORT_NEWEST = 0x2;
inline constexpr uint64_t DEFRAG_SORT_SMALLEST = 0x4;
inline constexpr uint64_t DEFRAG_SORT_LARGEST = 0x8;
inline constexpr uint64_t DEFRAG_SORT_DIRS_FIRST = 0x10;
inline constexpr uint64_t DEFRAG_SORT_DIRS_LAST = 0x20;

inline constexpr uint32_t DEFRAG_DEFAULT_REPORT_LIMIT = 50;
inline constexpr uint32_t DEFRAG_BUFFER_BYTES = 0x2000000;

// The first 160 bytes of the report; cluster counts are in bytes.
struct DefragStatistics {
    uint64_t volumeBytes;
    uint64_t usedBytes;
    uint64_t largestFreeBytes;
    uint64_t badBytes;
    uint32_t freeExtents;
    uint16_t label[33];
    uint16_t labelEnd;
    uint32_t clusterBytes;
    uint32_t badFragments;
    uint32_t files;
    uint32_t fragmentedFiles;
    uint32_t directories;
    uint32_t fragmentedDirectories;
    uint64_t mftBytes;
    uint32_t mftRecords;
    uint32_t mftFragments;
    uint32_t seconds;
    uint8_t reserved[12];
};
static_assert(sizeof(DefragStatistics) == 160);
static_assert(offsetof(DefragStatistics, label) == 36 && offsetof(DefragStatistics, labelEnd) == 102);
static_assert(offsetof(DefragStatistics, mftBytes) == 128 && offsetof(DefragStatistics, seconds) == 144);

inline constexpr uint32_t DEFRAG_KEY_DIRECTORY = 0x80000000;

// Last access (100 ns since 1601) as seconds since 2000-01-01, 0 before,
// at most 0x7FFFFFFF; bit 31 tells a directory.
uint32_t DefragAccessKey(uint64_t lastAccess, bool directory);
// Negative when the first object goes first under the sort flags: the
// directory rule, then size (clusters), then the access key.
int32_t CompareDefragKeys(uint32_t clustersA, uint32_t keyA, uint32_t clustersB, uint32_t keyB, uint64_t sortFlags);

// In-place quicksort of count entries through index callbacks (the caller
// keeps its entries in one or more parallel arrays).
using DefragCompareFn = int32_t (*)(void* context, uint64_t a, uint64_t b);
using DefragSwapFn = void (*)(void* context, uint64_t a, uint64_t b);
void SortDefragElements(uint64_t count, DefragCompareFn compare, DefragSwapFn swap, void* context);


// The list of the most fragmented objects, at most limit entries: a full
// list takes an object only above its last entry, which then drops out.
// The rank is CNameList::Find's, or with byBytes (bytes, fragments) compared
// in that order, largest first. *count follows the list. ERR_NOMEMORY when a
// record cannot be allocated.
api::status_t OfferDefragReport(CNameList** head, uint32_t* count, uint32_t limit, const char* name,
                                uint32_t nameLength, uint64_t bytes, uint32_t fragments, api::IMemoryManager* mm,
                                bool byBytes = false);
// Whether the list would take an object of that rank.
bool DefragReportTakes(CNameList* head, uint32_t count, uint32_t limit, uint64_t bytes, uint32_t fragments,
                       bool byBytes = false);
// The statistics followed by the packed list (CNameList::Pack) into buffer,
// cut to its length; nothing below 160 bytes. The bytes written, 0 when
// packing fails.
uint64_t WriteDefragReport(const DefragStatistics& stats, const CNameList* list, api::IMemoryManager* mm, void* buffer,
                           uint64_t length);

// pagefile.sys, hiberfil.sys, swapfile.sys.
inline constexpr uint32_t DEFRAG_SPECIAL_COUNT = 3;

// The volume's device as the defragmenters see it: read-only until the
// analysis has accepted the volume, so that a refused volume stays as it was.
class DefragDeviceGate final : public api::IDeviceRWBlock {
public:
    void Attach(api::IDeviceRWBlock* device) { m_device = device; }
    void Open() { m_open = true; }
    bool IsReadOnly() override { return !m_open || m_device->IsReadOnly(); }
    uint32_t GetSectorSize() override { return m_device->GetSectorSize(); }
    uint64_t GetSize() override { return m_device->GetSize(); }
    api::status_t Discard(const uint64_t* offset, const uint64_t* length, uint32_t flags) override {
        return m_open ? m_device->Discard(offset, length, flags) : api::ERR_WRITEPROTECTED;
    }
    api::status_t ReadBytes(const uint64_t* offset, void* buffer, uint64_t length, uint32_t flags) override {
        return m_device->ReadBytes(offset, buffer, length, flags);
    }
    api::status_t WriteBytes(const uint64_t* offset, const void* buffer, uint64_t length, uint32_t flags) override {
        return m_open ? m_device->WriteBytes(offset, buffer, length, flags) : api::ERR_WRITEPROTECTED;
    }
    api::status_t Flush() override { return m_open ? m_device->Flush() : api::OK; }
    api::status_t IoControl(uint64_t code, const void* input, uint64_t inputSize, void* output, uint64_t outputSize,
                            uint64_t* returned) override {
        return m_device->IoControl(code, input, inputSize, output, outputSize, returned);
    }
    api::status_t Close() override { return api::OK; }
    void Release() override {}

private:
    api::IDeviceRWBlock* m_device = nullptr;
    bool m_open = false;
};

} // namespace VORN
