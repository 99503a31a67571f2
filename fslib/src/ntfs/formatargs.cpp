// The caller's label and compression request, checked before a formatter
// volume exists and before anything is written.
#include <cstring>
#include "api/trace.h"
#include "fslib/ntfsformat.h"

namespace VORN {

namespace {

// Screens two inputs of a format request: the label is converted into a string object and cut to
// the longest length allowed, and compression is refused for clusters above the limit. The
// functions share no state, and both work without a sink.
constexpr uint32_t kMaxCompressedCluster = 4096;

} // namespace

api::status_t NtfsPrepareLabel(api::IStringManager* sm, api::IMessage* sink, api::ILog* log, uint8_t encoding,
                               const void* label, uint64_t length, CUStr* out) {
    if (!out) return API_ERR(log, api::ERR_INVALIDARG);
    // An empty label is no error and leaves the string as the caller passed it in.
    if (!length) return api::OK;
    if (api::status_t st = out->Assign(encoding, label, static_cast<int64_t>(length), sm, false))
        return API_ERR(log, st);
    if (out->GetLength() <= NTFS_LABEL_MAX_UNITS) return api::OK;
    if (sink) sink->Print(api::MSG_PRINT_RESULT, "Truncate label at length 128.");
    // The units to keep are copied to the stack first, since AssignUtf16 overwrites the string
    // they come from.
    uint16_t first[NTFS_LABEL_MAX_UNITS];
    std::memcpy(first, out->GetBuffer(), sizeof(first));
    if (api::status_t st = out->AssignUtf16(first, NTFS_LABEL_MAX_UNITS)) return API_ERR(log, st);
    return api::OK;
}

api::status_t NtfsCheckCompression(const NtfsFormatOptions* options, uint32_t clusterSize, api::IMessage* sink,
                                   api::ILog* log) {
    if (!options || !options->compress || clusterSize <= kMaxCompressedCluster) return api::OK;
    if (sink)
        sink->Print(api::MSG_PRINT_RESULT,
                    "Impossible to create an compressed NTFS when cluster size is more than 4096!.");
    return API_ERR(log, api::ERR_INVALIDARG);
}

} // namespace VORN
