// Walking, counting and unlinking the entries of a ReFS v3 directory.
#include <cstring>
#include "api/byteorder.h"
#include "api/trace.h"
#include "fslib/refsbplus.h"
#include "fslib/refsfileobj.h"
#include "fslib/refsobjectrows.h"

namespace VORN {

namespace {

// Name keys the enumeration returns: the 4-byte head and 1..255 units.
constexpr uint32_t kMinEntryKey = 6;
constexpr uint32_t kMaxEntryKey = 4 + 2 * REFS_MAX_NAME_UNITS + 1;
// What the callers' key buffers hold.
constexpr uint32_t kMaxSavedKey = 4 + 2 * REFS_MAX_NAME_UNITS;

} // namespace

bool CDirRefs::IsOrphansChild(const CRefsNode* node) const {
    if (!node || !node->IsDirectory() || !m_node || m_node->DirectoryId() != REFS_ROOT_DIRECTORY_ID) return false;
    if (RefsIsOrphanDirectory(node)) return true;
    // A node opened by id knows no name of its own.
    if ((node->Parent() && node->NameKey()) || m_foundUnits != 7) return false;
    for (uint32_t i = 0; i < 7; ++i)
        if (m_foundName[i] != REFS_ORPHAN_NAME[i]) return false;
    return true;
}

namespace {

// Whether the table holds an id row pointing at a file renamed away from
// this directory, its home: the file keeps this directory's id, and its
// renames and deletion go through that row, so the table must stay.
api::status_t HoldsMovedFiles(CmsTrCtx* tr, CmsBPlusTable* table, bool* holds) {
    *holds = false;
    if (!table) return api::OK;
    uint8_t key[REFS_ID_KEY_SIZE] = {};
    uint32_t keyLength = 4;
    api::PutLe16(key, REFS_ROW_ID);
    for (;;) {
        CmsRow row{};
        CmsNodeRef ref{};
        api::status_t st = table->GetNextFromRow(tr, {keyLength, key, 0, nullptr}, REFS_STEP_FORWARD, &row, &ref);
        if (st == REFS_NOT_FOUND || st == REFS_END_OF_WALK) return api::OK;
        if (st) return st;
        const bool idRow = row.keyLength == REFS_ID_KEY_SIZE && api::GetLe16(row.key) == REFS_ROW_ID;
        RefsIdRow id{};
        if (idRow) {
            std::memcpy(key, row.key, REFS_ID_KEY_SIZE);
            keyLength = REFS_ID_KEY_SIZE;
            *holds = !RefsParseIdValue(row.value, row.valueLength, &id) && id.redirect;
        }
        tr->ReleaseNodeRef(&ref);
        if (!idRow || *holds) return api::OK;
    }
}

} // namespace

// The root's "$Orphan": its entries are unlinked files still open, and each
// keeps it from going.
bool RefsIsOrphanDirectory(const CRefsNode* n) {
    const CRefsNode* parent = n->Parent();
    const uint8_t* key = n->NameKey();
    if (!parent || parent->DirectoryId() != REFS_ROOT_DIRECTORY_ID || !key ||
        n->NameKeyLength() != 6 + 14)
        return false;
    for (uint32_t i = 0; i < 7; ++i)
        if (api::GetLe16(key + 6 + 2 * i) != REFS_ORPHAN_NAME[i]) return false;
    return true;
}

namespace {

bool SameKey(const CmsRow& a, const CmsRow& b) {
    return a.keyLength == b.keyLength && !std::memcmp(a.key, b.key, a.keyLength);
}

} // namespace

api::status_t CDirRefs::NextEntry(CmsTrCtx* tr, uint8_t* key, uint32_t* keyLength, CRefsEntry* entry,
                                  CmsPositionHint* hint) {
    CmsBPlusTable* table = m_node->DirectoryTable();
    if (!table) return REFS_NOT_FOUND;
    for (;;) {
        CmsRow row{};
        CmsNodeRef ref{};
        static const uint8_t kLow[4] = {0, 0, 0, 0};
        const CmsRow from = *keyLength ? CmsRow{*keyLength, key, 0, nullptr} : CmsRow{4, kLow, 0, nullptr};
        api::status_t st = REFS_NOT_FOUND;
        bool stepped = false;
        if (hint && hint->sequence && *keyLength) {
            // The row after the last one straight from its leaf while the
            // hint holds. A hint the table refuses (the leaf changed, or the
            // row was its last) answers the key's own row or nothing; the
            // walk below then steps from the key.
            CmsTablePosition at{};
            at.hint = hint;
            st = table->FindRowAt(tr, from, REFS_SEEK_HINT_NEXT, &row, &ref, &at);
            stepped = !st && !SameKey(row, from) && row.keyLength <= kMaxSavedKey && hint->sequence;
            if (stepped) {
                // Used, the hint stays on the row before: it follows the step.
                ++hint->index;
                hint->row = ref.row;
            } else {
                tr->ReleaseNodeRef(&ref);
                row = {};
            }
        }
        if (!stepped) st = table->GetNextFromRow(tr, from, REFS_STEP_FORWARD, &row, &ref);
        // The walk goes on from the key of the row it returned last; a key
        // longer than any name is no entry, so the walk steps past it from
        // the row itself while it still holds it.
        while (!st && row.keyLength > kMaxSavedKey) {
            CmsRow next{};
            CmsNodeRef nextRef{};
            st = table->GetNextFromRow(tr, CmsRow{row.keyLength, row.key, 0, nullptr}, REFS_STEP_FORWARD, &next,
                                       &nextRef);
            tr->ReleaseNodeRef(&ref);
            row = next;
            ref = nextRef;
        }
        if (st) {
            tr->ReleaseNodeRef(&ref);
            return st;
        }
        std::memcpy(key, row.key, row.keyLength);
        *keyLength = row.keyLength;
        if (hint && !stepped) {
            // A walk took the step: a lookup of the row reached records its
            // place for the steps after it (none when that fails).
            *hint = {};
            CmsTablePosition at{};
            at.hint = hint;
            CmsRow again{};
            CmsNodeRef againRef{};
            if (table->FindRowAt(tr, {*keyLength, key, 0, nullptr}, 0, &again, &againRef, &at)) *hint = {};
            tr->ReleaseNodeRef(&againRef);
        }
        const bool name = row.keyLength >= 4 && api::GetLe16(row.key) == REFS_ROW_NAME;
        const uint16_t kind = name ? api::GetLe16(row.key + 2) : 0;
        if (!name || (kind != REFS_ENTRY_FILE && kind != REFS_ENTRY_DIRECTORY) || row.keyLength < kMinEntryKey ||
            row.keyLength > kMaxEntryKey) {
            tr->ReleaseNodeRef(&ref);
            continue;
        }
        st = m_node->ParseEntry(row, entry);
        tr->ReleaseNodeRef(&ref);
        return st;
    }
}

api::status_t CDirRefs::GetSubDirAndFilesCount(uint8_t* empty, uint64_t* dirCount, uint64_t* fileCount) {
    if (empty) *empty = 1;
    if (dirCount) *dirCount = 0;
    if (fileCount) *fileCount = 0;
    if (!m_node) return api::OK;
    CRefsEntry entry(GetMemoryManager());
    uint8_t key[4 + 2 * REFS_MAX_NAME_UNITS];
    uint32_t keyLength = 0;
    CmsTrCtx* tr = m_volume->Context();
    const bool orphans = RefsIsOrphanDirectory(m_node);
    // A whole count steps along each leaf through a position hint; an
    // emptiness check needs one row.
    CmsPositionHint hint{};
    CmsPositionHint* steps = dirCount || fileCount ? &hint : nullptr;
    api::status_t st;
    while (!(st = NextEntry(tr, key, &keyLength, &entry, steps))) {
        CRefsNode* node = m_volume->FindNode(entry.Link().fileNumber, entry.Link().directoryId);
        if (!orphans && node && (node->State() & REFS_FSNODE_DELETE_PENDING)) continue;
        if (empty) *empty = 0;
        if (entry.Kind() == REFS_ENTRY_DIRECTORY) {
            if (dirCount) ++*dirCount;
        } else if (fileCount) {
            ++*fileCount;
        }
        if (!dirCount && !fileCount && empty) break;
    }
    const api::status_t commit = m_volume->Commit(false);
    if (st == REFS_NOT_FOUND || st == REFS_END_OF_WALK) st = api::OK;
    if (!st) st = commit;
    if (st) (void)m_volume->End();
    return st ? API_ERR(m_volume->Log(), st) : api::OK;
}

api::status_t CDirRefs::Unlink(uint8_t encoding, const void* name, uint64_t length, CFSObject* open) {
    api::ILog* log = m_volume->Log();
    CFSObject* child = open;
    bool made = false;
    if (!child) {
        if (api::status_t st = Open(encoding, name, length, &child)) return st;
        made = m_childMade;
    }
    CRefsNode* node = child->GetKind() == 1 ? static_cast<CDirRefs*>(child)->Node()
                                            : static_cast<CFileRefs*>(child)->Node();
    if (!node) return API_ERR(log, api::ERR_INVALIDARG);
    if (node->IsDirectory()) {
        uint8_t isEmpty = 1;
        api::status_t st = static_cast<CDirRefs*>(child)->GetSubDirAndFilesCount(&isEmpty, nullptr, nullptr);
        if (!st && !isEmpty) st = api::ERR_DIRNOTEMPTY;
        if (!st) {
            bool holds = false;
            st = HoldsMovedFiles(m_volume->Context(), node->DirectoryTable(), &holds);
            const api::status_t commit = m_volume->Commit(false);
            if (!st) st = commit;
            if (st) (void)m_volume->End();
            else if (holds) st = api::ERR_DIRNOTEMPTY;
        }
        if (st) {
            if (made) RefsCloseMade(child);
            return st == api::ERR_DIRNOTEMPTY ? st : API_ERR(log, st);
        }
    }
    // The volume's own "$Orphan" (empty: its entries keep it as above)
    // stays where its moves look for it.
    if (open ? RefsIsOrphanDirectory(node) : IsOrphansChild(node)) {
        if (made) RefsCloseMade(child);
        return API_ERR(log, api::ERR_ACCESSDENIED);
    }
    // A file renamed away from its home is deleted through the home's id
    // rows: its last close opens a closed home by id.
    node->MarkDeletePending();
    if (open) {
        // The caller keeps using it; its last close deletes it.
        open->MoveTo(nullptr);
        return api::OK;
    }
    if (!made) {
        // Another holder's close deletes it. One found open here only by
        // this look-up (a holder by id that joined) must not stay listed
        // under the name that is gone, or a new file of that name would be
        // answered with it.
        if (child->GetParentDir() == this && child->GetChainRefCount() <= 0) child->MoveTo(nullptr);
        return api::OK;
    }
    const api::status_t st = child->Flush(1);
    // A close that fails (a volume refusing writes) still lets the object go.
    if (st) child->Destroy();
    return st ? API_ERR(log, st) : api::OK;
}

} // namespace VORN
