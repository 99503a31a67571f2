// The container table: rows, translation, use counts, marks and the record
// cache with the transaction's recently used slots.
#include <algorithm>
#include <cassert>
#include <cstring>
#include <new>
#include <vector>
#include "api/byteorder.h"
#include "fslib/refscontainer.h"
#include "fslib/refscursor.h"
#include "rowundo.h"

namespace VORN {

namespace {

// Undo record types of the container table besides its rows' (rowundo.h).
constexpr uint32_t kUndoRoot = 5;     // root words, the changed flag, one array entry
constexpr uint32_t kUndoRecord = 6;   // a cached record's value and dirty flag
constexpr uint32_t kUndoTaken = 8;    // the taken counts per range class
// Four root words at 0, the changed flag at 32, the array index at 40 and that entry's former id
// at 48. SaveRoot writes this layout and RollbackUndo reads it.
constexpr uint32_t kRootUndoBytes = 32 + 8 + 8 + 8;
// The id at 0, the memory flags at 8 and the value's length at 12; the saved value follows.
constexpr uint32_t kRecordUndoHead = 16;
constexpr uint64_t kNoIndex = UINT64_MAX;

// Rounds down: 16384 gives 14, and 1 gives 0. The constructor calls it before Open has refused
// sizes that are not powers of two.
uint32_t Log2(uint64_t v) {
    uint32_t s = 0;
    while ((uint64_t{1} << (s + 1)) <= v) ++s;
    return s;
}

// The id lies at 0 and the row kind at 12, with the bytes between left zero. Row points into this
// object, so the key must outlive every row made from it.
struct Key {
    uint8_t bytes[REFS_CONTAINER_KEY_BYTES] = {};
    explicit Key(uint64_t id) {
        api::PutLe64(bytes, id);
        api::PutLe32(bytes + 12, REFS_CONTAINER_ROW_KIND);
    }
    CmsRow Row() const { return {REFS_CONTAINER_KEY_BYTES, bytes, 0, nullptr}; }
};

// A container's value begins with its own key, so one buffer serves as both key and value.
CmsRow ValueRow(const uint8_t* value, uint32_t bytes) { return {REFS_CONTAINER_KEY_BYTES, value, bytes, value}; }

} // namespace

CmsContainerTable::CmsContainerTable(api::IMemoryManager* mm, RefsContainerVolume* volume,
                                     uint64_t containerClusters, uint32_t reserveTarget)
    : CmsUndoOwner(mm), m_memMgr(mm), m_volume(volume), m_size(containerClusters), m_shift(Log2(containerClusters)),
      m_checksumKind(volume->clusterBytes == 4096 ? 1 : 2),
      m_areaCount(RefsContainerAreaCount(m_checksumKind, containerClusters)), m_reserveTarget(reserveTarget),
      m_cache(mm) {}

// Without a transaction the slots that point at records are not cleared, so every transaction must
// have let go of its records before the table is destroyed.
CmsContainerTable::~CmsContainerTable() { ReleaseContents(nullptr); }

// Takes a reference on the table, then either writes a fresh root or reads the stored one and
// walks the rows to fill the array that maps disk containers to ids. The container size must be a
// power of two of at least 2, because every split into index and offset is done with shifts and
// masks. After a failure the members set so far stay, and ReleaseContents lets them go.
api::status_t CmsContainerTable::Open(CmsTrCtx* tr, CmsTable* table, bool create, uint32_t tierCount) {
    if (!table || m_table || m_size < 2 || (m_size & (m_size - 1))) return REFS_INVALID_PARAMETER;
    if (!m_reserveTarget) m_reserveTarget = tierCount < 2 ? 2 : 6;
    if (m_cache.Init(REFS_CONTAINER_CACHE_ENTRIES)) return api::ERR_NOMEMORY;
    // The extra entry covers a last container that the volume fills only in part.
    m_arrayLength = (m_volume->clusters >> m_shift) + 1;
    m_array = static_cast<uint64_t*>(m_memMgr->Alloc(m_arrayLength * sizeof(uint64_t), api::MEM_ZERO));
    if (!m_array) return api::ERR_NOMEMORY;
    table->AddRef();
    m_table = table;
    if (create) {
        // MapRange counts on from this word, so the first container made in a new table gets id 2.
        m_root[0] = 1;
        m_root[1] = (uint64_t{1} << (61 - m_shift)) - 256;
        m_root[2] = m_root[3] = 0;
        uint8_t data[REFS_CONTAINER_ROOT_BYTES];
        for (uint32_t i = 0; i < 4; ++i) api::PutLe64(data + 8 * i, m_root[i]);
        return m_table->WriteRootData(tr, data, sizeof data, 0);
    }
    uint8_t* data = nullptr;
    uint32_t length = 0;
    if (api::status_t st = m_table->ReadRootData(tr, false, &data, &length)) return st;
    if (length < REFS_CONTAINER_ROOT_BYTES || !data) return REFS_TOO_SHORT;
    for (uint32_t i = 0; i < 4; ++i) m_root[i] = api::GetLe64(data + 8 * i);

    auto* cursor = CmsTableCursor::New<CmsContainerCursor>(m_memMgr);
    if (!cursor) return api::ERR_NOMEMORY;
    api::status_t st = cursor->Init();
    cursor->table = m_table;
    cursor->schema = m_table->schema;
    CmsRowBuffer* out = st ? nullptr : tr->AllocRowBuffer();
    if (!st && !out) st = api::ERR_NOMEMORY;
    uint32_t readFlags = REFS_READ_FORWARD | REFS_READ_VIEW;
    while (!st) {
        st = m_table->ReadNext(tr, cursor, readFlags, out, false);
        // The first read starts the walk; every later one goes on from the cursor's place.
        readFlags |= REFS_READ_CONTINUE;
        if (st) break;
        const CmsRow& row = out->View();
        if (row.keyLength < REFS_CONTAINER_KEY_BYTES || api::GetLe32(row.key + 12) != REFS_CONTAINER_ROW_KIND)
            continue;
        RefsContainerRowView view;
        if ((st = RefsParseContainerRow(row.value, row.valueLength, AreaBytes(), &view))) break;
        // The ranges of a moved container name addresses inside other containers, not disk
        // clusters, so they give no array index. A row without ranges has nothing to index either.
        if ((view.flags & REFS_CONTAINER_MOVING) || !view.rangeCount) continue;
        const uint64_t index = api::GetLe64(view.ranges) >> m_shift;
        // A row past the volume, or one whose id would not fit a container
        // address (as MapRange refuses to make), cannot be translated.
        if (index >= m_arrayLength || !view.id || view.id >= (uint64_t{1} << (63 - m_shift)))
            st = REFS_REGION_DAMAGED;
        else
            m_array[index] = view.id;
    }
    // Running out of rows is the normal way out of the loop; any other status is a real failure
    // and is passed on after the clean-up.
    if (st == REFS_END_OF_WALK) st = api::OK;
    if (out) tr->FreeRowBuffer(out);
    m_table->CloseCursor(tr, cursor);
    // The cursor lives in memory from the manager, so its destructor is run by hand before the
    // block is returned.
    cursor->~CmsContainerCursor();
    m_memMgr->Free(cursor);
    return st;
}

// The transaction's holds go first, because its slots and overflow nodes keep plain pointers to
// the records freed next. The cached nodes of both tables can be released only with a transaction;
// without one just the references are dropped.
void CmsContainerTable::ReleaseContents(CmsTrCtx* tr) {
    if (tr) ReleaseTransactionRecords(tr);
    m_cache.ForEach(
        [](HashEntry* e, void* self) {
            static_cast<CmsContainerTable*>(self)->FreeRecord(reinterpret_cast<CmsContainerRecord*>(e));
        },
        this);
    m_cachedFirst = m_cachedLast = nullptr;
    if (m_array) m_memMgr->Free(m_array);
    m_array = nullptr;
    m_arrayLength = 0;
    if (m_table) {
        if (tr) m_table->ReleaseCachedNodes(tr);
        m_table->Release();
    }
    m_table = nullptr;
    if (m_companion) {
        if (tr) m_companion->ReleaseCachedNodes(tr);
        m_companion->Release();
    }
    m_companion = nullptr;
    if (m_companionBuf) m_memMgr->Free(m_companionBuf);
    m_companionBuf = nullptr;
    m_companionBufBytes = 0;
}

// Does not unlink anything: the caller takes the record out of the cache and the list first, or,
// as ReleaseContents does, drops them all together.
void CmsContainerTable::FreeRecord(CmsContainerRecord* r) {
    r->~CmsContainerRecord();
    m_memMgr->Free(r);
}

bool CmsContainerTable::HasDirtyRecords() const {
    for (const CmsContainerRecord* r = m_cachedFirst; r; r = r->cachedNext)
        if (r->memFlags & REFS_RECORD_DIRTY) return true;
    return false;
}

uint32_t CmsContainerTable::ListedRecords() const {
    uint32_t n = 0;
    for (const CmsContainerRecord* r = m_cachedFirst; r; r = r->cachedNext) ++n;
    return n;
}

// The cache knows only the hash entry inside the record, so the cast holds only while that entry
// stays the record's first member. The entry's key is the container id.
CmsContainerRecord* CmsContainerTable::Cached(uint64_t id) {
    return reinterpret_cast<CmsContainerRecord*>(m_cache.Find(&id));
}

void CmsContainerTable::CacheRecord(CmsContainerRecord* r) {
    // Callers look the id up first; a second record under one key would be
    // unlinked in its namesake's place later.
    [[maybe_unused]] const bool inserted = m_cache.Insert(&r->link);
    assert(inserted);
    // At the tail: a record cached during Flush's walk is still ahead of it.
    r->cachedNext = nullptr;
    r->cachedPrev = m_cachedLast;
    if (m_cachedLast) m_cachedLast->cachedNext = r;
    else m_cachedFirst = r;
    m_cachedLast = r;
}

// Unlinks the record from the hash and the list but does not free it. The hash entry is removed by
// key, not by pointer, which is why two records must never share an id.
void CmsContainerTable::UncacheRecord(CmsContainerRecord* r) {
    m_cache.Remove(&r->link.key);
    if (r->cachedPrev) r->cachedPrev->cachedNext = r->cachedNext;
    else m_cachedFirst = r->cachedNext;
    if (r->cachedNext) r->cachedNext->cachedPrev = r->cachedPrev;
    else m_cachedLast = r->cachedPrev;
    r->cachedPrev = r->cachedNext = nullptr;
}

// Answers the cached record, or reads the row and caches a private copy of its value. Either way
// the record comes back with one more pin, which the caller must give back with Unpin or hand to a
// hold, as GetRecord does.
api::status_t CmsContainerTable::LoadRecord(CmsTrCtx* tr, uint64_t id, CmsContainerRecord** out) {
    *out = nullptr;
    if (!m_table) return REFS_INVALID_PARAMETER;
    if (CmsContainerRecord* r = Cached(id)) {
        ++r->pins;
        *out = r;
        return api::OK;
    }
    // Failures go back to here; on success the records stay for whoever
    // encloses this (releasing a savepoint would commit them).
    CmsUndoRecord* mark = tr->UndoHead();
    CmsNodeRef* ref = tr->AllocNodeRef();
    api::status_t st = ref ? api::OK : api::status_t(api::ERR_NOMEMORY);
    CmsRow row{};
    const Key key(id);
    if (!st) st = m_table->FindRowAt(tr, key.Row(), 0, &row, ref, nullptr);
    RefsContainerRowView view{};
    if (!st) st = RefsParseContainerRow(row.value, row.valueLength, AreaBytes(), &view);
    // The value repeats the id; a row that names another container than the one asked for counts
    // as damage.
    if (!st && view.id != id) st = REFS_REGION_DAMAGED;
    CmsContainerRecord* r = nullptr;
    if (!st) {
        // Room for every fixed field and the area even behind a short value.
        const uint32_t room = std::max(view.bytes, REFS_CONTAINER_FIXED_BYTES + AreaBytes());
        void* block = m_memMgr->Alloc(sizeof(CmsContainerRecord) + room, api::MEM_ZERO);
        if (!block) {
            st = api::ERR_NOMEMORY;
        } else {
            r = new (block) CmsContainerRecord{};
            r->link.key = id;
            r->valueBytes = view.bytes;
            std::memcpy(r->Value(), row.value, view.bytes);
            // The copy carries the table's present stamp, as MapRange puts it in new rows. This
            // alone does not mark the record dirty, so the stamp reaches the stored row only
            // together with some other change.
            if (view.bytes > 16) r->Value()[16] = static_cast<uint8_t>(m_stamp);
            r->pins = 1;
            CacheRecord(r);
        }
    }
    if (ref) {
        // The row pointed into the node behind this reference, so it can be let go only now that
        // the value has been copied.
        tr->ReleaseNodeRef(ref);
        tr->FreeNodeRef(ref);
    }
    if (st) (void)tr->Rollback(mark);
    *out = r;
    return st;
}

// Accepts null and stops at zero, so error paths can call it without checking.
void CmsContainerTable::Unpin(CmsContainerRecord* r) {
    if (r && r->pins) --r->pins;
}

// Finds the record among the transaction's holds, or loads it and makes a new hold: a free slot
// first, then the caller's holder, then an overflow node. A hold pins its record once however
// often it is asked for; the repeats only raise its use count. Each successful call therefore
// needs one ReleaseRecord with the same holder, unless the whole transaction lets go of its
// records.
api::status_t CmsContainerTable::GetRecord(CmsTrCtx* tr, uint64_t id, CmsContainerRecord** out,
                                           CmsContainerHolder* holder) {
    *out = nullptr;
    for (CmsTrCtx::ContainerSlot& s : tr->containerSlots) {
        auto* r = static_cast<CmsContainerRecord*>(s.record);
        if (r && r->Id() == id) {
            ++s.uses;
            *out = r;
            return api::OK;
        }
    }
    if (holder && holder->record && holder->record->Id() == id) {
        ++holder->uses;
        *out = holder->record;
        return api::OK;
    }
    CmsTrCtx::ContainerOverflow* empty = nullptr;
    for (CmsTrCtx::ContainerOverflow* n = tr->containerOverflow; n; n = n->next) {
        auto* r = static_cast<CmsContainerRecord*>(n->record);
        if (r && r->Id() == id) {
            ++n->uses;
            *out = r;
            return api::OK;
        }
        // The first emptied node is remembered, so the overflow list is reused before it grows.
        if (!r && !empty) empty = n;
    }
    CmsContainerRecord* r = nullptr;
    if (api::status_t st = LoadRecord(tr, id, &r)) return st;
    for (CmsTrCtx::ContainerSlot& s : tr->containerSlots) {
        if (!s.record) {
            s = {r, 1, 0};
            *out = r;
            return api::OK;
        }
    }
    // The holder is taken only when every slot is full, so a caller that passes one may still find
    // it empty afterwards.
    if (holder && !holder->record) {
        *holder = {r, 1};
    } else if (empty) {
        empty->record = r;
        empty->uses = 1;
        empty->counted = 0;
    } else {
        void* block = tr->MemoryManager()->Alloc(sizeof(CmsTrCtx::ContainerOverflow), api::MEM_ZERO);
        if (!block) {
            // LoadRecord pinned the record, and without a node to remember it nothing would ever
            // give that pin back.
            Unpin(r);
            return api::ERR_NOMEMORY;
        }
        tr->containerOverflow = new (block) CmsTrCtx::ContainerOverflow{tr->containerOverflow, r, 1, 0};
    }
    *out = r;
    return api::OK;
}

// Searches in the same order as GetRecord and drops one use. An id that is held nowhere is passed
// over without an error.
void CmsContainerTable::ReleaseRecord(CmsTrCtx* tr, uint64_t id, CmsContainerHolder* holder) {
    auto drop = [this](void*& record, uint32_t& uses, uint32_t& counted) {
        // While other uses remain, only the count falls; the pin goes with the last one.
        if (uses && --uses) return;
        auto* r = static_cast<CmsContainerRecord*>(record);
        // The uses that HoldRun counted on this hold are taken off the record in one step, never
        // below zero.
        r->uses -= std::min<uint64_t>(r->uses, counted);
        counted = 0;
        Unpin(r);
        record = nullptr;
    };
    for (CmsTrCtx::ContainerSlot& s : tr->containerSlots) {
        if (s.record && static_cast<CmsContainerRecord*>(s.record)->Id() == id)
            return drop(s.record, s.uses, s.counted);
    }
    if (holder && holder->record && holder->record->Id() == id) {
        // A holder keeps no tally of counted uses, so there is nothing to take off here: HoldRun,
        // which counts them, never passes a holder.
        if (holder->uses && --holder->uses) return;
        Unpin(holder->record);
        holder->record = nullptr;
        return;
    }
    for (CmsTrCtx::ContainerOverflow* n = tr->containerOverflow; n; n = n->next) {
        if (n->record && static_cast<CmsContainerRecord*>(n->record)->Id() == id)
            return drop(n->record, n->uses, n->counted);
    }
}

namespace {

// Calls fn(record, uses, counted) for each of the transaction's holds, the
// slots first, until fn answers true.
template <class F>
void ForEachHold(CmsTrCtx* tr, F&& fn) {
    // Emptied entries are visited too, with a null record. A holder belongs to its caller and is
    // not reached from here.
    for (CmsTrCtx::ContainerSlot& s : tr->containerSlots)
        if (fn(s.record, s.uses, s.counted)) return;
    for (CmsTrCtx::ContainerOverflow* n = tr->containerOverflow; n; n = n->next)
        if (fn(n->record, n->uses, n->counted)) return;
}

}  // namespace

void CmsContainerTable::ReleaseTransactionRecords(CmsTrCtx* tr) { tr->ReleaseContainerRecords(); }

// Ends every hold in the slots and the overflow list, whatever its use count. Each hold stands for
// exactly one pin, so one pin is taken off apiece, along with the uses counted on that hold.
void CmsTrCtx::ReleaseContainerRecords() {
    auto let = [](void* record, uint32_t counted) {
        auto* r = static_cast<CmsContainerRecord*>(record);
        if (!r) return;
        r->uses -= std::min<uint64_t>(r->uses, counted);
        if (r->pins) --r->pins;
    };
    for (ContainerSlot& s : containerSlots) {
        let(s.record, s.counted);
        s = {};
    }
    while (ContainerOverflow* n = containerOverflow) {
        // The next pointer is read before the node is freed.
        containerOverflow = n->next;
        let(n->record, n->counted);
        MemoryManager()->Free(n);
    }
}

// Clears the holds without taking their counted uses off the record, since RollbackUndo, which
// calls this, frees the record once no pin is left.
void CmsContainerTable::LetGoOfRecord(CmsTrCtx* tr, CmsContainerRecord* r) {
    ForEachHold(tr, [&](void*& record, uint32_t& uses, uint32_t& counted) {
        if (record == r) {
            Unpin(r);
            record = nullptr;
            uses = counted = 0;
        }
        return false;
    });
}

// Translates the range and leaves the record held. With countUse the use is noted on the hold as
// well as on the record, so that whoever drops the hold also takes the use back; for this
// AcquireRecord is told not to count.
api::status_t CmsContainerTable::HoldRun(CmsTrCtx* tr, const RefsRange& range, RefsRange* disk, bool countUse) {
    if (api::status_t st = AcquireRecord(tr, range, disk, nullptr, false, nullptr)) return st;
    if (!countUse) return api::OK;
    // The use is the slot's to drop: the record stays where GetRecord put
    // it (a slot or an overflow node) until the operation ends.
    const uint64_t id = range.start >> (m_shift + 1);
    ForEachHold(tr, [&](void* record, uint32_t&, uint32_t& counted) {
        auto* r = static_cast<CmsContainerRecord*>(record);
        if (!r || r->Id() != id) return false;
        // Both counts rise together, because the release subtracts the hold's count from the
        // record's.
        ++r->uses, ++counted;
        return true;
    });
    return api::OK;
}

// Splits the address into id and offset, holds the record and, if disk is given, translates the
// start of the range. On success the hold stays with the caller; on failure the hold and the
// counted use are both given back. With a shift of 14, address 98309 is container 3, offset 5.
api::status_t CmsContainerTable::AcquireRecord(CmsTrCtx* tr, const RefsRange& range, RefsRange* disk,
                                               CmsContainerHolder* holder, bool countUse, bool* fresh) {
    const uint64_t id = range.start >> (m_shift + 1);
    CmsContainerRecord* r = nullptr;
    if (api::status_t st = GetRecord(tr, id, &r, holder)) return st;
    if (countUse) ++r->uses;
    if (disk) {
        const uint32_t flags = r->Flags();
        uint64_t o = range.start & (m_size - 1);
        api::status_t st = api::OK;
        // Without backing there are no disk clusters to name, so the answer is the container
        // address itself with bit 63 set, cut at the container's length.
        if (flags & REFS_CONTAINER_NO_BACKING) {
            const uint64_t end = (id << (m_shift + 1)) + r->Length();
            // Past the container's end there is nothing to answer, as for
            // an offset behind a backed container's ranges.
            if (end > range.start)
                *disk = {range.start | (uint64_t{1} << 63), std::min(range.length, end - range.start)};
            else
                st = REFS_REGION_DAMAGED;
        } else if (flags & REFS_CONTAINER_MOVING) {
            st = TranslateMoved(tr, r, o, range.length, countUse, disk);
        } else {
            // Stays an error unless one of the ranges covers the offset.
            st = REFS_REGION_DAMAGED;
            // Ranges follow the fixed fields and the area, 16 bytes each: start, then length. With
            // ranges of 10 clusters at 1000 and 20 at 5000, offset 15 passes the first, becomes 5
            // and gives disk cluster 5005 with at most 15 clusters. The answer ends with its
            // range, so it can be shorter than what was asked.
            const uint8_t* ranges = r->Value() + REFS_CONTAINER_FIXED_BYTES + AreaBytes();
            for (uint32_t i = 0; i < r->RangeCount(); ++i) {
                const uint64_t start = api::GetLe64(ranges + 16 * i), length = api::GetLe64(ranges + 16 * i + 8);
                if (o >= length) {
                    o -= length;
                    continue;
                }
                *disk = {start + o, std::min(range.length, length - o)};
                st = api::OK;
                break;
            }
        }
        if (st) {
            if (countUse) --r->uses;
            ReleaseRecord(tr, id, holder);
            return st;
        }
    }
    if (fresh) *fresh = (r->memFlags & REFS_RECORD_FRESH) && !r->movePins;
    return api::OK;
}

// For callers that need only the translation: the hold ends at once, so nothing keeps the record
// pinned on their behalf.
api::status_t CmsContainerTable::GetRangeRecord(CmsTrCtx* tr, const RefsRange& range, RefsRange* disk) {
    if (api::status_t st = AcquireRecord(tr, range, disk, nullptr, false, nullptr)) return st;
    ReleaseRecord(tr, range.start >> (m_shift + 1), nullptr);
    return api::OK;
}

// Must run before the root words or the array entry change, since it records them as they stand.
// It covers a single array entry, the one at index.
api::status_t CmsContainerTable::SaveRoot(CmsTrCtx* tr, uint64_t index, uint64_t oldEntry) {
    CmsUndoRecord* undo = tr->NewUndoRecord(this, kUndoRoot, kRootUndoBytes, 0);
    if (!undo) return api::ERR_NOMEMORY;
    if (undo != REFS_UNDO_DUMMY) {
        for (uint32_t i = 0; i < 4; ++i) api::PutLe64(undo->data + 8 * i, m_root[i]);
        api::PutLe64(undo->data + 32, m_rootChanged);
        api::PutLe64(undo->data + 40, index);
        api::PutLe64(undo->data + 48, oldEntry);
    }
    tr->PushUndoRecord(undo, nullptr, nullptr);
    return api::OK;
}

// Keeps the whole value and the memory flags, so it has to come before the change it guards.
// AccountRange, ReleaseRange and Mark call it right before they write into the value.
api::status_t CmsContainerTable::SaveRecord(CmsTrCtx* tr, CmsContainerRecord* r) {
    CmsUndoRecord* undo = tr->NewUndoRecord(this, kUndoRecord, kRecordUndoHead + r->valueBytes, 0);
    if (!undo) return api::ERR_NOMEMORY;
    if (undo != REFS_UNDO_DUMMY) {
        api::PutLe64(undo->data, r->Id());
        api::PutLe32(undo->data + 8, r->memFlags);
        api::PutLe32(undo->data + 12, r->valueBytes);
        std::memcpy(undo->data + kRecordUndoHead, r->Value(), r->valueBytes);
    }
    tr->PushUndoRecord(undo, nullptr, nullptr);
    return api::OK;
}

api::status_t CmsContainerTable::SaveTaken(CmsTrCtx* tr) {
    CmsUndoRecord* undo = tr->NewUndoRecord(this, kUndoTaken, 4 * REFS_RANGE_CLASSES, 0);
    if (!undo) return api::ERR_NOMEMORY;
    if (undo != REFS_UNDO_DUMMY)
        for (uint32_t i = 0; i < REFS_RANGE_CLASSES; ++i) api::PutLe32(undo->data + 4 * i, m_taken[i]);
    tr->PushUndoRecord(undo, nullptr, nullptr);
    return api::OK;
}

// Fetches the row as it is now stored, for an undo record. A table without the in-memory flag gets
// the dummy record, and no row is read.
api::status_t CmsContainerTable::StoredValue(CmsTrCtx* tr, uint64_t id, CmsUndoRecord** undo, uint32_t type) {
    *undo = REFS_UNDO_DUMMY;
    if (!(m_table->flags & REFS_TABLE_IN_MEMORY)) return api::OK;
    const Key key(id);
    CmsRow found{};
    CmsNodeRef ref{};
    if (api::status_t st = m_table->FindRowAt(tr, key.Row(), 0, &found, &ref, nullptr)) return st;
    *undo = rowundo::Take(tr, this, m_table, type, found.value, found.valueLength);
    return *undo ? api::OK : api::ERR_NOMEMORY;
}

// Takes the undo record first, then changes the row, and leaves it to Settle to finish according
// to the result. For an insert the key is enough to undo it; a replacement keeps the former value.
api::status_t CmsContainerTable::PutRow(CmsTrCtx* tr, const uint8_t* value, uint32_t bytes, bool insert) {
    CmsUndoRecord* undo = nullptr;
    if (insert) {
        undo = rowundo::Take(tr, this, m_table, rowundo::kInserted, value, REFS_CONTAINER_KEY_BYTES);
        if (!undo) return api::ERR_NOMEMORY;
    } else if (api::status_t st = StoredValue(tr, api::GetLe64(value), &undo, rowundo::kReplaced)) {
        return st;
    }
    const CmsRow row = ValueRow(value, bytes);
    api::status_t st;
    if (insert) {
        st = m_table->HasKeyHeader() ? m_table->InsertRow(tr, row, 0x64, 0, nullptr)
                                     : m_table->Insert(tr, row, 0x64, 0, nullptr, nullptr);
        // An id already in the table is reported as a name collision.
        if (st == REFS_KEY_EXISTS) st = REFS_NAME_COLLISION;
    } else {
        st = m_table->HasKeyHeader() ? m_table->UpdateRow(tr, row) : m_table->Update(tr, row);
    }
    return rowundo::Settle(tr, undo, st);
}

api::status_t CmsContainerTable::DeleteRow(CmsTrCtx* tr, uint64_t id) {
    CmsUndoRecord* undo = nullptr;
    if (api::status_t st = StoredValue(tr, id, &undo, rowundo::kDeleted)) return st;
    const Key key(id);
    return rowundo::Settle(tr, undo,
                           m_table->HasKeyHeader() ? m_table->DeleteRow(tr, key.Row(), 0)
                                                   : m_table->Delete(tr, key.Row(), 0));
}

// Row changes are offered to the shared row code first, against the companion or the main table
// depending on where the record came from. Only what that code leaves over is matched against this
// table's own types, and a companion record never gets that far.
api::status_t CmsContainerTable::RollbackUndo(CmsTrCtx* tr, CmsUndoRecord* u) {
    bool rows = false;
    CmsTable* table = u->sourceOffset == kCompanionUndoSource ? m_companion : m_table;
    const api::status_t st =
        table ? rowundo::Rollback(tr, table, u, REFS_CONTAINER_KEY_BYTES, 0x64, &rows) : api::status_t(api::OK);
    if (rows || u->sourceOffset == kCompanionUndoSource) return st;
    if (u->type == kUndoRoot) {
        for (uint32_t i = 0; i < 4; ++i) m_root[i] = api::GetLe64(u->data + 8 * i);
        m_rootChanged = api::GetLe64(u->data + 32) != 0;
        const uint64_t index = api::GetLe64(u->data + 40);
        if (index < m_arrayLength) {
            // A container whose making is undone leaves the cache too: its
            // id will be given out again for other clusters.
            const uint64_t made = m_array[index], old = api::GetLe64(u->data + 48);
            // Only an entry that the undone step had filled with a new id leads to a cached record
            // here. When a deletion is undone the entry stands at 0, so nothing is dropped and the
            // old id simply returns.
            CmsContainerRecord* r = made && made != old ? Cached(made) : nullptr;
            // Runs kept until the operation's end hold it in the slots: the
            // run is undone with the container, and a record left cached
            // would map the id's next container to these clusters.
            if (r) LetGoOfRecord(tr, r);
            // A record that someone outside the transaction's holds still pins is left cached,
            // because freeing it would leave them a dangling pointer.
            if (r && !r->pins) {
                UncacheRecord(r);
                FreeRecord(r);
            }
            m_array[index] = old;
        }
        return api::OK;
    }
    if (u->type == kUndoTaken && u->length >= 4 * REFS_RANGE_CLASSES) {
        for (uint32_t i = 0; i < REFS_RANGE_CLASSES; ++i) m_taken[i] = api::GetLe32(u->data + 4 * i);
        return api::OK;
    }
    if (u->type == kUndoRecord) {
        // A record dropped from the cache since is read again from its row.
        CmsContainerRecord* r = Cached(api::GetLe64(u->data));
        const uint32_t bytes = api::GetLe32(u->data + 12);
        // The length must match too, since the saved value is copied straight over the record's
        // own.
        if (!r || r->valueBytes != bytes) return api::OK;
        // Only the dirty bit goes back; the other memory flags, the pins and the uses keep their
        // present state, as they belong to current holders.
        r->memFlags = (r->memFlags & ~REFS_RECORD_DIRTY) | (api::GetLe32(u->data + 8) & REFS_RECORD_DIRTY);
        std::memcpy(r->Value(), u->data + kRecordUndoHead, bytes);
    }
    return api::OK;
}

// Turns a disk range into a container address, making the container when create is set and none
// exists. With 16384 clusters per container, disk cluster 40000 has index 2 and offset 7232; if
// that container's id is 7 the address is 236608, with at most 9152 clusters left. A longer range
// is cut there, and the caller goes on with the rest.
api::status_t CmsContainerTable::MapRange(CmsTrCtx* tr, const RefsRange& disk, RefsRange* out, bool create,
                                          uint64_t explicitId) {
    const uint64_t c = disk.start, index = c >> m_shift, g = c & ~(m_size - 1);
    if (!m_array || index >= m_arrayLength || !disk.length) return REFS_INVALID_PARAMETER;
    const uint64_t room = g + m_size - c;
    if (uint64_t id = m_array[index]) {
        *out = {(id << (m_shift + 1)) | (c - g), std::min(disk.length, room)};
        return api::OK;
    }
    // The disk range is handed back unchanged beside the status, so a caller may go on with the
    // plain address.
    if (!create) {
        *out = disk;
        return REFS_NO_MAPPING;
    }
    // An explicit container starts at a container boundary and stays
    // inside it: its addresses are offsets from that boundary, as every
    // later translation of its clusters reckons them.
    if (explicitId && (c != g || disk.length > m_size)) return REFS_INVALID_PARAMETER;
    uint64_t id = explicitId ? explicitId : m_root[0] + 1;
    if (id >= (uint64_t{1} << (63 - m_shift))) return REFS_INVALID_PARAMETER;   // the address would not fit
    // Holds the fixed fields, the area and a single range. The zeroed block means the used count
    // at 32 and the run count at 40 start from nothing.
    const uint32_t bytes = AreaBytes() + 96;
    auto* value = static_cast<uint8_t*>(m_memMgr->Alloc(bytes, api::MEM_ZERO));
    if (!value) return api::ERR_NOMEMORY;
    RefsRange answer, backing;
    if (explicitId) {
        answer = {id << (m_shift + 1), disk.length};
        backing = disk;
    } else {
        answer = {(id << (m_shift + 1)) | (c - g), std::min(disk.length, room)};
        // A container made on demand backs the whole aligned stretch, even if only a few of its
        // clusters were asked for.
        backing = {g, m_size};
    }
    api::PutLe64(value, id);
    api::PutLe32(value + 12, REFS_CONTAINER_ROW_KIND);
    value[16] = static_cast<uint8_t>(m_stamp);
    api::PutLe64(value + 24, backing.length);
    api::PutLe32(value + 76, 1);
    api::PutLe64(value + REFS_CONTAINER_FIXED_BYTES + AreaBytes(), backing.start);
    api::PutLe64(value + REFS_CONTAINER_FIXED_BYTES + AreaBytes() + 8, backing.length);

    // The row and the undo record come first and the members change only after both succeeded, so
    // a failure needs just the rollback and leaves the counter and the array as they were.
    CmsUndoRecord* mark = tr->UndoHead();
    api::status_t st = PutRow(tr, value, bytes, true);
    if (!st) st = SaveRoot(tr, index, m_array[index]);
    if (!st) {
        // Keeps the counter ahead of explicit ids. With the counter at 4, an automatic container
        // gets 5 and the counter becomes 5; an explicit 10 moves it to 11, so the next automatic
        // id is 12. A lower explicit id leaves it alone.
        if (!explicitId || id >= m_root[0]) m_root[0] = explicitId ? id + 1 : id;
        m_rootChanged = true;
        m_array[index] = id;
        *out = answer;
    } else {
        (void)tr->Rollback(mark);
    }
    m_memMgr->Free(value);
    return st;
}

// Adds or takes off used clusters, container by container. A run crossing a boundary counts once
// in each container: 10 clusters from 16380, with 16384 per container, are 4 in the first and 6 in
// the second. If a later piece fails, the earlier ones stay changed; their undo records are there
// for the caller's rollback.
api::status_t CmsContainerTable::AccountRange(CmsTrCtx* tr, const RefsRange& disk, bool allocate, bool countRun) {
    uint64_t c = disk.start, left = disk.length;
    while (left) {
        RefsRange piece;
        if (api::status_t st = MapRange(tr, {c, left}, &piece, m_volume->allowCreate, 0)) return st;
        // A container mapped with an explicit id is not cut at the boundary.
        const uint64_t n = std::min({piece.length, left, (c | (m_size - 1)) + 1 - c});
        CmsContainerRecord* r = nullptr;
        if (api::status_t st = LoadRecord(tr, piece.start >> (m_shift + 1), &r)) return st;
        Unpin(r);
        const uint64_t used = r->Used(), runs = api::GetLe64(r->Value() + 40);
        if (!allocate && (used < n || (countRun && !runs))) return REFS_REGION_DAMAGED;   // would count below 0
        if (api::status_t st = SaveRecord(tr, r)) return st;
        SetRecordU64(r, 32, allocate ? used + n : used - n);
        if (countRun) SetRecordU64(r, 40, allocate ? runs + 1 : runs - 1);
        r->memFlags |= REFS_RECORD_DIRTY;
        c += n;
        left -= n;
    }
    return api::OK;
}

// The forgiving counterpart of AccountRange: containers that were never mapped or are already
// empty are passed over, and the used count stops at zero instead of failing. The run counts are
// not touched.
api::status_t CmsContainerTable::ReleaseRange(CmsTrCtx* tr, const RefsRange& disk) {
    if (disk.start > UINT64_MAX - disk.length) return REFS_INVALID_PARAMETER;
    for (uint64_t c = disk.start, left = disk.length; left;) {
        const uint64_t i = c >> m_shift, n = std::min(left, (c | (m_size - 1)) + 1 - c);
        c += n;
        left -= n;
        if (i >= m_arrayLength || !m_array[i]) continue;
        CmsContainerRecord* r = nullptr;
        if (api::status_t st = LoadRecord(tr, m_array[i], &r)) return st;
        Unpin(r);
        if (!r->Used()) continue;
        if (api::status_t st = SaveRecord(tr, r)) return st;
        SetRecordU64(r, 32, r->Used() - std::min(r->Used(), n));
        r->memFlags |= REFS_RECORD_DIRTY;
    }
    return api::OK;
}

// Answers no addresses; it sets the mark on every container the range touches, even if it covers
// only part of one. It stops at the first unmapped one, and marks set before that stay until the
// caller rolls back.
api::status_t CmsContainerTable::TranslateRange(CmsTrCtx* tr, const RefsRange& disk) {
    if (!disk.length || disk.start + disk.length < disk.start) return REFS_INVALID_PARAMETER;
    const uint64_t last = (disk.start + disk.length - 1) >> m_shift;
    for (uint64_t i = disk.start >> m_shift; i <= last; ++i) {
        if (i >= m_arrayLength) return REFS_INVALID_PARAMETER;
        if (!m_array[i]) return REFS_NO_MAPPING;
        if (api::status_t st = Mark(tr, m_array[i], REFS_CONTAINER_MARKED)) return st;
    }
    return api::OK;
}

api::status_t CmsContainerTable::Mark(CmsTrCtx* tr, uint64_t id, uint32_t flag) {
    CmsContainerRecord* r = nullptr;
    if (api::status_t st = LoadRecord(tr, id, &r)) return st;
    Unpin(r);
    const uint32_t flags = r->Flags();
    if (flags & REFS_CONTAINER_MOVING) return REFS_NOT_SUPPORTED;
    // A flag already set costs no undo record and does not make the record dirty.
    if (flags & flag) return api::OK;
    if (api::status_t st = SaveRecord(tr, r)) return st;
    api::PutLe32(r->Value() + 20, flags | flag);
    r->memFlags |= REFS_RECORD_DIRTY;
    return api::OK;
}

// Creates whatever containers are still missing, whether or not the volume allows creation on
// demand, and leaves existing ones as they are.
api::status_t CmsContainerTable::ForEachContainer(CmsTrCtx* tr) {
    for (uint64_t c = 0; c < m_volume->clusters; c += m_size) {
        RefsRange out;
        if (api::status_t st = MapRange(tr, {c, m_size}, &out, true, 0)) return st;
    }
    return api::OK;
}

api::status_t CmsContainerTable::Translate(uint64_t cluster, uint64_t* id) const {
    const uint64_t i = cluster >> m_shift;
    if (i >= m_arrayLength) return REFS_INVALID_PARAMETER;
    if (!m_array[i]) return REFS_NO_MAPPING;
    *id = m_array[i];
    return api::OK;
}

// Brings the record into the cache and keeps no pin; a later LoadRecord then finds it without
// reading the table.
api::status_t CmsContainerTable::TouchRecord(CmsTrCtx* tr, uint64_t address) {
    CmsContainerRecord* r = nullptr;
    if (api::status_t st = LoadRecord(tr, address >> (m_shift + 1), &r)) return st;
    Unpin(r);
    return api::OK;
}

api::status_t CmsContainerTable::LoadNodeContainers(CmsTrCtx* tr, const uint64_t addresses[4]) {
    for (uint32_t i = 0; i < 4 && addresses[i]; ++i) {
        // Neighbouring addresses always share a container, because the unused bit leaves a gap
        // between containers. With a shift of 14, container 3 ends at 114687 and container 4
        // starts at 131072.
        if (i && addresses[i] == addresses[i - 1] + 1) continue;
        if (api::status_t st = TouchRecord(tr, addresses[i])) return st;
    }
    return api::OK;
}

api::status_t CmsContainerTable::TranslateNodeAddresses(CmsTrCtx* tr, const uint64_t addresses[4], uint64_t disk[4]) {
    uint32_t i = 0;
    for (; i < 4 && addresses[i]; ++i) {
        RefsRange d;
        if (api::status_t st = GetRangeRecord(tr, {addresses[i], 1}, &d)) return st;
        disk[i] = d.start;
    }
    // The list ends at the first zero address, and the rest of the answer is zeroed to match.
    for (; i < 4; ++i) disk[i] = 0;
    return api::OK;
}

// Adds or removes a move pin on a container and, if it is a moved one, on every container its
// ranges point into. Flush will not delete a moved container while such a pin is on it.
api::status_t CmsContainerTable::MovePin(CmsTrCtx* tr, uint64_t id, bool pin) {
    CmsContainerRecord* r = nullptr;
    if (api::status_t st = GetRecord(tr, id, &r, nullptr)) return st;
    std::vector<uint64_t> named;
    if (r->Flags() & REFS_CONTAINER_MOVING) {
        const uint8_t* ranges = r->Value() + REFS_CONTAINER_FIXED_BYTES + AreaBytes();
        // A moved container's ranges start with container addresses, so the shift yields the id of
        // the container that holds the clusters now. One that is named twice is pinned twice, and
        // unpinned twice later.
        for (uint32_t i = 0; i < r->RangeCount(); ++i) named.push_back(api::GetLe64(ranges + 16 * i) >> (m_shift + 1));
    }
    // The named containers first: a failure there leaves this one alone.
    size_t done = 0;
    api::status_t st = api::OK;
    for (; done < named.size() && !st; ++done) {
        CmsContainerRecord* other = nullptr;
        // Leaving the loop here skips the increment, so done counts only the containers finished,
        // and those are the ones put back below.
        if ((st = GetRecord(tr, named[done], &other, nullptr))) break;
        if (pin) {
            ++other->movePins;
            ++other->uses;
        } else if (other->movePins) {
            --other->movePins;
        }
        ReleaseRecord(tr, named[done], nullptr);
    }
    if (st) {
        for (size_t i = 0; i < done; ++i) {
            CmsContainerRecord* other = nullptr;
            if (GetRecord(tr, named[i], &other, nullptr)) continue;
            if (pin) {
                --other->movePins;
                --other->uses;
            } else {
                ++other->movePins;
            }
            ReleaseRecord(tr, named[i], nullptr);
        }
        ReleaseRecord(tr, id, nullptr);
        return st;
    }
    if (pin) {
        ++r->movePins;
        ++r->uses;
    } else if (r->movePins) {
        --r->movePins;
    }
    ReleaseRecord(tr, id, nullptr);
    return api::OK;
}

api::status_t CmsContainerTable::MarkNodeContainers(CmsTrCtx* tr, const uint64_t addresses[4], bool pin) {
    uint32_t runs[4], count = 0;
    // Keeps the first index of each run of adjacent addresses: 100, 101, 500, 0 gives indexes 0
    // and 2, hence two pins. Unpinning must pass the same addresses to arrive at the same count.
    for (uint32_t i = 0; i < 4 && addresses[i]; ++i)
        if (!i || addresses[i] != addresses[i - 1] + 1) runs[count++] = i;
    for (uint32_t k = 0; k < count; ++k) {
        // The failed MovePin has put its own steps back, so only the runs before it are reversed,
        // latest first.
        if (api::status_t st = MovePin(tr, addresses[runs[k]] >> (m_shift + 1), pin)) {
            while (k--) (void)MovePin(tr, addresses[runs[k]] >> (m_shift + 1), !pin);
            return st;
        }
    }
    return api::OK;
}

// Deletes the container's companion rows and its own row, empties its array entry and frees the
// cached record. Everything that can fail comes before the array and the cache change, so an error
// leaves both as they were.
api::status_t CmsContainerTable::DeleteContainer(CmsTrCtx* tr, uint64_t id) {
    CmsContainerRecord* r = nullptr;
    if (api::status_t st = LoadRecord(tr, id, &r)) return st;
    // Refused before anything changes: the text deletes first and answers
    // the pin afterwards, leaving a record whose row is gone.
    if (r->pins != 1) {
        Unpin(r);
        return REFS_CONTAINER_PINNED;
    }
    // A dirty record is written first, so a rollback of the deletion brings
    // back its counts, not the older stored ones.
    CmsUndoRecord* mark = tr->UndoHead();
    api::status_t st = (r->memFlags & REFS_RECORD_DIRTY) ? PutRow(tr, r->Value(), r->valueBytes, false) : api::OK;
    if (!st) st = DeleteCompanionRows(tr, id);
    if (!st) st = DeleteRow(tr, id);
    const uint8_t* ranges = r->Value() + REFS_CONTAINER_FIXED_BYTES + AreaBytes();
    uint64_t index = kNoIndex;
    // A moved container has no array entry of its own. The entry is cleared only if it still names
    // this id, as another container may have taken over those clusters.
    if (!st && r->RangeCount() && !(r->Flags() & REFS_CONTAINER_MOVING)) {
        const uint64_t i = api::GetLe64(ranges) >> m_shift;
        if (i < m_arrayLength && m_array[i] == id) index = i;
    }
    if (!st && index != kNoIndex) st = SaveRoot(tr, index, id);
    if (st) {
        (void)tr->Rollback(mark);
        Unpin(r);
        return st;
    }
    if (index != kNoIndex) m_array[index] = 0;
    UncacheRecord(r);
    // Ends the pin taken above as well, since the record itself is gone. If the deletion is rolled
    // back, the record is read afresh from its restored row.
    FreeRecord(r);
    return api::OK;
}

// Drops root changes not yet written in favour of the stored words. The array is not rebuilt.
api::status_t CmsContainerTable::ReloadRoot(CmsTrCtx* tr) {
    if (!m_table) return REFS_INVALID_PARAMETER;
    uint8_t* data = nullptr;
    uint32_t length = 0;
    if (api::status_t st = m_table->ReadRootData(tr, false, &data, &length)) return st;
    if (length < REFS_CONTAINER_ROOT_BYTES || !data) return REFS_TOO_SHORT;
    for (uint32_t i = 0; i < 4; ++i) m_root[i] = api::GetLe64(data + 8 * i);
    m_rootChanged = false;
    return api::OK;
}

// Writes the root words, deletes moved containers that nobody uses, then writes each dirty record
// to its row. Deleting goes before the last walk, so no row is written there only to be removed.
api::status_t CmsContainerTable::Flush(CmsTrCtx* tr) {
    if (!m_table) return REFS_INVALID_PARAMETER;
    if (m_rootChanged) {
        uint8_t data[REFS_CONTAINER_ROOT_BYTES];
        for (uint32_t i = 0; i < 4; ++i) api::PutLe64(data + 8 * i, m_root[i]);
        if (api::status_t st = m_table->WriteRootData(tr, data, sizeof data, 0)) return st;
        m_rootChanged = false;
    }
    // Moved containers left empty go; deleting changes the cache, so the
    // walk starts again after each.
    for (bool again = true; again;) {
        again = false;
        for (CmsContainerRecord* r = m_cachedFirst; r; r = r->cachedNext) {
            // Any one of these keeps the container: it is not a moved one, clusters in it are
            // still used, a move pin is on it, or someone holds its record.
            if (!(r->Flags() & REFS_CONTAINER_MOVING) || r->Used() || r->movePins || r->pins) continue;
            if (api::status_t st = DeleteContainer(tr, r->Id())) return st;
            again = true;
            break;
        }
    }
    for (CmsContainerRecord* r = m_cachedFirst; r; r = r->cachedNext) {
        if (!(r->memFlags & REFS_RECORD_DIRTY)) continue;
        CmsUndoRecord* mark = tr->UndoHead();
        api::status_t st = PutRow(tr, r->Value(), r->valueBytes, false);
        // Saved while the dirty flag is still set, so a rollback that takes the row back also
        // makes the record dirty again, and a later flush writes it.
        if (!st) st = SaveRecord(tr, r);
        if (st) {
            (void)tr->Rollback(mark);
            return st;
        }
        r->memFlags &= ~REFS_RECORD_DIRTY;
    }
    return api::OK;
}

} // namespace VORN
