// A ReFS v3 data stream: sizes in the extent table's root data, stream
// clusters looked up in the table (or its cache), bytes moved through them.
#include <algorithm>
#include <cstring>
#include "api/byteorder.h"
#include "fslib/refscontainer.h"
#include "fslib/refsschema.h"
#include "fslib/refsstatus.h"
#include "fslib/refsstream.h"
#include "streamrows.h"

namespace VORN {

namespace {

constexpr uint64_t kHole = ~uint64_t{0};
constexpr uint64_t kClusterBits = (uint64_t{1} << 62) - 1;
constexpr uint32_t kUndoFirstChange = 22;   // sizes and table state before a change
constexpr uint32_t kUndoFirstChangeBytes = 45;
constexpr uint32_t kUndoRangeState = 32;    // a row inserted or its data state changed: {first stream cluster, count}
// Clusters per direct transfer of zeros.
constexpr uint64_t kZeroClusters = 16;

} // namespace

api::status_t CmsStreamVolume::Translate(CmsTrCtx* tr, uint64_t* cluster, uint64_t* count, uint32_t flags) {
    if (!containers) return api::OK;
    // Each container owns twice its size of addresses; the upper half names
    // no cluster, and a run never continues past the container's end.
    const uint32_t shift = containers->Shift();
    if ((*cluster >> shift) & 1) return REFS_DISK_CORRUPT;
    const uint64_t offset = *cluster & ((uint64_t{1} << shift) - 1);
    if (offset >= containers->ContainerClusters()) return REFS_DISK_CORRUPT;
    *count = std::min(*count, containers->ContainerClusters() - offset);
    // A run translated for a transfer or a map keeps its container's record
    // (and with REFS_TRANSLATE_USE one use of it) until the operation ends:
    // a flush in between cannot take the container away under the caller.
    RefsRange disk{};
    const RefsRange run{*cluster, *count};
    if (api::status_t st = (flags & (REFS_TRANSLATE_USE | REFS_TRANSLATE_WRITE))
                               ? containers->HoldRun(tr, run, &disk, (flags & REFS_TRANSLATE_USE) != 0)
                               : containers->GetRangeRecord(tr, run, &disk))
        return st;
    *cluster = disk.start;
    *count = std::min(*count, disk.length);
    return api::OK;
}

uint64_t CmsStreamVolume::AddressLimit() const {
    if (!containers) return clusterCount;
    const uint32_t shift = containers->Shift() + 1;
    const uint64_t next = containers->NextId();
    return next >= (uint64_t{1} << (64 - shift)) ? ~uint64_t{0} : next << shift;
}

// The owner of the stream's undo records; it lives while a record names it.
class CmsStream::Undo final : public CmsUndoOwner {
public:
    Undo(api::IMemoryManager* mm, CmsStream* stream) : CmsUndoOwner(mm), stream(stream) {}
    api::status_t CommitUndo(CmsTrCtx*, CmsUndoRecord*) override { return api::OK; }
    api::status_t RollbackUndo(CmsTrCtx*, CmsUndoRecord* record) override {
        if (stream) stream->RollbackRecord(record);
        return api::OK;
    }
    CmsStream* stream;
};

api::status_t CmsStream::NoteChange(CmsTrCtx* tr) {
    // A record per change, not per transaction: a savepoint taken after the
    // first change must find the sizes of its own moment to roll back to.
    // Each record holds a reference until it is committed or rolled back.
    if (!tr) return api::OK;
    // Without its undo side (no memory when made) the stream changes nothing
    // a rollback could not put back.
    if (!m_undo) return api::ERR_NOMEMORY;
    CmsUndoRecord* r = tr->NewUndoRecord(m_undo, kUndoFirstChange, kUndoFirstChangeBytes, 0);
    if (!r) return api::ERR_NOMEMORY;
    if (r == REFS_UNDO_DUMMY) return api::OK;
    api::PutLe64(r->data, allocatedSize);
    api::PutLe64(r->data + 8, dataSize);
    api::PutLe64(r->data + 16, validLength);
    api::PutLe64(r->data + 24, allocationCounter);
    r->data[32] = m_pending ? 1 : 0;
    api::PutLe64(r->data + 33, rowCount);
    api::PutLe32(r->data + 41, mergedRows);
    m_undo->AddRef();
    r->object = m_undo;
    tr->PushUndoRecord(r, nullptr, nullptr);
    return api::OK;
}

CmsUndoRecord* CmsStream::NewStateRecord(CmsTrCtx* tr) {
    return m_undo ? tr->NewUndoRecord(m_undo, kUndoRangeState, 16, 0) : nullptr;
}

void CmsStream::RollbackRecord(CmsUndoRecord* r) {
    if (!r->data) return;
    if (r->type == kUndoRangeState && r->length >= 16) {
        // The table puts the rows back; what the cache learnt of them since goes.
        DropCachedRange(nullptr, {api::GetLe64(r->data), api::GetLe64(r->data + 8)});
    } else if (r->type == kUndoFirstChange && r->length >= kUndoFirstChangeBytes) {
        // Every record newer than this one is undone: header, rows and the
        // table's creation are as they were.
        allocatedSize = api::GetLe64(r->data);
        dataSize = api::GetLe64(r->data + 8);
        validLength = api::GetLe64(r->data + 16);
        allocationCounter = api::GetLe64(r->data + 24);
        m_pending = r->data[32] != 0;
        rowCount = api::GetLe64(r->data + 33);
        mergedRows = api::GetLe32(r->data + 41);
        m_cache.Clear();
    }
}

CmsStream::CmsStream(api::IMemoryManager* mm, CmsTable* extents, CmsStreamVolume* volume, bool created,
                     uint8_t checksumKind, bool joinRows)
    : m_mm(mm), m_table(extents), m_volume(volume), m_cache(mm, CmsRangeTable::kLinear), m_pending(!created),
      m_kind(checksumKind) {
    if (m_table) m_table->AddRef();
    m_undo = CmsReferenced::New<Undo>(mm, this);
    m_bplus = dynamic_cast<CmsBPlusTable*>(m_table);
    if (m_bplus) {
        // Underfull leaves wait for the write-back even in an embedded table;
        // leaves with adjoining rows wait to be joined there.
        m_bplus->flags |= REFS_BTABLE_QUEUE_MERGES | (joinRows ? REFS_BTABLE_JOIN_ROWS : 0);
        // A table already joined by another stream keeps that joiner; this
        // one takes over when the other goes first.
        if (joinRows) m_bplus->AddRowJoiner(this);
    }
}

CmsStream::~CmsStream() {
    if (m_bplus) m_bplus->RemoveRowJoiner(this);
    if (m_undo) {
        // Records still waiting on a transaction find no stream behind them.
        m_undo->stream = nullptr;
        m_undo->Release();
    }
    m_cache.Clear();
    if (m_table) m_table->Release();
}

api::status_t CmsStream::CheckSchema(const uint8_t* schema) {
    return schema && (RefsSchemaFlags(schema) & REFS_SCHEMA_SEPARATORS) ? api::OK : REFS_INVALID_PARAMETER;
}

api::status_t CmsStream::EnsureTableOpen(CmsTrCtx* tr) {
    if (!m_pending) return api::OK;
    if (api::status_t st = NoteChange(tr)) return st;
    if (api::status_t st = m_table->Open(tr, nullptr, nullptr, 0)) return st;
    m_pending = false;
    return api::OK;
}

api::status_t CmsStream::LoadSizes(CmsTrCtx* tr) {
    uint8_t* data = nullptr;
    uint32_t length = 0;
    if (api::status_t st = m_table->ReadRootData(tr, false, &data, &length)) return st;
    if (length < REFS_STREAM_HEADER_BYTES) return api::ERR_INVALIDARG;
    allocatedSize = api::GetLe64(data + 12);
    dataSize = api::GetLe64(data + 20);
    validLength = api::GetLe64(data + 28);
    allocationCounter = api::GetLe64(data + 36);
    return validLength <= dataSize && dataSize <= allocatedSize ? api::OK : REFS_DISK_CORRUPT;
}

api::status_t CmsStream::AfterRollback(CmsTrCtx* tr) {
    m_cache.Clear();
    return m_pending ? api::OK : LoadSizes(tr);
}

api::status_t CmsStream::WriteHeader(CmsTrCtx* tr, uint64_t allocated, uint64_t size, uint64_t valid,
                                     uint64_t counter) {
    if (api::status_t st = NoteChange(tr)) return st;
    if (api::status_t st = EnsureTableOpen(tr)) return st;
    uint8_t b[32];
    api::PutLe64(b, allocated);
    api::PutLe64(b + 8, size);
    api::PutLe64(b + 16, valid);
    api::PutLe64(b + 24, counter);
    if (api::status_t st = m_table->WriteRootData(tr, b, sizeof b, REFS_STREAM_SIZES_AT)) return st;
    allocatedSize = allocated, dataSize = size, validLength = valid, allocationCounter = counter;
    return api::OK;
}

api::status_t CmsStream::FindRow(CmsTrCtx* tr, uint64_t cluster, uint8_t* row, uint32_t* length, bool cache) {
    uint8_t key[16];
    api::PutLe64(key, cluster);
    api::PutLe64(key + 8, 1);
    CmsNodeRef ref{};
    CmsRow out{};
    ++lookups;
    api::status_t st = m_table->FindRowAt(tr, {16, key, 0, nullptr}, 0, &out, &ref, nullptr);
    if (!st) st = streamrows::Copy(out, m_volume, row, length);
    tr->ReleaseNodeRef(&ref);
    // A row that does not hold the cluster is damage, not a miss.
    if (!st && !streamrows::Holds(row, cluster)) st = REFS_DISK_CORRUPT;
    if (!st && cache) CacheFrom(tr, row);
    return st;
}

api::status_t CmsStream::NextRow(CmsTrCtx* tr, uint64_t cluster, uint8_t* row, uint32_t* length) {
    uint8_t key[16];
    api::PutLe64(key, cluster);
    api::PutLe64(key + 8, 1);
    CmsNodeRef ref{};
    CmsRow out{};
    api::status_t st = m_table->GetNextFromRow(tr, {16, key, 0, nullptr}, REFS_STEP_FORWARD, &out, &ref);
    if (!st) st = streamrows::Copy(out, m_volume, row, length);
    tr->ReleaseNodeRef(&ref);
    // Rows out of order are damage: the walk must move forward.
    if (!st && streamrows::First(row) <= cluster) st = REFS_DISK_CORRUPT;
    return st;
}

void CmsStream::CacheFrom(CmsTrCtx*, const uint8_t* row) {
    if (m_kind || bypassCache) return;
    if (smallCaching && rowCount > REFS_SMALL_CACHING_ROWS) return;
    const uint16_t flags = streamrows::Flags(row);
    if (flags & (REFS_EXTENT_RESERVED | REFS_EXTENT_TAIL)) return;
    if (m_cache.Count() >= REFS_EXTENT_CACHE_LIMIT) m_cache.Clear();
    uint64_t value = streamrows::Volume(row) & kClusterBits;
    if (flags & REFS_EXTENT_HAS_DATA) value |= REFS_CACHED_DATA;
    if (flags & (REFS_EXTENT_CRC32C | REFS_EXTENT_CRC64)) value |= REFS_CACHED_CHECKSUMMED;
    const RefsRange range{streamrows::First(row), streamrows::Count(row)};
    if (m_cache.RemoveRange(nullptr, range) || m_cache.AddRange(nullptr, {range.start, range.length, value}))
        m_cache.Clear();
}

void CmsStream::DropCachedRange(CmsTrCtx*, RefsRun range) {
    if (!m_cache.Count() || !range.count) return;
    if (m_cache.RemoveRange(nullptr, {range.first, range.count})) m_cache.Clear();
}

api::status_t CmsStream::LookupExtent(CmsTrCtx* tr, uint64_t v, bool forWrite, RefsExtentInfo* out) {
    *out = {};
    if (m_pending) {
        *out = {kHole, 1, 0, false, 0};
        return api::OK;
    }
    const uint64_t limit = Highest();
    if (v > limit) return api::ERR_INVALIDARG;
    if (v != limit && m_cache.Count() && !m_kind && !bypassCache) {
        RefsRangeRow hit{};
        if (m_cache.FindRow(nullptr, v, nullptr, &hit) == api::OK) {
            const uint64_t off = v - hit.start;
            out->start = (hit.value & kClusterBits) + off;
            out->length = std::min(hit.length - off, limit - v);
            out->flags = (hit.value & REFS_CACHED_DATA) ? REFS_EXTENT_HAS_DATA : 0;
            out->offset = off;
            return api::OK;
        }
    }
    if (!tr) return REFS_NO_CONTEXT;
    uint8_t row[streamrows::kMaxRow];
    uint32_t length = 0;
    api::status_t st = FindRow(tr, v, row, &length, true);
    // A write that meets a reserved row looks once more (the row may have
    // been replaced meanwhile); what it then finds stands.
    if (!st && forWrite && (streamrows::Flags(row) & REFS_EXTENT_RESERVED)) st = FindRow(tr, v, row, &length, false);
    if (!st) {
        const uint16_t flags = streamrows::Flags(row);
        const uint64_t off = v - streamrows::First(row);
        out->flags = flags & (REFS_EXTENT_HAS_DATA | REFS_EXTENT_RESERVED | REFS_EXTENT_CRC32C | REFS_EXTENT_CRC64 |
                              REFS_EXTENT_TAIL);
        out->start = (flags & (REFS_EXTENT_RESERVED | REFS_EXTENT_TAIL)) ? kHole : streamrows::Volume(row) + off;
        out->length = streamrows::Count(row) - off;
        out->offset = off;
        out->fromTable = true;
    } else if (st == REFS_NOT_FOUND) {
        st = NextRow(tr, v, row, &length);
        if (st && st != REFS_NOT_FOUND) return st;
        out->start = kHole;
        out->length = st ? limit - v : std::min(streamrows::First(row) - v, limit - v);
        st = api::OK;
    }
    if (st) return st;
    if (out->start != kHole && out->start + out->length < out->start) return api::ERR_INVALIDARG;
    if (out->length > limit - v) out->length = limit - v;
    return api::OK;
}

bool CmsStream::WholeVolume() const {
    const auto* composite = m_bplus ? static_cast<const CmsCompositeBase*>(m_bplus->GetComposite()) : nullptr;
    return composite && (composite->Flags() & REFS_COMPOSITE_WHOLE_VOLUME);
}

api::status_t CmsStream::TranslateRun(CmsTrCtx* tr, uint64_t v, uint32_t translateFlags, RefsExtentInfo* out) {
    if (!m_table || !m_volume) return REFS_UNSUCCESSFUL;
    if (WholeVolume()) {
        // A stream over the whole volume: its cluster is the volume's and
        // nothing is looked up. Every cluster holds the volume's bytes, so
        // the extent is one with data (without it a read would see zeros).
        *out = {};
        if (v >= m_volume->clusterCount) return api::ERR_INVALIDARG;
        out->start = v;
        out->flags = REFS_EXTENT_HAS_DATA;
        out->length = m_volume->clusterCount - v;
        out->offset = v;
        return api::OK;
    }
    if (api::status_t st = LookupExtent(tr, v, (translateFlags & REFS_TRANSLATE_WRITE) != 0, out)) return st;
    if (out->start == kHole || (translateFlags & REFS_TRANSLATE_NONE)) return api::OK;
    const uint64_t length = out->length;
    if (api::status_t st = m_volume->Translate(tr, &out->start, &out->length, translateFlags)) return st;
    // Whatever the rows or the containers say, no transfer leaves the
    // volume (a container without backing answers no volume cluster).
    const uint64_t clusters = m_volume->clusterCount;
    if (!out->length || out->length > length || out->start >= clusters || out->length > clusters - out->start)
        return REFS_DISK_CORRUPT;
    return api::OK;
}

namespace {

// Bytes at `within` of physical cluster `cluster` on, through whole-cluster
// I/O: edges read, patched and written back; a null data writes zeros.
api::status_t MovePhysical(CmsStreamVolume* vol, api::IMemoryManager* mm, CmsTrCtx* tr, uint64_t cluster,
                           uint64_t within, uint8_t* data, uint64_t bytes, bool write) {
    const uint32_t shift = vol->clusterShift;
    const uint64_t cb = uint64_t{1} << shift;
    uint8_t* scratch = nullptr;
    auto need = [&](uint64_t size) {
        if (!scratch) scratch = static_cast<uint8_t*>(mm->Alloc(size, 0));
        return scratch != nullptr;
    };
    api::status_t st = api::OK;
    while (!st && bytes) {
        const uint64_t chunk = std::min(bytes, cb - within);
        if (within || chunk < cb) {
            if (!need(kZeroClusters << shift)) return api::ERR_NOMEMORY;
            st = vol->ClusterIo(tr, cluster, 1, scratch, false);
            if (!st && write) {
                if (data) std::memcpy(scratch + within, data, chunk);
                else std::memset(scratch + within, 0, chunk);
                st = vol->ClusterIo(tr, cluster, 1, scratch, true);
            } else if (!st) {
                std::memcpy(data, scratch + within, chunk);
            }
            cluster += 1, bytes -= chunk, within = 0;
            if (data) data += chunk;
            continue;
        }
        uint64_t whole = bytes >> shift;
        if (!data) {
            if (!need(kZeroClusters << shift)) return api::ERR_NOMEMORY;
            whole = std::min(whole, kZeroClusters);
            std::memset(scratch, 0, kZeroClusters << shift);
            st = vol->ClusterIo(tr, cluster, whole, scratch, true);
        } else {
            st = vol->ClusterIo(tr, cluster, whole, data, write);
            data += whole << shift;
        }
        cluster += whole, bytes -= whole << shift;
    }
    if (scratch) mm->Free(scratch);
    return st;
}

} // namespace

api::status_t CmsStream::TransferClusters(CmsTrCtx* tr, uint64_t offset, uint8_t* buffer, uint64_t length,
                                          bool write) {
    if (api::status_t st = MoveBytes(tr, offset, buffer, length, write)) return st;
    if (!write || offset + length <= validLength) return api::OK;
    return WriteHeader(tr, allocatedSize, dataSize, offset + length, allocationCounter);
}

api::status_t CmsStream::MoveBytes(CmsTrCtx* tr, uint64_t offset, uint8_t* buffer, uint64_t length, bool write) {
    const uint32_t shift = m_volume->clusterShift;
    uint64_t v = offset >> shift, within = offset & (ClusterBytes() - 1), done = 0;
    while (done < length) {
        RefsExtentInfo e{};
        if (api::status_t st = TranslateRun(tr, v, REFS_TRANSLATE_USE, &e)) return st;
        if (e.length == 0) return api::ERR_INVALIDARG;
        const uint64_t need = (within + (length - done) + ClusterBytes() - 1) >> shift;
        const uint64_t clusters = std::min(e.length, need);
        const uint64_t chunk = std::min((clusters << shift) - within, length - done);
        uint8_t* at = buffer ? buffer + done : nullptr;
        if ((e.flags & REFS_EXTENT_HAS_DATA) && e.start != kHole) {
            if (api::status_t st = MovePhysical(m_volume, m_mm, tr, e.start, within, at, chunk, write)) return st;
        } else if (!write) {
            std::memset(at, 0, chunk);
        } else if (buffer) {
            // Bytes written to clusters that read as zeros would be lost.
            return api::ERR_INCONSISTENT;
        }
        done += chunk;
        v += (within + chunk) >> shift;
        within = (within + chunk) & (ClusterBytes() - 1);
    }
    return api::OK;
}

api::status_t CmsStream::RefuseShared(CmsTrCtx* tr, uint64_t from, uint64_t to) {
    const uint32_t shift = m_volume->clusterShift;
    // Past the data size the stream's clusters are still its rows' (the
    // last one's unused bytes, preallocated ones): a write there lands in
    // them before the size grows.
    const uint64_t lastCluster = ((dataSize + ClusterBytes() - 1) >> shift) << shift;
    to = std::min(to, std::max(lastCluster, allocatedSize));
    if (from >= to || m_pending) return api::OK;
    for (uint64_t v = from >> shift, end = ((to - 1) >> shift) + 1; v < end;) {
        RefsExtentInfo e{};
        if (api::status_t st = LookupExtent(tr, v, false, &e)) return st;
        if (e.length == 0) return api::ERR_INVALIDARG;
        const uint64_t n = std::min(e.length, end - v);
        // A row without data yet counts too: the write would fill it (and
        // zero the rest of its clusters) in place.
        bool shared = false;
        if (e.start != kHole)
            if (api::status_t st = m_volume->Shared(tr, e.start, n, &shared)) return st;
        if (shared) return REFS_NOT_SUPPORTED;
        v += n;
    }
    return api::OK;
}

api::status_t CmsStream::Read(CmsTrCtx* tr, uint64_t offset, uint8_t* buffer, uint64_t length, uint64_t* count) {
    *count = 0;
    if (offset >= dataSize || !length) return api::OK;
    length = std::min(length, dataSize - offset);
    const uint64_t stored = offset < validLength ? std::min(length, validLength - offset) : 0;
    if (stored)
        if (api::status_t st = MoveBytes(tr, offset, buffer, stored, false)) return st;
    std::memset(buffer + stored, 0, length - stored);
    *count = length;
    return api::OK;
}

api::status_t CmsStream::Write(CmsTrCtx* tr, CmsStreamOwner* owner, uint64_t offset, const uint8_t* buffer,
                               uint64_t length, uint64_t* count) {
    *count = 0;
    if (!length) return api::OK;
    // Writing would zero fill and zero edges of clusters that belong to
    // the volume's own structures, past the node cache.
    if (WholeVolume()) return REFS_NOT_SUPPORTED;
    if (offset + length < offset || offset + length > (Highest() << m_volume->clusterShift))
        return api::ERR_INVALIDARG;
    // Clusters another file shares (a clone's) would change under it: such
    // a write is refused before anything changes (nothing here copies them).
    if (api::status_t st = RefuseShared(tr, std::min(offset, validLength), offset + length)) return st;
    if (offset + length > dataSize) {
        if (api::status_t st = SetSize(tr, owner, offset + length, nullptr)) return st;
        if (owner)
            if (api::status_t st = owner->WriteStdInfo(tr)) return st;
        if (dataSize < offset) return api::ERR_INVALIDARG;
        if (dataSize == offset) return REFS_NOTHING_ADDED;
        length = std::min(length, dataSize - offset);
    }
    if (validLength < offset) {
        // The valid length moves once, then the gap is zeroed; clusters past
        // the last row hold nothing and read as zeros already.
        const uint64_t old = validLength;
        uint64_t lastEnd = 0;
        api::status_t st = LastRowEnd(tr, &lastEnd);
        if (!st) st = WriteHeader(tr, allocatedSize, dataSize, offset, allocationCounter);
        const uint64_t rowsEnd = lastEnd > (offset >> m_volume->clusterShift) ? offset : lastEnd << m_volume->clusterShift;
        const uint64_t fillEnd = std::min(offset, std::max(old, rowsEnd));
        if (!st)
            st = RefsZeroFillChunks(old, fillEnd, [&](uint64_t at, uint64_t n) {
                ++zeroFillChunks;
                return MoveBytes(tr, at, nullptr, n, true);
            });
        if (st) {
            // Memory follows what is stored: a failed restore keeps the new length.
            if (validLength != old) (void)WriteHeader(tr, allocatedSize, dataSize, old, allocationCounter);
            return st;
        }
    }
    const uint32_t shift = m_volume->clusterShift;
    const uint64_t first = offset >> shift, last = (offset + length - 1) >> shift;
    bool fresh[2] = {};
    if (api::status_t st = MakeDataPresent(tr, first, last - first + 1, fresh)) return st;
    // Clusters given data just now hold whatever the disk had: the bytes of
    // the edge clusters the write does not cover are zeroed.
    for (int i = 0; i < 2; ++i) {
        const uint64_t c = i ? last : first;
        const uint64_t from = c << shift, to = from + ClusterBytes();
        if (!fresh[i] || (from >= offset && to <= offset + length)) continue;
        if (api::status_t st = MoveBytes(tr, from, nullptr, ClusterBytes(), true)) return st;
    }
    if (api::status_t st = TransferClusters(tr, offset, const_cast<uint8_t*>(buffer), length, true)) return st;
    *count = length;
    return api::OK;
}

api::status_t CmsStream::MakeDataPresent(CmsTrCtx* tr, uint64_t first, uint64_t count, bool fresh[2]) {
    const uint64_t end = first + count;
    uint64_t c = first, stuck = kHole;
    while (c < end) {
        RefsExtentInfo e{};
        if (api::status_t st = LookupExtent(tr, c, true, &e)) return st;
        if (e.length == 0) return api::ERR_INVALIDARG;
        const uint64_t n = std::min(e.length, end - c);
        const bool data = (e.flags & REFS_EXTENT_HAS_DATA) && e.start != kHole;
        if (data) {
            c += n;
            continue;
        }
        // A stretch that is still without data after it was handled once
        // stops the write rather than dropping its bytes.
        if (stuck == c) return api::ERR_INCONSISTENT;
        stuck = c;
        if (c == first) fresh[0] = true;
        if (c + n == end) fresh[1] = true;
        api::status_t st;
        if (e.start == kHole) {
            uint64_t freed = 0, bytes = 0;
            st = e.fromTable ? FreeRange(tr, {c, n}, 0, &freed) : api::OK;
            if (!st) st = AllocateRange(tr, {c, n}, &bytes, 0, true);
        } else {
            st = SetRangeState(tr, {c, n}, true);
        }
        if (st) return st;
    }
    return api::OK;
}

api::status_t CmsStream::GetMap(CmsTrCtx* tr, CmsStreamOwner* owner, uint64_t offset, uint64_t length,
                                uint32_t mapFlags, RefsMapResult* out) {
    *out = {};
    if ((mapFlags & REFS_MAP_GROW) && dataSize < offset + length) {
        if (WholeVolume()) return REFS_NOT_SUPPORTED;
        if (api::status_t st = SetSize(tr, owner, offset + length, nullptr)) return st;
        out->flags |= REFS_MAP_GREW;
    }
    if (dataSize == 0 && length == 0) return api::OK;
    const uint32_t shift = m_volume->clusterShift;
    RefsExtentInfo e{};
    if (api::status_t st = TranslateRun(tr, offset >> shift, REFS_TRANSLATE_USE, &e)) return st;
    if (e.length == 0) return api::ERR_INVALIDARG;
    const uint64_t within = offset & (ClusterBytes() - 1);
    if (e.length > (kHole >> shift)) return api::ERR_INVALIDARG;
    out->length = e.length << shift;
    if (e.start == kHole) {
        out->position = kHole;
        return api::OK;
    }
    out->position = (e.start << shift) + within;
    out->length -= within;
    out->allocated[0] = out->allocated[1] = allocatedSize;
    out->offsetInExtent = (e.offset << shift) + within;
    if (!(e.flags & REFS_EXTENT_HAS_DATA)) out->flags |= REFS_MAP_NO_DATA;
    return api::OK;
}

} // namespace VORN
