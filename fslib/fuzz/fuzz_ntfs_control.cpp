// Control codes of an NTFS volume whose records come from the input: the
// name pages and entry counts walk them, raw records, the volume records,
// the wipe's record walk and the dispatcher's checks take inputs and output
// sizes from the input.
#include <cstring>
#include <vector>
#include "core/memmgr.h"
#include "fslib/spbitmap.h"
#include "fuzz_ntfs_volume.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 64) return 0;
    core::TMemMgr mm(nullptr, 0);
    FuzzNtfsVolume vol(&mm, 1024);
    vol.record.assign(data, data + size);
    vol.perRecord = true;
    VORN::IBitmap* records = api::CMemBased<VORN::CSpBitmap>::New(&mm);
    VORN::IBitmap* clusters = api::CMemBased<VORN::CSpBitmap>::New(&mm);
    if (!records || !clusters || records->Init(64, 64, nullptr, nullptr) != api::OK ||
        clusters->Init(0x10000, 64, nullptr, nullptr) != api::OK) {
        if (records) records->Destroy();
        if (clusters) clusters->Destroy();
        return 0;
    }
    for (uint32_t i = 0; i < 64; ++i)
        if (data[i / 8] >> (i % 8) & 1) records->MarkUsed(i, 1);
    clusters->MarkUsed(0, uint64_t{data[8]} * 64);
    vol.UseMft(records, clusters, 64);

    std::vector<uint8_t> out(8192);
    uint64_t returned = 0;
    (void)vol.IoControl(157, nullptr, 0, out.data(), 24, &returned);
    // Name pages of several sizes, each walked to its end from the input's start.
    for (uint64_t page : {uint64_t{70}, uint64_t{96}, uint64_t{8} + data[9], uint64_t{4096}}) {
        if (page < 70) page = 70;
        uint8_t in[8] = {};
        std::memcpy(in, data + 10, 8);
        in[0] %= 70;
        in[1] = in[2] = in[3] = 0;
        for (int guard = 0; guard < 256; ++guard) {
            const api::status_t st = vol.IoControl(159, in, 8, out.data(), page, &returned);
            if (returned > page) __builtin_trap();
            if (st || VORN::NtfsGet32(out.data()) == 0xFFFFFFFF) break;
            std::memcpy(in, out.data(), 6);
        }
    }
    for (size_t at = 18; at + 12 <= size && at < 200; at += 12) {
        const uint64_t code = data[at];
        // Code 157's input is the caller's progress sink: an in-process
        // pointer, not data a volume or peer supplies.
        if (code == 157) continue;
        const uint64_t inSize = data[at + 1] % 64, outSize = VORN::NtfsGet16(data + at + 2) % out.size();
        uint8_t in[64] = {};
        std::memcpy(in, data + at + 4, 8);
        // Code 34 takes the caller's sink at offset 0 (an in-process pointer,
        // like code 30's at offset 8): the fuzzed bytes become its options
        // and size instead.
        if (code == 34) {
            std::memcpy(in + 16, in, 8);
            in[8] = in[0];
            std::memset(in, 0, 8);
        }
        // Code 38 from 16 bytes on: the sink at 0 is zeroed, the fuzzed
        // bytes become its step and options.
        if (code == 38 && inSize >= 16) {
            std::memcpy(in + 8, in, 8);
            std::memset(in, 0, 8);
        }
        // Code 32 takes the caller's sink at offset 0 and fill callback at
        // offset 16 (in-process pointers): only its option byte is fuzzed.
        if (code == 32) {
            in[8] = in[0];
            std::memset(in, 0, 8);
        }
        // A short buffer may answer the size it needs; only a success must fit.
        const api::status_t st = vol.IoControl(code, inSize ? in : nullptr, inSize, out.data(), outSize, &returned);
        if (st == api::OK && returned > outSize) __builtin_trap();
    }
    return 0;
}
