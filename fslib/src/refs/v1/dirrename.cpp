// Renames, moves and unlinks in a ReFS v1 directory.
#include <cstring>
#include <vector>
#include "api/byteorder.h"
#include "api/trace.h"
#include "fslib/refs1cursor.h"
#include "fslib/refs1dir.h"
#include "fslib/refs1file.h"
#include "fslib/refs1scan.h"
#include "fslib/refs1volume.h"
#include "fslib/refsstatus.h"
#include "fslib/ustr.h"

namespace VORN {

namespace {

CRefsNode1* NodeOf(CFSObject* o) {
    if (!o) return nullptr;
    return o->GetKind() == FS_KIND_DIR ? static_cast<CDirRefs1*>(o)->Node() : static_cast<CFileRefs1*>(o)->Node();
}

// Whether a directory table holds any entry row.
api::status_t HasEntries(CmsTrCtx1* ctx, api::IMemoryManager* mm, CmsBPlusTable1* table, bool* any) {
    *any = false;
    return RefsScanRows1(ctx, mm, table, [&](const CmsRow& r) {
        if (r.keyLength < 4 || api::GetLe16(r.key) != REFS1_ROW_NAME) return false;
        const uint16_t kind = api::GetLe16(r.key + 2);
        *any = (kind == REFS1_ENTRY_FILE || kind == REFS1_ENTRY_DIRECTORY) && !RefsIsBlankFileRow1(r);
        return *any;
    });
}

// The directory a moved file was made in, held open over the step that
// points its redirect row on; one opened for it goes after the step.
struct RedirectHome {
    CDirRefs1* dir = nullptr;
    bool made = false;
    RedirectHome() = default;
    RedirectHome(const RedirectHome&) = delete;
    RedirectHome& operator=(const RedirectHome&) = delete;
    ~RedirectHome() {
        if (made) dir->Destroy();
    }
    CRefsNode1* Node() const { return dir ? dir->Node() : nullptr; }
};

} // namespace

bool CDirRefs1::SameName(const uint16_t* a, uint32_t aUnits, const uint16_t* b, uint32_t bUnits) const {
    if (aUnits != bUnits) return false;
    const uint16_t* up = m_volume->Upcase();
    for (uint32_t i = 0; i < aUnits; ++i) {
        const uint16_t x = up ? up[a[i]] : a[i], y = up ? up[b[i]] : b[i];
        if (x != y) return false;
    }
    return true;
}

api::status_t CDirRefs1::Rename(uint8_t encoding, const void* oldName, uint64_t oldLength, CFSObject* open,
                                CDir* newParent, const void* newName, uint64_t newLength) {
    api::ILog* log = m_volume->GetLog();
    if (!oldName || !oldLength || !newName || !newLength || !newParent) return API_ERR(log, api::ERR_INVALIDARG);
    if (m_volume->ReadOnly()) return api::ERR_WRITEPROTECTED;
    // A rename gives back the pages it copies: it may go on where data stops.
    CmsGrantScope1 grants(m_volume->Context());
    if (!open) {
        // Nobody has it open: it is opened for the move and closed after.
        CFSObject* o = nullptr;
        if (api::status_t st = Open(encoding, oldName, oldLength, &o)) return st;
        const int32_t held = o->GetRefCount(), chain = o->GetChainRefCount();
        const api::status_t st = Rename(encoding, oldName, oldLength, o, newParent, newName, newLength);
        if (held > 0) {
            // Open already, though the caller did not find it (under another
            // spelling of its name): it stays open, and the references held
            // through it now run through its new parent.
            if (!st && chain && newParent != this) {
                CDir* root = m_volume->GetRoot();
                for (CFSObject* p = newParent; p && p != root; p = p->GetParentDir()) p->AdjustRefCount(chain);
                for (CFSObject* p = this; p && p != root; p = p->GetParentDir()) p->AdjustRefCount(-chain);
            }
            return st;
        }
        const api::status_t closed = o->Flush(1);
        return st ? st : closed;
    }
    CUStr from(m_memMgr), to(m_memMgr);
    if (api::status_t st = from.Assign(encoding, oldName, int64_t(oldLength), m_volume->GetStringManager()))
        return API_ERR(log, st);
    if (api::status_t st = to.Assign(encoding, newName, int64_t(newLength), m_volume->GetStringManager()))
        return API_ERR(log, st);
    if (!from.GetLength() || !to.GetLength()) return API_ERR(log, api::ERR_INVALIDARG);
    if (to.GetLength() > REFS1_MAX_NAME_UNITS) return api::ERR_NAMETOOLONG;
    if (newParent->GetKind() != FS_KIND_DIR) return API_ERR(log, api::ERR_INVALIDARG);
    auto* target = static_cast<CDirRefs1*>(newParent);
    CRefsNode1* node = NodeOf(open);
    if (!node || !m_node || !m_node->children || !target->m_node || !target->m_node->children)
        return API_ERR(log, api::ERR_INVALIDARG);
    // Only this directory's own entry: the rows below are this directory's.
    if (node->parent != m_node || open->GetParentDir() != this) return API_ERR(log, api::ERR_INVALIDARG);
    if (target->m_node->unlinked) return api::ERR_NOFILEEXISTS;
    const bool sameName = SameName(from.GetBuffer(), from.GetLength(), to.GetBuffer(), to.GetLength());
    if (target == this && sameName && from.GetLength() == to.GetLength() &&
        std::memcmp(from.GetBuffer(), to.GetBuffer(), 2 * from.GetLength()) == 0)
        return api::OK;
    // A directory never goes below itself: it and its subtree would be cut
    // off the tree.
    if (node->IsDirectory())
        for (const CRefsNode1* n = target->m_node; n; n = n->parent)
            if (n == node) return API_ERR(log, api::ERR_INVALIDARG);

    // What a failure or a committed move must not run short of is made
    // before anything changes: the name key put back when the move fails,
    // and the open object's new name for when it commits.
    struct Owned {
        api::IMemoryManager* mm;
        void* p;
        ~Owned() {
            if (p) mm->Free(p);
        }
    };
    Owned oldKey{m_memMgr, m_memMgr->Alloc(node->nameKeyLength, 0)};
    if (!oldKey.p) return API_ERR(log, api::ERR_NOMEMORY);
    std::memcpy(oldKey.p, node->nameKey, node->nameKeyLength);
    const uint32_t oldKeyLength = node->nameKeyLength;
    const bool renamed = !sameName || std::memcmp(from.GetBuffer(), to.GetBuffer(), 2 * from.GetLength()) != 0;
    api::IMemoryManager* objectMm = open->GetMemoryManager();
    Owned longName{objectMm, renamed ? objectMm->Alloc(2 * (uint64_t{to.GetLength()} + 1), 0) : nullptr};
    if (renamed && !longName.p) return API_ERR(log, api::ERR_NOMEMORY);
    if (renamed) {
        std::memcpy(longName.p, to.GetBuffer(), 2 * uint64_t{to.GetLength()});
        static_cast<uint16_t*>(longName.p)[to.GetLength()] = 0;
    }
    std::vector<uint16_t> oldUnits((node->nameKeyLength - 4) / 2);
    for (size_t i = 0; i < oldUnits.size(); ++i) oldUnits[i] = api::GetLe16(node->nameKey + 4 + 2 * i);
    CmsTrCtx1* ctx = m_volume->Context();
    const bool file = !node->IsDirectory();
    // Moved on from a directory it was not made in: the redirect where it
    // was made follows it (or goes, on the way to "$Orphan") in the move's
    // own step, so that the two stand or fall together.
    RedirectHome home;
    if (file && target != this && m_node->directoryId != node->directoryId &&
        target->m_node->directoryId != node->directoryId)
        if (api::status_t st = m_volume->OpenRedirectHome(node->directoryId, &home.dir, &home.made))
            return API_ERR(log, st);
    const uint64_t redirectTo = node->deletePending ? 0 : target->m_node->directoryId;
    // The row moved holds the file's tables: they are written and closed
    // first (a rename that could not open them again left them closed).
    if (file && node->attributes) {
        CmsNoWaitScope1 noWait(ctx);
        api::status_t st = node->CloseFileTables(ctx);
        if (st) {
            ctx->Abort();
            ctx->Reset();
            return API_ERR(log, st);
        }
        ctx->Reset();
    }
    const auto keptName = [&] {
        return node->nameKeyLength == oldKeyLength && std::memcmp(node->nameKey, oldKey.p, oldKeyLength) == 0;
    };
    api::status_t st = RefsRunNodeStep1(m_volume, m_node, [&](CmsTrCtx1* c) -> api::status_t {
        // A run after a checkpoint starts from the name the rows still have.
        if (!keptName())
            if (api::status_t s = node->SetName(oldUnits.data(), uint32_t(oldUnits.size()))) return s;
        CmsDirEntry1 e{};
        CmsRowBuffer row(m_memMgr);
        api::status_t s = target->Lookup(c, to.GetBuffer(), to.GetLength(), &e, &row);
        if (!s) {
            // The object's own name in another case is a change of case.
            const bool self = target == this && sameName;
            if (!self) return api::ERR_ALREADYEXISTS;
        } else if (s != api::ERR_NOFILEEXISTS) {
            return s;
        } else if (RefsIsBlankFileRow1(row.View())) {
            // A half-made row without an id holds the name: it goes first.
            const CmsRow& blank = row.View();
            std::vector<uint8_t> key(blank.key, blank.key + blank.keyLength);
            if ((s = target->m_node->children->Delete(c, {uint32_t(key.size()), key.data()}, 0)) != api::OK) return s;
        }
        if (file) {
            if ((s = node->MoveFile(c, target->m_node, to.GetBuffer(), to.GetLength())) != api::OK) return s;
            return node->PointHomeRedirect(c, home.Node(), redirectTo);
        }
        return node->MoveDirectory(c, target->m_node, to.GetBuffer(), to.GetLength());
    });
    if (st && !keptName()) {
        node->AdoptNameKey(static_cast<uint8_t*>(oldKey.p), oldKeyLength);
        oldKey.p = nullptr;
    }
    if (!st && target != this) {
        ++target->m_node->refs;
        m_volume->ReleaseNode(node->parent);
        node->parent = target->m_node;
    }
    if (file) {
        // Opened again from the row where it now lies (or still lies). When
        // that fails the move stands all the same: the file's next use opens
        // them.
        CmsNoWaitScope1 noWait(ctx);
        api::status_t r = node->ReopenFileTables(ctx);
        if (!r) r = ctx->Commit(false);
        if (r) ctx->Abort();
        ctx->Reset();
    }
    if (st) return st == api::ERR_ALREADYEXISTS ? st : API_ERR(log, st);
    // Committed: the open object follows the tables.
    open->MoveTo(target);
    if (renamed) {
        open->AdoptLongName(api::ENC_UTF16, longName.p, uint16_t(to.GetLength()));
        longName.p = nullptr;
    }
    return api::OK;
}

api::status_t CDirRefs1::MoveToOrphans(const uint16_t* name, uint32_t units, CFSObject* open) {
    auto* root = static_cast<CDirRefs1*>(m_volume->GetRoot());
    if (!root) return api::ERR_INVALIDARG;
    CFSObject* orphans = nullptr;
    api::status_t st = root->Open(api::ENC_UTF16, REFS1_ORPHAN_NAME, REFS1_ORPHAN_UNITS, &orphans);
    if (st == api::ERR_NOFILEEXISTS) st = root->CreateSpecial(api::ENC_UTF16, REFS1_ORPHAN_NAME, REFS1_ORPHAN_UNITS, 040777, 0, nullptr, &orphans);
    if (st) return st;
    if (orphans->GetKind() != FS_KIND_DIR) return REFS_DISK_CORRUPT;
    uint16_t hex[16];
    const uint32_t digits = RefsOrphanName1(open->GetId(), hex);
    st = Rename(api::ENC_UTF16, name, units, open, static_cast<CDir*>(orphans), hex, digits);
    if (st) {
        if (!orphans->GetRefCount() && !static_cast<CDir*>(orphans)->HasOpenChildren())
            static_cast<void>(orphans->Flush(1));
        return st;
    }
    // The references held through the file now run through "$Orphan",
    // which stays open with it. Those held by id never ran through the
    // directories above it.
    const int32_t count = open->GetChainRefCount();
    if (count) {
        orphans->AdjustRefCount(count);
        for (CFSObject* o = this; o && o != root; o = o->GetParentDir()) o->AdjustRefCount(-count);
    }
    return api::OK;
}

api::status_t CDirRefs1::Unlink(uint8_t encoding, const void* name, uint64_t length, CFSObject* open) {
    api::ILog* log = m_volume->GetLog();
    if (!name || !length) return API_ERR(log, api::ERR_INVALIDARG);
    if (!m_node || !m_node->children) return api::ERR_NOFILEEXISTS;
    if (m_volume->ReadOnly()) return api::ERR_WRITEPROTECTED;
    // Deleting is how a full volume gets room back: it may go on into the grants.
    CmsGrantScope1 grants(m_volume->Context());
    CUStr n(m_memMgr);
    if (api::status_t st = n.Assign(encoding, name, int64_t(length), m_volume->GetStringManager()))
        return API_ERR(log, st);
    CmsTrCtx1* ctx = m_volume->Context();
    CmsDirEntry1 e{};
    CmsRowBuffer row(m_memMgr);
    api::status_t st = Lookup(ctx, n.GetBuffer(), n.GetLength(), &e, &row);
    const bool blank = st == api::ERR_NOFILEEXISTS && RefsIsBlankFileRow1(row.View());
    ctx->Reset();
    // A half-made file row is no entry, but its name can be cleared.
    if (blank && !open) {
        CmsNoWaitScope1 noWait(ctx);
        return DropLeftoverEntry(n.GetBuffer(), n.GetLength(), 0, 0);
    }
    if (st) return st;
    const bool directory = e.kind == REFS1_ENTRY_DIRECTORY;
    CRefsNode1* node = nullptr;
    if ((st = m_volume->GetObjectNode(e.directoryId, directory ? 0 : e.fileNumber, &node)) != api::OK) return st;
    CFSObject* owner = node->owner;
    if (open && open != owner) {
        m_volume->ReleaseNode(node);
        return API_ERR(log, api::ERR_INVALIDARG);
    }
    // The stored name, not the caller's spelling: the rows are keyed by it.
    std::vector<uint16_t> stored(e.nameUnits);
    for (uint32_t i = 0; i < e.nameUnits; ++i) stored[i] = api::GetLe16(e.name + 2 * i);
    if (!directory && owner) {
        // Open: it stays usable under "$Orphan" until its last close.
        m_volume->ReleaseNode(node);
        node->deletePending = true;
        st = MoveToOrphans(stored.data(), uint32_t(stored.size()), owner);
        if (st) node->deletePending = false;
        return st;
    }
    // A file moved here from where it was made: the redirect there goes
    // with it, in the same step.
    RedirectHome home;
    if (!directory && node->directoryId != m_node->directoryId &&
        (st = m_volume->OpenRedirectHome(node->directoryId, &home.dir, &home.made)) != api::OK) {
        m_volume->ReleaseNode(node);
        return API_ERR(log, st);
    }
    bool discard = false;
    st = RefsRunNodeStep1(m_volume, m_node, [&](CmsTrCtx1* c) -> api::status_t {
        if (!node->nameKey)
            if (api::status_t s = node->SetName(stored.data(), uint32_t(stored.size()))) return s;
        if (directory) {
            if (!node->children)
                if (api::status_t s = node->OpenDirectory(c, m_node, false)) return s;
            bool any = false;
            if (api::status_t s = HasEntries(c, m_memMgr, node->children, &any)) return s;
            if (any) return api::ERR_DIRNOTEMPTY;
            return node->DeleteDirectory(c);
        }
        if (!node->attributes)
            if (api::status_t s = node->OpenFile(c, m_node, false)) return s;
        if (!node->stream)
            if (api::status_t s = node->OpenDataStream(c)) return s;
        discard = true;
        if (api::status_t s = node->DeleteFile(c)) return s;
        return node->PointHomeRedirect(c, home.Node(), 0);
    });
    // A deleted directory's pages went back with it: its tables are never
    // written again, nor read by an object still open on it.
    if (!st && directory) {
        node->unlinked = true;
        node->DiscardTables();
    }
    // Deleted, nothing of it is written again.
    if (!st) node->unwritten = false;
    // A failed deletion's half-opened tables are not written either.
    m_volume->ReleaseNode(node, discard || st != api::OK);
    return st == api::ERR_DIRNOTEMPTY ? st : (st ? API_ERR(log, st) : api::OK);
}

} // namespace VORN
