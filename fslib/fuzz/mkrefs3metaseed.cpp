// Writes the seeds of fuzz_refs3_meta: the rows our table writers put into
// in-memory tables (an upcase table of 4 KiB clusters cut to 600 entries, the
// logfile information, a volume information record with label and copy
// place, the two built-in descriptors and two of one hash). Run once by hand:
//   mkrefs3metaseed <dir>
#include <cstdio>
#include <string>
#include <vector>
#include "api/byteorder.h"
#include "core/memmgr.h"
#include "fslib/refsavltable.h"
#include "fslib/refscursor.h"
#include "fslib/refsmeta.h"
#include "fslib/upcase.h"
#include "refs_meta_fuzz.h"

using namespace VORN;

namespace {

// Fills four in-memory tables, walks each one forward and turns its rows into seed bytes: a file
// per table, then one with all four in a row. The table index ties the parts together, as it
// selects the schema, key width, file name and the tag given to AppendRow. Once a table write
// fails, ok skips the later ones and main returns before any file is created.
void Dump(CmsTrCtx* tr, CmsTable* t, uint8_t table, uint32_t keyBytes, std::vector<uint8_t>* out) {
    CmsMatchAllCursor cursor(tr->MemoryManager());
    const std::vector<uint8_t> start(keyBytes, 0);
    // The cursor is given the address of start's bytes, so the vector must live as long as the
    // loop.
    cursor.start = {keyBytes, start.data()};
    CmsRowBuffer row(tr->MemoryManager());
    while (t->ReadNext(tr, &cursor, REFS_READ_FORWARD | REFS_READ_CONTINUE, &row, false) == api::OK) {
        const CmsRow r = row.View();
        refsmetafuzz::AppendRow(out, table, r.key, r.keyLength, r.value, r.valueLength);
    }
}

bool Save(const std::string& path, const std::vector<uint8_t>& bytes) {
    FILE* f = std::fopen(path.c_str(), "wb");
    if (!f) return false;
    const bool ok = std::fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
    // fclose comes first in the expression so that the file is closed even after a short write,
    // and a failed final flush counts as failure too.
    return std::fclose(f) == 0 && ok;
}

} // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: mkrefs3metaseed <dir>\n");
        return 2;
    }
    // Each object below is handed pointers to earlier ones, so the declaration order matters:
    // destruction runs backwards and takes the users first.
    core::TMemMgr mm{nullptr, 0};
    CmsVolumeIo volume;
    volume.memMgr = &mm;
    CmsNodeCache nodes{&volume};
    CmsTrCtx tr{&mm, &volume, &nodes};
    std::vector<uint8_t> schemas[refsmetafuzz::kTables];
    CmsTable* t[refsmetafuzz::kTables];
    for (uint32_t i = 0; i < refsmetafuzz::kTables; ++i) {
        schemas[i] = refsmetafuzz::Schema(i);
        // New gets a raw pointer into schemas[i]. The vectors sit outside the loop so that their
        // bytes are still there when the tables are released at the end.
        t[i] = CmsTable::New<CmsAvlTable>(&mm, schemas[i].data());
    }
    std::vector<uint16_t> upcase(REFS_UPCASE_ENTRIES);
    BuildUpcaseTable(upcase.data());
    // 600 entries of two bytes are 1200 bytes, well within one 4096-byte cluster.
    bool ok = RefsWriteUpcaseRows(&tr, t[0], 4096, upcase.data(), 600) == api::OK;
    ok = ok && RefsWriteLogfileInformation(&tr, t[1], {0x800, 0x900, 0x100, 0x40, 0x41, 7}) == api::OK;
    std::vector<uint8_t> record(REFS_VOLINFO_RECORD_BYTES, 0), key(8), copy(16);
    record[128] = 3;
    record[129] = 14;
    api::PutLe32(record.data() + 132, 0x184);
    api::PutLe64(key.data(), REFS_VOLINFO_RECORD);
    ok = ok && t[2]->Insert(&tr, {8, key.data(), uint32_t(record.size()), record.data()}, 0, 0, nullptr, nullptr) == api::OK;
    // One key buffer serves all three rows, so it must be refilled before each Insert.
    api::PutLe64(key.data(), REFS_VOLINFO_COPY);
    api::PutLe64(copy.data(), 35);
    api::PutLe64(copy.data() + 8, 1);
    ok = ok && t[2]->Insert(&tr, {8, key.data(), 16, copy.data()}, 0, 0, nullptr, nullptr) == api::OK;
    api::PutLe64(key.data(), REFS_VOLINFO_LABEL);
    // The label row goes in empty, ahead of SetLabel on the same table. key.data() is just a
    // non-null pointer for a value of no bytes.
    ok = ok && t[2]->Insert(&tr, {8, key.data(), 0, key.data()}, 0, 0, nullptr, nullptr) == api::OK;
    CRefsVolumeInfo vi(&mm);
    const uint16_t label[4] = {'D', 'a', 't', 'a'};
    ok = ok && vi.SetLabel(&tr, t[2], label, 4) == api::OK;
    CRefsSecurity sec(&mm);
    sec.Attach(t[3], false);
    uint32_t length = 0;
    const uint8_t* root = RefsRootDescriptor(&length);
    // Under the NTFS descriptor hash (rotate left by 3, add the next 32-bit word) both give 0x18:
    // 1 becomes 8, plus 0x10, and 2 becomes 0x10, plus 8.
    const uint8_t sameHash[2][8] = {{1, 0, 0, 0, 0x10, 0, 0, 0}, {2, 0, 0, 0, 8, 0, 0, 0}};
    struct D {
        const uint8_t* bytes;
        uint32_t length;
    } ds[4] = {{root, length}, {nullptr, 0}, {sameHash[0], 8}, {sameHash[1], 8}};
    // Filled in separately because the length is returned through a pointer into the array element
    // itself.
    ds[1].bytes = RefsMetadataDescriptor(&ds[1].length);
    for (const D& d : ds) {
        // Starts as null for each descriptor, so when the add is skipped Release gets null and not
        // the entry of the round before.
        RefsSecurityEntry* e = nullptr;
        ok = ok && sec.GetOrAddDescriptor(&tr, d.bytes, d.length, &e) == api::OK;
        sec.Release(e);
    }
    if (!ok) {
        std::fprintf(stderr, "mkrefs3metaseed: a table write failed\n");
        return 1;
    }
    const std::string dir = argv[1];
    std::vector<uint8_t> all;
    const uint32_t keyBytes[refsmetafuzz::kTables] = {4, 4, 8, 8};
    const char* names[refsmetafuzz::kTables] = {"upcase", "logfile", "volinfo", "security"};
    for (uint32_t i = 0; i < refsmetafuzz::kTables; ++i) {
        std::vector<uint8_t> one;
        Dump(&tr, t[i], uint8_t(i), keyBytes[i], &one);
        all.insert(all.end(), one.begin(), one.end());
        ok = ok && Save(dir + "/" + names[i] + ".seed", one);
    }
    ok = ok && Save(dir + "/all.seed", all);
    for (CmsTable* table : t) table->Release();
    return ok ? 0 : 1;
}
