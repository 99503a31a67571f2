// The checker's index check on a directory record read from the input, its
// blocks from the input too (the device repeats it): strict load with the
// tree walk, the bitmap comparison, the order check with rebuild and the
// entry check, once without and once with fix. Every answer is a status.
#include <cstring>
#include "core/memmgr.h"
#include "fslib/emptymessage.h"
#include "fslib/ntfsfile.h"
#include "fslib/ntfsindex.h"
#include "fslib/spbitmap.h"
#include "fuzz_ntfs_volume.h"

namespace {

void CheckOnce(core::TMemMgr* mm, FuzzNtfsVolume* vol, bool fix) {
    VORN::CEmptyMessage sink;
    VORN::CFileRecord file(mm, vol);
    if (file.Load(30) != api::OK) return;
    const uint16_t name[4] = {'$', 'I', '3', '0'};
    const uint8_t* root = file.FindAttribute(nullptr, nullptr, 0x90, name, 4, nullptr, nullptr);
    if (!root) return;
    VORN::CNtfsIndex index(mm, vol, nullptr, 0);
    bool unusable = false, changed = false;
    uint64_t lsn = 0;
    if (index.LoadChecked(&file, root, fix, &sink, "fuzz", &unusable, &changed, &lsn) != api::OK || unusable) return;
    bool bitmapChanged = false, sorted = false, entries = false;
    if (index.CheckBitmap(&sink, fix, "fuzz", &bitmapChanged) != api::OK) return;
    if (!fix && bitmapChanged) return;
    if (index.CheckSortOrder(false, fix, &sink, changed || bitmapChanged, "fuzz", &sorted) != api::OK) return;
    if (!fix && sorted) return;
    (void)index.CheckEntries(fix, &sink, true, "fuzz", &entries);
    (void)index.ResetLsns(&sink);
    if (fix) (void)index.Flush();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 64) return 0;
    core::TMemMgr mm(nullptr, 0);
    FuzzNtfsVolume vol(&mm, 1024);
    vol.record.assign(data, data + size);
    VORN::IBitmap* records = api::CMemBased<VORN::CSpBitmap>::New(&mm);
    VORN::IBitmap* clusters = api::CMemBased<VORN::CSpBitmap>::New(&mm);
    if (!records || !clusters || records->Init(64, 64, nullptr, nullptr) != api::OK ||
        clusters->Init(0x10000, 64, nullptr, nullptr) != api::OK) {
        if (records) records->Destroy();
        if (clusters) clusters->Destroy();
        return 0;
    }
    records->MarkUsed(0, 64);
    clusters->MarkUsed(0, uint64_t{data[8]} * 64);
    vol.UseMft(records, clusters, 64);
    vol.SetRecordsAllocated(64 + data[9]);
    CheckOnce(&mm, &vol, false);
    CheckOnce(&mm, &vol, true);
    return 0;
}
