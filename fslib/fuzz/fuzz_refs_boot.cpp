// ReFS boot sectors: the acceptance test of both major versions over a buffer
// of exactly the bytes handed over (0 to 8192), the dump, and the factories'
// read over a device holding the input.
#include <cstring>
#include <vector>
#include "api/byteorder.h"
#include "core/log.h"
#include "fslib/refsboot.h"
#include "fuzz_disk.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    constexpr size_t kMaxBuffer = 8192;
    // The sector, then (when present) the device size in bytes.
    const uint32_t length = static_cast<uint32_t>(size < kMaxBuffer ? size : kMaxBuffer);
    const uint64_t given = size >= kMaxBuffer + 8 ? api::GetLe64(data + kMaxBuffer) : size;
    // Exactly the bytes announced, so that any read past them is reported.
    std::vector<uint8_t> held(data, data + length);
    const uint8_t* sector = held.empty() ? nullptr : held.data();

    core::TLog log("fuzz", 0xFF); // formats every line, writes none
    for (uint32_t major : {1u, 3u})
        for (uint64_t device : {given, ~uint64_t{0}}) {
            (void)VORN::RefsCheckBoot(sector, &device, length, major, "Primary Refs3", &log);
            (void)VORN::RefsCheckBoot(sector, &device, length, major, "Primary Refs3", nullptr);
        }
    if (length >= VORN::REFS_BOOT_MIN_SIZE) {
        const uint64_t blocks = given >> 9, index = 0;
        VORN::RefsDumpBoot(sector, &blocks, &index, 512, "", "rw", 3, &log);
    }
    fuzzfs::FuzzDisk dev(data, length, size & 1 ? 4096 : 512);
    uint8_t out[VORN::REFS_BOOT_READ_BYTES];
    (void)VORN::RefsReadBoot(&dev, 3, true, out, &log);
    return 0;
}
