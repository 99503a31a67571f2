// HFS+ test helpers: B-tree files held in memory (a fork over RAM, until the
// volume exists) and read from real images in place.
#pragma once
#include <fcntl.h>
#include <unistd.h>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <sstream>
#include <memory>
#include <string>
#include <vector>
#include "api/rwblock.h"
#include "api/status_fs.h"
#include "fslib/hfsformat.h"
#include "fslib/hfstree.h"
#include "capture_log.h"
#include "core/memmgr.h"
#include "rawdisk.h"
#include <gtest/gtest.h>
#include "wholefile.h"

namespace hfstest {

// True when a captured line holds text.
inline bool Logged(testsupport::CapturedLog& log, const std::string& text) {
    // The lock covers the whole scan, so a thread that takes the same lock to log cannot change
    // the vector while it is walked.
    std::lock_guard<std::mutex> g(log.stream.lock);
    for (const auto& l : log.stream.lines)
        if (l.find(text) != std::string::npos) return true;
    return false;
}

// Every byte of the memory manager given back.
inline void ExpectNoLeak(core::TMemMgr& mm) {
    // Call this once all objects allocated from mm are destroyed, since whatever is still alive
    // counts as leaked. A failing ASSERT leaves only this helper, not the test that called it.
    api::MemoryStats st{};
    ASSERT_EQ(mm.GetStats(&st), api::OK);
    EXPECT_EQ(st.currentBytes, 0u);
}

inline std::string Fixture(const char* name) { return std::string(BC_FIXTURES_DIR) + "/hfsplus/" + name; }

// A tree file in memory; the volume header describes it.
class RamTreeHost final : public VORN::IHfsTreeHost {
public:
    // The host starts with an empty file and a zeroed fork, so a tree has to be given room through
    // TreeResizeFork before anything can be stored. The defaults describe a volume of 262144
    // blocks of 4096 bytes, which is 1 GiB.
    explicit RamTreeHost(uint32_t blockSize = 4096, uint32_t totalBlocks = 262144, uint16_t version = 4,
                         api::ILog* log = nullptr)
        : m_log(log) {
        std::memset(&vh, 0, sizeof(vh));
        // Version 5 selects the HFSX signature, and any other value the HFS+ one.
        vh.signature = version == 5 ? VORN::HFS_SIG_X : VORN::HFS_SIG_PLUS;
        vh.version = version;
        vh.blockSize = blockSize;
        vh.totalBlocks = totalBlocks;
        // No method here updates this header count. Growth is charged to the separate freeBlocks
        // member, which is also what GetTreeFreeBlocks reports.
        vh.freeBlocks = totalBlocks;
        std::memset(&fork, 0, sizeof(fork));
    }
    api::ILog* GetTreeLog() override { return m_log; }
    const VORN::HfsVolumeHeader* GetTreeVolumeHeader() override { return &vh; }
    // The id is ignored and the same fork is returned for each tree, so one host can hold just one
    // tree file at a time.
    const VORN::HfsForkData* GetTreeFork(uint32_t) override { return &fork; }
    api::status_t TreeForkIo(uint32_t, VORN::CRunList*, bool write, uint64_t offset, void* buffer, uint32_t length,
                             uint32_t* done) override {
        *done = 0;
        // Only this method looks at failWrites; filling and resizing the fork still succeed while
        // it is set.
        if (write && failWrites) return api::ERR_WRITEPROTECTED;
        // A transfer that starts at or past the end succeeds with *done zero, and one that crosses
        // the end is shortened: 4096 bytes at offset 6144 of an 8192-byte file move 2048. Callers
        // have to compare *done with the length they asked for.
        if (offset >= file.size()) return api::OK;
        const uint64_t n = std::min<uint64_t>(length, file.size() - offset);
        if (write) {
            std::memcpy(file.data() + offset, buffer, n);
            writes++;
            if (recordWrites) written.push_back(offset);
        } else {
            // The count is zero-based and goes up for failing reads too: with failReadsAt 2, the
            // first two reads pass and the third and later ones fail. Reads past the end have
            // returned above and are not counted.
            if (reads++ >= failReadsAt) return api::ERR_READ;
            std::memcpy(buffer, file.data() + offset, n);
        }
        *done = uint32_t(n);
        return api::OK;
    }
    api::status_t TreeFillFork(uint32_t, VORN::CRunList*, uint64_t offset, uint64_t length) override {
        // Filling does not enlarge the file, so the resize has to come first.
        if (offset + length > file.size()) return api::ERR_INVALIDARG;
        std::memset(file.data() + offset, 0, length);
        filled += length;
        return api::OK;
    }
    api::status_t TreeResizeFork(uint32_t, VORN::CRunList*, uint64_t newSize, uint32_t) override {
        // newSize is expected to be a multiple of the block size, as the division drops a
        // remainder: 20480 bytes are 5 blocks of 4096.
        const uint64_t blocks = newSize / vh.blockSize;
        // Refused before any state changes, so a failed resize leaves file and fork as they were.
        // With 5 blocks held and 3 free, growing to 8 works and leaves none free, while growing to
        // 9 fails.
        if (blocks > fork.totalBlocks && blocks - fork.totalBlocks > freeBlocks) return api::ERR_FS_NOCLUSTERS;
        if (blocks > fork.totalBlocks) freeBlocks -= blocks - fork.totalBlocks;
        // Fresh space holds garbage until the tree zeroes it.
        file.resize(newSize, 0xA5);
        fork.logicalSize = newSize;
        fork.totalBlocks = uint32_t(blocks);
        resizes++;
        return api::OK;
    }
    uint64_t GetTreeFreeBlocks() override { return freeBlocks; }
    bool SuspendTreeJournal() override { return false; }
    void ResumeTreeJournal(bool) override {}

    VORN::HfsVolumeHeader vh;
    VORN::HfsForkData fork;
    std::vector<uint8_t> file;
    // So large that growth does not run out of space unless a test lowers it.
    uint64_t freeBlocks = ~0ull >> 1;
    uint64_t filled = 0;
    uint32_t writes = 0, resizes = 0;
    bool failWrites = false;
    bool recordWrites = false;
    std::vector<uint64_t> written; // offsets of the writes while recordWrites
    // Reads fail from the failReadsAt-th on.
    uint64_t reads = 0, failReadsAt = ~0ull;

private:
    api::ILog* m_log;
};

// The trees of a real image, read in place through the volume header's
// inline extents. base is the volume's byte offset in the image.
class ImageTreeHost : public VORN::IHfsTreeHost {
public:
    // Failures are reported only through ok, which has to be checked before use: when the header
    // was not read, vh.blockSize stays zero, and TreeForkIo divides by it.
    ImageTreeHost(const std::string& path, uint64_t base, bool writable = false) : m_base(base), m_writable(writable) {
        m_fd = ::open(path.c_str(), writable ? O_RDWR : O_RDONLY);
        if (m_fd < 0) return;
        uint8_t raw[512];
        // The HFS+ volume header lies 1024 bytes into the volume, hence base + 1024 in the image.
        if (::pread(m_fd, raw, 512, off_t(base + 1024)) != 512) return;
        VORN::SwapVolumeHeader(&vh, raw);
        ok = vh.signature == VORN::HFS_SIG_PLUS || vh.signature == VORN::HFS_SIG_X;
    }
    ~ImageTreeHost() {
        if (m_fd >= 0) ::close(m_fd);
    }
    api::ILog* GetTreeLog() override { return nullptr; }
    const VORN::HfsVolumeHeader* GetTreeVolumeHeader() override { return &vh; }
    const VORN::HfsForkData* GetTreeFork(uint32_t id) override {
        switch (id) {
        case VORN::HFS_ID_EXTENTS: return &vh.extentsFile;
        case VORN::HFS_ID_CATALOG: return &vh.catalogFile;
        case VORN::HFS_ID_ATTRIBUTES: return &vh.attributesFile;
        default: return nullptr;
        }
    }
    // Each round maps the current position to one extent and moves at most what is left of it, so
    // a request may span several extents that are apart on disk. With 4096-byte blocks and extents
    // of 2 blocks at 100 and 4 blocks at 300, offset 12288 is file block 3, which lies in block
    // 301, and 12288 bytes remain in that extent.
    api::status_t TreeForkIo(uint32_t id, VORN::CRunList*, bool write, uint64_t offset, void* buffer,
                             uint32_t length, uint32_t* done) override {
        *done = 0;
        if (write && !m_writable) return api::ERR_WRITEPROTECTED;
        const VORN::HfsForkData* f = GetTreeFork(id);
        auto* out = static_cast<uint8_t*>(buffer);
        while (*done < length) {
            const uint64_t pos = offset + *done;
            uint64_t fileBlock = pos / vh.blockSize, start = 0;
            bool mapped = false;
            // start is the file block at which extent x begins, and fileBlock is never below it
            // here. Unused extents with a count of zero therefore match nothing and are passed
            // over.
            for (const auto& x : f->extents) {
                if (fileBlock < start + x.blockCount) {
                    const uint64_t dev = uint64_t(x.startBlock + (fileBlock - start)) * vh.blockSize + pos % vh.blockSize;
                    const uint64_t room = uint64_t(start + x.blockCount) * vh.blockSize - pos;
                    const uint32_t n = uint32_t(std::min<uint64_t>(room, length - *done));
                    const ssize_t moved = write ? ::pwrite(m_fd, out + *done, n, off_t(m_base + dev))
                                                : ::pread(m_fd, out + *done, n, off_t(m_base + dev));
                    // A short transfer is an error as well; *done then still counts the rounds
                    // completed before it.
                    if (moved != ssize_t(n)) return api::ERR_INVALIDARG;
                    *done += n;
                    mapped = true;
                    break;
                }
                start += x.blockCount;
            }
            // Running past the inline extents is not an error: the caller gets OK and a *done
            // smaller than length.
            if (!mapped) return api::OK;
        }
        return api::OK;
    }
    // Filling and resizing are refused even for a writable host, so writes can only replace bytes
    // inside the extents the image already has.
    api::status_t TreeFillFork(uint32_t, VORN::CRunList*, uint64_t, uint64_t) override { return api::ERR_WRITEPROTECTED; }
    api::status_t TreeResizeFork(uint32_t, VORN::CRunList*, uint64_t, uint32_t) override {
        return api::ERR_WRITEPROTECTED;
    }
    uint64_t GetTreeFreeBlocks() override { return vh.freeBlocks; }
    bool SuspendTreeJournal() override { return false; }
    void ResumeTreeJournal(bool) override {}

    VORN::HfsVolumeHeader vh{};
    bool ok = false;

private:
    int m_fd = -1;
    uint64_t m_base;
    bool m_writable;
};

// A volume in memory; writes can be made to fail from a byte offset on,
// reads touching [readFailFrom, readFailTo) fail as a device read error.
class MemDisk : public api::IDeviceRWBlock {
public:
    explicit MemDisk(uint64_t size) : bytes(size, 0) {}
    virtual ~MemDisk() = default;
    bool IsReadOnly() override { return readOnly; }
    uint32_t GetSectorSize() override { return 512; }
    uint64_t GetSize() override { return bytes.size(); }
    api::status_t Discard(const uint64_t*, const uint64_t*, uint32_t) override { return api::ERR_NOTSUPPORTED; }
    api::status_t ReadBytes(const uint64_t* off, void* buf, uint64_t len, uint32_t) override {
        // Testing the offset first keeps the subtraction from wrapping, and no sum is formed that
        // a huge len could overflow. An empty read exactly at the end passes.
        if (*off > bytes.size() || len > bytes.size() - *off) return api::ERR_INVALIDARG;
        // Any overlap with the window fails the whole read. With a window of 4096 to 4608, 512
        // bytes at 3584 end just before it and succeed, while 1024 bytes at 3584 fail.
        if (*off < readFailTo && *off + len > readFailFrom) return api::ERR_READ;
        std::memcpy(buf, bytes.data() + *off, len);
        return api::OK;
    }
    api::status_t WriteBytes(const uint64_t* off, const void* buf, uint64_t len, uint32_t flags) override {
        if (readOnly) return api::ERR_WRITEPROTECTED;
        if (*off > bytes.size() || len > bytes.size() - *off) return api::ERR_INVALIDARG;
        // Unlike for reads, only the start offset decides: with failFrom 8192, a write of 4096
        // bytes at 6144 is stored whole.
        if (*off >= failFrom && *off < failTo) return api::ERR_WRITEPROTECTED;
        // Counted after the refusals above, so syncWrites covers only writes that are stored.
        if (flags & api::RW_FLAG_WRITE_THROUGH) syncWrites++;
        std::memcpy(bytes.data() + *off, buf, len);
        return api::OK;
    }
    api::status_t Flush() override {
        flushes++;
        return api::OK;
    }
    api::status_t IoControl(uint64_t, const void*, uint64_t, void*, uint64_t, uint64_t*) override {
        return api::ERR_NOTSUPPORTED;
    }
    api::status_t Close() override { return api::OK; }
    // Releasing does not free the disk, whose lifetime stays with whoever created it; its bytes
    // can still be inspected afterwards.
    void Release() override {}

    std::vector<uint8_t> bytes;
    bool readOnly = false;
    // With both ends at the maximum the range is empty. Setting failFrom alone makes it reach from
    // there to the end of the disk.
    uint64_t failFrom = ~0ull, failTo = ~0ull;
    uint64_t readFailFrom = ~0ull, readFailTo = ~0ull;
    uint32_t syncWrites = 0, flushes = 0;
};

struct ImageInfo {
    const char* name;
    uint64_t base;
};

// Every HFS+ image of the fixtures with the byte offset of its volume.
inline const ImageInfo kImages[] = {
    {"nps-hfsj-2009.raw", 0},           {"dfvfs-hfsplus.raw", 0},
    {"hdimac-hfsp.raw", 40 * 512},      {"hdimac-hfsx.raw", 40 * 512},
    {"hdimac-hfspj.raw", 40 * 512},     {"hdimac-hfsxj.raw", 40 * 512},
    {"keramics-hfsplus-unicode.img", 40 * 512},
    {"hfsfor-volume.raw", 0},           {"hfsfor-nested.raw", 0},
};

// The volume of a fixture, copied into memory (writes never reach the file).
inline std::unique_ptr<MemDisk> LoadImage(const ImageInfo& img) {
    std::vector<uint8_t> all = testsupport::ReadWhole<std::vector<uint8_t>>(Fixture(img.name));
    // Null means the file is too short to hold a volume header at base, so callers have to test
    // the result.
    if (all.size() < img.base + 2048) return nullptr;
    VORN::HfsVolumeHeader vh{};
    VORN::SwapVolumeHeader(&vh, all.data() + img.base + 1024);
    uint64_t size = uint64_t(vh.totalBlocks) * vh.blockSize;
    // The header's size cuts off whatever follows the volume in the image. If it is zero or larger
    // than the file has left, the rest of the file is taken, which keeps the copy below within
    // bounds.
    if (size == 0 || size > all.size() - img.base) size = all.size() - img.base;
    auto disk = std::make_unique<MemDisk>(size);
    std::memcpy(disk->bytes.data(), all.data() + img.base, size);
    return disk;
}

// The volume written to a scratch file for the outside readers.
// Runs of zeros stay holes: most of a test volume is free space.
inline std::string SaveImage(const std::string& path, const MemDisk& disk) {
    // The failure is recorded without stopping the test, and the path is returned even then.
    if (!testsupport::WriteWhole(path, disk.bytes)) ADD_FAILURE() << "cannot write " << path;
    return path;
}

// What `fls -r -p -f hfsp` lists of an image, the volume's own files left out:
// path -> ('d' or 'r' and so on, catalog id). False when fls refuses the image.
inline bool FlsListing(const std::string& image, std::map<std::string, std::pair<char, uint64_t>>* out,
                       std::string* listing = nullptr) {
    std::string text;
    out->clear();
    // On failure *out is already empty, while *listing keeps its old value.
    if (testsupport::RunCommand("fls -r -p -f hfsp " + testsupport::Quote(image), &text) != 0) return false;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
        // A line such as "r/r 25:\tdir/a.txt" has its colon at index 6: the kind is the first
        // character, the id is the text from index 4 up to the colon, and the path starts two
        // characters after it.
        const size_t colon = line.find(":\t");
        if (line.size() < 5 || colon == std::string::npos) continue;
        const std::string p = line.substr(colon + 2);
        // The rfind calls with position 0 are prefix tests, so the contents of the private folders
        // are dropped along with them, whereas the two journal names have to match whole.
        if (p[0] == '$' || p.rfind("^^^^HFS+ Private Data", 0) == 0 || p.rfind(".HFS+ Private Directory Data", 0) == 0 ||
            p == ".journal" || p == ".journal_info_block")
            continue;
        (*out)[p] = {line[0], std::stoull(line.substr(4, colon - 4))};
    }
    if (listing) *listing = text;
    return true;
}

} // namespace hfstest
