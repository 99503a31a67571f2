// WOF-compressed files put into an mkntfs volume through the ntfs-3g driver
// (a sparse unnamed $DATA, the "WofCompressedData" stream and the WOF
// reparse point): libfsntfs, a reader we did not write, and our attribute
// code both read them back as the original bytes.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/xattr.h>
#include <unistd.h>
#include <regex>
#include <string>
#include <vector>
#include "capture_log.h"
#include "codec_test_util.h"
#include "core/memmgr.h"
#include "fslib/ntfsattr.h"
#include "fslib/ntfsfile.h"
#include "ntfs_test_util.h"
#include "wof_test_util.h"

namespace {

using namespace VORN;
using ntfstest::Bytes;
using testsupport::Quote;
using testsupport::RunCommand;

// A python that has libfsntfs's bindings, or none.
std::string FsntfsPython() {
    // The first interpreter whose bare import exits with 0 is taken, so the one on PATH comes
    // before /usr/bin/python3.
    for (const char* python : {"python3", "/usr/bin/python3"})
        if (RunCommand(std::string(python) + " -c 'import pyfsntfs' 2>/dev/null") == 0) return python;
    return {};
}

// The destructor runs on each way out of the scope, a failed ASSERT or a skip included, since
// those return from the test body. The mount is thus gone before the temporary directory, declared
// earlier, is destroyed.
struct Unmount {
    std::string mnt;
    ~Unmount() {
        if (!mnt.empty()) RunCommand("umount " + Quote(mnt));
    }
};

// The 24 bytes of WOF reparse data: file provider, algorithm.
Bytes Reparse(uint32_t algorithm) {
    // The tag is at 0 and at 4 the length of what follows the 8-byte header (24 - 8 = 16); then
    // come version and provider, then the provider's own version and the algorithm. Bytes 6 and 7
    // stay zero.
    Bytes r(24, 0);
    NtfsPut32(r.data(), 0x80000017);
    NtfsPut16(r.data() + 4, 16);
    NtfsPut32(r.data() + 8, 1);
    NtfsPut32(r.data() + 12, 2);
    NtfsPut32(r.data() + 16, 1);
    NtfsPut32(r.data() + 20, algorithm);
    return r;
}

TEST(NtfsWofImage, FilesReadEqualThroughLibfsntfsAndOurs) {
    for (const char* tool : {"mkntfs", "ntfs-3g", "ntfsls", "wimlib-imagex"})
        if (!testsupport::HaveTool(tool)) GTEST_SKIP() << tool << " is not installed";
    const std::string python = FsntfsPython();
    if (python.empty()) GTEST_SKIP() << "python3-libfsntfs is not installed";
    testsupport::TempDir dir;
    const std::string path = dir / "wof.img", mnt = dir / "mnt";
    ASSERT_TRUE(testsupport::MakeImage(path, 16u << 20));
    ASSERT_EQ(RunCommand("mkntfs -F -f -q -c 4096 " + Quote(path)), 0);
    ASSERT_EQ(RunCommand("mkdir -p " + Quote(mnt)), 0);
    // The algorithm numbers don't follow the chunk size: LZX sits at 1 among the XPRESS variants.
    // Each row must pair the two correctly, as the stream is made with chunk while the reparse
    // point records only algorithm.
    const struct {
        const char* name;
        const char* compress;
        uint32_t chunk, algorithm;
    } cases[] = {{"x4", "XPRESS", 4096, 0}, {"lzx", "LZX", 32768, 1}, {"x8", "XPRESS", 8192, 2},
                 {"x16", "XPRESS", 16384, 3}};
    std::vector<Bytes> data;
    {
        // With this option the driver takes name:stream in a path as a named stream, which the
        // WofCompressedData write below depends on.
        if (RunCommand("ntfs-3g -o streams_interface=windows " + Quote(path) + " " + Quote(mnt)) != 0)
            GTEST_SKIP() << "no FUSE mount here";
        Unmount guard{mnt};
        uint32_t seed = 20;
        for (const auto& c : cases) {
            // Compressible text, then noise that the encoder keeps as is.
            Bytes d = codectest::ExecutableLike(150000 + 777 * seed, seed);
            // Text and noise share a seed, and the increment here moves on to the next case. For
            // x4 that is 165540 + 5330 = 170870 bytes: 41 chunks of 4096 and a last one of 2934.
            const Bytes noise = codectest::RandomBytes(c.chunk + 1234, seed++);
            d.insert(d.end(), noise.begin(), noise.end());
            const Bytes stream = woftest::Stream(d, c.compress, c.chunk);
            ASSERT_FALSE(stream.empty()) << c.name;
            // The data itself stays sparse: only its last byte is written (and
            // differs), which makes the whole size initialized.
            const std::string file = mnt + "/" + c.name;
            const int fd = ::open(file.c_str(), O_CREAT | O_WRONLY, 0644);
            ASSERT_GE(fd, 0) << c.name;
            // With the byte flipped, a reader that hands back the sparse data instead of unpacking
            // the stream can't match the original.
            const uint8_t last = uint8_t(d.back() ^ 0xFF);
            EXPECT_EQ(::pwrite(fd, &last, 1, off_t(d.size() - 1)), 1);
            ::close(fd);
            codectest::WriteFile(file + ":WofCompressedData", stream);
            const Bytes reparse = Reparse(c.algorithm);
            ASSERT_EQ(::setxattr(file.c_str(), "system.ntfs_reparse_data", reparse.data(), reparse.size(), 0), 0);
            data.push_back(d);
        }
    }
    // libfsntfs's view.
    std::string script = "import pyfsntfs\nv = pyfsntfs.volume()\nv.open('" + path + "')\n";
    // Four backslashes here are two in the script and one in the path Python passes on. A single
    // one in the script would make '\x4' a malformed escape.
    for (const auto& c : cases)
        script += std::string("open('") + (dir / c.name) + ".theirs', 'wb').write(v.get_file_entry_by_path('\\\\" +
                  c.name + "').read())\n";
    codectest::WriteFile(dir / "read.py", Bytes(script.begin(), script.end()));
    ASSERT_EQ(RunCommand(python + " " + Quote(dir / "read.py")), 0);
    // Ours: the algorithm as the reparse point records it.
    std::string listing;
    ASSERT_EQ(RunCommand("ntfsls -i " + Quote(path), &listing), 0);
    core::TMemMgr mm(nullptr, 0);
    testsupport::CapturedLog cap("ntfs", 0x7);
    ntfstest::ImageDevice dev(path);
    ntfstest::TestVolume vol(&mm, &cap.log);
    ASSERT_EQ(vol.Attach(&dev), api::OK);
    ASSERT_EQ(vol.OpenImage(), api::OK);
    for (size_t i = 0; i < data.size(); ++i) {
        const char* name = cases[i].name;
        EXPECT_EQ(codectest::ReadFile(dir / (std::string(name) + ".theirs")), data[i]) << name;
        std::smatch m;
        // The whitespace before the name and the newline after it hold the match to the full name;
        // the digits in front are the file's record number.
        ASSERT_TRUE(std::regex_search(listing, m, std::regex("(\\d+)\\s+" + std::string(name) + "\n"))) << name;
        CFileRecord file(&mm, &vol);
        ASSERT_EQ(file.Load(uint32_t(std::stoul(m[1]))), api::OK) << name;
        const uint8_t* rp = file.GetBase()->FindAttribute(nullptr, 0xC0, nullptr, 0, nullptr);
        ASSERT_TRUE(rp && !rp[NTFS_AH_NONRESIDENT]) << name;
        const uint8_t* value = rp + NtfsGet16(rp + NTFS_AH_VALUE_OFFSET);
        ASSERT_EQ(NtfsGet32(value), 0x80000017u) << name;
        // The algorithm is stored one higher, from bit 8 up, so 0 (x4) still sets a bit: it gives
        // 0x100, and 3 (x16) gives 0x400.
        file.SetStateFlags(uint64_t{NtfsGet32(value + 20) + 1} << 8, 0);
        CAttribute* a = nullptr;
        ASSERT_EQ(file.OpenAttribute(&a, 0x80, nullptr, 0, nullptr, false), api::OK) << name;
        EXPECT_EQ(ntfstest::ReadAll(*a, 0, data[i].size()), data[i]) << name;
        Bytes pieces;
        // 10000 is no multiple of a chunk size, so later reads start inside chunks. For x4 the
        // last one starts at 170000 and must give just the 870 bytes left.
        for (uint64_t at = 0; at < data[i].size(); at += 10000) {
            const Bytes p = ntfstest::ReadAll(*a, at, 10000);
            pieces.insert(pieces.end(), p.begin(), p.end());
        }
        EXPECT_EQ(pieces, data[i]) << name;
    }
}

} // namespace
