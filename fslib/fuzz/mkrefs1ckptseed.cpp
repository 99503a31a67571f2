// Writes the seeds of fuzz_refs1_checkpoint into a folder: checkpoint pages
// our writer made (plain, with data, with extra references). No v1
// checkpoint of another writer exists. Usage: mkrefs1ckptseed DIR
#include <cstdio>
#include <string>
#include <vector>
#include "core/memmgr.h"
#include "fslib/refs1trctx.h"
#include "fslib/upcase.h"
#include "fuzzinput.h"
#include "refs1_ckpt_fuzz.h"

using namespace VORN;

// Writes one checkpoint per table entry to a fresh, zeroed 64-page memory disk and saves just the
// page that holds it as a seed file. Exit code 2 means wrong usage and 1 a failed step; seeds
// saved before the failure stay in the folder.
int main(int argc, char** argv) {
    if (argc != 2) return 2;
    core::TMemMgr mm(nullptr, 0);
    std::vector<uint16_t> upcase(kUpcaseFlatSize);
    BuildUpcaseTable(upcase.data());
    CmsVolume1 volume(&mm, upcase.data());
    CmsTrCtx1 ctx(&volume);
    const struct {
        const char* name;
        uint64_t base;
        uint32_t dataBytes, extras;
    } seeds[] = {{"plain", 100, 0, 0}, {"data", 200, 40, 0}, {"extras", 300, 12, 3}};
    for (const auto& s : seeds) {
        fuzzsupport::MemDisk disk(std::vector<uint8_t>(64 * REFS1_PAGE_BYTES, 0));
        CmsSpace1 space;
        CmsCheckpoints1 ckpt(&mm, &disk, &space);
        if (ckpt.Init() != api::OK) return 1;
        ckpt.sequence = s.base;
        std::vector<uint8_t> data(s.dataBytes);
        // For 40 bytes this gives a to z, then a to n.
        for (uint32_t i = 0; i < s.dataBytes; ++i) data[i] = uint8_t('a' + i % 26);
        // View lends pointers into content, so content has to outlive the Write call.
        const refs1ckptfuzz::Content content(s.base, data, s.extras);
        if (ckpt.Write(&ctx, REFS1_CKPT_WRITE_PAGE, content.View()) != api::OK) return 1;
        // The slot is looked up after Write, since the checkpoint object, not this loop, picks
        // where the page goes.
        const CmsCheckpointSlot1& slot = ckpt.Slot(ckpt.Current());
        const std::string path = std::string(argv[1]) + "/" + s.name + ".seed";
        FILE* f = std::fopen(path.c_str(), "wb");
        if (!f) return 1;
        // slot.block counts pages, so block 2 starts at 2 * REFS1_PAGE_BYTES in the disk image.
        std::fwrite(disk.Bytes().data() + slot.block * REFS1_PAGE_BYTES, 1, REFS1_PAGE_BYTES, f);
        std::fclose(f);
    }
    return 0;
}
