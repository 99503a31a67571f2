// Deduplication of a scanned volume's file data into a host block store, and
// its restore. Files are cut into blocks of the store's size; each file keeps
// its block records (FATR_BLOCKID, at most 64 a record) and, once its data
// lives in the store, leaves the cluster bitmap. None of this is on the
// conversion road.
#pragma once
#include <cstdint>
#include "api/dedupstore.h"
#include "api/status.h"

namespace VORN {
class CFile;
} // namespace VORN

namespace ite {

class UFileTree;
struct AttrRecord;

inline constexpr uint32_t BLOCKIDS_PER_RECORD = 64;
// Pass flags: bit 0 skips compressed files; 0x20000 takes only hash-marked objects.
inline constexpr uint64_t DEDUP_SKIP_COMPRESSED = 0x1;
inline constexpr uint64_t DEDUP_ONLY_LISTED = 0x20000;

// Sets the store, hash-marks the objects of the path list (when it has
// entries) and deduplicates.
api::status_t FBDedupVolume(UFileTree* tree, api::IDedupStore* store, uint64_t flags, uint32_t encoding,
                            const void* list);
// The block records of every eligible file that has none, without storing
// data or touching the bitmap (the scan's pass when a store is registered).
api::status_t CalcFilesHash(UFileTree* tree, uint64_t flags);
api::status_t FBDedupVolumeProcess(UFileTree* tree, uint64_t flags, bool hashOnly);
// Hands the records of every object (or of the listed ones) to the store.
api::status_t SetDedupParams(UFileTree* tree, api::IDedupStore* store, uint32_t encoding, const void* list);

// Writes every file with a state bit of mask (0: deduplicated) back from the
// store onto the tree's device.
api::status_t FBDedupRestoreVolume(UFileTree* tree, api::IDedupStore* store, uint16_t mask);
api::status_t SetRestoreParams(UFileTree* tree, api::IDedupStore* store);
// The data of the block a record names (cached, fetched in batches of up to
// n + 1 records from this one on).
api::status_t GetBlock(UFileTree* tree, const api::DedupBlockRecord* record, const uint8_t** out, uint32_t n);

// Deduplicates the selected files (all, or those the path list names)
// reading them by name through the tree's mounted volume.
api::status_t FBDedupFs(UFileTree* tree, api::IDedupStore* store, uint32_t encoding, const void* list);
// Writes size bytes of a deduplicated file into file from its records
// (first FATR_BLOCKID record ids); gaps between records are zeros. The tree
// must have its restore parameters.
api::status_t WriteDedupFileData(UFileTree* tree, VORN::CFile* file, AttrRecord* ids, uint64_t size);

// Between two scans of a volume. The new tree takes over the records of
// every file linked by name to a deduplicated one of the other tree that did
// not change (times, size, encryption; with noCompare, of every such file).
api::status_t CopyBlockIds(UFileTree* tree, UFileTree* other, bool noCompare);
// Objects of tree that are new (0x0040 and a kind bit by a and b) or changed
// against their linked object of other (0x0040 and 0x0800, or 0x4000 with b).
api::status_t CompareTree(UFileTree* tree, UFileTree* other, bool a, bool b, bool onlyNamed);
// Marks the changed objects of old and the directories above them, and
// those above the names new in now; unchanged is 1 when nothing changed.
api::status_t MarkModifiedObjects(UFileTree* old, UFileTree* now, uint8_t* unchanged, bool link);

// Selects (0x0100) the deduplicated files of tree whose data may differ from
// their linked object of other.
api::status_t MarkDiffDedupData(UFileTree* tree, UFileTree* other);
// Hands the modified bits of now to old, adding removed placeholders (name
// count 0, an id with the top four bits set) for objects only now has.
api::status_t MergeModifiedObjects(UFileTree* old, UFileTree* now, uint8_t* unchanged);

// A scan over the block records of a file and of its previous version.
struct UnchangedCursor {
    AttrRecord* now = nullptr;    // first FATR_BLOCKID of the current records
    AttrRecord* before = nullptr; // and of the previous version's
    uint64_t blockUnits = 0;      // block size in 512-byte units
    bool positioned = false;
    uint64_t pos = 0;
    AttrRecord* recNow = nullptr;
    AttrRecord* recBefore = nullptr;
    uint32_t idxNow = 0, idxBefore = 0;
};
// 1 with the first run of blocks in [offset, offset + length) whose records
// are equal in both versions (a missing record counts as an all-zero block),
// in bytes, cut to start at offset; else 0.
int FindUnchangedBlocks(UnchangedCursor* cursor, uint64_t offset, uint64_t length, uint64_t* start,
                        uint64_t* runLength);

// Frees what a pass left in the tree (the tree calls it when it goes).
void FreeDedupState(UFileTree* tree);

} // namespace ite
