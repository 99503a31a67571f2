// Fuzz target: an APFS container in memory is scanned flat through control
// code 512 with a small output, and every object the scan names is opened
// by id: inode loads with their attribute lists and first extents, file
// reads (plain, sparse, compressed), attribute lists and reads. Corrupt input
// must answer a status, never crash, hang or read out of bounds.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>
#include "core/memmgr.h"
#include "fslib/apfs.h"
#include "fuzz_disk.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    core::TMemMgr mm{nullptr, 0};
    fuzzfs::FuzzDisk device(data, size);
    using namespace VORN::apfs;
    auto* fs = static_cast<CApfsFileSystem*>(CreateApfsFileSystem(&mm, nullptr, nullptr, nullptr));
    if (!fs) return 0;
    api::IDeviceRWBlock* list[1] = {&device};
    if (fs->Init(list, 1, VORN::UNIX_MOUNT_SHORT_DEVICE | APFS_MOUNT_ALL_VOLUMES, nullptr) == api::OK) {
        std::vector<uint64_t> ids;
        uint8_t in[12] = {}, out[400];
        for (int calls = 0; calls < 512; ++calls) {
            uint64_t returned = 0;
            if (fs->IoControl(512, in, sizeof(in), out, sizeof(out), &returned) != api::OK) break;
            for (uint64_t at = 12; at + 64 <= returned && ids.size() < 64;) {
                uint16_t length = 0;
                uint64_t id = 0;
                std::memcpy(&length, out + at, 2);
                std::memcpy(&id, out + at + 4, 8);
                if (length < 64) break;
                ids.push_back(id);
                at += length;
            }
            uint64_t next = 0;
            std::memcpy(&next, out, 8);
            if (next == ~0ull) break;
            std::memcpy(in, out, 10);
        }
        std::vector<uint8_t> buffer(1 << 17);
        for (uint64_t id : ids) {
            VORN::CFSObject* object = nullptr;
            if (fs->OpenById(&id, 0, nullptr, &object) != api::OK) continue;
            uint64_t used = 0, offset = 0, got = 0;
            (void)object->ListEa(buffer.data(), buffer.size(), &used);
            (void)object->GetEa("com.apple.decmpfs", 17, buffer.data(), buffer.size(), &used);
            if (auto* file = dynamic_cast<VORN::CFile*>(object)) {
                (void)file->Read(&offset, &got, buffer.data(), buffer.size());
                offset = 70000;
                (void)file->Read(&offset, &got, buffer.data(), buffer.size());
            }
            (void)object->Flush(1);
        }
    }
    fs->Destroy();
    return 0;
}
