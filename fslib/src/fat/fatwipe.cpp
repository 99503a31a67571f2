// The FAT wipe (free clusters, the unused tails of the last clusters of
// files, unused directory entries) and the sieve, which leaves no free run
// longer than a given length.
#include <cstring>
#include "api/trace.h"
#include "fslib/fat.h"
#include "fslib/fatdir.h"
#include "fslib/fatentry.h"
#include "fslib/fsutil.h"

namespace VORN {

namespace {

// Upper size of one write, before rounding to whole clusters in OnFsWipe.
constexpr uint64_t kWipeBufferBytes = 8ull << 20;
// Deeper trees than a 260-character path allows are damage (or a loop).
constexpr uint32_t kMaxWipeDepth = 256;

const uint8_t kUnusedEntry[32] = {};
// Only the first byte is set, so a wiped deleted slot keeps its mark and loses name, size and
// cluster.
const uint8_t kDeletedEntry[32] = {FAT_SLOT_DELETED};

const uint8_t* In(const void* p) { return static_cast<const uint8_t*>(p); }

// Takes a pointer that is stored as 8 bytes in the control input. The copy avoids reading through
// a misaligned pointer, and going through uintptr_t fits it to the pointer size of the platform.
template <class T>
T GetPointer(const uint8_t* p) {
    uint64_t v = 0;
    std::memcpy(&v, p, 8);
    return reinterpret_cast<T>(static_cast<uintptr_t>(v));
}

} // namespace

// State shared by the steps of one wipe. The sink and the fill function may both be null; without
// a fill function the buffer stays zero and zeros are written. Once stopped is set, the directory
// walk unwinds without further work.
struct CFileSystemFat::WipeContext {
    api::IMessage* sink;
    FsWipeFill fill;
    uint8_t* buffer;
    uint32_t bufferClusters;
    bool stopped;
};

// --- wipe ---------------------------------------------------------------------------------------------

api::status_t CFileSystemFat::OnFsWipe() {
    // Without an input block of at least 24 bytes, both free clusters and tails are wiped with
    // zeros and no progress is shown. The block holds the sink at byte 0, the flags at 8 and the
    // fill function at 16.
    WipeContext wipe{nullptr, nullptr, nullptr, 0, false};
    uint32_t flags = FS_WIPE_TAILS | FS_WIPE_FREE;
    if (m_ctl.input && m_ctl.inputSize >= 24) {
        const uint8_t* in = In(m_ctl.input);
        wipe.sink = GetPointer<api::IMessage*>(in);
        flags = FatGet32(in + 8);
        wipe.fill = GetPointer<FsWipeFill>(in + 16);
    }
    // Open objects keep entries and data in memory that the wipe would
    // overwrite under them.
    if (m_openDirs > 1 || m_openFiles || m_openEnums) {
        if (wipe.sink) wipe.sink->Print(2, "This operation requires no opened files and/or direcrories");
        return API_ERR(m_log, api::ERR_FS_BADSTATE);
    }
    // Rounds up to whole clusters, so the buffer holds at least one cluster whatever its size.
    // With 32 KiB clusters it is exactly 8 MiB, or 256 clusters.
    const uint64_t bufferBytes = ((kWipeBufferBytes + m_bytesPerCluster - 1) >> m_clusterShift) << m_clusterShift;
    // Zeroed memory is asked for only without a fill function; with one, the buffer is filled anew
    // before each use.
    wipe.buffer = static_cast<uint8_t*>(m_memMgr->Alloc(bufferBytes, wipe.fill ? 0 : api::MEM_ZERO));
    if (!wipe.buffer) return API_ERR(m_log, api::ERR_NOMEMORY);
    wipe.bufferClusters = uint32_t(bufferBytes >> m_clusterShift);

    api::status_t result = api::OK;
    if ((flags & FS_WIPE_FREE) && GetFreeClusters()) result = WipeFreeClusters(&wipe);
    // A write error in the free clusters does not keep the tails from being wiped; only a stop
    // request does.
    if ((flags & FS_WIPE_TAILS) && !wipe.stopped && result != api::ERR_USERBREAK) {
        api::status_t st = api::OK;
        if (wipe.sink) {
            // Each chain has one end mark, so counting the marks gives the number of files and
            // directories that own clusters. WipeDirectory advances by one for each of them, which
            // is why empty files are left out there.
            uint64_t chains = 0;
            for (uint32_t c = FAT_FIRST_CLUSTER; c < m_clusterEnd && !st; ++c) {
                uint32_t value = 0;
                st = GetFatEntry(c, &value);
                if (!st && value == FAT_END_OF_CHAIN) ++chains;
            }
            // The walk starts inside the root and finds no entry for it, so its chain would leave
            // the progress one short. On FAT12 and FAT16 the root has no chain.
            if (GetTypeBit() == FS_TYPE_FAT32 && chains) --chains; // the root directory
            if (!st) wipe.sink->SetTotal(0, &chains, "Wiping files and directories tails...");
        }
        if (!st) st = WipeDirectory(&wipe, GetRootDir(), 0);
        // A tail that could not be wiped is not a successful wipe.
        if (st && !result) result = API_ERR(m_log, st);
    }
    m_memMgr->Free(wipe.buffer);
    return result;
}

// Joins neighbouring free clusters into runs of up to bufferClusters and writes each run with one
// call. Free clusters 5 to 7 before a used cluster 8 are written as [5, 8) when the loop reaches
// 8.
api::status_t CFileSystemFat::WipeFreeClusters(WipeContext* wipe) {
    if (wipe->sink) {
        const uint64_t total = GetFreeClusters();
        wipe->sink->SetTotal(0, &total, "Clearing free clusters...");
    }
    api::status_t result = api::OK;
    uint32_t runStart = 0, runLength = 0;
    // Answers false only for a stop request. A failed write is printed and remembered, and the run
    // is reset so that the walk can go on behind it.
    auto writeRun = [&]() -> bool {
        if (wipe->sink) {
            const uint64_t n = runLength;
            wipe->sink->AddPos(&n);
            if (wipe->sink->IsBreak(1)) {
                wipe->stopped = true;
                return false;
            }
        }
        const uint64_t bytes = uint64_t(runLength) << m_clusterShift;
        // Filled per run, so a fill function that gives changing data gives each run its own.
        if (wipe->fill) wipe->fill(wipe->buffer, bytes);
        if (api::status_t st = ReadWriteClusters(runStart, runLength, wipe->buffer, true)) {
            if (wipe->sink)
                wipe->sink->Print(2, "Can't wipe range [%x-%x), Error %x.", runStart, runStart + runLength, st);
            // The walk goes on; the first failure is the answer.
            if (!result) result = st;
        }
        runLength = 0;
        return true;
    };
    for (uint32_t c = FAT_FIRST_CLUSTER; c < m_clusterEnd; ++c) {
        if (m_bitmap->IsFree(c, 1)) {
            if (runLength == 0) runStart = c;
            ++runLength;
            // Keeps collecting while the buffer has room and a cluster follows. On the last
            // cluster of the volume the run is written here, so nothing is left over after the
            // loop.
            if (runLength < wipe->bufferClusters && c + 1 < m_clusterEnd) continue;
        }
        if (runLength && !writeRun()) return api::ERR_USERBREAK;
    }
    return result;
}

// Works on the directory's entries in memory: it blanks unused slots, wipes the tail of each file
// and calls itself for subdirectories. Changes reach the disk through the directory's flush, so a
// changed slot must be followed by MarkDirty.
api::status_t CFileSystemFat::WipeDirectory(WipeContext* wipe, CFatDir* dir, uint32_t depth) {
    if (!dir || !dir->Entries()) return api::OK;
    for (uint32_t i = 0; i < dir->EntryCount(); ++i) {
        if (wipe->stopped || (wipe->sink && wipe->sink->IsBreak(1))) {
            wipe->stopped = true;
            return api::OK;
        }
        uint8_t* e = dir->Entries() + uint64_t(i) * FAT_DIRENT_SIZE;
        if (e[0] == FAT_SLOT_END || e[0] == FAT_SLOT_DELETED) {
            const uint8_t* pattern = e[0] == FAT_SLOT_END ? kUnusedEntry : kDeletedEntry;
            // Comparing first keeps a directory that needs no change from being marked dirty and
            // written again.
            if (std::memcmp(e, pattern, FAT_DIRENT_SIZE) != 0) {
                std::memcpy(e, pattern, FAT_DIRENT_SIZE);
                dir->MarkDirty();
            }
            continue;
        }
        // These two point to the directory itself and to its parent; following them would repeat
        // the walk.
        if (IsDotEntry(e) || IsDotDotEntry(e)) continue;
        const uint8_t attr = e[FAT_DE_ATTR];
        // Long name slots and the volume label own no clusters, and their size and cluster fields
        // must not be read as those of a file.
        if (attr == FAT_ATTR_LONG_NAME || (attr & FAT_ATTR_LABEL)) continue;
        const bool isDir = (attr & FAT_ATTR_DIRECTORY) != 0;
        if (wipe->sink && (isDir || FatGet32(e + FAT_DE_SIZE))) {
            const uint64_t one = 1;
            wipe->sink->AddPos(&one);
        }
        if (!isDir) {
            if (api::status_t st = WipeFileTail(wipe, e)) return st;
            continue;
        }
        // A directory whose cluster is outside the volume, or one of its own
        // ancestors, is damage: following it would never end.
        const uint32_t cluster = GetEntryCluster(e);
        bool loop = !IsValidCluster(cluster) || depth >= kMaxWipeDepth;
        // Goes up from the current directory to the root and compares first clusters. The chain of
        // parents is the path of the recursion, so a match means that the tree leads back into
        // itself.
        for (CDir* up = dir; up && !loop; up = up->GetParentDir())
            loop = static_cast<CFatDir*>(up)->FirstCluster() == cluster;
        if (loop) return API_ERR_FMT(m_log, api::ERR_INCONSISTENT, "Directory at cluster %x cannot be wiped", cluster);
        FatObjectInfo record;
        FillInfoFromEntry(this, e, dir->FirstCluster(), i, 1, nullptr, 0, &record);
        CFatDir* child = CDir::New<CFatDir>(m_memMgr, this);
        if (!child) return API_ERR(m_log, api::ERR_NOMEMORY);
        api::status_t st = child->InitFromInfo(dir, &record);
        if (!st) st = WipeDirectory(wipe, child, depth + 1);
        // Flushed also when the initialisation or the walk failed, so that the child is not left
        // open. The earlier error takes precedence over that of the flush.
        const api::status_t closed = child->Flush(1);
        if (!st) st = closed;
        if (st) return API_ERR(m_log, st);
    }
    return api::OK;
}

// Overwrites the bytes between the end of a file and the end of its last cluster. With 4096-byte
// clusters and a size of 10000, used is 1808 and tail 2288, and the walk follows 10000 >> 12 = 2
// links from the first cluster to the third.
api::status_t CFileSystemFat::WipeFileTail(WipeContext* wipe, const uint8_t* entry) {
    const uint32_t size = FatGet32(entry + FAT_DE_SIZE);
    const uint32_t used = size & (m_bytesPerCluster - 1);
    // The size is a multiple of the cluster size, or zero: no cluster is partly used.
    if (used == 0) return api::OK;
    const uint32_t tail = m_bytesPerCluster - used;
    if (wipe->fill) wipe->fill(wipe->buffer, tail);
    uint32_t last = GetEntryCluster(entry);
    api::status_t st = IsValidCluster(last) ? WalkChain(size >> m_clusterShift, last, &last, nullptr)
                                            : api::ERR_INCONSISTENT;
    // The chain may be shorter than the size claims. Without this test an end mark would be used
    // as a cluster number for the write below.
    if (!st && !IsValidCluster(last)) st = api::ERR_INCONSISTENT;
    if (!st) st = ReadWriteClusters(last, 1, m_clusterBuffer, false);
    if (!st) {
        // The whole cluster was read first because writes cover whole clusters; the file data
        // before used goes back unchanged.
        std::memcpy(m_clusterBuffer + used, wipe->buffer, tail);
        st = ReadWriteClusters(last, 1, m_clusterBuffer, true);
    }
    if (st) {
        if (wipe->sink) wipe->sink->Print(2, "Can't wipe tail at cluster %x, Error %x.", last, st);
        return API_ERR(m_log, st);
    }
    return api::OK;
}

// --- sieve --------------------------------------------------------------------------------------------

api::status_t CFileSystemFat::OnFsSieve() {
    uint32_t runLength = 2;
    bool fileMode = false;
    const uint8_t* in = In(m_ctl.input);
    // Two input forms are taken: from 16 bytes on, the run length is at byte 8 and bit 0 at byte
    // 12 selects the file mode; from 8 bytes on, the run length is at byte 0. Without either, it
    // is 2.
    if (in && m_ctl.inputSize >= 16) {
        runLength = FatGet32(in + 8);
        fileMode = (FatGet32(in + 12) & 1) != 0;
    } else if (in && m_ctl.inputSize >= 8) {
        runLength = FatGet32(in);
    }
    // A length of 1 would take every free cluster.
    if (runLength < 2) runLength = 2;
    uint64_t changed = 0;
    if (fileMode) {
        if (api::status_t st = SieveWithFiles(runLength, &changed)) return API_ERR(m_log, st);
    } else {
        // Every r-th cluster of a free run becomes bad.
        uint32_t count = 0;
        for (uint32_t c = 0; c < m_clusterEnd; ++c) {
            if (!m_bitmap->IsFree(c, 1)) {
                count = 0;
                continue;
            }
            // With a run length of 3 and clusters 10 to 16 free, 12 and 15 become bad and the free
            // runs left are 10-11, 13-14 and 16, none longer than 2.
            if (++count < runLength) continue;
            count = 0;
            // The bitmap is changed before the FAT entry and set back if the entry cannot be
            // written, so the two agree on failure too.
            MarkClusters(c, 1, true);
            if (api::status_t st = SetFatEntry(c, FAT_BAD_CLUSTER)) {
                MarkClusters(c, 1, false);
                return API_ERR(m_log, st);
            }
            ++changed;
        }
    }
    m_modified = 1;
    if (api::status_t st = Flush(0)) return API_ERR(m_log, st);
    if (m_ctl.output && m_ctl.outputSize >= 8) {
        // The count means different things in the two modes: clusters marked bad, or clusters held
        // back and left free by the file mode.
        std::memcpy(m_ctl.output, &changed, 8);
        *m_ctl.returned = 8;
    }
    return api::OK;
}

// Reaches the same result with files instead of bad marks, in three steps: hold clusters in the
// bitmap, let files take the rest, release the held ones. With a run length of 4, clusters 2 to 4
// are held and 5 goes to a file.
api::status_t CFileSystemFat::SieveWithFiles(uint32_t runLength, uint64_t* changed) {
    // Every free cluster but the last of each window is held in memory only,
    // so that the sieve files, which take all free space, get one in r.
    for (uint64_t w = FAT_FIRST_CLUSTER; w < m_clusterEnd; w += runLength) {
        // The last window may be shorter; its last cluster is still the one left to the files. The
        // 64-bit counter cannot wrap when the run length is large.
        const uint64_t end = w + runLength < m_clusterEnd ? w + runLength : m_clusterEnd;
        for (uint64_t c = w; c + 1 < end; ++c) {
            if (!m_bitmap->IsFree(c, 1)) continue;
            MarkClusters(uint32_t(c), 1, true);
            ++*changed;
        }
    }
    CDir* root = m_root;
    api::status_t st = root ? api::OK : api::ERR_NOROOTDIR;
    for (uint32_t n = 0; !st; ++n) {
        // Held clusters count as used here, so this is just the space the files are meant to take.
        const uint64_t freeBytes = GetFreeClusters() << m_clusterShift;
        if (freeBytes == 0) break;
        uint16_t name[16] = {'$', 'S', 'i', 'e', 'v', 'e'};
        // The prefix takes 6 of the 16 characters, which leaves room for the ten digits of the
        // largest 32-bit number.
        uint32_t length = 6 + U32ToDecimalW(n, name + 6, 10);
        if (n == 0) name[length++] = '0'; // the conversion writes no digit for 0
        CFSObject* object = nullptr;
        st = root->CreateSpecial(api::ENC_UTF16, name, length, 0x8000, 0, nullptr, &object);
        if (st) break;
        if (object->GetKind() != FS_KIND_FILE) {
            (void)object->Flush(1);
            st = api::ERR_INCONSISTENT;
            break;
        }
        auto* file = static_cast<CFile*>(object);
        // A FAT file size has 32 bits, so more free space needs several files. With 5 GiB free,
        // the first file takes 4 GiB less one byte, rounded up to whole clusters, and the next
        // takes the remaining 1 GiB.
        const uint64_t size = freeBytes < 0xFFFFFFFFull ? freeBytes : 0xFFFFFFFFull;
        st = file->SetSize(&size, nullptr, nullptr);
        // Closed also after a failed SetSize; the error of SetSize then stays the answer.
        const api::status_t closed = root->CloseFile(file);
        if (!st) st = closed;
        // A file that took nothing would repeat for ever.
        if (!st && (GetFreeClusters() << m_clusterShift) >= freeBytes) st = api::ERR_INCONSISTENT;
        if (freeBytes <= 0xFFFFFFFFull) break;
    }
    // The held clusters are free in the FAT: the bitmap says so again, also
    // when the files could not be made, so that the free count stays true.
    for (uint32_t c = FAT_FIRST_CLUSTER; c < m_clusterEnd; ++c) {
        if (m_bitmap->IsFree(c, 1)) continue;
        uint32_t value = 0;
        if (api::status_t rd = GetFatEntry(c, &value)) return API_ERR(m_log, rd);
        // Clusters given to the files have entries that are not 0 by now, so only the held ones
        // are released.
        if (value == 0) MarkClusters(c, 1, false);
    }
    if (st) return API_ERR(m_log, st);
    return api::OK;
}

} // namespace VORN
