// The HFS+ checker on hard links, attribute records and lost+found: chains
// made through our own write path or by macOS, corrupted here one finding
// at a time, are found, repaired, check clean again and still give every
// file the same MD5 through fshfsinfo.
#include <gtest/gtest.h>
#include <cstring>
#include <fstream>
#include <map>
#include <string>
#include <vector>
#include "api/byteorder.h"
#include "fslib/chkhfs.h"
#include "fslib/hfsdir.h"
#include "hfs_check_run.h"
#include "hfs_fresh_volume.h"

namespace {

using namespace hfscheck;

constexpr uint32_t kHlnk = 0x686C6E6B;

// Offsets in a file record.
constexpr uint32_t kFlags = 2, kFirstLink = 4, kPrev = 32, kNext = 36, kSpecial = 44, kCreator = 52;
constexpr uint32_t kFirstOfChain = 0xFFFFFFFF; // stands for the id of a chain's first link

bool HasPrefix(const Run& run, const std::string& text) { return run.HasPrefix(text); }

// The outside readers every repair here is compared with; empty when all are there.
std::string MissingReader() {
    for (const char* tool : {"fls", "fsstat", "fshfsinfo"})
        if (!testsupport::HaveTool(tool)) return std::string(tool) + " is not installed (sleuthkit, libfshfs-utils)";
    return {};
}

// fshfsinfo's MD5 of every path of the volume.
std::map<std::string, std::string> Md5s(const MemDisk& disk) {
    auto md5s = OutsideMd5s(disk);
    EXPECT_FALSE(md5s.empty()) << "fshfsinfo cannot read the volume";
    return md5s;
}

void ReadsTheSame(const MemDisk& disk, const std::map<std::string, std::string>& md5s, const char* what);

// Found without repair (nothing written), repaired, clean on the recheck;
// sleuthkit lists the repaired volume and fshfsinfo reads every path in
// `md5s` with the same MD5.
void FoundRepairedClean(MemDisk* disk, const std::vector<std::string>& prefixes,
                        const std::map<std::string, std::string>& md5s, const char* what) {
    const std::vector<uint8_t> corrupted = disk->bytes;
    auto found = Check(disk, {});
    ASSERT_EQ(found->status, api::OK) << what << "\n" << found->Lines();
    EXPECT_EQ(found->result.status, FS_CHECK_ERRORS) << what << "\n" << found->Lines();
    for (const std::string& p : prefixes) EXPECT_TRUE(HasPrefix(*found, p)) << what << ": " << p << "\n" << found->Lines();
    EXPECT_TRUE(disk->bytes == corrupted) << what;
    auto repaired = Check(disk, {0, 0, true});
    ASSERT_EQ(repaired->status, api::OK) << what << "\n" << repaired->Lines();
    EXPECT_EQ(repaired->result.status, FS_CHECK_REPAIRED) << what << "\n" << repaired->Lines();
    auto recheck = Check(disk, {});
    EXPECT_EQ(recheck->result.status, FS_CHECK_CLEAN) << what << "\n" << recheck->Lines();
    ReadsTheSame(*disk, md5s, what);
}

void ReadsTheSame(const MemDisk& disk, const std::map<std::string, std::string>& md5s, const char* what) {
    testsupport::TempDir dir;
    const std::string image = hfstest::SaveImage(dir / "repaired.raw", disk);
    std::string listing, info;
    EXPECT_EQ(testsupport::RunCommand("fls -r -p " + testsupport::Quote(image), &listing), 0) << what << listing;
    EXPECT_EQ(testsupport::RunCommand("fsstat " + testsupport::Quote(image), &info), 0) << what << info;
    if (md5s.empty()) return; // nothing named to compare
    const auto after = OutsideMd5s(disk);
    for (const auto& [path, md5] : md5s) {
        auto at = after.find(path);
        ASSERT_NE(at, after.end()) << what << ": " << path << " is gone";
        EXPECT_EQ(at->second, md5) << what << ": " << path;
    }
}

const CatalogRecord* Find(std::vector<CatalogRecord>&&, uint16_t, const std::string&) = delete;
const CatalogRecord* Find(const std::vector<CatalogRecord>& all, uint16_t kind, const std::string& name) {
    for (const auto& r : all)
        if (r.kind == kind && r.name == name) return &r;
    return nullptr;
}

// The leaf records of the attributes tree as they lie in the image.
struct AttrRecord {
    uint64_t offset; // of the record's data
    uint64_t keyOffset;
    uint32_t owner, start, kind;
    std::string name;
};

std::vector<AttrRecord> AttributeRecords(const MemDisk& disk) {
    std::vector<AttrRecord> out;
    const uint8_t* b = disk.bytes.data();
    ForEachLeafRecord(disk, HFS_ID_ATTRIBUTES, [&](uint64_t, uint64_t key, uint64_t data, uint64_t) {
        AttrRecord r{data, key, api::GetBe32(b + key + 4), api::GetBe32(b + key + 8), api::GetBe32(b + data), {}};
        for (uint32_t c = 0; c < api::GetBe16(b + key + 12); c++) r.name += char(api::GetBe16(b + key + 14 + 2 * c));
        out.push_back(r);
    });
    return out;
}

class HfsCheckLinks : public hfstest::FreshVolume {
protected:
    void SetUp() override {
        if (const std::string why = MissingReader(); !why.empty()) GTEST_SKIP() << why;
    }
    std::unique_ptr<MemDisk> Image() { return ImageOf(path); }
    CFile* NewFile(CDir* dir, const std::string& name, const std::string& content) {
        CFile* f = nullptr;
        EXPECT_EQ(dir->CreateFile(api::ENC_UTF8, name.data(), name.size(), &f), api::OK) << name;
        if (!f) return nullptr;
        const uint64_t at = 0;
        uint64_t done = 0;
        EXPECT_EQ(f->Write(&at, &done, content.data(), content.size()), api::OK);
        return f;
    }
    // "f" with three names: /f, /l1 and /s/l2 (one inode).
    void ThreeLinks() {
        Create(32 * hfstest::kMiB, "Links");
        CDir* sub = nullptr;
        ASSERT_EQ(fs->GetRoot()->CreateDir(api::ENC_UTF8, "s", 1, &sub), api::OK);
        CFile* f = NewFile(fs->GetRoot(), "f", "the linked file's content\n");
        ASSERT_NE(f, nullptr);
        ASSERT_EQ(fs->GetRoot()->CreateLink(f, api::ENC_UTF8, "l1", 2), api::OK);
        ASSERT_EQ(sub->CreateLink(f, api::ENC_UTF8, "l2", 2), api::OK);
        ASSERT_EQ(f->Flush(1), api::OK);
        ASSERT_EQ(sub->Flush(1), api::OK);
        Unmount();
    }
};

// One corruption of a chain made through our write path per case.
TEST_F(HfsCheckLinks, FileLinkChainsAreRebuilt) {
    ThreeLinks();
    auto base = Image();
    auto clean = Check(base.get(), {});
    ASSERT_EQ(clean->result.status, FS_CHECK_CLEAN) << clean->Lines();
    EXPECT_TRUE(clean->Has("Checking multi-linked files.")) << clean->Lines();
    const auto md5s = Md5s(*base);
    ASSERT_EQ(md5s.count("/l1"), 1u);
    EXPECT_EQ(md5s.at("/l1"), md5s.at("/s/l2"));
    struct Case {
        const char* what;
        const char* record; // "inode", "first" (link without previous), "middle" or "last"
        uint32_t at;
        int32_t delta;       // added to the u32 there (0: set to value)
        uint32_t value;
        const char* line;
    };
    const Case cases[] = {
        {"previous id", "middle", kPrev, 0, 7777, "Incorrect prevLinkID for link="},
        {"link count", "inode", kSpecial, 1, 0, "Incorrect linkCount for inode="},
        {"cut chain", "first", kNext, 0, 0, "Incorrect linkCount for inode="},
        {"first link", "inode", kFirstLink, 0, 5, "Error getting first link ID for inode="},
        {"chain flag", "last", 0, 0, 0, "Incorrect number of file hard link count."},
        {"reference", "middle", kSpecial, 1, 0, "Incorrect link reference number for filelink="},
        {"same previous", "last", kPrev, 0, kFirstOfChain, "Incorrect prevLinkID for link="},
    };
    for (const Case& c : cases) {
        MemDisk disk(base->bytes.size());
        disk.bytes = base->bytes;
        const auto all = CatalogRecords(disk);
        const CatalogRecord* target = nullptr;
        for (const auto& r : all) {
            if (r.kind != HFS_REC_FILE) continue;
            const uint8_t* p = disk.bytes.data() + r.offset;
            const bool link = api::GetBe32(p + 48) == kHlnk;
            const uint32_t prev = api::GetBe32(p + kPrev), next = api::GetBe32(p + kNext);
            const std::string which = !link ? (r.name.rfind("iNode", 0) == 0 ? "inode" : "")
                                      : prev == 0 ? "first"
                                      : next == 0 ? "last"
                                                  : "middle";
            if (which == c.record) target = &r;
        }
        ASSERT_NE(target, nullptr) << c.what;
        uint32_t headId = 0;
        for (const auto& r : all) {
            const uint8_t* q = disk.bytes.data() + r.offset;
            if (r.kind == HFS_REC_FILE && api::GetBe32(q + 48) == kHlnk && api::GetBe32(q + kPrev) == 0) headId = api::GetBe32(q + 8);
        }
        uint8_t* p = disk.bytes.data() + target->offset;
        if (c.value == kFirstOfChain) {
            api::PutBe32(p + c.at, headId); // two links claim the head as their previous one
        } else if (c.at == 0) {
            p[kFlags + 1] &= uint8_t(~HFS_CF_LINK_CHAIN);
        } else {
            api::PutBe32(p + c.at, c.delta ? api::GetBe32(p + c.at) + uint32_t(c.delta) : c.value);
        }
        // A link that names another inode is a link of an inode that does
        // not exist: it goes, the other names keep the data.
        auto keep = md5s;
        if (c.at == kSpecial && std::strcmp(c.record, "middle") == 0) {
            for (auto it = keep.begin(); it != keep.end();) {
                const std::string& path = it->first;
                it = path.substr(path.rfind('/') + 1) == target->name ? keep.erase(it) : std::next(it);
            }
        }
        FoundRepairedClean(&disk, {c.line}, keep, c.what);
    }
}

// Links that name no inode are deleted; the inode without links goes to
// lost+found under its own name with its data.
TEST_F(HfsCheckLinks, OrphansGoOrMoveToLostFound) {
    ThreeLinks();
    std::string inodeName;
    uint32_t inodeId = 0;
    {
        auto disk = Image();
        for (const auto& r : CatalogRecords(*disk)) {
            if (r.kind == HFS_REC_FILE && r.name.rfind("iNode", 0) == 0) {
                inodeName = r.name;
                inodeId = api::GetBe32(disk->bytes.data() + r.offset + 8);
            }
        }
    }
    ASSERT_FALSE(inodeName.empty());
    // lost+found already holds the inode's name: the orphan takes another.
    Mount();
    CDir* lost = nullptr;
    ASSERT_EQ(fs->GetRoot()->CreateDir(api::ENC_UTF8, "lost+found", 10, &lost), api::OK);
    CFile* clash = NewFile(lost, inodeName, "not the orphan\n");
    ASSERT_EQ(clash->Flush(1), api::OK);
    ASSERT_EQ(lost->Flush(1), api::OK);
    Unmount();
    auto disk = Image();
    const auto before = Md5s(*disk);
    for (const auto& r : CatalogRecords(*disk)) {
        uint8_t* p = disk->bytes.data() + r.offset;
        if (r.kind == HFS_REC_FILE && api::GetBe32(p + 48) == kHlnk) api::PutBe32(p + kSpecial, 99999);
    }
    ASSERT_TRUE(before.count("/l1") && before.count("/lost+found/" + inodeName));
    const std::map<std::string, std::string> expected = {
        {"/lost+found/" + inodeName + "_" + std::to_string(inodeId), before.at("/l1")},
        {"/lost+found/" + inodeName, before.at("/lost+found/" + inodeName)}};
    FoundRepairedClean(disk.get(), {"Incorrect link reference number for filelink="}, expected, "orphans");
    const auto all = CatalogRecords(*disk);
    for (const char* gone : {"f", "l1", "l2"}) EXPECT_EQ(Find(all, HFS_REC_FILE, gone), nullptr) << gone;
    EXPECT_NE(Find(all, HFS_REC_FOLDER, "lost+found"), nullptr);
}

// Links without chains (each link names its inode, the inode counts them)
// are accepted; a wrong count turns them into chains.
TEST_F(HfsCheckLinks, LinksWithoutChains) {
    ThreeLinks();
    auto disk = Image();
    // fshfsinfo follows only chained links: the MD5s come from the volume as made.
    const auto md5s = Md5s(*disk);
    for (const auto& r : CatalogRecords(*disk)) {
        if (r.kind != HFS_REC_FILE) continue;
        uint8_t* p = disk->bytes.data() + r.offset;
        const bool link = api::GetBe32(p + 48) == kHlnk, inode = r.name.rfind("iNode", 0) == 0;
        if (!link && !inode) continue;
        p[kFlags + 1] &= uint8_t(~HFS_CF_LINK_CHAIN);
        api::PutBe32(p + (link ? kPrev : kFirstLink), 0);
        if (link) api::PutBe32(p + kNext, 0);
    }
    auto old = Check(disk.get(), {});
    EXPECT_EQ(old->result.status, FS_CHECK_CLEAN) << old->Lines();
    EXPECT_TRUE(old->Has("Found 1 pre-Leopard file hard links.")) << old->Lines();
    for (const auto& r : CatalogRecords(*disk)) {
        uint8_t* p = disk->bytes.data() + r.offset;
        if (r.kind == HFS_REC_FILE && r.name.rfind("iNode", 0) == 0) api::PutBe32(p + kSpecial, api::GetBe32(p + kSpecial) + 1);
    }
    FoundRepairedClean(disk.get(), {"Incorrect number of file hard link count."}, md5s, "count of old links");
}

// An attribute whose owner is gone is deleted, and the flag of its former
// owner's record follows.
TEST_F(HfsCheckLinks, AttributeOfAMissingOwnerIsDeleted) {
    Create(32 * hfstest::kMiB, "Attrs");
    CFile* f = NewFile(fs->GetRoot(), "f", "file with a note\n");
    ASSERT_EQ(f->SetEa("user.note", 9, "hello", 5, 0), api::OK);
    ASSERT_EQ(f->Flush(1), api::OK);
    Unmount();
    auto disk = Image();
    ASSERT_EQ(Check(disk.get(), {})->result.status, FS_CHECK_CLEAN);
    const auto md5s = Md5s(*disk);
    const auto attrs = AttributeRecords(*disk);
    ASSERT_EQ(attrs.size(), 1u);
    api::PutBe32(disk->bytes.data() + attrs[0].keyOffset + 4, 50000);
    FoundRepairedClean(disk.get(), {"Incorrect extended attributes count:"}, md5s, "owner gone");
    EXPECT_TRUE(AttributeRecords(*disk).empty());
    const auto all = CatalogRecords(*disk);
    const CatalogRecord* r = Find(all, HFS_REC_FILE, "f");
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(disk->bytes[r->offset + kFlags + 1] & HFS_CF_HAS_ATTRIBUTES, 0);
}

// A parent whose thread is gone and that no folder record names becomes a
// folder of that id in lost+found, named with the id; its child stays in it.
TEST_F(HfsCheckLinks, ChildOfAMissingParentLandsInLostFound) {
    Create(32 * hfstest::kMiB, "Lost");
    CDir* sub = nullptr;
    ASSERT_EQ(fs->GetRoot()->CreateDir(api::ENC_UTF8, "s", 1, &sub), api::OK);
    CFile* tmp = NewFile(fs->GetRoot(), "tmp", "x");
    ASSERT_EQ(tmp->Flush(1), api::OK);
    ASSERT_EQ(fs->GetRoot()->Unlink(api::ENC_UTF8, "tmp", 3, nullptr), api::OK);
    CFile* y = NewFile(fs->GetRoot(), "y", "y content\n");
    ASSERT_EQ(y->Flush(1), api::OK);
    CFile* x = NewFile(sub, "x", "x content\n");
    ASSERT_EQ(x->Flush(1), api::OK);
    ASSERT_EQ(sub->Flush(1), api::OK);
    Unmount();
    auto disk = Image();
    ASSERT_EQ(Check(disk.get(), {})->result.status, FS_CHECK_CLEAN);
    const auto before = Md5s(*disk);
    const auto all = CatalogRecords(*disk);
    const CatalogRecord* s = Find(all, HFS_REC_FOLDER, "s");
    const CatalogRecord* xr = Find(all, HFS_REC_FILE, "x");
    ASSERT_TRUE(s && xr);
    const uint32_t sId = api::GetBe32(disk->bytes.data() + s->offset + 8);
    // The free id between "s" and "y" keeps the key order.
    const uint32_t lost = sId + 1;
    ASSERT_EQ(xr->parent, sId);
    api::PutBe32(disk->bytes.data() + xr->keyOffset + 2, lost);
    char line[64];
    std::snprintf(line, sizeof line, "Missing thread record 0x%x.", lost);
    ASSERT_TRUE(before.count("/s/x"));
    const std::map<std::string, std::string> expected = {{"/lost+found/" + std::to_string(lost) + "/x", before.at("/s/x")}};
    FoundRepairedClean(disk.get(), {line}, expected, "missing parent");
}

// A bad extent in an overflow record cuts the fork there: at index 0 the
// record itself goes too, later extents of the record are cleared, the
// records behind it go, and the fork's sizes follow. Wrong size fields of a
// fork with overflow records are set from its extents.
TEST_F(HfsCheckLinks, BadExtentInAnOverflowRecord) {
    Create(32 * hfstest::kMiB, "Frag");
    // Every other free block taken for a moment: the file gets one-block extents.
    IBitmap* bitmap = fs->Bitmap();
    std::vector<uint32_t> taken;
    for (uint32_t b = 0; b < fs->Header()->totalBlocks; b += 2) {
        if (bitmap->IsFree(b, 1)) {
            bitmap->MarkUsed(b, 1);
            taken.push_back(b);
        }
    }
    const std::string content(20 * 4096, 'z');
    CFile* f = NewFile(fs->GetRoot(), "frag", content);
    ASSERT_EQ(f->Flush(1), api::OK);
    for (uint32_t b : taken) bitmap->MarkFree(b, 1);
    ASSERT_EQ(fs->Flush(1), api::OK);
    Unmount();
    auto base = Image();
    auto clean = Check(base.get(), {});
    ASSERT_EQ(clean->result.status, FS_CHECK_CLEAN) << clean->Lines();
    const auto all = CatalogRecords(*base);
    const CatalogRecord* rec = Find(all, HFS_REC_FILE, "frag");
    ASSERT_NE(rec, nullptr);
    const uint64_t recOffset = rec->offset;
    const uint32_t id = api::GetBe32(base->bytes.data() + recOffset + 8);
    // Overflow records of the file: start block -> data offset.
    auto overflow = [&](const MemDisk& disk) {
        std::map<uint32_t, uint64_t> out;
        ForEachLeafRecord(disk, HFS_ID_EXTENTS, [&](uint64_t, uint64_t key, uint64_t data, uint64_t) {
            const uint8_t* k = disk.bytes.data() + key;
            if (k[2] == HFS_FORK_DATA && api::GetBe32(k + 4) == id) out[api::GetBe32(k + 8)] = data;
        });
        return out;
    };
    const auto records = overflow(*base);
    ASSERT_GE(records.size(), 2u) << "the file needs two overflow records";
    const uint32_t first = records.begin()->first;
    struct Case {
        uint32_t index;   // of the extent made bad in the first overflow record
        uint32_t blocks;  // the fork's blocks afterwards
        size_t records;   // overflow records left
    };
    for (const Case& c : {Case{0, first, 0}, Case{3, first + 3, 1}}) {
        MemDisk disk(base->bytes.size());
        disk.bytes = base->bytes;
        api::PutBe32(disk.bytes.data() + records.at(first) + 8 * c.index, 0); // start 0: "zero"
        auto repaired = Check(&disk, {0, 0, true});
        EXPECT_TRUE(repaired->Has("Fixing 1 bad extent errors.")) << repaired->Lines();
        EXPECT_EQ(repaired->result.status, FS_CHECK_REPAIRED) << repaired->Lines();
        EXPECT_EQ(Check(&disk, {})->result.status, FS_CHECK_CLEAN) << c.index;
        HfsForkData fork{};
        SwapForkData(&fork, disk.bytes.data() + recOffset + 88);
        EXPECT_EQ(fork.totalBlocks, c.blocks) << c.index;
        EXPECT_EQ(fork.logicalSize, uint64_t(c.blocks) * 4096) << c.index;
        EXPECT_EQ(overflow(disk).size(), c.records) << c.index;
        ReadsTheSame(disk, {}, "bad overflow extent");
    }
    // A fork with overflow records whose size fields disagree with its extents.
    MemDisk disk(base->bytes.size());
    disk.bytes = base->bytes;
    uint8_t* fork = disk.bytes.data() + recOffset + 88;
    const uint32_t blocks = api::GetBe32(fork + 12);
    api::PutBe32(fork + 12, blocks + 2);
    auto repaired = Check(&disk, {0, 0, true});
    EXPECT_TRUE(repaired->Has("Fixing 1 file allocation errors.")) << repaired->Lines();
    EXPECT_EQ(repaired->result.status, FS_CHECK_REPAIRED) << repaired->Lines();
    EXPECT_EQ(api::GetBe32(fork + 12), blocks);
    EXPECT_EQ(Check(&disk, {})->result.status, FS_CHECK_CLEAN);
}

// The file hard link macOS made: a wrong link count is set back.
TEST(HfsCheckLinksFixture, MacLinkCountIsSetBack) {
    if (const std::string why = MissingReader(); !why.empty()) GTEST_SKIP() << why;
    auto disk = hfstest::LoadImage({"keramics-hfsplus-unicode.img", 40 * 512});
    if (!disk) GTEST_SKIP() << "fixture missing";
    const auto md5s = Md5s(*disk);
    const auto all = CatalogRecords(*disk);
    const CatalogRecord* inode = nullptr;
    for (const auto& r : all)
        if (r.kind == HFS_REC_FILE && r.name.rfind("iNode", 0) == 0) inode = &r;
    ASSERT_NE(inode, nullptr);
    uint8_t* special = disk->bytes.data() + inode->offset + kSpecial;
    const uint32_t links = api::GetBe32(special);
    api::PutBe32(special, links + 1);
    FoundRepairedClean(disk.get(), {"Incorrect linkCount for inode="}, md5s, "mac link count");
    EXPECT_EQ(api::GetBe32(special), links);
}

// Directory links are made here as macOS lays them out: the folder moves to
// the directory-link directory as "dir_" + id, two alias files point at it
// in a chain whose head the inode's first-link attribute names, and the
// folders above a link carry the child-link flag.
class HfsCheckDirLinks : public HfsCheckLinks {
protected:
    // lb goes into "b", or into "a" itself for a link that loops.
    void Build(bool loop) {
        Create(32 * hfstest::kMiB, "DirLinks");
        CDir* root = fs->GetRoot();
        CDir* a = nullptr;
        CDir* b = nullptr;
        ASSERT_EQ(root->CreateDir(api::ENC_UTF8, "a", 1, &a), api::OK);
        ASSERT_EQ(root->CreateDir(api::ENC_UTF8, "b", 1, &b), api::OK);
        CFile* in = NewFile(a, "in", "inside the linked folder\n");
        ASSERT_EQ(in->Flush(1), api::OK);
        CFile* la = NewFile(root, "la", "");
        CFile* lb = NewFile(loop ? a : b, "lb", "");
        aId = static_cast<CDirHfs*>(a)->Record()->Id();
        laId = static_cast<CFileHfs*>(la)->Record()->Id();
        lbId = static_cast<CFileHfs*>(lb)->Record()->Id();
        ASSERT_EQ(la->Flush(1), api::OK);
        ASSERT_EQ(lb->Flush(1), api::OK);
        const std::string first = std::to_string(laId);
        ASSERT_EQ(a->SetEa("com.apple.system.hfs.firstlink", 30, first.c_str(), first.size() + 1, 0), api::OK);
        ASSERT_EQ(a->Flush(1), api::OK);
        ASSERT_EQ(b->Flush(1), api::OK);
        uint64_t id = fs->DirLinkFolderId();
        ASSERT_NE(id, 0u);
        CFSObject* priv = nullptr;
        ASSERT_EQ(fs->OpenById(&id, 0, nullptr, &priv), api::OK);
        const std::string name = "dir_" + std::to_string(aId);
        ASSERT_EQ(fs->RenameObject(static_cast<CDirHfs*>(root), api::ENC_UTF8, "a", 1, nullptr,
                                   static_cast<CDirHfs*>(priv), name.data(), name.size(), false),
                  api::OK);
        ASSERT_EQ(priv->Flush(1), api::OK);
        Unmount();
        image = Image();
        for (const auto& r : CatalogRecords(*image)) {
            uint8_t* p = image->bytes.data() + r.offset;
            const uint32_t id32 = api::GetBe32(p + 8);
            if (r.kind == HFS_REC_FILE && (id32 == laId || id32 == lbId)) {
                p[kFlags + 1] |= HFS_CF_LINK_CHAIN;
                api::PutBe32(p + 48, 0x66647270); // 'fdrp'
                api::PutBe32(p + kCreator, 0x4D414353); // 'MACS'
                p[56] |= 0x80; // alias
                p[41] |= 0x2;  // immutable
                api::PutBe32(p + kSpecial, aId);
                api::PutBe32(p + kPrev, id32 == laId ? 0 : laId);
                api::PutBe32(p + kNext, id32 == laId ? lbId : 0);
            }
            if (r.kind == HFS_REC_FOLDER && id32 == aId) {
                p[kFlags + 1] |= HFS_CF_LINK_CHAIN;
                api::PutBe32(p + kSpecial, 2);
            }
            if (r.kind == HFS_REC_FOLDER && r.name == "b") p[kFlags + 1] |= 0x40;
        }
    }
    uint8_t* RecordOf(uint16_t kind, const std::string& name) {
        for (const auto& r : CatalogRecords(*image))
            if (r.kind == kind && r.name == name) return image->bytes.data() + r.offset;
        return nullptr;
    }
    uint32_t aId = 0, laId = 0, lbId = 0;
    std::unique_ptr<MemDisk> image;
};

TEST_F(HfsCheckDirLinks, FindingsAreRepaired) {
    Build(false);
    const std::vector<uint8_t> base = image->bytes;
    auto clean = Check(image.get(), {});
    ASSERT_EQ(clean->result.status, FS_CHECK_CLEAN) << clean->Lines();
    const auto md5s = Md5s(*image);
    struct Case {
        const char* what;
        std::string record;
        uint16_t kind;
        uint32_t at;     // byte offset in the record
        uint8_t clear;   // bits cleared there
        const char* found; // a line of the check, or "" when only the repair speaks
        const char* fixed; // a line of the repair
        const char* absent = ""; // a line the check must not give
    };
    const Case cases[] = {
        {"child-link flag", "b", HFS_REC_FOLDER, kFlags + 1, 0x40, "", "Fixing 1 file flag errors."},
        {"immutable link", "lb", HFS_REC_FILE, 41, 0x2, "", "Fixing 1 bsd flag errors."},
        {"alias flag", "la", HFS_REC_FILE, 56, 0x80, "", "Fixing 1 hard link errors."},
        {"sticky private folder", ".HFS+ Private Directory Data\r", HFS_REC_FOLDER, 42, 0x2,
         "Incorrect owner 4000 for directory link folder.", ""},
        {"chain flag of a link", "lb", HFS_REC_FILE, kFlags + 1, HFS_CF_LINK_CHAIN,
         "Incorrect number of directory hard link count.", "Repairing directories hard links."},
        // The inode is found by its place in the directory-link folder alone.
        {"chain flag of the directory inode", "dir_" + std::to_string(aId), HFS_REC_FOLDER, kFlags + 1,
         HFS_CF_LINK_CHAIN, "", "Fixing 1 file flag errors.", "Incorrect number of directory hard link count."},
    };
    for (const Case& c : cases) {
        image->bytes = base;
        uint8_t* p = RecordOf(c.kind, c.record);
        ASSERT_NE(p, nullptr) << c.what;
        p[c.at] &= uint8_t(~c.clear);
        auto found = Check(image.get(), {});
        if (*c.found) {
            EXPECT_TRUE(found->Has(c.found)) << c.what << "\n" << found->Lines();
        }
        if (*c.absent) {
            EXPECT_FALSE(found->Has(c.absent)) << c.what << "\n" << found->Lines();
        }
        auto repaired = Check(image.get(), {0, 0, true});
        EXPECT_EQ(repaired->result.status, FS_CHECK_REPAIRED) << c.what << "\n" << repaired->Lines();
        if (*c.fixed) {
            EXPECT_TRUE(repaired->Has(c.fixed)) << c.what << "\n" << repaired->Lines();
        }
        EXPECT_EQ(p[c.at] & c.clear, c.clear) << c.what;
        EXPECT_EQ(Check(image.get(), {})->result.status, FS_CHECK_CLEAN) << c.what;
        ReadsTheSame(*image, md5s, c.what);
    }
}

// The first-link attribute naming the second link, or holding a non-digit,
// is written again with the chain's head.
TEST_F(HfsCheckDirLinks, FirstLinkAttributeIsRewritten) {
    Build(false);
    const std::vector<uint8_t> base = image->bytes;
    const std::string la = std::to_string(laId), lb = std::to_string(lbId);
    ASSERT_EQ(la.size(), lb.size());
    struct Case {
        std::string value, found, fixed;
    };
    const Case cases[] = {
        {lb, "Incorrect prevLinkID for link=" + lb + " for inode=" + std::to_string(aId), "Set first link " + la + " for dir inode " + std::to_string(aId) +
                                                        " instead of " + lb + "."},
        {la.substr(0, la.size() - 1) + "a", "first link EA attrData contains non-digit 0x61 for dirinode=",
         "Set first link " + la + " for dir inode " + std::to_string(aId) + "."},
    };
    for (const Case& c : cases) {
        image->bytes = base;
        uint8_t* value = nullptr;
        for (const auto& r : AttributeRecords(*image))
            if (r.name == "com.apple.system.hfs.firstlink" && r.owner == aId) value = image->bytes.data() + r.offset + 16;
        ASSERT_NE(value, nullptr);
        ASSERT_EQ(std::string(reinterpret_cast<char*>(value)), la);
        std::memcpy(value, c.value.data(), c.value.size());
        auto found = Check(image.get(), {});
        EXPECT_EQ(found->result.status, FS_CHECK_ERRORS) << found->Lines();
        EXPECT_TRUE(found->HasPrefix(c.found)) << c.found << "\n" << found->Lines();
        auto repaired = Check(image.get(), {0, 0, true});
        EXPECT_EQ(repaired->result.status, FS_CHECK_REPAIRED) << repaired->Lines();
        EXPECT_TRUE(repaired->Has(c.fixed)) << c.fixed << "\n" << repaired->Lines();
        EXPECT_EQ(Check(image.get(), {})->result.status, FS_CHECK_CLEAN);
    }
    // Without the attribute the chain is not walked and its count is wrong;
    // the repair writes the attribute anew.
    image->bytes = base;
    for (const auto& r : AttributeRecords(*image)) {
        if (r.name == "com.apple.system.hfs.firstlink" && r.owner == aId)
            image->bytes[r.keyOffset + 14 + 2 * 29 + 1] = 'K'; // another name for the same owner
    }
    auto found = Check(image.get(), {});
    EXPECT_TRUE(found->HasPrefix("Incorrect linkCount for inode=" + std::to_string(aId))) << found->Lines();
    auto repaired = Check(image.get(), {0, 0, true});
    EXPECT_EQ(repaired->result.status, FS_CHECK_REPAIRED) << repaired->Lines();
    EXPECT_TRUE(repaired->Has("Set first link " + la + " for dir inode " + std::to_string(aId) + "."))
        << repaired->Lines();
    EXPECT_EQ(Check(image.get(), {})->result.status, FS_CHECK_CLEAN);
}

TEST_F(HfsCheckDirLinks, LinkToItsOwnFolderIsALoop) {
    Build(true);
    auto run = Check(image.get(), {0, 0, true});
    EXPECT_EQ(run->result.status, FS_CHECK_ERRORS) << run->Lines();
    EXPECT_TRUE(run->Has("Directory loop detected.")) << run->Lines();
}

TEST(HfsCheckAttributes, ForkSizeAndOrphanExtents) {
    if (const std::string why = MissingReader(); !why.empty()) GTEST_SKIP() << why;
    struct Case {
        const char* what;
        bool orphan;
        const char* line;
    };
    const Case cases[] = {
        {"fork blocks", false, "Fixing 1 attribute allocation errors."},
        {"orphan extents", true, "Invalid attribute record (overflow extent without original extent)."},
    };
    for (const Case& c : cases) {
        auto disk = hfstest::LoadImage({"keramics-hfsplus-unicode.img", 40 * 512});
        if (!disk) GTEST_SKIP() << "fixture missing";
        const auto md5s = Md5s(*disk);
        const AttrRecord* fork = nullptr;
        const auto attrs = AttributeRecords(*disk);
        for (const auto& r : attrs)
            if (r.kind == HFS_ATTR_FORK) fork = &r;
        ASSERT_NE(fork, nullptr) << "the fixture's large attribute";
        uint8_t* p = disk->bytes.data() + fork->offset;
        const uint32_t blocks = api::GetBe32(p + 8 + 12);
        if (c.orphan) {
            api::PutBe32(p, HFS_ATTR_EXTENTS);
            FoundRepairedClean(disk.get(), {c.line}, md5s, c.what);
            for (const auto& r : AttributeRecords(*disk)) EXPECT_NE(r.name, fork->name) << "the orphan stayed";
        } else {
            api::PutBe32(p + 8 + 12, blocks + 3);
            auto repaired = Check(disk.get(), {0, 0, true});
            EXPECT_TRUE(repaired->Has(c.line)) << repaired->Lines();
            EXPECT_EQ(repaired->result.status, FS_CHECK_REPAIRED) << repaired->Lines();
            EXPECT_EQ(api::GetBe32(p + 8 + 12), blocks);
            EXPECT_EQ(Check(disk.get(), {})->result.status, FS_CHECK_CLEAN);
        }
    }
}

} // namespace
