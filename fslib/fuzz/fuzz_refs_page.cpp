// ReFS metadata pages: a mutated 16 KiB page through the header read, the
// page references of its rows, the checksum methods of every type and every
// key-index entry.
#include <cstring>
#include <vector>
#include "fslib/refschecksum.h"
#include "fslib/refsnode.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    constexpr size_t kPage = 16384;
    // Exactly the bytes given (at most one page), so that any read past them is reported.
    std::vector<uint8_t> page(data, data + (size < kPage ? size : kPage));
    const uint8_t* p = page.empty() ? nullptr : page.data();
    VORN::RefsBlockHeader h;
    (void)VORN::RefsReadBlockHeader(p, page.size(), &h);
    uint64_t starts[4];
    uint32_t counts[4];
    if (page.size() >= 64) (void)VORN::RefsGroupClusterRuns(h.addresses, starts, counts);

    const VORN::RefsChecksumVolume volume{12, 14, 2};
    VORN::RefsIndexHeader ih;
    uint64_t at = 0;
    if (VORN::RefsReadIndexHeader(p, page.size(), &ih, &at) == api::OK) {
        const uint32_t count = ih.count < 4096 ? ih.count : 4096;
        for (uint32_t i = 0; i < count; ++i) {
            VORN::RefsIndexEntry e;
            if (VORN::RefsIndexEntryAt(p, page.size(), i, &e) != api::OK) continue;
            // A row value read as a page reference (bare, or at 32 as object-table
            // rows hold it) and verified against the page.
            for (uint32_t skip : {0u, 32u}) {
                if (e.valueLength < skip) continue;
                VORN::RefsPageReference ref;
                std::vector<uint8_t> value(page.begin() + e.valueAt + skip, page.begin() + e.valueAt + e.valueLength);
                if (VORN::RefsParsePageReference(value.data(), value.size(), &ref) != api::OK) continue;
                for (auto* m : {VORN::RefsMetaChecksumMethods(ref.type), VORN::RefsDataChecksumMethods(ref.type)}) {
                    if (!m) continue;
                    // Only as many chunks as the reference holds values for.
                    const uint64_t covered = m->coveredBytes(&volume, ref.length);
                    const uint64_t bytes = covered < page.size() ? covered : page.size();
                    std::vector<uint8_t> values(ref.values, ref.values + ref.length);
                    uint32_t mode = 2, bad = 0;
                    uint64_t badLength = 0;
                    (void)m->verify(&volume, p, bytes & ~uint64_t{4095}, values.data(), 0, &mode, &bad, &badLength);
                    (void)m->valueCount(value.data() + VORN::REFS_PAGE_REFERENCE_INFO);
                }
            }
        }
    }
    return 0;
}
