// The ReFS v1 control codes and checker with random buffers: one volume is
// formatted at start-up into a recorder over an all-zero device and mounted
// read-write once (its directories made); each input mounts it again over a
// layer of its own and runs a list of calls, each buffer allocated at its
// exact size so that any read or write past it is caught. A flag byte also
// runs the checker, which must leave the volume unwritten.
//
// A call: u8 code selector (below 10 a code of the table, else the byte as
// the code), u8 flags (bit 0: the input's first 8 bytes become the root
// directory's handle, bit 1: no input buffer, bit 2: no output buffer),
// u16 input size, u16 output size, then the input bytes.
#include <cstring>
#include <memory>
#include "api/byteorder.h"
#include "core/memmgr.h"
#include "core/strings.h"
#include "core/timemgr.h"
#include "fslib/emptymessage.h"
#include "fslib/maintenance.h"
#include "fslib/refs1check.h"
#include "fslib/refs1volume.h"
#include "imagedevice.h"
#include "refs1volumeroots.h"
#include "zerodevice.h"

namespace {

using namespace VORN;

constexpr uint64_t kVolumeBytes = 1ull << 30;
constexpr uint64_t kCodes[] = {1, 10, 12, 13, 14, 21, 38, 44, 51, 11};

struct Formatted {
    Formatted() : image(&mm, &zero) {
        ok = refs1store::WriteVolumeRoots(&mm, &image, &time, 0x1122334455667788ull, &roots) == api::OK;
        auto* fs = CreateRefs1FileSystem(&mm, nullptr, &time, nullptr);
        api::IDeviceRWBlock* devices[] = {&image};
        ok = ok && fs && fs->Init(devices, 1, 0, nullptr) == api::OK;
        if (fs) fs->Destroy();
    }
    core::TMemMgr mm{nullptr, 0};
    core::TimeManager time;
    testsupport::ZeroDevice zero{kVolumeBytes};
    CRWBlockMemFsDump image;
    refs1store::VolumeRoots roots;
    bool ok = false;
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static Formatted f;
    if (!f.ok) __builtin_trap(); // the start-up volume must be written
    core::TMemMgr mm(nullptr, 0);
    core::StringManager sm(&mm, nullptr);
    CRWBlockMemFsDump layer(&mm, &f.image);
    testsupport::ImageDevice device(&layer);
    device.acceptDiscards = true;
    if (size && (data[0] & 0x80)) {
        testsupport::ImageDevice watched(&layer);
        CEmptyMessage sink;
        FsCheckResult r{};
        (void)CheckRefs1(&mm, &watched, &sm, &f.time, &sink, nullptr, nullptr, &r);
        if (!watched.writes.empty()) __builtin_trap();
    }
    CFileSystem* fs = CreateRefs1FileSystem(&mm, &sm, &f.time, nullptr);
    if (!fs) return 0;
    api::IDeviceRWBlock* devices[] = {&device};
    if (fs->Init(devices, 1, 0, nullptr) != api::OK) __builtin_trap(); // the volume is whole
    size_t at = size ? 1 : 0;
    for (int calls = 0; calls < 16 && at + 6 <= size; ++calls) {
        const uint8_t selector = data[at], flags = data[at + 1];
        const uint64_t code = selector < std::size(kCodes) ? kCodes[selector] : selector;
        const uint16_t inSize = api::GetLe16(data + at + 2), outSize = api::GetLe16(data + at + 4);
        at += 6;
        std::unique_ptr<uint8_t[]> in(inSize ? new uint8_t[inSize]() : nullptr);
        const size_t given = std::min<size_t>(inSize, size - at);
        if (given) std::memcpy(in.get(), data + at, given);
        at += given;
        if ((flags & 1) && inSize >= 8) {
            const uint64_t handle = reinterpret_cast<uintptr_t>(fs->GetRoot());
            std::memcpy(in.get(), &handle, 8);
        }
        std::unique_ptr<uint8_t[]> out(outSize ? new uint8_t[outSize] : nullptr);
        uint64_t returned = 0;
        (void)fs->IoControl(code, (flags & 2) ? nullptr : in.get(), inSize, (flags & 4) ? nullptr : out.get(), outSize,
                            &returned);
        if (returned > outSize) __builtin_trap();
    }
    fs->Destroy();
    return 0;
}
