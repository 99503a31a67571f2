// Index files from outside: any bytes must load to a status, and a tree that
// loaded must stand up to its statistics, a dump and a name look-up.
#include <cstddef>
#include <cstdint>
#include "core/memmgr.h"
#include "ite/filetree.h"
#include "ite/indexfile.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static core::TMemMgr mm(nullptr, 0);
    ite::CMemIndexStream stream(&mm);
    if (stream.Assign(data, size) != api::OK) return 0;
    ite::UFileTree* tree = ite::CreateUFileTree(&mm, nullptr);
    if (!tree) return 0;
    if (tree->LoadIndexFile(&stream, size ? data[size - 1] % 3 : 0) == api::OK) {
        uint64_t stat[12];
        (void)tree->GetStat(stat);
        tree->PrintFInfo();
        (void)tree->FindLink(tree->GetFileInfo(0)->id, api::ENC_UTF8, "a", false, true, true);
    }
    tree->Release();
    return 0;
}
