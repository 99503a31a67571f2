// The checker's pass over $Secure: record 9 and the $SDS stream come from the
// input (the device repeats it), so stream sizes, entry headers, descriptors
// and $SII/$SDH entries are fuzz data. The pass runs without and with fix
// (writes are dropped), then the mirror comparison in both buffer modes;
// the input is also tested as a descriptor on its own.
#include <cstring>
#include "core/memmgr.h"
#include "fslib/emptymessage.h"
#include "fslib/rangelist.h"
#include "fslib/ntfssecure.h"
#include "fuzz_ntfs_volume.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    (void)VORN::CheckSecurityDescriptor(data, size);
    if (size < 64) return 0;
    core::TMemMgr mm(nullptr, 0);
    FuzzNtfsVolume vol(&mm, 1024);
    vol.record.assign(data, data + size);
    vol.perRecord = true;
    vol.firstRecord = 7;
    vol.SetRecordsAllocated(64);
    VORN::CEmptyMessage sink;
    for (int fix = 0; fix < 2; ++fix) {
        VORN::CNtfsSecure secure(&mm, &vol);
        VORN::CRangeList ids(&mm);
        bool changed = false;
        if (secure.Check(&sink, fix != 0, &ids, &changed) != api::OK) continue;
        (void)secure.CheckMirror(&sink, fix != 0, fix ? 0x1000 : 0, &changed);
    }
    return 0;
}
