// Directory objects: a directory record read from the input (every record
// reads the same bytes, so sub-directories lead back to their ancestors) is
// enumerated with every flag, searched by names taken from the input, counted,
// walked and compressed or made sparse as a subtree.
#include <cstring>
#include "core/memmgr.h"
#include "fslib/ntfsdir.h"
#include "fuzz_ntfs_volume.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 64) return 0;
    core::TMemMgr mm(nullptr, 0);
    FuzzNtfsVolume vol(&mm, 1024);
    vol.record.assign(data, data + size);
    VORN::CFileRecord* file = vol.GetFileRecord(30);
    if (!file) return 0;
    if (file->Load(30) == api::OK) {
        VORN::CDirNtfs* dir = nullptr;
        if (VORN::CDirNtfs::Create(&vol, nullptr, file, nullptr, false, &dir) == api::OK) {
            for (uint64_t flags : {uint64_t{0}, VORN::NTFS_ENUM_METAFILES | VORN::NTFS_ENUM_SKIP_HIDDEN}) {
                VORN::CEntryNumerator* e = nullptr;
                if (dir->OpenEnumerator(&e, flags) != api::OK) break;
                static_cast<VORN::CNTFSEntryNumerator*>(e)->SetPartnerNames(flags != 0);
                VORN::FSObjectInfo info{};
                for (int i = 0; i < 4096 && dir->FindNext(e, &info) == api::OK; ++i) {
                    // Names looked up between two steps move the index's walk.
                    uint64_t id = 0;
                    (void)dir->GetIdByName(api::ENC_UTF16, info.longName, info.longNameLength, &id, 0);
                    if (i == 3) {
                        const uint64_t back = 1;
                        (void)e->SetPosition(&back);
                    }
                }
                e->Destroy();
            }
            for (size_t at = 0; at + 40 <= size && at < 4096; at += 512) {
                uint16_t name[20];
                for (uint32_t i = 0; i < 20; ++i) name[i] = VORN::NtfsGet16(data + at + 2 * i);
                uint8_t* entry = nullptr;
                VORN::CFileRecord* record = nullptr;
                if (dir->LookupEntry(name, 1 + data[at] % 20, true, &entry, &record) == api::OK && record)
                    record->Release();
            }
            VORN::NtfsCountContext count;
            (void)dir->WalkTree(VORN::CDirNtfs::CountEntriesCallback, 0, &count);
            uint8_t empty = 0;
            uint64_t dirs = 0, files = 0;
            (void)dir->GetSubDirAndFilesCount(&empty, &dirs, &files);
            (void)dir->QueryState();
            // The subtree changes walk the same self-similar tree (writes are dropped).
            uint32_t released = 0;
            (void)dir->SparseTree(1, nullptr, nullptr, false, &released);
            (void)dir->CompressTree(1, 1, nullptr, nullptr, false);
            dir->Destroy();
        }
    }
    file->Release();
    return 0;
}
