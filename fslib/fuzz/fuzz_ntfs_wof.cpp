// Files compressed by the Windows overlay filter: the input is the
// "WofCompressedData" stream (chunk-offset table and chunks) of a fixed file
// record; its first bytes choose the algorithm and the file size.
#include <cstring>
#include <utility>
#include <vector>
#include "core/memmgr.h"
#include "fslib/ntfsattr.h"
#include "fslib/ntfsfile.h"
#include "fslib/ntfsrecord.h"
#include "fslib/ntfsruns.h"
#include "fuzz_ntfs_volume.h"

namespace {

// Builds a valid file record around a fuzzed compressed stream and reads the file through the
// overlay decoder. The record gets a sparse unnamed stream, which carries only the file size, and
// a named one whose clusters lie where the volume places the input. It is formatted in memory,
// copied into `vol.record` and loaded from there as a file. The algorithm has to be set in the
// state flags before the unnamed stream is opened.
constexpr uint32_t kRecord = 20;
constexpr uint32_t kStreamLcn = 16;

std::vector<uint8_t> Header(uint32_t type, bool nonResident, const char16_t* name, uint32_t fixed, uint32_t tail) {
    uint32_t units = 0;
    while (name[units]) ++units;
    const uint32_t nameAt = fixed;
    // Rounds up to a multiple of 8: a sum of 73 becomes 80.
    const uint32_t length = (nameAt + VORN::NtfsNameArea(units) + tail + 7) & ~7u;
    std::vector<uint8_t> h(length, 0);
    VORN::NtfsPut32(h.data(), type);
    VORN::NtfsPut32(h.data() + 4, length);
    h[8] = nonResident ? 1 : 0;
    h[9] = static_cast<uint8_t>(units);
    VORN::NtfsPut16(h.data() + 10, static_cast<uint16_t>(nameAt));
    for (uint32_t i = 0; i < units; ++i) VORN::NtfsPut16(h.data() + nameAt + 2 * i, name[i]);
    return h;
}

// A non-resident header of `size` bytes over `clusters` clusters at kStreamLcn
// (none: sparse, no runs).
std::vector<uint8_t> NonResident(api::IMemoryManager* mm, const char16_t* name, uint64_t size, uint32_t clusters) {
    uint8_t pairs[32] = {};
    uint64_t pairBytes = 0;
    if (clusters) {
        VORN::CRunList runs(mm, VORN::CRunList::NO_LIMIT);
        runs.Add(0, kStreamLcn, clusters);
        if (VORN::PackRuns(&runs, 0, clusters - 1, pairs, sizeof(pairs), nullptr, &pairBytes) != api::OK) pairBytes = 0;
    }
    // The extra byte stays zero and ends the pairs, even when there are none.
    std::vector<uint8_t> h = Header(0x80, true, name, 64, static_cast<uint32_t>(pairBytes) + 1);
    const uint32_t mpo = 64 + VORN::NtfsNameArea(h[9]);
    VORN::NtfsPut16(h.data() + 12, clusters ? 0 : VORN::NTFS_ATTR_SPARSE);
    // Highest VCN: 3 clusters give 2, while none gives all ones, that is -1, an empty range.
    VORN::NtfsPut64(h.data() + 24, clusters ? clusters - 1 : ~uint64_t{0});
    VORN::NtfsPut16(h.data() + 32, static_cast<uint16_t>(mpo));
    VORN::NtfsPut64(h.data() + VORN::NTFS_AH_ALLOCATED_SIZE, uint64_t{clusters} * 4096);
    VORN::NtfsPut64(h.data() + VORN::NTFS_AH_DATA_SIZE, size);
    VORN::NtfsPut64(h.data() + VORN::NTFS_AH_INIT_SIZE, size);
    std::memcpy(h.data() + mpo, pairs, pairBytes);
    return h;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // Five bytes are the parameters alone; the device is then empty and the named stream is left
    // out.
    if (size < 5 || size > (1u << 20)) return 0;
    core::TMemMgr mm(nullptr, 0);
    FuzzNtfsVolume vol(&mm, 1024);
    const uint32_t algorithm = data[0] & 3;
    // 1 byte to 4 MiB, before the optional 4 GiB.
    uint64_t fileSize = (VORN::NtfsGet32(data + 1) & 0x3FFFFF) + 1;
    if (data[0] & 4) fileSize += uint64_t{1} << 32; // 8-byte table entries
    vol.device.assign(data + 5, data + size);
    // Byte 65536, the cluster named by the stream's run. Being nonzero, it also makes ReadWrite
    // serve `device` instead of repeating `record`.
    vol.deviceAt = uint64_t{kStreamLcn} * 4096;
    const uint32_t clusters = static_cast<uint32_t>((vol.device.size() + 4095) / 4096);

    {
        VORN::CMftRecord r(&mm, &vol);
        if (!r.Format(kRecord, 0, nullptr)) return 0;
        std::vector<uint8_t> info = Header(0x10, false, u"", 24, 48);
        VORN::NtfsPut32(info.data() + 16, 48);
        VORN::NtfsPut16(info.data() + 20, 24);
        const std::vector<uint8_t> unnamed = NonResident(&mm, u"", fileSize, 0);
        const std::vector<uint8_t> stream =
            clusters ? NonResident(&mm, u"WofCompressedData", vol.device.size(), clusters) : std::vector<uint8_t>{};
        for (const std::vector<uint8_t>* h : {&std::as_const(info), &unnamed, &stream})
            if (!h->empty() && !r.InsertAttribute(nullptr, h->data(), nullptr)) return 0;
        // Copied while `r` still lives, since its buffer ends with this scope.
        vol.record.assign(r.GetBuffer(), r.GetBuffer() + 1024);
    }
    VORN::CFileRecord file(&mm, &vol);
    if (file.Load(kRecord) != api::OK) return 0;
    // Stored as 1 to 4, because 0 stands for no algorithm.
    file.SetStateFlags(uint64_t{algorithm + 1} << 8, 0);
    VORN::CAttribute* a = nullptr;
    if (file.OpenAttribute(&a, 0x80, nullptr, 0, nullptr, false) != api::OK) return 0;
    // Whole chunks, pieces across chunk borders (the kept chunk) and the tail.
    std::vector<uint8_t> buffer(70000);
    // The second to fourth reads each start where the one before ended, at 3100 and 6100. Files of
    // up to 3 bytes start the tail read at 0, so the subtraction cannot wrap.
    const uint64_t reads[][2] = {{0, 70000}, {100, 3000}, {3100, 3000}, {6100, 40000}, {fileSize / 2, 5000},
                                 {fileSize > 3 ? fileSize - 3 : 0, 3}};
    for (const auto& r : reads) {
        uint64_t offset = r[0], done = 0;
        (void)a->Read(&offset, buffer.data(), r[1], &done);
    }
    return 0;
}
