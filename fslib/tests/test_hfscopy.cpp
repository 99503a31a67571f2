// The conversion's main road in small: an APFS fixture's tree copied into a
// fresh HFS+ volume through the object model alone, then what fsapfsinfo
// reads from the source compared with what fshfsinfo reads from the result.
#include <cmath>
#include <fstream>
#include <map>
#include <sstream>
#include <vector>
#include "fslib/apfs.h"
#include "hfs_fresh_volume.h"
#include "slice_device.h"

namespace {

using namespace VORN;
using hfstest::kMiB;

// One mask serves directories, links and files. It is applied after the content and attributes are
// written, so those writes cannot leave their own times on the copy.
constexpr uint32_t kInfoMask = FS_SET_WRITETIME | FS_SET_CREATETIME | FS_SET_ACCESSTIME | FS_SET_CHANGETIME |
                               FS_SET_OWNER | FS_SET_FLAGS;

// CopyDir walks the tree and calls the other helpers for each entry. A fatal assertion inside a
// helper returns only from that helper, so its caller goes on with the next step and the failure
// is reported at the end.
class HfsCopy : public hfstest::FreshVolume {
protected:
    // Copies the children of src into dst, depth first.
    void CopyDir(CFileSystem* srcFs, CDir* src, CDir* dst) {
        CEntryNumerator* e = nullptr;
        ASSERT_EQ(src->OpenEnumerator(&e, 0), api::OK);
        // The whole listing is collected first and the enumerator is gone before any child is
        // opened, so the recursion never runs inside a live enumeration.
        std::vector<FSObjectInfo> entries;
        auto info = std::make_unique<FSObjectInfo>();
        while (src->FindNext(e, info.get()) == api::OK) {
            entries.push_back(*info);
            *info = FSObjectInfo{};
        }
        e->Destroy();
        for (const FSObjectInfo& entry : entries) {
            // Names travel in the source's encoding.
            const void* name = entry.longName;
            const uint8_t enc = entry.longNameEncoding;
            const uint64_t length = entry.longNameLength;
            // The top bits of the mode give the kind: 0100644 & 0170000 is 0100000, a regular
            // file, which passes both tests below and reaches the file copy.
            const uint16_t type = entry.mode & 0170000;
            // Either sign is enough, so an entry whose mode has no type bits is still taken as a
            // directory when its attribute says so.
            if (type == 0040000 || (entry.attributes & FS_ATTR_DIRECTORY)) {
                CDir* from = nullptr;
                CDir* to = nullptr;
                ASSERT_EQ(src->OpenDir(enc, name, length, &from), api::OK);
                ASSERT_EQ(dst->CreateDir(enc, name, length, &to), api::OK);
                // Children come before the directory's own information; creating them afterwards
                // could change the times just copied.
                CopyDir(srcFs, from, to);
                CopyAttributes(from, to);
                EXPECT_EQ(to->SetObjInfo(&entry, kInfoMask), api::OK);
                // The last use of both objects; neither pointer may be touched after this flush.
                ASSERT_EQ(from->Flush(1), api::OK);
                ASSERT_EQ(to->Flush(1), api::OK);
                continue;
            }
            CFile* from = nullptr;
            ASSERT_EQ(src->OpenFile(enc, name, length, &from), api::OK);
            if (type == 0120000) {
                char target[1024] = {};
                uint64_t got = 0;
                // One byte is held back for the terminator: a target of 1023 bytes still leaves
                // target[1023] for the zero.
                ASSERT_EQ(from->ReadLink(target, sizeof(target) - 1, &got), api::OK);
                target[got] = 0;
                CFSObject* link = nullptr;
                ASSERT_EQ(dst->CreateSpecial(enc, name, length, entry.mode, 0, target, &link), api::OK);
                EXPECT_EQ(link->SetObjInfo(&entry, kInfoMask), api::OK);
                ASSERT_EQ(link->Flush(1), api::OK);
                ASSERT_EQ(from->Flush(1), api::OK);
                continue;
            }
            // Only the first name of a multiply linked file carries data. With names a and b for
            // id 20, a is copied and remembered, then b finds id 20 in the map and becomes a link
            // to that copy.
            if (entry.linkCount > 1 && linked.count(entry.id)) {
                ASSERT_EQ(dst->CreateLink(linked[entry.id], enc, name, length), api::OK);
                ASSERT_EQ(from->Flush(1), api::OK);
                continue;
            }
            CFile* to = nullptr;
            ASSERT_EQ(dst->CreateFile(enc, name, length, &to), api::OK);
            CopyData(from, to);
            CopyResourceFork(srcFs, from, to);
            CopyAttributes(from, to);
            EXPECT_EQ(to->SetObjInfo(&entry, kInfoMask), api::OK);
            ASSERT_EQ(from->Flush(1), api::OK);
            if (entry.linkCount > 1) {
                linked[entry.id] = to; // the next names link to it
                continue;
            }
            ASSERT_EQ(to->Flush(1), api::OK);
        }
    }
    // Copies one fork, data or resource, in pieces of at most 1 MiB. The offset moves by what was
    // really read, so a short read is simply continued: 2.5 MiB normally takes reads of 1, 1 and
    // 0.5 MiB. An empty fork writes nothing.
    void CopyData(CFile* from, CFile* to) {
        std::vector<uint8_t> buffer(1 << 20);
        uint64_t offset = 0, size = 0;
        ASSERT_EQ(from->GetSize(&size, nullptr, nullptr), api::OK);
        while (offset < size) {
            uint64_t got = 0, put = 0;
            ASSERT_EQ(from->Read(&offset, &got, buffer.data(), std::min<uint64_t>(buffer.size(), size - offset)),
                      api::OK);
            // A read that succeeds with no bytes would otherwise repeat at the same offset
            // forever.
            ASSERT_GT(got, 0u);
            ASSERT_EQ(to->Write(&offset, &put, buffer.data(), got), api::OK);
            offset += got;
        }
    }
    // Control code 140 takes the address of an open file and answers with the address of a second
    // CFile for its resource fork. The cast to CFSObject comes first because the code expects the
    // base object's address, which need not equal the CFile address.
    void CopyResourceFork(CFileSystem* srcFs, CFile* from, CFile* to) {
        uint64_t in[2] = {reinterpret_cast<uintptr_t>(static_cast<CFSObject*>(from)), 0};
        uint64_t handle = 0;
        // A refusal or a zero handle means there is no fork to copy and is not a failure.
        if (srcFs->IoControl(140, in, 16, &handle, 8, nullptr) != api::OK || !handle) return;
        auto* srcFork = reinterpret_cast<CFile*>(static_cast<uintptr_t>(handle));
        uint64_t size = 0;
        // The target's fork is opened only when there are bytes for it, so an empty source fork
        // leaves none behind. The handle variable can be reused because srcFork already holds the
        // first answer.
        if (srcFork->GetSize(&size, nullptr, nullptr) == api::OK && size) {
            in[0] = reinterpret_cast<uintptr_t>(static_cast<CFSObject*>(to));
            ASSERT_EQ(fs->IoControl(140, in, 16, &handle, 8, nullptr), api::OK);
            auto* dstFork = reinterpret_cast<CFile*>(static_cast<uintptr_t>(handle));
            CopyData(srcFork, dstFork);
            ASSERT_EQ(dstFork->Flush(1), api::OK);
        }
        srcFork->Destroy();
    }
    // The list is a run of zero-terminated names and used is its length in bytes. For "a" and "bc"
    // used is 5: the walk reads at 0, then at 2, and stops at 5. An object whose list cannot be
    // read is treated as having no attributes.
    void CopyAttributes(CFSObject* from, CFSObject* to) {
        std::vector<char> names(65536);
        uint64_t used = 0;
        if (from->ListEa(names.data(), names.size(), &used) != api::OK) return;
        for (size_t at = 0; at < used;) {
            const std::string name(names.data() + at);
            at += name.size() + 1;
            if (name.empty()) continue;
            std::vector<uint8_t> value(1 << 20);
            uint64_t length = 0;
            ASSERT_EQ(from->GetEa(name.data(), name.size(), value.data(), value.size(), &length), api::OK) << name;
            EXPECT_EQ(to->SetEa(name.data(), name.size(), value.data(), length, 0), api::OK) << name;
            attributes++;
        }
    }

    // Source id to the open copy. The ids belong to one source volume and the pointers to one
    // mounted target, so the map must be flushed and emptied before either goes away.
    std::map<uint64_t, CFile*> linked;
    uint32_t attributes = 0;
};

// "md5|name|inode|mode|uid|gid|size|atime|mtime|ctime|crtime" lines keyed
// by the path below the volume (the reader's volume prefix dropped), inode
// left out and times in whole seconds.
std::map<std::string, std::string> ReadBody(const std::string& text, bool dropFirst) {
    std::map<std::string, std::string> out;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
        std::vector<std::string> f;
        std::stringstream ss(line);
        std::string part;
        while (std::getline(ss, part, '|')) f.push_back(part);
        // Lines without all eleven fields are passed over, which also keeps the indexing below in
        // range.
        if (f.size() < 11) continue;
        std::string path = f[1];
        if (dropFirst) {
            // The search starts at 1 to step over the leading slash: "/vol/dir/f" becomes
            // "/dir/f", and "/vol" alone becomes "/".
            const size_t slash = path.find('/', 1);
            path = slash == std::string::npos ? "/" : path.substr(slash);
        }
        // A symbolic link's size is its target's length on HFS+ (the data
        // fork) and 0 from the APFS reader (the target sits in an attribute).
        const std::string size = !f[3].empty() && f[3][0] == 'l' ? "link" : f[6];
        std::string value = f[0] + "|" + f[3] + "|" + f[4] + "|" + f[5] + "|" + size;
        // HFS+ keeps whole seconds while APFS keeps nanoseconds, so 1500000000.75 and 1500000000
        // must compare equal.
        for (int t = 7; t <= 10; t++) value += "|" + std::to_string(uint64_t(std::floor(std::stod(f[t]))));
        out[path] = value;
    }
    return out;
}

TEST_F(HfsCopy, ApfsFixtureTreesMatchFileForFile) {
    if (!testsupport::HaveTool("fsapfsinfo") || !testsupport::HaveTool("fshfsinfo"))
        GTEST_SKIP() << "fsapfsinfo or fshfsinfo (libfsapfs-utils, libfshfs-utils) is not installed";
    const struct {
        const char* name;
        // Used twice, for the slice the object model reads and for the -o option of fsapfsinfo, so
        // both look at the same container.
        uint64_t offset; // of the container in the image
    } fixtures[] = {{"dfvfs-apfs.raw", 0}, {"hdimac-apfs.raw", 20480}, {"hdimac-apfs-cs.raw", 20480}};
    for (const auto& fx : fixtures) {
        SCOPED_TRACE(fx.name);
        const std::string source = std::string(BC_FIXTURES_DIR) + "/apfs/" + fx.name;
        testsupport::SliceDevice apfsDisk(source, fx.offset);
        if (apfsDisk.GetSize() == 0) GTEST_SKIP() << "fixture missing";
        Unmount();
        bodyText.clear();
        Create(64 * kMiB, "Copy");

        CFileSystem* apfs = apfs::CreateApfsFileSystem(&mm, &sm, &time, nullptr);
        api::IDeviceRWBlock* list[1] = {&apfsDisk};
        ASSERT_EQ(apfs->Init(list, 1, 0, nullptr), api::OK);
        CopyDir(apfs, apfs->GetRoot(), fs->GetRoot());
        // Further names of a file may turn up in any directory, so the shared copies can be closed
        // only after the whole walk.
        for (auto& [id, file] : linked) ASSERT_EQ(file->Flush(1), api::OK);
        linked.clear();
        apfs->Destroy();
        // The outside reader opens the image file itself, so the volume is unmounted first.
        Unmount();

        std::string text;
        const std::string apfsBody = dir / "apfs.body", hfsBody = dir / "hfs.body";
        ASSERT_EQ(testsupport::RunCommand("fsapfsinfo -o " + std::to_string(fx.offset) + " -H -d -B " +
                                              testsupport::Quote(apfsBody) + " " + testsupport::Quote(source),
                                          &text),
                  0);
        ASSERT_EQ(testsupport::RunCommand("fshfsinfo -H -d -B " + testsupport::Quote(hfsBody) + " " +
                                              testsupport::Quote(path),
                                          &text),
                  0);
        std::ifstream a(apfsBody), h(hfsBody);
        std::stringstream as, hs;
        as << a.rdbuf();
        hs << h.rdbuf();
        const auto want = ReadBody(as.str(), true);
        const auto got = ReadBody(hs.str(), false);
        // An empty or nearly empty listing would let the loop below pass without comparing
        // anything.
        ASSERT_GT(want.size(), 3u);
        for (const auto& [p, v] : want) {
            // CopyDir copies the children of the root but not the root's own information, so the
            // two roots may differ.
            if (p == "/") continue;
            const auto it = got.find(p);
            // The comparison runs from source to result: each source path must exist with equal
            // values, while additional paths in the result are not looked at.
            if (it == got.end()) {
                ADD_FAILURE() << "missing " << p << "\n" << hs.str();
                continue;
            }
            EXPECT_EQ(it->second, v) << p;
        }
        Mount(); // the fixture's TearDown unmounts
    }
}

} // namespace
