// Linux swap areas as volumes (type bit 0x80): recognised, described, checked,
// formatted, grown and shrunk. Both header layouts are read and written:
// version 0 ("SWAP-SPACE", a bitmap of usable pages) and version 1
// ("SWAPSPACE2", a page count and a list of bad pages). A swap area has no
// files: its root is an empty directory that refuses every change.
#pragma once
#include <cstdint>
#include "api/message.h"
#include "fslib/fsobject.h"
#include "fslib/maintenance.h"

namespace VORN {

// --- on-disk header (the first page; little-endian) ---

inline constexpr uint32_t LSWAP_PAGE_SIZE = 4096;
inline constexpr uint32_t LSWAP_SIGNATURE_SIZE = 10;          // at the end of the page
inline constexpr char LSWAP_SIGNATURE_V0[] = "SWAP-SPACE";
inline constexpr char LSWAP_SIGNATURE_V1[] = "SWAPSPACE2";
inline constexpr uint32_t LSWAP_BOOT_SIZE = 1024;            // version 1: kept by a resize
inline constexpr uint32_t LSWAP_OFF_VERSION = 1024;
inline constexpr uint32_t LSWAP_OFF_LAST_PAGE = 1028;
inline constexpr uint32_t LSWAP_OFF_BAD_COUNT = 1032;
inline constexpr uint32_t LSWAP_OFF_UUID = 1036;             // 16 bytes
inline constexpr uint32_t LSWAP_OFF_LABEL = 1052;            // 16 bytes, not necessarily NUL-terminated
inline constexpr uint32_t LSWAP_OFF_BAD_LIST = 1536;         // u32 page numbers
inline constexpr uint32_t LSWAP_MAX_BAD = (LSWAP_PAGE_SIZE - 1546) / 4; // 637
inline constexpr uint32_t LSWAP_MAX_PAGES_V1 = 0x7FFFFFFF / LSWAP_PAGE_SIZE - 1; // 524286
inline constexpr uint32_t LSWAP_MAX_PAGES_V0 = LSWAP_PAGE_SIZE * 8 - 80;         // 32688
inline constexpr uint32_t LSWAP_MIN_PAGES = 16;

// Format options: the u32 at this offset set to all ones asks for version 0.
inline constexpr uint64_t LSWAP_FORMAT_OPT_VERSION = 24;
inline constexpr uint32_t LSWAP_FORMAT_VERSION0 = 0xFFFFFFFF;

// Reads a header page: version (-1 when neither signature is there), number
// of pages and of bad pages. ERR_NOTRECOGNIZED without a signature.
api::status_t RecognizeLSwapHeader(const uint8_t* page, uint32_t pageSize, api::ILog* log, int32_t* version,
                                   uint32_t* pages, uint32_t* bad);

// Input of the extend entry and of control code 30.
struct LSwapExtendInput {
    uint64_t newSize;        // bytes
    api::IMessage* sink;
    uint64_t reserved;
};
// Input of the shrink entry and of control code 34.
struct LSwapShrinkInput {
    api::IMessage* sink;
    uint64_t reserved;
    uint64_t newSize;        // bytes
};
static_assert(sizeof(LSwapExtendInput) == 24 && sizeof(LSwapShrinkInput) == 24);

class CLSwapFileSystem final : public CFileSystem {
public:
    CLSwapFileSystem(api::IMemoryManager* mm, api::IStringManager* sm, api::ITime* time, api::ILog* log);
    ~CLSwapFileSystem();

    void Destroy() override;
    api::status_t Init(api::IDeviceRWBlock** devices, uint32_t count, uint64_t options, uint64_t* outFlags) override;
    api::status_t ReInit(uint64_t options, uint64_t* outFlags) override;
    // Writes the header page when it was changed.
    api::status_t Flush(uint32_t flag) override;
    api::status_t GetVolumeInfo(uint64_t* freeClusters, uint64_t* totalClusters, uint32_t* clusterSize, void* serial,
                                uint64_t serialSize, uint64_t* serialLength, uint8_t labelEncoding, void* label,
                                uint64_t labelSize, uint32_t* state, uint32_t* sectorSize) override;
    api::status_t SetVolumeInfo(const void* serial, uint64_t serialSize, uint8_t labelEncoding, const void* label,
                                uint32_t state) override;
    api::status_t IoControl(uint64_t code, const void* input, uint64_t inputSize, void* output, uint64_t outputSize,
                            uint64_t* returned) override;
    // "lswap" (version 0), "lswap2" (version 1), "----" otherwise.
    const char* GetFsName() override;

    // The entries behind control codes 21, 29, 33, 30 and 34.
    api::status_t GetVolumeInformation(FsVolumeInformation* info);
    uint64_t GetMaxSize() const;
    uint64_t GetMinSize() const;
    api::status_t Extend(const LSwapExtendInput* input);
    api::status_t Shrink(const LSwapShrinkInput* input);

    // Rewrites the header for a new number of pages and flushes it.
    api::status_t SetPages(uint32_t pages);

    int32_t GetVersion() const { return m_version; }
    uint32_t GetPages() const { return m_pages; }
    uint32_t GetBadPages() const { return m_bad; }

private:
    // The held header page has the version-0 layout (a bitmap of usable pages).
    bool IsBitmapLayout() const;
    uint32_t MaxPages() const;
    uint32_t ListedBadPages() const;
    api::status_t GetBadPageRuns(void* output, uint64_t outputSize, uint64_t* returned);
    api::status_t SetBadPageRuns(const void* input, uint64_t inputSize);

    int32_t m_version;
    uint32_t m_pageSize;
    uint32_t m_pages;
    uint32_t m_bad;
    uint8_t* m_header;
    uint8_t m_dirty;
};

// The factory of the mount loop; registered for type bit 0x80 when the library loads.
CFileSystem* CreateLSwapFileSystem(api::IMemoryManager* mm, api::IStringManager* sm, api::ITime* time,
                                   api::ILog* log);

// The root of a swap volume: always empty, refuses every change.
class CDummyDir final : public CDir {
public:
    explicit CDummyDir(api::IMemoryManager* mm) : CDir(mm) {}
    ~CDummyDir() = default;

    void Destroy() override;
    api::status_t GetInfo(FSObjectInfo* info) override;
    api::status_t SetObjInfo(const FSObjectInfo* info, uint32_t present) override;
    uint64_t GetId() override;
    api::status_t Flush(uint32_t release) override;
    api::status_t Open(uint8_t encoding, const void* name, uint64_t length, CFSObject** out) override;
    api::status_t CreateDir(uint8_t encoding, const void* name, uint64_t length, CDir** out) override;
    api::status_t OpenDir(uint8_t encoding, const void* name, uint64_t length, CDir** out) override;
    api::status_t CreateFile(uint8_t encoding, const void* name, uint64_t length, CFile** out) override;
    api::status_t OpenFile(uint8_t encoding, const void* name, uint64_t length, CFile** out) override;
    api::status_t SetObjectInfo(uint8_t encoding, const void* name, uint64_t length, const FSObjectInfo* info,
                                uint32_t present) override;
    api::status_t GetIdByName(uint8_t encoding, const void* name, uint64_t length, uint64_t* id,
                              uint32_t followLink) override;
    api::status_t Unlink(uint8_t encoding, const void* name, uint64_t length, CFSObject* open) override;
    api::status_t CreateLink(CFSObject* existing, uint8_t encoding, const void* name, uint64_t length) override;
    api::status_t OpenEnumerator(CEntryNumerator** out, uint64_t options) override;
    // ERR_NOFILEEXISTS at once.
    api::status_t FindNext(CEntryNumerator* enumerator, FSObjectInfo* info) override;
    api::status_t GetObjectInfo(uint8_t encoding, const void* name, uint64_t length, FSObjectInfo* info) override;
    api::status_t Rename(uint8_t encoding, const void* oldName, uint64_t oldLength, CFSObject* open, CDir* newParent,
                         const void* newName, uint64_t newLength) override;
};

class CDummyEntryNumerator final : public CEntryNumerator {
public:
    explicit CDummyEntryNumerator(api::IMemoryManager* mm) : CEntryNumerator(mm) {}
    ~CDummyEntryNumerator() = default;
    void Destroy() override;
    api::status_t SetPosition(const uint64_t* position) override;
};

// --- maintenance entries ---

// True with limits 4096/4096/4096 for an area of 16 pages up to 2 GiB (128 MiB
// when version 0 is asked for).
bool GetLSwapFormatLimits(const uint64_t* sectors, uint16_t sectorSize, const void* formatOptions,
                          api::IMessage* sink, FsFormatLimits* limits);
// Writes a swap header (and zeros over the device's last page). sectorSize is
// not used: the device's is taken. Bad areas turn into bad pages.
api::status_t FormatLSwapfs(api::IMemoryManager* mm, api::IDeviceRWBlock* device, api::IStringManager* sm,
                            api::ITime* time, api::IMessage* sink, api::ILog* log, uint16_t sectorSize,
                            uint32_t clusterSize, uint8_t labelEncoding, const void* label, uint64_t labelLength,
                            const FsBadArea* badAreas, const void* formatOptions);
// Checks the header against the device; never repairs.
api::status_t CheckLSwapfs(api::IMemoryManager* mm, api::IDeviceRWBlock* device, api::IStringManager* sm,
                           api::ITime* time, api::IMessage* sink, api::ILog* log, const FsCheckOptions* options,
                           FsCheckResult* result);

} // namespace VORN
