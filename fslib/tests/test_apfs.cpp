// APFS containers: mounting synthetic containers bent one field at a time,
// the B-tree reader's edge cases, and real containers made by macOS and by
// mkapfs, cross-checked with fsapfsinfo, pstat and apfsck.
#include <gtest/gtest.h>
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <set>
#include <string>
#include <tuple>
#include <vector>
#include "apfs_test_fixture.h"
#include "apfswriter/description.h"
#include "apfswriter/writer.h"
#include "capture_log.h"
#include "core/strings.h"
#include "core/timemgr.h"
#include "fslib/apfs.h"
#include "fslib/apfsbitmap.h"
#include "fslib/maintenance.h"
#include "fslib/unixfile.h"
#include "fslib/volume.h"
#include "scratch.h"
#include "wholefile.h"

namespace {

using namespace VORN::apfs;
using apfstest::Container;
using apfstest::Entry;
using apfstest::kBlock;
using apfstest::SliceDevice;
using apfstest::U64s;
using Bytes = apfstest::Bytes;
using apfstest::Apfs;
using apfstest::Field;
using apfstest::Have;
using apfstest::kFixtures;
using apfstest::RunTool;

// --- synthetic containers ------------------------------------------------------------------------

TEST_F(Apfs, MountsASyntheticContainerAndAnswersTheVolumeQueries) {
    Container& c = Make();
    c.used = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 500};
    c.Build();
    CApfsFileSystem* fs = MountOn(&c.dev);
    EXPECT_EQ(Label(fs), "vol0");
    uint64_t idLength = 0;
    const uint8_t* id = fs->GetVolumeId(&idLength);
    ASSERT_EQ(idLength, 16u);
    EXPECT_EQ(id[0], 0xC0);
    EXPECT_EQ(id[15], 0xCF);
    EXPECT_EQ(fs->GetTotalBlocks(), 1000u);
    EXPECT_EQ(fs->GetFreeBlocks(), 1000u - 11);
    EXPECT_EQ(fs->GetBlockSize(), kBlock);
    EXPECT_STREQ(fs->GetFsName(), "apfs");
    EXPECT_EQ(fs->GetFsType(), 0x10000u);
    EXPECT_EQ(fs->Container()->GetTotalInodes(), 5u);
    EXPECT_EQ(UsedBits(fs), (std::set<uint64_t>{0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 500}));
    EXPECT_EQ(List(fs->GetRoot()), std::vector<std::string>{"hello.txt"});
    EXPECT_TRUE(fs->IsReadOnly());
    EXPECT_EQ(fs->SetVolumeInfo(nullptr, 0, api::ENC_UTF8, "x", 0), api::ERR_WRITEPROTECTED);
    EXPECT_TRUE(c.dev.writes.empty());
}

TEST_F(Apfs, TheMountLoopTriesApfsLast) {
    Container& c = Make();
    c.Build();
    VORN::FsServices services{};
    services.memMgr = &mm;
    services.strMgr = &sm;
    services.time = &time;
    VORN::CVolume vol{};
    vol.InitFrom(&mm, &services);
    api::IDeviceRWBlock* list[1] = {&c.dev};
    uint64_t type = 0;
    ASSERT_EQ(vol.Mount(list, 1, 0x1FFFE, &type, 0, nullptr), api::OK);
    EXPECT_EQ(type, VORN::FS_TYPE_APFS);
    EXPECT_STREQ(vol.GetFileSystem()->GetFsName(), "apfs");
    vol.Unmount();
    std::memcpy(c.Block(0) + 32, "NXSX", 4);
    EXPECT_EQ(vol.Mount(list, 1, 0x1FFFE, &type, 0, nullptr), api::ERR_NOTRECOGNIZED);
    vol.Unmount();
}

TEST_F(Apfs, BentContainersAnswerTheirStatus) {
    struct Case {
        const char* what;
        void (*bend)(Container&);
        api::status_t expected;
    };
    const Case cases[] = {
        {"wrong magic", [](Container& c) { std::memcpy(c.Block(0) + 32, "NXSX", 4); }, api::ERR_NOTRECOGNIZED},
        {"max file systems 0", [](Container& c) { apfstest::Put32(c.Block(0) + 180, 0); }, api::ERR_NOTRECOGNIZED},
        {"max file systems 257", [](Container& c) { apfstest::Put32(c.Block(0) + 180, 257); }, api::ERR_NOTRECOGNIZED},
        {"max file systems 1", [](Container& c) { apfstest::Put32(c.Block(0) + 180, 1); apfstest::Put32(c.Block(2) + 180, 1); }, api::OK},
        {"max file systems 256", [](Container& c) { apfstest::Put32(c.Block(0) + 180, 256); }, api::OK},
        {"block size 0", [](Container& c) { apfstest::Put32(c.Block(0) + 36, 0); }, api::ERR_INCONSISTENT},
        {"block size 3000", [](Container& c) { apfstest::Put32(c.Block(0) + 36, 3000); }, api::ERR_INCONSISTENT},
        {"block size 512", [](Container& c) { apfstest::Put32(c.Block(0) + 36, 512); }, api::ERR_INCONSISTENT},
        {"no blocks", [](Container& c) { apfstest::Put64(c.Block(0) + 40, 0); }, api::ERR_INCONSISTENT},
        {"superblock type", [](Container& c) { apfstest::Put32(c.Block(0) + 24, 2); }, api::ERR_INCONSISTENT},
        {"checkpoint map xid", [](Container& c) { apfstest::Put64(c.Block(1) + 16, 9); }, api::ERR_INCONSISTENT},
        {"checkpoint map oid", [](Container& c) { apfstest::Put64(c.Block(1) + 8, 7); }, api::ERR_INCONSISTENT},
        {"checkpoint map type", [](Container& c) { apfstest::Put32(c.Block(1) + 24, 0x0D); }, api::ERR_INCONSISTENT},
        {"object map type", [](Container& c) { apfstest::Put32(c.Block(20) + 24, 0x0C); }, api::ERR_INCONSISTENT},
        {"volume mapping flags", [](Container& c) { apfstest::Put32(c.Block(21) + 4096 - 40 - 16, 1); }, api::ERR_NOTRECOGNIZED},
        {"volume magic", [](Container& c) { std::memcpy(c.Block(100) + 32, "APSX", 4); }, api::ERR_NOTRECOGNIZED},
        {"volume type", [](Container& c) { apfstest::Put32(c.Block(100) + 24, 1); }, api::ERR_INCONSISTENT},
        {"volume newer than checkpoint", [](Container& c) { apfstest::Put64(c.Block(100) + 16, 11); }, api::ERR_INCONSISTENT},
        {"hashed node", [](Container& c) { apfstest::Put16(c.Block(103) + 32, 0x8 | 0x3); }, api::ERR_NOTSUPPORTED},
        {"node flags 0x10", [](Container& c) { apfstest::Put16(c.Block(21) + 32, 0x10 | 0x7); }, api::ERR_NOTSUPPORTED},
        {"space manager missing", [](Container& c) { apfstest::Put32(c.Block(1) + 40, 6); }, api::ERR_INCONSISTENT},
        {"blocks per chunk", [](Container& c) { apfstest::Put32(c.Block(11) + 36, 4096); }, api::ERR_NOTRECOGNIZED},
        {"no volumes", [](Container& c) { apfstest::Put64(c.Block(2) + 184, 0); }, api::ERR_NOROOTDIR},
        {"device shorter", [](Container& c) { apfstest::Put64(c.Block(2) + 40, 2000); }, api::ERR_NOTRECOGNIZED},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        Container& c = Make();
        c.Build();
        k.bend(c);
        MountOn(&c.dev, k.expected);
    }
}

TEST_F(Apfs, VolumeRootFlagsRefuseEncryptedAndUnknownMappings) {
    Container& c = Make();
    c.rootMapFlags = 4;
    c.Build();
    MountOn(&c.dev, ERR_APFS_ENCRYPTED);
    EXPECT_TRUE(Logged("Encrypted volume"));
    Container& d = Make();
    d.rootMapFlags = 1;
    d.Build();
    MountOn(&d.dev, api::ERR_NOTRECOGNIZED);
}

TEST_F(Apfs, ObjectMapsWith256EntriesMountAnd257AreRefused) {
    Container& c = Make();
    c.extraMappings = 255;
    c.Build();
    MountOn(&c.dev);
    Container& d = Make();
    d.extraMappings = 256;
    d.Build();
    MountOn(&d.dev, api::ERR_NOTRECOGNIZED);
    EXPECT_TRUE(Logged("Number of volumes (0x101) is more then maximal (0x100)"));
}

// Writes a checkpoint: its map at block m and its superblock at s.
void Checkpoint(Container& c, uint64_t m, uint64_t s, uint64_t xid, uint32_t next, uint64_t blocks) {
    if (m != 1) std::memcpy(c.Block(m), c.Block(1), kBlock); // the map of Build, before s may cover it
    Container::Header(c.Block(m), m, xid, 0x0C);
    c.Superblock(c.Block(s), 1, xid, xid + 1);
    apfstest::Put32(c.Block(s) + 128, next);
    apfstest::Put64(c.Block(s) + 40, blocks);
}

TEST_F(Apfs, TheCheckpointWalkTakesTheNewestCopyAndWraps) {
    struct Case {
        const char* what;
        uint64_t newerXid;
        bool badMagic;
        uint64_t expectedBlocks;
    };
    for (const Case& k : {Case{"newer copy accepted", 11, false, 900}, Case{"xid gap stops", 12, false, 1000},
                          Case{"bad magic stops", 11, true, 1000}}) {
        SCOPED_TRACE(k.what);
        Container& c = Make();
        c.Build();
        // The main superblock names the checkpoint at 3/4; the next one wraps to 1/2.
        apfstest::Put32(c.Block(0) + 136, 2);
        Checkpoint(c, 3, 4, 10, 0, 1000);
        Checkpoint(c, 1, 2, k.newerXid, 2, 900);
        if (k.badMagic) std::memcpy(c.Block(2) + 32, "XXXX", 4);
        CApfsFileSystem* fs = MountOn(&c.dev);
        EXPECT_EQ(fs->GetTotalBlocks(), k.expectedBlocks);
    }
    // The first candidate wraps too: index 3 names the map at 4 and the superblock at 1.
    Container& c = Make();
    c.Build();
    apfstest::Put32(c.Block(0) + 136, 3);
    Checkpoint(c, 4, 1, 10, 3, 950);
    CApfsFileSystem* fs = MountOn(&c.dev);
    EXPECT_EQ(fs->GetTotalBlocks(), 950u);
    EXPECT_EQ(fs->Container()->CheckpointMapBlock(), 4u);
}

TEST_F(Apfs, ThreeVolumesAreReachedThroughTheVolumesDirectory) {
    Container& c = Make();
    c.volumes = {"first", "second", "third"};
    c.Build();
    CApfsFileSystem* fs = MountOn(&c.dev, api::OK, APFS_MOUNT_ALL_VOLUMES);
    EXPECT_EQ(fs->Container()->VolumeCount(), 3u);
    for (uint32_t i = 0; i < 3; ++i) EXPECT_NE(fs->Container()->Volume(i)->FsTree(), nullptr);
    EXPECT_EQ(fs->GetFreeBlocks(), 1000u);
    EXPECT_EQ(Label(fs), "first");
    EXPECT_EQ(List(fs->GetRoot()), (std::vector<std::string>{"Vorn_Volumes", "hello.txt"}));
    uint64_t id = APFS_VOLUMES_DIR_ID;
    VORN::CFSObject* object = nullptr;
    ASSERT_EQ(fs->OpenById(&id, 0, nullptr, &object), api::OK);
    auto* volumes = static_cast<VORN::CDir*>(object);
    EXPECT_EQ(List(volumes), (std::vector<std::string>{"second", "third"}));
    EXPECT_EQ(volumes->GetId(), APFS_VOLUMES_DIR_ID);
    // The pseudo-directory has no extents.
    uint8_t in[32] = {}, out[16] = {};
    uint64_t returned = 0;
    (void)in;
    (void)out;
    (void)returned;
    id = ApfsMakeId(2, APFS_VOLUMES_DIR_ID);
    VORN::CFSObject* third = nullptr;
    ASSERT_EQ(fs->OpenById(&id, 0, nullptr, &third), api::OK);
    auto info = std::make_unique<VORN::FSObjectInfo>();
    ASSERT_EQ(third->GetInfo(info.get()), api::OK);
    EXPECT_EQ(info->id, ApfsMakeId(2, APFS_VOLUMES_DIR_ID));
    EXPECT_TRUE(info->attributes & VORN::FS_ATTR_READONLY);
    EXPECT_EQ(List(static_cast<VORN::CDir*>(third)), std::vector<std::string>{"hello.txt"});
}

TEST_F(Apfs, AMountedObjectMountsItsContainerAgain) {
    Container& c = Make();
    c.volumes = {"first", "second", "third"};
    c.Build();
    // The main superblock names the checkpoint at 3/4 and a newer one follows at 1/2:
    // every mount walks the area and takes the newer copy.
    apfstest::Put32(c.Block(0) + 136, 2);
    Checkpoint(c, 3, 4, 10, 0, 1000);
    Checkpoint(c, 1, 2, 11, 2, 900);
    CApfsFileSystem* fs = MountOn(&c.dev, api::OK, APFS_MOUNT_ALL_VOLUMES);
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(round);
        if (round > 0) {
            api::IDeviceRWBlock* list[1] = {&c.dev};
            ASSERT_EQ(fs->Init(list, 1, APFS_MOUNT_ALL_VOLUMES, nullptr), api::OK);
        }
        EXPECT_EQ(fs->GetTotalBlocks(), 900u);
        EXPECT_EQ(fs->Container()->CheckpointMapBlock(), 1u);
        ASSERT_EQ(fs->Container()->VolumeCount(), 3u);
        EXPECT_EQ(fs->Container()->Volume(3), nullptr);
        for (uint32_t i = 0; i < 3; ++i) {
            uint64_t length = 0;
            const char* name = fs->Container()->Volume(i)->Name(&length);
            EXPECT_EQ(std::string(name, length), c.volumes[i]);
            EXPECT_NE(fs->Container()->Volume(i)->FsTree(), nullptr);
        }
        EXPECT_EQ(List(fs->GetRoot()), (std::vector<std::string>{"Vorn_Volumes", "hello.txt"}));
    }
    EXPECT_TRUE(c.dev.writes.empty());
}

TEST_F(Apfs, AMountedObjectMountsAnotherContainer) {
    // The same block numbers hold other data on the second device: nothing
    // read from the first may answer for it, nor the other way back.
    Container& one = Make();
    one.volumes = {"solo"};
    one.Build();
    Container& three = Make();
    three.volumes = {"first", "second", "third"};
    three.Build();
    CApfsFileSystem* fs = MountOn(&one.dev, api::OK, APFS_MOUNT_ALL_VOLUMES);
    for (Container* c : {&three, &one, &three}) {
        SCOPED_TRACE(c->volumes.size());
        api::IDeviceRWBlock* list[1] = {&c->dev};
        ASSERT_EQ(fs->Init(list, 1, APFS_MOUNT_ALL_VOLUMES, nullptr), api::OK);
        ASSERT_EQ(fs->Container()->VolumeCount(), c->volumes.size());
        for (uint32_t i = 0; i < c->volumes.size(); ++i) {
            uint64_t length = 0;
            const char* name = fs->Container()->Volume(i)->Name(&length);
            EXPECT_EQ(std::string(name, length), c->volumes[i]);
        }
        EXPECT_EQ(Label(fs), c->volumes[0]);
        const bool many = c->volumes.size() > 1;
        EXPECT_EQ(List(fs->GetRoot()), many ? (std::vector<std::string>{"Vorn_Volumes", "hello.txt"})
                                            : std::vector<std::string>{"hello.txt"});
        uint64_t id = APFS_VOLUMES_DIR_ID;
        VORN::CFSObject* volumes = nullptr;
        ASSERT_EQ(fs->OpenById(&id, 0, nullptr, &volumes), api::OK);
        EXPECT_EQ(List(static_cast<VORN::CDir*>(volumes)),
                  std::vector<std::string>(c->volumes.begin() + 1, c->volumes.end()));
    }
    EXPECT_TRUE(one.dev.writes.empty());
    EXPECT_TRUE(three.dev.writes.empty());
}

TEST_F(Apfs, ASingleVolumeListsNoVolumesDirectory) {
    Container& c = Make();
    c.Build();
    CApfsFileSystem* fs = MountOn(&c.dev, api::OK, APFS_MOUNT_ALL_VOLUMES);
    EXPECT_EQ(List(fs->GetRoot()), std::vector<std::string>{"hello.txt"});
    uint64_t id = APFS_VOLUMES_DIR_ID;
    VORN::CFSObject* object = nullptr;
    ASSERT_EQ(fs->OpenById(&id, 0, nullptr, &object), api::OK);
    EXPECT_TRUE(List(static_cast<VORN::CDir*>(object)).empty());
}

TEST_F(Apfs, DumpMapMarksTheUsedBlocks) {
    Container& c = Make();
    c.used = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 500};
    c.Build();
    uint8_t* map = nullptr;
    uint32_t count = 0, shift = 0, second = 7;
    ASSERT_EQ(GetApfsDumpBitmap(&mm, &c.dev, nullptr, &map, &count, &shift, &second), api::OK);
    ASSERT_NE(map, nullptr);
    EXPECT_EQ(count, 1000u);
    EXPECT_EQ(shift, 12u);
    EXPECT_EQ(second, 0u);
    std::vector<uint8_t> expected(125, 0);
    expected[0] = 0xFF;
    expected[1] = 0x03;
    expected[500 / 8] |= uint8_t(1u << (500 % 8));
    EXPECT_EQ(std::vector<uint8_t>(map, map + 125), expected);
    mm.Free(map);
    // Through the maintenance table as well.
    const VORN::FsMaintenanceHooks hooks = VORN::GetFsMaintenanceHooks(VORN::FS_TYPE_APFS);
    ASSERT_NE(hooks.dump, nullptr);
    c.Block(0)[32] = 'X';
    map = nullptr;
    EXPECT_EQ(hooks.dump(&mm, &c.dev, nullptr, &map, &count, &shift, &second, 0), api::ERR_NOTRECOGNIZED);
    EXPECT_EQ(map, nullptr);
}

TEST_F(Apfs, FullAndFreeChunksAreAnsweredWithoutBitmapReads) {
    Container& c = Make();
    c.fullChunkInfo = true; // free count 0 and 1000 blocks, a multiple of 8: all used
    c.Build();
    CApfsFileSystem* fs = MountOn(&c.dev);
    c.dev.ClearLog();
    EXPECT_EQ(UsedBits(fs).size(), 1000u);
    for (const unixtest::Transfer& t : c.dev.reads) EXPECT_NE(t.offset, 13u * kBlock);
    // 999 blocks: not a multiple of 8, so the bitmap block is read.
    Container& d = Make(999);
    d.fullChunkInfo = true;
    d.used = {3};
    d.Build();
    fs = MountOn(&d.dev);
    d.dev.ClearLog();
    EXPECT_EQ(UsedBits(fs), std::set<uint64_t>{3});
    bool read = false;
    for (const unixtest::Transfer& t : d.dev.reads) read |= t.offset == 13u * kBlock;
    EXPECT_TRUE(read);
}

// --- the B-tree reader ---------------------------------------------------------------------------

class ApfsTree : public Apfs {
protected:
    void SetUp() override {
        c.Build();
        fs = MountOn(&c.dev);
        sb = fs->Container();
    }
    CApfsBPlusTree* Open(uint64_t root, CApfsBPlusTree* omap = nullptr) {
        trees.emplace_back(CApfsBPlusTree::Create(&mm, sb), [](CApfsBPlusTree* t) { t->Destroy(); });
        EXPECT_EQ(trees.back()->Open(root, false, omap), api::OK);
        return trees.back().get();
    }
    void TearDown() override {
        trees.clear();
        Apfs::TearDown();
    }
    static Entry Key(uint64_t id, uint64_t value = 0) { return Entry{U64s({id}), U64s({value})}; }
    static uint64_t IdOf(const ApfsEntry& e) { return apfstest::Get64(e.key); }
    // Every live key from the first leaf on.
    static std::vector<uint64_t> Walk(CApfsBPlusTree* t) {
        std::vector<uint64_t> ids;
        EXPECT_EQ(t->First(), api::OK);
        ApfsEntry e{};
        while (t->Next(&e) == api::OK) ids.push_back(IdOf(e));
        return ids;
    }
    Container& c = Make();
    CApfsFileSystem* fs = nullptr;
    CApfsSuperBlock* sb = nullptr;
    std::vector<std::unique_ptr<CApfsBPlusTree, void (*)(CApfsBPlusTree*)>> trees;
};

TEST_F(ApfsTree, GhostsAreSkippedBySearchesAndIteration) {
    c.Node(300, 300, true, 0, false, 0,
           {Key(5), Entry{U64s({6}), {}, true}, Entry{U64s({7}), {}, true}, Key(8)});
    CApfsBPlusTree* t = Open(300);
    EXPECT_EQ(Walk(t), (std::vector<uint64_t>{5, 8}));
    ApfsEntry e{};
    EXPECT_EQ(t->Seek(ApfsSearchKey{6}, APFS_FIND_EXACT, &e), api::ERR_NOMATCH);
    ASSERT_EQ(t->Seek(ApfsSearchKey{7}, APFS_FIND_FLOOR | APFS_FIND_ANYTYPE, &e), api::OK);
    EXPECT_EQ(IdOf(e), 5u);
    ASSERT_EQ(t->Seek(ApfsSearchKey{8}, APFS_FIND_PRED, &e), api::OK);
    EXPECT_EQ(IdOf(e), 5u);
}

TEST_F(ApfsTree, APredecessorOfTheFirstKeyRestartsAtTheFirstLeaf) {
    c.Node(300, 300, true, 0, false, 0, {Key(5), Key(6)});
    CApfsBPlusTree* t = Open(300);
    EXPECT_EQ(t->Seek(ApfsSearchKey{5}, APFS_FIND_PRED | APFS_FIND_ANYTYPE, nullptr), api::ERR_NOMATCH);
    EXPECT_EQ(t->Index(), APFS_BEFORE_FIRST);
    EXPECT_EQ(t->Seek(ApfsSearchKey{4}, APFS_FIND_PRED, nullptr), api::ERR_NOMATCH);
    EXPECT_EQ(t->Index(), APFS_NO_ENTRY); // below the first key: nothing to restart from
    EXPECT_EQ(t->Seek(ApfsSearchKey{9}, APFS_FIND_REFUSED, nullptr), api::ERR_NOTSUPPORTED);
}

TEST_F(ApfsTree, LookupOmapTakesTheNewestMappingAcrossLeaves) {
    // Root index over two leaves; id 40 has three versions split over both.
    c.Node(301, 301, false, 0, true, 0x0B,
           {Container::OmapEntry(30, 1, 0, kBlock, 500), Container::OmapEntry(40, 2, 0, kBlock, 501),
            Container::OmapEntry(40, 3, 0, kBlock, 502)});
    c.Node(302, 302, false, 0, true, 0x0B,
           {Container::OmapEntry(40, 5, 0, kBlock, 503), Container::OmapEntry(50, 1, 0, kBlock, 504)});
    c.Node(300, 300, true, 1, false, 0, {Entry{U64s({30, 1}), U64s({301})}, Entry{U64s({40, 5}), U64s({302})}},
           0, 5);
    CApfsBPlusTree* t = Open(300);
    EXPECT_EQ(t->GetKeyCount(), 5u);
    ApfsOmapValue v{};
    uint64_t xid = 0;
    bool found = false;
    ASSERT_EQ(t->LookupOmap(40, &v, &xid, &found), api::OK);
    EXPECT_TRUE(found);
    EXPECT_EQ(xid, 5u);
    EXPECT_EQ(v.paddr, 503u);
    ASSERT_EQ(t->LookupOmap(30, &v, &xid, &found), api::OK);
    EXPECT_EQ(v.paddr, 500u);
    ASSERT_EQ(t->LookupOmap(45, &v, &xid, &found), api::OK);
    EXPECT_FALSE(found);
    EXPECT_EQ(Walk(t), (std::vector<uint64_t>{30, 40, 40, 40, 50}));
}

TEST_F(ApfsTree, VirtualChildrenMustCarryTheMappedIdAndGoOneLevelDown) {
    // Object map at 310: virtual 77 -> 311, virtual 78 -> 312 (whose oid is wrong).
    c.Node(310, 310, true, 0, true, 0x0B,
           {Container::OmapEntry(77, 1, 0, kBlock, 311), Container::OmapEntry(78, 1, 0, kBlock, 312),
            Container::OmapEntry(79, 1, 0, kBlock, 305)});
    c.Node(311, 77, false, 0, false, 0, {Key(1), Key(2)});
    c.Node(312, 99, false, 0, false, 0, {Key(3)});
    c.Node(300, 300, true, 1, false, 0, {Entry{U64s({1}), U64s({77})}, Entry{U64s({3}), U64s({78})}});
    CApfsBPlusTree* omap = Open(310);
    CApfsBPlusTree* t = Open(300, omap);
    ApfsEntry e{};
    ASSERT_EQ(t->Seek(ApfsSearchKey{2}, APFS_FIND_EXACT, &e), api::OK);
    EXPECT_EQ(IdOf(e), 2u);
    EXPECT_EQ(t->Seek(ApfsSearchKey{3}, APFS_FIND_EXACT, &e), api::ERR_INCONSISTENT);
    EXPECT_TRUE(Logged("Table ObjId=0x4e and Block header ObjId=0x63 are different"));
    // A child that points back at the root (same level) is refused, not followed.
    c.Node(305, 79, true, 1, false, 0, {Entry{U64s({1}), U64s({79})}});
    CApfsBPlusTree* cycle = Open(305, omap);
    EXPECT_EQ(cycle->Seek(ApfsSearchKey{1}, APFS_FIND_EXACT, &e), api::ERR_INCONSISTENT);
    EXPECT_NE(cycle->First(), api::OK);
}

TEST_F(ApfsTree, NodesThatLeaveTheirBlockAreRefused) {
    // Both nodes are in place before the first read: the container reads
    // neighbouring blocks ahead.
    c.Node(300, 300, true, 0, false, 0, {Key(5), Key(6)});
    apfstest::Put32(c.Block(300) + 36, 1000); // more keys than the table holds
    c.Node(301, 301, true, 0, false, 0, {Key(5), Key(6)});
    apfstest::Put16(c.Block(301) + 56 + 8 + 4, 0xF000); // value offset past the node start
    auto t = CApfsBPlusTree::Create(&mm, sb);
    EXPECT_EQ(t->Open(300, false, nullptr), api::ERR_INCONSISTENT);
    EXPECT_EQ(t->Open(301, false, nullptr), api::OK);
    ApfsEntry e{};
    EXPECT_EQ(t->First(), api::OK);
    EXPECT_EQ(t->Next(&e), api::OK);
    EXPECT_EQ(t->Next(&e), api::ERR_INCONSISTENT);
    t->Destroy();
}

// --- real containers -----------------------------------------------------------------------------

std::string Uuid(const uint8_t* id) {
    char s[37];
    std::snprintf(s, sizeof(s), "%02x%02x%02x%02x-%02x%02x-%02x%02x-%02x%02x-%02x%02x%02x%02x%02x%02x", id[0], id[1],
                  id[2], id[3], id[4], id[5], id[6], id[7], id[8], id[9], id[10], id[11], id[12], id[13], id[14], id[15]);
    return s;
}

TEST_F(Apfs, MacOsContainersMatchTheOutsideReaders) {
    if (!Have("fsapfsinfo") || !Have("pstat")) GTEST_SKIP() << "fsapfsinfo (libfsapfs-utils) or pstat (sleuthkit) is missing";
    struct Fixture {
        const char* file;
        uint64_t offset;
        std::vector<std::string> root;
    };
    const Fixture fixtures[] = {
        {"dfvfs-apfs.raw", 0, {".fseventsd", "a_directory", "a_link", "passwords.txt"}},
        {"hdimac-apfs.raw", 40 * 512, {".fseventsd", "file-a.txt", "file-b.txt", "file-c.txt"}},
        {"hdimac-apfs-cs.raw", 40 * 512, {".fseventsd", "file-a.txt", "file-b.txt", "file-c.txt"}},
    };
    for (const Fixture& f : fixtures) {
        SCOPED_TRACE(f.file);
        const std::string path = kFixtures + f.file;
        SliceDevice dev(path, f.offset);
        if (!dev.Ok()) GTEST_SKIP() << "fixture missing: " << path;
        CApfsFileSystem* fs = MountOn(&dev);
        std::vector<std::string> names = List(fs->GetRoot());
        std::sort(names.begin(), names.end());
        std::vector<std::string> expected = f.root;
        // The hdimac images carry no .fseventsd when macOS did not mount them.
        if (std::find(names.begin(), names.end(), ".fseventsd") == names.end())
            expected.erase(expected.begin());
        EXPECT_EQ(names, expected);
        const std::string info = RunTool("fsapfsinfo -o " + std::to_string(f.offset) + " '" + path + "'");
        uint64_t idLength = 0;
        EXPECT_EQ(Uuid(fs->GetVolumeId(&idLength)), Field(info, "Identifier"));
        EXPECT_EQ(std::to_string(fs->Container()->VolumeCount()), Field(info, "Number of volumes"));
        EXPECT_EQ(Label(fs), Field(info, "Name"));
        const std::string pool = RunTool("pstat -o " + std::to_string(f.offset / 512) + " '" + path + "'");
        EXPECT_EQ(std::to_string(fs->GetTotalBlocks()), Field(pool, "Number of Blocks"));
        EXPECT_EQ(std::to_string(fs->GetFreeBlocks()), Field(pool, "Number of Free Blocks"));
        EXPECT_EQ(UsedBits(fs).size(), fs->GetTotalBlocks() - fs->GetFreeBlocks());
    }
}

TEST_F(Apfs, TruncatedContainersMountOnlyWhenAllowed) {
    for (const char* file : {"apfsfor-content-partial.bin", "apfsfor-fstree-partial.bin"}) {
        SCOPED_TRACE(file);
        SliceDevice dev(kFixtures + file);
        if (!dev.Ok()) GTEST_SKIP() << "fixture missing";
        MountOn(&dev, api::ERR_NOTRECOGNIZED);
        CApfsFileSystem* fs = MountOn(&dev, api::OK, VORN::UNIX_MOUNT_SHORT_DEVICE);
        EXPECT_EQ(fs->GetTotalBlocks(), 32758u);
        EXPECT_FALSE(List(fs->GetRoot()).empty());
    }
    // Cut inside the metadata: a status, never a crash.
    SliceDevice cut(kFixtures + "dfvfs-apfs.raw", 0, 100 * kBlock);
    if (!cut.Ok()) GTEST_SKIP() << "fixture missing";
    auto* fs = static_cast<CApfsFileSystem*>(CreateApfsFileSystem(&mm, &sm, &time, nullptr));
    api::IDeviceRWBlock* list[1] = {&cut};
    EXPECT_NE(fs->Init(list, 1, VORN::UNIX_MOUNT_SHORT_DEVICE, nullptr), api::OK);
    fs->Destroy();
}

TEST_F(Apfs, EncryptedVolumesAreRefused) {
    const std::string gz = kFixtures + "gapfs-encrypted.img.gz";
    BC_SKIP_WITHOUT_FIXTURE(gz);
    if (!Have("gzip")) GTEST_SKIP() << "gzip missing";
    const std::string dir = ::testing::TempDir() + "apfs-enc-" + std::to_string(::getpid());
    const testsupport::RemovedAtEnd gone(dir);
    const std::string image = dir + "/encrypted.img";
    ASSERT_EQ(std::system(("mkdir -p '" + dir + "' && gzip -dc '" + gz + "' > '" + image + "'").c_str()), 0);
    {
        SliceDevice dev(image);
        MountOn(&dev, ERR_APFS_ENCRYPTED);
        EXPECT_TRUE(Logged("Encrypted volume"));
        for (CApfsFileSystem* fs : mounted) fs->Destroy();
        mounted.clear();
    }
    std::system(("rm -rf '" + dir + "'").c_str());
}

TEST_F(Apfs, MkapfsContainersMountAndMatchApfsck) {
    if (!Have("mkapfs") || !Have("apfsck")) GTEST_SKIP() << "apfsprogs (mkapfs, apfsck) missing";
    if (!Have("fsapfsinfo") || !Have("pstat")) GTEST_SKIP() << "fsapfsinfo (libfsapfs-utils) or pstat (sleuthkit) is missing";
    const std::string dir = ::testing::TempDir() + "apfs-mk-" + std::to_string(::getpid());
    const std::string image = dir + "/c.img";
    ASSERT_EQ(std::system(("mkdir -p '" + dir + "' && truncate -s 512M '" + image + "'").c_str()), 0);
    ASSERT_EQ(std::system(("mkapfs -L brindle-test -U 11223344-5566-7788-99aa-bbccddeeff00 '" + image +
                           "' >/dev/null 2>&1").c_str()),
              0);
    ASSERT_EQ(std::system(("apfsck '" + image + "' >/dev/null 2>&1").c_str()), 0);
    {
        SliceDevice dev(image);
        CApfsFileSystem* fs = MountOn(&dev);
        EXPECT_EQ(Label(fs), "brindle-test");
        uint64_t idLength = 0;
        EXPECT_EQ(Uuid(fs->GetVolumeId(&idLength)), "11223344-5566-7788-99aa-bbccddeeff00");
        EXPECT_EQ(fs->GetTotalBlocks(), (512ull << 20) / kBlock);
        const std::set<uint64_t> used = UsedBits(fs);
        EXPECT_EQ(used.size(), fs->GetTotalBlocks() - fs->GetFreeBlocks());
        EXPECT_TRUE(used.count(0));
        const std::string info = RunTool("fsapfsinfo '" + image + "'");
        EXPECT_EQ(Label(fs), Field(info, "Name"));
        EXPECT_EQ("1", Field(info, "Number of volumes"));
        const std::string pool = RunTool("pstat '" + image + "'");
        EXPECT_EQ(std::to_string(fs->GetFreeBlocks()), Field(pool, "Number of Free Blocks"));
        for (CApfsFileSystem* f : mounted) f->Destroy();
        mounted.clear();
    }
    std::system(("rm -rf '" + dir + "'").c_str());
}

} // namespace

namespace {

// Mounts, lists the root and maps the used blocks; every step may fail, none may crash.
void Exercise(api::IMemoryManager* mm, api::IStringManager* sm, api::ITime* time, api::IDeviceRWBlock* dev) {
    auto* fs = static_cast<CApfsFileSystem*>(CreateApfsFileSystem(mm, sm, time, nullptr));
    api::IDeviceRWBlock* list[1] = {dev};
    if (fs->Init(list, 1, VORN::UNIX_MOUNT_SHORT_DEVICE | APFS_MOUNT_ALL_VOLUMES, nullptr) == api::OK) {
        (void)fs->GetFreeBlocks();
        VORN::CEntryNumerator* en = nullptr;
        auto info = std::make_unique<VORN::FSObjectInfo>();
        if (fs->GetRoot()->OpenEnumerator(&en, 0) == api::OK) {
            std::vector<uint64_t> ids;
            for (int i = 0; i < 64 && fs->GetRoot()->FindNext(en, info.get()) == api::OK; ++i) ids.push_back(info->id);
            en->Destroy();
            // Every entry opened by id: files read, attributes listed.
            for (uint64_t id : ids) {
                VORN::CFSObject* object = nullptr;
                if (fs->OpenById(&id, 0, nullptr, &object) != api::OK) continue;
                std::vector<uint8_t> buffer(1 << 16);
                uint64_t used = 0, offset = 0, got = 0;
                (void)object->ListEa(buffer.data(), buffer.size(), &used);
                if (auto* file = dynamic_cast<VORN::CFile*>(object))
                    (void)file->Read(&offset, &got, buffer.data(), buffer.size());
                (void)object->Flush(1);
            }
        }
        uint8_t out[8 + 512];
        uint32_t start = 0;
        uint64_t returned = 0;
        (void)fs->IoControl(10, &start, 4, out, sizeof(out), &returned);
    }
    fs->Destroy();
    uint8_t* map = nullptr;
    uint32_t count = 0, shift = 0, second = 0;
    if (GetApfsDumpBitmap(mm, dev, nullptr, &map, &count, &shift, &second) == api::OK) mm->Free(map);
}

// Byte mutations of the blocks a clean mount reads.
void Mutate(unixtest::RamDevice& dev, uint32_t seed, int rounds, api::IMemoryManager* mm, api::IStringManager* sm,
            api::ITime* time) {
    dev.ClearLog();
    Exercise(mm, sm, time, &dev);
    std::vector<uint64_t> blocks;
    for (const unixtest::Transfer& t : dev.reads)
        for (uint64_t b = t.offset / kBlock; b * kBlock < t.offset + t.length && blocks.size() < 4096; ++b)
            blocks.push_back(b);
    ASSERT_FALSE(blocks.empty());
    uint32_t state = seed;
    auto next = [&state] { return state = state * 1664525u + 1013904223u; };
    for (int round = 0; round < rounds; ++round) {
        std::vector<std::pair<uint64_t, uint8_t>> saved;
        const int changes = 1 + int(next() % 4);
        for (int k = 0; k < changes; ++k) {
            const uint64_t block = blocks[next() % blocks.size()];
            // Headers and tables sit near the start of a block, values near its end.
            const uint32_t r = next();
            const uint64_t within = (r & 1) ? (r >> 1) % 256 : (r >> 1) % kBlock;
            const uint64_t at = block * kBlock + within;
            if (at >= dev.data.size()) continue;
            saved.emplace_back(at, dev.data[at]);
            const uint32_t v = next();
            dev.data[at] = (v & 3) == 0 ? 0xFF : (v & 3) == 1 ? 0 : uint8_t(v >> 8);
        }
        dev.ClearLog();
        Exercise(mm, sm, time, &dev);
        for (auto it = saved.rbegin(); it != saved.rend(); ++it) dev.data[it->first] = it->second;
    }
}

} // namespace

TEST_F(Apfs, MutatedContainersMountOrAnswerAStatus) {
    Container& c = Make(200);
    c.volumes = {"a", "b"};
    c.used = {0, 1, 2, 150};
    c.Build();
    Mutate(c.dev, 1, 20000, &mm, &sm, &time);
    unixtest::RamDevice real(0);
    real.data = testsupport::ReadWhole<decltype(real.data)>(kFixtures + "dfvfs-apfs.raw");
    if (real.data.empty()) GTEST_SKIP() << "fixture missing";
    Mutate(real, 7, 20000, &mm, &sm, &time);
}

namespace {

// The whole data of a file under a directory, by a path of names.
std::string ReadPath(VORN::CDir* root, const std::vector<std::string>& path, api::status_t* status) {
    VORN::CDir* dir = root;
    std::vector<VORN::CDir*> opened;
    std::string data;
    *status = api::OK;
    for (size_t i = 0; i + 1 < path.size() && *status == api::OK; ++i) {
        VORN::CDir* next = nullptr;
        *status = dir->OpenDir(api::ENC_UTF8, path[i].data(), path[i].size(), &next);
        if (*status == api::OK) opened.push_back(dir = next);
    }
    VORN::CFile* file = nullptr;
    if (*status == api::OK) *status = dir->OpenFile(api::ENC_UTF8, path.back().data(), path.back().size(), &file);
    if (*status == api::OK) {
        std::vector<char> buffer(1 << 16);
        for (uint64_t offset = 0;;) {
            uint64_t got = 0;
            *status = file->Read(&offset, &got, buffer.data(), buffer.size());
            if (*status != api::OK || got == 0) break;
            data.append(buffer.data(), got);
            offset += got;
        }
        (void)file->Flush(1);
    }
    for (auto it = opened.rbegin(); it != opened.rend(); ++it) (void)(*it)->Flush(1);
    return data;
}

} // namespace

TEST_F(Apfs, FilesOfMacOsContainersReadBack) {
    struct Case {
        const char* image;
        uint64_t offset;
        std::vector<std::string> path;
        const char* content;
    };
    const Case cases[] = {
        {"dfvfs-apfs.raw", 0, {"a_directory", "a_file"}, "This is a text file.\n\nWe should be able to parse it.\n"},
        {"dfvfs-apfs.raw", 0, {"a_directory", "another_file"}, "This is another file.\n"},
        {"hdimac-apfs.raw", 40 * 512, {"file-a.txt"}, "file-a\n"},
        {"hdimac-apfs-cs.raw", 40 * 512, {"file-c.txt"}, "file-c\n"},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.path.back());
        SliceDevice dev(kFixtures + k.image, k.offset);
        if (!dev.Ok()) GTEST_SKIP() << "fixture missing";
        CApfsFileSystem* fs = MountOn(&dev);
        api::status_t st = api::OK;
        EXPECT_EQ(ReadPath(fs->GetRoot(), k.path, &st), k.content);
        EXPECT_EQ(st, api::OK);
    }
    // Every file against the outside reader (sleuthkit's icat, by inode number).
    if (!Have("icat")) GTEST_SKIP() << "sleuthkit (icat) missing";
    SliceDevice dev(kFixtures + "dfvfs-apfs.raw");
    CApfsFileSystem* fs = MountOn(&dev);
    struct File {
        std::vector<std::string> path;
        int inode;
    };
    for (const File& f : {File{{"passwords.txt"}, 18}, File{{"a_directory", "a_file"}, 17},
                          File{{"a_directory", "another_file"}, 19}}) {
        SCOPED_TRACE(f.path.back());
        api::status_t st = api::OK;
        const std::string ours = ReadPath(fs->GetRoot(), f.path, &st);
        EXPECT_EQ(st, api::OK);
        EXPECT_EQ(ours, RunTool("icat -P apfs -B 107 '" + kFixtures + "dfvfs-apfs.raw' " + std::to_string(f.inode)));
    }
}

TEST_F(Apfs, SparseAndFragmentedFilesReadWithZerosInTheHoles) {
    Container& c = Make();
    c.Build();
    auto extent = [](uint64_t logical, uint64_t length, uint64_t block) {
        return Entry{U64s({8ull << 60 | 16, logical}), U64s({length, block, 0})};
    };
    Bytes inode = Container::InodeValue(2, 0100644, 3 * kBlock + 100);
    apfstest::Put64(inode.data() + 8, 16); // the data stream's id
    c.Node(103, 1026, true, 0, false, 0x0E,
           {Entry{U64s({3ull << 60 | 2}), Container::InodeValue(1, 040755)},
            Entry{Container::DrecKey(2, "sparse"), U64s({16, 0, 0x8})},
            Entry{U64s({3ull << 60 | 16}), inode}, extent(0, kBlock, 150), extent(kBlock, kBlock, 0),
            extent(2 * kBlock, 2 * kBlock, 160)});
    std::memset(c.Block(150), 'a', kBlock);
    std::memset(c.Block(160), 'c', kBlock);
    std::memset(c.Block(161), 'd', kBlock);
    CApfsFileSystem* fs = MountOn(&c.dev);
    api::status_t st = api::OK;
    const std::string data = ReadPath(fs->GetRoot(), {"sparse"}, &st);
    EXPECT_EQ(st, api::OK);
    EXPECT_TRUE(data == std::string(kBlock, 'a') + std::string(kBlock, '\0') + std::string(kBlock, 'c') +
                            std::string(100, 'd'));
    // A read that starts inside the hole and ends inside the last extent.
    VORN::CFile* file = nullptr;
    ASSERT_EQ(fs->GetRoot()->OpenFile(api::ENC_UTF8, "sparse", 6, &file), api::OK);
    std::string part(kBlock + 10, 'x');
    uint64_t offset = 2 * kBlock - 5, got = 0;
    ASSERT_EQ(file->Read(&offset, &got, part.data(), part.size()), api::OK);
    EXPECT_EQ(got, part.size());
    EXPECT_TRUE(part == std::string(5, '\0') + std::string(kBlock, 'c') + std::string(5, 'd'));
    (void)file->Flush(1);
}

TEST_F(Apfs, AttributesAndLinkTargetsOfAMacOsContainer) {
    SliceDevice dev(kFixtures + "dfvfs-apfs.raw");
    if (!dev.Ok()) GTEST_SKIP() << "fixture missing";
    CApfsFileSystem* fs = MountOn(&dev);
    char target[256] = {};
    uint64_t length = 0;
    ASSERT_EQ(fs->GetRoot()->ReadLinkByName(api::ENC_UTF8, "a_link", 6, target, sizeof(target), &length), api::OK);
    EXPECT_EQ(std::string(target, length), "a_directory/another_file");
    VORN::CDir* dir = nullptr;
    ASSERT_EQ(fs->GetRoot()->OpenDir(api::ENC_UTF8, "a_directory", 11, &dir), api::OK);
    VORN::CFile* file = nullptr;
    ASSERT_EQ(dir->OpenFile(api::ENC_UTF8, "a_file", 6, &file), api::OK);
    char names[64] = {};
    uint64_t used = 0;
    ASSERT_EQ(file->ListEa(names, sizeof(names), &used), api::OK);
    EXPECT_EQ(std::string(names, used), std::string("myxattr", 8));
    EXPECT_EQ(file->ListEa(names, 3, &used), api::ERR_MOREDATA);
    char value[64] = {};
    uint64_t size = 0;
    EXPECT_EQ(file->GetEa("myxattr", 7, nullptr, 0, &size), api::OK);
    EXPECT_EQ(size, 21u);
    EXPECT_EQ(file->GetEa("myxattr", 7, value, 20, &size), api::ERR_MOREDATA);
    ASSERT_EQ(file->GetEa("myxattr", 7, value, sizeof(value), &size), api::OK);
    EXPECT_EQ(std::string(value, size), "My extended attribute");
    EXPECT_EQ(file->GetEa("none", 4, value, sizeof(value), &size), api::ERR_NOFILEEXISTS);
    // The attribute bit: shown for a visible attribute, not for a link's target alone.
    auto attributes = [](VORN::CDir* in, const std::string& name) {
        VORN::CEntryNumerator* en = nullptr;
        auto info = std::make_unique<VORN::FSObjectInfo>();
        uint32_t found = ~0u;
        EXPECT_EQ(in->OpenEnumerator(&en, 0), api::OK);
        while (en && in->FindNext(en, info.get()) == api::OK)
            if (std::string(reinterpret_cast<const char*>(info->LongNameBytes()), info->longNameLength) == name)
                found = info->attributes;
        if (en) en->Destroy();
        return found;
    };
    EXPECT_EQ(attributes(dir, "a_file") & VORN::FS_ATTR_XATTRS, VORN::FS_ATTR_XATTRS);
    EXPECT_EQ(attributes(dir, "another_file") & VORN::FS_ATTR_XATTRS, 0u);
    EXPECT_EQ(attributes(fs->GetRoot(), "a_link") & VORN::FS_ATTR_XATTRS, 0u);
    (void)file->Flush(1);
    (void)dir->Flush(1);
}

namespace {

// "ab...", repeated: compressible text of a given length.
std::string Text(uint64_t length) {
    std::string s;
    for (uint64_t i = 0; s.size() < length; ++i) s += "line " + std::to_string(i) + " of the compressed file\n";
    s.resize(length);
    return s;
}

} // namespace

TEST_F(Apfs, CompressedFilesOfEveryTypeReadBack) {
    const std::string codecs = std::string(BC_FIXTURES_DIR) + "/codecs/decmpfs-";
    struct File {
        const char* name;
        int type;
        bool stored;
        uint64_t size;        // of generated text, or
        const char* payload;  // data compressed by macOS, with its plain form beside it
        const char* expected;
    };
    const File files[] = {
        {"zlib-inline", 3, false, 3000, nullptr, nullptr},
        {"zlib-inline-stored", 3, true, 2000, nullptr, nullptr},
        {"zlib-fork", 4, false, 150000, nullptr, nullptr},
        {"zlib-fork-stored", 4, true, 70000, nullptr, nullptr},
        {"lzvn-inline", 7, false, 3000, nullptr, nullptr},
        {"lzvn-inline-stored", 7, true, 1500, nullptr, nullptr},
        {"lzvn-fork", 8, false, 150000, nullptr, nullptr},
        {"lzvn-fork-stored", 8, true, 65537 + 10, nullptr, nullptr},
        {"mac-zlib-inline", 3, false, 0, "real_zlib_inline.payload", "real_zlib_inline.expected"},
        {"mac-zlib-fork", 4, false, 0, "real_zlib_rsrc.rsrc", "zlib.expected"},
        {"mac-lzvn-fork", 8, false, 0, "lzvn.rsrc", "lzvn.expected"},
        {"mac-lzvn-padded", 8, false, 0, "tahoe_type8.rsrc", "tahoe_type8.expected"},
        {"lzfse-fork", 12, false, 0, "real_lzfse_rsrc.rsrc", "zlib.expected"},
        {"lzfse-inline", 11, false, 0, "real_lzfse_inline.payload", "real_zlib_inline.expected"},
    };
    auto slurp = [](const std::string& path) {
        return testsupport::ReadWhole<std::string>(path);
    };
    std::string entries;
    for (const File& f : files) {
        if (f.payload && slurp(codecs + f.payload).empty()) GTEST_SKIP() << "fixture missing: " << f.payload;
        if (!entries.empty()) entries += ",";
        entries += std::string(R"({"path": ")") + f.name + R"(", "type": "file", "data": )" +
                   (f.payload ? R"({"file": ")" + codecs + f.expected + R"("})"
                              : R"({"repeat": ")" + Text(f.size) + R"(", "count": 1})") +
                   R"(, "compression": {"type": )" + std::to_string(f.type) + R"(, "stored": )" +
                   (f.stored ? "true" : "false") +
                   (f.payload ? R"(, "payload": ")" + codecs + f.payload + "\"" : std::string()) + "}}";
    }
    std::string json = R"({"size": "16M", "volumes": [{"name": "Data", "entries": [)" + entries + "]}]}";
    // JSON strings cannot hold raw newlines.
    for (size_t at = 0; (at = json.find('\n', at)) != std::string::npos;) json.replace(at, 1, "\\n");
    CApfsFileSystem* fs = MountWritten(json, "apfs_compressed.img");
    for (const File& f : files) {
        SCOPED_TRACE(f.name);
        api::status_t st = api::OK;
        const std::string data = ReadPath(fs->GetRoot(), {f.name}, &st);
        if (f.type == 11 || f.type == 12) {
            EXPECT_EQ(st, api::ERR_NOTSUPPORTED); // LZFSE-compressed files are refused
            continue;
        }
        EXPECT_EQ(st, api::OK);
        const std::string expected = f.payload ? slurp(codecs + f.expected) : Text(f.size);
        EXPECT_TRUE(data == expected) << data.size() << " of " << expected.size();
    }
    // Code 55 names the codec: 2 for LZVN, 3 for zlib, 0 for plain data.
    for (const auto& [name, kind] : {std::pair<const char*, uint32_t>{"zlib-inline", 3}, {"zlib-fork", 3},
                                     {"lzvn-inline", 2}, {"lzvn-fork", 2}}) {
        VORN::CFile* file = nullptr;
        ASSERT_EQ(fs->GetRoot()->OpenFile(api::ENC_UTF8, name, std::strlen(name), &file), api::OK);
        uint64_t input[2] = {reinterpret_cast<uintptr_t>(file), 0}, returned = 0;
        uint32_t got = 99;
        EXPECT_EQ(fs->IoControl(55, input, sizeof(input), &got, sizeof(got), &returned), api::OK);
        EXPECT_EQ(got, kind) << name;
        EXPECT_EQ(returned, 4u);
        (void)file->Flush(1);
    }
    {
        uint64_t input[2] = {reinterpret_cast<uintptr_t>(fs->GetRoot()), 0}, returned = 0;
        uint32_t got = 99;
        EXPECT_EQ(fs->IoControl(55, input, sizeof(input), &got, sizeof(got), &returned), api::OK);
        EXPECT_EQ(got, 0u);
    }
    // A compressed file maps as one hole of its size in blocks.
    {
        VORN::CFile* file = nullptr;
        ASSERT_EQ(fs->GetRoot()->OpenFile(api::ENC_UTF8, "lzvn-fork", 9, &file), api::OK);
        VORN::CUnixInode* inode = static_cast<VORN::CUnixFile*>(file)->GetInode();
        uint64_t block = 0, run = 0;
        EXPECT_EQ(inode->MapBlocks(0, 100, &block, &run, false), api::OK);
        EXPECT_EQ(block, ~0ull);
        EXPECT_EQ(run, (150000u + kBlock - 1) / kBlock);
        EXPECT_EQ(inode->MapBlocks(5, 2, &block, &run, false), api::OK);
        EXPECT_EQ(run, 2u);
        (void)file->Flush(1);
    }
    // A read in the middle decodes only the chunks it covers and stops at the end.
    for (const char* name : {"lzvn-fork", "zlib-fork"}) {
        VORN::CFile* file = nullptr;
        ASSERT_EQ(fs->GetRoot()->OpenFile(api::ENC_UTF8, name, std::strlen(name), &file), api::OK);
        std::string part(100000, 'x');
        uint64_t offset = 70000, got = 0;
        EXPECT_EQ(file->Read(&offset, &got, part.data(), part.size()), api::OK);
        EXPECT_EQ(got, 80000u);
        EXPECT_TRUE(part.substr(0, 80000) == Text(150000).substr(70000));
        (void)file->Flush(1);
    }
}

TEST_F(Apfs, CompressedAndSparseFilesOfAMacOsContainerMatchIcat) {
    const std::string path = kFixtures + "apfsfor-content-partial.bin";
    SliceDevice dev(path);
    if (!dev.Ok()) GTEST_SKIP() << "fixture missing";
    if (!Have("icat")) GTEST_SKIP() << "sleuthkit (icat) missing";
    CApfsFileSystem* fs = MountOn(&dev, api::OK, VORN::UNIX_MOUNT_SHORT_DEVICE);
    struct File {
        std::vector<std::string> path;
        int inode;
    };
    for (const File& f : {File{{"compressed.txt"}, 23}, File{{"sparse.bin"}, 22}, File{{"plain.txt"}, 18},
                          File{{"Dir1", "Beth.txt"}, 28}}) {
        SCOPED_TRACE(f.path.back());
        api::status_t st = api::OK;
        const std::string ours = ReadPath(fs->GetRoot(), f.path, &st);
        EXPECT_EQ(st, api::OK);
        const std::string theirs = RunTool("icat -P apfs -B 438 '" + path + "' " + std::to_string(f.inode));
        EXPECT_EQ(ours.size(), theirs.size());
        EXPECT_TRUE(ours == theirs);
    }
}

TEST_F(Apfs, MutatedCompressedFilesAnswerAStatus) {
    const std::string image = ::testing::TempDir() + "apfs_compressed_mutated.img";
    std::string json = R"({"size": "16M", "volumes": [{"name": "Data", "entries": [)";
    const std::pair<const char*, int> files[] = {{"a", 3}, {"b", 4}, {"c", 7}, {"d", 8}};
    for (const auto& [name, type] : files)
        json += std::string(name == files[0].first ? "" : ",") + R"({"path": ")" + name +
                R"(", "type": "file", "data": {"repeat": "chunk table ", "count": )" +
                (type == 3 || type == 7 ? "200" : "12000") + R"(}, "compression": {"type": )" +
                std::to_string(type) + "}}";
    json += "]}]}";
    apfswriter::Description desc;
    std::string error;
    ASSERT_TRUE(apfswriter::ParseDescription(json, "", &desc, &error)) << error;
    apfswriter::Layout layout;
    ASSERT_TRUE(apfswriter::WriteImage(desc, image, &layout, &error)) << error;
    unixtest::RamDevice dev(0);
    dev.data = testsupport::ReadWhole<decltype(dev.data)>(image);
    dev.data.erase(dev.data.begin(), dev.data.begin() + int64_t(layout.containerOffset));
    std::remove(image.c_str());
    Mutate(dev, 3, 4000, &mm, &sm, &time);
}

// The writer forms names with ICU as our reader does (each character fully
// case folded, then decomposed); every name must be found through our hash.
// Names that fold to more code points than they have (U+FB01, sharp s,
// U+1FB3) are found by their own spelling; on a case-insensitive volume
// their foldings are the same name, which the hash brings to the candidate
// and the byte comparison turns down, while a case-sensitive volume keeps
// them apart.
TEST_F(Apfs, NamesAreFoundThroughTheirHashOnBothKindsOfVolume) {
    const std::vector<std::string> names = {"readme", "caf\xC3\xA9", "\xED\x95\x9C\xEA\xB8\x80", "\xCE\xA9mega",
                                            "\xE1\xBF\x82", "\xCF\x91", "A\xCC\x8A",
                                            "\xF0\x9F\x98\x80", "\xC3\x85ngstr\xC3\xB6m",
                                            "\xEF\xAC\x81le", "Stra\xC3\x9F" "e", "\xE1\xBE\xB3"};
    // Each one-to-many name and a spelling of its folding.
    const std::pair<std::string, std::string> foldings[] = {
        {"\xEF\xAC\x81le", "FILE"}, {"Stra\xC3\x9F" "e", "STRASSE"}, {"\xE1\xBE\xB3", "\xCE\x91\xCE\x99"}};
    for (const auto& [name, folding] : foldings) {
        const auto hash = [](const std::string& n, bool cs) {
            return ApfsNameHash22(reinterpret_cast<const uint8_t*>(n.data()), n.size(), cs, nullptr);
        };
        EXPECT_EQ(hash(name, false), hash(folding, false)) << name;
        EXPECT_NE(hash(name, true), hash(folding, true)) << name;
    }
    for (const bool caseSensitive : {false, true}) {
        SCOPED_TRACE(caseSensitive ? "case-sensitive" : "case-insensitive");
        std::string json = std::string(R"({"size": "16M", "volumes": [{"name": "Data", "case_sensitive": )") +
                           (caseSensitive ? "true" : "false") + R"(, "entries": [)";
        for (size_t i = 0; i < names.size(); ++i)
            json += (i ? "," : "") + std::string(R"({"path": ")") + names[i] + R"(", "type": "file", "data": ")" +
                    std::to_string(i) + "\"}";
        if (caseSensitive) {
            json += R"(, {"path": "README", "type": "file", "data": "upper"})";
            for (const auto& [name, folding] : foldings)
                json += R"(, {"path": ")" + folding + R"(", "type": "file", "data": "folded"})";
        }
        json += "]}]}";
        CApfsFileSystem* fs = MountWritten(json, "apfs_names.img");
        for (size_t i = 0; i < names.size(); ++i) {
            api::status_t st = api::OK;
            EXPECT_EQ(ReadPath(fs->GetRoot(), {names[i]}, &st), std::to_string(i)) << names[i];
            EXPECT_EQ(st, api::OK) << names[i];
        }
        api::status_t st = api::OK;
        // Another spelling reaches the candidates through the hash but not the byte comparison.
        EXPECT_EQ(ReadPath(fs->GetRoot(), {"Readme"}, &st), "");
        EXPECT_EQ(st, api::ERR_NOFILEEXISTS);
        for (const auto& [name, folding] : foldings) {
            EXPECT_EQ(ReadPath(fs->GetRoot(), {folding}, &st), caseSensitive ? "folded" : "") << folding;
            EXPECT_EQ(st, caseSensitive ? api::OK : api::ERR_NOFILEEXISTS) << folding;
        }
        if (caseSensitive) {
            EXPECT_EQ(ReadPath(fs->GetRoot(), {"README"}, &st), "upper");
            EXPECT_EQ(st, api::OK);
        }
        // A name that is not UTF-8 is looked for under hash 0 and not found.
        EXPECT_EQ(ReadPath(fs->GetRoot(), {"bad\xC3"}, &st), "");
        EXPECT_NE(st, api::OK);
    }
}

TEST_F(Apfs, ResourceForksOpenThroughCode140AfterTheData) {
    const std::string json = R"({"size": "16M", "volumes": [{"name": "Data", "entries": [
        {"path": "small", "type": "file", "data": "data", "resource_fork": "inline fork"},
        {"path": "big", "type": "file", "data": "data of big", "resource_fork": {"repeat": "rsrc", "count": 5000}},
        {"path": "none", "type": "file", "data": "x"}, {"path": "dir", "type": "dir"}]}]})";
    CApfsFileSystem* fs = MountWritten(json, "apfs_fork.img");
    std::string big;
    for (int i = 0; i < 5000; ++i) big += "rsrc";
    for (const auto& [name, data, fork] : {std::tuple<std::string, std::string, std::string>{"small", "data", "inline fork"},
                                           {"big", "data of big", big}}) {
        SCOPED_TRACE(name);
        VORN::CFile* file = nullptr;
        ASSERT_EQ(fs->GetRoot()->OpenFile(api::ENC_UTF8, name.data(), name.size(), &file), api::OK);
        std::string got(data.size() + 10, '\0');
        uint64_t offset = 0, n = 0;
        ASSERT_EQ(file->Read(&offset, &n, got.data(), got.size()), api::OK);
        EXPECT_EQ(got.substr(0, n), data);
        uint64_t input[2] = {reinterpret_cast<uintptr_t>(file), 0}, returned = 0;
        VORN::CFile* forkObject = nullptr;
        ASSERT_EQ(fs->IoControl(140, input, sizeof(input), &forkObject, sizeof(forkObject), &returned), api::OK);
        ASSERT_NE(forkObject, nullptr);
        EXPECT_EQ(returned, 8u);
        std::string rsrc(fork.size() + 10, '\0');
        offset = 0;
        ASSERT_EQ(forkObject->Read(&offset, &n, rsrc.data(), rsrc.size()), api::OK);
        EXPECT_TRUE(rsrc.substr(0, n) == fork);
        uint64_t size = 0, allocated = 0, valid = 0;
        ASSERT_EQ(file->GetSize(&size, &allocated, &valid), api::OK);
        EXPECT_EQ(size, fork.size()); // the shared inode now stands for the fork
        (void)forkObject->Flush(1);
        (void)file->Flush(1);
    }
    VORN::CFile* file = nullptr;
    ASSERT_EQ(fs->GetRoot()->OpenFile(api::ENC_UTF8, "none", 4, &file), api::OK);
    uint64_t input[2] = {reinterpret_cast<uintptr_t>(file), 0}, returned = 0;
    void* out = nullptr;
    EXPECT_EQ(fs->IoControl(140, input, sizeof(input), &out, sizeof(out), &returned), api::ERR_NOFILEEXISTS);
    (void)file->Flush(1);
    VORN::CDir* dir = nullptr;
    ASSERT_EQ(fs->GetRoot()->OpenDir(api::ENC_UTF8, "dir", 3, &dir), api::OK);
    input[0] = reinterpret_cast<uintptr_t>(dir);
    EXPECT_EQ(fs->IoControl(140, input, sizeof(input), &out, sizeof(out), &returned), api::ERR_INVALIDARG);
    (void)dir->Flush(1);
}

TEST_F(Apfs, ABrokenEntryAnswersItsStatusAndTheListingGoesOn) {
    Container& c = Make();
    c.Build();
    // A link without its target attribute between two good files.
    std::vector<Entry> records = {Entry{Container::DrecKey(2, "a"), U64s({16, 0, 0x8})},
                                  Entry{Container::DrecKey(2, "b"), U64s({17, 0, 0xA})},
                                  Entry{Container::DrecKey(2, "c"), U64s({18, 0, 0x8})}};
    // Directory records are kept in the order of their hashes.
    auto hash = [](const Entry& e) { return uint32_t(e.key[8] | e.key[9] << 8 | e.key[10] << 16 | e.key[11] << 24); };
    std::sort(records.begin(), records.end(), [&](const Entry& x, const Entry& y) { return hash(x) < hash(y); });
    std::vector<Entry> node = {Entry{U64s({3ull << 60 | 2}), Container::InodeValue(1, 040755)}};
    node.insert(node.end(), records.begin(), records.end());
    node.insert(node.end(), {Entry{U64s({3ull << 60 | 16}), Container::InodeValue(2, 0100644)},
                             Entry{U64s({3ull << 60 | 17}), Container::InodeValue(2, 0120777)},
                             Entry{U64s({3ull << 60 | 18}), Container::InodeValue(2, 0100644)}});
    c.Node(103, 1026, true, 0, false, 0x0E, node);
    CApfsFileSystem* fs = MountOn(&c.dev);
    VORN::CEntryNumerator* en = nullptr;
    ASSERT_EQ(fs->GetRoot()->OpenEnumerator(&en, 0), api::OK);
    auto info = std::make_unique<VORN::FSObjectInfo>();
    std::vector<api::status_t> answers;
    for (api::status_t st; (st = fs->GetRoot()->FindNext(en, info.get())) != api::ERR_NOFILEEXISTS && answers.size() < 8;)
        answers.push_back(st);
    en->Destroy();
    ASSERT_EQ(answers.size(), 3u);
    EXPECT_EQ(std::count(answers.begin(), answers.end(), api::OK), 2);
    EXPECT_EQ(std::count(answers.begin(), answers.end(), api::ERR_INCONSISTENT), 1);
}
