// The ReFS v1 volume information table (object 0x500): the 464-byte volume
// record a format writes and every mount reads, the label row, the space
// grants the record asks for, and what GetVolumeInfo reports from them.
#pragma once
#include <cstdint>
#include "api/memory.h"
#include "api/status.h"
#include "api/strings.h"
#include "fslib/refs1space.h"
#include "fslib/refsvolrecord.h"

namespace VORN {

class CmsTable1;
class CmsTrCtx1;

// Object ids and the row keys of the volume information table.
inline constexpr uint64_t REFS1_VOLINFO_OBJECT = 0x500;
inline constexpr uint32_t REFS1_VOLINFO_SCHEMA = 0x150;
inline constexpr uint64_t REFS1_ROW_LABEL = 0x510;
inline constexpr uint64_t REFS1_ROW_VOLUME_RECORD = 0x520;
inline constexpr uint64_t REFS1_ROW_UPCASE = 0x530;
inline constexpr uint64_t REFS1_ROW_METADATA_STREAM = 0x540;

inline constexpr uint32_t REFS1_VOLREC_BYTES = 464;
// Volume flags (u32 at 132): metadata still to be made at the first mount;
// cleared at the first read-write mount.
inline constexpr uint32_t REFS1_VOLFLAG_UNINITIALISED = 0x4;
inline constexpr uint32_t REFS1_VOLFLAG_FRESH = 0x10;
// The u16 at 130 once a read-write mount has run.
inline constexpr uint16_t REFS1_VOLREC_MOUNTED = 0x101;
// What a format asks to keep for metadata, in 16 KiB blocks.
inline constexpr uint64_t REFS1_FORMAT_WANTED1 = 8192;
inline constexpr uint64_t REFS1_FORMAT_WANTED2 = 80;

inline constexpr api::status_t REFS1_BAD_VOLUME_RECORD = api::status_t(0xC0000012);

struct CmsVolumeRecord1 {
    uint8_t major, minor;
    uint16_t mountWord;
    uint32_t flags;
    uint64_t created;
    uint64_t wanted[2];
};

// The record of a new volume: version 1.1, flags 0x4, the creation time and
// the two wanted reservations.
void RefsBuildVolumeRecord1(uint64_t created, uint8_t out[REFS1_VOLREC_BYTES]);

// A record shorter than 464 bytes or of another major version answers
// 0xC0000012 and leaves *out alone.
api::status_t RefsParseVolumeRecord1(const uint8_t* value, uint32_t length, CmsVolumeRecord1* out);

// The first read-write mount's change: the word at 130 becomes 0x101 and
// flag 0x4 goes. False when the record already says so (nothing to write).
bool RefsMarkFirstMount1(uint8_t record[REFS1_VOLREC_BYTES]);

// The record's wanted reservations into space; each grant is the smaller of
// its wanted amount and the free blocks of both volume allocators.
void RefsGrantReservations1(const CmsVolumeRecord1& record, uint64_t free1, uint64_t free2, CmsSpace1* space);

// The longest label, in UTF-16 units, that the label row of a volume
// information table of the built-in schema holds: the mount takes up to
// 0xFFFE bytes, but that schema keeps each row whole in one node within its
// row limit (no chunks).
uint32_t RefsMaxLabelUnits1();

// The rows a format puts into the volume information table: the new
// volume's record (0x520) and the label (0x510, empty without one). A label
// over 0xFFFE bytes is refused (ERR_INVALIDARG), as the mount would refuse it.
api::status_t RefsWriteVolumeRows1(CmsTrCtx1* ctx, CmsTable1* table, uint64_t created, const uint16_t* label,
                                   uint32_t units);

// The mount's reading of the table: the record (0xC0000012 when short or of
// another major version) and, with `label`, the label in a buffer of
// units + 1 from mm with a zero terminator (none for an empty label; the
// caller frees it). Missing rows answer the table's status.
api::status_t RefsLoadVolumeRows1(CmsTrCtx1* ctx, CmsTable1* table, api::IMemoryManager* mm,
                                  CmsVolumeRecord1* record, uint16_t** label, uint32_t* units);

// Sets or clears flag bits of the stored record.
api::status_t RefsUpdateVolumeFlag1(CmsTrCtx1* ctx, CmsTable1* table, uint32_t flag, bool set);

// The first read-write mount's mark in the stored record; *changed tells
// whether the row was written.
api::status_t RefsMarkFirstMountRow1(CmsTrCtx1* ctx, CmsTable1* table, bool* changed);

// What GetVolumeInfo reports of a mounted volume.
struct CmsVolumeInfo1 {
    uint64_t serial;
    uint64_t blockCount;      // 16 KiB blocks
    uint64_t allocatorFree;   // free blocks of both volume allocators
    const CmsSpace1* space;   // grants and charges come off the free blocks
    const uint16_t* label;
    uint32_t labelUnits;
};

// Clusters of 64 KiB: total BlockCount / 4, free what the grants and charges
// leave / 4; the serial's 8 bytes (0xA0001025 with a smaller buffer); the
// label as UTF-8 through sm (encoding 1, the last byte always 0) or as
// UTF-16 cut to the buffer with a terminator; an empty label is a 16-bit
// zero. The sector size reads 0 and the state is left alone.
api::status_t RefsFillVolumeInfo1(const CmsVolumeInfo1& info, api::IStringManager* sm, uint64_t* freeClusters,
                                  uint64_t* totalClusters, uint32_t* clusterSize, void* serial, uint64_t serialSize,
                                  uint64_t* serialLength, uint8_t labelEncoding, void* label, uint64_t labelSize,
                                  uint32_t* sectorSize);

} // namespace VORN
