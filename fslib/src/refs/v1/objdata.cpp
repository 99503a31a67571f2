// The data stream of a ReFS v1 file node: reads, writes, size changes and
// maps over the stream's extent table, the sizes kept in the table's root
// data and, for writes and size changes, in the standard information too.
#include "fslib/refs1metadata.h"
#include "fslib/refs1objnode.h"
#include "fslib/refs1rowstream.h"
#include "fslib/refs1volume.h"
#include "fslib/refsstatus.h"

namespace VORN {

namespace {

constexpr uint8_t kDataKey[6] = {0x80, 0, 0, 0, 0, 0};

// A long size change commits between its batches: the sizes reached so far
// go with each commit, so a later failure leaves a stream whose root data
// names exactly the clusters it holds.
class NodeSteps final : public CmsStreamSteps1 {
public:
    NodeSteps(CmsTrCtx1* ctx, CRefsNode1* node) : m_ctx(ctx), m_node(node) {}
    api::status_t Commit() override {
        if (api::status_t st = RefsStoreStreamSizes1(m_ctx, m_node->stream, m_node->streamSizes)) return st;
        return m_node->commitSteps ? m_ctx->Commit(false) : api::OK;
    }
    api::status_t WriteBack() override {
        if (!m_node->commitSteps) return api::OK;
        return m_node->volume->Metadata()->WriteBackEmbedded(m_ctx, m_node->stream);
    }
    // The sizes a write leaves are stored before its data goes down.
    api::status_t BeforeData(const CmsStreamSizes1& after) override {
        validBefore = m_node->streamSizes.valid;
        stored = true;
        m_node->streamSizes = after;
        return m_node->StoreSizes(m_ctx, true);
    }
    bool stored = false;
    uint64_t validBefore = 0;

private:
    CmsTrCtx1* m_ctx;
    CRefsNode1* m_node;
};

} // namespace

api::status_t CRefsNode1::OpenDataStream(CmsTrCtx1* ctx) {
    CmsMetadata1* md = volume->Metadata();
    if (!md || !attributes || IsDirectory()) return api::ERR_INVALIDARG;
    if (stream) return api::OK;
    CmsStreamSizes1 sizes{};
    const api::status_t st = RefsOpenRowStreamKey1(memMgr, ctx, *md->Schemas(), attributes, kDataKey,
                                                   sizeof(kDataKey), false, &stream, &sizes);
    if (st) return st;
    streamSizes = sizes;
    return api::OK;
}

api::status_t CRefsNode1::ReloadStreamSizes(CmsTrCtx1* ctx) {
    if (!stream) return api::OK;
    uint8_t* data = nullptr;
    uint32_t length = 0;
    CmsNodeRef1 ref{};
    api::status_t st = stream->ReadRootData(ctx, false, &data, &length, &ref, 0);
    if (st) return st;
    CmsStreamSizes1 sizes{};
    st = RefsParseStreamSizes1(data, length, &sizes);
    stream->ReleaseNodeRef(ctx, &ref, false);
    if (!st) streamSizes = sizes;
    return st;
}

api::status_t CRefsNode1::StoreSizes(CmsTrCtx1* ctx, bool stdInfo) {
    if (api::status_t st = RefsStoreStreamSizes1(ctx, stream, streamSizes)) return st;
    if (!stdInfo) return api::OK;
    info.dataSize = streamSizes.size;
    info.allocatedSize = streamSizes.allocated;
    const uint64_t now = volume->Now();
    info.times[1] = info.times[2] = now;
    return WriteStdInfo(ctx);
}

api::status_t CRefsNode1::ReadData(CmsTrCtx1* ctx, uint64_t position, void* buffer, uint64_t length,
                                   uint64_t* count) {
    *count = 0;
    if (!stream) return api::ERR_INVALIDARG;
    if (!buffer && length) return api::ERR_INVALIDARG;
    return RefsReadStreamChecked1(ctx, stream, volume->GetDevice(), streamSizes, position, buffer, length, count);
}

api::status_t CRefsNode1::WriteData(CmsTrCtx1* ctx, uint64_t position, const void* buffer, uint64_t length,
                                    uint64_t* count) {
    *count = 0;
    if (!stream || !buffer) return api::ERR_INVALIDARG;
    // A write ending past 2^63 has no size to grow to.
    if (position > (uint64_t{1} << 62) || length > (uint64_t{1} << 62)) return api::ERR_INVALIDARG;
    NodeSteps steps(ctx, this);
    const api::status_t st = RefsWriteStream1(ctx, stream, volume->Metadata()->Allocator(1), directoryId, &steps,
                                              volume->GetDevice(), &streamSizes, position, buffer, length, count);
    // The roll-back takes the stored valid size back; so does the node.
    if (st && steps.stored) streamSizes.valid = steps.validBefore;
    return st;
}

api::status_t CRefsNode1::SetDataSize(CmsTrCtx1* ctx, uint64_t size, const uint64_t* validSize) {
    if (!stream) return api::ERR_INVALIDARG;
    if (size > (uint64_t{1} << 62)) return api::ERR_INVALIDARG;
    NodeSteps steps(ctx, this);
    bool changed = false;
    api::status_t st = RefsSetStreamSize1(ctx, stream, volume->Metadata()->Allocator(1), directoryId, &steps,
                                          &streamSizes, size, validSize, &changed);
    if (!st) st = StoreSizes(ctx, true);
    return st;
}

api::status_t CRefsNode1::MapData(CmsTrCtx1* ctx, uint64_t position, uint64_t length, uint32_t flags,
                                  CmsStreamMap1* out, uint32_t* outFlags) {
    if (!stream) return api::ERR_INVALIDARG;
    if (position > (uint64_t{1} << 62) || length > (uint64_t{1} << 62)) return api::ERR_INVALIDARG;
    NodeSteps steps(ctx, this);
    uint32_t got = 0;
    api::status_t st = RefsGetStreamMap1(ctx, stream, volume->Metadata()->Allocator(1), directoryId, &steps,
                                         &streamSizes, position, length, flags, out, &got);
    if (outFlags) *outFlags = got;
    if (!st && (got & REFS1_MAP_GROW)) st = StoreSizes(ctx, false);
    return st;
}

} // namespace VORN
