// $Secure, $ObjId, $Reparse and the orphan chain: the records come from the
// input (record 9 the first slice, the others the following ones) and the
// device repeats it, so $SDS headers, $SII/$SDH entries and orphan links are
// all fuzz data. Descriptors are read by ids taken from the input and
// stored (writes are dropped); the orphan walk runs over the chain.
#include <cstring>
#include "core/memmgr.h"
#include "fslib/ntfsfile.h"
#include "fslib/ntfssecure.h"
#include "fuzz_ntfs_volume.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 64) return 0;
    core::TMemMgr mm(nullptr, 0);
    FuzzNtfsVolume vol(&mm, 1024);
    vol.record.assign(data, data + size);
    vol.perRecord = true;
    vol.firstRecord = 7;
    vol.SetRecordsAllocated(64);
    {
        VORN::CNtfsSecure secure(&mm, &vol);
        if (secure.Load() == api::OK) {
            for (size_t at = 0; at + 4 <= size && at < 2048; at += 128) {
                uint8_t* out = nullptr;
                uint32_t length = 0;
                if (secure.GetDescriptor(VORN::NtfsGet32(data + at), &out, &length) == api::OK) mm.Free(out);
            }
            uint32_t length = 0, id = 0;
            const uint8_t* builtin = VORN::GetDefaultSecurity(data[0] & 3, &length);
            (void)secure.Insert(builtin, length, &id, nullptr);
            (void)secure.Insert(data, static_cast<uint32_t>(size < 512 ? size : 512), &id, nullptr);
            (void)secure.IsDirty();
        }
    }
    for (uint32_t kind = 0; kind < 2; ++kind) {
        VORN::CNtfsObjId objId(&mm, &vol);
        VORN::CNtfsReparse reparse(&mm, &vol);
        bool present = false;
        if (kind == 0 && objId.Load(10) == api::OK) (void)objId.Insert(data + 16, 0x1234, &present);
        if (kind == 1 && reparse.Load(10) == api::OK) (void)reparse.Insert(VORN::NtfsGet32(data), 0x1234, &present);
    }
    if (vol.InitOrphans() == api::OK && vol.IsOrphanListOpen()) {
        VORN::CFileRecord* r = vol.GetFileRecord(20);
        if (r && r->Load(20) == api::OK) {
            (void)vol.AddOrphan(r);
            (void)vol.RemoveOrphan(r);
        }
        if (r) r->Release();
    }
    return 0;
}
