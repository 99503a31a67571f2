// What a wipe does to one file: its DOS name removed, and every byte its
// records, index blocks and attributes hold but do not use overwritten.
#include <cstring>
#include "api/trace.h"
#include "fslib/ntfsattr.h"
#include "fslib/ntfsattrlist.h"
#include "fslib/ntfsdir.h"
#include "fslib/ntfsfile.h"
#include "fslib/ntfsindex.h"
#include "attrsegments.h"

namespace VORN {

namespace {

// Removes the DOS name of a file and overwrites the bytes that its records, index blocks and
// clusters hold without using. RemoveShortName changes the directory index first and the record
// after it, then flushes both index and directory. WipeTails works in stages: record slack, index
// block slack, then the unused parts of attributes. It goes on after ordinary errors and reports
// the first, while a user break recorded as that first error ends the remaining stages.
const uint16_t kI30[4] = {'$', 'I', '3', '0'};

// Swaps the argument order that the record's slack callback uses into the one NtfsCallWipeFill
// expects.
void FillSlack(uint8_t* slack, uint32_t length, void* context) { NtfsCallWipeFill(context, slack, length); }

// Later failures do not replace the first, and OK never clears it.
void Keep(api::status_t* first, api::status_t st) {
    if (st != api::OK && *first == api::OK) *first = st;
}

} // namespace

// One byte changes in place, so pointers into the record stay valid. The directory index has its
// own copy of the value, which the caller updates separately.
void CFileRecord::SetNameSpace(uint8_t* value, uint8_t space) {
    value[NTFS_FN_NAMESPACE] = space;
    // The record holding the value is written with the file.
    if (CMftRecord* holder = Holder(value)) holder->SetDirty();
}

// A combined name is relabelled as POSIX. For a pair, the DOS name is deleted and the Win32 name
// becomes POSIX, since a Win32 name is expected to have a partner. The long name keeps its
// spelling in both cases.
api::status_t CFileRecord::RemoveShortName(api::IMessage*, FsWipeStats* stats) {
    api::ILog* log = GetLog();
    uint8_t* dos = FindFileNameByNamespace(NTFS_NS_DOS, nullptr);
    uint8_t* win = FindFileNameByNamespace(NTFS_NS_WIN32, nullptr);
    uint8_t* both = FindFileNameByNamespace(NTFS_NS_BOTH, nullptr);
    // A DOS name pairs with a Win32 name of the same directory, and never
    // sits beside a combined name.
    if ((dos != nullptr) != (win != nullptr) || (dos && (both || NtfsGet64(dos + NTFS_FN_PARENT) !=
                                                                    NtfsGet64(win + NTFS_FN_PARENT))))
        return API_ERR(log, api::ERR_INCONSISTENT);
    // Counted before the exit below, so files without a short name are included.
    if (stats) ++stats->namesExamined;
    if (!dos && !both) return api::OK;

    auto* root = static_cast<CDirNtfs*>(m_volume->GetRoot());
    if (!root) return API_ERR(log, api::ERR_INVALIDARG);
    const uint8_t* named = both ? both : dos;
    const auto parent = static_cast<uint32_t>(NtfsGet64(named + NTFS_FN_PARENT) & 0xFFFFFFFFFFFFull);
    CDirNtfs* dir = nullptr;
    if (api::status_t st = root->OpenByRecord(parent, nullptr, true, &dir)) return API_ERR(log, st);
    CNtfsIndex* index = dir->GetIndex();
    const uint8_t posix = NTFS_NS_POSIX;
    api::status_t st = index ? api::OK : API_ERR(log, api::ERR_INCONSISTENT);
    if (st == api::OK && both) {
        // The record follows only if the index accepted the change, which keeps the two copies of
        // the namespace equal.
        st = index->UpdateFileName(both, false, nullptr, nullptr, &posix);
        if (st == api::OK) SetNameSpace(both, NTFS_NS_POSIX);
    } else if (st == api::OK) {
        st = index->UpdateFileName(win, true, nullptr, nullptr, nullptr);
        // The index entry goes before the record's value, because dos is the key for finding that
        // entry and cannot be used once its header is removed.
        if (st == api::OK) st = index->DeleteFileName(dos);
        if (st == api::OK) st = RemoveFileNameValue(dos);
        // The Win32 value may have moved when the DOS header left its record.
        win = st == api::OK ? FindFileNameByNamespace(NTFS_NS_WIN32, nullptr) : nullptr;
        if (st == api::OK && !win) st = API_ERR(log, api::ERR_INCONSISTENT);
        if (st == api::OK) st = index->UpdateFileName(win, false, nullptr, nullptr, &posix);
        if (st == api::OK) SetNameSpace(win, NTFS_NS_POSIX);
    }
    // Done after failures too, since some of the steps may already have changed the record.
    MarkDirty();
    // Changes made before an error are still written. A flush error is reported ahead of the
    // earlier status.
    api::status_t flushed = index ? index->Flush() : api::OK;
    Keep(&flushed, dir->Flush(1));
    if (flushed) return API_ERR(log, flushed);
    if (st) return API_ERR(log, st);
    if (stats) ++stats->namesRemoved;
    return api::OK;
}

api::status_t CFileRecord::WipeTails(api::IMessage* sink, NtfsWipeFill* fill, FsWipeStats* stats) {
    api::ILog* log = GetLog();
    // The subrecords must be in memory before the loops over m_subrecords, or their slack would be
    // left out.
    if (m_list)
        if (api::status_t st = LoadSubrecords()) return API_ERR(log, st);
    api::status_t first = api::OK;
    // A record that cannot be wiped is passed over without an error, and only records whose bytes
    // really changed are counted.
    auto wipeSlack = [&](CMftRecord* r) {
        bool changed = false;
        if (!r->WipeSlack(fill ? FillSlack : nullptr, fill, &changed)) return;
        if (changed && stats) ++stats->slackRecords;
    };
    wipeSlack(&m_base);
    for (uint32_t i = 0; i < m_subrecordCount; ++i) wipeSlack(m_subrecords[i]);
    // A dirty record alone is not enough: the file must be marked as well to be written.
    if (m_base.IsDirty()) MarkDirty();
    for (uint32_t i = 0; i < m_subrecordCount; ++i)
        if (m_subrecords[i]->IsDirty()) MarkDirty();

    void* fillContext = fill;
    // Context and callback are null together when the caller gave no fill.
    NtfsFillCallback fillBytes = fill ? NtfsCallWipeFill : nullptr;
    // Index blocks: the directory's own index object, a temporary one for view indexes.
    const uint8_t* cursor = nullptr;
    for (uint8_t* h = NextAttribute(nullptr, &cursor); h && first != api::ERR_USERBREAK; h = NextAttribute(h, &cursor)) {
        if (NtfsGet32(h) != 0x90) continue;
        uint32_t units = 0;
        uint16_t name[255];
        NtfsHeaderName(h, &units, name);
        uint32_t changed = 0;
        // $I30 is the name of a directory's file name index. The unit count is tested first so
        // that the comparison reads just the 4 units that were set.
        if (units == 4 && std::memcmp(name, kI30, sizeof(kI30)) == 0) {
            CNtfsIndex* index = nullptr;
            // An index that will not open is left out and the wipe goes on with the next
            // attribute.
            if (OpenIndex(&index) != api::OK) continue;
            Keep(&first, index->WipeBlockSlack(sink, fillContext, fillBytes, &changed));
        } else {
            CNtfsIndex view(m_memMgr, m_volume, CollateUlong, 0);
            if (view.Load(this, units ? name : nullptr, units) != api::OK) continue;
            Keep(&first, view.WipeBlockSlack(sink, fillContext, fillBytes, &changed));
        }
        if (stats) stats->indexBlocks += changed;
    }
    // Clusters beyond the valid data.
    const uint32_t number = GetNumber();
    // The attribute is asked for by its ordinal in each round, so no header pointer is carried
    // over from the previous wipe.
    for (uint32_t k = 0; first != api::ERR_USERBREAK; ++k) {
        const uint8_t* h = NthFirstSegment(this, k);
        if (!h) break;
        if (IsBadMap(number, h)) continue;
        CAttribute* a = NewNtfsAttribute(m_memMgr, m_volume);
        if (!a) return API_ERR(log, api::ERR_NOMEMORY);
        bool wiped = false;
        if (a->Init(h, this, 0) == api::OK) Keep(&first, a->WipeUnused(sink, fillContext, fillBytes, &wiped));
        // The temporary attribute is detached from this file before it is deleted.
        a->SetFileRecord(nullptr);
        DeleteNtfsAttribute(m_memMgr, a);
        if (wiped && stats) ++stats->unusedAttributes;
    }
    // The attribute list's own attribute belongs to m_list and is wiped through that object. If
    // resident it has no clusters, and the record slack stage covers its surroundings.
    CAttribute* listed = m_list ? m_list->GetAttribute() : nullptr;
    if (first != api::ERR_USERBREAK && listed && listed->GetHeader() && !listed->IsResident()) {
        bool wiped = false;
        Keep(&first, listed->WipeUnused(sink, fillContext, fillBytes, &wiped));
        if (wiped && stats) ++stats->unusedAttributes;
    }
    return first;
}

} // namespace VORN
