// A file node's unnamed data stream: bound to the extent table in the data
// row of the attribute table, and the size, read, write and map operations
// that keep the node's sizes in step with the stream's.
#include "api/byteorder.h"
#include "fslib/refsbplus.h"
#include "fslib/refscomposite.h"
#include "fslib/refsfsnode.h"
#include "fslib/refsrowroot.h"
#include "fslib/refsschema.h"
#include "fslib/refsstream.h"

namespace VORN {

namespace {
// Gives a file node its unnamed data stream and passes reads, writes, size changes and mapping on
// to it. OpenDataStream stacks a composite, a table and the stream on the node's data row; until
// then those calls answer REFS_NO_STREAM. Calls that may change the stream snapshot the node
// first, so that rollback can restore both, and then use TakeStreamSizes to copy the stream's
// sizes into the node. In the other direction, StreamOwner lets the stream have the node's record
// written.
constexpr uint32_t kExtentSchema = 0x120;
}

// What the stream asks of its owner. The tables reach the disk with the
// volume's write-back, so a long size change has nothing to flush here.
class CRefsNode::StreamOwner final : public CmsStreamOwner {
public:
    explicit StreamOwner(CRefsNode* node) : m_node(node) {}
    api::status_t FlushObjectTable(CmsTrCtx*) override { return api::OK; }
    api::status_t WriteStdInfo(CmsTrCtx* tr) override {
        // WriteStdInfo stores the node's fields, so the stream's sizes have to be copied into them
        // first.
        m_node->TakeStreamSizes();
        return m_node->WriteStdInfo(tr);
    }

private:
    // Not owned: the node creates this object and destroys it in ReleaseStream.
    CRefsNode* m_node;
};

// Binds one stream at a time, so a node that already has m_data is refused. With create set, no
// existing row is opened and no sizes are loaded.
api::status_t CRefsNode::OpenDataStream(CmsTrCtx* tr, CmsStreamVolume* volume, bool create, uint8_t checksumKind) {
    if (IsDirectory() || !m_attributes || m_data || !volume || checksumKind > 2) return REFS_INVALID_PARAMETER;
    const CmsSchemaTable* schemas = tr->Volume() ? tr->Volume()->schemas : nullptr;
    const uint8_t* schema = schemas ? schemas->Find(kExtentSchema) : nullptr;
    // Has to pass before RefsSchemaWord reads from the schema below.
    if (api::status_t st = CmsStream::CheckSchema(schema)) return st;
    uint8_t key[REFS_ATTR_KEY_SIZE];
    RefsDataKey(key);
    CmsEmbeddedComposite* row = CmsEmbeddedComposite::Create(m_memMgr, m_attributes, {sizeof(key), key, 0, nullptr},
                                                             RefsSchemaWord(schema, 24), kExtentSchema, nullptr);
    if (!row) return api::ERR_NOMEMORY;
    auto* composite = CmsCompositeBase::New<CmsRowRootComposite>(
        m_memMgr, row, static_cast<CmsCompositeBase*>(m_attributes->GetComposite()));
    row->Release();
    if (!composite) return api::ERR_NOMEMORY;
    auto* table = CmsTable::New<CmsBPlusTable>(m_memMgr, schema, composite, true);
    composite->Release();
    if (!table) return api::ERR_NOMEMORY;
    api::status_t st = api::OK;
    if (!create) st = table->OpenOrCreate(tr, {true, nullptr, 0, nullptr, false});
    // Both blocks are obtained before either object is constructed, so running out of memory
    // leaves only raw blocks to free.
    void* ownerMem = st ? nullptr : m_memMgr->Alloc(sizeof(StreamOwner), 0);
    void* streamMem = ownerMem ? m_memMgr->Alloc(sizeof(CmsStream), 0) : nullptr;
    if (!st && !streamMem) st = api::ERR_NOMEMORY;
    StreamOwner* owner = st ? nullptr : new (ownerMem) StreamOwner(this);
    CmsStream* stream = st ? nullptr : new (streamMem) CmsStream(m_memMgr, table, volume, !create, checksumKind);
    if (st) {
        if (ownerMem) m_memMgr->Free(ownerMem);
        if (streamMem) m_memMgr->Free(streamMem);
    }
    if (!st && !create) st = stream->LoadSizes(tr);
    // By now either both objects exist or neither does. The stream is destroyed first, since it
    // uses the table, and the table's reference is dropped last.
    if (st) {
        if (stream) {
            stream->~CmsStream();
            m_memMgr->Free(stream);
        }
        if (owner) {
            owner->~StreamOwner();
            m_memMgr->Free(owner);
        }
        table->ReleaseCachedNodes(tr);
        table->Release();
        return st;
    }
    table->Release();   // the stream holds its own reference
    m_data = stream;
    m_dataOwner = owner;
    if (!create) {
        allocatedSize = stream->allocatedSize;
        dataSize = stream->dataSize;
    }
    return api::OK;
}

// Clearing the pointers makes a second call harmless and lets OpenDataStream bind again.
void CRefsNode::ReleaseStream() {
    if (m_data) {
        m_data->~CmsStream();
        m_memMgr->Free(m_data);
        m_data = nullptr;
    }
    if (m_dataOwner) {
        m_dataOwner->~StreamOwner();
        m_memMgr->Free(m_dataOwner);
        m_dataOwner = nullptr;
    }
}

api::status_t CRefsNode::OpenChild(CmsTrCtx* tr, const uint16_t* name, uint32_t units, CRefsNode* parent,
                                   CmsStreamVolume* volume) {
    if (!parent || !(m_state & REFS_FSNODE_NEW)) return REFS_INVALID_PARAMETER;
    const bool file = !IsDirectory();
    if (api::status_t st = Open(tr, name, units, file ? parent->m_children : nullptr, true, file, parent, false))
        return st;
    // A directory, a call without a volume and a node with missing tables all succeed with no
    // stream bound.
    if (!file || !volume || (m_state & REFS_FSNODE_TABLES_MISSING)) return api::OK;
    return OpenDataStream(tr, volume, false, 0);
}

// Returns true and marks the information as changed only if a size really differs, so calling it
// after each operation costs no needless write-back.
bool CRefsNode::TakeStreamSizes() {
    if (!m_data || (m_data->allocatedSize == allocatedSize && m_data->dataSize == dataSize)) return false;
    allocatedSize = m_data->allocatedSize;
    dataSize = m_data->dataSize;
    m_state |= REFS_FSNODE_INFO_CHANGED;
    return true;
}

api::status_t CRefsNode::GetSizes(uint64_t* data, uint64_t* valid, uint64_t* allocated) const {
    if (!m_data) return REFS_NO_STREAM;
    // Each output pointer may be null when the caller does not want that size.
    if (data) *data = m_data->dataSize;
    if (valid) *valid = m_data->validLength;
    if (allocated) *allocated = m_data->allocatedSize;
    return api::OK;
}

api::status_t CRefsNode::ReadData(CmsTrCtx* tr, uint64_t offset, uint8_t* buffer, uint64_t length, uint64_t* count) {
    *count = 0;
    if (!m_data) return REFS_NO_STREAM;
    return m_data->Read(tr, offset, buffer, length, count);
}

api::status_t CRefsNode::WriteData(CmsTrCtx* tr, uint64_t offset, const uint8_t* buffer, uint64_t length,
                                   uint64_t* count) {
    *count = 0;
    if (!m_data) return REFS_NO_STREAM;
    // The snapshot also records the stream's sizes, so it has to be taken before the write moves
    // them.
    if (api::status_t st = Snapshot(tr)) return st;
    const api::status_t st = m_data->Write(tr, m_dataOwner, offset, buffer, length, count);
    // Runs even if the write failed, because the stream may have grown before the error.
    TakeStreamSizes();
    return st;
}

api::status_t CRefsNode::SetDataSize(CmsTrCtx* tr, uint64_t size, const uint64_t* validSize) {
    if (!m_data) return REFS_NO_STREAM;
    if (api::status_t st = Snapshot(tr)) return st;
    const api::status_t st = m_data->SetSize(tr, m_dataOwner, size, validSize);
    // The sizes are copied whatever the outcome, but the times below move only on success.
    TakeStreamSizes();
    if (st) return st;
    const int64_t now = m_volume->Now();
    changeTime = lastWriteTime = now;
    m_state |= REFS_FSNODE_INFO_CHANGED;
    return api::OK;
}

api::status_t CRefsNode::MapData(CmsTrCtx* tr, uint64_t offset, uint64_t length, uint32_t mapFlags,
                                 RefsMapResult* out) {
    if (!m_data) return REFS_NO_STREAM;
    if (api::status_t st = Snapshot(tr)) return st;
    const api::status_t st = m_data->GetMap(tr, m_dataOwner, offset, length, mapFlags, out);
    // Without the grow flag the node's sizes are left alone.
    if (mapFlags & REFS_MAP_GROW) TakeStreamSizes();
    return st;
}

api::status_t CRefsNode::AfterRollback(CmsTrCtx* tr) {
    if (!m_data) return api::OK;
    // The stream settles first; the node then copies the sizes it arrived at.
    if (api::status_t st = m_data->AfterRollback(tr)) return st;
    TakeStreamSizes();
    return api::OK;
}

// Needs a bound stream, as m_data is used without a test. Unlike SetDataSize it leaves the node's
// times alone.
api::status_t CRefsNode::TruncateData(CmsTrCtx* tr) {
    // A stream that is already empty takes no snapshot and is not resized.
    if (m_data->allocatedSize == 0 && m_data->dataSize == 0) {
        TakeStreamSizes();
        return api::OK;
    }
    if (api::status_t st = Snapshot(tr)) return st;
    const uint64_t zero = 0;
    const api::status_t st = m_data->SetSize(tr, m_dataOwner, 0, &zero);
    TakeStreamSizes();
    return st;
}

} // namespace VORN
