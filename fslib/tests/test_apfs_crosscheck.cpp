// APFS volumes against fsapfsinfo (libfsapfs, an independent reader): the
// hierarchy, inode numbers, sizes, link targets and every file's MD5, on
// macOS-made fixtures and on images of the test image writer (with look-ups
// of names that fold to several code points); the flat inode scan must name
// the same objects.
#include <gtest/gtest.h>
#include <unistd.h>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>
#include "apfs_test_fixture.h"
#include "scratch.h"

namespace {

using namespace VORN::apfs;
using apfstest::Apfs;
using apfstest::Field;
using apfstest::Have;
using apfstest::kFixtures;
using apfstest::RunTool;

// One path as either reader reports it. A field that does not apply to the kind keeps its default,
// so a directory compares by inode alone and a link by inode and target. Both readers must fill
// the same fields, or the map comparison in the test fails.
struct Object {
    uint64_t inode = 0;
    uint64_t size = 0;
    std::string md5;    // regular files
    std::string target; // symbolic links
    bool operator==(const Object& o) const {
        return inode == o.inode && size == o.size && md5 == o.md5 && target == o.target;
    }
};

// GoogleTest prints values through this operator, so a failed map comparison shows readable fields
// instead of raw bytes.
std::ostream& operator<<(std::ostream& os, const Object& o) {
    return os << "{inode " << o.inode << ", size " << o.size << ", md5 " << o.md5 << ", target '" << o.target << "'}";
}

// Hashes through the md5sum tool by way of a scratch file. The file name depends on the process
// alone, so each call reuses it and calls must not overlap.
std::string Md5(const std::string& data) {
    const std::string file = ::testing::TempDir() + "apfs-md5-" + std::to_string(::getpid());
    // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
    // file before md5sum reads it.
    std::ofstream(file, std::ios::binary) << data;
    const std::string out = RunTool("md5sum '" + file + "'");
    std::remove(file.c_str());
    // md5sum prints the digest's 32 hex digits first and the file name after them.
    return out.substr(0, 32);
}

// fsapfsinfo's bodyfile of every volume: path below the volume -> object.
// Directories are kept with size 0 and no digest.
std::map<std::string, Object> Theirs(const std::string& image, uint64_t offset) {
    const std::string body = ::testing::TempDir() + "apfs-body-" + std::to_string(::getpid());
    RunTool("fsapfsinfo -o " + std::to_string(offset) + " -H -B '" + body + "' -d '" + image + "'");
    std::ifstream in(body);
    std::map<std::string, Object> objects;
    for (std::string line; std::getline(in, line);) {
        std::vector<std::string> f;
        std::stringstream ss(line);
        for (std::string field; std::getline(ss, field, '|');) f.push_back(field);
        // The code below reads up to f[6], so a shorter line is skipped.
        if (f.size() < 7) continue;
        // Cuts off what precedes the path, up to the first '}'. Without a brace, find gives npos,
        // and npos + 1 wraps to 0, which keeps the whole field. The key then no longer tells the
        // volume, so equal paths of two volumes would share one entry.
        std::string path = f[1].substr(f[1].find('}') + 1);
        // Ours() lists what lies below the root and never the root itself, so it is left out here
        // too.
        if (path == "/") continue;
        Object o;
        o.inode = std::stoull(f[2]);
        const char kind = f[3].empty() ? '?' : f[3][0];
        if (kind == 'l') {
            // A link's field holds both names: in "/sl -> d/e/deep" the arrow is at 3, the target
            // starts at 7 and the path is cut to "/sl".
            const size_t arrow = path.find(" -> ");
            o.target = path.substr(arrow + 4);
            path.resize(arrow);
        } else if (kind == '-') {
            o.size = std::stoull(f[6]);
            o.md5 = f[0];
        }
        objects[path] = o;
    }
    std::remove(body.c_str());
    return objects;
}

// The same through our listings, file reads and link reads.
void Ours(VORN::CDir* dir, const std::string& prefix, std::map<std::string, Object>* out) {
    VORN::CEntryNumerator* en = nullptr;
    // A fatal assertion returns from this call only; the caller goes on with what the map holds so
    // far. Such assertions need a void function, hence the result through a pointer.
    ASSERT_EQ(dir->OpenEnumerator(&en, 0), api::OK);
    auto info = std::make_unique<VORN::FSObjectInfo>();
    // Names and attributes are copied out first, since info is overwritten by each FindNext, and
    // the enumerator is destroyed before any entry is opened or descended into.
    std::vector<std::pair<std::string, uint32_t>> entries;
    while (dir->FindNext(en, info.get()) == api::OK) {
        const std::string name(reinterpret_cast<const char*>(info->LongNameBytes()), info->longNameLength);
        entries.emplace_back(name, info->attributes);
        Object& o = (*out)[prefix + "/" + name];
        // The bits above the mask carry the volume's number, which fsapfsinfo's inode numbers do
        // not have.
        o.inode = info->id & APFS_OID_MASK;
        if (!(info->attributes & (VORN::FS_ATTR_DIRECTORY | VORN::FS_ATTR_REPARSE))) o.size = info->dataSize;
    }
    en->Destroy();
    for (const auto& [name, attributes] : entries) {
        SCOPED_TRACE(prefix + "/" + name);
        Object& o = (*out)[prefix + "/" + name];
        if (attributes & VORN::FS_ATTR_DIRECTORY) {
            VORN::CDir* sub = nullptr;
            ASSERT_EQ(dir->OpenDir(api::ENC_UTF8, name.data(), name.size(), &sub), api::OK);
            Ours(sub, prefix + "/" + name, out);
            (void)sub->Flush(1);
        } else if (attributes & VORN::FS_ATTR_REPARSE) {
            char target[1024] = {};
            uint64_t length = 0;
            ASSERT_EQ(dir->ReadLinkByName(api::ENC_UTF8, name.data(), name.size(), target, sizeof(target), &length),
                      api::OK);
            // The reported length bounds the target, not a terminating zero.
            o.target.assign(target, length);
        } else {
            VORN::CFile* file = nullptr;
            ASSERT_EQ(dir->OpenFile(api::ENC_UTF8, name.data(), name.size(), &file), api::OK);
            // The buffer has the size the listing gave, so the read must deliver exactly that many
            // bytes. For an empty file this is a read of length 0, which must succeed as well.
            std::string data(o.size, '\0');
            uint64_t offset = 0, got = 0;
            EXPECT_EQ(file->Read(&offset, &got, data.data(), data.size()), api::OK);
            EXPECT_EQ(got, o.size);
            o.md5 = Md5(data);
            (void)file->Flush(1);
        }
    }
}

// The digit in the first eight names is the compression type, and a final "s" marks data kept
// stored. The files of types 4 and 8 are all longer than 65,536 bytes, while those of types 3 and
// 7 stay below 2,000. The hard links put one inode under three paths.
const char* kEveryKind = R"({"size": "24M", "volumes": [{"name": "Kinds", "entries": [
  {"path": "z3", "data": {"repeat": "zlib inline text ", "count": 100}, "compression": {"type": 3}},
  {"path": "z3s", "data": {"size": 1000, "seed": 9}, "compression": {"type": 3, "stored": true}},
  {"path": "z4", "data": {"repeat": "zlib fork text ", "count": 10000}, "compression": {"type": 4}},
  {"path": "z4s", "data": {"size": 70000, "seed": 8}, "compression": {"type": 4, "stored": true}},
  {"path": "l7", "data": {"repeat": "lzvn inline text ", "count": 100}, "compression": {"type": 7}},
  {"path": "l7s", "data": {"size": 900, "seed": 6}, "compression": {"type": 7, "stored": true}},
  {"path": "l8", "data": {"repeat": "lzvn fork text ", "count": 10000}, "compression": {"type": 8}},
  {"path": "l8s", "data": {"size": 150000, "seed": 5}, "compression": {"type": 8, "stored": true}},
  {"path": "sparse", "data": {"size": 100000, "seed": 2}, "holes": [[0, 8192], [40960, 16384]]},
  {"path": "frag", "data": {"size": 300000, "seed": 7}, "fragments": 4},
  {"path": "empty", "data": ""},
  {"path": "with-attrs", "data": "x", "xattrs": {"user.small": "s", "user.large": {"size": 10000, "seed": 4}}},
  {"path": "d/e/deep", "data": "deep file"},
  {"path": "d/frag-link", "type": "hardlink", "target": "frag"},
  {"path": "d/e/frag-link-2", "type": "hardlink", "target": "frag"},
  {"path": "sl", "type": "symlink", "target": "d/e/deep"},
  {"path": "d/caf\u00e9", "data": "accent"},
  {"path": "d/\ufb01le", "data": "ligature"},
  {"path": "d/Stra\u00dfe", "data": "sharp s"}]}]})";

TEST_F(Apfs, FilesAndHierarchyMatchFsapfsinfo) {
    if (!Have("fsapfsinfo") || !Have("md5sum")) GTEST_SKIP() << "libfsapfs-utils (fsapfsinfo) or md5sum missing";
    struct Image {
        std::string path;
        uint64_t offset;
        bool written;
    };
    const std::string writtenImage = ::testing::TempDir() + "apfs_kinds_" + std::to_string(::getpid()) + ".img";
    const testsupport::RemovedAtEnd gone(writtenImage);
    {
        apfswriter::Description desc;
        std::string error;
        ASSERT_TRUE(apfswriter::ParseDescription(kEveryKind, "", &desc, &error)) << error;
        apfswriter::Layout layout;
        ASSERT_TRUE(apfswriter::WriteImage(desc, writtenImage, &layout, &error)) << error;
        // The table below gives the written image offset 0, for both readers.
        ASSERT_EQ(layout.containerOffset, 0u);
    }
    const Image images[] = {{writtenImage, 0, true},
                            {kFixtures + "dfvfs-apfs.raw", 0, false},
                            {kFixtures + "hdimac-apfs.raw", 40 * 512, false},
                            {kFixtures + "hdimac-apfs-cs.raw", 40 * 512, false}};
    for (const Image& image : images)
        if (::access(image.path.c_str(), R_OK) != 0) GTEST_SKIP() << "the fixture " << image.path << " is missing";
    for (const Image& image : images) {
        SCOPED_TRACE(image.path);
        apfstest::SliceDevice dev(image.path, image.offset);
        ASSERT_TRUE(dev.Ok());
        const std::map<std::string, Object> theirs = Theirs(image.path, image.offset);
        // Two empty maps would compare equal, so a tool that listed nothing must fail here.
        ASSERT_FALSE(theirs.empty());
        CApfsFileSystem* fs = MountOn(&dev);
        std::map<std::string, Object> ours;
        Ours(fs->GetRoot(), "", &ours);
        EXPECT_EQ(ours, theirs);
        if (image.written) {
            // The 19 described entries plus the directories "d" and "d/e", which only occur within
            // paths.
            EXPECT_EQ(ours.size(), 21u);
            // libfsapfs looks names up through its own hash: names that fold
            // to more code points than they have are found under ours.
            for (const char* name : {"/d/\xEF\xAC\x81le", "/d/Stra\xC3\x9F" "e"}) {
                // The ligature U+FB01 folds to "fi" and the sharp s to "ss", two code points each.
                const std::string entry = RunTool("fsapfsinfo -F '" + std::string(name) + "' '" + image.path + "'");
                EXPECT_EQ(Field(entry, "Identifier"), std::to_string(ours.at(name).inode)) << name << "\n" << entry;
            }
            // A 10,000-byte attribute held in a stream of its own reads back whole.
            VORN::CFile* file = nullptr;
            ASSERT_EQ(fs->GetRoot()->OpenFile(api::ENC_UTF8, "with-attrs", 10, &file), api::OK);
            // Size and seed repeat those of "user.large" in kEveryKind, so the same bytes are
            // generated again; change them together.
            apfswriter::Content large;
            large.kind = apfswriter::Content::Kind::Pattern;
            large.size = 10000;
            large.seed = 4;
            std::string value(10000, '\0');
            uint64_t length = 0;
            EXPECT_EQ(file->GetEa("user.large", 10, value.data(), value.size(), &length), api::OK);
            EXPECT_TRUE(value == large.All());
            (void)file->Flush(1);
        }
        // The flat scan names the same objects: (inode, name) of every path.
        std::set<std::pair<uint64_t, std::string>> named, scanned;
        // Only the last path component is kept, so "frag" and its two hard links give three pairs
        // with one inode.
        for (const auto& [path, o] : theirs) named.emplace(o.inode, path.substr(path.rfind('/') + 1));
        std::vector<uint8_t> out(65536);
        uint8_t in[12] = {};
        // The bound ends the loop even if the cursor never reaches its end value.
        for (int calls = 0; calls < 1000; ++calls) {
            uint64_t returned = 0;
            ASSERT_EQ(fs->IoControl(512, in, sizeof(in), out.data(), out.size(), &returned), api::OK);
            // Records follow a 12-byte header, each with 64 fixed bytes and then its name: "deep"
            // takes 68 bytes, so a record at 12 is followed by one at 80. They are packed without
            // alignment, hence the memcpy calls.
            for (uint64_t at = 12; at + 64 <= returned;) {
                uint16_t length = 0, nameLength = 0;
                uint64_t id = 0;
                std::memcpy(&length, &out[at], 2);
                std::memcpy(&nameLength, &out[at + 2], 2);
                std::memcpy(&id, &out[at + 4], 8);
                // Lower numbers are reserved; the root directory, inode 2, is among them and is
                // missing from the named set as well.
                if ((id & APFS_OID_MASK) >= 16)
                    scanned.emplace(id & APFS_OID_MASK, std::string(reinterpret_cast<char*>(&out[at + 64]), nameLength));
                at += length;
            }
            // Hands back the 8-byte cursor and the 2-byte link counter, so that a file whose links
            // were cut by the batch's end resumes at the right link.
            std::memcpy(in, out.data(), 10);
            uint64_t next = 0;
            std::memcpy(&next, out.data(), 8);
            if (next == ~0ull) break;
        }
        EXPECT_EQ(scanned, named);
    }
    std::remove(writtenImage.c_str());
}

} // namespace
