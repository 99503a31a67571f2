// A tree file for the HFS+ fuzz targets: either the input itself, or, when
// the input is a volume (a header at 1024), one of its tree files mapped
// through the header's inline extents.
#pragma once
#include <algorithm>
#include <cstring>
#include <vector>
#include "api/status.h"
#include "api/status_fs.h"
#include "fslib/hfsformat.h"
#include "fslib/hfstree.h"

namespace hfsfuzz {

// Keeps one tree file in a byte vector, so the tree code can read, write, zero and resize it
// without a device. The constructor fills the vector and takes the fork's sizes from its length.
// TreeForkIo and TreeFillFork stay inside that length, and TreeResizeFork changes vector and fork
// sizes together. Fork ids and run lists are ignored after construction, so one host stands for
// one file.
class FuzzTreeHost : public VORN::IHfsTreeHost {
public:
    FuzzTreeHost(const uint8_t* data, size_t size, uint32_t fileId) {
        std::memset(&vh, 0, sizeof(vh));
        std::memset(&fork, 0, sizeof(fork));
        // 1536 is 1024 plus a 512-byte header. A shorter input leaves vh zeroed, which fails the
        // signature test below and so counts as a bare tree file.
        if (size >= 1536) VORN::SwapVolumeHeader(&vh, data + 1024);
        // The block size bounds also keep zero away from the division that sets fork.totalBlocks.
        const bool volume = (vh.signature == VORN::HFS_SIG_PLUS || vh.signature == VORN::HFS_SIG_X) &&
                            vh.blockSize >= 512 && vh.blockSize <= (1u << 20) && (vh.blockSize & 511) == 0;
        if (volume) {
            const VORN::HfsForkData& f = fileId == VORN::HFS_ID_EXTENTS   ? vh.extentsFile
                                         : fileId == VORN::HFS_ID_CATALOG ? vh.catalogFile
                                                                          : vh.attributesFile;
            for (const auto& x : f.extents) {
                const uint64_t start = uint64_t(x.startBlock) * vh.blockSize;
                const uint64_t len = uint64_t(x.blockCount) * vh.blockSize;
                // The file ends at the first empty extent, at one starting past the input, or
                // before one that would take it over 8 MiB.
                if (!x.blockCount || start >= size || file.size() + len > (8u << 20)) break;
                const size_t n = size_t(std::min<uint64_t>(len, size - start));
                file.insert(file.end(), data + start, data + start + n);
                // An extent cut off by the end of the input keeps its full length: with 8192 bytes
                // mapped and 4096 present, the other 4096 are zeros.
                file.resize(file.size() + size_t(len - n), 0);
            }
        } else {
            vh.signature = VORN::HFS_SIG_PLUS;
            vh.version = 4;
            vh.blockSize = 512;
            file.assign(data, data + size);
            // Rounds up to whole 512-byte blocks, so 700 bytes become 1024 and an empty input
            // stays empty.
            file.resize((file.size() + 511) / 512 * 512, 0);
        }
        vh.totalBlocks = 1u << 20;
        fork.totalBlocks = uint32_t(file.size() / vh.blockSize);
        fork.logicalSize = file.size();
    }
    api::ILog* GetTreeLog() override { return nullptr; }
    const VORN::HfsVolumeHeader* GetTreeVolumeHeader() override { return &vh; }
    const VORN::HfsForkData* GetTreeFork(uint32_t) override { return &fork; }
    api::status_t TreeForkIo(uint32_t, VORN::CRunList*, bool write, uint64_t offset, void* buffer, uint32_t length,
                             uint32_t* done) override {
        *done = 0;
        // Reading or writing past the end is no error: the call returns OK and *done tells how
        // much was moved. A write never grows the file.
        if (offset >= file.size()) return api::OK;
        const size_t n = size_t(std::min<uint64_t>(length, file.size() - offset));
        if (write) std::memcpy(file.data() + offset, buffer, n);
        else std::memcpy(buffer, file.data() + offset, n);
        *done = uint32_t(n);
        return api::OK;
    }
    api::status_t TreeFillFork(uint32_t, VORN::CRunList*, uint64_t offset, uint64_t length) override {
        // Comparing length with the space left, not offset + length with the size, avoids a 64-bit
        // wrap.
        if (offset > file.size() || length > file.size() - offset) return api::ERR_INVALIDARG;
        std::memset(file.data() + offset, 0, size_t(length));
        return api::OK;
    }
    api::status_t TreeResizeFork(uint32_t, VORN::CRunList*, uint64_t newSize, uint32_t) override {
        // A refused size leaves the vector and the fork as they were.
        if (newSize > (16u << 20)) return api::ERR_FS_NOCLUSTERS;
        file.resize(size_t(newSize), 0);
        fork.totalBlocks = uint32_t(newSize / vh.blockSize);
        fork.logicalSize = newSize;
        return api::OK;
    }
    uint64_t GetTreeFreeBlocks() override { return 1u << 16; }
    bool SuspendTreeJournal() override { return false; }
    void ResumeTreeJournal(bool) override {}

    VORN::HfsVolumeHeader vh;
    VORN::HfsForkData fork;
    std::vector<uint8_t> file;
};

} // namespace hfsfuzz
