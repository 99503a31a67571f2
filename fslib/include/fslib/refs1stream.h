// The data path of a ReFS v1 stream: its three sizes as the extent table's
// root data keeps them, and byte reads and writes split at the runs its
// extent rows give, onto the volume's 16 KiB blocks.
#pragma once
#include <cstdint>
#include "api/rwblock.h"
#include "api/status.h"
#include "fslib/refs1boot.h"
#include "fslib/refs1extent.h"
#include "fslib/refsobject.h"

namespace VORN {

class CmsAllocator;
class CmsBPlusTable1;
class CmsTable1;
class CmsTrCtx1;

// Root data: at least 36 bytes, the sizes at 12, 20 and 28.
inline constexpr uint32_t REFS1_STREAM_ROOT_MIN = 36;
inline constexpr uint32_t REFS1_STREAM_SIZES_AT = 12;

struct CmsStreamSizes1 {
    uint64_t allocated; // bytes, whole 64 KiB clusters
    uint64_t size;
    uint64_t valid;     // bytes past it read as zeros
};

// ERR_INVALIDARG for root data under 36 bytes.
api::status_t RefsParseStreamSizes1(const uint8_t* rootData, uint32_t length, CmsStreamSizes1* out);
// The 24 bytes written at offset 12 of the root data.
void RefsBuildStreamSizes1(const CmsStreamSizes1& sizes, uint8_t out[24]);

// The rows of a stream's extent table (range keys of 16 bytes, virtual
// start and length) as the look-ups read them. The answered rows carry no
// checksum data: it lies in table pages the source does not hold on to.
class CmsExtentTableSource1 final : public CmsExtentSource1 {
public:
    CmsExtentTableSource1(CmsTrCtx1* ctx, CmsTable1* table) : m_ctx(ctx), m_table(table) {}
    api::status_t AtOrBefore(uint64_t block, CmsExtent1* out) override;
    api::status_t After(uint64_t block, CmsExtent1* out) override;
    api::status_t Next(CmsExtent1* out) override;

private:
    api::status_t Answer(const CmsRow& row, CmsExtent1* out);
    CmsTrCtx1* m_ctx;
    CmsTable1* m_table;
    bool m_have = false;
    uint8_t m_lastKey[16]{};
};

// A stream's run limit per allocation, in 16 KiB blocks.
inline constexpr uint64_t REFS1_STREAM_RUN_LIMIT = 0xFFFD;

// Gives virtual blocks {first, count} physical blocks from allocator, run
// by run (each at most 0xFFFD blocks), each run joined with the row before
// or after it where both continue physically and carry no checksums.
// A run of nothing is disk full (0xC000007F). The table's and the
// allocator's failures are returned; the caller's transaction rolls back.
api::status_t RefsAllocateStreamRange1(CmsTrCtx1* ctx, CmsTable1* rows, CmsAllocator* allocator, uint64_t owner,
                                       uint64_t first, uint64_t count);

// Hands back the whole allocator units of virtual blocks {first, count}
// (the start rounded up, the count down): rows inside are deleted, rows
// reaching out keep their heads and tails, with the checksums of the blocks
// they keep.
api::status_t RefsFreeStreamRange1(CmsTrCtx1* ctx, CmsTable1* rows, CmsAllocator* allocator, uint64_t owner,
                                   uint64_t unit, uint64_t first, uint64_t count);

// What a size change has done between its steps: commit the transaction
// (the caller stores the root data with it) and write the node's table back.
class CmsStreamSteps1 {
public:
    virtual api::status_t Commit() = 0;
    virtual api::status_t WriteBack() = 0;
    // A write's metadata is in place and its data about to go to the device:
    // the caller stores the sizes the write leaves. A failure here writes
    // no data.
    virtual api::status_t BeforeData(const CmsStreamSizes1&) { return api::OK; }

protected:
    ~CmsStreamSteps1() = default;
};

inline constexpr uint64_t REFS1_STREAM_CLUSTER_BYTES = REFS1_CLUSTER_BYTES;
inline constexpr uint64_t REFS1_STREAM_BATCH_CLUSTERS = 128;
inline constexpr uint64_t REFS1_STREAM_WRITEBACK_CLUSTERS = 1024;

// A new size: the clusters (64 KiB) between those held (the allocated
// size) and the new size rounded up are allocated or, from the end, freed, at most 128 per step with a commit
// after each and a write-back after every 1024. Then size = newSize and the
// valid size = min(newSize, *validLimit or the valid size). A failing step
// leaves the sizes as the steps before it left them. *changed tells whether
// the root data must be stored.
api::status_t RefsSetStreamSize1(CmsTrCtx1* ctx, CmsTable1* rows, CmsAllocator* allocator, uint64_t owner,
                                 CmsStreamSteps1* steps, CmsStreamSizes1* sizes, uint64_t newSize,
                                 const uint64_t* validLimit, bool* changed);

// Reads or writes `length` bytes at byte `position` of the stream, run by
// run. A null buffer writes zeros. Reading a hole gives zeros; writing one
// is refused (ERR_INVALIDARG) before anything is written, as is a run of
// length 0 or one whose blocks lie beyond the device's byte range
// (REFS_DISK_CORRUPT). A write ending past sizes->valid moves it there
// (the caller stores the root data again when it changed).
api::status_t RefsStreamIo1(CmsExtentSource1* rows, api::IDeviceRWBlock* device, CmsStreamSizes1* sizes,
                            uint64_t position, void* buffer, uint64_t length, bool write);

// The write of RefsStreamIo1 with zeros before it: bytes zeroFrom up to
// position become zeros and the data follows, all in one walk of the runs
// and refused as a whole when any of it lies in a hole.
api::status_t RefsStreamWriteFrom1(CmsExtentSource1* rows, api::IDeviceRWBlock* device, CmsStreamSizes1* sizes,
                                   uint64_t zeroFrom, uint64_t position, const void* buffer, uint64_t length);

// Writes at position, growing the stream first when the write ends past
// its size. A size still below the position afterwards is ERR_INVALIDARG,
// one equal to it 0xA0000123; the length is cut to the size. A valid size
// below the position is moved there by writing zeros in the same walk as
// the data, and stays where it was when that fails. A table with a data
// checksum method takes the checksums of every block written. The data goes
// to the device last, after the metadata changes and steps->BeforeData: a
// write that fails before it leaves the device's bytes (and so the
// checksums kept of them) as they were. *count: the bytes written.
api::status_t RefsWriteStream1(CmsTrCtx1* ctx, CmsBPlusTable1* rows, CmsAllocator* allocator, uint64_t owner,
                               CmsStreamSteps1* steps, api::IDeviceRWBlock* device, CmsStreamSizes1* sizes,
                               uint64_t position, const void* buffer, uint64_t length, uint64_t* count);

// Where a stream's byte lies on the device, to the end of its row.
struct CmsStreamMap1 {
    uint64_t deviceOffset;
    uint64_t bytes;
    uint64_t allocated[2];
    uint64_t offsetInExtent; // blocks from the row's start
};
inline constexpr uint32_t REFS1_MAP_GROW = 0x1;

// The run at position: with REFS1_MAP_GROW the stream first grows to
// position + length (and *outFlags says so); without it an empty stream
// asked for nothing maps to nothing. A position with no blocks (a hole, a
// run of 0) is ERR_INVALIDARG.
api::status_t RefsGetStreamMap1(CmsTrCtx1* ctx, CmsTable1* rows, CmsAllocator* allocator, uint64_t owner,
                                CmsStreamSteps1* steps, CmsStreamSizes1* sizes, uint64_t position, uint64_t length,
                                uint32_t flags, CmsStreamMap1* out, uint32_t* outFlags);

// Reads from position: nothing at or past the size; else up to the size,
// the part past the valid size as zeros. *count: the bytes given.
api::status_t RefsReadStreamData1(CmsExtentSource1* rows, api::IDeviceRWBlock* device, const CmsStreamSizes1& sizes,
                                  uint64_t position, void* buffer, uint64_t length, uint64_t* count);

// Per-extent data checksums, one per 16 KiB block, in the extent rows of a
// table whose data checksum method is not 0 (0: nothing is done).
// Update: the checksums of every block a write of zeros from zeroFrom up to
// position and of `length` bytes of buffer (null: zeros) at position
// touches, computed before the write over the blocks as the write will leave
// them (the device's bytes where it covers a block in part). A row without
// checksums is cut: the piece from the first block written takes as many
// blocks as one 1024-byte checksum record covers, or fewer where the row or
// the range ends; the blocks before and after it stay rows of their own.
// A row that has checksums keeps its clusters: the write's data goes over
// them in place at once while their new checksums live in the transaction
// until the next checkpoint. A power cut, or a roll-back after the data went
// down, between the two leaves the old checksums over the new bytes, and
// reads of those blocks answer the mismatch. Streams rewritten in place
// must therefore not keep checksums (the reserved stream is never written
// after the mount that sums it).
api::status_t RefsUpdateDataChecksums1(CmsTrCtx1* ctx, CmsTable1* rows, uint8_t method,
                                       api::IDeviceRWBlock* device, uint64_t zeroFrom, uint64_t position,
                                       const void* buffer, uint64_t length);
// Verify: the blocks of {position, length} lying in rows with checksums are
// read from the device and checked; a mismatch answers 0xC0000470.
api::status_t RefsVerifyDataChecksums1(CmsTrCtx1* ctx, CmsTable1* rows, uint8_t method,
                                       api::IDeviceRWBlock* device, uint64_t position, uint64_t length);
// The value of `part` (a stretch of `source`, whose stored value is the
// sourceLength bytes at sourceValue) carrying source's checksums of its
// blocks; at most room bytes. Stored checksums that do not cover the source
// row answer REFS_DISK_CORRUPT.
api::status_t RefsCarryDataChecksums1(const uint8_t* sourceValue, uint32_t sourceLength, const CmsExtent1& source,
                                      const CmsExtent1& part, uint8_t* out, uint32_t room, uint32_t* outLength);

// RefsReadStreamData1 over the stream's extent table, the stored bytes read
// checked against their checksums when the table keeps them.
api::status_t RefsReadStreamChecked1(CmsTrCtx1* ctx, CmsBPlusTable1* rows, api::IDeviceRWBlock* device,
                                     const CmsStreamSizes1& sizes, uint64_t position, void* buffer, uint64_t length,
                                     uint64_t* count);

} // namespace VORN
