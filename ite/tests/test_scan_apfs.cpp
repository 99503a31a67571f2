// The volume scan over APFS containers made by the test image writer, each
// checked by apfsck, and the scanned tree compared with sleuthkit: names and
// parents, types, sizes, link counts, link targets, extended attributes and
// the bytes read through each file's run list.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <time.h>
#include <cstring>
#include <map>
#include <string>
#include "apfswriter/tests/apfs_checkers.h"
#include "apfswriter/tests/apfsentries.h"
#include "core/timemgr.h"
#include "fslib/emptymessage.h"
#include "ite/filetree.h"
#include "job.h"
#include "rawdisk.h"

namespace {

using apfswriter::Entry;
using ite::AttrRecord;
using ite::FileLink;

// The low 56 bits of an id are the object number within its volume and the top byte is the
// volume's index. Id 0x0100000000000010, for example, is object 16 of volume 1.
constexpr uint64_t OID_MASK = 0x00FFFFFFFFFFFFFFull;

// The registry is given pointers to members of this object, so a tree made with the registry must
// be released before the job goes out of scope.
struct ApfsJob : testsupport::JobBase {
    ApfsJob() : JobBase("ite") {
        (void)reg->SetInterface(api::IID_MESSAGE, static_cast<api::IMessage*>(&sink));
        (void)reg->SetInterface(api::IID_TIME, static_cast<api::ITime*>(&clock));
    }
    VORN::CEmptyMessage sink;
    core::TimeManager clock;
};

using itetest::File;
using itetest::Pattern;
using itetest::Sha256;
using itetest::Typed;

// Two volumes: deep and wide directories, hard links, symbolic links, extended
// attributes (one too large for the tree), a resource fork, a sparse file,
// compressed files and a fifo.
apfswriter::Description Fixture() {
    // The order of the volumes matters to the tests: the first one is expected at the root of the
    // tree, the second below Vorn_Volumes/Two.
    apfswriter::Description d;
    d.containerBytes = 1ull << 30;
    apfswriter::Volume one;
    one.name = "One";
    one.entries.push_back(Typed("docs", Entry::Type::Dir));
    Entry small = File("docs/small.txt", "hello, small file\n");
    // These times are in nanoseconds, with digits below the second on purpose: 1700000000987654321
    // must come back from the scan as exactly 1700000000 seconds.
    small.createTime = 1600000000123456789ull;
    small.modTime = 1700000000987654321ull;
    small.changeTime = 1700000100000000000ull;
    small.uid = 501;
    small.gid = 20;
    small.mode = 0640;
    small.xattrs.push_back({"user.note", {apfswriter::Content::Kind::Text, "a note", 0, 1}});
    // The scan leaves this value out of the tree and logs its name and size. The comparison
    // therefore removes user.big from sleuthkit's list.
    small.xattrs.push_back({"user.big", {apfswriter::Content::Kind::Pattern, "", 270000, 3}});
    one.entries.push_back(small);
    one.entries.push_back(Pattern("docs/big.bin", 300000, 7, 3));
    // Five units of 64 KiB with a hole among them: the scan must set FST_SPARSE, and the bytes
    // read through the run list must still hash to what sleuthkit reads.
    Entry sparse = Pattern("docs/sparse.bin", 5 * 65536, 5);
    sparse.holes.push_back({65536, 2 * 65536});
    one.entries.push_back(sparse);
    Entry fork = File("docs/with-fork", "data fork\n");
    fork.hasResourceFork = true;
    fork.resourceFork.kind = apfswriter::Content::Kind::Pattern;
    fork.resourceFork.size = 5000;
    fork.resourceFork.seed = 9;
    one.entries.push_back(fork);
    // Compressed files are compared by name, size, link count and extended attributes only. Their
    // run lists are not read back, because those would not yield the plain bytes.
    Entry zlib = File("docs/zlib.txt", std::string(3000, 'z'));
    zlib.compression.type = 3;
    one.entries.push_back(zlib);
    Entry lzvn = File("docs/lzvn.txt", std::string(2000, 'v'));
    lzvn.compression.type = 7;
    one.entries.push_back(lzvn);
    // Together with docs/small.txt this makes three names for one object, in two directories, so
    // the scan has to join them to a single FileInfo.
    one.entries.push_back(Typed("hard", Entry::Type::HardLink, "docs/small.txt"));
    one.entries.push_back(Typed("docs/hard2", Entry::Type::HardLink, "docs/small.txt"));
    one.entries.push_back(Typed("latest", Entry::Type::Symlink, "docs/big.bin"));
    one.entries.push_back(Typed("pipe", Entry::Type::Fifo));
    // The conversion test excludes /Skip. No entry is added for the directory itself, yet the
    // tests look it up, so they rely on the image writer to supply missing parents.
    one.entries.push_back(File("Skip/inner.txt", "left out\n"));
    std::string deep = "deep";
    // Builds deep/d0/d1 and so on to d39: 41 nested directories with one file at the bottom.
    for (int i = 0; i < 40; ++i) deep += "/d" + std::to_string(i);
    one.entries.push_back(File(deep + "/bottom.txt", "at the bottom\n"));
    for (int i = 0; i < 150; ++i) one.entries.push_back(File("wide/f" + std::to_string(i), "file " + std::to_string(i)));
    d.volumes.push_back(one);
    apfswriter::Volume two;
    two.name = "Two";
    two.entries.push_back(File("t.txt", "second volume\n"));
    two.entries.push_back(Pattern("sub/two.bin", 20000, 4));
    d.volumes.push_back(two);
    return d;
}

// Every name of the tree below dir, by path (UTF-8).
void Paths(FileLink* dir, const std::string& prefix, std::map<std::string, FileLink*>* out) {
    // A link without info or without a directory list has nothing below it, so files end the
    // recursion here.
    AttrRecord* dl = dir->info ? dir->info->DirList() : nullptr;
    if (!dl) return;
    for (ite::LinkName* n = reinterpret_cast<ite::DirList*>(dl->Payload())->firstChild; n; n = n->next) {
        auto* l = reinterpret_cast<FileLink*>(n->link);
        // The name is taken by its stored length, not up to a terminator.
        const std::string path = prefix + std::string(reinterpret_cast<const char*>(n->Chars()), n->length);
        (*out)[path] = l;
        AttrRecord* sub = l && l->info ? l->info->DirList() : nullptr;
        // Goes down only through the name that the directory list records as its own, so a
        // directory reached by another name is listed but not walked a second time.
        if (sub && reinterpret_cast<ite::DirList*>(sub->Payload())->own == n) Paths(l, path + "/", out);
    }
}

// The bytes of size that a run-list chain names, read from the image.
std::string ReadRuns(const std::string& image, const AttrRecord* first, uint64_t size, uint64_t clusterSize) {
    std::string out;
    testsupport::FileDisk disk(image);
    for (const AttrRecord* r = first; r && out.size() < size; r = r->next) {
        // The first record may have any tag, since data and resource forks both start here. After
        // it only FATR_EXT_NEXT records continue the chain, and another tag means a different
        // attribute begins.
        if (r != first && r->tag != ite::FATR_EXT_NEXT) break;
        // The first word of a run list is the number of runs, and the entries follow directly
        // after it.
        const ite::RunWord* rl = ite::RunListOf(r);
        const auto* runs = reinterpret_cast<const ite::RunEntry*>(rl + 1);
        for (uint32_t i = 0; i < rl[0] && out.size() < size; ++i) {
            // The length is widened to 64 bits before the multiplication so that a long run cannot
            // wrap. The chunk starts as zeros, which is already the right content for a sparse
            // run.
            std::string chunk(uint64_t(runs[i].length) * clusterSize, '\0');
            if (runs[i].first != ite::SPARSE_RUN) {
                const uint64_t at = uint64_t(runs[i].first) * clusterSize;
                EXPECT_EQ(disk.ReadBytes(&at, chunk.data(), chunk.size(), 0), api::OK);
            }
            out += chunk;
        }
    }
    // Runs cover whole clusters, so the last one usually reaches past the end of the file. With
    // 4096-byte clusters, 300000 bytes take 74 clusters or 303104 bytes, and 3104 are cut off. A
    // chain that is too short stays short and fails the caller's hash check.
    if (out.size() > size) out.resize(size);
    return out;
}

// Gives the first record with the tag in list order, or null if there is none.
AttrRecord* FirstOf(ite::FileInfo* fi, uint16_t tag) {
    for (AttrRecord* r = fi->attrs; r; r = r->next)
        if (r->tag == tag) return r;
    return nullptr;
}

// Times (to the second), owner and mode of one object as istat shows them,
// against the tree's record.
void ExpectIstatMatches(const apfstest::Image& img, size_t volume, FileLink* l) {
    // The volume is chosen by the options from Tsk, so the volume byte is masked off and istat
    // gets the bare object number.
    const std::string out = apfstest::Shell("istat" + apfstest::Tsk(img, volume) + " " +
                                            std::to_string(l->info->id & OID_MASK));
    // Gives -1 for a missing or unreadable line, which then fails the comparison instead of
    // passing unnoticed. The text after the seconds is ignored.
    auto seconds = [&](const std::string& key) -> int64_t {
        const size_t at = out.find(key + ":");
        if (at == std::string::npos) return -1;
        struct tm tm {};
        if (!strptime(out.c_str() + out.find_first_not_of("\t ", at + key.size() + 1), "%Y-%m-%d %H:%M:%S", &tm))
            return -1;
        // timegm takes the fields as UTC, so istat must print its times in UTC for the two sides
        // to agree.
        return int64_t(timegm(&tm));
    };
    auto ours = [](uint64_t t) { return int64_t((t - api::FILETIME_UNIX_EPOCH) / api::FILETIME_PER_SECOND); };
    EXPECT_EQ(seconds("Created"), ours(l->info->creationTime));
    EXPECT_EQ(seconds("Content Modified"), ours(l->info->writeTime));
    EXPECT_EQ(seconds("Attributes Modified"), ours(l->info->changeTime));
    AttrRecord* ugm = FirstOf(l->info, ite::FATR_UGM);
    ASSERT_NE(ugm, nullptr);
    // The record holds the user id at offset 0 and the group id at offset 4; the conversion test
    // reads the mode at offset 12.
    uint32_t uid, gid;
    std::memcpy(&uid, ugm->Payload(), 4);
    std::memcpy(&gid, ugm->Payload() + 4, 4);
    EXPECT_NE(out.find("owner / group: " + std::to_string(uid) + " / " + std::to_string(gid)), std::string::npos) << out;
}

class ScanApfs : public ::testing::Test {
protected:
    void SetUp() override {
        // A skip in SetUp keeps the test body from running, so the tests below may take the tools
        // for granted.
        if (!apfstest::HaveCheckers()) GTEST_SKIP() << "apfsck, fsapfsinfo or sleuthkit is missing";
    }
    testsupport::TempDir dir;
};

TEST_F(ScanApfs, ConversionScanMatchesSleuthkit) {
    const apfswriter::Description desc = Fixture();
    apfstest::Image img;
    std::string error;
    ASSERT_TRUE(apfstest::Make(desc, dir / "c.img", &img, &error)) << error;
    const std::string fsck = apfstest::Apfsck(img, "-cw"); // -u would refuse compressed files, which apfsck does not read
    // The image has to pass apfsck first, so that a later mismatch points to the scan and not to
    // the image. The text "(exit" in the output is taken as the sign of failure.
    ASSERT_EQ(fsck.find("(exit"), std::string::npos) << fsck;

    ApfsJob job;
    testsupport::FileDisk disk(img.path);
    ite::UFileTree* t = ite::CreateUFileTree(&job.mm, job.reg);
    ASSERT_EQ(t->Init(&disk, nullptr, false), api::OK);
    // The excluded paths form a list that ends with an empty string: the written \0 closes "/Skip"
    // and the literal's own terminator closes the list.
    const api::status_t scanned = t->ScanFS(ite::SCAN_CONVERSION, api::ENC_UTF8, "/Skip\0", nullptr);
    ASSERT_EQ(scanned, api::OK);
    EXPECT_EQ(t->GetState(), ite::TREE_SCANNED);
    EXPECT_EQ(t->GetFsType(), ite::FS_APFS);
    EXPECT_EQ(t->GetFileInfo(0)->id, 2u);
    EXPECT_TRUE(job.HasLine("ScanUnixNames"));
    EXPECT_TRUE(job.HasLine("Too big EA: user.big size=270000"));
    // Numbers below 16 are reserved in APFS, so apart from the root with its number 2 no such
    // object may show up in the tree.
    t->ForEachInfo([&](ite::FileInfo* fi, FileLink*) {
        if (fi != t->GetFileInfo(0)) {
            EXPECT_GE(fi->id & OID_MASK, 16u) << std::hex << fi->id;
        }
    });

    std::map<std::string, FileLink*> tree;
    Paths(t->GetRootLink(), "", &tree);
    // This must stop the test if the name is missing, because the index operator below would
    // insert a null link and then follow it.
    ASSERT_TRUE(tree.count("Skip"));
    EXPECT_TRUE(tree["Skip"]->name->flags & ite::NAME_EXCLUDED);
    // An excluded directory stays in the tree with its name flagged, and a file below it is still
    // listed but has no counted names.
    EXPECT_EQ(tree["Skip/inner.txt"]->info->nameCount, 0);

    for (size_t v = 0; v < desc.volumes.size(); ++v) {
        const std::string prefix = v ? "Vorn_Volumes/" + desc.volumes[v].name + "/" : "";
        const apfstest::Listing tsk = apfstest::Sleuthkit(img, v, 10, "docs|hard|latest|pipe|sub");
        // Counts the tree's names of this volume, leaving Vorn_Volumes out of the first one. Equal
        // counts, together with each sleuthkit path being found below, show that the scan added no
        // names of its own.
        size_t names = 0;
        for (const auto& [path, name] : tree)
            if (path.rfind(prefix, 0) == 0 && path.size() > prefix.size() && (v || path.rfind("Vorn_Volumes", 0) != 0))
                ++names;
        EXPECT_EQ(names, tsk.size()) << "volume " << v;
        for (const auto& [path, f] : tsk) {
            auto it = tree.find(prefix + path);
            // Reports the name and goes on, so that one run shows all the missing paths.
            if (it == tree.end()) {
                ADD_FAILURE() << "missing " << prefix + path;
                continue;
            }
            FileLink* l = it->second;
            ite::FileInfo* fi = l->info;
            ASSERT_NE(fi, nullptr) << path;
            EXPECT_EQ(fi->id & OID_MASK, f.inode) << path;
            EXPECT_EQ(fi->id >> 56, v) << path;
            // The order of the tests matters: a directory is recognised first, then a link, and
            // bit 0x80000000 is read as a fifo only for what remains.
            const char type = fi->IsDir() ? 'd' : (fi->attributes & ite::FA_LINK) ? 'l' : (fi->attributes & 0x80000000u) ? 'p' : 'r';
            EXPECT_EQ(type, f.type) << path;
            if (f.links == 0 || f.type == 'd') continue; // not examined by sleuthkit
            EXPECT_EQ(fi->nameCount, f.links) << path;
            if (f.type == 'l') {
                AttrRecord* s = FirstOf(fi, ite::FATR_SLINK);
                ASSERT_NE(s, nullptr) << path;
                // The target starts 4 bytes into the payload and is read up to its terminator.
                EXPECT_EQ(std::string(reinterpret_cast<const char*>(s->Payload() + 4)), f.target) << path;
            }
            if (f.type != 'r') continue;
            EXPECT_EQ(fi->size, f.size) << path;
            // Extended attributes, but for the one too large for the tree.
            std::map<std::string, std::string> eas;
            // Each record holds a 32-bit value length, a 16-bit name length, the name at offset 6,
            // one byte after the name, then the value. For user.note the name has 9 bytes, so the
            // 6 bytes of "a note" start at offset 16.
            for (AttrRecord* r = fi->attrs; r; r = r->next) {
                if (r->tag != ite::FATR_EA) continue;
                uint32_t vl;
                uint16_t nl;
                std::memcpy(&vl, r->Payload(), 4);
                std::memcpy(&nl, r->Payload() + 4, 2);
                eas[std::string(reinterpret_cast<const char*>(r->Payload() + 6), nl)] =
                    Sha256(std::string(reinterpret_cast<const char*>(r->Payload() + 7 + nl), vl));
            }
            auto want = f.xattrs;
            want.erase("user.big");
            // The tree keeps the resource fork as a stream and not as an extended attribute, so
            // its hash is set aside before the entry is removed from the expected attributes.
            const bool hasFork = want.count("com.apple.ResourceFork") != 0;
            std::string forkSha = hasFork ? want["com.apple.ResourceFork"] : "";
            want.erase("com.apple.ResourceFork");
            EXPECT_EQ(eas, want) << path;
            if (hasFork) {
                // The stream record starts with its 64-bit size and has the name R at offset 16.
                // Its runs are followed in the same way as those of file data.
                AttrRecord* s = FirstOf(fi, ite::FATR_STM_EXT);
                ASSERT_NE(s, nullptr) << path;
                uint64_t forkSize;
                std::memcpy(&forkSize, s->Payload(), 8);
                EXPECT_EQ(std::string(reinterpret_cast<const char*>(s->Payload() + 16), 1), "R");
                EXPECT_EQ(Sha256(ReadRuns(img.path, s, forkSize, t->GetClusterSize())), forkSha) << path;
            }
            if (fi->attributes & ite::FA_COMPRESSED) continue;
            AttrRecord* data = FirstOf(fi, ite::FATR_DATA_EXT);
            // An empty file needs no data record, so it has to leave before the assertion below.
            if (fi->size == 0) continue;
            ASSERT_NE(data, nullptr) << path;
            const std::string bytes = ReadRuns(img.path, data, fi->size, t->GetClusterSize());
            EXPECT_EQ(Sha256(bytes), f.sha256) << path;
            // Small files keep their bytes behind the run list.
            const uint8_t* kept = t->GetRunTailData(fi, data, fi->size);
            if (fi->size <= ite::RESIDENT_LIMIT) {
                ASSERT_NE(kept, nullptr) << path;
                EXPECT_EQ(std::string(reinterpret_cast<const char*>(kept), fi->size), bytes) << path;
            }
        }
    }
    EXPECT_TRUE(tree["docs/sparse.bin"]->info->state & ite::FST_SPARSE);
    ExpectIstatMatches(img, 0, tree["docs/small.txt"]);
    ExpectIstatMatches(img, 0, tree["docs/big.bin"]);
    ExpectIstatMatches(img, 1, tree["Vorn_Volumes/Two/t.txt"]);
    // The reader keeps whole seconds (HFS+ keeps no finer ones).
    EXPECT_EQ(tree["docs/small.txt"]->info->writeTime, 1700000000ull * api::FILETIME_PER_SECOND + api::FILETIME_UNIX_EPOCH);
    uint16_t mode = 0;
    std::memcpy(&mode, FirstOf(tree["docs/small.txt"]->info, ite::FATR_UGM)->Payload() + 12, 2);
    // Octal 0100000 for a regular file plus the permissions 0640 set in the fixture.
    EXPECT_EQ(mode, 0100640);
    // Hard links share the very same FileInfo, not equal copies of it.
    EXPECT_EQ(tree["hard"]->info, tree["docs/small.txt"]->info);
    t->Release();
}


// The walk (flag 0x100000) and the flat scan name the same objects.
TEST_F(ScanApfs, WalkAndFlatScanAgree) {
    apfstest::Image img;
    std::string error;
    ASSERT_TRUE(apfstest::Make(Fixture(), dir / "w.img", &img, &error)) << error;
    // Index 0 holds the flat scan's result and index 1 the walk's.
    std::map<std::string, std::pair<uint64_t, uint64_t>> seen[2]; // path -> id, size
    for (int walk = 0; walk < 2; ++walk) {
        // A new job for each pass keeps the first scan's log lines out of the check on the second.
        ApfsJob job;
        testsupport::FileDisk disk(img.path);
        ite::UFileTree* t = ite::CreateUFileTree(&job.mm, job.reg);
        ASSERT_EQ(t->Init(&disk, nullptr, false), api::OK);
        const uint64_t flags = ite::SCAN_CONVERSION | (walk ? ite::SCAN_INFO_DURING : 0);
        ASSERT_EQ(t->ScanFS(flags, api::ENC_UTF8, nullptr, nullptr), api::OK) << walk;
        // The log line shows which way the scan went. Without this check both passes could take
        // the same way and agree for no good reason.
        EXPECT_EQ(job.HasLine("ScanUnixNames"), walk == 0);
        std::map<std::string, FileLink*> tree;
        Paths(t->GetRootLink(), "", &tree);
        for (const auto& [path, l] : tree)
            if (l->info) seen[walk][path] = {l->info->id, l->info->IsDir() ? 0 : l->info->size};
        t->Release();
    }
    // Guards against two equal but nearly empty results: the deep branch alone gives 42 names and
    // the wide one 151, 193 together.
    EXPECT_GT(seen[0].size(), 190u);
    EXPECT_EQ(seen[0], seen[1]);
}

// A compression the reader cannot decode is refused by the conversion's
// scan, with the file's path, before anything is written.
TEST_F(ScanApfs, UndecodableCompressionIsRefused) {
    apfswriter::Description d;
    d.containerBytes = 512ull << 20;
    apfswriter::Volume v;
    v.entries.push_back(File("docs/plain.txt", "plain\n"));
    Entry lzfse = File("docs/lzfse.txt", std::string(100, 'q'));
    lzfse.compression.type = 11;
    lzfse.compression.payloadFile = dir / "payload";
    // The payload is 68 bytes: LZFSE block marks around filler. The file must exist before Make,
    // which is given only its path.
    apfstest::WriteFile(lzfse.compression.payloadFile, std::string("bvx2") + std::string(60, '\x01') + "bvx$");
    v.entries.push_back(lzfse);
    d.volumes.push_back(v);
    apfstest::Image img;
    std::string error;
    ASSERT_TRUE(apfstest::Make(d, dir / "z.img", &img, &error)) << error;
    const std::string fsck = apfstest::Apfsck(img, "-cw");
    ASSERT_EQ(fsck.find("(exit"), std::string::npos) << fsck;
    // The first two scans take the two ways through the volume; the expected result depends on
    // whether the flags include SCAN_RUNS.
    for (const uint64_t flags : {ite::SCAN_CONVERSION, ite::SCAN_CONVERSION | ite::SCAN_INFO_DURING,
                                 ite::SCAN_INFO | ite::SCAN_EXCLUDE}) {
        ApfsJob job;
        testsupport::FileDisk disk(img.path);
        ite::UFileTree* t = ite::CreateUFileTree(&job.mm, job.reg);
        ASSERT_EQ(t->Init(&disk, nullptr, false), api::OK);
        const api::status_t st = t->ScanFS(flags, api::ENC_UTF8, nullptr, nullptr);
        if (flags & ite::SCAN_RUNS) {
            EXPECT_EQ(st, api::ERR_DECODE) << std::hex << flags;
            EXPECT_TRUE(job.HasLine("cannot be decoded: /docs/lzfse.txt")) << std::hex << flags;
        } else {
            EXPECT_EQ(st, api::OK); // no data is copied: nothing to decode
        }
        // The tree is released after a refused scan as well, while its disk and job still exist.
        t->Release();
    }
}

} // namespace
