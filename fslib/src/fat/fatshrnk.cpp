// Shrinking a mounted FAT volume in place (control codes 33 and 34). The
// first data sector never moves. A free tail is cut off by rewriting the
// boot sector; otherwise every chain that reaches at or beyond the new end
// first moves into free clusters below it, and a volume that falls to its
// type's smallest cluster count is rebuilt as a smaller type, with a new FAT
// and a fixed root directory laid out in the old system area.
#include <cstring>
#include <new>
#include "api/message.h"
#include "api/status_fs.h"
#include "api/trace.h"
#include "fslib/fat.h"
#include "fslib/fatdir.h"
#include "fslib/fatentry.h"
#include "fslib/fatpath.h"

namespace VORN {

namespace {

// Reports how small a mounted FAT volume can get, and shrinks it. OnFsShrink chooses between two
// ways: if everything beyond the target is free, it cuts the boot sector's total and the bitmap;
// otherwise ShrinkAndReopen runs ShrinkByMoving and then builds the volume object anew at the same
// address. The moving way checks first, walks the tree to bring chains below the new end, flushes,
// and only then writes a new boot sector or a smaller type's system area. One FatShrinkContext
// carries limits, path and target through these steps.
constexpr uint64_t kShrinkTailOnly = 0x01;  // code 33: count only the free tail
constexpr uint64_t kShrinkKeepFat32 = 0x10; // code 33: a FAT32 volume may not become FAT16
constexpr uint32_t kPathStart = 260;
// Room for 256 bytes of name and the terminating zero.
constexpr uint32_t kNameBytes = 257;

// Files whose contents a shrink drops when they sit in the root.
constexpr const char* kScratchFiles[] = {"PAGEFILE.SYS", "HIBERFIL.SYS", "SWAPFILE.SYS"};

// Compares the whole name field, padded with spaces, so a longer name that merely starts with a
// dot does not match.
bool IsDotName(const uint8_t* entry, bool dotDot) {
    static const uint8_t kDot[11] = {'.', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' '};
    static const uint8_t kDotDot[11] = {'.', '.', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' '};
    return std::memcmp(entry, dotDot ? kDotDot : kDot, 11) == 0;
}

// The boot sector has two fields for the total, and the one not used must be 0: 65535 sectors go
// into the 16-bit field, 65536 into the 32-bit one.
void StoreTotalSectors(uint8_t* boot, uint32_t total) {
    if (total < 0x10000) {
        FatPut16(boot + FAT_BS_TOTAL16, total);
        FatPut32(boot + FAT_BS_TOTAL32, 0);
    } else {
        FatPut16(boot + FAT_BS_TOTAL16, 0);
        FatPut32(boot + FAT_BS_TOTAL32, total);
    }
}

} // namespace

// The volume object is rebuilt in place as another width class.
static_assert(sizeof(CFileSystemFat12) == sizeof(CFileSystemFat) && sizeof(CFileSystemFat16) == sizeof(CFileSystemFat) &&
              sizeof(CFileSystemFat32) == sizeof(CFileSystemFat));

// Working state of one moving shrink, allocated zeroed and freed by ShrinkAndReopen. A target type
// of 0 means the volume keeps its type. Both ends are one past the last cluster number, so 1000
// clusters give the end 1002. Record and name are shared by all levels of the tree walk and hold
// only the item read last.
struct FatShrinkContext {
    api::IMessage* sink;
    api::IMemoryManager* mm;
    api::ILog* log;
    CFileSystemFat* source;
    CFileSystemFat* target;
    char* path;
    uint32_t pathSize;
    uint64_t sourceType;
    uint64_t targetType;
    uint32_t sourceEnd;
    uint32_t newEnd;
    uint32_t bytesPerSector;
    uint32_t clusterBytes;
    FatObjectInfo record;
    char name[kNameBytes];
    uint64_t usedClusters;
    uint32_t dirs;
    uint32_t files;
    // The layout of a rebuild, checked before anything moves.
    uint32_t fatSectors;
    uint32_t rootSectors;
};

// --- the free tail and the smallest size ------------------------------------------------------------

uint32_t CFileSystemFat::ShrinkTailEnd() {
    // The floor keeps the cluster count valid for the volume's own type.
    const uint32_t floor = GetMinClusterCount() + FAT_FIRST_CLUSTER;
    // Steps down over free clusters from the end: with an end of 90000 and clusters 85000 to 89999
    // free the result is 85000, unless the floor stops it earlier. Without a bitmap the end is
    // returned as it is.
    uint32_t e = m_clusterEnd;
    if (!m_bitmap) return e;
    while (e > floor && m_bitmap->IsFree(e - 1, 1)) --e;
    return e;
}

// Answers in bytes, system area included. Without a flag word, or with the tail flag, only the
// free tail is counted; otherwise the answer assumes that clusters are moved, and may lie at the
// smallest count of a smaller type.
api::status_t CFileSystemFat::OnQueryFsShrink(const void* input, uint64_t inputSize, uint64_t* answer) {
    if (m_log) m_log->Print(api::LOG_T, 6, "OnQueryFsShrink");
    if (!answer || !m_bitmap) return API_ERR(m_log, api::ERR_INVALIDARG);
    const bool hasFlags = input && inputSize >= 8;
    uint64_t flags = 0;
    if (hasFlags) std::memcpy(&flags, input, 8);
    const uint32_t current = m_clusterEnd - FAT_FIRST_CLUSTER;
    uint64_t d;
    if (!hasFlags || (flags & kShrinkTailOnly)) {
        d = ShrinkTailEnd() - FAT_FIRST_CLUSTER;
    } else {
        const uint64_t used = m_bitmap->GetBitCount() - m_bitmap->GetFreeCount();
        // One percent is added as a reserve: 5000 used clusters ask for 5050.
        const uint64_t d0 = used + used / 100;
        const uint64_t type = GetTypeBit();
        if (used >= GetMinClusterCount()) {
            d = d0 < current ? d0 : current;
        } else if (type == FS_TYPE_FAT32) {
            // With fewer clusters in use than the type's minimum, that minimum is the answer,
            // unless the volume can become FAT16.
            d = d0 > FAT32_MIN_CLUSTERS ? d0 : FAT32_MIN_CLUSTERS;
            // The data area can stay where it is behind a FAT16 system area.
            const uint64_t fat16Area = uint64_t(GetFatCount()) * 0x8000 + 0x1FFE00 / m_bytesPerSector + 1;
            // With two FATs and sectors of 512 bytes the bound is 65536 + 4095 + 1 = 69632. A data
            // area that starts later keeps the FAT32 minimum.
            if (!(flags & kShrinkKeepFat32) && fat16Area >= m_firstDataSector)
                d = d0 > FAT16_MIN_CLUSTERS ? d0 : FAT16_MIN_CLUSTERS;
        } else {
            d = d0 > FAT16_MIN_CLUSTERS ? d0 : FAT16_MIN_CLUSTERS;
        }
        // The reserve never makes the answer larger than the volume.
        if (d > current) d = current;
    }
    if (m_log)
        m_log->Print(api::LOG_I, 4, "OnQueryFsShrink clusters %u system sectors %u", uint32_t(d), m_firstDataSector);
    *answer = d * m_bytesPerCluster + uint64_t(m_firstDataSector) * m_bytesPerSector;
    return api::OK;
}

// The handlers of the dispatcher, on the stored request.
api::status_t CFileSystemFat::OnQueryFsShrink() {
    uint64_t answer = 0;
    if (api::status_t st = OnQueryFsShrink(m_ctl.input, m_ctl.inputSize, &answer)) return st;
    std::memcpy(m_ctl.output, &answer, 8);
    *m_ctl.returned = 8;
    return api::OK;
}

api::status_t CFileSystemFat::OnFsShrink() { return OnFsShrink(m_ctl.input, m_ctl.inputSize); }

// --- code 34 ------------------------------------------------------------------------------------------

api::status_t CFileSystemFat::OnFsShrink(const void* input, uint64_t inputSize) {
    if (m_log) m_log->Print(api::LOG_T, 6, "OnFsShrink");
    if (!m_bitmap || !m_device) return API_ERR(m_log, api::ERR_INVALIDARG);
    // The record reaches to the size word at 16.
    if (input && inputSize < 24) return API_ERR(m_log, api::ERR_INVALIDARG);
    // All counts here are without the two reserved cluster numbers: the present count, the
    // smallest one that needs no move, and below them the requested one.
    const uint32_t c0 = m_clusterEnd - FAT_FIRST_CLUSTER;
    const uint32_t m = ShrinkTailEnd() - FAT_FIRST_CLUSTER;
    const uint64_t systemBytes = uint64_t(m_firstDataSector) * m_bytesPerSector;
    api::IMessage* sink = nullptr;
    uint64_t size = 0;
    uint32_t n = 0;
    bool fast = true;
    if (input) {
        // The record starts with the message sink's pointer. Both fields are copied out with
        // memcpy, so the record needs no alignment.
        std::memcpy(&sink, input, sizeof(sink));
        std::memcpy(&size, static_cast<const uint8_t*>(input) + 16, 8);
        // A size inside the system area would wrap the cluster count.
        const uint64_t clusters = size > systemBytes ? (size - systemBytes) / m_bytesPerCluster : 0;
        n = clusters > 0xFFFFFFFFull ? 0xFFFFFFFF : uint32_t(clusters);
        // At or above the free tail's start no used cluster is cut off, so nothing has to move.
        // ShrinkTailEnd stops at the type's minimum, so the quick way cannot change the type
        // either.
        fast = n >= m;
    } else {
        n = m;
        size = systemBytes + uint64_t(m) * m_bytesPerCluster;
    }
    api::ILog* log = m_log;
    if (log) log->Print(api::LOG_I, 4, "OnShrink %u->%u", c0, n);
    // An unchanged count succeeds without touching the disk. This is also the result when no size
    // is given and there is no free tail.
    if (n == c0) return api::OK;
    if (n > c0) return API_ERR(log, api::ERR_INVALIDARG);

    if (sink) sink->Begin("Shrinking FAT volume...");
    // Changes still held in memory go out first, so both ways start from what is on the disk.
    api::status_t st = Flush(0);
    if (st) {
        (void)API_ERR(log, st);
    } else if (fast) {
        if (sink) sink->Print(api::MSG_PRINT_RESULT, "Fast shrinking");
        const uint64_t total = size / m_bytesPerSector;
        // The total comes from the byte size, so sectors too few for a whole cluster may remain
        // behind the last one.
        StoreTotalSectors(m_boot, total > 0xFFFFFFFFull ? 0xFFFFFFFF : uint32_t(total));
        st = m_bitmap->Resize(uint64_t(n) + FAT_FIRST_CLUSTER);
        if (st) {
            (void)API_ERR(log, st);
        } else {
            m_clusterEnd = n + FAT_FIRST_CLUSTER;
            // A hint beyond the new end would name a cluster that no longer exists.
            if (m_allocHint >= m_clusterEnd) m_allocHint = FAT_FIRST_CLUSTER;
            SetModified();
            if ((st = WriteBoot(true))) (void)API_ERR(log, st);
        }
    } else {
        st = ShrinkAndReopen(sink, size);
    }
    // The volume object may have been rebuilt: only locals from here on.
    if (sink) sink->End();
    if (log) log->Print(api::LOG_M, 2, "Resize to %u err=%x", n, unsigned(st));
    return st;
}

api::status_t CFileSystemFat::ShrinkAndReopen(api::IMessage* sink, uint64_t size) {
    // Copied to locals because the members are wiped before the volume is constructed again, and
    // these are what the constructors take.
    api::IMemoryManager* mm = m_memMgr;
    api::IStringManager* sm = m_strMgr;
    api::ITime* time = m_time;
    api::ILog* log = m_log;
    // Moving chains under open objects would leave them with stale runs.
    if (m_openDirs > 1 || m_openFiles || m_openEnums) {
        if (sink) sink->Print(api::MSG_PRINT_RESULT, "This operation requires no opened files and/or direcrories");
        return API_ERR(log, api::ERR_FS_BADSTATE);
    }
    const uint32_t deviceCount = m_deviceCount;
    // The device list is needed for Init after the destructor has run, so it is copied out of the
    // object.
    auto* devices = static_cast<api::IDeviceRWBlock**>(mm->Alloc(sizeof(api::IDeviceRWBlock*) * deviceCount, 0));
    if (!devices) return API_ERR(log, api::ERR_NOMEMORY);
    std::memcpy(devices, m_devices, sizeof(api::IDeviceRWBlock*) * deviceCount);
    auto* ctx = static_cast<FatShrinkContext*>(mm->Alloc(sizeof(FatShrinkContext), api::MEM_ZERO));
    if (!ctx) {
        mm->Free(devices);
        return API_ERR(log, api::ERR_NOMEMORY);
    }
    ctx->sink = sink;
    ctx->mm = mm;
    ctx->log = log;
    ctx->source = this;
    // The copy buffer is held across the many moves instead of being allocated for each one.
    // Afterwards the flag and the buffer go back to how the caller had them.
    const bool keptBuffer = (m_volumeFlags & FAT_VOL_KEEP_COPY_BUFFER) != 0;
    m_volumeFlags |= FAT_VOL_KEEP_COPY_BUFFER;
    api::status_t st = ShrinkByMoving(ctx, size);
    if (!keptBuffer) {
        m_volumeFlags &= ~FAT_VOL_KEEP_COPY_BUFFER;
        if (m_copyBuffer) mm->Free(m_copyBuffer);
        m_copyBuffer = nullptr;
        m_copyBufferClusters = 0;
    }
    // Read before the context is freed. The type differs from the present one only after a rebuild
    // as a smaller type.
    const uint64_t resultType = ctx->targetType ? ctx->targetType : ctx->sourceType;
    if (ctx->path) mm->Free(ctx->path);
    // On success the rebuild has already flushed the target's FAT and written its boot sector, so
    // the object is no longer needed.
    if (ctx->target) ctx->target->Destroy();
    mm->Free(ctx);
    if (st) {
        // What moved so far is consistent: it reaches the disk.
        if (!(m_volumeFlags & FAT_VOL_STRUCTURAL)) (void)Flush(0);
        mm->Free(devices);
        return API_ERR(log, st);
    }

    // The volume object is rebuilt from the disk; callers keep their pointer.
    if (resultType != GetTypeBit()) {
        // The old FAT and root lie under the new layout: nothing cached of them may be written.
        FreeFragments();
        while (m_dirtyObjects.next != &m_dirtyObjects) UnmarkDirty(m_dirtyObjects.next);
    }
    m_volumeFlags |= FAT_VOL_STRUCTURAL;
    // Destruction and construction happen at the same address, which works because the width
    // classes are equal in size. From here to Init only locals hold the old state.
    this->~CFileSystemFat();
    std::memset(static_cast<void*>(this), 0, sizeof(CFileSystemFat));
    CFileSystemFat* fresh;
    if (resultType == FS_TYPE_FAT16)
        fresh = ::new (static_cast<void*>(this)) CFileSystemFat16(mm, sm, time, log);
    else if (resultType == FS_TYPE_FAT12)
        fresh = ::new (static_cast<void*>(this)) CFileSystemFat12(mm, sm, time, log);
    else
        fresh = ::new (static_cast<void*>(this)) CFileSystemFat32(mm, sm, time, log);
    // On failure the caller's pointer still leads to a constructed object, but to one whose Init
    // did not succeed.
    st = fresh->Init(devices, deviceCount, 0, nullptr);
    mm->Free(devices);
    if (st) return API_ERR(log, st);
    return api::OK;
}

// --- the move-based shrink ----------------------------------------------------------------------------

api::status_t CFileSystemFat::ShrinkByMoving(FatShrinkContext* ctx, uint64_t size) {
    api::ILog* log = ctx->log;
    ctx->sourceType = GetTypeBit();
    ctx->sourceEnd = m_clusterEnd;
    ctx->bytesPerSector = m_bytesPerSector;
    ctx->clusterBytes = m_bytesPerCluster;
    ctx->usedClusters = m_bitmap->GetBitCount() - m_bitmap->GetFreeCount();
    const uint64_t systemBytes = uint64_t(m_firstDataSector) * m_bytesPerSector;
    // A size inside the system area gives 0 clusters rather than a wrapped difference.
    const uint64_t g64 = size > systemBytes ? (size - systemBytes) / m_bytesPerCluster : 0;
    const uint32_t g = g64 > 0xFFFFFFFFull ? 0xFFFFFFFF : uint32_t(g64);
    ctx->newEnd = g + FAT_FIRST_CLUSTER;
    // FAT32's smallest count is what code 33 answers when FAT32 must stay:
    // no FAT16 takes it, so the type stays.
    const bool keepType =
        g > GetMinClusterCount() || (ctx->sourceType == FS_TYPE_FAT32 && g == FAT32_MIN_CLUSTERS);
    // A FAT32 volume does not go down to FAT12: a target below the FAT16 minimum is raised to
    // exactly that many clusters, and the chains are moved below this higher end.
    if (!keepType && ctx->sourceType == FS_TYPE_FAT32 && ctx->newEnd <= FAT16_MIN_CLUSTERS + 1)
        ctx->newEnd = FAT16_MIN_CLUSTERS + FAT_FIRST_CLUSTER;

    // Refusals that need nothing moved come first: every data cluster in
    // use must fit below the new end, and a rebuilt layout must fit its type.
    if (ctx->usedClusters > ctx->newEnd) {
        if (log) log->Print(api::LOG_W, 0, "Not enough room: %llu clusters in use, %u after shrinking",
                            (unsigned long long)(ctx->usedClusters - FAT_FIRST_CLUSTER), ctx->newEnd - 2);
        return API_ERR(log, api::ERR_FS_NOCLUSTERS);
    }
    // The plan runs before the first move, so a layout that cannot work is refused with the volume
    // unchanged.
    if (!keepType) {
        if (api::status_t st = PlanSmallerType(ctx)) return st;
    }

    ctx->pathSize = kPathStart;
    ctx->path = static_cast<char*>(ctx->mm->Alloc(ctx->pathSize, api::MEM_ZERO));
    if (!ctx->path) return API_ERR(log, api::ERR_NOMEMORY);
    CFatDir* root = GetRootDir();
    if (!root) return API_ERR(log, api::ERR_INVALIDARG);

    if (keepType) {
        // The root chain moves before the walk, so that subdirectories and entries are then
        // handled on its final place.
        if (api::status_t st = MoveRootBelowLimit(ctx)) return st;
        if (api::status_t st = MoveTreeBelowLimit(ctx, root, 0)) return st;
        if (api::status_t st = root->Flush(0)) return API_ERR(log, st);
        if (api::status_t st = Flush(0)) return API_ERR(log, st);
        const uint64_t total = size / m_bytesPerSector;
        StoreTotalSectors(m_boot, total > 0xFFFFFFFFull ? 0xFFFFFFFF : uint32_t(total));
        // The smaller total is written last, after the moved data, FAT and directories are
        // flushed. Until then the boot sector still describes the old size, which covers old and
        // new places alike. The bitmap is not resized here, because the volume is mounted anew
        // afterwards.
        if (api::status_t st = WriteBoot(true)) return API_ERR(log, st);
        if (log) log->Print(api::LOG_I, 4, " Shrink Ok");
        DumpParameters("source");
        return api::OK;
    }
    // The root chain itself is not moved here: its entries go to a fixed region, and
    // CopyFatToTarget frees its clusters.
    if (api::status_t st = MoveTreeBelowLimit(ctx, root, 0)) return st;
    if (api::status_t st = root->Flush(0)) return API_ERR(log, st);
    if (api::status_t st = Flush(0)) return API_ERR(log, st);
    // Set before the first write of the new layout, so that ShrinkAndReopen does not flush the old
    // one if the rebuild fails.
    m_volumeFlags |= FAT_VOL_STRUCTURAL;
    if (api::status_t st = RebuildAsSmallerType(ctx)) return API_ERR(log, st);
    if (log) log->Print(api::LOG_I, 4, "Shrink Ok");
    DumpParameters("source");
    ctx->target->DumpParameters("destination");
    return api::OK;
}

api::status_t CFileSystemFat::MoveChainBelowLimit(FatShrinkContext* ctx, uint32_t first, CRunList* runs, bool drop,
                                                  uint32_t* newFirst) {
    *newFirst = 0;
    // An empty file has first cluster 0 and so has nothing to move. The zero left in newFirst
    // tells the caller that its entry needs no change.
    if (first == 0 || first >= 0x0FFFFFF8) return api::OK;
    api::ILog* log = ctx->log;
    if (!IsValidCluster(first)) return API_ERR(log, api::ERR_INCONSISTENT);
    CRunList local;
    if (!runs) {
        local.Init(m_memMgr, CRunList::NO_LIMIT);
        runs = &local;
    }
    // One past the last allowed cluster, so a piece may end exactly at it.
    const uint64_t limit = ctx->newEnd;
    uint32_t head = first; // the chain's first cluster as it is now
    uint32_t v = 0, a = first;
    for (;;) {
        uint32_t len = 0, next = 0;
        // The link to the next run is fetched before any piece moves, because a move rewrites the
        // links of the chain.
        if (api::status_t st = GetContiguousRun(a, &len, &next)) return st;
        if (v == 0)
            if (api::status_t st = LoadRunsFrom(runs, head, 0, 1)) return st;
        // A run with a cluster at or beyond the new end moves whole, in pieces.
        if (uint64_t(a) + len > limit) {
            if (api::status_t st = LoadRunsFrom(runs, head, v, len)) return st;
            uint32_t want = len, done = 0;
            uint64_t p = 0;
            while (done < len) {
                // The piece size stays reduced after a failed search, and the last piece is cut to
                // what is left of the run.
                if (want > len - done) want = len - done;
                uint64_t found = 0;
                const uint64_t got = m_bitmap->FindFree(want, p, &limit, nullptr, BITMAP_FIND_WHOLE, &found);
                if (got == 0 || found < FAT_FIRST_CLUSTER || found + want > limit) {
                    if (want == 1) return API_ERR(log, api::ERR_FS_NOCLUSTERS);
                    // No free stretch of this size lies below the limit, so half is tried: 20, 10,
                    // 5, 3, 2, 1. Only when not even a single cluster is found does the move fail.
                    want = (want + 1) / 2;
                    continue;
                }
                const uint32_t to = uint32_t(found);
                // The chain is relinked for each piece, so after a failure the earlier pieces stay
                // valid at their new place.
                if (api::status_t st = MoveRun(head, v, to, want, runs, nullptr, nullptr, nullptr, drop)) return st;
                // The bitmap follows the FAT piece by piece, so the next search does not hit the
                // clusters just taken and may use those just freed.
                MarkClusters(to, want, true);
                // The old clusters are free in the FAT now.
                MarkClusters(a + done, want, false);
                // Moving the first piece changes the head. Later pieces are found from the new
                // head, and the caller must record it in the entry.
                if (v == 0) *newFirst = head = to;
                if (ctx->sink) {
                    const uint64_t amount = want;
                    ctx->sink->AddPos(&amount);
                }
                v += want;
                done += want;
                // The next search starts right behind this piece, which tends to keep the run
                // together.
                p = found + want;
            }
        } else {
            v += len;
        }
        if (next >= 0x0FFFFFF8 || next == 0) break;
        // A chain that has covered as many clusters as the volume has must loop, and the walk
        // would not end.
        if (!IsValidCluster(next) || v >= ctx->sourceEnd) return API_ERR(log, api::ERR_INCONSISTENT);
        a = next;
    }
    return api::OK;
}

api::status_t CFileSystemFat::MoveRootBelowLimit(FatShrinkContext* ctx) {
    // FAT12 and FAT16 keep the root in a fixed region outside the clusters, so there is no chain
    // to move.
    if (ctx->sourceType != FS_TYPE_FAT32) return api::OK;
    CFatDir* root = GetRootDir();
    uint32_t moved = 0;
    api::status_t st = MoveChainBelowLimit(ctx, GetRootCluster(), root->Runs(), false, &moved);
    // A first cluster that moved is recorded even when a later piece failed.
    if (moved) {
        if (ctx->log) ctx->log->Print(api::LOG_I, 4, "Root was moved to 0x%x", moved);
        // The root's first cluster is known to the directory object and to the volume, whose boot
        // sector records it; both must change together.
        root->SetFirstCluster(moved);
        root->MarkDirty();
        SetRootCluster(moved);
        if (!st && (st = WriteBoot(true))) (void)API_ERR(ctx->log, st);
    }
    if (!st) {
        uint32_t last = 0;
        // Any part of the chain may have moved, the tail included, so the cached last cluster is
        // looked up again.
        if ((st = FindLastCluster(GetRootCluster(), &last))) return st;
        root->SetLastCluster(last);
    }
    return st;
}

// --- the tree walk ------------------------------------------------------------------------------------

api::status_t CFileSystemFat::AppendShrinkPath(FatShrinkContext* ctx, uint32_t at, const char* text,
                                               uint32_t* end) {
    return AppendFatPath(ctx->mm, ctx->log, &ctx->path, &ctx->pathSize, at, text, std::strlen(text), end);
}

// The item's name as 8-bit text: its long name, else its short name.
api::status_t CFileSystemFat::ShrinkItemName(FatShrinkContext* ctx) {
    const FSObjectInfo& info = ctx->record.info;
    uint64_t n = 0;
    ctx->name[0] = 0;
    bool ok = false;
    if (info.longNameLength && m_strMgr) {
        // One byte is held back for the terminator. A conversion that fails, for instance because
        // the text does not fit, falls back to the short name.
        ok = m_strMgr->Convert(info.longNameEncoding, info.longName, info.longNameLength, api::ENC_UTF8, ctx->name,
                               kNameBytes - 1, &n) == api::OK;
        if (ok) ctx->name[n < kNameBytes ? n : kNameBytes - 1] = 0;
    }
    if (!ok) {
        // The short name is copied byte by byte, which does not work for UTF-16 text.
        if (!info.shortNameLength || info.shortNameEncoding == api::ENC_UTF16) return API_ERR(ctx->log, api::ERR_INCONSISTENT);
        n = info.shortNameLength < kNameBytes - 1 ? info.shortNameLength : kNameBytes - 1;
        std::memcpy(ctx->name, info.shortName, n);
        ctx->name[n] = 0;
    }
    if (ctx->name[0] == 0) return API_ERR(ctx->log, api::ERR_INCONSISTENT);
    return api::OK;
}

// Moves the chains of all items in one directory and calls itself for subdirectories. A
// directory's own chain is moved by the caller before this runs, so its first cluster is final
// when the children refer to it. The path is used for messages; pathAt is where this directory's
// part of it ends.
api::status_t CFileSystemFat::MoveTreeBelowLimit(FatShrinkContext* ctx, CFatDir* dir, uint32_t pathAt) {
    api::ILog* log = ctx->log;
    const bool atRoot = dir == GetRootDir();
    if (atRoot) {
        uint32_t end = 0;
        if (api::status_t st = AppendShrinkPath(ctx, 0, "/", &end)) return st;
        pathAt = end;
        if (ctx->sink) {
            // The progress total is at least 1, so the sink is not given an empty range.
            const uint64_t total = ctx->usedClusters ? ctx->usedClusters : 1;
            ctx->sink->SetTotal(0, &total, "%s", "");
        }
        ctx->dirs = ctx->files = 0;
    }
    CFatEntryNumerator* numerator = CEntryNumerator::New<CFatEntryNumerator>(m_memMgr, this);
    if (!numerator) return API_ERR(log, api::ERR_NOMEMORY);
    api::status_t st = numerator->SetPattern(api::ENC_UTF8, "*", 1);
    bool sawDotDot = false;
    while (!st) {
        FatObjectInfo* record = &ctx->record;
        std::memset(record, 0, sizeof(*record));
        if ((st = FindNextEx(dir, record, numerator, FAT_FIND_ALL))) break;
        if (record->index == FAT_FIND_NONE) break;
        const uint8_t* shortEntry = record->entry;
        // The dot entries name this directory and its parent, whose chains are handled one level
        // up.
        if (IsDotName(shortEntry, false)) continue;
        if (IsDotName(shortEntry, true)) {
            sawDotDot = true;
            continue;
        }
        // A volume label has no clusters.
        if (shortEntry[FAT_DE_ATTR] & FAT_ATTR_LABEL) continue;
        // In a subdirectory the parent entry has to come before the first real item. Without it
        // the directory is taken as damaged and the walk stops before moving anything in it.
        if (!atRoot && !sawDotDot) {
            if (ctx->sink)
                ctx->sink->Print(api::MSG_PRINT_RESULT, "Directory \"%s\" does not contain \"..\" entry", ctx->path);
            st = API_ERR(log, api::ERR_INCONSISTENT);
            break;
        }
        if ((st = ShrinkItemName(ctx))) break;
        uint32_t nameEnd = 0;
        if ((st = AppendShrinkPath(ctx, pathAt, ctx->name, &nameEnd))) break;
        // Long name entries come before the short one, which holds the cluster: an item at index 5
        // with 3 entries has it at 7. Kept in a local, because the recursion overwrites the shared
        // record.
        const uint32_t entryIndex = record->index + record->entryCount - 1;
        uint32_t moved = 0;
        if (shortEntry[FAT_DE_ATTR] & FAT_ATTR_DIRECTORY) {
            uint32_t dirEnd = 0;
            if ((st = AppendShrinkPath(ctx, nameEnd, "/", &dirEnd))) break;
            CFatDir* child = nullptr;
            if ((st = dir->NewChildDir(record, &child))) break;
            st = MoveChainBelowLimit(ctx, child->FirstCluster(), child->Runs(), false, &moved);
            if (moved) {
                child->SetFirstCluster(moved);
                uint8_t* dot = child->EntryCount() ? child->Entries() : nullptr;
                // A directory's first entry names its own first cluster and has to follow the
                // move.
                if (dot && IsDotName(dot, false)) {
                    SetEntryCluster(dot, moved);
                    child->MarkDirty();
                }
            }
            // This directory may have moved before the walk reached the child, so the child's
            // second entry is brought up to date. Children of the root are left out, as theirs
            // holds 0 and not a root cluster.
            if (!st && !atRoot && child->EntryCount() > 1) {
                uint8_t* dotDot = child->Entries() + 32;
                if (IsDotName(dotDot, true) && GetEntryCluster(dotDot) != dir->FirstCluster()) {
                    SetEntryCluster(dotDot, dir->FirstCluster());
                    child->MarkDirty();
                }
            }
            if (!st) st = MoveTreeBelowLimit(ctx, child, dirEnd);
            // Flushed even after a failure, so that clusters already recorded in the child's
            // entries reach the disk.
            api::status_t flushed = child->Flush(0);
            if (!st && flushed) st = API_ERR(log, flushed);
            if (!st) ++ctx->dirs;
            (void)child->Flush(1);
        } else {
            bool drop = false;
            if (atRoot)
                for (const char* scratch : kScratchFiles) drop = drop || FatSameTextNoCase(ctx->name, scratch);
            st = MoveChainBelowLimit(ctx, record->firstCluster, nullptr, drop, &moved);
            if (!st) ++ctx->files;
        }
        if (moved) {
            // Recorded even after a failure, so the entry names the chain as it now is.
            if (!dir->Entries() || entryIndex >= dir->EntryCount()) {
                if (!st) st = API_ERR(log, api::ERR_INCONSISTENT);
            } else {
                // The directory buffer is changed here; it goes out with the flush that the level
                // above, or ShrinkByMoving for the root, makes.
                SetEntryCluster(dir->Entries() + uint64_t(entryIndex) * 32, moved);
                dir->MarkDirty();
            }
        }
        // Cuts the path back to this directory for the next item.
        ctx->path[pathAt] = 0;
    }
    numerator->Destroy();
    ctx->path[pathAt] = 0;
    return st;
}

// --- the rebuild as a smaller type ----------------------------------------------------------------------

api::status_t CFileSystemFat::PlanSmallerType(FatShrinkContext* ctx) {
    api::ILog* log = ctx->log;
    const uint32_t end = ctx->newEnd;
    const uint32_t count = end - FAT_FIRST_CLUSTER;
    ctx->targetType = end < FAT16_MIN_CLUSTERS ? FS_TYPE_FAT12 : FS_TYPE_FAT16;
    const bool fits = ctx->targetType == FS_TYPE_FAT12 ? count < FAT16_MIN_CLUSTERS
                                                      : count >= FAT16_MIN_CLUSTERS && count < FAT32_MIN_CLUSTERS;
    if (!fits) {
        if (log) log->Print(api::LOG_W, 0, "%u clusters do not fit %s", count,
                            ctx->targetType == FS_TYPE_FAT12 ? "FAT12" : "FAT16");
        return API_ERR(log, api::ERR_INCONSISTENT);
    }
    const uint64_t bps = m_bytesPerSector;
    const uint64_t fats = GetFatCount();
    // An entry takes 3 half bytes in FAT12 and 4 in FAT16, so both fit one formula.
    const uint64_t nibbles = ctx->targetType == FS_TYPE_FAT12 ? 3 : 4;
    // Rounded up to whole sectors: for FAT16 with an end of 10002 and 512-byte sectors, 40008 half
    // bytes need 40 sectors.
    uint64_t fatSectors = (uint64_t(end) * nibbles + 2 * bps - 1) / (2 * bps);
    // One reserved sector, the FATs, and the root region takes the rest up to the data area.
    if (fats * fatSectors + 1 >= m_firstDataSector) {
        if (log) log->Print(api::LOG_W, 0, "No room for a root directory in front of sector 0x%x", m_firstDataSector);
        return API_ERR(log, api::ERR_INCONSISTENT);
    }
    uint64_t rootSectors = m_firstDataSector - 1 - fats * fatSectors;
    if ((bps / 32) * rootSectors >= 0x10000) {
        // The root holds at most 65535 entries: the excess goes to the FATs.
        uint64_t x = rootSectors - 0x200000 / bps;
        // Rounded up to a multiple of the FAT count, and by a full step when it already is one, so
        // the root ends below the limit. With data at sector 8192, two FATs of 40 and 512-byte
        // sectors, the root would get 8111; x goes from 4015 to 4016, leaving 4095 for the root
        // and 2048 for each FAT. 1 + 4096 + 4095 is again 8192.
        x = x + fats - (x % fats);
        rootSectors -= x;
        fatSectors += x / fats;
    }
    const uint64_t total = uint64_t(count) * (m_bytesPerCluster / bps) + m_firstDataSector;
    // The FAT size of these types is a 16-bit field in the boot sector.
    if (fatSectors > 0xFFFF || total > 0xFFFFFFFFull) return API_ERR(log, api::ERR_INCONSISTENT);
    // The fixed root must take every live entry of the root as it is now.
    CFatDir* root = GetRootDir();
    if (!root || !root->Entries()) return API_ERR(log, api::ERR_INVALIDARG);
    uint64_t live = 0;
    // Counts as CopyRootToFixedRegion copies: a zero first byte ends the directory and 0xE5 marks
    // a deleted entry. The two must agree, or a root that passed here could fail to fit after the
    // moves.
    for (uint32_t i = 0; i < root->EntryCount(); ++i) {
        const uint8_t first = root->Entries()[uint64_t(i) * 32];
        if (first == 0) break;
        if (first != 0xE5) ++live;
    }
    if (live > rootSectors * bps / 32) {
        if (log) log->Print(api::LOG_W, 0, "Root directory has %llu entries, the new one takes %llu",
                            (unsigned long long)live, (unsigned long long)(rootSectors * bps / 32));
        return API_ERR(log, api::ERR_INVALIDARG);
    }
    ctx->fatSectors = uint32_t(fatSectors);
    ctx->rootSectors = uint32_t(rootSectors);
    return api::OK;
}

api::status_t CFileSystemFat::RebuildAsSmallerType(FatShrinkContext* ctx) {
    api::ILog* log = ctx->log;
    CFileSystem* made = ctx->targetType == FS_TYPE_FAT12 ? CreateFat12FileSystem(m_memMgr, m_strMgr, m_time, log)
                                                        : CreateFat16FileSystem(m_memMgr, m_strMgr, m_time, log);
    if (!made) return API_ERR(log, api::ERR_NOMEMORY);
    // Stored in the context at once, so that ShrinkAndReopen destroys it if a later step fails.
    ctx->target = static_cast<CFileSystemFat*>(made);
    CFileSystemFat* t = ctx->target;
    // Cluster size and first data sector stay the same, so each cluster keeps its number and
    // place. That is why the FAT can be copied entry by entry and the directories need no change.
    const uint32_t spc = m_bytesPerCluster / m_bytesPerSector;
    const uint32_t total = (ctx->newEnd - FAT_FIRST_CLUSTER) * spc + m_firstDataSector;
    if (api::status_t st = t->BuildTargetVolume(m_device, GetDriveNumber(), FatGet32(GetSerialPtr()), GetLabelPtr(),
                                                total, spc, ctx->fatSectors, GetFatCount(), ctx->rootSectors, 1))
        return API_ERR(log, st);
    // Every source entry is read before anything of the new layout reaches
    // the disk: the new root region and FATs lie over the old system area.
    if (api::status_t st = CopyFatToTarget(ctx)) return st;
    if (api::status_t st = CopyRootToFixedRegion(ctx, ctx->rootSectors)) return st;
    // The FAT built in memory reaches the disk only now, after the root region; the boot sector
    // that announces the new type follows last.
    if (api::status_t st = t->Flush(0)) return API_ERR(log, st);
    if (api::status_t st = t->WriteBoot(true)) return API_ERR(log, st);
    return api::OK;
}

api::status_t CFileSystemFat::CopyRootToFixedRegion(FatShrinkContext* ctx, uint32_t rootSectors) {
    api::ILog* log = ctx->log;
    CFileSystemFat* t = ctx->target;
    CFatDir* root = GetRootDir();
    // The target must have been built with the planned root size, or the write below would run
    // past its region.
    if (!root || !root->Entries() || rootSectors != t->m_rootSectors) return API_ERR(log, api::ERR_INVALIDARG);
    const uint64_t bytes = uint64_t(rootSectors) * m_bytesPerSector;
    auto* buffer = static_cast<uint8_t*>(m_memMgr->Alloc(bytes, api::MEM_ZERO));
    if (!buffer) return API_ERR(log, api::ERR_NOMEMORY);
    uint64_t at = 0;
    api::status_t st = api::OK;
    // Packs the live entries together in their old order, so long name entries stay directly in
    // front of their short entry. The zeroed rest of the buffer marks the end of the directory.
    for (uint32_t i = 0; i < root->EntryCount(); ++i) {
        const uint8_t* e = root->Entries() + uint64_t(i) * 32;
        if (e[0] == 0) break;
        if (e[0] == 0xE5) continue;
        if (at + 32 > bytes) {
            st = API_ERR(log, api::ERR_INVALIDARG);
            break;
        }
        std::memcpy(buffer + at, e, 32);
        at += 32;
    }
    if (!st) st = t->ReadWriteSectors(t->m_rootFirstSector, rootSectors, buffer, true);
    m_memMgr->Free(buffer);
    return st;
}

api::status_t CFileSystemFat::CopyFatToTarget(FatShrinkContext* ctx) {
    api::ILog* log = ctx->log;
    CFileSystemFat* t = ctx->target;
    // The whole new FAT is held in memory, built from zero, and written by one flush.
    for (FatFragment* f = t->m_fragHead; f; f = f->next) {
        std::memset(f->buffer, 0, uint64_t(f->sectors) << t->m_sectorShift);
        MarkFragmentDirty(f);
    }
    // Raises the cache limit to the whole FAT, so that all fragments may stay in memory until the
    // flush.
    if (t->m_fragMax < t->m_fragmentCount) t->m_fragMax = t->m_fragmentCount;
    const uint32_t fatSectors = t->GetFatSectors();
    for (uint32_t number = 0; number < t->m_fragmentCount; ++number) {
        bool cached = false;
        for (FatFragment* f = t->m_fragHead; f && !cached; f = f->next) cached = f->number == number;
        if (cached) continue;
        auto* f = static_cast<FatFragment*>(m_memMgr->Alloc(sizeof(FatFragment), api::MEM_ZERO));
        if (!f) return API_ERR(log, api::ERR_NOMEMORY);
        const uint32_t first = number * t->m_sectorsPerFragment;
        // The last fragment may be shorter: 40 sectors at 16 per fragment give 16, 16 and 8.
        f->sectors = fatSectors - first < t->m_sectorsPerFragment ? fatSectors - first : t->m_sectorsPerFragment;
        f->buffer = static_cast<uint8_t*>(m_memMgr->Alloc(uint64_t(f->sectors) << t->m_sectorShift, api::MEM_ZERO));
        if (!f->buffer) {
            // The fragment is not in the list yet, so the list's owner would not free it.
            m_memMgr->Free(f);
            return API_ERR(log, api::ERR_NOMEMORY);
        }
        f->number = number;
        MarkFragmentDirty(f);
        f->next = t->m_fragHead;
        if (t->m_fragHead) t->m_fragHead->prev = f; else t->m_fragTail = f;
        t->m_fragHead = f;
        ++t->m_fragCached;
    }
    const uint8_t media = t->m_boot[FAT_BS_MEDIA];
    // The first two entries belong to no cluster: entry 0 carries the media byte and entry 1 an
    // end mark.
    if (api::status_t st = t->SetFatEntry(0, 0x0FFFFF00 | media)) return API_ERR(log, st);
    if (api::status_t st = t->SetFatEntry(1, FAT_END_OF_CHAIN)) return API_ERR(log, st);
    const uint32_t end = ctx->newEnd;
    for (uint32_t c = FAT_FIRST_CLUSTER; c < end; ++c) {
        uint32_t v = 0;
        if (api::status_t st = GetFatEntry(c, &v)) return API_ERR(log, st);
        // Only a lost chain still links beyond the end: it ends here.
        if (v >= end && v < FAT_RESERVED_FIRST) v = FAT_END_OF_CHAIN;
        // A cluster that links to itself would make an endless chain in the new FAT.
        if (v == c) return API_ERR(log, api::ERR_INCONSISTENT);
        if (api::status_t st = t->SetFatEntry(c, v)) return API_ERR(log, st);
    }
    if (ctx->sourceType == FS_TYPE_FAT32) {
        // The old root chain gives way to the fixed root region.
        uint32_t c = GetRootCluster();
        // Steps are limited by the old cluster count, so a looping root chain cannot hold the walk
        // forever.
        for (uint32_t steps = 0; c >= FAT_FIRST_CLUSTER && c <= FAT_BAD_CLUSTER && steps < ctx->sourceEnd; ++steps) {
            uint32_t v = 0;
            if (!IsValidCluster(c)) return API_ERR(log, api::ERR_INCONSISTENT);
            if (api::status_t st = GetFatEntry(c, &v)) return API_ERR(log, st);
            // Root clusters beyond the new end have no entry in the new FAT, but the walk still
            // goes through them because the chain may come back below it.
            if (c < end) {
                if (t->m_bitmap && t->m_bitmap->IsUsed(c, 1)) t->MarkClusters(c, 1, false);
                if (api::status_t st = t->SetFatEntry(c, 0)) return API_ERR(log, st);
            }
            if (v > FAT_BAD_CLUSTER) break;
            c = v;
        }
    }
    return api::OK;
}

} // namespace VORN
