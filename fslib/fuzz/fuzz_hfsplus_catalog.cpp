// HFS+ catalog and attribute records from untrusted volumes: objects opened
// by id (threads, hard links to indirect nodes), object information,
// attribute listing and reading, and the changes that walk link chains and
// attribute records (create, link, rename, unlink, set and remove).
#include <cstdint>
#include <cstring>
#include "core/memmgr.h"
#include "core/strings.h"
#include "fslib/hfs.h"
#include "fslib/hfsdir.h"
#include "fuzz_disk.h"
#include "fuzz_hfs.h"

namespace {

void ReadAttributes(VORN::CFSObject* o) {
    char names[2048];
    uint64_t used = 0;
    if (o->ListEa(names, sizeof(names), &used) != api::OK) return;
    static char value[1 << 16];
    for (uint64_t at = 0; at < used && at < sizeof(names);) {
        const uint64_t n = strnlen(names + at, sizeof(names) - at);
        uint64_t length = 0;
        (void)o->GetEa(names + at, n, value, sizeof(value), &length);
        at += n + 1;
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (!fuzzfs::HfsInputFits(data, size)) return 0;
    fuzzfs::HfsFuzzVolume volume(data, size);
    VORN::CFileSystemHfs* fs = volume.fs;
    if (volume.mounted) {
        // Every id a small volume can hold, through its thread.
        for (uint64_t id = 1; id < 64; id++) {
            uint64_t at = id;
            VORN::CFSObject* o = nullptr;
            if (fs->OpenById(&at, 0, nullptr, &o) != api::OK) continue;
            VORN::FSObjectInfo info{};
            (void)o->GetInfo(&info);
            ReadAttributes(o);
            if (o->GetKind() == VORN::FS_KIND_FILE) {
                char buf[512];
                uint64_t n = 0;
                const uint64_t zero = 0;
                (void)static_cast<VORN::CFile*>(o)->Read(&zero, &n, buf, sizeof(buf));
            }
            (void)o->Flush(1);
        }
        auto* root = static_cast<VORN::CDirHfs*>(fs->GetRoot());
        if (!fs->IsReadOnly()) {
            VORN::CFile* f = nullptr;
            if (root->CreateFile(api::ENC_UTF8, "fz", 2, &f) == api::OK) {
                (void)root->CreateLink(f, api::ENC_UTF8, "fz2", 3);
                (void)f->SetEa("user.fz", 7, data, size > 200 ? 200 : size, 0);
                (void)f->SetEa("user.fz", 7, nullptr, 0, 0);
                (void)f->Flush(1);
            }
            (void)root->Rename(api::ENC_UTF8, "fz2", 3, nullptr, root, "fz3", 3);
            (void)root->Unlink(api::ENC_UTF8, "fz", 2, nullptr);
            (void)root->Unlink(api::ENC_UTF8, "fz3", 3, nullptr);
        }
        (void)fs->Flush(0);
    }
    return 0;
}
