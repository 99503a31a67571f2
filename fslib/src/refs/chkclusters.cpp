// The checker's count of a v3 volume's clusters: what the newest checkpoint
// reaches, walked from the checkpoint through every table and file, against
// what the allocators' rows hold in use. The reach is taken apart from the
// allocators: every node the walk reads marks its clusters as it comes off
// the device, and the files' runs are taken from their extent tables.
#include <algorithm>
#include <cstring>
#include <map>
#include <new>
#include <set>
#include <vector>
#include "api/byteorder.h"
#include "api/status_fs.h"
#include "api/trace.h"
#include "fslib/bitfuncs.h"
#include "fslib/refsbnode.h"
#include "fslib/refsbplus.h"
#include "fslib/refscheck.h"
#include "fslib/refscontainer.h"
#include "fslib/refsfailover.h"
#include "fslib/refsfileobj.h"
#include "fslib/refsfsnode.h"
#include "fslib/refskeyroutines.h"
#include "fslib/refsmeta.h"
#include "fslib/refsnode.h"
#include "fslib/refsnodeio.h"
#include "fslib/refsnoderead.h"
#include "fslib/refsobjectrows.h"
#include "fslib/refsobjecttable.h"
#include "fslib/refsrefcount.h"
#include "fslib/refsregion.h"
#include "fslib/refsschema.h"
#include "fslib/refsstatus.h"
#include "fslib/refsstream.h"
#include "fslib/refstrctx.h"
#include "fslib/refstreewalk.h"
#include "fslib/refsvolnodehost.h"
#include "fslib/refsvolume.h"
#include "fslib/treecheck.h"

namespace VORN {

namespace {

// Trees deeper than this are cycles, not tables.
constexpr uint32_t kMaxDepth = 24;

} // namespace

// One named table's read: its node buffers (one per level), the nodes met
// so far, and what its rows' order is checked by.
struct CFileSystemRefs::TreeRead {
    CmsNodeHost* host;
    uint8_t* buffers;
    uint8_t* visited;
    const uint8_t* schema;      // the table's, from its root; null: not checked
    RefsKeyOrderFindings* order;
};

namespace {

bool HasKey(RefsKey k) { return k.data != nullptr; }

// Whether the node's keys rise from row to row and lie above `lower` and
// at or below `upper` (the separators leading to it; a separator is the
// last key of what lies below it). Rows that cannot be read are left to
// the tables' own reads.
bool NodeInOrder(CmsTransactionCore* tr, const uint8_t* schema, const CmsNodeView& view, RefsKey lower,
                 RefsKey upper) {
    RefsKey previous{0, nullptr};
    for (uint32_t i = 0; i < view.count; ++i) {
        CmsNodeRow row{};
        if (RefsNodeRowAt(view, i, false, &row)) return true;
        if ((row.flags & (REFS_ROW_DELETED | REFS_ROW_END)) || !row.view.keyLength) continue;
        const RefsKey key{row.view.keyLength, row.view.key};
        if (HasKey(previous) && RefsCompareKeys(tr, schema, 0, previous, key) >= 0) return false;
        if (HasKey(lower) && RefsCompareKeys(tr, schema, 0, key, lower) <= 0) return false;
        if (HasKey(upper) && RefsCompareKeys(tr, schema, 0, key, upper) > 0) return false;
        previous = key;
    }
    return true;
}

} // namespace

api::status_t CFileSystemRefs::ReadTreeNodes(TreeRead* read, const uint8_t* reference, uint32_t length,
                                             uint32_t depth, RefsKey lower, RefsKey upper) {
    if (depth >= kMaxDepth) return REFS_DISK_CORRUPT;
    RefsPageReference parsed{};
    if (RefsParsePageReference(reference, length, &parsed)) return REFS_DISK_CORRUPT;
    RefsNodeLocation where{};
    where.clusters = m_clustersPerNode;
    for (uint32_t i = 0; i < 4; ++i) where.addresses[i] = parsed.addresses[i];
    if (!where.addresses[0]) return REFS_DISK_CORRUPT;
    if (api::status_t st = read->host->Translate(m_tr, nullptr, &where)) return st;
    // A tree shares no nodes: one met again is a cycle or a crossed link.
    if (where.physical[0] >= m_clusters || TestBit(read->visited, where.physical[0])) return REFS_DISK_CORRUPT;
    SetBits(read->visited, where.physical[0], 1);
    uint8_t* node = read->buffers + uint64_t{depth} * m_io.nodeBytes;
    const uint32_t clusterBytes = ClusterBytes();
    for (uint32_t i = 0; i < m_clustersPerNode; ++i) {
        if (i && !where.addresses[i]) return REFS_DISK_CORRUPT;
        const uint64_t at = where.physical[i] << m_io.clusterShift;
        if (api::status_t st = m_io.ClusterIo(&at, clusterBytes, node + uint64_t{i} * clusterBytes, REFS_IO_READ))
            return st;
    }
    // A node that fails its checksum may hold anything: the walk ends.
    if (api::status_t st = RefsVerifyNodeBlock(&m_io, node, m_io.nodeBytes, &parsed)) return st;
    CmsNodeView view{};
    if (RefsParseNode(node, m_io.nodeBytes, &view)) return REFS_DISK_CORRUPT;
    if (read->order) {
        // The root names the table's schema, which orders its keys; a
        // schema this volume does not know leaves the order unchecked.
        if (!depth) {
            CmsRootHeader root{};
            const uint8_t* schema = m_schemas && !RefsReadRootHeader(view, &root) ? m_schemas->Find(root.schemaId[0])
                                                                                   : nullptr;
            const CmsKeyRoutines* routines = schema ? RefsKeyRoutinesForSchema(schema) : nullptr;
            read->schema = routines && routines->Compare ? schema : nullptr;
        }
        if (read->schema && !NodeInOrder(m_tr, read->schema, view, lower, upper) && !read->order->nodes++)
            read->order->firstNode = where.physical[0];
    }
    if (!(view.flags & REFS_NODE_INNER)) return api::OK;
    // Each child holds the keys above the previous separator up to its own;
    // the keyless last one those up to this node's upper bound.
    RefsKey below = lower;
    for (uint32_t i = 0; i < view.count; ++i) {
        RefsIndexEntry e{};
        if (RefsIndexEntryAt(node, m_io.nodeBytes, i, &e)) return REFS_DISK_CORRUPT;
        if (e.row.flags & REFS_ROW_DELETED) continue;
        const bool keyless = (e.row.flags & REFS_ROW_END) || !e.keyLength;
        const RefsKey separator = keyless ? upper : RefsKey{e.keyLength, node + e.keyAt};
        // The child's reading reuses the buffers below this level only.
        if (api::status_t st = ReadTreeNodes(read, node + e.valueAt, e.valueLength, depth + 1, below, separator))
            return st;
        below = separator;
    }
    return api::OK;
}

api::status_t CFileSystemRefs::ReadNamedTables(RefsKeyOrderFindings* order) {
    if (!m_storeOpen || !m_tr || !m_objects || !m_objects->Table()) return API_ERR(m_log, api::ERR_FS_NOTMOUNTED);
    auto* buffers = static_cast<uint8_t*>(m_memMgr->Alloc(uint64_t{kMaxDepth} * m_io.nodeBytes, 0));
    if (!buffers) return API_ERR(m_log, api::ERR_NOMEMORY);
    auto* visited = static_cast<uint8_t*>(m_memMgr->Alloc((m_clusters + 7) / 8, api::MEM_ZERO));
    if (!visited) {
        m_memMgr->Free(buffers);
        return API_ERR(m_log, api::ERR_NOMEMORY);
    }
    TreeRead read{NamedHost(), buffers, visited, nullptr, order};
    CmsTable* table = m_objects->Table();
    CmsRow row{};
    CmsNodeRef ref{};
    uint8_t key[256];
    uint8_t reference[REFS_ROOT_REFERENCE_MAX];
    api::status_t st = table->FindAt(m_tr, {0, nullptr, 0, nullptr}, REFS_FIND_FIRST, &row, &ref, nullptr);
    while (!st) {
        const uint32_t keyLength = row.keyLength;
        RefsObjectValue value{};
        if (keyLength > sizeof(key) || RefsParseObjectValue(&m_io.checksum, row.value, row.valueLength, &value) ||
            value.referenceLength > sizeof(reference)) {
            st = REFS_DISK_CORRUPT;
            break;
        }
        std::memcpy(key, row.key, keyLength);
        const uint32_t referenceLength = value.referenceLength;
        std::memcpy(reference, value.reference, referenceLength);
        m_tr->ReleaseNodeRef(&ref);
        if ((st = ReadTreeNodes(&read, reference, referenceLength, 0, {0, nullptr}, {0, nullptr}))) break;
        st = table->GetNextFrom(m_tr, {keyLength, key, 0, nullptr}, REFS_STEP_FORWARD, &row, &ref, nullptr);
    }
    m_tr->ReleaseNodeRef(&ref);
    if (st == REFS_NOT_FOUND || st == REFS_END_OF_WALK) st = api::OK;
    (void)m_tr->End();
    m_memMgr->Free(visited);
    m_memMgr->Free(buffers);
    return st ? API_ERR(m_log, st) : api::OK;
}

bool CFileSystemRefs::CountFollowsAll() {
    if (m_extraCount) return false;
    for (uint32_t i = 0; i < REFS_CHECKPOINT_ROOTS; ++i) {
        const bool named = std::any_of(m_rootRefs[i], m_rootRefs[i] + REFS_BLOCK_REFERENCE_BYTES,
                                       [](uint8_t b) { return b != 0; });
        if (named && (!m_roots[i] || (m_roots[i]->flags & REFS_TABLE_DROPPED))) return false;
    }
    if (!m_refCountTable) return true;
    if (m_refCountTable->flags & REFS_TABLE_DROPPED) return false;
    // Counted clusters are shared by files the walk takes one by one.
    CmsRow row{};
    CmsNodeRef ref{};
    const api::status_t st =
        m_refCountTable->FindAt(m_tr, {0, nullptr, 0, nullptr}, REFS_FIND_FIRST, &row, &ref, nullptr);
    m_tr->ReleaseNodeRef(&ref);
    (void)m_tr->End();
    return st == REFS_NOT_FOUND || st == REFS_END_OF_WALK;
}

api::status_t CFileSystemRefs::MarkRecordCopy(uint8_t* reached) {
    if (!m_tr) return API_ERR(m_log, api::ERR_FS_NOTMOUNTED);
    CmsBPlusTable* table = nullptr;
    api::status_t st = OpenDirectoryTable(m_tr, REFS_VOLUME_INFO_ID, false, &table);
    CRefsVolumeInfo info(m_memMgr);
    bool usable = false;
    if (!st) st = info.ReadRecordCopy(m_tr, table, m_clusters, &usable);
    if (table) table->Release();
    (void)m_tr->End();
    if (st == REFS_NOT_FOUND) return api::OK;
    if (st) return API_ERR(m_log, st);
    // Another writer keeps the record there: its clusters are in use,
    // wherever they lie.
    const RefsRecordCopy& copy = info.Copy();
    if (copy.cluster >= m_clusters || copy.count > m_clusters - copy.cluster) return REFS_DISK_CORRUPT;
    for (uint64_t c = copy.cluster; c < copy.cluster + copy.count; ++c) {
        RefsNodeLocation where{};
        where.clusters = 1;
        where.addresses[0] = c;
        // A cluster no container row maps (the fixed places ahead of the
        // first tables) is its own physical place.
        st = NamedHost()->Translate(m_tr, nullptr, &where);
        if (st == REFS_NOT_FOUND) st = api::OK, where.physical[0] = c;
        if (st) return API_ERR(m_log, st);
        if (where.physical[0] >= m_clusters) return REFS_DISK_CORRUPT;
        SetBits(reached, where.physical[0], 1);
    }
    return api::OK;
}

namespace {

struct Maps {
    explicit Maps(api::IMemoryManager* m) : mm(m) {}
    ~Maps() {
        for (uint8_t* p : {reached, data, twice, covered, used, band, bandUsed, third})
            if (p) mm->Free(p);
    }
    bool Take(uint64_t n) {
        for (uint8_t** p : {&reached, &data, &twice, &covered, &used, &band, &bandUsed, &third})
            if (!(*p = static_cast<uint8_t*>(mm->Alloc((n + 7) / 8, api::MEM_ZERO)))) return false;
        return true;
    }
    api::IMemoryManager* mm;
    uint8_t* reached = nullptr;    // nodes read, fixed places, the log's area
    uint8_t* data = nullptr;       // files' runs
    uint8_t* twice = nullptr;      // and those met more than once
    uint8_t* covered = nullptr;    // rows of the global allocator
    uint8_t* used = nullptr;       // and the clusters they hold in use
    uint8_t* band = nullptr;       // rows of the second and third allocators
    uint8_t* bandUsed = nullptr;
    uint8_t* third = nullptr;      // rows of the third allocator
};

struct FileRuns {
    Maps* maps;
    uint64_t clusters;
    uint32_t shift;
    RefsClusterCount* out;
    CmsTrCtx* tr;
    CFileSystemRefs* volume;
    // Ids of the directories met: each is looked at (and its files walked)
    // once, whichever walk meets it first.
    std::set<uint64_t> met;
    // Clusters met more than twice: the claims past the second (clones are
    // mostly of two owners; these stay few).
    std::map<uint64_t, uint64_t> claims;
};

void Note(uint64_t* count, uint64_t* first, uint64_t c) {
    if (!(*count)++) *first = c;
}

// How the walk takes a row of a table it reads whole.
enum class RowTaken { followed, passedOver, dotName };

// Whether an attribute row is one of the kinds this writer makes; the
// clusters any other kind may hold are not followed by the walk.
RowTaken KnownAttributeRow(const CmsRow& row) {
    uint8_t data[REFS_ATTR_KEY_SIZE], link[REFS_ATTR_KEY_SIZE], index[REFS_INDEX_ROOT_KEY_SIZE];
    RefsDataKey(data);
    RefsNameLinkKey(link);
    RefsIndexRootKey(index);
    // Stored keys carry 8 bytes ahead of the attribute's own key.
    const auto is = [&row](const uint8_t* key, uint32_t size) {
        return row.keyLength == 8 + size && std::memcmp(row.key + 8, key, size) == 0;
    };
    return is(data, sizeof(data)) || is(link, sizeof(link)) || is(index, sizeof(index)) ? RowTaken::followed
                                                                                         : RowTaken::passedOver;
}

// Whether a name row's name is "." or "..": no directory stores them, and
// the tree walk passes them over, so what such a row holds is reached by
// nothing.
bool DotName(const CmsRow& row) {
    if (row.keyLength < 6) return false;
    const uint32_t units = (row.keyLength - 4) / 2;
    if (units < 1 || units > 2 || row.keyLength != 4 + 2 * units) return false;
    for (uint32_t i = 0; i < units; ++i)
        if (api::GetLe16(row.key + 4 + 2 * i) != '.') return false;
    return true;
}

// Whether a directory row is one the walk follows: its own row, id rows
// (which lead to files listed where they live) and the name rows the
// listing returns. Any other the listing passes over, and what it may name
// is walked by nothing.
RowTaken FollowedDirectoryRow(const CmsRow& row) {
    if (row.keyLength < 2) return RowTaken::passedOver;
    switch (api::GetLe16(row.key)) {
    case REFS_ROW_SELF:
    case REFS_ROW_ID:
        return RowTaken::followed;
    case REFS_ROW_NAME: {
        if (row.keyLength < 6 || row.keyLength > 4 + 2 * REFS_MAX_NAME_UNITS + 1) return RowTaken::passedOver;
        const uint16_t kind = api::GetLe16(row.key + 2);
        if (kind != REFS_ENTRY_FILE && kind != REFS_ENTRY_DIRECTORY) return RowTaken::passedOver;
        return DotName(row) ? RowTaken::dotName : RowTaken::followed;
    }
    default:
        return RowTaken::passedOver;
    }
}

// Every row of a table, each of its nodes read (and so reached); a row
// `followed` does not follow, or a key longer than any this writer makes,
// makes the count incomplete. A "." or ".." name row is counted as damage
// in the directory `id` as well.
api::status_t LookAtRows(FileRuns* f, CmsBPlusTable* table, RowTaken (*followed)(const CmsRow&), uint64_t id) {
    if (!table) return REFS_DISK_CORRUPT;
    CmsRow row{};
    CmsNodeRef ref{};
    uint8_t key[1024];
    api::status_t st = table->FindAt(f->tr, {0, nullptr, 0, nullptr}, REFS_FIND_FIRST, &row, &ref, nullptr);
    while (!st) {
        const uint32_t keyLength = row.keyLength;
        if (keyLength > sizeof(key)) {
            ++f->out->incomplete;
            break;
        }
        const RowTaken taken = followed(row);
        if (taken != RowTaken::followed) ++f->out->incomplete;
        if (taken == RowTaken::dotName && !f->out->dotNames++) f->out->firstDotDirectory = id;
        std::memcpy(key, row.key, keyLength);
        f->tr->ReleaseNodeRef(&ref);
        st = table->GetNextFrom(f->tr, {keyLength, key, 0, nullptr}, REFS_STEP_FORWARD, &row, &ref, nullptr);
    }
    f->tr->ReleaseNodeRef(&ref);
    (void)f->tr->End();
    if (st == REFS_NOT_FOUND || st == REFS_END_OF_WALK) st = api::OK;
    return st;
}

// A node's attribute table: a row of another kind makes the count incomplete.
api::status_t LookAtAttributes(FileRuns* f, const CRefsNode* node) {
    return LookAtRows(f, node->AttributeTable(), KnownAttributeRow, 0);
}

// A directory's own table: a row the walk does not follow makes the count
// incomplete.
api::status_t LookAtDirectoryRows(FileRuns* f, const CRefsNode* node) {
    return LookAtRows(f, node->DirectoryTable(), FollowedDirectoryRow, node->DirectoryId());
}

// A directory met by a walk: its table and attribute table looked at row by
// row the first time; met again, its entries are passed over.
api::status_t VisitDirectory(void* context, CDir* dir, bool* descend) {
    auto* f = static_cast<FileRuns*>(context);
    const CRefsNode* node = static_cast<CDirRefs*>(dir)->Node();
    if (!node) return REFS_DISK_CORRUPT;
    const uint64_t id = node->DirectoryId();
    try {
        if (!f->met.insert(id).second) {
            *descend = false;
            return api::OK;
        }
    } catch (const std::bad_alloc&) {
        return api::ERR_NOMEMORY;
    }
    if (api::status_t st = LookAtDirectoryRows(f, node)) return st;
    return LookAtAttributes(f, node);
}

bool Met(const FileRuns& f, uint64_t id) { return f.met.count(id) != 0; }

// How many claims past the first a disk cluster's counts allow. A count at
// the address the files' rows name it by is lowered by each delete and the
// clusters freed once it is gone: it allows that many more owners. A count
// only at the disk address keeps the clusters for good, as does a count that
// cannot be read: any number of owners.
uint64_t ClaimsAllowed(FileRuns* f, uint64_t c) {
    constexpr uint64_t kAny = ~uint64_t(0);
    CmsRefCountTable* counts = f->volume->RefCounts();
    if (!counts) return 0;
    const auto countAt = [&](uint64_t at, uint64_t* out) {
        RefsCountRun run{};
        bool found = false;
        if (counts->GetCount(f->tr, {at, 1}, &run, &found) || !run.length) return false;
        *out = run.count;
        return true;
    };
    uint64_t named = c;
    if (CmsContainerTable* containers = f->volume->Containers()) {
        RefsRange r{};
        if (!containers->MapRange(f->tr, {c, 1}, &r, false, 0) && r.length) named = r.start;
    }
    uint64_t atDisk = 0, atRows = 0;
    if (named != c && (!countAt(c, &atDisk) || atDisk)) return kAny;
    return countAt(named, &atRows) ? atRows : kAny;
}

// A run of a file's clusters into the data map; one met before is claimed
// twice unless its counts allow one more owner.
void MarkDataRun(void* context, uint64_t first, uint64_t count) {
    auto* f = static_cast<FileRuns*>(context);
    for (uint64_t c = first; c < first + count; ++c) {
        if (TestBit(f->maps->data, c)) {
            uint64_t past = 1;
            if (TestBit(f->maps->twice, c)) past += ++f->claims[c];
            SetBits(f->maps->twice, c, 1);
            if (past > ClaimsAllowed(f, c)) Note(&f->out->shared, &f->out->firstShared, c);
        }
        SetBits(f->maps->data, c, 1);
    }
}

// A file's clusters, extent row by extent row, into the data map (rows past
// its allocated size too: the file's map stops there, and clusters they
// hold must not read as leaked); its attribute table looked at row by row.
api::status_t MarkFileRuns(void* context, CFile* file, const FSObjectInfo&) {
    auto* f = static_cast<FileRuns*>(context);
    const CRefsNode* node = static_cast<CFileRefs*>(file)->Node();
    if (!node) return REFS_DISK_CORRUPT;
    if (api::status_t st = LookAtAttributes(f, node)) return st;
    CmsStream* stream = node->DataStream();
    if (!stream) return api::OK;
    const api::status_t st = stream->ForEachVolumeRun(f->tr, MarkDataRun, f);
    (void)f->tr->End();
    return st;
}

// An allocator's rows: the clusters each covers and the ones it holds.
api::status_t ReadRegionRows(api::IMemoryManager* mm, CmsTrCtx* tr, CmsBPlusTable* table, uint64_t clusters,
                             uint8_t* covered, uint8_t* used, uint8_t* owner) {
    CmsRow row{};
    CmsNodeRef ref{};
    uint8_t key[64];
    uint8_t* value = nullptr;
    uint32_t room = 0;
    api::status_t st = table->FindAt(tr, {0, nullptr, 0, nullptr}, REFS_FIND_FIRST, &row, &ref, nullptr);
    while (!st) {
        const uint32_t keyLength = row.keyLength;
        if (keyLength > sizeof(key)) {
            st = REFS_DISK_CORRUPT;
            break;
        }
        std::memcpy(key, row.key, keyLength);
        if (row.valueLength > room) {
            if (value) mm->Free(value);
            room = row.valueLength;
            if (!(value = static_cast<uint8_t*>(mm->Alloc(room, 0)))) {
                st = api::ERR_NOMEMORY;
                break;
            }
        }
        std::memcpy(value, row.value, row.valueLength);
        RefsRegionView view{};
        st = RefsParseRegionRow(value, row.valueLength, &view);
        tr->ReleaseNodeRef(&ref);
        if (st) break;
        if (view.first >= clusters || view.clusters > clusters - view.first) {
            st = REFS_DISK_CORRUPT;
            break;
        }
        SetBits(covered, view.first, view.clusters);
        if (owner) SetBits(owner, view.first, view.clusters);
        if (view.bitmap) {
            for (uint64_t i = 0; i < view.clusters; ++i)
                if (TestBit(view.bitmap, i)) SetBits(used, view.first + i, 1);
        } else if (!view.free) {
            SetBits(used, view.first, view.clusters);
        }
        st = table->GetNextFrom(tr, {keyLength, key, 0, nullptr}, REFS_STEP_FORWARD, &row, &ref, nullptr);
    }
    tr->ReleaseNodeRef(&ref);
    if (value) mm->Free(value);
    if (st == REFS_NOT_FOUND || st == REFS_END_OF_WALK) st = api::OK;
    (void)tr->End();
    return st;
}

// Directory tables, by the ids the volume gives them: its own directory and
// the root and user directories from the root's id up.
bool DirectoryTableId(uint64_t id) { return id == REFS_METADATA_DIRECTORY_ID || id >= REFS_ROOT_DIRECTORY_ID; }

// The directory tables the object table names, in key order.
api::status_t NamedDirectories(CFileSystemRefs* v, std::vector<uint64_t>* out) {
    CmsTrCtx* tr = v->Transaction();
    CmsTable* table = v->Objects() ? v->Objects()->Table() : nullptr;
    if (!table) return REFS_DISK_CORRUPT;
    CmsRow row{};
    CmsNodeRef ref{};
    uint8_t key[256];
    api::status_t st = table->FindAt(tr, {0, nullptr, 0, nullptr}, REFS_FIND_FIRST, &row, &ref, nullptr);
    while (!st) {
        const uint32_t keyLength = row.keyLength;
        if (keyLength > sizeof(key)) {
            st = REFS_DISK_CORRUPT;
            break;
        }
        std::memcpy(key, row.key, keyLength);
        tr->ReleaseNodeRef(&ref);
        if (keyLength == 16 && DirectoryTableId(api::GetLe64(key, 8))) {
            try {
                out->push_back(api::GetLe64(key, 8));
            } catch (const std::bad_alloc&) {
                st = api::ERR_NOMEMORY;
                break;
            }
        }
        st = table->GetNextFrom(tr, {keyLength, key, 0, nullptr}, REFS_STEP_FORWARD, &row, &ref, nullptr);
    }
    tr->ReleaseNodeRef(&ref);
    (void)tr->End();
    if (st == REFS_NOT_FOUND || st == REFS_END_OF_WALK) st = api::OK;
    return st;
}

api::status_t Count(CFileSystemRefs* v, api::IMemoryManager* mm, api::IDeviceRWBlock* device, api::ILog* log,
                    Maps* maps, RefsClusterCount* out, RefsLeakedRun leaked, void* context) {
    if (api::status_t st = v->Attach(device)) return st;
    const uint64_t n = v->ClusterCount();
    if (!n) return REFS_DISK_CORRUPT;
    if (!maps->Take(n)) return API_ERR(log, api::ERR_NOMEMORY);
    out->clusters = n;
    // Everything the walk reads marks its clusters as reached.
    v->AttachDumpMap(maps->reached, n);
    api::status_t st = v->MountStore(device, true);
    if (!st) st = v->ReadStoreRows();
    if (!st) st = v->ReadNamedTables(&out->order);
    // Rows out of order may hide others from the look-ups the walk makes.
    if (!st && out->order.nodes) ++out->incomplete;
    if (!st && !v->CountFollowsAll()) ++out->incomplete;
    if (!st) {
        st = v->OpenObjects();
        FileRuns runs{maps, n, v->ClusterShift(), out, v->Transaction(), v, {}, {}};
        std::vector<uint64_t> named;
        if (st == api::ERR_NOROOTDIR) {
            // Without a root row the volume is either new (its first
            // writable mount makes the root) or lost it. A new volume names
            // no directory table: any one named (the volume's own directory's
            // row may be lost with the root's) says the root row was lost,
            // and what the root held is walked by nothing.
            st = NamedDirectories(v, &named);
            if (!st && !named.empty()) ++out->incomplete;
        } else if (!st) {
            // The root's tree, "$Orphan" (files unlinked while open: theirs
            // until they go) and the volume's own directory by its id.
            FsTreeCounts counts;
            st = RefsWalkVolumeTree(v, mm, log, &counts, MarkFileRuns, &runs, VisitDirectory);
            // A directory table no walk reached still holds live files:
            // walked by its id, and the count incomplete. Its link row was
            // lost, or the root's (a root an older build made again holds
            // none of the old root's files): what else went with it is not
            // known.
            if (!st) st = NamedDirectories(v, &named);
            for (size_t i = 0; i < named.size() && !st; ++i) {
                if (Met(runs, named[i])) continue;
                ++out->incomplete;
                st = RefsWalkDirectoryById(v, mm, log, named[i], &counts, MarkFileRuns, &runs, VisitDirectory);
            }
        }
    }
    if (!st) st = v->MarkRecordCopy(maps->reached);
    v->AttachDumpMap(nullptr, 0);
    if (st) return st;
    // The fixed places: the boot region up to the first tables, both
    // checkpoint slots and the tail with the last superblock copies.
    RefsRange fixed[REFS_FRESH_RUNS];
    v->FreshRuns(fixed);
    for (const RefsRange& r : fixed)
        if (&r != &fixed[1] && r.start < n) SetBits(maps->reached, r.start, std::min(r.length, n - r.start));
    SetBits(maps->reached, REFS_SUPERBLOCK_CLUSTER, 1);
    if (v->LogfileInfoRead()) {
        const RefsLogfileInfo& log = v->LogfileInfo();
        SetBits(maps->reached, log.firstCluster, log.clusters);
        // Each control copy holds a node of its own.
        const uint64_t perNode = v->Geometry().clustersPerNode;
        for (const uint64_t c : {log.control0, log.control1})
            if (c < n) SetBits(maps->reached, c, std::min(perNode, n - c));
    }
    CmsTrCtx* tr = v->Transaction();
    for (uint32_t which = 0; which < 3 && !st; ++which) {
        CmsBPlusTable* table = v->AllocatorTable(which);
        if (!table || (table->flags & REFS_TABLE_DROPPED)) continue;
        st = which == 0 ? ReadRegionRows(mm, tr, table, n, maps->covered, maps->used, nullptr)
                        : ReadRegionRows(mm, tr, table, n, maps->band, maps->bandUsed, which == 2 ? maps->third : nullptr);
    }
    if (st) return st;
    // Cluster by cluster; leaked runs are handed out whole.
    uint64_t runStart = 0, runLength = 0;
    uint32_t runOwner = 0;
    auto flush = [&] {
        if (runLength && leaked) leaked(context, runOwner, runStart, runLength);
        runLength = 0;
    };
    for (uint64_t c = 0; c < n; ++c) {
        const bool meta = TestBit(maps->reached, c), data = TestBit(maps->data, c);
        if (meta && data) Note(&out->shared, &out->firstShared, c);
        const bool reached = meta || data;
        const bool inBand = TestBit(maps->band, c);
        // The global allocator's gaps are not free space.
        const bool gap = !TestBit(maps->covered, c);
        const bool globalUsed = gap || TestBit(maps->used, c);
        const bool used = inBand ? TestBit(maps->bandUsed, c) : globalUsed;
        const uint32_t owner = inBand ? (TestBit(maps->third, c) ? 2 : 1) : 0;
        if (reached) ++out->reached;
        if (used) ++out->used;
        if ((reached && !used) || (inBand && !globalUsed)) Note(&out->unheld, &out->firstUnheld, c);
        if (used && !reached && gap && !inBand) {
            // Held by no row at all: not space any allocator can take back.
            ++out->incomplete;
        } else if (used && !reached) {
            Note(&out->leaked, &out->firstLeaked, c);
            if (runLength && (runOwner != owner || runStart + runLength != c)) flush();
            if (!runLength) runStart = c, runOwner = owner;
            ++runLength;
        }
    }
    flush();
    return api::OK;
}

} // namespace

api::status_t RefsCountClusters(api::IMemoryManager* mm, api::IStringManager* sm, api::ITime* time,
                                api::IDeviceRWBlock* device, api::ILog* log, RefsClusterCount* out,
                                RefsLeakedRun leaked, void* context) {
    if (!mm || !device || !out) return API_ERR(log, api::ERR_INVALIDARG);
    *out = {};
    auto* volume = CFileSystem::New<CFileSystemRefs>(mm, sm, time, nullptr);
    if (!volume) return API_ERR(log, api::ERR_NOMEMORY);
    api::status_t st;
    {
        Maps maps(mm);
        RefsClusterCount count;
        st = Count(volume, mm, device, log, &maps, &count, leaked, context);
        if (!st) {
            *out = count;
        } else {
            out->order = count.order;
            out->dotNames = count.dotNames;
            out->firstDotDirectory = count.firstDotDirectory;
        }
    }
    volume->Destroy();
    return st;
}

} // namespace VORN
