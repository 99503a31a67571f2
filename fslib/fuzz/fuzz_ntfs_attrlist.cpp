// Attribute lists and subrecords: a record read from the input is loaded as a
// file with its list, its names and standard information read and updated,
// the list walked, extended and flushed, and new headers placed.
#include "core/memmgr.h"
#include "fslib/ntfsattr.h"
#include "fslib/ntfsattrlist.h"
#include "fslib/ntfsfile.h"
#include "fslib/ntfsrecord.h"
#include "fuzz_ntfs_volume.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 48) return 0;
    core::TMemMgr mm(nullptr, 0);
    FuzzNtfsVolume vol(&mm, 1024);
    vol.record.assign(data, data + size);
    vol.perRecord = true;
    vol.firstRecord = 20;
    VORN::CFileRecord file(&mm, &vol);
    if (file.Load(20) != api::OK) return 0;
    (void)file.LoadSubrecords();
    if (VORN::CAttrList* list = file.GetAttrList()) {
        for (const uint8_t* e = list->Next(nullptr); e; e = list->Next(e)) {
        }
        if (uint8_t* h = file.GetBase()->NextAttribute(nullptr)) (void)list->AddEntry(h, 20, 1);
    }
    const uint8_t* cursor = nullptr;
    for (uint8_t* h = file.NextAttribute(nullptr, &cursor); h; h = file.NextAttribute(h, &cursor)) {
    }
    // Names, duplicated information and the descriptor read from hostile values.
    const uint16_t probe[3] = {'a', 'B', 'c'};
    (void)file.FindFileName(probe, 3);
    (void)file.FindFileNameByParent(probe, 3, nullptr, nullptr);
    (void)file.FindNameInParent(5, nullptr);
    (void)file.GetParentName(1);
    (void)file.CountNames(true);
    uint8_t dup[VORN::NTFS_DUP_SIZE];
    (void)file.GetStandardInfo(nullptr, dup);
    const uint64_t when = 1;
    VORN::NtfsStandardInfoUpdate update;
    update.access = &when;
    (void)file.SetStandardInfo(update);
    uint8_t* descriptor = nullptr;
    uint32_t descriptorLength = 0;
    if (file.GetSecurityDescriptor(&descriptor, &descriptorLength) == api::OK && descriptor) mm.Free(descriptor);
    // The flush packs, dissolves or places the list over the hostile subrecords.
    if (VORN::CAttrList* list = file.GetAttrList()) {
        list->GetAttribute()->MarkDirty();
        (void)file.Flush(nullptr, 0);
    }
    VORN::CAttribute stream(&mm, &vol);
    const uint16_t name[2] = {'f', 'z'};
    if (stream.InitResident(0x80, nullptr, 0, data[5] * 4u, name, 2, 0)) {
        (void)file.InsertHeader(stream.GetHeader(), (data[6] & 1) != 0);
        (void)file.PlaceInSubrecord(stream.GetHeader(), nullptr);
    }
    return 0;
}
