// ReFS redo log records: an image of two control copies and a log area is
// opened (control copies chosen and checked), every page is validated as a
// record, and the log is scanned in LSN order and restarted; when no control
// copy is usable the area is searched for records instead. The seeds are
// images the tests' log writer made (mkrefslogseed).
#include <algorithm>
#include <cstring>
#include <vector>
#include "core/memmgr.h"
#include "fslib/refslog.h"
#include "imagedevice.h"
#include "refs_log_fuzz.h"
#include "fuzz_time.h"

namespace {

using namespace VORN;

using fuzzfs::FixedTime;

api::status_t Touch(void* sum, uint64_t, const uint8_t* data, uint32_t length) {
    auto* s = static_cast<uint32_t*>(sum);
    for (uint32_t i = 0; i < length; ++i) *s += data[i];
    return api::OK;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using refslogfuzz::kPage;
    if (size < 5 * kPage) return 0;
    const uint32_t areaPages = uint32_t(std::min<size_t>(size / kPage - 2, refslogfuzz::kMaxAreaPages));
    std::vector<uint8_t> image(data, data + (2 + areaPages) * size_t(kPage));
    const uint8_t mode = data[size - 1];
    testsupport::ImageDevice dev(std::move(image));
    core::TMemMgr mm{nullptr, 0};
    FixedTime time;
    CmsVolumeIo volume;
    volume.memMgr = &mm;
    volume.device = &dev;
    volume.volumeSignature = refslogfuzz::kSignature;
    const uint32_t flags = (mode & 1 ? REFS_LOG_WANT_CHECKSUMS : 0) | (mode & 2 ? REFS_LOG_FORBID_WRITES : 0);
    CLogAreaRefs* area = nullptr;
    if (CLogAreaRefs::Open(&volume, &time, false, uint64_t(areaPages) * kPage, 2 * kPage, 0, kPage, flags, 8192,
                           &area)) {
        // No usable control copy: the mount asks whether the area still holds records.
        (void)CLogAreaRefs::HoldsDataRecords(&volume, 2 * kPage, uint64_t(areaPages) * kPage);
        return 0;
    }
    const std::vector<uint8_t> copy = dev.Memory();
    for (uint32_t p = 0; p < areaPages; ++p) {
        const size_t at = size_t(2 + p) * kPage;
        (void)area->ValidateRecord(RefsLsn(0, p), 0, copy.data() + at, copy.size() - at, false);
    }
    uint32_t sum = 0;
    uint64_t end = 0;
    if (!area->ScanLog(area->control().tail, Touch, &sum, &end) && RefsLsnPage(end) < areaPages)
        (void)area->Start(end);
    CLogAreaRefs::Destroy(area);
    return 0;
}
