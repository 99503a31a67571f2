// Resource forks through an in-place conversion: the fork of a plain file
// keeps its bytes on both parking routes, a compressed file keeps no fork
// and reads decompressed. Read back with sleuthkit from the HFS+ volume.
#include <gtest/gtest.h>
#include <sstream>
#include <string>
#include "apfswriter/tests/apfsentries.h"
#include "ite/commands.h"
#include "job.h"
#include "rawdisk.h"
#include "sinkjob.h"

namespace {

using apfswriter::Entry;

using Job = itetest::SinkJob;

// The HFS+ catalog id of a path, from fls.
std::string HfsInode(const std::string& image, const std::string& path) {
    // With -r and -p, fls walks the whole tree and prints full paths, so the text after the tab
    // can be compared with the path as a whole.
    std::istringstream lines(apfstest::Shell("fls -r -p -f hfsp " + testsupport::Quote(image)));
    std::string line;
    while (std::getline(lines, line)) {
        const size_t tab = line.find('\t');
        if (tab == std::string::npos || line.substr(tab + 1) != path) continue;
        // In a line such as "r/r 25:", a tab and the path, the first space is at 3, so sp is 4 and
        // the text up to the colon gives "25".
        const size_t sp = line.find(' ') + 1;
        return line.substr(sp, line.find_first_of(":( ", sp) - sp);
    }
    // An empty result means the path was not listed; callers must check for it before building an
    // icat or istat command.
    return "";
}

TEST(ConvertForks, ForkBytesSurviveAnInPlaceConversion) {
    if (!apfstest::HaveCheckers()) GTEST_SKIP() << "apfsck, fsapfsinfo or sleuthkit is missing";
    apfswriter::Description d;
    d.containerBytes = 40ull << 20;
    apfswriter::Volume v;
    v.name = "Forks";
    Entry plain = itetest::File("docs/with-fork", "data fork\n");
    plain.hasResourceFork = true;
    plain.resourceFork.kind = apfswriter::Content::Kind::Pattern;
    plain.resourceFork.size = 300000; // more than the work buffer holds at once
    plain.resourceFork.seed = 9;
    v.entries.push_back(plain);
    Entry small = itetest::File("small-fork", "x");
    small.hasResourceFork = true;
    small.resourceFork.kind = apfswriter::Content::Kind::Text;
    small.resourceFork.text = "a small resource fork";
    v.entries.push_back(small);
    // Type 3 keeps the zlib data in an attribute, and 30000 equal bytes shrink enough to fit
    // there.
    Entry zlib = itetest::File("docs/zlib.txt", std::string(30000, 'z'));
    zlib.compression.type = 3;
    v.entries.push_back(zlib);
    for (int i = 0; i < 3; ++i) v.entries.push_back(itetest::Pattern("bulk/b" + std::to_string(i), 4ull << 20, 60 + i, 2));
    d.volumes.push_back(v);
    // The expected hashes come from the description, not from a converted image, so one listing
    // serves both routes.
    const apfstest::Listing want = apfstest::Expected(v);

    // The conversion overwrites its source, so each route builds a fresh image in its own folder.
    for (bool backstore : {true, false}) {
        SCOPED_TRACE(backstore ? "backstore" : "free clusters");
        testsupport::TempDir dir;
        apfstest::Image img;
        std::string error;
        ASSERT_TRUE(apfstest::Make(d, dir / "src.img", &img, &error)) << error;
        const std::string tmpPath = dir / "backstore.tmp";
        // At 64 MiB the backstore is larger than the whole 40 MiB container, so room in it does
        // not limit the first route.
        ASSERT_TRUE(testsupport::MakeImage(tmpPath, 64ull << 20));
        Job job;
        {
            // Both disks live only in this inner scope, so they are closed before sleuthkit opens
            // the image by its path.
            testsupport::FileDisk dev(img.path, 512, true);
            testsupport::FileDisk tmp(tmpPath, 512, true);
            // A null backstore leaves only the volume's own free clusters for parking.
            ASSERT_EQ(ITE_ConvertFs(job.reg, &dev, 32, 0, 1, nullptr, nullptr, 0, backstore ? &tmp : nullptr, 0,
                                         nullptr),
                      api::OK)
                << job.Log();
        }
        const std::string image = testsupport::Quote(img.path);
        for (const char* path : {"docs/with-fork", "small-fork"}) {
            const std::string inode = HfsInode(img.path, path);
            ASSERT_FALSE(inode.empty()) << path;
            // 4353 is sleuthkit's attribute type of an HFS+ resource fork.
            EXPECT_EQ(apfstest::ShaOf("icat -f hfsp " + image + " " + inode + "-4353"),
                      want.at(path).xattrs.at("com.apple.ResourceFork"))
                << path;
            // Without an attribute type icat prints the data fork, so a mix-up of the two forks
            // fails one of the checks.
            EXPECT_EQ(apfstest::ShaOf("icat -f hfsp " + image + " " + inode), want.at(path).sha256) << path;
        }
        const std::string zlib = HfsInode(img.path, "docs/zlib.txt");
        ASSERT_FALSE(zlib.empty());
        EXPECT_EQ(apfstest::ShaOf("icat -f hfsp " + image + " " + zlib), want.at("docs/zlib.txt").sha256);
        const std::string istat = apfstest::Shell("istat -f hfsp " + image + " " + zlib);
        // A file still stored compressed would show its decmpfs attribute here.
        EXPECT_EQ(istat.find("decmpfs"), std::string::npos) << istat;
        EXPECT_EQ(istat.find("RSRC"), std::string::npos) << istat;
    }
}

} // namespace
