// The small tables the object table names that a mount reads and lets go:
// the upcase table (its rows into the volume's copy) and the logfile
// information (the redo log's area).
#include <cstring>
#include "api/trace.h"
#include "fslib/refsbplus.h"
#include "fslib/refsglobal.h"
#include "fslib/refsmeta.h"
#include "fslib/refsobjecttable.h"
#include "fslib/refsschema.h"
#include "fslib/refsstatus.h"
#include "fslib/refstrctx.h"
#include "fslib/refsvolnodehost.h"
#include "fslib/refsvolume.h"

namespace VORN {

namespace {

constexpr uint64_t kUpcaseIds[2] = {8, 7};
constexpr uint64_t kLogfileIds[2] = {10, 9};
constexpr uint32_t kSmallTableSchema = 0xE090;

} // namespace

api::status_t CFileSystemRefs::ReadSmallTable(const uint64_t ids[2], SmallTableReader read, void* context,
                                              bool* found) {
    *found = false;
    api::status_t st = REFS_NOT_FOUND, damaged = api::OK;
    // The second copy answers for a first that is damaged.
    for (int copy = 0; copy < 2; ++copy) {
        const uint64_t id[2] = {0, ids[copy]};
        uint8_t ref[REFS_ROOT_REFERENCE_MAX];
        uint32_t refLength = 0, dataLength = 0;
        uint64_t kept = 0;
        uint8_t* data = nullptr;
        st = m_objects->Lookup(m_tr, id, ref, &refLength, &kept, &data, &dataLength);
        if (data) m_memMgr->Free(data);
        if (!st && !refLength) st = REFS_DISK_CORRUPT;
        if (st == REFS_NOT_FOUND) {
            (void)m_tr->End();
            continue;
        }
        CmsBPlusTable* table = nullptr;
        if (!st) {
            const uint8_t* schema = m_schemas->Find(kSmallTableSchema);
            if (!schema) st = REFS_INVALID_PARAMETER;
            const CmsStoreTables store{m_memMgr, &m_io, m_cache, NamedHost(), m_schemas, m_policy, m_global,
                                       m_geometry.checksumSet};
            if (!st && !(table = RefsCreateWithCowRoot(store, schema, ref, refLength))) st = api::ERR_NOMEMORY;
        }
        if (!st) st = table->Open(m_tr, nullptr, reinterpret_cast<const uint8_t*>(id), 1);
        if (!st) st = read(context, m_tr, table);
        if (table) table->ReleaseCachedNodes(m_tr);
        (void)m_tr->End();
        if (table) table->Release();
        if (!st) {
            *found = true;
            return api::OK;
        }
        // Memory is not damage: the other copy would not do better.
        if (st == api::ERR_NOMEMORY) return st;
        damaged = st;
    }
    // A copy named and unreadable is damage even when the other is not
    // named; only a table neither copy names is absent.
    return damaged;
}

api::status_t CFileSystemRefs::ReadSmallTables() {
    if (!m_objects || !m_tr) return api::OK;
    CRefsUpcaseReader reader(m_memMgr);
    auto upcase = [](void* c, CmsTrCtx* tr, CmsTable* t) -> api::status_t {
        auto* r = static_cast<CRefsUpcaseReader*>(c);
        r->Reset();
        api::status_t st = RefsReadUpcaseRows(tr, t, r);
        return st ? st : r->Finish();
    };
    bool found = false;
    if (api::status_t st = ReadSmallTable(kUpcaseIds, upcase, &reader, &found)) return st;
    if (found && reader.Count()) {
        // Names in directory tables order and match through it, for every
        // unit: past a shorter table a unit is its own upper case.
        m_upcase = static_cast<uint16_t*>(m_memMgr->Alloc(uint64_t{REFS_UPCASE_ENTRIES} * 2, 0));
        if (!m_upcase) return api::ERR_NOMEMORY;
        std::memcpy(m_upcase, reader.Table(), uint64_t{reader.Count()} * 2);
        for (uint32_t c = reader.Count(); c < REFS_UPCASE_ENTRIES; ++c) m_upcase[c] = uint16_t(c);
        m_upcaseCount = reader.Count();
        m_io.upcase = m_upcase;
    }
    auto logfile = [](void* c, CmsTrCtx* tr, CmsTable* t) -> api::status_t {
        auto* v = static_cast<CFileSystemRefs*>(c);
        bool read = false;
        RefsLogfileInfo info = v->m_logfile;
        api::status_t st = RefsReadLogfileInformation(tr, t, &info, &read);
        // The redo log reads and writes this area: it must lie inside the
        // volume and agree with its own end.
        if (!st && read && !RefsLogfileInfoFits(info, v->m_clusters)) st = REFS_DISK_CORRUPT;
        if (!st && read) v->m_logfile = info, v->m_logfileRead = true;
        return st;
    };
    return ReadSmallTable(kLogfileIds, logfile, this, &found);
}

} // namespace VORN
