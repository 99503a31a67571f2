// The legacy ext volume over whatever the input holds (the head of a 64 MiB
// device, the rest zeros): open, every control code that reads the volume,
// the tree walked through the enumerator with files and links read, then
// writable changes in the root. Writes stay in memory.
#include <cstring>
#include <string>
#include "core/memmgr.h"
#include "core/strings.h"
#include "core/timemgr.h"
#include "fslib/extlegacy.h"
#include "fuzz_disk.h"

namespace {

struct Services {
    core::TMemMgr mm{nullptr, 0};
    core::StringManager sm{&mm, nullptr};
    core::TimeManager time;
};

// Open objects are shared: OpenById hands back a directory of the walk's own
// path when the id is one of them, and that one must stay open.
bool OnPath(VORN::CFSObject* o, VORN::CDir* dir) {
    for (VORN::CFSObject* p = dir; p; p = p->GetParentDir())
        if (p == o) return true;
    return false;
}

void Walk(VORN::ExtFS::CExtFileSystem* fs, VORN::CDir* dir, int depth, uint32_t* budget) {
    if (depth > 4) return;
    VORN::CEntryNumerator* en = nullptr;
    if (dir->OpenEnumerator(&en, depth & 1 ? 0x8 : 0)) return;
    VORN::FSObjectInfo info{};
    while (*budget && dir->FindNext(en, &info) == api::OK) {
        --*budget;
        const uint16_t name[2] = {info.longName[0], info.longName[1]};
        const bool dot = info.longNameLength <= 2 && name[0] == '.' && (info.longNameLength == 1 || name[1] == '.');
        if (!dot) {
            VORN::CFSObject* o = nullptr;
            if (dir->Open(2, info.longName, info.longNameLength, &o) == api::OK) {
                if (o->GetKind() == VORN::FS_KIND_DIR) {
                    Walk(fs, static_cast<VORN::CDir*>(o), depth + 1, budget);
                } else {
                    uint8_t buf[4096];
                    uint64_t at = 0, got = 0, len = 0;
                    (void)static_cast<VORN::CFile*>(o)->Read(&at, &got, buf, sizeof buf);
                    (void)o->ReadLink(buf, sizeof buf, &len);
                    (void)o->ListEa(buf, sizeof buf, &len);
                    uint64_t in[4] = {reinterpret_cast<uintptr_t>(o), 0, 0, 0};
                    uint8_t out[256];
                    (void)fs->IoControl(51, in, 32, out, sizeof out, &len);
                    (void)fs->IoControl(89, in, 16, out, 32, &len);
                }
                (void)VORN::CloseObject(o);
            }
            uint64_t id = info.id;
            uint16_t mode = 0;
            if (fs->OpenById(&id, 1, &mode, &o) == api::OK && !OnPath(o, dir)) (void)VORN::CloseObject(o);
        }
        info = {};
    }
    en->Destroy();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    Services s;
    fuzzfs::FuzzDisk dev(data, size);
    dev.reported = 64ull << 20;
    VORN::ExtFS::CExtFileSystem* fs = VORN::ExtFS::CExtFileSystem::Create(&s.mm, &s.sm, &s.time, nullptr);
    if (!fs) return 0;
    api::IDeviceRWBlock* list[1] = {&dev};
    if (fs->Init(list, 1, 0, nullptr) == api::OK) {
        uint8_t out[4096];
        uint64_t ret = 0;
        uint32_t start = 0;
        for (uint64_t code : {1, 12, 16, 21, 29, 33, 40}) (void)fs->IoControl(code, nullptr, 0, out, sizeof out, &ret);
        const uint64_t estimate = 0;
        (void)fs->IoControl(33, &estimate, 8, out, sizeof out, &ret);
        (void)fs->IoControl(10, &start, 4, out, sizeof out, &ret);
        uint32_t budget = 2000;
        Walk(fs, fs->GetRoot(), 0, &budget);
        VORN::CDir* root = fs->GetRoot();
        const char16_t a[] = u"fz", b[] = u"fy";
        VORN::CFile* f = nullptr;
        if (root->CreateFile(2, a, 2, &f) == api::OK) {
            uint64_t at = 5000, done = 0;
            (void)f->Write(&at, &done, data, size < 3000 ? size : 3000);
            (void)root->CloseFile(f);
        }
        (void)root->CreateDir(2, b, 2, nullptr);
        (void)root->Rename(2, a, 2, nullptr, nullptr, u"fx", 2);
        (void)root->Unlink(2, u"fx", 2, nullptr);
        (void)root->Unlink(2, b, 2, nullptr);
        (void)fs->Flush(1);
    }
    fs->Destroy();
    return 0;
}
