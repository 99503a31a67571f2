// Index B+ trees: a directory record read from the input opens its $I30
// index; blocks come from the input too (the device repeats it). Nodes are
// read, searched and walked in key and storage order, then entries are
// deleted and updated, the allocation trimmed and block tails wiped.
#include <cstring>
#include <vector>
#include "core/memmgr.h"
#include "fslib/ntfsfile.h"
#include "fslib/ntfsindex.h"
#include "fuzz_ntfs_volume.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 64) return 0;
    core::TMemMgr mm(nullptr, 0);
    FuzzNtfsVolume vol(&mm, 1024);
    vol.record.assign(data, data + size);
    {
        VORN::CFileRecord file(&mm, &vol);
        if (file.Load(30) != api::OK) return 0;
        const uint16_t name[4] = {'$', 'I', '3', '0'};
        VORN::CNtfsIndex index(&mm, &vol, VORN::CollateFileName, 66);
        if (index.Load(&file, name, 4) != api::OK) return 0;
        const VORN::NtfsCollation ctx = index.Context(false);
        int32_t c = 0;
        // Keys taken from the input itself, so that searches reach equal entries.
        for (size_t at = 0; at + 80 <= size && at < 4096; at += 512) {
            uint8_t* e = nullptr;
            (void)index.Lookup(data + at, 80, &ctx, &c, &e);
        }
        uint8_t* e = nullptr;
        for (int i = 0; i < 4096; ++i)
            if (index.NextEntry(&e) != api::OK || !e) break;
        uint64_t position = 0;
        e = nullptr;
        for (int i = 0; i < 4096; ++i)
            if (index.ScanNext(&e, &position) != api::OK || !e) break;
        uint8_t empty = 0;
        uint32_t dirs = 0, files = 0;
        (void)index.CountEntries(&empty, &dirs, &files);
        if (index.IsLarge()) {
            std::vector<uint8_t> block(index.GetBlockSize());
            for (uint32_t vcn = 0; vcn < 4; ++vcn)
                if (index.ReadNode(vcn * (index.GetBlockSize() >> index.GetVcnShift()), block.data()) == api::OK)
                    (void)index.SearchNode(block.data() + VORN::NTFS_INDX_HEADER, data, 80, &ctx, &c);
        }
        (void)index.IsDirty();
        // Changes: keys found in the index deleted again (writes go nowhere).
        std::vector<std::vector<uint8_t>> keys;
        position = 0;
        e = nullptr;
        for (int i = 0; i < 64; ++i) {
            if (index.ScanNext(&e, &position) != api::OK || !e) break;
            const uint8_t* key = e + VORN::NTFS_IE_KEY;
            keys.emplace_back(key, key + VORN::NtfsGet16(e + VORN::NTFS_IE_KEY_LENGTH));
        }
        if (size >= VORN::NTFS_FN_NAME + 2 * 255) {
            const uint32_t number = 40;
            const uint8_t space = 1;
            (void)index.UpdateFileName(data, true, nullptr, nullptr, nullptr);
            (void)index.UpdateFileName(data, false, data + 8, &number, &space);
            (void)index.DeleteFileName(data);
        }
        for (const std::vector<uint8_t>& k : keys) (void)index.Delete(k.data(), uint32_t(k.size()), &ctx);
        (void)index.TrimAllocation();
        uint32_t wiped = 0;
        (void)index.WipeBlockSlack(nullptr, nullptr, nullptr, &wiped);
        (void)index.Flush();
    }
    return 0;
}
