// NTFS attribute reads: a plain file and an LZNT1-compressed file (written by
// the ntfs-3g driver) of an mkntfs volume read through our attribute object, against ntfs-3g's ntfscat reading
// the same file into /dev/null in the same run. Sizes (MiB) from
// BENCH_NTFS_PLAIN_MB (1024) and BENCH_NTFS_COMPRESSED_MB (256).
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include "../fslib/tests/ntfs_test_util.h"
#include "bench_util.h"
#include "core/memmgr.h"
#include "fslib/ntfsattr.h"
#include "fslib/ntfsfile.h"

namespace {

using namespace VORN;
using testsupport::Quote;
using testsupport::RunCommand;

// An mkntfs volume of size bytes holding the file as /name.
bool MakeVolume(const std::string& image, uint64_t size, const std::string& source, const std::string& name) {
    return testsupport::MakeImage(image, size) && RunCommand("mkntfs -F -f -q -c 4096 " + Quote(image)) == 0 &&
           RunCommand("ntfscp -q " + Quote(image) + " " + Quote(source) + " /" + name) == 0;
}

// Reads the whole unnamed $DATA of record n in 1 MiB calls; the bytes read.
uint64_t ReadThrough(const std::string& image, uint32_t n) {
    // Everything is opened anew for each timed run. The declaration order matters: the record is
    // destroyed before the volume it refers to, and the volume before its device. Any nonzero
    // status while opening returns 0, which main rejects because it only measures files with a
    // nonzero size.
    core::TMemMgr mm(nullptr, 0);
    ntfstest::ImageDevice dev(image);
    ntfstest::TestVolume vol(&mm, nullptr);
    if (vol.Attach(&dev) || vol.OpenImage()) return 0;
    CFileRecord file(&mm, &vol);
    CAttribute* data = nullptr;
    if (file.Load(n) || file.OpenAttribute(&data, 0x80, nullptr, 0, nullptr, false)) return 0;
    bench::Bytes buffer(1 << 20);
    uint64_t total = 0;
    for (uint64_t at = 0;;) {
        uint64_t done = 0;
        // An error stops the loop like the end of the data, so a broken read returns a short total
        // and fails main's comparison with the expected size.
        if (data->Read(&at, buffer.data(), buffer.size(), &done) || done == 0) break;
        at += done;
        total += done;
    }
    return total;
}

// An mkntfs volume whose /c/comp is written compressed by the ntfs-3g driver
// (a directory marked compressed); false without a FUSE mount.
bool MakeCompressedVolume(const std::string& image, const std::string& mount, uint64_t size, const std::string& source,
                          uint64_t bytes) {
    if (!testsupport::MakeImage(image, size) || RunCommand("mkntfs -F -f -q -c 4096 " + Quote(image)) != 0 ||
        RunCommand("mkdir -p " + Quote(mount)) != 0 ||
        RunCommand("ntfs-3g -o compression " + Quote(image) + " " + Quote(mount)) != 0)
        return false;
    // The directory gets the compressed attribute before the file is created, because a new file
    // inherits it from its directory; setting it afterwards would leave the data plain. The value
    // is given in big-endian byte order, as the attribute name's suffix asks.
    const int made = RunCommand("mkdir " + Quote(mount + "/c") + " && setfattr -n system.ntfs_attrib_be -v 0x00000800 " +
                                Quote(mount + "/c") + " && head -c " + std::to_string(bytes) + " " + Quote(source) +
                                " > " + Quote(mount + "/c/comp"));
    // The unmount comes first in the condition so that it also runs when filling failed; the image
    // must not stay mounted while it is read directly.
    return RunCommand("umount " + Quote(mount)) == 0 && made == 0;
}

// Finds the line ending in name and parses the number at its start. In "27 .\n64 comp\n" the name
// is at 8, the search back from 6 finds the newline at 4, and parsing from 5 gives 64. A longer
// name with the same ending would match too, which cannot happen here because /c holds one file.
// Returns 0 when the listing fails or lacks the name.
uint32_t RecordIn(const std::string& image, const std::string& directory, const std::string& name) {
    std::string listing;
    if (RunCommand("ntfsls -i -p " + directory + " " + Quote(image), &listing) != 0) return 0;
    const size_t at = listing.find(name + "\n");
    if (at == std::string::npos) return 0;
    const size_t start = listing.rfind('\n', at - 2);
    return uint32_t(std::stoul(listing.substr(start == std::string::npos ? 0 : start + 1)));
}

} // namespace

int main() {
    for (const char* tool : {"mkntfs", "ntfscp", "ntfscat", "ntfsls", "ntfs-3g", "setfattr"})
        if (!testsupport::HaveTool(tool)) {
            std::printf("bench_ntfs_read: %s is not installed, nothing measured\n", tool);
            return 0;
        }
    testsupport::TempDir dir;
    const uint64_t plainBytes = bench::EnvMiB("BENCH_NTFS_PLAIN_MB", 1024);
    uint64_t compBytes = bench::EnvMiB("BENCH_NTFS_COMPRESSED_MB", 256);
    const std::string source = dir / "source", plain = dir / "plain.img", comp = dir / "comp.img";
    {
        const bench::Bytes chunk = bench::FileLike(1 << 20);
        std::ofstream out(source, std::ios::binary);
        // Repeats the same 1 MiB chunk, so memory use stays small at any file size. The compressed
        // file is cut from the front of this source, so its size must not exceed the plain one.
        for (uint64_t at = 0; at < plainBytes; at += chunk.size())
            out.write(reinterpret_cast<const char*>(chunk.data()), std::streamsize(chunk.size()));
    }
    // A quarter more than the data plus 64 MiB leaves room for metadata: 1024 MiB of data gets a
    // 1344 MiB volume.
    if (!bench::Check("bench_ntfs_read", MakeVolume(plain, plainBytes + plainBytes / 4 + (64u << 20), source, "plain"), "plain volume"))
        return 1;
    if (!MakeCompressedVolume(comp, dir / "mnt", compBytes + compBytes / 4 + (64u << 20), source, compBytes)) {
        std::printf("bench_ntfs_read: no FUSE mount for ntfs-3g here, the compressed file is not measured\n");
        // Zero marks the compressed case as absent, and the loop below skips it while the plain
        // file is still measured.
        compBytes = 0;
    }
    // Both volumes hold their own copy by now, so the source's disk space can be given back before
    // timing.
    std::remove(source.c_str());
    for (const auto& [image, name, bytes] : {std::tuple{plain, std::string("/plain"), plainBytes},
                                             std::tuple{comp, std::string("/c/comp"), compBytes}}) {
        if (bytes == 0) continue;
        // The plain file lies in the root directory and the compressed one in /c, hence the two
        // lookups. They run outside the timed part, whereas ntfscat resolves its path within its
        // own time.
        const uint32_t n = name == "/plain" ? ntfstest::RecordOf(image, "plain") : RecordIn(image, "/c", "comp");
        uint64_t ours = 0;
        int theirs = 0;
        const bench::Pair t = bench::Time2([&] { ours = ReadThrough(image, n); },
                                           [&] { theirs = RunCommand("ntfscat " + Quote(image) + " " + name + " > /dev/null"); },
                                           3);
        if (!bench::Check("bench_ntfs_read", ours == bytes && theirs == 0, "reading")) return 1;
        bench::Report(name == "/plain" ? "NTFS plain file read vs ntfscat" : "NTFS compressed read vs ntfscat", bytes, t);
    }
    return 0;
}
