/*
 * Checks the POSIX block device against image files, a FIFO, a private device tree and, when run
 * as root, loop devices. Each test builds a Job, whose registry supplies the memory manager and
 * log, opens a device through it, and compares statuses, bytes and captured log lines with what is
 * expected. Devices have to be released before their Job ends, because the Job's destructor
 * destroys the registry and then requires that no memory is left allocated. The enumeration test
 * also switches the process-wide path root, which has to be put back before other tests run.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>
#include <algorithm>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>
#include "api/interface.h"
#include "capture_log.h"
#include "core/memmgr.h"
#include "platform/paths.h"
#include "rawdisk.h"
#include "rwmgm/posixrwblock.h"

namespace {

using testsupport::Quote;
using testsupport::RunCommand;
using testsupport::TempDir;

// A job: memory manager, captured log and the registry that holds both.
struct Job {
    // The name given to the log here is the one Lines() searches for, so the two must change
    // together.
    Job() : cap("posixtests", 0xFF) {
        reg = api::CreateUInterface(&mm);
        (void)reg->SetInterface(api::IID_MEMORY_MANAGER, static_cast<api::IMemoryManager*>(&mm));
        (void)reg->SetInterface(api::IID_LOG, static_cast<api::ILog*>(&cap.log));
    }
    // The registry goes first because it was created from mm. Whatever is still counted after that
    // was leaked by the test or the device, for example through a missing Release.
    ~Job() {
        reg->Destroy();
        api::MemoryStats s{};
        (void)mm.GetStats(&s);
        EXPECT_EQ(s.currentBytes, 0u) << "memory left allocated";
    }
    // The device is returned even when the open is expected to fail, so tests can check how an
    // unopened device behaves. The caller must release it in either case.
    rwmgm::PosixRWBlock* Open(const std::string& path, uint32_t flags = 0, api::status_t want = api::OK) {
        rwmgm::PosixRWBlock* dev = rwmgm::PosixRWBlock::Create(reg);
        EXPECT_NE(dev, nullptr);
        EXPECT_EQ(dev->Open(path.c_str(), flags), want);
        return dev;
    }
    // The text of every captured line (what follows the name and its comma).
    std::vector<std::string> Lines() const {
        std::vector<std::string> out;
        for (const std::string& l : cap.stream.lines) {
            size_t p = l.find(",posixtests,");
            // The marker \",posixtests,\" is 12 characters long, and one more character is cut off
            // the end of the line. With a line of 40 characters and the marker at 20, the text is
            // the 7 characters from 32 to 38.
            if (p != std::string::npos) out.push_back(l.substr(p + 12, l.size() - p - 13));
        }
        return out;
    }
    // Matches any part of a line, so a message can be given without its variable remainder.
    // Leading spaces in the text still have to be present in the log.
    bool HasLine(const std::string& text) const {
        for (const std::string& l : Lines())
            if (l.find(text) != std::string::npos) return true;
        return false;
    }
    core::TMemMgr mm{nullptr, 0};
    testsupport::CapturedLog cap;
    api::UInterface* reg = nullptr;
};

std::string WriteFile(const TempDir& dir, const std::string& name, const std::string& content) {
    const std::string path = dir / name;
    // The stream is a temporary that is closed at the end of this statement, so the content is in
    // the file before the path is returned.
    std::ofstream(path, std::ios::binary) << content;
    return path;
}

// The bytes start 3, 10, 17 and repeat after 256. Since 7 is odd, data shifted by any distance
// that is not a multiple of 256 compares as different.
std::string Pattern(size_t n) {
    std::string s(n, '\0');
    for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>(i * 7 + 3);
    return s;
}

TEST(PosixRWBlock, ImageFileReadsAndWritesAtByteOffsets) {
    TempDir dir;
    // 10000 is not a multiple of 512, so the size check below shows that the length is not rounded
    // to sectors.
    const std::string content = Pattern(10000);
    const std::string path = WriteFile(dir, "disk.img", content);
    Job job;
    rwmgm::PosixRWBlock* dev = job.Open(path);
    EXPECT_TRUE(job.HasLine("      Open rw-block for device:\"" + path + "\""));
    EXPECT_FALSE(dev->IsReadOnly());
    EXPECT_EQ(dev->GetSize(), 10000u);
    EXPECT_EQ(dev->GetSectorSize(), 512u);

    char buf[300];
    // Neither the offset nor the length is a multiple of the sector size, so transfers must work
    // on plain bytes.
    const uint64_t odd = 4097;
    ASSERT_EQ(dev->ReadBytes(&odd, buf, 300, 0), api::OK);
    EXPECT_EQ(std::string(buf, 300), content.substr(4097, 300));
    EXPECT_EQ(odd, 4097u); // the offset is not moved

    const char data[] = "written at three";
    const uint64_t at = 3;
    // sizeof includes the terminating zero, so 17 bytes are written, at 3 to 19.
    ASSERT_EQ(dev->WriteBytes(&at, data, sizeof(data), 0), api::OK);
    // Zeros replace the caller's buffer under the zero flag.
    const uint64_t zat = 9000;
    ASSERT_EQ(dev->WriteBytes(&zat, data, sizeof(data), api::RW_FLAG_ZERO), api::OK);
    const uint64_t zat2 = 9500;
    // With the zero flag the buffer is not needed at all, so null is accepted.
    ASSERT_EQ(dev->WriteBytes(&zat2, nullptr, 10, api::RW_FLAG_ZERO), api::OK);
    EXPECT_EQ(dev->Flush(), api::OK);

    // Ends: exactly to the size succeeds, one byte more fails; zero length and
    // prefetch succeed anywhere.
    struct Case {
        uint64_t offset;
        uint64_t length;
        uint32_t flags;
        // False passes a null buffer, which is an error for a plain read but accepted for a
        // prefetch.
        bool withBuffer;
        api::status_t read;
    } cases[] = {
        {9700, 300, 0, true, api::OK},
        {9701, 300, 0, true, api::ERR_INVALIDARG},
        {~0ull - 10, 300, 0, true, api::ERR_INVALIDARG}, // offset + length wraps
        {20000, 0, 0, true, api::OK},
        {0, 10, 0, false, api::ERR_INVALIDARG},
        {1ull << 40, 4096, api::RW_FLAG_PREFETCH, false, api::OK},
    };
    // The wrapping row adds 300 to 2^64 - 11, which gives 289 in 64 bits. A check on the bare sum
    // would take that for a valid end inside the 10000 bytes.
    for (const Case& c : cases) {
        EXPECT_EQ(dev->ReadBytes(&c.offset, c.withBuffer ? buf : nullptr, c.length, c.flags), c.read)
            << c.offset << "+" << c.length;
    }
    // Writes obey the same end: 9701 + 300 is one byte too far and must be refused, not grow the
    // file.
    EXPECT_EQ(dev->WriteBytes(&cases[1].offset, buf, 300, 0), api::ERR_INVALIDARG);
    EXPECT_EQ(dev->WriteBytes(&at, nullptr, 10, 0), api::ERR_INVALIDARG); // no buffer, no zero flag
    EXPECT_EQ(dev->WriteBytes(&cases[3].offset, buf, 0, 0), api::OK);

    // Discard is refused and changes nothing.
    const uint64_t dlen = 100;
    EXPECT_EQ(dev->Discard(&at, &dlen, 0), api::ERR_NOTSUPPORTED);
    dev->Release();

    std::ifstream in(path, std::ios::binary);
    std::string now((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // Replays the three accepted writes on the original content, each replacement keeping the
    // length. Comparing the whole file shows that the refused write and discard changed nothing.
    std::string want = content;
    want.replace(3, sizeof(data), std::string(data, sizeof(data)));
    want.replace(9000, sizeof(data), std::string(sizeof(data), '\0'));
    want.replace(9500, 10, std::string(10, '\0'));
    EXPECT_EQ(now, want);
}

// Covers the queries the device answers and the codes it refuses, including too small outputs and
// what happens to the returned count.
TEST(PosixRWBlock, ControlCodes) {
    TempDir dir;
    const std::string path = WriteFile(dir, "disk.img", Pattern(4096));
    Job job;
    rwmgm::PosixRWBlock* dev = job.Open(path);

    uint8_t cached = 0xFF;
    // 77 is a marker that no call here would produce, so the check below can tell an untouched
    // count from one set to 0 or 1.
    uint64_t returned = 77;
    EXPECT_EQ(dev->IoControl(api::RWIOCTL_IS_CACHED, nullptr, 0, nullptr, 1, &returned), api::ERR_INVALIDARG);
    EXPECT_EQ(dev->IoControl(api::RWIOCTL_IS_CACHED, nullptr, 0, &cached, 0, &returned), api::ERR_INVALIDARG);
    EXPECT_EQ(dev->IoControl(api::RWIOCTL_IS_CACHED, nullptr, 0, &cached, 1, &returned), api::OK);
    EXPECT_EQ(cached, 0);
    EXPECT_EQ(returned, 77u); // not set

    // pread and pwrite: the device vouches for parallel transfers with its own address.
    api::IDeviceRWBlock* self = nullptr;
    // Four bytes cannot hold a 64-bit pointer, so the call must fail instead of writing part of an
    // address.
    EXPECT_EQ(dev->IoControl(api::RWIOCTL_PARALLEL_TRANSFERS, nullptr, 0, &self, 4, &returned), api::ERR_INVALIDARG);
    EXPECT_EQ(dev->IoControl(api::RWIOCTL_PARALLEL_TRANSFERS, nullptr, 0, &self, sizeof(self), &returned), api::OK);
    // The cast matters: the answer is the address of the interface, which need not equal that of
    // the whole object.
    EXPECT_EQ(self, static_cast<api::IDeviceRWBlock*>(dev));
    EXPECT_EQ(returned, sizeof(self));

    uint8_t raw[200];
    // The fill lets the checks below tell bytes the device wrote as zero from bytes it never
    // touched.
    std::memset(raw, 0xCC, sizeof(raw));
    struct {
        uint64_t size;
        // 159 is one byte short of the geometry and 160 just fits. A larger buffer is accepted
        // too, and the count still says 160. The failing sizes come first, while raw still holds
        // nothing but the fill.
        api::status_t want;
    } sizes[] = {{100, api::ERR_BUFFERTOOSMALL}, {159, api::ERR_BUFFERTOOSMALL}, {160, api::OK}, {200, api::OK}};
    for (const auto& s : sizes) {
        returned = 0;
        EXPECT_EQ(dev->IoControl(api::RWIOCTL_GET_GEOMETRY, nullptr, 0, raw, s.size, &returned), s.want) << s.size;
        EXPECT_EQ(returned, s.want == api::OK ? 160u : 0u);
        if (s.want != api::OK) {
            EXPECT_EQ(raw[0], 0xCC); // nothing written
        }
    }
    EXPECT_EQ(dev->IoControl(api::RWIOCTL_GET_GEOMETRY, nullptr, 0, nullptr, 160, &returned), api::ERR_INVALIDARG);
    api::RWBlockGeometry g;
    // raw is only a byte array, so the structure is copied out instead of being read through a
    // cast pointer.
    std::memcpy(&g, raw, sizeof(g));
    EXPECT_EQ(g.TracksPerCylinder, 4u);
    EXPECT_EQ(g.SectorsPerTrack, 63u);
    EXPECT_EQ(g.Cylinders, 0u);
    EXPECT_EQ(g.BytesPerSector, 0u);
    EXPECT_EQ(g.TotalSectors, 0u);
    EXPECT_EQ(g.DiskNumber, 0u);
    // Bytes 12 to 19 are left out, since the geometry is not all zero: the track and sector counts
    // are 4 and 63.
    for (int i = 0; i < 152; ++i)
        if (i < 12 || i >= 20) {
            EXPECT_EQ(raw[i], 0) << i;
        }
    // The count of 160 includes bytes 156 to 159 although they keep the fill, so a caller cannot
    // rely on them being cleared.
    for (int i = 156; i < 200; ++i) EXPECT_EQ(raw[i], 0xCC) << i; // last reserved bytes untouched

    for (uint64_t code : {1ull, 2ull, 3ull, 512ull, 514ull, 516ull})
        EXPECT_EQ(dev->IoControl(code, nullptr, 0, raw, sizeof(raw), &returned), api::ERR_NOTSUPPORTED) << code;
    dev->Release();
}

TEST(PosixRWBlock, FailuresAndTheirMessages) {
    TempDir dir;
    const std::string path = WriteFile(dir, "disk.img", Pattern(8192));
    Job job;

    // Missing node.
    rwmgm::PosixRWBlock* missing = job.Open(dir / "nothing", 0, api::ERR_INVALIDARG);
    EXPECT_TRUE(job.HasLine("Can't open \"" + (dir / "nothing") + "\" ( linux error: No such file or directory )"));
    // An unopened device still has to answer calls with an error, not crash.
    const uint64_t zero = 0;
    char buf[16];
    EXPECT_EQ(missing->ReadBytes(&zero, buf, 16, 0), api::ERR_INVALIDARG);
    missing->Release();

    // A read-only device refuses writes through its descriptor.
    rwmgm::PosixRWBlock* ro = job.Open(path, rwmgm::OPEN_READONLY);
    EXPECT_TRUE(ro->IsReadOnly());
    // 0x1234 + 16 lies well inside the 8192 bytes, so the range check passes and the failure comes
    // from the write itself. The message prints offset and length in hexadecimal, 16 as 0x10.
    const uint64_t at = 0x1234;
    EXPECT_EQ(ro->WriteBytes(&at, buf, 16, 0), api::ERR_WRITE);
    EXPECT_TRUE(job.HasLine("Write error: offset: 0x1234 Num: 0x10."));
    ro->Release();

    // The medium shrinks under the device: a short read.
    rwmgm::PosixRWBlock* dev = job.Open(path);
    // The file is cut only after the open, when the device already knows a size of 8192. Offset
    // 0x1800 is 6144, inside that size but past the new end, so the read passes the range check
    // and then finds no data.
    ASSERT_EQ(::truncate(path.c_str(), 4096), 0);
    const uint64_t late = 0x1800;
    EXPECT_EQ(dev->ReadBytes(&late, buf, 16, 0), api::ERR_READ);
    EXPECT_TRUE(job.HasLine("Read error: offset: 0x1800 Num: 0x10."));

    // After Close every transfer is refused; Close twice is harmless.
    EXPECT_EQ(dev->Close(), api::OK);
    EXPECT_EQ(dev->Close(), api::OK);
    EXPECT_EQ(dev->ReadBytes(&zero, buf, 16, 0), api::ERR_INVALIDARG);
    EXPECT_EQ(dev->WriteBytes(&zero, buf, 16, 0), api::ERR_INVALIDARG);
    dev->Release();
}

// A FIFO opens but has no length. The device must report size 0 with the default sector size, and
// then treat each transfer of one byte or more as past the end.
TEST(PosixRWBlock, NodeWithoutMediumHasSizeZero) {
    TempDir dir;
    const std::string fifo = dir / "pipe";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    Job job;
    rwmgm::PosixRWBlock* dev = job.Open(fifo);
    EXPECT_EQ(dev->GetSize(), 0u);
    EXPECT_EQ(dev->GetSectorSize(), 512u);
    char buf[8];
    const uint64_t zero = 0;
    EXPECT_EQ(dev->ReadBytes(&zero, buf, 0, 0), api::OK);
    EXPECT_EQ(dev->ReadBytes(&zero, buf, 1, 0), api::ERR_INVALIDARG);
    EXPECT_EQ(dev->WriteBytes(&zero, buf, 1, 0), api::ERR_INVALIDARG);
    api::RWBlockGeometry g;
    // Filled with a nonzero byte first, so the zeros checked below must have been written by the
    // call.
    std::memset(&g, 0xAB, sizeof(g));
    uint64_t returned = 0;
    EXPECT_EQ(dev->IoControl(api::RWIOCTL_GET_GEOMETRY, nullptr, 0, &g, sizeof(g), &returned), api::OK);
    EXPECT_EQ(g.TracksPerCylinder, 0u); // no geometry known
    EXPECT_EQ(g.SectorsPerTrack, 0u);
    dev->Release();
}

// Enumeration in a private root: every candidate is opened and dropped, so
// opening by number never finds a disk.
TEST(PosixRWBlock, OpenByNumberInPrivateRoot) {
    TempDir root;
    ASSERT_TRUE(std::filesystem::create_directories(root / "dev/mapper"));
    ASSERT_TRUE(std::filesystem::create_directories(root / "proc"));
    ASSERT_TRUE(testsupport::MakeImage(root / "dev/sdb", 1 << 20));
    ASSERT_TRUE(testsupport::MakeImage(root / "dev/vdz", 1 << 20));
    // The target names the host's /dev/sdb if followed as it stands. Enumeration has to apply the
    // private root to it, or the test would touch a real disk.
    std::filesystem::create_symlink("/dev/sdb", root / "dev/mapper/vg-abs"); // stays inside the root
    std::filesystem::create_symlink("../vdz", root / "dev/mapper/vg-rel");
    // The columns are major, minor, size in 1 KiB blocks and name. Only vdz is listed, so sdb must
    // be found in another way.
    WriteFile(root, "proc/partitions", "major minor  #blocks  name\n\n 253 0 1024 vdz\n");

    struct RootGuard {
        // The root is shared by the whole process, so the destructor resets it even when an
        // assertion leaves the test early.
        explicit RootGuard(const std::string& r) { platform::paths::SetRoot(r); }
        ~RootGuard() { platform::paths::SetRoot(""); }
    } guard(root.Path());

    Job job;
    rwmgm::PosixRWBlock* dev = rwmgm::PosixRWBlock::Create(job.reg);
    EXPECT_EQ(dev->OpenByNumber(3, 0), api::ERR_INVALIDARG);
    EXPECT_TRUE(job.HasLine("Found devices:"));
    // The private root has no sda, yet a skip line is expected for it, so a missing node is logged
    // and passed over without ending the search.
    EXPECT_TRUE(job.HasLine("        Skip device: " + (root / "dev/sda")));
    EXPECT_TRUE(job.HasLine("        Skip zero size device: " + (root / "dev/sdb")));
    // The relative link is joined to its directory and logged with the \"..\" still in it, so the
    // same disk appears under two spellings.
    EXPECT_TRUE(job.HasLine("        Skip zero size device: " + (root / "dev/mapper/../vdz")));
    EXPECT_TRUE(job.HasLine("        Skip zero size device: " + (root / "dev/vdz")));
    EXPECT_TRUE(job.HasLine("DiskN=3 not found"));
    int sdb = 0;
    for (const std::string& l : job.Lines()) {
        // A logged path that starts with /dev/ right after the text has lost the root prefix and
        // belongs to the host.
        EXPECT_EQ(l.find("Skip zero size device: /dev/"), std::string::npos) << "left the private root: " << l;
        if (l.find("zero size device: " + (root / "dev/sdb")) != std::string::npos) ++sdb;
    }
    EXPECT_EQ(sdb, 2); // as itself and through the absolute link
    dev->Release();

    std::filesystem::remove(root / "proc/partitions");
    // A second job starts with an empty log, so lines from the first search cannot satisfy the
    // check for this one.
    Job job2;
    dev = rwmgm::PosixRWBlock::Create(job2.reg);
    EXPECT_EQ(dev->OpenByNumber(0, 0), api::ERR_INVALIDARG);
    EXPECT_TRUE(job2.HasLine("      Cannot open " + (root / "proc/partitions")));
    dev->Release();
}

// A loop device over an image: size and block size come from the system.
TEST(PosixRWBlock, LoopDevice) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root for losetup";
    if (!testsupport::HaveTool("losetup")) GTEST_SKIP() << "losetup (util-linux) not installed";
    TempDir dir;
    const std::string image = dir / "loop.img";
    ASSERT_TRUE(testsupport::MakeImage(image, 8 << 20));

    // Both common sector sizes are tried, so a device that simply reports its default of 512 fails
    // the second pass.
    for (uint32_t sector : {512u, 4096u}) {
        testsupport::LoopDevice loop;
        if (!loop.Attach(image, sector)) GTEST_SKIP() << "no loop device available";

        Job job;
        rwmgm::PosixRWBlock* dev = job.Open(loop.Path());
        EXPECT_EQ(dev->GetSize(), 8u << 20);
        EXPECT_EQ(dev->GetSectorSize(), sector);
        const std::string data = Pattern(sector);
        // The fourth sector: offset 1536 with 512-byte sectors, 12288 with 4096. The transfer is
        // one whole aligned sector in both passes.
        const uint64_t at = 3 * sector;
        ASSERT_EQ(dev->WriteBytes(&at, data.data(), sector, 0), api::OK);
        std::string back(sector, '\0');
        ASSERT_EQ(dev->ReadBytes(&at, back.data(), sector, 0), api::OK);
        EXPECT_EQ(back, data);
        dev->Release();

        // Under a name the system does not list, the device itself is asked.
        const std::string alias = dir / "alias";
        // The second pass finds the link of the first still there, and creating a symlink over an
        // existing name throws.
        std::filesystem::remove(alias);
        std::filesystem::create_symlink(loop.Path(), alias);
        dev = job.Open(alias);
        EXPECT_EQ(dev->GetSize(), 8u << 20);
        EXPECT_EQ(dev->GetSectorSize(), sector);
        dev->Release();
    }
}

} // namespace
