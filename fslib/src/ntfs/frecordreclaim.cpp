// A file's clusters and the end of a volume: moving them out of the tail
// that a shrink gives up, and finding how far they reach.
#include <cstring>
#include "api/status_fs.h"
#include "api/trace.h"
#include "fslib/ntfsattr.h"
#include "fslib/ntfsattrlist.h"
#include "fslib/ntfsfile.h"
#include "attrsegments.h"

namespace VORN {

namespace {

// Run callback that raises the bound in context to one past the last cluster seen: a run at 1000
// of 24 clusters gives 1024. Sparse runs occupy no clusters and are ignored. An end beyond 32 bits
// is held at 0xFFFFFFFF, so 0xFFFFFFF0 + 0x20 does not wrap to 0x10.
api::status_t MaxRunEnd(uint32_t, uint32_t lcn, uint32_t length, void* context) {
    auto* bound = static_cast<uint32_t*>(context);
    if (lcn != CRunList::SPARSE_LCN && uint64_t{lcn} + length > *bound)
        *bound = uint64_t{lcn} + length > 0xFFFFFFFFull ? 0xFFFFFFFFu : lcn + length;
    return api::OK;
}

} // namespace

// Finds a name for messages, then has each attribute move its clusters through Reclaim, and treats
// the attribute list's own clusters last. The context carries the name, the remapOnly switch and
// the count of moved clusters between the calls.
api::status_t CFileRecord::ReclaimClusters(api::IMessage* sink, NtfsShrinkContext* ctx) {
    api::ILog* log = GetLog();
    if (!ctx) return API_ERR(log, api::ERR_INVALIDARG);
    const uint32_t number = GetNumber();
    // The first name that is not a DOS name.
    ctx->nameBuffer[0] = 0;
    // Set before the search, so a file without a usable name shows as an empty string in messages.
    ctx->fileName = ctx->nameBuffer;
    bool disposable = false;
    const uint8_t* cursor = nullptr;
    for (const uint8_t* h = FindAttribute(nullptr, &cursor, 0x30, nullptr, 0, nullptr, nullptr); h;
         h = FindAttribute(h, &cursor, 0x30, nullptr, 0, nullptr, nullptr)) {
        if (h[NTFS_AH_NONRESIDENT]) continue;
        const uint32_t offset = NtfsGet16(h + NTFS_AH_VALUE_OFFSET), length = NtfsGet32(h + NTFS_AH_VALUE_LENGTH);
        if (length < 0x42 || uint64_t{offset} + length > NtfsGet32(h + NTFS_AH_LENGTH)) continue;
        const uint8_t* v = h + offset;
        const uint32_t units = v[0x40];
        // Namespace 2 is the DOS short name. The length test keeps the copy below inside the
        // value: 12 units need 0x42 + 24 = 90 bytes.
        if (v[0x41] == 2 || 0x42 + 2 * units > length) continue;
        uint16_t name[255];
        std::memcpy(name, v + 0x42, 2 * units);
        m_volume->NameToText(name, units, ctx->nameBuffer);
        ctx->nameBuffer[255] = 0;
        static const char* const kDisposable[] = {"PAGEFILE.SYS", "HIBERFIL.SYS", "SWAPFILE.SYS"};
        const uint16_t* upcase = m_volume->GetUpcase();
        // The low 48 bits are the parent's record number, and 5 is the root. A file of the same
        // name in another directory is therefore moved with its content. All three candidates are
        // 12 units long, so one length test serves them.
        if ((NtfsGet64(v) & 0xFFFFFFFFFFFFull) == 5 && units == 12 && upcase) {
            for (const char* candidate : kDisposable) {
                bool same = true;
                // The file's name goes through the volume's own upcase table, so the candidates
                // have to be written in capitals.
                for (uint32_t i = 0; i < 12 && same; ++i) same = upcase[name[i]] == static_cast<uint8_t>(candidate[i]);
                disposable = disposable || same;
            }
        }
        break;
    }
    // Segments are found by ordinal in each round, so no header pointer is kept across Reclaim,
    // which may rewrite the record. GetClustersEnd walks in the same way and passes over the same
    // bad map.
    for (uint32_t k = 0;; ++k) {
        const uint8_t* h = NthFirstSegment(this, k);
        if (!h) break;
        if (IsBadMap(number, h)) continue;
        const uint32_t type = NtfsGet32(h);
        uint32_t units = 0;
        uint16_t name[255];
        NtfsHeaderName(h, &units, name);
        CAttribute* a = nullptr;
        bool detached = false;
        // The volume writes its bitmap and mirror through objects of its
        // own: they must see the new places at once.
        if (type == 0x80 && units == 0 && (number == 6 || number == 1)) {
            a = number == 6 ? m_volume->GetBitmapData() : m_volume->GetMirrorData();
            detached = a != nullptr;
            // The shared object is lent to this file record for the length of the call. It is
            // detached again below before the status is looked at, so a failure leaves no stale
            // link behind.
            if (a) a->SetFileRecord(this);
        }
        if (!a) {
            if (api::status_t st = OpenAttribute(&a, type, units ? name : nullptr, units, nullptr, false))
                return API_ERR(log, st);
        }
        // Content may be skipped for the unnamed data stream of a disposable file; its other
        // attributes are copied as usual. The switch is cleared after the call so that it does not
        // reach the next attribute or the attribute list.
        ctx->remapOnly = disposable && type == 0x80 && units == 0;
        const uint64_t before = ctx->moved;
        api::status_t st = a->Reclaim(sink, ctx);
        // The moved count is compared so that a file already clear of the tail prints nothing.
        if (ctx->remapOnly && ctx->moved != before && sink)
            sink->Print(1, "\"%s\" was moved without its content (the system writes it anew).", ctx->fileName);
        ctx->remapOnly = false;
        if (detached) a->SetFileRecord(nullptr);
        // A stop asked for by the user is passed on as it is, without an entry in the error log.
        if (st == api::ERR_USERBREAK) return st;
        if (st != api::OK) return API_ERR(log, st);
    }
    CAttrList* list = GetAttrList();
    CAttribute* la = list ? list->GetAttribute() : nullptr;
    // A resident list lies inside the file record and has no clusters to move.
    if (la && la->GetHeader() && !la->IsResident()) {
        if (NtfsGet16(la->GetHeader() + NTFS_AH_FLAGS) & NTFS_ATTR_FRAMED) return API_ERR(log, api::ERR_INCONSISTENT);
        const api::status_t st = la->Reclaim(sink, ctx);
        if (st == api::ERR_USERBREAK) return st;
        if (st != api::OK) return API_ERR(log, st);
        // A moved list is found through the mapping in the file record, so the record is written
        // right after the move.
        if (la->IsDirty()) {
            MarkDirty();
            if (api::status_t s = Flush(nullptr, 0)) return API_ERR(log, s);
        }
    }
    return api::OK;
}

// Raises *bound to the end of the file's highest run and never lowers it. The caller sets the
// starting value and can carry one variable through many files.
api::status_t CFileRecord::GetClustersEnd(uint32_t* bound) {
    api::ILog* log = GetLog();
    if (!bound) return API_ERR(log, api::ERR_INVALIDARG);
    // Segments can lie in extension records, which must be loaded before the walk for their runs
    // to be counted.
    if (GetAttrList())
        if (api::status_t st = LoadSubrecords()) return API_ERR(log, st);
    const uint32_t number = GetNumber();
    for (uint32_t k = 0;; ++k) {
        const uint8_t* h = NthFirstSegment(this, k);
        if (!h) break;
        if (IsBadMap(number, h)) continue;
        // Each segment gets a temporary attribute object, used just for reading its runs. It is
        // detached and deleted before the status is tested, so a failed Init or enumeration leaks
        // nothing.
        CAttribute* a = NewNtfsAttribute(m_memMgr, m_volume);
        if (!a) return API_ERR(log, api::ERR_NOMEMORY);
        api::status_t st = a->Init(h, this, 0);
        if (st == api::OK) st = a->EnumRuns(MaxRunEnd, bound);
        a->SetFileRecord(nullptr);
        DeleteNtfsAttribute(m_memMgr, a);
        if (st != api::OK) return API_ERR(log, st);
    }
    CAttrList* list = GetAttrList();
    CAttribute* la = list ? list->GetAttribute() : nullptr;
    if (la && la->GetHeader() && !la->IsResident()) {
        if (NtfsGet16(la->GetHeader() + NTFS_AH_FLAGS) & NTFS_ATTR_FRAMED) return API_ERR(log, api::ERR_INCONSISTENT);
        if (api::status_t st = la->EnumRuns(MaxRunEnd, bound)) return API_ERR(log, st);
    }
    return api::OK;
}

} // namespace VORN
