// ReFS metadata pages: a mutated 16 KiB page through the header read, the
// page references of its rows, the checksum methods of every type and every
// key-index entry with its row record's views, neighbouring row values read
// as stream extent rows.
#include <cstring>
#include <utility>
#include <vector>
#include "api/byteorder.h"
#include "fslib/refsbnode.h"
#include "fslib/refschecksum.h"
#include "fslib/refsextentrow.h"
#include "fslib/refsnode.h"
#include "fslib/refsrowrecord.h"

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
    VORN::CmsNodeView ih;
    if (VORN::RefsParseNode(p, page.size(), &ih) == api::OK) {
        const uint32_t count = ih.count < 4096 ? ih.count : 4096;
        std::vector<uint8_t> previous;
        for (uint32_t i = 0; i < count; ++i) {
            VORN::RefsIndexEntry e;
            if (VORN::RefsIndexEntryAt(p, page.size(), i, &e) != api::OK) continue;
            // The row record on its own, bounded by the rest of the page.
            std::vector<uint8_t> record(page.begin() + e.rowAt, page.end());
            VORN::CmsRow view;
            if (VORN::RefsRowRecordView(record.data(), record.size(), &view) == api::OK) {
                volatile uint8_t sink = 0;
                if (view.keyLength) sink = sink ^ view.key[view.keyLength - 1];
                if (view.valueLength) sink = sink ^ view.value[view.valueLength - 1];
            }
            std::vector<uint8_t> row(page.begin() + e.valueAt, page.begin() + e.valueAt + e.valueLength);
            (void)VORN::RefsExtentRowsMergeable(previous.data(), previous.size(), &volume, row.data(), row.size());
            previous = std::move(row);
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
    // The index changes on copies: delete the first entry, compact, and
    // append the rows to an empty node and to the page itself.
    if (page.size() >= VORN::REFS_HEADER_SIZE) {
        std::vector<uint8_t> copy = page;
        uint64_t rows = 2;
        bool mark = false;
        (void)VORN::RefsIndexDeleteEntry(copy.data(), copy.size(), 0, &rows, &mark);
        (void)VORN::RefsIndexCompact(copy.data(), copy.size());
        std::vector<uint8_t> empty(kPage, 0);
        VORN::RefsInitNodeBody(empty.data(), kPage, 0, VORN::REFS_NODE_DELTAS);
        for (uint32_t count : {1u, 3u, 0x10000u})
            (void)VORN::RefsIndexAppendRows(empty.data(), empty.size(), p, page.size(), count, true);
        (void)VORN::RefsIndexAppendRows(copy.data(), copy.size(), p, page.size(), 2, true);
    }
    return 0;
}
