// The maintenance table and the format, check, defragment and minimum-size
// front ends with their surface passes.
#include <bit>
#include <cstring>
#include "api/status_fs.h"
#include "api/trace.h"
#include "fslib/apfs.h"
#include "fslib/chkexfat.h"
#include "fslib/chkfat.h"
#include "fslib/chkhfs.h"
#include "fslib/emptymessage.h"
#include "fslib/extmaint.h"
#include "fslib/fatdefrag.h"
#include "fslib/exfatdir.h"
#include "fslib/exfatformat.h"
#include "fslib/fatdir.h"
#include "fslib/fatformat.h"
#include "fslib/fsobject.h"
#include "fslib/fsutil.h"
#include "fslib/hfsdump.h"
#include "fslib/lswap.h"
#include "fslib/mkhfs.h"
#include "fslib/maintenance.h"
#include "fslib/ntfsdump.h"
#include "fslib/ntfsmaint.h"
#include "fslib/refs1format.h"
#include "fslib/refs1check.h"
#include "fslib/refs1dump.h"
#include "fslib/refs3format.h"
#include "fslib/refscheck.h"
#include "fslib/refsdump.h"

namespace VORN {

namespace {

// --- adapters of the library's own entries to the table's forms ---

bool NtfsLimits(uint64_t, const uint64_t* sectors, uint16_t sectorSize, const void*, api::IMessage* sink,
                FsFormatLimits* limits) {
    return GetNtfsFormatLimits(sectors, sectorSize, sink, limits);
}

api::status_t NtfsFormat(uint64_t, api::IMemoryManager* mm, api::IDeviceRWBlock* device, api::IStringManager* sm,
                         api::ITime* time, api::IMessage* sink, api::ILog* log, uint16_t sectorSize,
                         uint32_t clusterSize, uint8_t labelEncoding, const void* label, uint64_t labelLength,
                         const FsBadArea* badAreas, const void* formatOptions) {
    return FormatNtfs(mm, device, sm, time, sink, log, sectorSize, clusterSize, labelEncoding, label, labelLength,
                      badAreas, formatOptions);
}

api::status_t NtfsMinSize(uint64_t, uint32_t sectorSize, uint32_t clusterSize, uint32_t usedClusters,
                          uint64_t files, uint64_t directories, uint64_t* sectors) {
    return GetNtfsMinVolumeSize(sectorSize, clusterSize, usedClusters, files, directories, sectors);
}

bool ExtLimits(uint64_t typeBit, const uint64_t* sectors, uint16_t sectorSize, const void*, api::IMessage* sink,
               FsFormatLimits* limits) {
    return GetExtfsClusterSizes(typeBit, sectors, sectorSize, sink, limits);
}

bool LSwapLimits(uint64_t, const uint64_t* sectors, uint16_t sectorSize, const void* formatOptions,
                 api::IMessage* sink, FsFormatLimits* limits) {
    return GetLSwapFormatLimits(sectors, sectorSize, formatOptions, sink, limits);
}

api::status_t LSwapFormat(uint64_t, api::IMemoryManager* mm, api::IDeviceRWBlock* device, api::IStringManager* sm,
                          api::ITime* time, api::IMessage* sink, api::ILog* log, uint16_t sectorSize,
                          uint32_t clusterSize, uint8_t labelEncoding, const void* label, uint64_t labelLength,
                          const FsBadArea* badAreas, const void* formatOptions) {
    return FormatLSwapfs(mm, device, sm, time, sink, log, sectorSize, clusterSize, labelEncoding, label,
                         labelLength, badAreas, formatOptions);
}

bool HfsLimits(uint64_t, const uint64_t* sectors, uint16_t sectorSize, const void*, api::IMessage* sink,
               FsFormatLimits* limits) {
    return QueryHfsFormat(sectors, sectorSize, sink, limits);
}

api::status_t HfsFormat(uint64_t, api::IMemoryManager* mm, api::IDeviceRWBlock* device, api::IStringManager* sm,
                        api::ITime* time, api::IMessage* sink, api::ILog* log, uint16_t sectorSize,
                        uint32_t clusterSize, uint8_t labelEncoding, const void* label, uint64_t labelLength,
                        const FsBadArea* badAreas, const void* formatOptions) {
    // The hook's options are untyped, and this cast settles on HfsFormatOptions. Type bit and
    // options must therefore belong together, as nothing here can check it.
    return FormatHfs(mm, device, sm, time, sink, log, sectorSize, clusterSize, labelEncoding, label, labelLength,
                     badAreas, static_cast<const HfsFormatOptions*>(formatOptions));
}

bool ExFatLimits(uint64_t, const uint64_t* sectors, uint16_t sectorSize, const void* formatOptions,
                 api::IMessage* sink, FsFormatLimits* limits) {
    // The count is read here instead of being passed as a pointer, so sectors must not be null.
    // GetFormatLimits tests that before it calls a hook; code that takes the hook from
    // GetFsMaintenanceHooks has to do the same.
    return QueryExFatFormat(*sectors, sectorSize, static_cast<const ExFatFormatOptions*>(formatOptions), sink, limits);
}

api::status_t ExFatFormat(uint64_t, api::IMemoryManager* mm, api::IDeviceRWBlock* device, api::IStringManager* sm,
                          api::ITime* time, api::IMessage* sink, api::ILog* log, uint16_t sectorSize,
                          uint32_t clusterSize, uint8_t labelEncoding, const void* label, uint64_t labelLength,
                          const FsBadArea* badAreas, const void* formatOptions) {
    return FormatExFat(mm, device, sm, time, sink, log, sectorSize, clusterSize, labelEncoding, label, labelLength,
                       badAreas, static_cast<const ExFatFormatOptions*>(formatOptions));
}

// The three FAT slots share this function, and the type bit tells QueryFatFormat which of them is
// meant. The query gets no sink, so in FormatVolume a refusal shows up only through the message
// printed there.
bool FatLimits(uint64_t typeBit, const uint64_t* sectors, uint16_t sectorSize, const void*, api::IMessage*,
               FsFormatLimits* limits) {
    return QueryFatFormat(typeBit, sectors, sectorSize, limits);
}

api::status_t FatFormat(uint64_t typeBit, api::IMemoryManager* mm, api::IDeviceRWBlock* device,
                        api::IStringManager* sm, api::ITime* time, api::IMessage* sink, api::ILog* log,
                        uint16_t sectorSize, uint32_t clusterSize, uint8_t labelEncoding, const void* label,
                        uint64_t labelLength, const FsBadArea* badAreas, const void* formatOptions) {
    return FormatFat(typeBit, mm, device, sm, time, sink, log, sectorSize, clusterSize, labelEncoding, label,
                     labelLength, badAreas, static_cast<const FatFormatOptions*>(formatOptions));
}

// The front end's hook carries no type bit: each FAT slot passes its own.
template <uint64_t TypeBit>
api::status_t FatDefrag(api::IMemoryManager* mm, api::IDeviceRWBlock* device, api::IStringManager* sm,
                        api::ITime* time, api::IMessage* sink, const void* options, uint64_t report,
                        uint64_t reportLength, uint64_t written, uint64_t statistics) {
    // The last four hook arguments travel as 64-bit integers. For FAT the first, third and fourth
    // are addresses and the second is the length of the report, in the order in which DefragVolume
    // takes them as arg1 to arg4.
    return DefragFat(TypeBit, mm, device, sm, time, sink, static_cast<const DefragOptions*>(options),
                     reinterpret_cast<void*>(report), reportLength, reinterpret_cast<uint64_t*>(written),
                     reinterpret_cast<void*>(statistics));
}

api::status_t FatDump(api::IMemoryManager* mm, api::IDeviceRWBlock* device, api::IMessage* sink, uint8_t** bitmap,
                      uint32_t* count, uint32_t* shift, uint32_t* second, uint32_t) {
    return GetFatDumpBitmap(mm, device, sink, bitmap, count, shift, second);
}

api::status_t ExtDump(api::IMemoryManager* mm, api::IDeviceRWBlock* device, api::IMessage* sink, uint8_t** bitmap,
                      uint32_t* count, uint32_t* shift, uint32_t* second, uint32_t) {
    return GetExtDumpBitmap(mm, device, sink, bitmap, count, shift, second);
}

api::status_t ExFatDump(api::IMemoryManager* mm, api::IDeviceRWBlock* device, api::IMessage* sink, uint8_t** bitmap,
                        uint32_t* count, uint32_t* shift, uint32_t* second, uint32_t) {
    return GetExFatDumpBitmap(mm, device, sink, bitmap, count, shift, second);
}

api::status_t ApfsDump(api::IMemoryManager* mm, api::IDeviceRWBlock* device, api::IMessage* sink, uint8_t** bitmap,
                       uint32_t* count, uint32_t* shift, uint32_t* second, uint32_t) {
    return apfs::GetApfsDumpBitmap(mm, device, sink, bitmap, count, shift, second);
}

// HFS+ and NTFS are the two dump entries that use the hook's flags; the value comes last in the
// hook but moves ahead of the bitmap in the functions they call. The other adapters leave it
// unnamed and ignore it.
api::status_t HfsDump(api::IMemoryManager* mm, api::IDeviceRWBlock* device, api::IMessage* sink, uint8_t** bitmap,
                      uint32_t* count, uint32_t* shift, uint32_t* second, uint32_t flags) {
    return GetHfsDumpBitmap(mm, device, sink, flags, bitmap, count, shift, second);
}

api::status_t NtfsDump(api::IMemoryManager* mm, api::IDeviceRWBlock* device, api::IMessage* sink, uint8_t** bitmap,
                       uint32_t* count, uint32_t* shift, uint32_t* second, uint32_t flags) {
    return GetNtfsDumpBitmap(mm, device, sink, flags, bitmap, count, shift, second);
}

api::status_t Refs3Dump(api::IMemoryManager* mm, api::IDeviceRWBlock* device, api::IMessage* sink, uint8_t** bitmap,
                        uint32_t* count, uint32_t* shift, uint32_t* second, uint32_t) {
    // The callee counts in 64 bits while the hook hands out 32. Starting from 0 keeps *count
    // defined if the call fails before setting it, as the assignment below runs whatever the
    // status is.
    uint64_t clusters = 0;
    const api::status_t st = GetRefs3DumpBitmap(mm, device, sink, bitmap, &clusters, shift, second);
    // The hook refuses volumes past 32-bit cluster counts itself.
    *count = static_cast<uint32_t>(clusters);
    return st;
}

bool Refs1Limits(uint64_t, const uint64_t* sectors, uint16_t sectorSize, const void*, api::IMessage* sink,
                 FsFormatLimits* limits) {
    return QueryRefs1Format(*sectors, sectorSize, sink, limits);
}

api::status_t Refs1Format(uint64_t, api::IMemoryManager* mm, api::IDeviceRWBlock* device, api::IStringManager* sm,
                          api::ITime* time, api::IMessage* sink, api::ILog* log, uint16_t sectorSize,
                          uint32_t clusterSize, uint8_t labelEncoding, const void* label, uint64_t labelLength,
                          const FsBadArea*, const void* formatOptions) {
    return FormatRefs1(mm, device, sm, time, sink, log, sectorSize, clusterSize, labelEncoding, label, labelLength,
                       static_cast<const RefsFormatOptions*>(formatOptions));
}

api::status_t Refs1Dump(api::IMemoryManager* mm, api::IDeviceRWBlock* device, api::IMessage* sink, uint8_t** bitmap,
                        uint32_t* count, uint32_t* shift, uint32_t* second, uint32_t) {
    return GetRefs1DumpBitmap(mm, device, sink, bitmap, count, shift, second);
}

api::status_t Refs1MinSize(uint64_t, uint32_t sectorSize, uint32_t clusterSize, uint32_t usedClusters,
                           uint64_t files, uint64_t directories, uint64_t* sectors) {
    return QueryRefs1MinSize(sectorSize, clusterSize, usedClusters, files, directories, sectors);
}

api::status_t Refs3Format(uint64_t, api::IMemoryManager* mm, api::IDeviceRWBlock* device, api::IStringManager* sm,
                          api::ITime* time, api::IMessage* sink, api::ILog* log, uint16_t sectorSize,
                          uint32_t clusterSize, uint8_t labelEncoding, const void* label, uint64_t labelLength,
                          const FsBadArea*, const void* formatOptions) {
    return FormatRefs3(mm, device, sm, time, sink, log, sectorSize, clusterSize, labelEncoding, label, labelLength,
                       static_cast<const RefsFormatOptions*>(formatOptions));
}

bool Refs3Limits(uint64_t, const uint64_t* sectors, uint16_t sectorSize, const void*, api::IMessage* sink,
                 FsFormatLimits* limits) {
    return QueryRefs3Format(*sectors, sectorSize, sink, limits);
}

api::status_t Refs3MinSize(uint64_t, uint32_t sectorSize, uint32_t clusterSize, uint32_t usedClusters,
                           uint64_t files, uint64_t directories, uint64_t* sectors) {
    // Only the low 16 bits of the sector size are used, the width that the format hooks have for
    // it: 4096 stays 4096. The ReFS v1 entry passes the value whole.
    return QueryRefs3MinSize(sectorSize & 0xFFFF, clusterSize, usedClusters, files, directories, sectors);
}

// Slot i holds the entries of type bit 1 << i (0x2 to 0x10000).
FsMaintenanceHooks g_hooks[17] = {
    {},
    /* 0x2 NTFS */ {&NtfsLimits, &NtfsFormat, &CheckNtfs, &DefragNtfsSafe, &DefragNtfsFast, &NtfsMinSize, &NtfsDump},
    /* 0x4 FAT16 */
    {&FatLimits, &FatFormat, &CheckFat, &FatDefrag<FS_TYPE_FAT16>, nullptr, &QueryFatMinSize, nullptr},
    /* 0x8 FAT32: the dump hook takes FAT16 volumes too */
    {&FatLimits, &FatFormat, &CheckFat, &FatDefrag<FS_TYPE_FAT32>, nullptr, &QueryFatMinSize, &FatDump},
    /* 0x10 exFAT */ {&ExFatLimits, &ExFatFormat, &CheckExFat, nullptr, nullptr, nullptr, &ExFatDump},
    /* 0x20 HFS+ */ {&HfsLimits, &HfsFormat, &CheckHfs, nullptr, nullptr, nullptr, &HfsDump},
    /* 0x40 ext */ {&ExtLimits, &FormatExtfs, &CheckExtfs, nullptr, nullptr, nullptr, &ExtDump},
    /* 0x80 Linux swap */ {&LSwapLimits, &LSwapFormat, &CheckLSwapfs, nullptr, nullptr, nullptr, nullptr},
    {},
    /* 0x200 FAT12: no formatter of its own, the FAT entries refuse it */
    {&FatLimits, &FatFormat, &CheckFat, &FatDefrag<FS_TYPE_FAT12>, nullptr, &QueryFatMinSize, nullptr},
    {}, {},
    /* 0x1000 ReFS v3 */
    {&Refs3Limits, &Refs3Format, &CheckRefs3, nullptr, nullptr, &Refs3MinSize, &Refs3Dump},
    {},
    /* 0x4000 ReFS v1 */
    {&Refs1Limits, &Refs1Format, &CheckRefs1, nullptr, nullptr, &Refs1MinSize, &Refs1Dump},
    {},
    /* 0x10000 APFS */ {nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, &ApfsDump},
};

// Turns a type bit into a table index. typeBit & (typeBit - 1) is zero for a single bit, so a mask
// such as 0x6 is refused, and the range test keeps the index within 1 to 16: 0x2 gives 1 and
// 0x1000 gives 12. Success says only that the slot exists; its entries may all be null, as for
// 0x100.
bool HookSlot(uint64_t typeBit, unsigned* slot) {
    if (typeBit < 0x2 || typeBit > 0x10000 || (typeBit & (typeBit - 1))) return false;
    *slot = static_cast<unsigned>(std::countr_zero(typeBit));
    return true;
}

// Sectors of size bytes for a sector size; sizes that are no power of two up to limit count as 512.
uint64_t SizeInSectors(uint64_t bytes, uint32_t sectorSize, uint32_t limit) {
    // With 4096-byte sectors 1 MiB counts as 256; with 520, which is no power of two, it counts as
    // 2048 sectors of 512. The shift rounds down, so a partial last sector is not counted.
    if (sectorSize == 0 || sectorSize > limit || (sectorSize & (sectorSize - 1))) sectorSize = 512;
    return bytes >> std::countr_zero(sectorSize);
}

} // namespace

// Replaces a whole slot, not parts of it: a null member switches that operation off, and a null
// pointer clears the slot. To change one entry, read the slot with GetFsMaintenanceHooks, alter
// the copy and set it again. The table is written without a lock, so this must not overlap with
// work on another thread.
api::status_t SetFsMaintenanceHooks(uint64_t typeBit, const FsMaintenanceHooks* hooks) {
    unsigned slot;
    if (!HookSlot(typeBit, &slot)) return api::ERR_INVALIDARG;
    g_hooks[slot] = hooks ? *hooks : FsMaintenanceHooks{};
    return api::OK;
}

// Returns a copy, so an operation that has fetched its hooks keeps them even if the slot is
// replaced later. An invalid type bit yields null members, which lets callers test just the member
// they need.
FsMaintenanceHooks GetFsMaintenanceHooks(uint64_t typeBit) {
    unsigned slot;
    return HookSlot(typeBit, &slot) ? g_hooks[slot] : FsMaintenanceHooks{};
}

// --- format limits and formatting ---------------------------------------------------------------

bool GetFormatLimits(uint64_t typeBit, const uint64_t* sectors, uint16_t sectorSize, const void* formatOptions,
                     api::IMessage* sink, FsFormatLimits* limits) {
    const FsMaintenanceHooks hooks = GetFsMaintenanceHooks(typeBit);
    // A missing hook, sector count or limits pointer gives the same false as a refusal by the
    // hook, so a caller cannot tell them apart.
    if (!hooks.formatLimits || !sectors || !limits) return false;
    return hooks.formatLimits(typeBit, sectors, sectorSize, formatOptions, sink, limits);
}

// Works in two stages. Up to Begin it only validates and may return directly, with the device not
// written to. From there on each step runs only while st is OK, and all paths share one ending:
// End, freeing the bad areas, releasing the module log and flushing. A step added to the second
// stage must set st rather than return, or that ending would be skipped.
api::status_t FormatVolume(uint64_t typeBit, api::IMemoryManager* mm, api::IStringManager* sm,
                           api::IDeviceRWBlock* device, api::ITime* time, api::IMessage* sink, api::ILog* log,
                           uint8_t skipVerify, uint16_t sectorSize, uint32_t clusterSize, uint8_t labelEncoding,
                           const void* label, uint64_t labelLength, const void* formatOptions,
                           const char* volumeName) {
    if (!mm || !sm || !device || !time) return API_ERR(log, api::ERR_INVALIDARG);
    CEmptyMessage emptySink;
    if (!sink) sink = &emptySink;
    const char* name = volumeName ? volumeName : "";

    if (sectorSize == 0) sectorSize = static_cast<uint16_t>(device->GetSectorSize());
    const uint64_t bytes = device->GetSize();
    const uint64_t sectors = SizeInSectors(bytes, sectorSize, 0x8000);

    const char* typeName = GetFsTypeName(typeBit);
    if (!typeName) {
        sink->Print(api::MSG_PRINT_RESULT, "Unknown file system type 0x%x.", static_cast<uint32_t>(typeBit));
        return API_ERR(log, api::ERR_INVALIDARG);
    }
    uint32_t hundredths = 0;
    const uint32_t gb = SizeToGb(&bytes, &hundredths);
    FsFormatLimits limits{};
    // A type with neither limits nor formatter, as APFS has in the table, gets no further than
    // this and ends in ERR_INVALIDARG. The ERR_NOTSUPPORTED below is for a type that can state
    // limits but has no formatter.
    if (!GetFormatLimits(typeBit, &sectors, sectorSize, formatOptions, sink, &limits)) {
        sink->Print(api::MSG_PRINT_RESULT, "Impossible to format %s volume of size %u.%02u GB.", typeName, gb,
                    hundredths);
        return API_ERR(log, api::ERR_INVALIDARG);
    }
    const FsMaintenanceHooks hooks = GetFsMaintenanceHooks(typeBit);
    // A type without a formatter leaves the device as it was.
    if (!hooks.format) return API_ERR(log, api::ERR_NOTSUPPORTED);
    // Zero asks for the default, which then passes through the same range check as a caller's own
    // value. Both ends of the range are allowed.
    if (clusterSize == 0) clusterSize = limits.defaultClusterSize;
    if (clusterSize < limits.minClusterSize || clusterSize > limits.maxClusterSize) {
        sink->Print(api::MSG_PRINT_RESULT, "The required cluster 0x%x. Must be [0x%x - 0x%x].", clusterSize,
                    limits.minClusterSize, limits.maxClusterSize);
        sink->Print(api::MSG_PRINT_RESULT, "Impossible to format %s volume of size %u.%02u GB.", typeName, gb,
                    hundredths);
        return API_ERR(log, api::ERR_INVALIDARG);
    }

    sink->Begin(nullptr);
    FsBadArea* badAreas = nullptr;
    api::ILog* moduleLog = nullptr;
    api::status_t st = api::OK;
    const uint64_t start = 0;
    // This pass only reads, so an error or user break here leaves the old data in place: the
    // discard and the format are both skipped. VerifyArea frees its list on such a failure, and
    // badAreas is null again.
    if (!skipVerify) st = VerifyArea(&start, &bytes, device, mm, sink, name, &badAreas);
    // Only a user break stops the format here. Any other failure of the discard pass, even of the
    // flush at its start, is let through. A break may come after part of the old data has been
    // dropped.
    if (st == api::OK && DiscardArea(0, bytes, device, sink, name) == api::ERR_USERBREAK) st = api::ERR_USERBREAK;
    if (st == api::OK) {
        // A module log is optional. If it cannot be created, the pointer is reset to null, so the
        // formatter gets the caller's log and the release at the end is skipped.
        if (log && (log->CreateModuleLog(GetFsLogName(typeBit), &moduleLog) != api::OK || !moduleLog))
            moduleLog = nullptr;
        sink->Print(api::MSG_PRINT_PROGRESS, "Formatting Volume %s...", name);
        st = hooks.format(typeBit, mm, device, sm, time, sink, moduleLog ? moduleLog : log, sectorSize,
                          clusterSize, labelEncoding, label, labelLength, badAreas, formatOptions);
    }

    sink->End();
    if (badAreas) mm->Free(badAreas);
    if (moduleLog) moduleLog->Release();
    // A volume whose last writes did not reach the medium is not formatted.
    const api::status_t flushed = device->Flush();
    // The first error wins; the flush status counts only when everything before it worked.
    return st != api::OK ? st : flushed;
}

// --- surface passes ---------------------------------------------------------------------------

namespace {

constexpr uint64_t kSector = 512;
constexpr uint64_t kVerifyPiece = 0x40000;
constexpr uint64_t kFirstDiscard = 4ull << 20;
constexpr uint64_t kDiscardPiece = 1ull << 30;

// Appends the failing sector at offset: the last entry grows when it ends
// there, otherwise the list gets one more entry.
api::status_t RecordBadSector(uint64_t offset, api::IMemoryManager* mm, api::IMessage* sink, FsBadArea** list) {
    uint64_t n = 0;
    if (*list)
        while ((*list)[n].length) ++n;
    // Looking at the last entry is enough, as VerifyArea works upwards. Bad sectors at 0x1000 and
    // 0x1200 become one entry of 0x400 bytes from 0x1000; one at 0x2000 then opens a second entry.
    // The message below appears once for each new entry, not for each sector.
    if (n && (*list)[n - 1].offset + (*list)[n - 1].length == offset) {
        (*list)[n - 1].length += kSector;
        return api::OK;
    }
    // Room for the n old entries, the new one and the zero-length end marker. The old list is
    // freed only after the copy, so if memory runs out *list still points to an intact list that
    // its owner can free.
    auto* grown = static_cast<FsBadArea*>(mm->Alloc((n + 2) * sizeof(FsBadArea), 0));
    if (!grown) return api::ERR_NOMEMORY;
    if (n) std::memcpy(grown, *list, n * sizeof(FsBadArea));
    grown[n] = {offset, kSector};
    grown[n + 1] = {0, 0};
    if (*list) mm->Free(*list);
    *list = grown;
    if (sink) sink->Print(api::MSG_PRINT_RESULT, "Bad block found, started at offset 0x%llx",
                          static_cast<unsigned long long>(offset));
    return api::OK;
}

// A piece that reads passes; one that does not is halved down to single sectors.
// The bytes land in scratch (room for a whole piece): a device takes no read
// without a buffer, and would fail every sector.
api::status_t VerifyPiece(uint64_t offset, uint64_t length, api::IDeviceRWBlock* device, api::IMemoryManager* mm,
                          api::IMessage* sink, FsBadArea** list, void* scratch) {
    // A tail shorter than a sector is not tested. The check also ends the recursion for lengths
    // that are no multiple of 512, where the second half can be a partial sector.
    if (length < kSector) return api::OK;
    const api::status_t st = device->ReadBytes(&offset, scratch, length, api::RW_FLAG_BYPASS_CACHE);
    // ERR_NOTSUPPORTED says nothing about the medium, so the piece passes; otherwise every sector
    // of such a device would be listed as bad.
    if (st == api::OK || st == api::ERR_NOTSUPPORTED) return api::OK;
    if (length == kSector) return RecordBadSector(offset, mm, sink, list);
    // The first half ends on a sector boundary so that single sectors are reached.
    const uint64_t half = ((length / 2) + kSector - 1) & ~(kSector - 1);
    // For 1536 bytes half is (768 + 511) & ~511 = 1024, and 512 remain. The lower half goes first
    // to keep the offsets rising for RecordBadSector. A status other than OK comes from recording
    // an area, not from reading, and stops the pass.
    if (api::status_t s = VerifyPiece(offset, half, device, mm, sink, list, scratch)) return s;
    return VerifyPiece(offset + half, length - half, device, mm, sink, list, scratch);
}

} // namespace

// On entry *badAreas must be null or a list from the same mm that ends with a zero length; new
// areas are appended to it. On success the caller owns the list and frees it with mm. An error
// during the scan frees it and sets it to null, including entries from before the call. Bad
// sectors are no error: the result is still OK.
api::status_t VerifyArea(const uint64_t* start, const uint64_t* length, api::IDeviceRWBlock* device,
                         api::IMemoryManager* mm, api::IMessage* sink, const char* name, FsBadArea** badAreas) {
    if (!device || !mm || !badAreas || !start || !length) return api::ERR_INVALIDARG;
    void* scratch = mm->Alloc(kVerifyPiece, 0);
    if (!scratch) return api::ERR_NOMEMORY;
    if (sink) sink->SetTotal(api::MSG_PRINT_PROGRESS, length, "Verifying Area %s...", name ? name : "");
    for (uint64_t done = 0; done < *length; done += kVerifyPiece) {
        api::status_t st = api::OK;
        if (sink) {
            sink->SetPos(&done);
            if (sink->IsBreak(0)) st = api::ERR_USERBREAK;
        }
        if (st == api::OK) {
            // The last piece is cut to what remains: 600 KB are read as 256, 256 and 88 KB.
            const uint64_t piece = *length - done < kVerifyPiece ? *length - done : kVerifyPiece;
            st = VerifyPiece(*start + done, piece, device, mm, sink, badAreas, scratch);
        }
        if (st != api::OK) {
            if (*badAreas) mm->Free(*badAreas);
            *badAreas = nullptr;
            mm->Free(scratch);
            return st;
        }
    }
    mm->Free(scratch);
    return api::OK;
}

// A device without discard support is not an error: ERR_NOTSUPPORTED ends the work with OK, even
// after some pieces have been dropped. OK therefore does not promise that the old contents are
// gone.
api::status_t DiscardArea(uint64_t start, uint64_t length, api::IDeviceRWBlock* device, api::IMessage* sink,
                          const char* name) {
    if (!device) return api::ERR_INVALIDARG;
    // Whatever a cache in the device still holds for the medium goes there
    // before anything is dropped.
    if (api::status_t st = device->Flush()) return st;
    // The first 4 MB go ahead without a break check, so missing discard support shows before a
    // progress total is announced. A smaller area is finished with this one call, and a length of
    // 0 makes no discard call at all.
    uint64_t first = length < kFirstDiscard ? length : kFirstDiscard;
    if (first) {
        const api::status_t st = device->Discard(&start, &first, 0);
        if (st == api::ERR_NOTSUPPORTED) return api::OK;
        if (st != api::OK) return st;
    }
    uint64_t rest = length - first;
    if (!rest) return api::OK;
    if (sink) sink->SetTotal(api::MSG_PRINT_PROGRESS, &rest, "Discarding area %s...", name ? name : "");
    for (uint64_t done = 0; done < rest;) {
        if (sink) {
            sink->SetPos(&done);
            if (sink->IsBreak(0)) return api::ERR_USERBREAK;
        }
        // For a 3 GB area, rest is 3068 MB after the first part, dropped in pieces of 1024, 1024
        // and 1020 MB.
        uint64_t offset = start + first + done;
        uint64_t piece = rest - done < kDiscardPiece ? rest - done : kDiscardPiece;
        const api::status_t st = device->Discard(&offset, &piece, 0);
        if (st == api::ERR_NOTSUPPORTED) return api::OK;
        if (st != api::OK) return st;
        done += piece;
    }
    return api::OK;
}

// --- checking -----------------------------------------------------------------------------------

namespace {

// Sizes switch units by their whole gigabytes: SizeToGb returns that number and stores the
// hundredths in h, and a result of 0 picks the line in KB or MB instead. All calls share h, so
// each print has to follow its own gb call before another one overwrites it. Counts are cut to 32
// bits for %u.
void PrintSummary(api::IMessage* sink, const FsCheckOptions* options, const char* name, const FsCheckResult& r) {
    const uint32_t level = api::MSG_PRINT_RESULT;
    uint32_t h = 0;
    auto gb = [&h](uint64_t bytes) { return SizeToGb(&bytes, &h); };
    // Rounds to the nearest KB with exact halves going down: 1536 bytes give 1, 1537 give 2, and
    // 512 or fewer give 0.
    auto kb = [](uint64_t bytes) { return static_cast<uint32_t>((bytes + 511) >> 10); };

    const uint64_t total = r.clusterSize * r.totalClusters;
    if (uint32_t g = gb(total))
        sink->Print(level, "%7u.%02u GB total disk space.", g, h);
    else
        sink->Print(level, "%10u KB total disk space.", kb(total));

    const auto files = static_cast<uint32_t>(r.files), dirs = static_cast<uint32_t>(r.directories);
    if (uint32_t g = gb(r.fileBytes))
        sink->Print(level, "%7u.%02u GB in %u files.", g, h, files);
    else
        sink->Print(level, "%10u KB in %u files.", kb(r.fileBytes), files);
    if (uint32_t g = gb(r.directoryBytes))
        sink->Print(level, "%7u.%02u GB in %u directories.", g, h, dirs);
    else
        sink->Print(level, "%10u KB in %u directories.", kb(r.directoryBytes), dirs);

    const uint64_t bad = r.clusterSize * r.badClusters;
    const auto fragments = static_cast<uint32_t>(r.badFragments);
    if (bad) {
        if (uint32_t g = gb(bad))
            sink->Print(level, "%7u.%02u GB in bad blocks in %u fragments.", g, h, fragments);
        else
            sink->Print(level, "%10u KB in bad blocks in %u fragments.", kb(bad), fragments);
    }
    if (r.systemBytes) {
        if (uint32_t g = gb(r.systemBytes))
            sink->Print(level, "%7u.%02u GB in use by the system.", g, h);
        else
            sink->Print(level, "%10u KB in use by the system.", kb(r.systemBytes));
    }
    if (r.journalBytes) {
        if (uint32_t g = gb(r.journalBytes))
            sink->Print(level, "%7u.%02u GB occupied by the log/journal file.", g, h);
        else
            sink->Print(level, "%10u MB occupied by the log/journal file.",
                        static_cast<uint32_t>((r.journalBytes + 0x7FFFF) >> 20));
    }

    const auto cluster = static_cast<uint32_t>(r.clusterSize);
    if (r.clusterSize <= 1023)
        sink->Print(level, "%10u bytes in each allocation unit.", cluster);
    else if (r.clusterSize <= 0xFFFFF)
        sink->Print(level, "%10u KB in each allocation unit.", static_cast<uint32_t>(r.clusterSize >> 10));
    else
        sink->Print(level, "%10u MB in each allocation unit.", static_cast<uint32_t>(r.clusterSize >> 20));
    // gb runs in a statement of its own: inside the argument list h might be read before the call
    // sets it, as C++ leaves the order of arguments open.
    uint32_t g = gb(total);
    sink->Print(level, "%10u total allocation units on volume (%u.%02u GB).", static_cast<uint32_t>(r.totalClusters),
                g, h);
    g = gb(r.clusterSize * r.freeClusters);
    sink->Print(level, "%10u allocation units available on volume (%u.%02u GB).",
                static_cast<uint32_t>(r.freeClusters), g, h);

    // Missing options count as a check without repair. The flag only picks the wording for some
    // statuses; r.status itself is already settled.
    const bool repair = options && options->repair;
    switch (r.status) {
    case FS_CHECK_CLEAN:
        if (repair)
            sink->Print(level, "The volume %s appears to be OK.\n", name);
        else
            sink->Print(level, "No repairs were necessary for volume %s.\n", name);
        break;
    case FS_CHECK_REPAIRED: sink->Print(level, "The volume %s has been repaired successfully.\n", name); break;
    case FS_CHECK_MINOR: sink->Print(level, "The volume %s contains minor error(s).\n", name); break;
    case FS_CHECK_ERRORS:
        if (repair)
            sink->Print(level, "Errors were found but not fixed.\n");
        else
            sink->Print(level, "Errors were found but not fixed 'cause read-only.\n");
        break;
    case FS_CHECK_JOURNAL_PENDING:
        sink->Print(level, "The volume %s appears to be OK but journal is not replayed 'cause read-only.\n", name);
        break;
    default: sink->Print(level, "Unknown exit status of CheckFs: 0x%x.\n", r.status); break;
    }
}

} // namespace

// Tries the types in typeMask from the lowest bit up, until a checker answers with something other
// than ERR_NOTRECOGNIZED: 0xE asks NTFS, then FAT16, then FAT32. An OK can still go with a damaged
// volume, as the findings are in result->status. Only device is tested for null here; mm, sm and
// time go to the checker as given.
api::status_t CheckVolume(uint64_t typeMask, api::IMemoryManager* mm, api::IStringManager* sm,
                          api::IDeviceRWBlock* device, api::ITime* time, api::IMessage* sink, api::ILog* log,
                          const FsCheckOptions* options, const char* volumeName, FsCheckResult* result) {
    if (!device) return API_ERR(log, api::ERR_INVALIDARG);
    CEmptyMessage emptySink;
    if (!sink) sink = &emptySink;
    // The summary needs a result even if the caller wants none. Only this local one is cleared
    // here; a caller's struct goes to the checker with whatever it holds.
    FsCheckResult ownResult{};
    if (!result) result = &ownResult;
    sink->Begin("Checking Volume %s...", volumeName ? volumeName : " ");

    api::status_t st = api::ERR_NOTSUPPORTED;
    for (unsigned i = 0; i < 64; ++i) {
        const uint64_t bit = uint64_t{1} << i;
        if (!(typeMask & bit)) continue;
        const FsMaintenanceHooks hooks = GetFsMaintenanceHooks(bit);
        // A bit without a checker ends the search even if higher bits are set. st then keeps its
        // last value: ERR_NOTSUPPORTED if no type was tried, ERR_NOTRECOGNIZED if an earlier one
        // was.
        if (!hooks.check) break;
        api::ILog* moduleLog = nullptr;
        if (log && (log->CreateModuleLog(GetFsLogName(typeMask), &moduleLog) != api::OK || !moduleLog))
            moduleLog = nullptr;
        st = hooks.check(mm, device, sm, time, sink, moduleLog ? moduleLog : log, options, result);
        if (moduleLog) moduleLog->Release();
        if (st != api::ERR_NOTRECOGNIZED) break;
    }
    if (st == api::OK) PrintSummary(sink, options, volumeName ? volumeName : "", *result);

    sink->End();
    // Repairs that did not reach the medium are not done.
    const api::status_t flushed = device->Flush();
    return st != api::OK ? st : flushed;
}

// --- defragmenting and minimum sizes ------------------------------------------------------------

api::status_t DefragVolume(uint64_t typeBit, api::IMemoryManager* mm, api::IDeviceRWBlock* device,
                           api::IStringManager* sm, api::ITime* time, api::IMessage* sink, const void* options,
                           uint64_t arg1, uint64_t arg2, uint64_t arg3, uint64_t arg4) {
    if (!device) return api::ERR_INVALIDARG;
    const FsMaintenanceHooks hooks = GetFsMaintenanceHooks(typeBit);
    FsDefragFn defrag = hooks.defrag;
    // Byte 11 of the options is read as flags for NTFS, so options that are not null must be at
    // least 12 bytes long. The fast choice has no fallback: if the slot lacks that entry, the call
    // ends in ERR_NOTSUPPORTED even when the other one exists.
    if (typeBit == FS_TYPE_NTFS && options && (static_cast<const uint8_t*>(options)[11] & FS_DEFRAG_NTFS_FAST))
        defrag = hooks.defragFast;
    if (!defrag) return api::ERR_NOTSUPPORTED;
    if (sink) sink->Begin("Defragging Volume...");
    const api::status_t st = defrag(mm, device, sm, time, sink, options, arg1, arg2, arg3, arg4);
    if (sink) sink->End();
    return st;
}

// The type bit goes along because the three FAT slots share one function; the NTFS and ReFS
// adapters drop it. In the table as initialized, exFAT, HFS+, ext, swap and APFS have no such
// entry and give ERR_NOTSUPPORTED. The arguments, the sectors pointer included, reach the hook
// unchecked.
api::status_t GetMinVolumeSize(uint64_t typeBit, uint32_t sectorSize, uint32_t clusterSize, uint32_t usedClusters,
                               uint64_t files, uint64_t directories, uint64_t* sectors) {
    const FsMaintenanceHooks hooks = GetFsMaintenanceHooks(typeBit);
    if (!hooks.minVolumeSize) return api::ERR_NOTSUPPORTED;
    return hooks.minVolumeSize(typeBit, sectorSize, clusterSize, usedClusters, files, directories, sectors);
}

} // namespace VORN
