// The exFAT checker: CheckExFat, entered by the check front end for type bit
// 0x10, verifies an exFAT volume and, in repair mode, repairs it: the boot
// regions, the root's critical entries, every entry set and cluster chain,
// the allocation bitmap, clusters claimed twice outside file sets, lost
// clusters (recovered as files) and a missing upcase table. Findings go to
// the caller's message sink, one line each, at level 1.
#pragma once
#include <cstdint>
#include "api/message.h"
#include "fslib/chkhfs.h"
#include "fslib/exfat.h"
#include "fslib/maintenance.h"
#include "fslib/rangelist.h"
#include "fslib/spbitmap.h"

namespace VORN {

// The exFAT bits of the options word (FsCheckOptions' first eight bytes).
inline constexpr uint64_t EXFAT_CHECK_SKIP_LOST = 0x2; // report lost clusters, do not recover them
inline constexpr uint64_t EXFAT_CHECK_NO_REPAIR = 0x4; // no repair; a volume found clean loses its dirty flag

api::status_t CheckExFat(api::IMemoryManager* mm, api::IDeviceRWBlock* device, api::IStringManager* sm,
                         api::ITime* time, api::IMessage* sink, api::ILog* log, const FsCheckOptions* options,
                         FsCheckResult* result);

// One directory of the walk: its path text, first cluster and size.
struct ExFatCheckDir {
    char path[520];
    uint32_t first;
    uint64_t size;
    uint8_t noFatChain;
};

// What the chain check found.
struct ExFatChainVerdict {
    bool truncated;
    bool crossLinked;
    uint32_t crossCluster; // the last own cluster before the shared one; 0: the first is shared
    uint32_t length;       // clusters walked and kept
};

// The directory being examined: its bytes and where it came from.
struct ExFatCheckScope {
    uint8_t* buffer;
    uint64_t size;
    const char* path;
    bool isRoot;
    bool changed;
    uint32_t first;
    uint8_t noFatChain;
};

// An allocation outside a file set that shares clusters with another owner.
struct ExFatCrossLink {
    uint32_t dirFirst;
    uint64_t dirSize;
    uint8_t dirNoFatChain;
    uint64_t offset;       // of the primary entry in its directory
    uint32_t crossCluster; // its last own cluster before the shared one; 0: from the first
};

// The set an allocation belongs to: a file or directory, with its cluster count.
struct ExFatFileContext {
    bool isDir;
    uint64_t clusters;
};

class CCheckExFat final : public CFileSystemExFat {
public:
    CCheckExFat(api::IMemoryManager* mm, api::IStringManager* sm, api::ITime* time);
    ~CCheckExFat() override;
    void Destroy() override { Delete(this); }

    api::status_t Run(api::IMessage* sink, api::IDeviceRWBlock* device, uint64_t options, bool repair);
    const FsCheckResult& Result() const { return m_result; }

private:
    // --- boot regions and the order of the passes (chkexfat.cpp) ---
    api::status_t Setup(api::IDeviceRWBlock* device);
    api::status_t CheckBootRegions();
    bool RegionUsable(const uint8_t* region, api::status_t verified) const;
    api::status_t EndPass(bool* stop);
    api::status_t OpenRoot();
    api::status_t Finish();
    api::status_t WriteBytes(uint64_t offset, const void* data, uint64_t length);
    api::status_t CopyTexFatCopies();
    static api::status_t WriteComputed(void* context, uint64_t* offset, uint32_t count, void* buffer);

    // --- pass 1 (chkexfattree.cpp) ---
    api::status_t Pass1();
    api::status_t CheckDirectory(const ExFatCheckDir& dir, bool isRoot, bool* endPass);
    api::status_t TakeSet(ExFatCheckScope* scope, uint64_t off, const ExFatCheckDir& parent);
    api::status_t RootCritical(ExFatCheckScope* scope, bool late);
    api::status_t CheckEntry(ExFatCheckScope* scope, uint64_t off, uint32_t* advance, bool* usable);
    api::status_t CheckSecondaries(ExFatCheckScope* scope, uint64_t off, bool* usable);
    api::status_t CheckFileSet(ExFatCheckScope* scope, uint64_t off, uint64_t streamOff, ExFatFileContext* file,
                               bool* failed);
    bool ResolveDuplicate(ExFatCheckScope* scope, uint64_t streamOff, uint32_t length);
    void TailCheck(ExFatCheckScope* scope, uint64_t end);

    // --- chains and allocations (chkexfatchain.cpp) ---
    api::status_t CheckChain(uint32_t first, bool earlyStop, bool isDir, const char* path, uint64_t off,
                             const char* kind, ExFatChainVerdict* verdict);
    api::status_t CheckAllocation(ExFatCheckScope* scope, uint64_t off, uint8_t* e, bool secondary,
                                  ExFatFileContext* file, const char* name, bool* changed);
    api::status_t Truncate(uint8_t* e, uint32_t after);
    api::status_t FreeWholeChain(uint32_t first);
    bool IsOwned(uint32_t cluster) { return m_computed->IsUsed(cluster - EXFAT_FIRST_CLUSTER, 1); }
    api::status_t Own(uint32_t cluster) {
        m_computed->MarkUsed(cluster - EXFAT_FIRST_CLUSTER, 1);
        return Trusted();
    }
    // ERR_NOMEMORY once a mark of the computed bitmap was lost: its bits no
    // longer say who owns what, so no verdict or repair may rest on it.
    api::status_t Trusted() const { return m_computed && m_computed->MarkLost() ? api::ERR_NOMEMORY : api::OK; }

    // --- passes 2 to 4 and the upcase table (chkexfatpass.cpp) ---
    api::status_t Pass2();
    api::status_t CompareBitmap(bool report);
    api::status_t CreateBitmap();
    api::status_t Pass3();
    api::status_t CopyShared(uint8_t* e, const ExFatCrossLink& link, bool* changed);
    api::status_t Pass4();
    api::status_t CreateUpcase();
    api::status_t ReserveRootSlot(uint8_t** entry, uint64_t* offset);

    // --- helpers ---
    void Say(const char* fmt, ...) API_PRINTF(2, 3);
    void Error() { m_passError = true; }
    // Clears the InUse bit of the slot in repair mode and records an error.
    void Erase(ExFatCheckScope* scope, uint64_t off);
    // Clears the set's InUse bits (the primary and its in-use secondaries), in both modes.
    void EraseSet(ExFatCheckScope* scope, uint64_t off);
    uint16_t SetChecksum(const uint8_t* e, uint32_t secondaries) const;
    // Collects a set's name from its name entries; false when a slot is not a name entry.
    bool CollectName(const ExFatCheckScope* scope, uint64_t streamOff, uint16_t* name, uint32_t* length) const;
    void StoreChecksum(ExFatCheckScope* scope, uint64_t off);

    api::IMessage* m_sink = nullptr;
    uint64_t m_options = 0;
    bool m_repair = false;
    bool m_passError = false;
    bool m_crossLinks = false;   // cross links to resolve (pass 3)
    bool m_createUpcase = false; // the upcase table must be created
    bool m_wrote = false;        // something reached the device
    FsCheckResult m_result = {};
    uint8_t* m_bootBuffer = nullptr;
    uint32_t m_deviceSector = 512;
    CSpBitmap* m_computed = nullptr;
    CRangeList m_lost;
    uint32_t m_bitmapsAccepted = 0;
    uint8_t m_bitmapEntryFound = 0;
    uint32_t m_upcaseOffset = 0;
    uint16_t m_setName[256] = {};
    uint16_t m_otherName[256] = {};
    char m_nameText[520] = {};
    // Duplicate names: 2^bits buckets of slot indexes.
    struct Bucket {
        uint32_t* slots;
        uint32_t count;
        uint32_t capacity;
    };
    Bucket* m_buckets = nullptr;
    uint32_t m_bucketBits = 0;
    api::status_t ResetBuckets(uint64_t slots);
    uint32_t BucketOf(uint16_t hash) const;
    bool BucketAdd(uint16_t hash, uint32_t slot);
    void BucketRemove(uint16_t hash, uint32_t slot);
    CHfsCheckArray<ExFatCrossLink> m_crossed;
    ExFatCheckDir* m_dirs = nullptr;
    uint32_t m_dirCount = 0, m_dirCapacity = 0;
};

} // namespace VORN
