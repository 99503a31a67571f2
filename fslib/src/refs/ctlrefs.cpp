// The ReFS v3 control codes: one table of the codes the volume answers with
// their buffer minima, checked in a fixed order before any handler runs;
// every other code is refused. Object handles are taken only when they name
// an object open on this volume.
#include <algorithm>
#include <cstring>
#include <iterator>
#include "api/byteorder.h"
#include "api/status_fs.h"
#include "api/trace.h"
#include "../core/fsname.h"
#include "fslib/refsfileobj.h"
#include "fslib/refsglobal.h"
#include "fslib/refsretrieval.h"
#include "fslib/refsstream.h"
#include "fslib/refstrctx.h"
#include "fslib/refsvolume.h"
#include "ctldispatch.h"

namespace VORN {

namespace {

// One call's parameters, kept for its handler.
using RefsControlCall = RefsControlCallOf<CFileSystemRefs>;

// The volume's own context, committed and released after a code read through it.
api::status_t EndRead(CFileSystemRefs* volume, api::status_t st) {
    // Runs after a failed read too, so the transaction taken for the call is committed and
    // released on both paths. The read's own error wins, and a commit error shows only when the
    // read succeeded. Without a transaction there is nothing to end and st passes through.
    CmsTrCtx* tr = volume->Transaction();
    if (!tr) return st;
    const api::status_t committed = tr->Commit();
    tr->Release();
    return st ? st : committed;
}

api::status_t OnGetFsType(RefsControlCall& c) {
    api::PutLe64(c.output, FS_TYPE_REFS3);
    *c.returned = 8;
    return api::OK;
}

api::status_t OnGetBytesPerVolume(RefsControlCall& c) {
    api::PutLe64(c.output, c.volume->VolumeBytes());
    *c.returned = 8;
    return api::OK;
}

api::status_t OnGetVolumeLcn2Lbo(RefsControlCall& c) {
    // The rule for this code sets no input minimum, so input may be null or short. Eight bytes are
    // read as a 64-bit cluster, four to seven as a 32-bit one, and anything less leaves cluster 0.
    uint64_t cluster = 0;
    if (c.input && c.inputSize >= 8)
        cluster = api::GetLe64(c.input);
    else if (c.input && c.inputSize >= 4)
        cluster = api::GetLe32(c.input);
    // The cluster count itself names the volume's end.
    if (cluster > c.volume->ClusterCount()) return API_ERR(c.log, api::ERR_INVALIDARG);
    api::PutLe64(c.output, cluster << c.volume->ClusterShift());
    *c.returned = 8;
    return api::OK;
}

api::status_t OnGetVolumeLbo2Lcn(RefsControlCall& c) {
    const uint64_t offset = api::GetLe64(c.input);
    if (offset > c.volume->VolumeBytes()) return API_ERR(c.log, api::ERR_INVALIDARG);
    // Rounds down to the cluster holding the offset: with a shift of 12, offset 10000 gives
    // cluster 2. The result is checked against the cluster count as well, because the byte size
    // and the cluster count are separate values of the volume.
    const uint64_t cluster = offset >> c.volume->ClusterShift();
    if (cluster > c.volume->ClusterCount()) return API_ERR(c.log, api::ERR_INVALIDARG);
    if (c.outputSize >= 8) {
        api::PutLe64(c.output, cluster);
        *c.returned = 8;
        return api::OK;
    }
    // An output of 5 to 7 bytes holds neither form: refused rather than
    // answered with nothing written.
    if (c.outputSize != 4) return api::ERR_BUFFERTOOSMALL;
    // A cluster number that does not fit the 4-byte form is reported, not truncated, and the
    // output stays untouched.
    if (cluster > UINT32_MAX) return api::ERR_MOREDATA;
    api::PutLe32(c.output, static_cast<uint32_t>(cluster));
    return api::OK;
}

api::status_t OnGetVolumeBitmap(RefsControlCall& c) {
    const uint64_t n = c.volume->ClusterCount();
    const uint64_t start = api::GetLe32(c.input);
    if (start >= n) return API_ERR(c.log, api::ERR_INVALIDARG);
    // The rule lets 8 bytes through, but that is only the header and leaves no room for bitmap
    // bytes.
    if (c.outputSize == 8) return api::ERR_BUFFERTOOSMALL;
    // The bitmap starts on a byte boundary, so the start is rounded down to a multiple of 8 and
    // the header tells the caller where it really begins: start 21 gives first 16.
    const uint64_t first = start & ~uint64_t{7};
    api::PutLe32(c.output, static_cast<uint32_t>(first));
    api::PutLe32(c.output + 4, static_cast<uint32_t>(n - first));
    // With 100 clusters and first 16, 84 remain and need 11 bytes. A 14-byte output has room for
    // 6, which cover 48 clusters, and the answer is then ERR_MOREDATA with 14 bytes returned.
    const uint64_t wanted = (n - first + 7) / 8;
    const uint64_t given = std::min(wanted, c.outputSize - 8);
    uint8_t* bits = c.output + 8;
    std::memset(bits, 0, given);
    CmsGlobalAllocator* global = c.volume->GlobalAllocator();
    CmsTrCtx* tr = c.volume->Transaction();
    if (!global || !tr) return API_ERR(c.log, api::ERR_FS_NOTMOUNTED);
    tr->ResetOperation();
    // Clusters past the volume's end keep their bits clear.
    const RefsRange range{first, std::min(given * 8, n - first)};
    api::status_t st = EndRead(c.volume, global->GetAllocationBitmap(tr, bits, range));
    if (st) return API_ERR(c.log, st);
    *c.returned = given + 8;
    return given == wanted ? api::OK : api::ERR_MOREDATA;
}

api::status_t OnGetVolumeInfo(RefsControlCall& c) {
    // Fields not set below are answered as zero.
    std::memset(c.output, 0, 192);
    api::PutLe32(c.output, 0x53464552);   // "REFS"
    uint8_t serial[8] = {};
    // One unit more than the scan below reads, and zeroed.
    uint16_t label[257] = {};
    uint32_t state = 0;
    if (api::status_t st = c.volume->GetVolumeInfo(nullptr, nullptr, nullptr, serial, sizeof(serial), nullptr,
                                                   api::ENC_UTF16, label, sizeof(label), &state, nullptr))
        return API_ERR(c.log, st);
    uint64_t units = 0;
    while (units < 256 && label[units]) ++units;
    // Cut on a character boundary; at most 127 bytes so that byte 143 ends it.
    char text[CFileSystem::kCallerTextSize];
    c.volume->NameToText(label, units, text);
    const uint64_t bytes = fsname::Utf8Cut(text, std::strlen(text), 127);
    std::memcpy(c.output + 16, text, bytes);
    c.output[143] = 0;
    std::memcpy(c.output + 144, serial, 8);
    // The offset of the last byte, not the size: 1000 clusters with a shift of 12 give 4095999.
    api::PutLe64(c.output + 152, (c.volume->ClusterCount() << c.volume->ClusterShift()) - 1);
    api::PutLe32(c.output + 160, 0x7FFFFFF8);
    api::PutLe32(c.output + 168, 255);
    api::PutLe32(c.output + 172, 0x000700FF | ((state & REFS_STATE_READ_ONLY) ? FS_VOLINFO_READONLY : 0));
    *c.returned = 192;
    return api::OK;
}

// Refuses each request. The transaction is still reset, committed and released, and the 64-bit
// value at output byte 8 is cleared; the rule's 24-byte minimum covers that write.
api::status_t OnTrimRange(RefsControlCall& c) {
    (void)API_ERR(c.log, api::ERR_NOTSUPPORTED);
    if (CmsTrCtx* tr = c.volume->Transaction()) {
        tr->ResetOperation();
        (void)EndRead(c.volume, api::OK);
    }
    api::PutLe64(c.output + 8, 0);
    return api::ERR_NOTSUPPORTED;
}

api::status_t OnGetRetrievalPointers(RefsControlCall& c) {
    // The 16-bit value at input byte 16 counts bytes that must follow the 32-byte header: a value
    // of 10 requires 42 bytes of input. The rule itself guarantees only the header.
    if (c.inputSize < 32 + uint64_t{api::GetLe16(c.input, 16)}) return API_ERR(c.log, api::ERR_INVALIDARG);
    if (api::GetLe32(c.input, 20) != 0) return api::ERR_NOTSUPPORTED;
    // The dispatcher admits only directories and files, so once directories are refused the cast
    // to CFileRefs below holds.
    if (c.object->GetKind() == FS_KIND_DIR) return api::ERR_NOTSUPPORTED;
    CRefsNode* node = static_cast<CFileRefs*>(c.object)->Node();
    CmsStream* stream = node ? node->DataStream() : nullptr;
    if (!stream || !stream->Table()) return API_ERR(c.log, api::ERR_INVALIDARG);
    CmsTrCtx* tr = c.volume->Transaction();
    if (!tr) return API_ERR(c.log, api::ERR_FS_NOTMOUNTED);

    const uint32_t shift = c.volume->ClusterShift();
    const uint64_t clusterMask = (uint64_t{1} << shift) - 1;
    const uint64_t allocated = stream->allocatedSize;
    // Rounds the allocated size up to whole clusters: with a shift of 12, 10000 bytes give 3. Near
    // the top of the 64-bit range adding the mask would wrap to a tiny length, so that case
    // computes the rounded-up count directly.
    const uint64_t length = allocated > UINT64_MAX - clusterMask ? (UINT64_MAX >> shift) + 1
                                                                 : (allocated + clusterMask) >> shift;
    const uint64_t vcn = api::GetLe32(c.input, 28);
    tr->ResetOperation();
    // The callback captures nothing, so the stream and the transaction reach it through the
    // context pointer. The struct lives on this stack frame, which is enough because the record is
    // filled before the function returns.
    struct Source {
        CmsStream* stream;
        CmsTrCtx* tr;
    } source{stream, tr};
    const auto translate = [](void* context, uint64_t at, uint64_t* start, uint64_t* clusters) {
        auto* s = static_cast<Source*>(context);
        RefsExtentInfo run{};
        const api::status_t st = s->stream->TranslateRun(s->tr, at, REFS_TRANSLATE_USE, &run);
        *start = run.start;
        *clusters = run.length;
        return st;
    };
    const api::status_t st =
        RefsFillRetrievalRecord(c.output, c.outputSize, vcn, length, translate, &source, c.returned);
    // A full output buffer is an ordinary answer that asks the caller to continue, so it is not
    // logged as an error.
    if (st && st != api::ERR_MOREDATA) (void)API_ERR(c.log, st);
    return EndRead(c.volume, st);
}

} // namespace

// Writes one extent of the record: the first VCN goes at byte 4, once, then each extent takes 8
// bytes, its end VCN followed by its start cluster. Index 2 therefore lands at bytes 24 and 28. It
// returns false, with nothing written, when a value does not fit 32 bits.
bool RefsPutRetrievalExtent(uint8_t* record, uint32_t index, uint64_t vcn, uint64_t end, uint64_t start) {
    constexpr uint64_t k4G = uint64_t{1} << 32;
    if (vcn > UINT32_MAX || end > UINT32_MAX || end < vcn) return false;
    // A run starting at 0xFFFFFFFF would read as a hole, one reaching past
    // 2^32 would name clusters its 32-bit start cannot reach.
    if (start != REFS_RETRIEVAL_HOLE && (start >= UINT32_MAX || end - vcn > k4G - start)) return false;
    if (index == 0) api::PutLe32(record + 4, static_cast<uint32_t>(vcn));
    api::PutLe32(record + 8 + 8 * uint64_t{index}, static_cast<uint32_t>(end));
    api::PutLe32(record + 12 + 8 * uint64_t{index}, static_cast<uint32_t>(start));
    return true;
}

// Needs an output of at least 16 bytes, or the room calculation would wrap; the rule for code 51
// ensures it. When vcn is at or past length, the record holds a count of zero and the result is
// OK.
api::status_t RefsFillRetrievalRecord(uint8_t* output, uint64_t outputSize, uint64_t vcn, uint64_t length,
                                      RefsRetrievalTranslate translate, void* context, uint64_t* returned) {
    api::PutLe32(output, 0);
    *returned = 16;
    // The first 16 bytes already hold one extent, so 40 bytes have room for 4. For the same reason
    // the returned size starts at 16 and grows only from the second extent on.
    const uint64_t room = (outputSize - 16) / 8 + 1;
    uint32_t count = 0;
    while (vcn < length) {
        uint64_t start = 0;
        uint64_t clusters = 0;
        if (api::status_t st = translate(context, vcn, &start, &clusters)) return st;
        // An empty run would never advance vcn, and the loop would not end.
        if (clusters == 0) return api::ERR_INVALIDARG;
        if (count == room) return api::ERR_MOREDATA;
        // The last run is cut at the end of the allocation: vcn 10 with length 15 and a run of 100
        // clusters ends at 15.
        const uint64_t end = vcn + std::min(clusters, length - vcn);
        if (!RefsPutRetrievalExtent(output, count, vcn, end, start)) return api::ERR_INVALIDARG;
        if (count) *returned += 8;
        // The count is updated after each extent, so an early return leaves a record that
        // describes exactly the extents written so far.
        api::PutLe32(output, ++count);
        vcn = end;
    }
    return api::OK;
}

api::status_t CFileSystemRefs::IoControl(uint64_t code, const void* input, uint64_t inputSize, void* output,
                                         uint64_t outputSize, uint64_t* returned) {
    using Handler = api::status_t (*)(RefsControlCall&);
    // Entries pair by position with kHandlers, so both tables must change together. The minima are
    // what allow handlers to read input and write output at fixed offsets without checks of their
    // own; lowering one means adding a check to its handler.
    static const RefsControlRule kRules[] = {
        {1, 0, 8, false, false},    {10, 4, 8, false, false},  {12, 0, 8, false, false},
        {13, 0, 8, false, false},   {14, 8, 4, false, false},  {21, 0, 192, false, false},
        {44, 40, 24, false, false}, {51, 32, 16, true, false},
    };
    static const Handler kHandlers[] = {&OnGetFsType,        &OnGetVolumeBitmap, &OnGetBytesPerVolume,
                                        &OnGetVolumeLcn2Lbo, &OnGetVolumeLbo2Lcn, &OnGetVolumeInfo,
                                        &OnTrimRange,        &OnGetRetrievalPointers};
    return RefsDispatchControl("CFileSystemRefs", this, m_log, m_mounted, kRules, kHandlers,
                               [this](const void* handle) { return IsOpenObject(handle); }, code, input, inputSize,
                               output, outputSize, returned);
}

} // namespace VORN
