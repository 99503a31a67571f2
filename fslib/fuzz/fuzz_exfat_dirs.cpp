// exFAT directories and control codes: the input is the head of a 1 MiB disk
// whose directory clusters the fuzzer mutates; its last 64 bytes are also the
// input of each control code, with the object handle of an open object or of
// none. Lookups, enumeration, counts, the object codes and the dump walk
// must answer a status.
#include "fuzz_exfat.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    core::TMemMgr mm(nullptr, 0);
    core::StringManager sm(&mm, nullptr);
    core::TimeManager clock;
    fuzzsupport::MemDisk disk(exfatfuzz::DiskOf(data, size));
    VORN::CFileSystem* fs = VORN::CreateExFatFileSystem(&mm, &sm, &clock, nullptr);
    if (!fs) return 0;
    api::IDeviceRWBlock* list[1] = {&disk};
    if (fs->Init(list, 1, 0, nullptr) == api::OK) {
        auto* v = static_cast<VORN::CFileSystemExFat*>(fs);
        VORN::CDirExFat* root = v->GetRootDir();
        uint8_t in[64] = {};
        if (size >= 64) std::memcpy(in, data + size - 64, 64);
        uint8_t out[4096];
        uint64_t ret = 0;
        uint8_t empty = 0;
        uint64_t dirs = 0, files = 0;
        (void)root->GetSubDirAndFilesCount(&empty, &dirs, &files);
        VORN::CFSObject* o = nullptr;
        const uint16_t name[] = {uint16_t(in[0] | in[1] << 8), uint16_t(in[2] | in[3] << 8)};
        (void)root->Open(2, name, 1 + (in[4] & 1), &o);
        // A handle that names no open object, then the root's or the opened one's.
        const uint64_t handles[3] = {0x1000, uint64_t(uintptr_t(root)), uint64_t(uintptr_t(o ? o : root))};
        static const uint64_t kCodes[] = {1, 10, 11, 12, 13, 14, 16, 21, 51, 73, 89, 95, 99, 91, 75, 44, 17, 18};
        for (uint64_t h : handles) {
            std::memcpy(in, &h, 8);
            for (uint64_t code : kCodes) (void)fs->IoControl(code, in, 16 + (in[8] & 63) % 49, out, 8 + in[9] * 16, &ret);
        }
        if (o) (void)o->Flush(1);
        int budget = 200;
        exfatfuzz::Walk(root, 3, &budget);
        (void)fs->Flush(0);
    }
    fs->Destroy();
    // The dump hook walks the same tree on a read-only mount of its own.
    uint8_t* bits = nullptr;
    uint32_t count = 0, shift = 0, errors = 0;
    if (VORN::GetExFatDumpBitmap(&mm, &disk, nullptr, &bits, &count, &shift, &errors) == api::OK) mm.Free(bits);
    exfatfuzz::GiveBack(disk);
    return 0;
}
