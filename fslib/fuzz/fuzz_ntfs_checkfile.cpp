// The checker's file tests on a hostile record and list (the input also
// serves as the subrecords and as an $EA value): the list's layout, order
// and entries, the subrecords, the names and the EAs, check only and with
// repair; every answer is a status.
#include "core/memmgr.h"
#include "fslib/emptymessage.h"
#include "fslib/ntfscheck.h"
#include "fslib/ntfsfile.h"
#include "fslib/ntfsrecord.h"
#include "fuzz_ntfs_volume.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    VORN::NtfsEaSums sums{};
    (void)VORN::NtfsCheckEaList(data, size, &sums);
    if (size < 48) return 0;
    core::TMemMgr mm(nullptr, 0);
    VORN::CEmptyMessage sink;
    FuzzNtfsVolume vol(&mm, 1024);
    vol.record.assign(data, data + size);
    vol.perRecord = true;
    vol.firstRecord = 20;
    const bool fix = (data[size - 1] & 1) != 0;
    VORN::CFileRecord file(&mm, &vol);
    VORN::CMftRecord* base = file.GetBase();
    if (base->Load(20) != api::OK) return 0;
    bool changed = false;
    if (base->Check(fix, &sink, base, &changed) != api::OK) return 0;
    (void)file.CheckRecords(&sink, fix, true, &changed);
    (void)file.CheckFileNames(&sink, fix, true, nullptr, &changed);
    (void)file.CheckEa(&sink, fix, &changed);
    return 0;
}
