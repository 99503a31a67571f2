// Per-object control requests and MFT compaction on a small formatted NTFS
// volume in memory: every request's input (selectors, names, offsets,
// counts, extent lists, data) comes from the fuzz input. Fields that carry
// in-process addresses (message sinks, break flags) are zeroed: callers
// never take them from data.
#include <cstring>
#include <vector>
#include "core/memmgr.h"
#include "core/strings.h"
#include "fslib/ntfs.h"
#include "fslib/ntfsdir.h"
#include "fslib/ntfsmaint.h"
#include "fuzz_disk.h"

namespace {

struct Clock final : api::ITime {
    uint64_t GetTime() override { return 0x01DB4C0000000000ull; }
    int32_t GetTimeZoneBias() override { return 0; }
    void Release() override {}
};

constexpr uint16_t kCodes[] = {51, 53, 55, 57, 59, 61, 63, 65, 67, 73, 75, 77, 79, 83, 85, 87, 89, 91,
                               93, 95, 97, 99, 121, 123, 125, 127, 129, 131, 133, 151, 155, 158};

// A freshly formatted 16 MiB volume (about the smallest), made once.
const std::vector<uint8_t>& Pristine(core::TMemMgr* mm, core::StringManager* sm) {
    static std::vector<uint8_t> image = [&] {
        fuzzfs::FuzzDisk device(nullptr, 0);
        device.bytes.resize(16u << 20);
        Clock clock;
        if (VORN::FormatNtfs(mm, &device, sm, &clock, nullptr, nullptr, 0, 4096, api::ENC_UTF8, nullptr, 0, nullptr,
                             nullptr) != api::OK)
            device.bytes.clear();
        return device.bytes;
    }();
    return image;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    core::TMemMgr mm(nullptr, 0);
    core::StringManager sm(&mm, nullptr);
    const std::vector<uint8_t>& pristine = Pristine(&mm, &sm);
    if (pristine.empty() || size < 4) return 0;
    fuzzfs::FuzzDisk device(pristine.data(), pristine.size());
    auto* vol = static_cast<VORN::CFileSystemNtfs*>(VORN::CreateNtfsFileSystem(&mm, &sm, nullptr, nullptr));
    api::IDeviceRWBlock* list[1] = {&device};
    uint64_t flags = 0;
    if (!vol || vol->Init(list, 1, 0, &flags) != api::OK) {
        if (vol) vol->Destroy();
        return 0;
    }
    VORN::CDir* root = vol->GetRoot();
    VORN::CFile* file = nullptr;
    VORN::CDir* dir = nullptr;
    if (root && root->CreateFile(api::ENC_UTF8, "f", 1, &file) == api::OK) {
        uint64_t offset = 0, done = 0;
        (void)file->Write(&offset, &done, data, size < 9000 ? size : 9000);
    }
    if (root) (void)root->CreateDir(api::ENC_UTF8, "d", 1, &dir);
    std::vector<uint8_t> out(4096);
    // Requests: code index, input size, output size (two bytes), then the input.
    for (size_t at = 0, n = 0; at + 4 <= size && n < 16; ++n) {
        const uint16_t code = kCodes[data[at] % (sizeof(kCodes) / sizeof(kCodes[0]))];
        const bool onDir = data[at] & 0x80;
        const size_t inSize = data[at + 1];
        const size_t outSize = VORN::NtfsGet16(data + at + 2) % (out.size() + 1);
        at += 4;
        std::vector<uint8_t> in(inSize < 16 ? 16 : inSize);
        const size_t take = inSize < size - at ? inSize : size - at;
        if (take) std::memcpy(in.data(), data + at, take);
        at += take;
        VORN::CFSObject* object = onDir ? static_cast<VORN::CFSObject*>(dir) : static_cast<VORN::CFSObject*>(file);
        if (code != 155 && code != 158) VORN::NtfsPut64(in.data(), reinterpret_cast<uintptr_t>(object));
        // In-process addresses never come from data.
        auto zero = [&](size_t offset) {
            if (offset + 8 <= in.size()) std::memset(in.data() + offset, 0, 8);
        };
        if (code == 57) zero(28);
        if (code == 61) zero(24);
        if (code == 67) zero(40);
        if (code == 155 || code == 158) zero(0);
        uint64_t returned = 0;
        const api::status_t st =
            vol->IoControl(code, in.data(), inSize, outSize ? out.data() : nullptr, outSize, &returned);
        if (st == api::OK && returned > outSize) __builtin_trap();
    }
    if (file) (void)root->CloseFile(file);
    if (dir) (void)root->CloseDir(dir);
    // With nothing open, compaction runs: options from the input, no sink.
    uint8_t compact[24] = {};
    compact[8] = data[0];
    uint64_t returned = 0;
    (void)vol->IoControl(155, compact, sizeof(compact), out.data(), 40, &returned);
    vol->Destroy();
    return 0;
}
