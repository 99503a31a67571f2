// Damaged copies of small ext volumes for the checker's repair tests: inode
// and directory-block edits, and the outside views (fls, icat, the kernel's
// read-only mount) a repair is compared with.
#pragma once
#include <algorithm>
#include <functional>
#include <sstream>
#include <string>
#include <vector>
#include "extkernel.h"
#include "extlib_check_util.h"
#include "extlib_test_util.h"
#include "fslib/e2fs_dir.h"

namespace extlib {

using exttest::ImageDevice;
using VORN::ExtFS2::ExtGet;
namespace Ext = VORN::ExtFS2;

inline bool Contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

inline uint32_t InodeOf(const std::string& image, const char* path) {
    ImageDevice dev(image, false);
    Handle h(&dev, 0);
    uint32_t ino = 0;
    EXPECT_EQ(e2fs_resolve_path(h.v, 2, 2, path, &ino), 0) << path;
    return ino;
}

inline uint32_t InodeField(const std::string& image, uint32_t ino, uint32_t offset) {
    ImageDevice dev(image, false);
    Handle h(&dev, 0);
    e2fs_icache_entry* e = h.v->icache->handler(ino);
    const uint32_t value = e ? ExtGet<uint32_t>(e->inode, offset) : 0;
    if (e) (void)h.v->icache->release(ino);
    return value;
}

// Rewrites the first block of a directory through a writable handle.
inline void EditDirBlock(const std::string& image, uint32_t dirIno, const std::function<void(uint8_t*, uint32_t)>& edit) {
    const uint32_t block = InodeField(image, dirIno, Ext::EXT_I_BLOCK);
    ImageDevice dev(image, true);
    Handle h(&dev, E2FS_VOL_WRITABLE);
    ASSERT_EQ(h.rc, 0);
    std::vector<uint8_t> buf(h.v->block_size);
    ASSERT_EQ(io_read(h.v->channel, block, 1, buf.data()), 0);
    edit(buf.data(), h.v->block_size);
    ASSERT_EQ(io_write(h.v->channel, block, 1, buf.data()), 0);
    ASSERT_EQ(h.Close(), 0);
}

// The entry of a name in a block, or null.
inline e2fs_dir_entry* FindEntry(uint8_t* block, uint32_t bs, const std::string& name) {
    for (uint32_t off = 0; off + 8 <= bs;) {
        auto* e = reinterpret_cast<e2fs_dir_entry*>(block + off);
        if (e->rec_len < 8) return nullptr;
        if (e->inode && e->name_len == name.size() && std::memcmp(e->name, name.data(), name.size()) == 0) return e;
        off += e->rec_len;
    }
    return nullptr;
}

inline std::string Icat(const std::string& image, uint32_t ino) {
    std::string out;
    EXPECT_TRUE(exttest::Icat(image, ino, &out)) << ino;
    return out;
}

// The names fls finds allocated (deleted entries and orphans left out).
inline std::string Fls(const std::string& image) {
    std::string out, kept, line;
    EXPECT_EQ(RunCommand("fls -r -p " + Quote(image), &out), 0);
    std::istringstream in(out);
    while (std::getline(in, line))
        if (!Contains(line, " * ") && !Contains(line, "$OrphanFiles")) kept += line + "\n";
    return kept;
}

// Drops the lines of a listing (fls or md5sum) that end in `path`.
inline std::string Without(const std::string& listing, const std::string& path) {
    std::istringstream in(listing);
    std::string line, kept;
    while (std::getline(in, line)) {
        const bool names = line.size() > path.size() &&
                           line.compare(line.size() - path.size(), std::string::npos, path) == 0 &&
                           (line[line.size() - path.size() - 1] == '\t' || line[line.size() - path.size() - 1] == ' ');
        if (!names) kept += line + "\n";
    }
    return kept;
}

// What the kernel reads: every file with its checksum, from a read-only mount; no error in its log.
inline std::string KernelView(const std::string& image, const std::string& mnt) {
    const uint64_t from = testsupport::KernelLogLines();
    testsupport::KernelMount mount(image, mnt, "ro");
    EXPECT_TRUE(mount.Ok()) << "the kernel refuses " << image;
    if (!mount.Ok()) return {};
    std::string sums;
    EXPECT_EQ(RunCommand("cd " + Quote(mnt) + " && find . -type f -exec md5sum {} + | sort", &sums), 0);
    mount.Unmount();
    const auto errors = testsupport::KernelErrors(mount.Name(), from);
    EXPECT_TRUE(errors.empty()) << errors.front();
    return sums;
}

class ExtRepairCheck : public extcheck::ExtCheck {
protected:
    // Check-only finds `findings` and writes nothing; the repair changes the
    // volume; a second check-only run finds it clean.
    // `later` are findings only a repair reaches (after an earlier yes).
    void FindRepairAndRecheck(const std::string& image, const std::vector<std::string>& findings,
                              const std::vector<std::string>& later = {}) {
        std::string before, after;
        RunCommand("md5sum < " + Quote(image), &before);
        (void)Check(image, false);
        RunCommand("md5sum < " + Quote(image), &after);
        EXPECT_EQ(before, after) << "a check-only run writes nothing";
        for (const std::string& f : findings) EXPECT_TRUE(Has(f)) << f << "\n" << Printed();
        for (const std::string& f : later) EXPECT_FALSE(Has(f)) << f << "\n" << Printed();
        ASSERT_EQ(Check(image, true), api::OK) << Printed();
        EXPECT_EQ(result.status, VORN::FS_CHECK_REPAIRED) << Printed();
        for (const std::string& f : findings) EXPECT_TRUE(Has(f)) << f << "\n" << Printed();
        for (const std::string& f : later) EXPECT_TRUE(Has(f)) << f << "\n" << Printed();
        repairText = Printed();
        ASSERT_EQ(Check(image, false), api::OK) << Printed();
        EXPECT_EQ(result.status, VORN::FS_CHECK_CLEAN) << "the repaired volume checks clean\n" << Printed();
    }
    std::string repairText;
};

// The text's lines in sorted order: listings compared whatever order they came in.
inline std::string SortedLines(const std::string& text) {
    std::istringstream in(text);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    std::sort(lines.begin(), lines.end());
    std::string out;
    for (const std::string& l : lines) out += l + "\n";
    return out;
}

} // namespace extlib
