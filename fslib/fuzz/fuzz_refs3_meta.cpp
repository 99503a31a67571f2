// Rows of the ReFS v3 volume's small tables from the input: each row goes
// through its parser directly, then all of them sit in in-memory tables that
// the readers walk: the upcase load, the logfile information, the volume
// information record, label and copy place (read-only and writable), and
// the security descriptors by id and by bytes. Damaged rows answer a status.
#include <algorithm>
#include <cstdlib>
#include <vector>
#include "api/byteorder.h"
#include "core/memmgr.h"
#include "fslib/refsavltable.h"
#include "fslib/refsmeta.h"
#include "fslib/refsstatus.h"
#include "fslib/refsplainrows.h"
#include "fuzzinput.h"
#include "refs_meta_fuzz.h"

namespace {

using namespace VORN;

// Aborts instead of using assert, so a broken bound still stops the run when NDEBUG is defined.
void Check(bool ok) {
    if (!ok) std::abort();
}

// Owns its bytes. The pointers handed to parsers and the CmsRow views built later point into these
// vectors, so a row must not change while they are in use.
struct Row {
    uint8_t table;
    std::vector<uint8_t> key, value;
};

// Clamps to what is left instead of failing: asking for 40 bytes with 10 left gives 10 and empties
// the input, which ends the row loop.
std::vector<uint8_t> Take(fuzzsupport::Input* in, uint32_t n) {
    const size_t take = std::min<size_t>(n, in->size);
    std::vector<uint8_t> b(in->data, in->data + take);
    in->data += take;
    in->size -= take;
    return b;
}

// The upcase reader is shared between calls, so its rows build on each other in input order, while
// the other kinds are parsed on their own. Bounds are checked only after an OK status, since
// outputs of a refused row mean nothing here.
void ParseDirect(const Row& r, CRefsUpcaseReader* upcase) {
    const uint32_t kl = uint32_t(r.key.size()), vl = uint32_t(r.value.size());
    switch (r.table) {
    case 0:
        if (upcase->AddRow(r.key.data(), kl, r.value.data(), vl) == api::OK) Check(upcase->Count() <= 0x10000);
        break;
    case 1: {
        RefsLogfileInfo info{};
        bool read = false;
        if (RefsParseLogfileInfo(r.value.data(), vl, &info, &read) == api::OK && read)
            Check(info.clusters >= REFS_LOGFILE_MIN_CLUSTERS);
        break;
    }
    case 2: {
        RefsRecordCopy copy;
        bool usable = false;
        // The range must end inside a volume of 1048576 clusters: cluster 1048570 with count 6
        // just fits, count 7 would abort.
        if (RefsParseRecordCopy(r.value.data(), vl, 1u << 20, &copy, &usable) == api::OK && usable)
            Check(copy.count && copy.cluster + copy.count <= (1u << 20));
        uint32_t units = 0;
        // A unit is two bytes, so a 7-byte value may report at most 3 units.
        if (RefsParseLabel(vl, &units) == api::OK) Check(units * 2 <= vl);
        break;
    }
    default: {
        RefsSecurityRow row{};
        if (RefsParseSecurityRow(r.key.data(), kl, r.value.data(), vl, &row) == api::OK)
            Check(row.length >= 12 && row.length <= vl);
    }
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzzsupport::Input in{data, size};
    std::vector<Row> rows;
    while (in.size && rows.size() < 512) {
        Row r;
        r.table = uint8_t(in.Take(1) % refsmetafuzz::kTables);
        // The + 1 makes the maximum length itself reachable, and zero gives an empty key.
        r.key = Take(&in, in.Take(2) % (refsmetafuzz::kMaxKey + 1));
        r.value = Take(&in, in.Take(2) % (refsmetafuzz::kMaxValue + 1));
        rows.push_back(std::move(r));
    }
    core::TMemMgr mm{nullptr, 0};
    {
        CRefsUpcaseReader direct(&mm);
        for (const Row& r : rows) ParseDirect(r, &direct);
        (void)direct.Finish();
    }

    CmsVolumeIo volume;
    volume.memMgr = &mm;
    CmsNodeCache nodes{&volume};
    CmsTrCtx tr{&mm, &volume, &nodes};
    std::vector<uint8_t> schemas[refsmetafuzz::kTables];
    CmsTable* tables[refsmetafuzz::kTables];
    for (uint32_t t = 0; t < refsmetafuzz::kTables; ++t) {
        schemas[t] = refsmetafuzz::Schema(t);
        // The schema bytes stay in schemas until the function returns, so the pointer passed here
        // outlives the Release calls at the end.
        tables[t] = CmsTable::New<CmsAvlTable>(&mm, schemas[t].data());
        if (!tables[t]) std::abort();
    }
    // Insert statuses are dropped: a refused row does not stop the ones after it.
    for (const Row& r : rows) {
        const CmsRow row{uint32_t(r.key.size()), r.key.data(), uint32_t(r.value.size()), r.value.data()};
        CmsTable* t = tables[r.table];
        (void)RefsInsertPlain(t, &tr, row, 0);
    }

    {
        CRefsUpcaseReader reader(&mm);
        if (RefsReadUpcaseRows(&tr, tables[0], &reader) == api::OK) Check(reader.Count() <= 0x10000);
    }
    {
        RefsLogfileInfo info{};
        bool read = false;
        (void)RefsReadLogfileInformation(&tr, tables[1], &info, &read);
    }
    // Both passes use the same table. The read-only one goes first, so it sees the rows before the
    // writable pass can change them.
    for (bool readOnly : {true, false}) {
        CRefsVolumeInfo vi(&mm);
        uint32_t flags = 0;
        bool rewritten = false;
        if (vi.LoadVolumeInformation(&tr, tables[2], 3, 1, readOnly, &flags, &rewritten) == api::OK) {
            Check(!(readOnly && rewritten));
            Check(vi.LabelUnits() <= REFS_LABEL_MAX_BYTES / 2);
        }
        bool usable = false;
        (void)vi.ReadRecordCopy(&tr, tables[2], 1u << 20, &usable);
        (void)vi.SetVolumeInfoFlags(&tr, tables[2], REFS_VOLFLAG_CLEARED_RW, false);
    }
    {
        CRefsSecurity sec(&mm);
        sec.Attach(tables[3], false);
        for (const Row& r : rows) {
            // The id is built from two 32-bit halves at offsets 0 and 4, so a shorter key would be
            // read past its end.
            if (r.table != 3 || r.key.size() < 8) continue;
            RefsSecurityEntry* e = nullptr;
            const uint64_t id = RefsSecurityId(api::GetLe32(r.key.data() + 4), api::GetLe32(r.key.data()));
            // OK can come with no entry, hence the null test; an entry that is returned must be
            // released.
            if (sec.GetDescriptorById(&tr, id, &e) == api::OK && e) sec.Release(e);
        }
        uint32_t length = 0;
        const uint8_t* meta = RefsMetadataDescriptor(&length);
        RefsSecurityEntry* e = nullptr;
        if (sec.GetOrAddDescriptor(&tr, meta, length, &e) == api::OK) {
            Check(e->id >= 1);
            sec.Release(e);
        }
    }
    // The readers' scopes have closed by now, so none of them still holds a table.
    for (CmsTable* t : tables) t->Release();
    return 0;
}
