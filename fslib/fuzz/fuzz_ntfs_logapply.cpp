// $LogFile redo and undo: one NTFS log record applied to an MFT record, an
// index block or a bitmap page taken from the input. Input: a flags byte
// (bit 0 undo, bits 1-2 the target: MFT record, index block, bitmap page,
// raw page), the log record's length (2 bytes), the log record, then the
// target's bytes (cut or zero-padded to its size, held in a buffer of exactly
// that size so any byte written outside it is caught).
#include <algorithm>
#include <cstring>
#include <vector>
#include "fslib/ntfs.h"
#include "fslib/ntfslog.h"
#include "fslib/ntfslogapply.h"

using namespace VORN;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 3) return 0;
    const bool redo = !(data[0] & 1);
    const uint32_t kind = (data[0] >> 1) & 3;
    const size_t length = std::min<size_t>(NtfsGet16(data + 1), size - 3);
    std::vector<uint8_t> record(data + 3, data + 3 + length);
    const uint8_t* rest = data + 3 + length;
    const size_t restSize = size - 3 - length;
    static const uint32_t kTypes[] = {0, 0xA0, 0xB0, 0x80};
    std::vector<uint8_t> target(kind == 0 ? 1024 : 4096, 0);
    std::memcpy(target.data(), rest, std::min(restSize, target.size()));

    NtfsLogAction action;
    if (!NtfsLogActionOf(record.data(), static_cast<uint32_t>(record.size()), redo, 0x10000, &action)) return 0;
    const NtfsLogGeometry geometry{1024, 12, 0x4000};
    if (kind == 0) {
        NtfsApplyEffect effect;
        (void)NtfsApplyToFileRecord(target.data(), action, geometry, nullptr, &effect);
    } else {
        const uint32_t want = NtfsLogPageLength(action, kTypes[kind], 4096, 12);
        if (want < target.size()) target.resize(std::max<uint32_t>(want, 1));
        (void)NtfsApplyToPage(target.data(), static_cast<uint32_t>(target.size()), action, {kTypes[kind], 5}, geometry,
                              nullptr);
    }
    return 0;
}
