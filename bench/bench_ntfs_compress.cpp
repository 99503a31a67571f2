// NTFS compression switched on and off: a file of an mkntfs volume compressed
// and uncompressed in place by our file object (volume in memory), against
// the ntfs-3g driver copying the same file into a compressed directory and
// back out of it on a FUSE mount, in the same run. Size (MiB) from
// BENCH_NTFS_COMPRESS_MB (256).
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include "../fslib/tests/ntfs_test_util.h"
#include "bench_util.h"
#include "core/memmgr.h"
#include "fslib/ntfsattr.h"
#include "fslib/ntfsfileobj.h"
#include "fslib/spbitmap.h"

namespace {

using namespace VORN;
using testsupport::Quote;
using testsupport::RunCommand;

// The volume in memory with its cluster bitmap, and the file as an object.
class Volume {
public:
    // Sets up the whole chain that Toggle needs. The steps depend on each other: the volume and
    // its cluster bitmap, then record 0 ($MFT) and its 0xB0 attribute for the record bitmap, and
    // last the record of the file itself. The status calls yield non-zero on failure, so each ||
    // chain stops at the first one that fails.
    bool Open(const std::string& image, uint32_t number) {
        if (ntfstest::OpenImageInMemory(image, m_dev, m_vol) || m_clusters.Load()) return false;
        uint64_t at = 0, done = 0;
        // Records for subrecords come from $MFT's bitmap.
        CAttribute* mftBits = nullptr;
        if (m_mftFile.Load(0) || m_mftFile.OpenAttribute(&mftBits, 0xB0, nullptr, 0, nullptr, false)) return false;
        const uint32_t inUse = m_vol.GetMftRecordsInUse();
        // One bit per record, rounded up to whole bytes: 27 records need (27 + 7) / 8 = 4 bytes.
        ntfstest::Bytes used((inUse + 7) / 8);
        at = 0;
        if (mftBits->Read(&at, used.data(), used.size(), &done) || m_records->Init(inUse, 64, nullptr, nullptr))
            return false;
        // Records 0 to 23 count as used whatever the bitmap says, and so do those past the bytes
        // really read, so a short read cannot make an occupied record look free. Record 26, for
        // example, is tested in byte 3 with mask 1 << 2.
        for (uint32_t r = 0; r < inUse; ++r)
            if (r < 24 || r / 8 >= done || (used[r / 8] & (1 << (r % 8)))) m_records->MarkUsed(r, 1);
        m_vol.SetMftBitmap(m_records);
        if (m_record.Load(number)) return false;
        m_file = CFileNtfs::Create(&m_vol);
        return m_file && m_file->Init(nullptr, &m_record, nullptr) == api::OK;
    }
    // The file object goes first, as it was set up on the volume and on m_record. The volume must
    // let go of the record bitmap before that is destroyed. m_file is still null when Open failed
    // early.
    ~Volume() {
        if (m_file) m_file->Destroy();
        m_vol.SetMftBitmap(nullptr);
        m_records->Destroy();
    }
    // Ends with the file uncompressed again, so each timed run starts from the same state. When
    // compressing fails, b takes over that status and the second call is skipped, so the message
    // shows the first error.
    bool Toggle() {
        const api::status_t a = m_file->SetCompressed(1), b = a ? a : m_file->SetCompressed(0);
        if (b) std::fprintf(stderr, "status %x\n", b);
        return b == api::OK;
    }

private:
    // Declared first because the members below take its address; it is therefore also destroyed
    // last.
    core::TMemMgr m_mm{nullptr, 0};
    std::unique_ptr<ntfstest::ImageDevice> m_dev;
    ntfstest::TestVolume m_vol{&m_mm, nullptr};
    ntfstest::ImageClusters m_clusters{&m_mm, &m_vol};
    IBitmap* m_records = api::CMemBased<CSpBitmap>::New(&m_mm);
    CFileRecord m_mftFile{&m_mm, &m_vol};
    CFileRecord m_record{&m_mm, &m_vol};
    CFileNtfs* m_file = nullptr;
};

} // namespace

int main() {
    for (const char* tool : {"mkntfs", "ntfscp", "ntfsls", "ntfs-3g", "setfattr"})
        if (!testsupport::HaveTool(tool)) {
            std::printf("bench_ntfs_compress: %s is not installed, nothing measured\n", tool);
            return 0;
        }
    testsupport::TempDir dir;
    const uint64_t bytes = bench::EnvMiB("BENCH_NTFS_COMPRESS_MB", 256);
    const std::string source = dir / "source", image = dir / "vol.img", mnt = dir / "mnt";
    {
        // The same 1 MiB chunk is written over and over, so the source file never has to be held
        // in memory as a whole.
        const bench::Bytes chunk = bench::FileLike(1 << 20);
        std::ofstream out(source, std::ios::binary);
        for (uint64_t at = 0; at < bytes; at += chunk.size())
            out.write(reinterpret_cast<const char*>(chunk.data()), std::streamsize(chunk.size()));
    }
    // Twice the file plus 64 MiB, which is 576 MiB for the default 256, because the reference run
    // keeps further copies beside /file. Clusters are 4096 bytes, the largest size at which NTFS
    // can compress.
    const bool made = testsupport::MakeImage(image, 2 * bytes + (64u << 20)) &&
                      RunCommand("mkntfs -F -f -q -c 4096 " + Quote(image)) == 0 &&
                      RunCommand("ntfscp -q " + Quote(image) + " " + Quote(source) + " /file") == 0 &&
                      RunCommand("mkdir -p " + Quote(mnt)) == 0;
    if (!bench::Check("bench_ntfs_compress", made, "volume")) return 1;
    Volume ours;
    // Must come before the mount below: the volume is taken into memory while the image is still
    // as ntfscp left it, and our changes do not meet those of the driver.
    if (!bench::Check("bench_ntfs_compress", ours.Open(image, ntfstest::RecordOf(image, "file")), "opening the file")) return 1;
    if (RunCommand("ntfs-3g -o compression " + Quote(image) + " " + Quote(mnt)) != 0) {
        std::printf("bench_ntfs_compress: no FUSE mount for ntfs-3g here, nothing measured\n");
        return 0;
    }
    // The attribute marks directory c as compressed, and files created in it inherit that; p stays
    // plain, so copying from c to p uncompresses.
    const bool dirs = RunCommand("mkdir " + Quote(mnt + "/c") + " " + Quote(mnt + "/p") +
                                 " && setfattr -n system.ntfs_attrib_be -v 0x00000800 " + Quote(mnt + "/c")) == 0;
    bool ok = true, mine = true;
    // Toggle stands before && mine, so it runs in every round, while one failure keeps mine false
    // to the end.
    const bench::Pair t = bench::Time2([&] { mine = ours.Toggle() && mine; },
                                       [&] {
                                           // Both copies are removed so that the next round finds
                                           // the same free space, and sync makes the time include
                                           // data still held in caches.
                                           ok = RunCommand("cp " + Quote(mnt + "/file") + " " + Quote(mnt + "/c/f") +
                                                           " && cp " + Quote(mnt + "/c/f") + " " + Quote(mnt + "/p/f") +
                                                           " && rm " + Quote(mnt + "/c/f") + " " + Quote(mnt + "/p/f") +
                                                           " && sync") == 0 && ok;
                                       },
                                       3);
    // Unmounted before the checks, since a failed check returns at once and would leave the mount
    // behind.
    RunCommand("umount " + Quote(mnt));
    if (!bench::Check("bench_ntfs_compress", mine, "our compression") ||
        !bench::Check("bench_ntfs_compress", dirs && ok, "the ntfs-3g copies"))
        return 1;
    bench::Report("NTFS compress+uncompress vs ntfs-3g", bytes, t);
    return 0;
}
