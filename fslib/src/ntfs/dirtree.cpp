// Whole subtrees compressed, uncompressed or made sparse with progress and
// user break, and the header flags of a directory's $I30 root.
#include <cstring>
#include "api/trace.h"
#include "fslib/ntfsattr.h"
#include "fslib/ntfsdir.h"

namespace VORN {

namespace {

// Number of slots in the ancestors array, 4 KiB in all. Depth is the index, so the deepest
// directory that can be entered sits at 1023.
constexpr uint32_t kMaxTreeDepth = 1024;
constexpr uint32_t kModeSparse = 2;
constexpr uint32_t kRecursive = 0x1;

} // namespace

// One run's settings, handed by pointer through the recursion so that all levels share the same
// sink, break flag and cluster total. TreeChildren only adds to *clusters, so its starting value
// is up to the caller; CompressTree leaves the pointer null.
struct CDirNtfs::TreeJob {
    uint32_t mode; // 0 uncompress, 1 compress, kModeSparse
    uint32_t options;
    api::IMessage* sink;
    const uint8_t* breakFlag;
    uint32_t* clusters;
    // Either source can stop the run. Both pointers may be null, and then the run cannot be broken
    // off.
    bool Break() const { return (sink && sink->IsBreak(0)) || (breakFlag && *breakFlag); }
};

// Record 5, the root directory, is let through before the system test, so its flags can be changed
// while other system records get ERR_WRITE. No update is opened here, unlike the same root change
// in TreeLevel.
api::status_t CDirNtfs::SetIndexFlags(uint16_t set, uint16_t clear) {
    const uint32_t number = m_record->GetNumber();
    if (number != 5 && IsSystemRecord(number)) return API_ERR(m_volume->GetLog(), api::ERR_WRITE);
    if (!m_index) return API_ERR(m_volume->GetLog(), api::ERR_INVALIDARG);
    return m_index->ChangeRootFlags(set, clear);
}

// Handles modes 0 and 1; a higher mode is turned down in TreeLevel before anything is changed.
// Without the recursive option just this directory's own flags change and its entries are left
// alone.
api::status_t CDirNtfs::CompressTree(uint32_t mode, uint32_t options, api::IMessage* sink, const uint8_t* breakFlag,
                                     bool top) {
    TreeJob job{mode, options, sink, breakFlag, nullptr};
    const uint32_t number = m_record->GetNumber();
    if (!m_index) return API_ERR(m_volume->GetLog(), api::ERR_INVALIDARG);
    if (number != 5 && IsSystemRecord(number)) return API_ERR(m_volume->GetLog(), api::ERR_WRITE);
    if (job.Break()) return api::ERR_USERBREAK;
    if (top) {
        // The count can itself end in ERR_USERBREAK. It runs before the first flag is written, so
        // a break at this point leaves the tree as it was.
        if (api::status_t st = TreeTop(&job)) return st;
    }
    // One array serves the whole recursion. Each level writes its own slot, so slots 0 to depth
    // hold the path from the starting directory to the current one.
    auto* ancestors = static_cast<uint32_t*>(m_memMgr->Alloc(sizeof(uint32_t) * kMaxTreeDepth, 0));
    if (!ancestors) return API_ERR(m_volume->GetLog(), api::ERR_NOMEMORY);
    const api::status_t st = TreeLevel(&job, ancestors, 0);
    m_memMgr->Free(ancestors);
    return st;
}

api::status_t CDirNtfs::SparseTree(uint32_t options, api::IMessage* sink, const uint8_t* breakFlag, bool top,
                                   uint32_t* clusters) {
    TreeJob job{kModeSparse, options, sink, breakFlag, clusters};
    const uint32_t number = m_record->GetNumber();
    if (!m_index) return API_ERR(m_volume->GetLog(), api::ERR_INVALIDARG);
    if (number != 5 && IsSystemRecord(number)) return API_ERR(m_volume->GetLog(), api::ERR_WRITE);
    if (job.Break()) return api::ERR_USERBREAK;
    // A sparse run changes nothing on the directory itself, so without recursion there is no work
    // and the result is OK.
    if (!(options & kRecursive)) return api::OK;
    if (top) {
        if (api::status_t st = TreeTop(&job)) return st;
    }
    auto* ancestors = static_cast<uint32_t*>(m_memMgr->Alloc(sizeof(uint32_t) * kMaxTreeDepth, 0));
    if (!ancestors) return API_ERR(m_volume->GetLog(), api::ERR_NOMEMORY);
    // TreeLevel, which fills this slot in a compress run, is not used here. The loop check in
    // TreeChildren reads slot 0, so it must be set first.
    ancestors[0] = number;
    const api::status_t st = TreeChildren(&job, ancestors, 0);
    m_memMgr->Free(ancestors);
    return st;
}

// The count that sets the sink's total before a recursive top-level run.
api::status_t CDirNtfs::TreeTop(TreeJob* job) {
    if (!(job->options & kRecursive) || !job->sink) return api::OK;
    const bool sparse = job->mode == kModeSparse;
    job->sink->Print(0, sparse ? "Preparing ..." : "Preparing...");
    NtfsCountContext count;
    count.sink = job->sink;
    if (api::status_t st = WalkTree(CountEntriesCallback, 0, &count)) {
        // A break by the user is passed up but not logged as an error.
        if (st != api::ERR_USERBREAK) (void)API_ERR(m_volume->GetLog(), st);
        return st;
    }
    // Sparse runs count files alone, the others directories too. With 10 files (2 system) and 4
    // directories (1 system) the totals are 8 and 11. The sum is signed, so a negative or zero
    // result shows and becomes 1 below.
    const int64_t left = sparse ? int64_t{count.files} - count.systemFiles
                                : int64_t{count.directories} + count.files - count.systemDirectories -
                                      count.systemFiles;
    const uint64_t total = left < 1 ? 1 : static_cast<uint64_t>(left);
    job->sink->SetTotal(0, &total, "%s",
                        sparse ? "Sparsing Volume..." : (job->mode ? "Compressing Volume..." : "Uncompressing Volume..."));
    return api::OK;
}

// Changes the directory itself first and then its entries, so a failure here keeps the run out of
// everything beneath it.
api::status_t CDirNtfs::TreeLevel(TreeJob* job, uint32_t* ancestors, uint32_t depth) {
    api::ILog* log = m_volume->GetLog();
    ancestors[depth] = m_record->GetNumber();
    uint32_t length = 0;
    uint8_t* si = m_record->StandardInfo(&length);
    if (!si) return API_ERR(log, api::ERR_INCONSISTENT);
    if (job->mode > 1) return api::ERR_NOTSUPPORTED;
    // The root's flag and the compressed attribute are what new children inherit.
    (void)m_volume->BeginUpdate();
    // The two arguments are the bits to set and the bits to clear. Mode 1 passes the compressed
    // bit as the first, mode 0 as the second.
    api::status_t st = m_index->ChangeRootFlags(job->mode ? NTFS_ATTR_COMPRESSED : 0,
                                                job->mode ? 0 : NTFS_ATTR_COMPRESSED);
    if (st == api::OK) {
        uint32_t attributes = NtfsGet32(si + NTFS_SI_ATTRIBUTES);
        attributes = job->mode ? (attributes | FS_ATTR_COMPRESSED) : (attributes & ~FS_ATTR_COMPRESSED);
        NtfsStandardInfoUpdate update;
        update.attributes = &attributes;
        st = m_record->SetStandardInfo(update);
    }
    // Runs after a failure as well, to pair with BeginUpdate. It also closes this directory's
    // update before the children are entered; an error from the work itself takes precedence over
    // one from closing.
    const api::status_t end = m_volume->EndUpdate();
    if (st) return API_ERR(log, st);
    if (end) return end;
    if (!(job->options & kRecursive)) return api::OK;
    return TreeChildren(job, ancestors, depth);
}

// A failing entry does not stop its siblings: the first error is kept in first and returned at the
// end. Losing the position in the index, getting no record object or a user break reported by an
// entry ends the loop at once.
api::status_t CDirNtfs::TreeChildren(TreeJob* job, uint32_t* ancestors, uint32_t depth) {
    api::ILog* log = m_volume->GetLog();
    api::status_t first = api::OK;
    uint8_t* e = nullptr;
    for (;;) {
        if (job->Break()) return first;
        if (api::status_t st = m_index->NextEntry(&e)) return first ? first : st;
        if (!e) return first;
        // A file with a separate 8.3 name has two entries in the index. Skipping the DOS one
        // handles the file once, through its long name.
        if (!UsableKey(e) || e[NTFS_IE_KEY + NTFS_FN_NAMESPACE] == NTFS_NS_DOS || IsSystemEntry(e)) continue;
        const uint32_t number = NtfsGet32(e + NTFS_IE_REFERENCE);
        // Room for the fixed part and the longest name, 255 UTF-16 units. The key is copied
        // because work on the child may search this index and leave e pointing elsewhere; ReturnTo
        // needs it afterwards.
        uint8_t key[NTFS_FN_NAME + 2 * 255];
        const uint32_t keyLength = NtfsGet16(e + NTFS_IE_KEY_LENGTH) < sizeof(key) ? NtfsGet16(e + NTFS_IE_KEY_LENGTH)
                                                                                    : static_cast<uint32_t>(sizeof(key));
        std::memcpy(key, e + NTFS_IE_KEY, keyLength);
        if (job->sink) {
            char* path = nullptr;
            uint64_t pathLength = 0;
            if (m_volume->GetFullName(job->sink, key, keyLength, &path, &pathLength) == api::OK) {
                job->sink->Print(2, "%s", path);
                m_memMgr->Free(path);
            }
            const uint64_t one = 1;
            job->sink->AddPos(&one);
        }
        CFileRecord* record = m_volume->GetFileRecord(number);
        if (!record) return first ? first : API_ERR(log, api::ERR_NOMEMORY);
        // The record object may already have its base record in memory, and then it is used
        // without another read.
        api::status_t st = record->GetBase()->GetBuffer() ? api::OK : record->Load(number);
        if (st == api::OK && record->IsDirectory()) {
            // A directory below one of its own ancestors would never end.
            for (uint32_t i = 0; i <= depth && st == api::OK; ++i)
                if (ancestors[i] == number) st = API_ERR(log, api::ERR_INCONSISTENT);
            // Checked before ancestors[depth + 1] is written: from depth 1022 a child still gets
            // slot 1023, from depth 1023 it is refused.
            if (st == api::OK && depth + 1 >= kMaxTreeDepth) st = API_ERR(log, api::ERR_INCONSISTENT);
            CDirNtfs* sub = nullptr;
            if (st == api::OK) st = OpenByRecord(number, nullptr, true, &sub);
            if (st == api::OK) {
                ancestors[depth + 1] = number;
                // The sparse run goes straight to the children, while a compress run must first
                // switch the subdirectory's own flags in TreeLevel.
                st = job->mode == kModeSparse ? sub->TreeChildren(job, ancestors, depth + 1)
                                              : sub->TreeLevel(job, ancestors, depth + 1);
                // The subdirectory is flushed even when its subtree failed, and the earlier error
                // is the one that is kept.
                const api::status_t closed = sub->Flush(1);
                if (st == api::OK) st = closed;
            }
        } else if (st == api::OK) {
            CFSObject* file = nullptr;
            st = OpenByEntry(e, record, nullptr, &file);
            if (st == api::OK) {
                uint32_t released = 0;
                st = job->mode == kModeSparse ? MakeFileSparse(file, job->sink, &released)
                                              : SetFileCompressed(file, job->mode);
                if (job->clusters) *job->clusters += released;
                const api::status_t closed = file->Flush(1);
                if (st == api::OK) st = closed;
            }
        }
        record->Release();
        if (st == api::ERR_USERBREAK) return st;
        if (st && !first) first = st;
        // Back on this entry: the work below may have searched this index.
        if (api::status_t again = ReturnTo(key, keyLength, &e)) return first ? first : again;
    }
}

} // namespace VORN
