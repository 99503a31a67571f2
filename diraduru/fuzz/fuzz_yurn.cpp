// Deduplicating images from arbitrary bytes: the disk record, the walk to
// the block table, the table, and block records read back, listed and
// decoded on their own. Every damage must answer a status.
#include <cstdint>
#include <cstring>
#include <vector>
#include "../tests/zevd_support.h"
#include "api/interface.h"
#include "arc/compress.h"
#include "core/memmgr.h"
#include "diraduru/im.h"
#include "memfile.h"
#include "yurn/yurndisk.h"

using namespace diraduru;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static core::TMemMgr mm(nullptr, 0);
    static zevdtest::TestChecksumFactory checksums;
    static zevdtest::TestCipherFactory ciphers;
    static arc::CCompressFactory codecs(&mm, nullptr);
    static api::UInterface* registry = [] {
        api::UInterface* r = api::CreateUInterface(&mm);
        (void)r->SetInterface(api::IID_CHECKSUM_FACTORY, static_cast<api::IChecksumFactory*>(&checksums));
        (void)r->SetInterface(api::IID_CIPHER_FACTORY, static_cast<api::ICipherFactory*>(&ciphers));
        (void)r->SetInterface(api::IID_COMPRESS_FACTORY, static_cast<api::ICompressFactory*>(&codecs));
        return r;
    }();
    const ImInterfaces services{&mm, nullptr, nullptr, nullptr, nullptr, registry};
    // The input as one stored record.
    std::vector<uint8_t> out(1 << 16);
    uint8_t key[32] = {};
    if (size >= 84) std::memcpy(key, data + 52, 32);
    uint32_t length = 0;
    (void)YurnDecodeBlockRecord(&services, nullptr, 0, data, static_cast<uint32_t>(size), key, out.data(),
                                static_cast<uint32_t>(out.size()), &length);
    // The input as an image file.
    auto* file = new imfuzz::MemFile(data, size, "/fuzz/disk.yurn");
    ImageDisk* disk = nullptr;
    if (OpenDiskAs(&services, &disk, IM_VENDOR_YURN, file, IM_OPEN_NO_PARENTS, nullptr, 0) != api::OK) {
        (void)file->Close();
        return 0;
    }
    YurnBlockInfo list[8];
    uint64_t first = 0, got = 0;
    (void)disk->Control(YURN_LIST_BLOCKS, &first, 8, list, sizeof(list), &got);
    std::vector<uint8_t> buffer(1u << 20); // larger blocks answer that the buffer is short
    for (uint64_t n = 1; n <= 3; ++n) {
        for (uint32_t flags : {0u, 1u, 3u}) {
            YurnBlockInfo q{}, r{};
            q.blockPlusOne = n;
            q.flags = flags;
            r.buffer = reinterpret_cast<uintptr_t>(buffer.data());
            r.bufferLength = static_cast<uint32_t>(buffer.size());
            (void)disk->Control(YURN_READ_BLOCK, &q, sizeof(q), &r, sizeof(r), &got);
        }
    }
    (void)disk->Close();
    return 0;
}
