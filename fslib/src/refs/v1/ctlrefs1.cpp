// The ReFS v1 control codes. Space is kept in 16 KiB blocks and shown to
// callers as 64 KiB clusters (four blocks), except by the two conversions,
// which count blocks. The dispatcher's rules are the v3 volume's; the sieve
// checks its own optional buffers. Every code reads through the volume's
// context, which is committed (rolled back after a failure) and reset.
#include <algorithm>
#include <cstring>
#include <iterator>
#include "api/byteorder.h"
#include "api/status_fs.h"
#include "api/trace.h"
#include "../../core/fsname.h"
#include "../ctldispatch.h"
#include "fslib/refs1allocator.h"
#include "fslib/refs1boot.h"
#include "fslib/refs1control.h"
#include "fslib/refs1metadata.h"
#include "fslib/refs1rowstream.h"
#include "fslib/refs1volume.h"
#include "fslib/refsobject.h"

namespace VORN {

namespace {

constexpr uint64_t kBlockBytes = REFS1_PAGE_BYTES;
constexpr uint64_t kBlocksPerCluster = REFS1_CLUSTER_BYTES / REFS1_PAGE_BYTES;
// The allocator whose unit is one cluster: its rows tell every cluster in use.
constexpr uint32_t kClusterAllocator = 1;

using Refs1ControlCall = RefsControlCallOf<CFileSystemRefs1>;

// The context's work kept on success, undone on failure; ready for the next.
api::status_t EndContext(CmsTrCtx1* ctx, api::status_t st) {
    if (st) {
        ctx->Abort();
    } else {
        st = ctx->Commit(false);
        if (st) ctx->Abort();
    }
    ctx->Reset();
    return st;
}

uint64_t ClusterCount(const CFileSystemRefs1* volume) { return volume->BlockCount() / kBlocksPerCluster; }

api::status_t OnGetFsType(Refs1ControlCall& c) {
    api::PutLe64(c.output, FS_TYPE_REFS1);
    *c.returned = 8;
    return api::OK;
}

api::status_t OnGetBytesPerVolume(Refs1ControlCall& c) {
    api::PutLe64(c.output, c.volume->Boot().volumeBytes);
    *c.returned = 8;
    return api::OK;
}

// The number is a 16 KiB block here, not a cluster.
api::status_t OnGetVolumeLcn2Lbo(Refs1ControlCall& c) {
    uint64_t block = 0;
    if (c.input && c.inputSize >= 8)
        block = api::GetLe64(c.input);
    else if (c.input && c.inputSize >= 4)
        block = api::GetLe32(c.input);
    if (block > c.volume->BlockCount()) return API_ERR(c.log, api::ERR_INVALIDARG);
    api::PutLe64(c.output, block * kBlockBytes);
    *c.returned = 8;
    return api::OK;
}

api::status_t OnGetVolumeLbo2Lcn(Refs1ControlCall& c) {
    const uint64_t offset = api::GetLe64(c.input);
    if (offset > c.volume->Boot().volumeBytes) return API_ERR(c.log, api::ERR_INVALIDARG);
    const uint64_t block = offset / kBlockBytes;
    if (block > c.volume->BlockCount()) return API_ERR(c.log, api::ERR_INVALIDARG);
    if (c.outputSize >= 8) {
        api::PutLe64(c.output, block);
        *c.returned = 8;
        return api::OK;
    }
    // 5 to 7 bytes hold neither form: refused rather than left unwritten.
    if (c.outputSize != 4) return api::ERR_BUFFERTOOSMALL;
    if (offset > 0x3FFFFFFFFFFFull) return api::ERR_MOREDATA;
    api::PutLe32(c.output, static_cast<uint32_t>(block));
    return api::OK;
}

api::status_t OnGetVolumeBitmap(Refs1ControlCall& c) {
    const uint64_t n = ClusterCount(c.volume);
    const uint64_t start = api::GetLe32(c.input);
    if (start >= n) return API_ERR(c.log, api::ERR_INVALIDARG);
    if (c.outputSize == 8) return api::ERR_BUFFERTOOSMALL;
    CmsMetadata1* md = c.volume->Metadata();
    if (!md) return API_ERR(c.log, api::ERR_FS_NOTMOUNTED);
    const uint64_t first = start & ~uint64_t{7};
    api::PutLe32(c.output, static_cast<uint32_t>(first));
    api::PutLe32(c.output + 4, static_cast<uint32_t>(n - first));
    const uint64_t wanted = (n - first + 7) / 8;
    const uint64_t given = std::min(wanted, c.outputSize - 8);
    uint8_t* bits = c.output + 8;
    std::memset(bits, 0, given);
    CmsAllocator* allocator = md->Allocator(kClusterAllocator);
    CmsTrCtx1* ctx = c.volume->Context();
    // Clusters past the volume's end keep their bits clear.
    api::status_t st = allocator->GetClusterBitmap(ctx, bits, first, std::min(given * 8, n - first));
    if ((st = EndContext(ctx, st)) != api::OK) return API_ERR(c.log, st);
    *c.returned = given + 8;
    return given == wanted ? api::OK : api::ERR_MOREDATA;
}

api::status_t OnGetVolumeInfo(Refs1ControlCall& c) {
    std::memset(c.output, 0, 192);
    api::PutLe32(c.output, 0x53464552);   // "REFS"
    CFileSystemRefs1* v = c.volume;
    // Cut on a character boundary; at most 127 bytes so that byte 143 ends it.
    char text[CFileSystem::kCallerTextSize];
    static const uint16_t kNone[1] = {};
    v->NameToText(v->Label() ? v->Label() : kNone, v->Label() ? std::min<uint32_t>(v->LabelUnits(), 256) : 0, text);
    const uint64_t bytes = fsname::Utf8Cut(text, std::strlen(text), 127);
    std::memcpy(c.output + 16, text, bytes);
    c.output[143] = 0;
    api::PutLe64(c.output + 144, v->Boot().serial);
    api::PutLe64(c.output + 152, v->BlockCount() * kBlockBytes - 1);
    api::PutLe32(c.output + 160, 0x7FFFFFF8);
    api::PutLe32(c.output + 168, 255);
    // The volume's own read-only state, not an option word nothing sets.
    api::PutLe32(c.output + 172, 0x000700FF | (v->ReadOnly() ? FS_VOLINFO_READONLY : 0));
    *c.returned = 192;
    return api::OK;
}

api::status_t OnTrimRange(Refs1ControlCall& c) {
    CmsMetadata1* md = c.volume->Metadata();
    if (!md) return API_ERR(c.log, api::ERR_FS_NOTMOUNTED);
    if (c.volume->ReadOnly()) return API_ERR(c.log, api::ERR_WRITEPROTECTED);
    // What the allocators show free may be a half-undone state's.
    if (c.volume->RefusesWrites()) return API_ERR(c.log, REFS1_REFUSES_WRITES);
    const uint64_t start = api::GetLe64(c.input, 16), length = api::GetLe64(c.input, 24),
                   minimum = api::GetLe64(c.input, 32);
    md->AllowDiscards();
    CmsTrCtx1* ctx = c.volume->Context();
    uint64_t bytes = 0;
    md->SetTrimming(true);
    api::status_t st = md->Allocator(kClusterAllocator)->TrimFree(ctx, start, length, minimum, &bytes);
    md->SetTrimming(false);
    st = EndContext(ctx, st);
    api::PutLe64(c.output + 8, bytes);
    return st;
}

api::status_t OnFsSieve(Refs1ControlCall& c) {
    if (c.log) c.log->Print(api::LOG_T, 6, "ioctl:OnFsSieve");
    CmsMetadata1* md = c.volume->Metadata();
    if (!md) return API_ERR(c.log, api::ERR_FS_NOTMOUNTED);
    uint32_t minimum = 2, options = 0;
    if (c.input && c.inputSize >= 16) {
        minimum = std::max<uint32_t>(minimum, api::GetLe32(c.input, 8));
        options = api::GetLe32(c.input, 12);
    } else if (c.input && c.inputSize >= 8) {
        minimum = std::max<uint32_t>(minimum, api::GetLe32(c.input));
    }
    CFSObject* sieve = nullptr;
    if (options & 1) {
        CDir* root = c.volume->GetRoot();
        if (!root) return API_ERR(c.log, api::ERR_NOROOTDIR);
        static const uint16_t kName[] = {'$', 'S', 'i', 'e', 'v', 'e'};
        if (api::status_t st = root->CreateSpecial(api::ENC_UTF16, kName, std::size(kName), 0, 0, nullptr, &sieve))
            return API_ERR(c.log, st);
    }
    CmsTrCtx1* ctx = c.volume->Context();
    uint64_t count = 0;
    const api::status_t st = EndContext(ctx, md->Allocator(kClusterAllocator)->CountFreeRuns(ctx, minimum, &count));
    if (c.output && c.outputSize >= 8) {
        api::PutLe64(c.output, count);
        *c.returned = 8;
    }
    if (sieve) (void)sieve->Flush(1);
    if (c.log) c.log->Print(api::LOG_I, 4, "Sieved %llx clusters", static_cast<unsigned long long>(count));
    return st;
}

api::status_t OnGetRetrievalPointers(Refs1ControlCall& c) {
    if (c.inputSize < 32 + uint64_t{api::GetLe16(c.input, 16)}) return API_ERR(c.log, api::ERR_INVALIDARG);
    if (api::GetLe32(c.input, 20) != 0) return api::ERR_NOTSUPPORTED;
    if (c.object->GetKind() == FS_KIND_DIR) return api::ERR_NOTSUPPORTED;
    // The file's node is the volume's one of its id, shared with the open object.
    uint64_t directoryId = 0, fileNumber = 0;
    if (RefsUnpackFileId1(c.object->GetId(), &directoryId, &fileNumber) != api::OK)
        return API_ERR(c.log, api::ERR_INVALIDARG);
    CRefsNode1* node = nullptr;
    if (api::status_t st = c.volume->GetObjectNode(directoryId, fileNumber, &node)) return API_ERR(c.log, st);
    CmsTrCtx1* ctx = c.volume->Context();
    CmsMetadata1* md = c.volume->Metadata();
    // The file's own data stream, as its reads and writes see it (its
    // tables opened again where a rename left them closed).
    api::status_t st = !md                ? api::ERR_INVALIDARG
                       : node->attributes ? node->OpenDataStream(ctx)
                                          : node->ReopenFileTables(ctx);
    if (st) {
        st = API_ERR(c.log, st);
    } else {
        CmsExtentTableSource1 source(ctx, node->stream);
        st = RefsRetrievalPointers1(&source, node->streamSizes.allocated, api::GetLe32(c.input, 28), c.output,
                                    c.outputSize, c.returned);
        if (st && st != api::ERR_MOREDATA) st = API_ERR(c.log, st);
    }
    // A record that did not fit changed nothing: the context ends as after a read.
    const api::status_t ended = EndContext(ctx, st == api::ERR_MOREDATA ? api::OK : st);
    st = st == api::ERR_MOREDATA && ended == api::OK ? st : ended;
    c.volume->ReleaseNode(node);
    return st;
}

} // namespace

api::status_t RefsRetrievalPointers1(CmsExtentSource1* rows, uint64_t allocatedBytes, uint32_t firstCluster,
                                     uint8_t* output, uint64_t outputSize, uint64_t* returned) {
    api::PutLe32(output, 0);
    *returned = 16;
    const uint64_t length = allocatedBytes / kBlockBytes + (allocatedBytes % kBlockBytes ? 1 : 0);
    const uint64_t room = (outputSize - 16) / 8 + 1;
    uint64_t block = uint64_t{firstCluster} * kBlocksPerCluster;
    uint32_t count = 0;
    while (block < length) {
        uint64_t physical = 0, run = 0;
        if (api::status_t st = RefsLookupExtent1(rows, block, &physical, &run, nullptr)) return st;
        // A hole has no clusters to point at.
        if (run == 0 || physical == REFS1_HOLE) return api::ERR_INVALIDARG;
        if (count == room) return api::ERR_MOREDATA;
        const uint64_t end = block + std::min(run, length - block);
        if (count == 0) api::PutLe32(output + 4, static_cast<uint32_t>(block / kBlocksPerCluster));
        else *returned += 8;
        api::PutLe32(output + 8 + 8 * uint64_t{count}, static_cast<uint32_t>(end / kBlocksPerCluster));
        api::PutLe32(output + 12 + 8 * uint64_t{count}, static_cast<uint32_t>(physical / kBlocksPerCluster));
        api::PutLe32(output, ++count);
        block = end;
    }
    return api::OK;
}

api::status_t CFileSystemRefs1::IoControl(uint64_t code, const void* input, uint64_t inputSize, void* output,
                                          uint64_t outputSize, uint64_t* returned) {
    using Handler = api::status_t (*)(Refs1ControlCall&);
    static const RefsControlRule kRules[] = {
        {1, 0, 8, false, false},    {10, 4, 8, false, false},  {12, 0, 8, false, false},
        {13, 0, 8, false, false},   {14, 8, 4, false, false},  {21, 0, 192, false, false},
        {38, 0, 0, false, true},    {44, 40, 24, false, false}, {51, 32, 16, true, false},
    };
    static const Handler kHandlers[] = {&OnGetFsType,        &OnGetVolumeBitmap,  &OnGetBytesPerVolume,
                                        &OnGetVolumeLcn2Lbo, &OnGetVolumeLbo2Lcn, &OnGetVolumeInfo,
                                        &OnFsSieve,          &OnTrimRange,        &OnGetRetrievalPointers};
    return RefsDispatchControl("CFileSystemRefs1", this, m_log, m_mounted && Metadata(), kRules, kHandlers,
                               [this](const void* handle) { return IsOpenObject(handle); }, code, input, inputSize,
                               output, outputSize, returned);
}

} // namespace VORN
