// ReFS object store rows that count clusters: mutated reference-count rows
// (run and array rows, keys apart from their values, short values, counts
// and sums past the limits, overlapping ranges) are put in an in-memory
// table, then counts are read and changed over them and extents freed. Every answer must be a
// status or a count within the limit; nothing may read past a row.
#include <cstdlib>
#include <vector>
#include "api/byteorder.h"
#include "core/memmgr.h"
#include "fslib/refsavltable.h"
#include "fslib/refsextentset.h"
#include "fslib/refsnodeio.h"
#include "fslib/refsrefcount.h"
#include "fslib/refsstatus.h"
#include "fuzzinput.h"

namespace {

using namespace VORN;

void Check(bool ok) {
    if (!ok) std::abort();
}

// A row from the input: small cluster numbers so that rows and requests
// meet, and now and then raw values.
std::vector<uint8_t> MakeRow(fuzzsupport::Input& in, std::vector<uint8_t>* key) {
    const uint32_t shape = in.Take(1);
    const bool array = shape & 1;
    uint32_t bytes = array ? REFS_REFCOUNT_ARRAY_BYTES : REFS_REFCOUNT_RUN_BYTES;
    if (shape & 2) bytes = in.Take(2) % (REFS_REFCOUNT_ARRAY_BYTES + 16);
    std::vector<uint8_t> v(std::max<uint32_t>(bytes, 32), 0);
    uint64_t start = uint64_t{in.Take(2)} * ((shape & 4) ? 1024 : 7);
    uint64_t length = (shape & 8) ? in.Take(2) : (array ? 1024 : 1024 * (1 + in.Take(1) % 4));
    if (shape & 0x80) {
        start = uint64_t{in.Take(4)} << 32 | in.Take(4);
        length = uint64_t{in.Take(4)} << 32 | in.Take(4);
    }
    api::PutLe64(v.data(), start);
    api::PutLe64(v.data() + 8, length);
    api::PutLe32(v.data() + 16, 1);
    api::PutLe32(v.data() + 20, (shape & 0x10) ? in.Take(4) : (array ? 1 : 0));
    uint32_t sum = 0;
    if (array && v.size() >= REFS_REFCOUNT_ARRAY_BYTES) {
        // Runs of equal counts, as the table writes them.
        uint32_t i = 0;
        while (i < 1024) {
            const uint32_t run = 1 + in.Take(1) * 4;
            const uint16_t count = static_cast<uint16_t>(in.Take(2) % 8300);
            for (uint32_t j = 0; j < run && i < 1024; ++j, ++i) {
                api::PutLe16(v.data() + 28 + 2 * i, count);
                sum += count;
            }
            if (!in.size) break;
        }
    } else {
        api::PutLe16(v.data() + 28, static_cast<uint16_t>(in.Take(2) % 8300));
    }
    api::PutLe32(v.data() + 24, (shape & 0x20) ? in.Take(4) : sum);
    v.resize(bytes);
    key->assign(16, 0);
    for (uint32_t i = 0; i < 16; ++i) (*key)[i] = i < v.size() ? v[i] : 0;
    if (shape & 0x40) api::PutLe64(key->data(), in.Take(2));
    return v;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzzsupport::Input in{data, size};
    core::TMemMgr mm{nullptr, 0};
    CmsVolumeIo volume;
    CmsNodeCache nodes{&volume};
    CmsTrCtx tr{&mm, &volume, &nodes};
    CmsAvlTable table{&mm, nullptr};
    {
        CmsRefCountTable counts{&mm, &table};
        const uint32_t rows = in.Take(1) % 12;
        for (uint32_t i = 0; i < rows && in.size; ++i) {
            std::vector<uint8_t> key;
            std::vector<uint8_t> value = MakeRow(in, &key);
            (void)table.Insert(&tr, {16, key.data(), uint32_t(value.size()), value.data()}, 0, 0, nullptr, nullptr);
        }
        if (in.Take(1) & 1) (void)counts.PrimeCache(&tr);
        for (uint32_t op = 0; op < 24 && in.size; ++op) {
            const uint32_t kind = in.Take(1);
            const uint64_t start = uint64_t{in.Take(2)} * (kind & 0x10 ? 1 : 13);
            const uint64_t length = 1 + in.Take(2) % 5000;
            switch (kind % 4) {
            case 0:
            case 1: {
                RefsCountRun run{};
                bool found = false;
                const api::status_t st = counts.GetCount(&tr, {start, length}, &run, &found);
                Check(st != api::OK || (run.count <= REFS_REFCOUNT_MAX && run.length >= 1 && run.start == start));
                break;
            }
            case 2:
                (void)counts.ChangeCounts(&tr, {start, length}, kind & 0x20, static_cast<uint16_t>(1 + in.Take(2) % 9000));
                break;
            default: (void)counts.DecrementOne(&tr, {start, length}); break;
            }
            (void)tr.Commit();
        }
        // Extents freed over the counts.
        CmsExtentSet set(&mm), toFree(&mm);
        if (!set.Init(10, 31) && !toFree.Init(10, 31)) {
            for (uint32_t i = 0; i < 8 && in.size; ++i) {
                const uint64_t start = uint64_t{in.Take(2)} * 3;
                (void)set.AddExtent(&tr, {start, 1 + in.Take(1) * 4}, 0, 0, false, false, false, nullptr);
            }
            uint64_t toBeFreed = set.Extents() * 1024;
            (void)counts.ReleaseShared(&tr, &set, &toFree, &toBeFreed);
            (void)tr.Commit();
        }
        (void)tr.End();
    }
    return 0;
}
