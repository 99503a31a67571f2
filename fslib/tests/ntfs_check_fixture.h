// The NTFS checker's test fixture: runs of CheckVolume on an image in
// memory (counting writes), an mkntfs volume with a few files copied in by
// ntfscp, record edits through the fixups, and the found / repaired / clean
// again sequence with the outside tools' verdicts.
#pragma once
#include <gtest/gtest.h>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <memory>
#include <string>
#include <vector>
#include "core/memmgr.h"
#include "core/strings.h"
#include "fslib/fsutil.h"
#include "fslib/maintenance.h"
#include "fslib/ntfscheck.h"
#include "maint_test_util.h"
#include "ntfs_check_run.h"
#include "ntfs_fixture_images.h"
#include "ntfs_test_util.h"
#include "rawdisk.h"

namespace ntfscheck {

using namespace VORN;
using ntfstest::Bytes;
using ntfstest::CheckRun;
using ntfstest::FixedTime;
using ntfstest::RunCheck;
using ntfstest::Tool;

// Two neighbouring byte ranges change places: [first, second) and
// [second, second + secondLength).
inline void SwapNeighbours(uint8_t* first, uint8_t* second, size_t secondLength) {
    // Both ranges are copied first because they may differ in length and the writes overlap the
    // old contents. With 24 and 16 bytes, the second range lands at first and the first one at
    // first + 16.
    Bytes a(first, second), b(second, second + secondLength);
    std::memcpy(first, b.data(), b.size());
    std::memcpy(first + b.size(), a.data(), a.size());
}

// The volume exists twice: the checker works on dev in memory, while the outside tools, and so Md5
// and RecordOf, read the file at path. Edits in memory reach the tools only after Save.
class NtfsCheck : public ntfstest::CheckImage {
protected:
    void SetUp() override {
        // Skipping in SetUp keeps the test body from running, so it never meets an unset dev.
        for (const char* tool : {"mkntfs", "ntfscp", "ntfsfix", "ntfscat", "ntfsls", "fls"})
            if (!testsupport::HaveTool(tool)) GTEST_SKIP() << tool << " is not installed";
        path = dir / "check.img";
        ASSERT_TRUE(testsupport::MakeImage(path, 24u << 20));
        ASSERT_EQ(testsupport::RunCommand("mkntfs -F -f -q -c 4096 " + testsupport::Quote(path) + " >/dev/null 2>&1"), 0);
        // Files: a resident one and three with clusters.
        const std::pair<const char*, std::string> files[] = {
            {"small.txt", "hello"}, {"a.bin", Pattern(20000, 'a')}, {"b.bin", Pattern(9000, 'b')}, {"c.bin", Pattern(70000, 'c')}};
        for (const auto& [name, data] : files) {
            const std::string src = dir / name;
            // The temporary stream is closed at the end of this statement, so the data is on file
            // before ntfscp reads it.
            std::ofstream(src, std::ios::binary) << data;
            ASSERT_EQ(testsupport::RunCommand("ntfscp -f " + testsupport::Quote(path) + " " + testsupport::Quote(src) + " /" +
                                              name + " >/dev/null 2>&1"),
                      0);
            // Taken before a test plants any damage; ExpectContents compares against these sums.
            md5[name] = Md5(name);
        }
        // Loading has to follow the copies, or the image in memory would lack the files.
        Load();
    }
    static std::string Pattern(size_t n, char seed) {
        std::string s(n, 0);
        // The text repeats every 13 bytes, as i = 13 gives 92 % 23 = 0 again. Since 4096 is one
        // more than a multiple of 13, neighbouring clusters differ and mixing them up changes the
        // checksum.
        for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>(seed + (i * 7 + i / 13) % 23);
        return s;
    }
    std::string Md5(const std::string& name) {
        return Tool("ntfscat -f " + testsupport::Quote(path) + " /" + name + " | md5sum");
    }
    uint32_t RecordOf(const std::string& name) {
        const std::string out = Tool("ntfsls -i " + testsupport::Quote(path));
        // Takes the first line containing name and reads the number at its start. The match is by
        // substring, and 0 means not found.
        for (size_t at = 0; (at = out.find(name, at)) != std::string::npos; ++at) {
            size_t start = out.rfind('\n', at);
            start = start == std::string::npos ? 0 : start + 1;
            return static_cast<uint32_t>(std::stoul(out.substr(start)));
        }
        return 0;
    }
    // Changes a record in the image through its fixups.
    void EditRecord(uint32_t n, const std::function<void(uint8_t*)>& edit) {
        uint8_t* r = Image() + RecordOffset(n);
        // On disk the last two bytes of each 512-byte sector hold the update sequence number, so
        // the real bytes are put back for the edit and the fixups applied again afterwards.
        ASSERT_TRUE(ntfstest::UndoFixup(r, 1024));
        edit(r);
        ASSERT_TRUE(ntfstest::ApplyFixup(r, 1024));
    }
    uint8_t* FindAttr(uint8_t* r, uint32_t type) {
        // Expects a record with its fixups undone. The walk starts at the offset stored at byte 20
        // and advances by each attribute's length; the zero-length test below prevents an endless
        // loop.
        for (uint32_t at = NtfsGet16(r + 20); at + 8 <= 1024 && NtfsGet32(r + at) != 0xFFFFFFFF; at += NtfsGet32(r + at + 4)) {
            if (NtfsGet32(r + at) == type) return r + at;
            if (NtfsGet32(r + at + 4) == 0) break;
        }
        return nullptr;
    }
    // Byte of $Bitmap (or of the $MFT bitmap) holding a bit: the first run of the attribute.
    uint8_t* BitmapByte(uint32_t record, uint32_t type, uint64_t bit) {
        uint8_t* r = Image() + RecordOffset(record);
        // The fixups are undone on a copy, so the image stays as it is; the pointer returned leads
        // into the image itself, ready for editing.
        Bytes copy(r, r + 1024);
        EXPECT_TRUE(ntfstest::UndoFixup(copy.data(), 1024));
        const uint8_t* h = FindAttr(copy.data(), type);
        if (!h || !h[8]) return nullptr;
        const uint8_t* p = h + NtfsGet16(h + 32);
        // The run's first byte holds two sizes: 0x21 means one length byte, then two cluster
        // bytes, low byte first. The first run counts from cluster 0, so its value is used
        // directly.
        const uint32_t lengthBytes = p[0] & 15, lcnBytes = p[0] >> 4;
        uint64_t lcn = 0;
        for (uint32_t i = 0; i < lcnBytes; ++i) lcn |= uint64_t{p[1 + lengthBytes + i]} << (8 * i);
        return Image() + lcn * ClusterSize() + bit / 8;
    }
    void ExpectFound(const std::string& text) {
        // The read-only run has to come first, because the repair changes dev; it must report the
        // damage without writing.
        auto ro = RunCheck(dev.get(), false);
        EXPECT_EQ(ro->status, api::OK) << ro->Lines();
        EXPECT_EQ(ro->result.status, FS_CHECK_ERRORS) << ro->Lines();
        EXPECT_TRUE(ro->Has(text)) << text << "\n" << ro->Lines();
        EXPECT_EQ(ro->writes, 0u);
        auto fix = RunCheck(dev.get(), true);
        EXPECT_EQ(fix->status, api::OK) << fix->Lines();
        EXPECT_EQ(fix->result.status, FS_CHECK_REPAIRED) << fix->Lines();
        EXPECT_TRUE(fix->Has(text)) << fix->Lines();
        auto again = RunCheck(dev.get(), false);
        EXPECT_EQ(again->result.status, FS_CHECK_CLEAN) << again->Lines();
        // Puts the repaired image on file, which is what ntfsfix and fls then judge.
        Save();
        int rc = 0;
        const std::string out = Tool("ntfsfix -n " + testsupport::Quote(path), &rc);
        EXPECT_EQ(rc, 0) << out;
        EXPECT_EQ(Tool("fls -r " + testsupport::Quote(path) + " >/dev/null; echo $?"), "0\n");
    }
    void ExpectContents(const std::vector<std::string>& names) {
        // Reads the file at path, so the image must have been saved, as ExpectFound does. The
        // names have to be among those copied in by SetUp.
        for (const auto& n : names) EXPECT_EQ(Md5(n), md5[n]) << n;
    }

    std::map<std::string, std::string> md5;
};

} // namespace ntfscheck
