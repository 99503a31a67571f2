// The ReFS v1 volume mounted read-write: a new volume's first mount makes its
// root and "File System Metadata" directories, the metadata files and the
// security rows and writes them out; a read-only mount reads them back,
// lists them and opens directories by id; a change flushed is seen by the
// next mount; a format cut off at any write leaves a device that is refused
// or mounts whole. Every image is checked by the test-side walker. No other
// writer of v1 volumes exists: everything here is our writer read back by
// our reader.
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>
#include <gtest/gtest.h>
#include "api/byteorder.h"
#include "core/memmgr.h"
#include "core/timemgr.h"
#include "fslib/refs1btable.h"
#include "fslib/refs1checksum.h"
#include "fslib/refs1dir.h"
#include "fslib/refs1dump.h"
#include "fslib/refs1format.h"
#include "fslib/refs1metadata.h"
#include "fslib/refs1stream.h"
#include "fslib/refs1volume.h"
#include "fslib/refsmeta.h"
#include "fslib/refsobject.h"
#include "imagedevice.h"
#include "rawdisk.h"
#include "refs1_tree_util.h"
#include "refs1_test_volume.h"
#include "refs1_walker.h"
#include "sanitized.h"
#include "unix_test_doubles.h"

namespace {

using namespace VORN;
constexpr uint64_t kGiB = 1ull << 30;
// The tables whose roots the object table keeps once a volume was mounted
// read-write: volume information, security, root, metadata directory.
constexpr uint64_t kObjects[] = {REFS1_VOLINFO_OBJECT, 0x530, REFS1_ROOT_DIRECTORY_ID, REFS1_METADATA_DIRECTORY_ID};

struct Entry {
    std::u16string name;
    FSObjectInfo info;
};

class Refs1Mount : public Refs1VolumeTest {
protected:
    struct Volume {
        explicit Volume(Refs1Mount* t)
            : fs(static_cast<CFileSystemRefs1*>(CreateRefs1FileSystem(&t->mm, nullptr, &t->time, nullptr))) {}
        ~Volume() { fs->Destroy(); }
        api::status_t Mount(api::IDeviceRWBlock* d) {
            api::IDeviceRWBlock* devs[] = {d};
            return fs->Init(devs, 1, 0, nullptr);
        }
        CFileSystemRefs1* fs;
    };
    static std::vector<Entry> List(CDir* dir) {
        std::vector<Entry> out;
        CEntryNumerator* e = nullptr;
        EXPECT_EQ(dir->OpenEnumerator(&e, 0), api::OK);
        if (!e) return out;
        for (;;) {
            Entry entry{};
            const api::status_t st = dir->FindNext(e, &entry.info);
            if (st == api::ERR_NOFILEEXISTS) break;
            EXPECT_EQ(st, api::OK);
            if (st) break;
            entry.name.assign(reinterpret_cast<const char16_t*>(entry.info.longName), entry.info.longNameLength);
            out.push_back(entry);
        }
        e->Destroy();
        return out;
    }
    // Every table the checkpoint and the object table name, walked from its
    // root over the device's pages: no fault, no page in two trees. walked,
    // when given, receives every page the trees use.
    void WalkClean(api::IDeviceRWBlock* d, std::set<uint64_t>* walked = nullptr) {
        const bool wasReadOnly = d->IsReadOnly();
        testsupport::ImageDevice ro(d);
        ro.readOnly = true;
        Volume v(this);
        ASSERT_EQ(v.Mount(&ro), api::OK);
        ASSERT_TRUE(ro.writes.empty());
        static_cast<void>(wasReadOnly);
        // A new volume has only its volume information until the first
        // read-write mount made the rest.
        const size_t objects = v.fs->GetRoot() ? std::size(kObjects) : 1;
        std::set<uint64_t> seen;
        WalkTables(v.fs, d, std::vector<uint64_t>(kObjects, kObjects + objects), true, &seen);
        if (walked) *walked = seen;
    }

    // Pages the trees use that the allocators' rows call free. A page is in
    // use when the finest allocator whose regions cover it has its unit's
    // bit set. The rows are walked, not looked up for change, so the check
    // moves no node.
    static std::vector<uint64_t> FreeInTheRows(CFileSystemRefs1* fs, const std::set<uint64_t>& walked) {
        struct Rows {
            uint32_t shift;
            std::map<uint64_t, std::pair<uint64_t, std::vector<uint8_t>>> regions; // first -> {end, bitmap}
        };
        std::vector<Rows> levels;
        for (uint32_t i = 0; i < 3; ++i) {
            CmsAllocator* a = fs->Metadata()->Allocator(i);
            Rows rows{a->unitShift, {}};
            auto add = [](void* p, CmsRegion1 r) -> bool {
                auto* rows = static_cast<Rows*>(p);
                const uint8_t* b = r.Bitmap();
                rows->regions[r.First()] = {r.End(), std::vector<uint8_t>(b, b + (r.Units() + 7) / 8)};
                return true;
            };
            EXPECT_EQ(a->ForEachRegion(fs->Context(), a->table, 0, add, &rows), api::OK) << "allocator " << i;
            levels.push_back(std::move(rows));
        }
        fs->Context()->Reset();
        std::vector<uint64_t> free;
        for (const uint64_t page : walked) {
            bool covered = false, used = false;
            for (auto level = levels.rbegin(); level != levels.rend() && !covered; ++level) {
                auto it = level->regions.upper_bound(page);
                if (it == level->regions.begin()) continue;
                --it;
                if (page >= it->second.first) continue;
                covered = true;
                const uint64_t unit = (page - it->first) >> level->shift;
                used = (it->second.second[unit / 8] >> (unit % 8)) & 1;
            }
            if (covered && !used) free.push_back(page);
        }
        return free;
    }
};

const std::u16string kMetadataFiles[] = {u"Security Descriptor Stream", u"Volume Direct IO File"};

// The first read-write mount of a new volume makes the root and metadata
// directories, the two metadata files and one security row shared by the
// directories, marks the record and writes all of it under two checkpoints.
// A read-only mount then finds it all and writes nothing; a second
// read-write mount makes nothing again.
TEST_F(Refs1Mount, FirstReadWriteMountMakesTheDirectoriesOnce) {
    // The smallest volume the formatter takes with a spare cluster, and two
    // larger ones whose allocators span more regions.
    for (const uint64_t bytes : {(uint64_t{512} << 20) + 65536, kGiB, 8 * kGiB}) {
        SCOPED_TRACE(::testing::Message() << bytes << " bytes");
        testsupport::FileDisk disk(Image(bytes), 512, true);
        ASSERT_EQ(Format(&disk, u"First"), api::OK);
        {
            // The device outlives the volume: the unmount still writes.
            testsupport::ImageDevice d(&disk);
            Volume v(this);
            ASSERT_EQ(v.Mount(&d), api::OK);
            EXPECT_FALSE(d.writes.empty());
            ASSERT_NE(v.fs->GetRoot(), nullptr);
            ASSERT_NE(v.fs->MetadataDirectory(), nullptr);
            EXPECT_EQ(v.fs->MetadataDirectory()->GetParentDir(), v.fs->GetRoot());
            EXPECT_EQ(v.fs->Record().flags & REFS1_VOLFLAG_UNINITIALISED, 0u);
        }
        ASSERT_NO_FATAL_FAILURE(WalkClean(&disk));

        for (int round = 0; round < 2; ++round) {
            SCOPED_TRACE(round);
            testsupport::ImageDevice d(&disk);
            d.readOnly = true;
            Volume v(this);
            ASSERT_EQ(v.Mount(&d), api::OK);
            EXPECT_TRUE(d.writes.empty());
            EXPECT_EQ(v.fs->Record().flags, 0u);
            EXPECT_EQ(v.fs->Record().mountWord, REFS1_VOLREC_MOUNTED);
            EXPECT_EQ(v.fs->Checkpoint().sequence, 4u) << "the format's two and the first mount's two";
            // The reserved stream's 4 blocks: one cluster.
            EXPECT_EQ(v.fs->ReservedClusters(), 1u);
            EXPECT_GT(v.fs->ReservedFirstCluster(), 0u);
            EXPECT_LT(v.fs->ReservedFirstCluster(), v.fs->BlockCount() / 4);
            auto* root = static_cast<CDirRefs1*>(v.fs->GetRoot());
            CDirRefs1* meta = v.fs->MetadataDirectory();
            ASSERT_NE(root, nullptr);
            ASSERT_NE(meta, nullptr);
            EXPECT_TRUE(List(root).empty()) << "the metadata directory has no link in the root";
            const std::vector<Entry> files = List(meta);
            ASSERT_EQ(files.size(), 2u);
            const uint64_t numbers[] = {REFS1_SECURITY_FILE_NUMBER, REFS1_DIRECT_IO_FILE_NUMBER};
            for (size_t i = 0; i < 2; ++i) {
                EXPECT_EQ(files[i].name, kMetadataFiles[i]);
                EXPECT_EQ(files[i].info.id, RefsPackFileId1(REFS1_METADATA_DIRECTORY_ID, numbers[i]));
                EXPECT_EQ(files[i].info.attributes, FS_ATTR_ARCHIVE | FS_ATTR_DOS_FAMILY);
                EXPECT_EQ(files[i].info.dataSize, 0u);
                EXPECT_EQ(files[i].info.linkCount, 1u);
            }
            uint8_t empty = 7;
            uint64_t dirCount = 7, fileCount = 7;
            ASSERT_EQ(meta->GetSubDirAndFilesCount(&empty, &dirCount, &fileCount), api::OK);
            EXPECT_EQ(empty, 0);
            EXPECT_EQ(dirCount, 0u);
            EXPECT_EQ(fileCount, 2u);
            ASSERT_EQ(meta->GetSubDirAndFilesCount(&empty, nullptr, nullptr), api::OK);
            EXPECT_EQ(empty, 0);
            ASSERT_EQ(root->GetSubDirAndFilesCount(&empty, &dirCount, &fileCount), api::OK);
            EXPECT_EQ(empty, 1);
            EXPECT_EQ(dirCount + fileCount, 0u);
            FSObjectInfo info{};
            ASSERT_EQ(root->GetInfo(&info), api::OK);
            EXPECT_EQ(info.id, RefsPackFileId1(REFS1_ROOT_DIRECTORY_ID, 0));
            EXPECT_EQ(info.attributes & FS_ATTR_DIRECTORY, FS_ATTR_DIRECTORY);
            EXPECT_EQ(meta->GetId(), RefsPackFileId1(REFS1_METADATA_DIRECTORY_ID, 0));
            // Both directories carry the one descriptor the volume stored: id 1
            // of its hash.
            const uint64_t security = root->Node()->info.inherited;
            EXPECT_EQ(security >> 32, 1u);
            EXPECT_EQ(meta->Node()->info.inherited, security);
            // The written-back directories: 0x10, no longer 0x10000000.
            EXPECT_EQ(root->Node()->info.attributes & (REFS1_ATTR_DIRECTORY | REFS1_ATTR_NEW_DIRECTORY),
                      REFS1_ATTR_DIRECTORY);
            if (round == 0) {
                // A second read-write mount finds what the first made and,
                // changing nothing, writes nothing.
                testsupport::ImageDevice w(&disk);
                {
                    Volume again(this);
                    ASSERT_EQ(again.Mount(&w), api::OK);
                    EXPECT_EQ(List(again.fs->MetadataDirectory()).size(), 2u);
                }
                EXPECT_TRUE(w.writes.empty()) << w.writes.size() << " writes, the first at " << w.writes[0].first;
            }
        }
        ASSERT_NO_FATAL_FAILURE(WalkClean(&disk));

    }
}

// The first row of the mounted volume's reserved stream.
CmsExtent1 ReservedRow(CFileSystemRefs1* fs) {
    CmsExtent1 row{};
    CmsExtentTableSource1 source(fs->Context(), fs->ReservedStream());
    EXPECT_EQ(source.AtOrBefore(0, &row), api::OK);
    fs->Context()->Reset();
    return row;
}

// The reserved stream of a volume written before it kept data checksums
// (no method, rows without them) gets them at the first read-write mount,
// which writes them at its unmount; the next read-write mount writes
// nothing. A first row whose length runs past the stream's allocated size
// (0xFFFF clusters) is not read in whole: the mount goes on without
// checksums, taking no memory for the length it names, and writes nothing.
TEST_F(Refs1Mount, AnOlderVolumesReservedStreamGetsChecksumsOnce) {
    const struct {
        const char* what;
        uint64_t blocks; // of the first row as stored; 0: as it was
        bool summed;     // after the next read-write mount
    } cases[] = {{"made before checksums", 0, true}, {"a row past the stream's size", 0xFFFFull * 4, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        testsupport::FileDisk disk(Image(kGiB), 512, true);
        ASSERT_EQ(Format(&disk, u"Older"), api::OK);
        CmsExtent1 plain{};
        {
            Volume v(this);
            ASSERT_EQ(v.Mount(&disk), api::OK);
            CmsTrCtx1* ctx = v.fs->Context();
            CmsBPlusTable1* rows = v.fs->ReservedStream();
            ASSERT_NE(rows, nullptr);
            const CmsExtent1 first = ReservedRow(v.fs);
            ASSERT_TRUE(first.flags & REFS1_EXTENT_CHECKSUMS);
            uint8_t value[REFS1_EXTENT_VALUE];
            RefsBuildExtent1(first, value);
            ASSERT_EQ(rows->Delete(ctx, {16, value}, 0), api::OK);
            plain = {first.virtualStart, c.blocks ? c.blocks : first.length, first.physicalStart};
            RefsBuildExtent1(plain, value);
            ASSERT_EQ(rows->Insert(ctx, {16, value, sizeof(value), value}, 50, 0, nullptr, nullptr), api::OK);
            ASSERT_EQ(rows->SetChecksumMethod(ctx, REFS1_CHECKSUM_NONE, 0), api::OK);
            ASSERT_EQ(ctx->Commit(false), api::OK);
            ctx->Reset();
        }
        ASSERT_NO_FATAL_FAILURE(WalkClean(&disk));
        api::MemoryStats before{};
        ASSERT_EQ(mm.GetStats(&before), api::OK);
        {
            testsupport::ImageDevice d(&disk);
            Volume v(this);
            ASSERT_EQ(v.Mount(&d), api::OK);
            api::MemoryStats after{};
            ASSERT_EQ(mm.GetStats(&after), api::OK);
            EXPECT_LT(after.peakBytes, before.peakBytes + (64u << 20));
            EXPECT_EQ(v.fs->ReservedStream()->dataMethod, c.summed ? REFS1_CHECKSUM_CRC64 : REFS1_CHECKSUM_NONE);
            const CmsExtent1 first = ReservedRow(v.fs);
            EXPECT_EQ((first.flags & REFS1_EXTENT_CHECKSUMS) != 0, c.summed);
            EXPECT_EQ(first.physicalStart, plain.physicalStart);
            if (c.summed) {
                const CmsStreamSizes1 whole{REFS1_CLUSTER_BYTES, REFS1_CLUSTER_BYTES, REFS1_CLUSTER_BYTES};
                std::vector<uint8_t> got(REFS1_CLUSTER_BYTES);
                uint64_t count = 0;
                EXPECT_EQ(RefsReadStreamChecked1(v.fs->Context(), v.fs->ReservedStream(), &d, whole, 0, got.data(),
                                                 got.size(), &count),
                          api::OK);
                EXPECT_EQ(count, got.size());
                v.fs->Context()->Reset();
            }
        }
        ASSERT_NO_FATAL_FAILURE(WalkClean(&disk));
        testsupport::ImageDevice w(&disk);
        {
            Volume v(this);
            ASSERT_EQ(v.Mount(&w), api::OK);
            EXPECT_EQ(v.fs->ReservedStream()->dataMethod, c.summed ? REFS1_CHECKSUM_CRC64 : REFS1_CHECKSUM_NONE);
            EXPECT_EQ((ReservedRow(v.fs).flags & REFS1_EXTENT_CHECKSUMS) != 0, c.summed);
        }
        EXPECT_TRUE(w.writes.empty()) << w.writes.size() << " writes";
    }
}

// Each allocation of a mount refused in turn, on a read-only and on a
// writable device, over a volume whose first mount is done (an unchanged
// mount writes nothing): a mount that fails answers out of memory (never
// damage, never "not recognised"), nothing is written and nothing is left
// allocated; the volume then mounts and walks clean.
TEST_F(Refs1Mount, AMountShortOfMemoryAnswersItAndWritesNothing) {
    testsupport::FileDisk disk(Image(kGiB), 512, true);
    ASSERT_EQ(Format(&disk, u"Short"), api::OK);
    {
        Volume v(this);
        ASSERT_EQ(v.Mount(&disk), api::OK);
    }
    for (const bool readOnly : {true, false}) {
        SCOPED_TRACE(readOnly ? "read-only" : "writable");
        size_t refused = 0;
        for (uint64_t n = 1;; n += testsupport::SampleSweeps() ? 7 : 1) {
            SCOPED_TRACE(::testing::Message() << "allocation " << n);
            ASSERT_LT(n, 100000u);
            testsupport::ImageDevice d(&disk);
            d.readOnly = readOnly;
            unixtest::FailingMemory mem;
            mem.failAt = n;
            auto* fs = static_cast<CFileSystemRefs1*>(CreateRefs1FileSystem(&mem, nullptr, &time, nullptr));
            if (!fs) {
                ++refused;
                continue;
            }
            api::IDeviceRWBlock* devs[] = {&d};
            const api::status_t st = fs->Init(devs, 1, 0, nullptr);
            const bool reached = mem.allocations >= n;
            mem.failAt = 0;
            fs->Destroy();
            if (st) {
                ++refused;
                EXPECT_EQ(st, api::ERR_NOMEMORY);
            }
            EXPECT_TRUE(d.writes.empty()) << d.writes.size() << " writes, answered " << std::hex << st;
            EXPECT_EQ(mem.live, 0);
            if (!reached || HasFailure()) break;
        }
        EXPECT_GT(refused, 0u);
    }
    ASSERT_NO_FATAL_FAILURE(WalkClean(&disk));
}

// A directory object not yet bound to its node answers as the root does:
// one link, the directory attribute and id (0x600, 0); it has nothing to
// list.
TEST_F(Refs1Mount, ADirectoryWithoutANodeAnswersAsTheRoot) {
    testsupport::FileDisk disk(Image(kGiB), 512, true);
    ASSERT_EQ(Format(&disk, u"Bare"), api::OK);
    Volume v(this);
    ASSERT_EQ(v.Mount(&disk), api::OK);
    auto* bare = CFSObject::New<CDirRefs1>(&mm, v.fs);
    ASSERT_NE(bare, nullptr);
    FSObjectInfo info{};
    ASSERT_EQ(bare->GetInfo(&info), api::OK);
    EXPECT_EQ(info.linkCount, 1u);
    EXPECT_EQ(info.attributes, uint32_t{FS_ATTR_DIRECTORY});
    EXPECT_EQ(info.id, RefsPackFileId1(REFS1_ROOT_DIRECTORY_ID, 0));
    EXPECT_EQ(bare->GetId(), v.fs->GetRoot()->GetId());
    CEntryNumerator* e = reinterpret_cast<CEntryNumerator*>(1);
    EXPECT_EQ(bare->OpenEnumerator(&e, 0), api::ERR_NOFILEEXISTS);
    EXPECT_EQ(e, nullptr);
    bare->Destroy();
}

// A new volume mounted read-only keeps its root unopened; once the device
// turns writable a remount makes the directories.
TEST_F(Refs1Mount, ARemountOnAWritableDeviceMakesTheDirectories) {
    testsupport::FileDisk disk(Image(kGiB), 512, true);
    ASSERT_EQ(Format(&disk, u"Later"), api::OK);
    testsupport::ImageDevice d(&disk);
    d.readOnly = true;
    Volume v(this);
    ASSERT_EQ(v.Mount(&d), api::OK);
    EXPECT_EQ(v.fs->GetRoot(), nullptr);
    EXPECT_TRUE(d.writes.empty());
    // Mounted and still read-only: nothing to do.
    ASSERT_EQ(v.fs->ReInit(0, nullptr), api::OK);
    EXPECT_EQ(v.fs->GetRoot(), nullptr);
    d.readOnly = false;
    ASSERT_EQ(v.fs->ReInit(0, nullptr), api::OK);
    ASSERT_NE(v.fs->GetRoot(), nullptr);
    EXPECT_EQ(List(v.fs->MetadataDirectory()).size(), 2u);
    EXPECT_EQ(v.fs->Metadata()->Objects()->lastId[1], REFS1_FIRST_USER_ID) << "user objects from 0x700 on";
    EXPECT_FALSE(d.writes.empty());
}

// A standard information never initialised (word 0 at +112) is refused for
// the root (a regular object) and stops the mount; the metadata directory,
// a system object, loads with the word 0.
TEST_F(Refs1Mount, AnUninitialisedStandardInformationIsRefusedOnARegularObject) {
    const struct {
        const char* what;
        uint64_t directory;
        api::status_t status;
    } cases[] = {
        {"root", REFS1_ROOT_DIRECTORY_ID, api::ERR_INVALIDARG},
        {"metadata directory", REFS1_METADATA_DIRECTORY_ID, api::OK},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        testsupport::FileDisk disk(Image(kGiB), 512, true);
        ASSERT_EQ(Format(&disk, u"Words"), api::OK);
        {
            testsupport::ImageDevice w(&disk);
            Volume v(this);
            ASSERT_EQ(v.Mount(&w), api::OK);
            CRefsNode1* node = c.directory == REFS1_ROOT_DIRECTORY_ID
                                   ? static_cast<CDirRefs1*>(v.fs->GetRoot())->Node()
                                   : v.fs->MetadataDirectory()->Node();
            CmsTrCtx1* ctx = v.fs->Context();
            const uint8_t zero[2] = {};
            ASSERT_EQ(node->attributes->WriteRootData(ctx, zero, sizeof(zero), 112), api::OK);
            ASSERT_EQ(ctx->Commit(false), api::OK);
            ASSERT_EQ(v.fs->Flush(1), api::OK);
        }
        testsupport::ImageDevice d(&disk);
        d.readOnly = true;
        Volume v(this);
        EXPECT_EQ(v.Mount(&d), c.status);
        EXPECT_TRUE(d.writes.empty());
    }
}

// Objects by id: the directories open already are handed out, a file is
// found in its directory and opened there, redirect rows lead on but never
// round in a circle, absent ids are not found (nor a file row whose name
// has no entry).
TEST_F(Refs1Mount, OpenByIdFollowsRedirects) {
    testsupport::FileDisk disk(Image(kGiB), 512, true);
    ASSERT_EQ(Format(&disk, u"Ids"), api::OK);
    // Id rows of a file number 5 made in the root: (root rows, metadata
    // directory rows) per case.
    auto redirect = [](uint64_t to) {
        std::vector<uint8_t> v(24);
        api::PutLe16(v.data(), 1);
        api::PutLe64(v.data() + 8, to);
        return v;
    };
    const std::vector<uint8_t> here = {0, 0, 0, 0, 0, 0, 0, 0, 12, 0, 2, 0, 'x', 0, 0, 0};
    const struct {
        const char* what;
        std::vector<uint8_t> inRoot, inMeta;
        api::status_t status;
    } cases[] = {
        {"found where it was made", here, {}, api::ERR_NOFILEEXISTS},
        {"moved once", redirect(REFS1_METADATA_DIRECTORY_ID), here, api::ERR_NOFILEEXISTS},
        {"moved, row gone", redirect(REFS1_METADATA_DIRECTORY_ID), {}, api::ERR_NOFILEEXISTS},
        {"a second hop to no directory", redirect(REFS1_METADATA_DIRECTORY_ID), redirect(0x700),
         api::ERR_NOFILEEXISTS},
        {"a second hop back where it started", redirect(REFS1_METADATA_DIRECTORY_ID),
         redirect(REFS1_ROOT_DIRECTORY_ID), api::ERR_INVALIDARG},
        {"a second hop to itself", redirect(REFS1_METADATA_DIRECTORY_ID), redirect(REFS1_METADATA_DIRECTORY_ID),
         api::ERR_INVALIDARG},
        {"back where it started", redirect(REFS1_ROOT_DIRECTORY_ID), {}, api::ERR_INVALIDARG},
        {"an unknown kind", {7, 0, 0, 0, 0, 0, 0, 0}, {}, api::ERR_NOFILEEXISTS},
        {"here, a field set", {0, 0, 1, 0, 0, 0, 0, 0, 12, 0, 2, 0, 'x', 0, 0, 0}, {}, api::ERR_NOFILEEXISTS},
        {"here, past the fields", {0, 0, 0, 0, 0, 0, 9, 0, 12, 0, 2, 0, 'x', 0, 0, 0}, {}, api::ERR_NOFILEEXISTS},
    };
    uint8_t key[REFS1_IDKEY_BYTES];
    RefsBuildIdKey1(REFS1_ROOT_DIRECTORY_ID, 5, key);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        {
            testsupport::ImageDevice w(&disk);
            Volume v(this);
            ASSERT_EQ(v.Mount(&w), api::OK);
            CmsTrCtx1* ctx = v.fs->Context();
            CmsBPlusTable1* tables[] = {static_cast<CDirRefs1*>(v.fs->GetRoot())->Node()->children,
                                        v.fs->MetadataDirectory()->Node()->children};
            const std::vector<uint8_t>* values[] = {&c.inRoot, &c.inMeta};
            for (int i = 0; i < 2; ++i) {
                const api::status_t st = tables[i]->Delete(ctx, {sizeof(key), key}, 0);
                EXPECT_TRUE(st == api::OK || st == REFS_NOT_FOUND) << st;
                if (values[i]->empty()) continue;
                const CmsRow row{sizeof(key), key, uint32_t(values[i]->size()), values[i]->data()};
                ASSERT_EQ(tables[i]->InsertRow(ctx, row, 50, 0), api::OK);
            }
            ASSERT_EQ(ctx->Commit(false), api::OK);
            ASSERT_EQ(v.fs->Flush(1), api::OK);
        }
        testsupport::ImageDevice d(&disk);
        d.readOnly = true;
        Volume v(this);
        ASSERT_EQ(v.Mount(&d), api::OK);
        uint64_t id = RefsPackFileId1(REFS1_ROOT_DIRECTORY_ID, 5);
        CFSObject* o = nullptr;
        EXPECT_EQ(v.fs->OpenById(&id, 0, nullptr, &o), c.status);
        EXPECT_EQ(o, nullptr);
    }
    ASSERT_NO_FATAL_FAILURE(WalkClean(&disk));

    testsupport::ImageDevice d(&disk);
    d.readOnly = true;
    Volume v(this);
    ASSERT_EQ(v.Mount(&d), api::OK);
    const struct {
        uint64_t directoryId, fileNumber;
        api::status_t status;
        CFSObject* object;
    } ids[] = {
        {REFS1_ROOT_DIRECTORY_ID, 0, api::OK, v.fs->GetRoot()},
        {REFS1_METADATA_DIRECTORY_ID, 0, api::OK, v.fs->MetadataDirectory()},
        {REFS1_METADATA_DIRECTORY_ID, REFS1_SECURITY_FILE_NUMBER, api::OK, nullptr},
        {REFS1_METADATA_DIRECTORY_ID, REFS1_DIRECT_IO_FILE_NUMBER, api::OK, nullptr},
        {REFS1_METADATA_DIRECTORY_ID, 0x300, api::ERR_NOFILEEXISTS, nullptr},
        {0x777, 0, api::ERR_NOFILEEXISTS, nullptr},
        {0x777, 4, api::ERR_NOFILEEXISTS, nullptr},
    };
    for (const auto& c : ids) {
        SCOPED_TRACE(::testing::Message() << std::hex << c.directoryId << "/" << c.fileNumber);
        uint64_t id = RefsPackFileId1(c.directoryId, c.fileNumber);
        CFSObject* o = nullptr;
        EXPECT_EQ(v.fs->OpenById(&id, 0, nullptr, &o), c.status);
        // Files open as files of their own (null in the table).
        if (c.status == api::OK && !c.object) {
            ASSERT_NE(o, nullptr);
            EXPECT_EQ(o->GetKind(), FS_KIND_FILE);
            EXPECT_EQ(o->GetId(), id);
            EXPECT_EQ(o->GetParentDir(), v.fs->MetadataDirectory());
        } else {
            EXPECT_EQ(o, c.object);
        }
        // The holder by id lets go; the root and the metadata directory stay.
        if (o) {
            EXPECT_EQ(o->Flush(1), api::OK);
        }
    }
    // Flag 0x2 finds only objects already open.
    const struct {
        uint64_t directoryId, fileNumber;
        api::status_t status;
        CFSObject* object;
    } openOnly[] = {
        {REFS1_METADATA_DIRECTORY_ID, 0, api::OK, v.fs->MetadataDirectory()},
        {REFS1_METADATA_DIRECTORY_ID, REFS1_SECURITY_FILE_NUMBER, api::ERR_NOFILEEXISTS, nullptr},
        {REFS1_FIRST_USER_ID, 0, api::ERR_NOFILEEXISTS, nullptr},
    };
    for (const auto& c : openOnly) {
        SCOPED_TRACE(::testing::Message() << "open only " << std::hex << c.directoryId << "/" << c.fileNumber);
        uint64_t id = RefsPackFileId1(c.directoryId, c.fileNumber);
        CFSObject* o = nullptr;
        EXPECT_EQ(v.fs->OpenById(&id, 2, nullptr, &o), c.status);
        EXPECT_EQ(o, c.object);
        if (o) {
            EXPECT_EQ(o->Flush(1), api::OK);
        }
    }
    // Names: the files are found in their directory and open as files.
    FSObjectInfo info{};
    CDirRefs1* meta = v.fs->MetadataDirectory();
    ASSERT_EQ(meta->GetObjectInfo(api::ENC_UTF16, kMetadataFiles[1].data(), kMetadataFiles[1].size(), &info), api::OK);
    EXPECT_EQ(info.id, RefsPackFileId1(REFS1_METADATA_DIRECTORY_ID, REFS1_DIRECT_IO_FILE_NUMBER));
    CFSObject* o = nullptr;
    ASSERT_EQ(meta->Open(api::ENC_UTF16, kMetadataFiles[0].data(), kMetadataFiles[0].size(), &o), api::OK);
    EXPECT_EQ(o->GetKind(), FS_KIND_FILE);
    EXPECT_EQ(o->GetId(), RefsPackFileId1(REFS1_METADATA_DIRECTORY_ID, REFS1_SECURITY_FILE_NUMBER));
    ASSERT_EQ(o->Flush(1), api::OK);
    EXPECT_EQ(meta->GetObjectInfo(api::ENC_UTF16, u"absent", 6, &info), api::ERR_NOFILEEXISTS);
    CDir* sub = nullptr;
    EXPECT_EQ(v.fs->GetRoot()->OpenDir(api::ENC_UTF16, u"File System Metadata", 20, &sub), api::ERR_NOFILEEXISTS);
    EXPECT_TRUE(d.writes.empty());
}

// The round trip: changes made on a read-write mount (label, serial, the
// root's times and attributes) and flushed are what the next read-only
// mount sees, and the volume stays walker-clean.
TEST_F(Refs1Mount, ChangesFlushedAreSeenByTheNextMount) {
    testsupport::FileDisk disk(Image(kGiB), 512, true);
    ASSERT_EQ(Format(&disk, u"Before"), api::OK);
    const std::u16string label = u"After the round trip";
    constexpr uint64_t kCreated = 0x01D0000000000000ull, kWritten = 0x01D9000000000001ull;
    const uint64_t serial = 0xFEDCBA9876543210ull;
    uint64_t freeBefore = 0;
    {
        testsupport::ImageDevice w(&disk);
        Volume v(this);
        ASSERT_EQ(v.Mount(&w), api::OK);
        ASSERT_EQ(v.fs->SetVolumeInfo(&serial, 8, api::ENC_UTF16, label.c_str(), 0), api::OK);
        // The root's times and attributes, and a size no directory has.
        FSObjectInfo info{};
        info.creationTime = kCreated;
        info.writeTime = kWritten;
        info.attributes = FS_ATTR_HIDDEN | FS_ATTR_DIRECTORY;
        ASSERT_EQ(v.fs->GetRoot()->SetObjInfo(&info, FS_SET_ATTRIBUTES | FS_SET_CREATETIME | FS_SET_WRITETIME),
                  api::OK);
        EXPECT_EQ(v.fs->MetadataDirectory()->SetObjInfo(&info, FS_SET_DATASIZE), api::ERR_INVALIDARG);
        EXPECT_EQ(v.fs->SetVolumeInfo(&serial, 4, api::ENC_UTF16, nullptr, 0), api::ERR_INVALIDARG);
        ASSERT_EQ(v.fs->Flush(1), api::OK);
        ASSERT_EQ(v.fs->GetVolumeInfo(&freeBefore, nullptr, nullptr, nullptr, 0, nullptr, 0, nullptr, 0, nullptr,
                                      nullptr),
                  api::OK);
    }
    ASSERT_NO_FATAL_FAILURE(WalkClean(&disk));
    testsupport::ImageDevice d(&disk);
    d.readOnly = true;
    Volume v(this);
    ASSERT_EQ(v.Mount(&d), api::OK);
    ASSERT_EQ(v.fs->LabelUnits(), label.size());
    EXPECT_EQ(std::u16string(reinterpret_cast<const char16_t*>(v.fs->Label()), label.size()), label);
    EXPECT_EQ(v.fs->Boot().serial, serial);
    uint64_t freeClusters = 0, readSerial = 0;
    char16_t text[64]{};
    ASSERT_EQ(v.fs->GetVolumeInfo(&freeClusters, nullptr, nullptr, &readSerial, 8, nullptr, api::ENC_UTF16, text,
                                  sizeof(text), nullptr, nullptr),
              api::OK);
    EXPECT_EQ(std::u16string(text), label);
    EXPECT_EQ(readSerial, serial);
    EXPECT_EQ(freeClusters, freeBefore);
    EXPECT_EQ(v.fs->SetVolumeInfo(nullptr, 0, api::ENC_UTF16, u"ro", 0), api::ERR_WRITEPROTECTED);
    FSObjectInfo info{};
    ASSERT_EQ(v.fs->GetRoot()->GetInfo(&info), api::OK);
    EXPECT_EQ(info.creationTime, kCreated);
    EXPECT_EQ(info.writeTime, kWritten);
    EXPECT_EQ(info.attributes & 0x27, FS_ATTR_HIDDEN);
    EXPECT_EQ(info.attributes & FS_ATTR_DIRECTORY, FS_ATTR_DIRECTORY);
    EXPECT_EQ(v.fs->GetRoot()->SetObjInfo(&info, FS_SET_WRITETIME), api::ERR_WRITEPROTECTED);
    uint8_t last[512], first[512];
    const uint64_t zero = 0, end = disk.GetSize() - 512;
    ASSERT_EQ(disk.ReadBytes(&zero, first, 512, 0), api::OK);
    ASSERT_EQ(disk.ReadBytes(&end, last, 512, 0), api::OK);
    EXPECT_EQ(0, std::memcmp(first, last, 512)) << "the backup boot sector follows the serial";
    EXPECT_TRUE(d.writes.empty());
}

// A format cut off at each of its writes in turn (all later writes lost,
// as in a power cut), over an empty device and over an older volume: the
// device is then refused, or mounts as the old volume or as the whole new
// one, walker-clean, and a read-write mount completes it.
TEST_F(Refs1Mount, AFormatCutAtAnyWriteLeavesTheOldStateOrAWholeVolume) {
    const std::string empty = Image(kGiB);
    const std::string older = Image(kGiB);
    {
        testsupport::FileDisk disk(older, 512, true);
        ASSERT_EQ(Format(&disk, u"Old"), api::OK);
    }
    for (const std::string& base : {empty, older}) {
        SCOPED_TRACE(base == empty ? "empty device" : "older volume");
        size_t total = 0;
        {
            testsupport::ImageDevice d(testsupport::ImageDevice::PrivateCopy{}, base);
            ASSERT_TRUE(d.Ok());
            ASSERT_EQ(Format(&d, u"New"), api::OK);
            total = d.writes.size();
        }
        ASSERT_GT(total, 10u);
        size_t refused = 0, whole = 0;
        for (size_t k = 0; k <= total; ++k) {
            if (!testsupport::Picked(k, total + 1, 12)) continue;
            SCOPED_TRACE(k);
            testsupport::ImageDevice d(testsupport::ImageDevice::PrivateCopy{}, base);
            d.failFromWrite = int(k);
            const api::status_t formatted = Format(&d, u"New");
            EXPECT_EQ(formatted == api::OK, k >= total) << "a failed write fails the format";
            d.failFromWrite = -1;
            d.readOnly = true;
            api::status_t st = api::OK;
            std::u16string label;
            {
                Volume v(this);
                st = v.Mount(&d);
                if (st == api::OK) label.assign(reinterpret_cast<const char16_t*>(v.fs->Label()), v.fs->LabelUnits());
            }
            if (st != api::OK) {
                ++refused;
                // Once the old boot sector is cleared the device is no
                // volume of this kind until the new one is whole.
                EXPECT_EQ(st, api::ERR_NOTRECOGNIZED) << std::hex << st;
                continue;
            }
            ++whole;
            EXPECT_TRUE(label == u"New" || (base == older && label == u"Old"));
            d.readOnly = false;
            d.writes.clear();
            {
                Volume v(this);
                ASSERT_EQ(v.Mount(&d), api::OK);
                EXPECT_NE(v.fs->MetadataDirectory(), nullptr);
            }
            ASSERT_NO_FATAL_FAILURE(WalkClean(&d));
        }
        EXPECT_GT(refused, 0u);
        EXPECT_GT(whole, 0u);
    }
}

// The first read-write mount cut off at each of its writes in turn: the
// device then holds the new volume as the format left it (its root
// unopened) or the finished directories, never a mixture; the next
// read-write mount finishes the work and the volume is walker-clean.
TEST_F(Refs1Mount, AFirstMountCutAtAnyWriteIsFinishedByTheNext) {
    const std::string base = Image(kGiB);
    {
        testsupport::FileDisk disk(base, 512, true);
        ASSERT_EQ(Format(&disk, u"Cut"), api::OK);
    }
    size_t total = 0;
    {
        testsupport::ImageDevice d(testsupport::ImageDevice::PrivateCopy{}, base);
        Volume v(this);
        ASSERT_EQ(v.Mount(&d), api::OK);
        total = d.writes.size();
    }
    ASSERT_GT(total, 4u);
    size_t fresh = 0, done = 0;
    for (size_t k = 0; k < total; ++k) {
        if (!testsupport::Picked(k, total, 10)) continue;
        SCOPED_TRACE(k);
        testsupport::ImageDevice d(testsupport::ImageDevice::PrivateCopy{}, base);
        {
            d.failFromWrite = int(k);
            Volume v(this);
            EXPECT_NE(v.Mount(&d), api::OK) << "a lost write fails the mount";
        }
        d.failFromWrite = -1;
        // The tables as the cut left them, before any mount mends anything.
        ASSERT_NO_FATAL_FAILURE(WalkClean(&d));
        d.readOnly = true;
        {
            Volume v(this);
            ASSERT_EQ(v.Mount(&d), api::OK);
            if (v.fs->GetRoot()) {
                ++done;
                EXPECT_EQ(v.fs->Record().flags & REFS1_VOLFLAG_UNINITIALISED, 0u);
                EXPECT_EQ(List(v.fs->MetadataDirectory()).size(), 2u);
            } else {
                ++fresh;
                EXPECT_EQ(v.fs->Record().flags, REFS1_VOLFLAG_UNINITIALISED);
            }
        }
        d.readOnly = false;
        {
            Volume v(this);
            ASSERT_EQ(v.Mount(&d), api::OK);
            EXPECT_EQ(List(v.fs->MetadataDirectory()).size(), 2u);
        }
        ASSERT_NO_FATAL_FAILURE(WalkClean(&d));
    }
    EXPECT_GT(fresh, 0u);
    EXPECT_GT(done, 0u) << "the cuts after the first checkpoint";
}

// Directory links naming a directory open under another parent (the root
// itself, the metadata directory) are damage: opening them answers so
// instead of handing out the open object a caller would then close, and
// the dump's walk stops with that status.
TEST_F(Refs1Mount, ALinkToAnOpenDirectoryElsewhereIsDamage) {
    testsupport::FileDisk disk(Image(kGiB), 512, true);
    ASSERT_EQ(Format(&disk, u"Links"), api::OK);
    const std::u16string names[] = {u"loop", u"meta"};
    const uint64_t targets[] = {REFS1_ROOT_DIRECTORY_ID, REFS1_METADATA_DIRECTORY_ID};
    {
        testsupport::ImageDevice w(&disk);
        Volume v(this);
        ASSERT_EQ(v.Mount(&w), api::OK);
        CmsBPlusTable1* rootTable = static_cast<CDirRefs1*>(v.fs->GetRoot())->Node()->children;
        for (int i = 0; i < 2; ++i) {
            std::vector<uint8_t> key(4 + 2 * names[i].size());
            const auto* units = reinterpret_cast<const uint16_t*>(names[i].data());
            RefsBuildEntryKey1(REFS1_ROW_NAME, REFS1_ENTRY_DIRECTORY, units, uint32_t(names[i].size()), key.data());
            uint8_t link[REFS1_DIRLINK_BYTES]{};
            api::PutLe64(link, targets[i]);
            api::PutLe32(link + 64, REFS1_ATTR_NEW_DIRECTORY);
            ASSERT_EQ(rootTable->InsertRow(v.fs->Context(), {uint32_t(key.size()), key.data(), sizeof(link), link}, 50,
                                           0),
                      api::OK);
        }
        ASSERT_EQ(v.fs->Context()->Commit(false), api::OK);
        ASSERT_EQ(v.fs->Flush(1), api::OK);
    }
    testsupport::ImageDevice d(&disk);
    d.readOnly = true;
    {
        Volume v(this);
        ASSERT_EQ(v.Mount(&d), api::OK);
        EXPECT_EQ(List(v.fs->GetRoot()).size(), 2u);
        for (const std::u16string& name : names) {
            CDir* sub = nullptr;
            EXPECT_EQ(v.fs->GetRoot()->OpenDir(api::ENC_UTF16, name.data(), name.size(), &sub), REFS_DISK_CORRUPT);
            EXPECT_EQ(sub, nullptr);
        }
        EXPECT_NE(v.fs->GetRoot(), nullptr);
        EXPECT_NE(v.fs->MetadataDirectory(), nullptr);
    }
    uint8_t* bits = nullptr;
    uint32_t count = 0, shift = 0, outside = 0;
    EXPECT_EQ(GetRefs1DumpBitmap(&mm, &d, nullptr, &bits, &count, &shift, &outside), REFS_DISK_CORRUPT);
    EXPECT_EQ(bits, nullptr);
    EXPECT_TRUE(d.writes.empty());
}

// A directory opened by id first is the one its parent then opens by name:
// it takes its place under the parent. One opened by id and never closed
// outlives the volume state a writable remount drops: it answers without
// its node and goes when the caller closes it.
TEST_F(Refs1Mount, ADirectoryOpenedByIdIsFoundAgainByName) {
    testsupport::FileDisk disk(Image(kGiB), 512, true);
    ASSERT_EQ(Format(&disk, u"ById"), api::OK);
    const uint64_t kSub = REFS1_FIRST_USER_ID;
    {
        Volume w(this);
        ASSERT_EQ(w.Mount(&disk), api::OK);
        refs1tree::MakeSubdirectory(w.fs, static_cast<CDirRefs1*>(w.fs->GetRoot()), u"a", kSub);
        ASSERT_EQ(w.fs->Flush(1), api::OK);
    }
    ASSERT_NO_FATAL_FAILURE(WalkClean(&disk));
    testsupport::ImageDevice d(&disk);
    d.readOnly = true;
    Volume v(this);
    ASSERT_EQ(v.Mount(&d), api::OK);
    uint64_t id = RefsPackFileId1(kSub, 0);
    CFSObject* byId = nullptr;
    ASSERT_EQ(v.fs->OpenById(&id, 0, nullptr, &byId), api::OK);
    ASSERT_NE(byId, nullptr);
    CDir* byName = nullptr;
    ASSERT_EQ(v.fs->GetRoot()->OpenDir(api::ENC_UTF16, u"a", 1, &byName), api::OK);
    EXPECT_EQ(byName, byId);
    EXPECT_EQ(byName->GetParentDir(), v.fs->GetRoot());
    EXPECT_EQ(byName->GetId(), id);
    static_cast<void>(byName->Flush(1));

    // Opened by id and kept open while the device turns writable.
    byId = nullptr;
    ASSERT_EQ(v.fs->OpenById(&id, 0, nullptr, &byId), api::OK);
    ASSERT_NE(byId, nullptr);
    d.readOnly = false;
    ASSERT_EQ(v.fs->ReInit(0, nullptr), api::OK);
    FSObjectInfo info{};
    EXPECT_EQ(byId->GetInfo(&info), api::OK);
    CEntryNumerator* e = nullptr;
    EXPECT_EQ(static_cast<CDir*>(byId)->OpenEnumerator(&e, 0), api::ERR_NOFILEEXISTS);
    byId->Destroy();
    CDir* again = nullptr;
    ASSERT_EQ(v.fs->GetRoot()->OpenDir(api::ENC_UTF16, u"a", 1, &again), api::OK);
    EXPECT_EQ(again->GetId(), id);
    static_cast<void>(again->Flush(1));
}

// One writable mount creates many directories, each in an operation of its
// own: the tables an operation enlists go with it, so the mount never runs
// out of room for the next one. A read-only remount finds them all.
TEST_F(Refs1Mount, OneMountCreatesManyDirectories) {
    constexpr uint64_t kCount = 40;
    testsupport::FileDisk disk(Image(kGiB), 512, true);
    ASSERT_EQ(Format(&disk, u"Many"), api::OK);
    std::vector<std::u16string> names;
    for (uint64_t i = 0; i < kCount; ++i) {
        const std::string n = "d" + std::to_string(i);
        names.emplace_back(n.begin(), n.end());
    }
    {
        Volume w(this);
        ASSERT_EQ(w.Mount(&disk), api::OK);
        auto* root = static_cast<CDirRefs1*>(w.fs->GetRoot());
        for (uint64_t i = 0; i < kCount; ++i)
            ASSERT_NO_FATAL_FAILURE(refs1tree::MakeSubdirectory(w.fs, root, names[i], REFS1_FIRST_USER_ID + i))
                << "directory " << i;
        ASSERT_EQ(w.fs->Flush(1), api::OK);
    }
    ASSERT_NO_FATAL_FAILURE(WalkClean(&disk));
    testsupport::ImageDevice d(&disk);
    d.readOnly = true;
    Volume v(this);
    ASSERT_EQ(v.Mount(&d), api::OK);
    std::set<std::u16string> listed;
    for (const Entry& e : List(v.fs->GetRoot())) listed.insert(e.name);
    EXPECT_EQ(listed, std::set<std::u16string>(names.begin(), names.end()));
    for (uint64_t i = 0; i < kCount; ++i) {
        CDir* sub = nullptr;
        ASSERT_EQ(v.fs->GetRoot()->OpenDir(api::ENC_UTF16, names[i].data(), names[i].size(), &sub), api::OK)
            << "directory " << i;
        EXPECT_EQ(sub->GetId(), RefsPackFileId1(REFS1_FIRST_USER_ID + i, 0));
        EXPECT_TRUE(List(sub).empty());
        static_cast<void>(sub->Flush(1));
    }
    EXPECT_TRUE(d.writes.empty());
}

// A directory creation that fails at any allocation is rolled back whole:
// its node goes without writing anything back, and a flush after it leaves
// the object table without the directory. Each try has a mount of its own;
// the volume stays walker-clean and the try that succeeds is kept.
TEST_F(Refs1Mount, ADirectoryCreationThatFailsLeavesNoTrace) {
    const uint64_t kSub = REFS1_FIRST_USER_ID;
    testsupport::FileDisk disk(Image(kGiB), 512, true);
    ASSERT_EQ(Format(&disk, u"Fail"), api::OK);
    {
        Volume w(this);
        ASSERT_EQ(w.Mount(&disk), api::OK);
    }
    // Every allocator's counters against the sum of its region rows.
    auto countersMatchRows = [](CFileSystemRefs1* fs) {
        struct Sum {
            uint32_t shift;
            uint64_t total = 0, free = 0;
        };
        for (uint32_t i = 0; i < 3; ++i) {
            CmsAllocator* a = fs->Metadata()->Allocator(i);
            Sum sum{a->unitShift};
            auto add = [](void* p, CmsRegion1 r) -> bool {
                auto* s = static_cast<Sum*>(p);
                s->total += uint64_t{r.Units()} << s->shift;
                s->free += uint64_t{r.FreeUnits()} << s->shift;
                return true;
            };
            EXPECT_EQ(a->ForEachRegion(fs->Context(), a->table, 0, add, &sum), api::OK);
            EXPECT_EQ(a->totalPages, sum.total) << "allocator " << i;
            EXPECT_EQ(a->freePages, sum.free) << "allocator " << i;
        }
        fs->Context()->Reset();
    };
    uint32_t failures = 0;
    for (uint64_t n = 1;; ++n) {
        SCOPED_TRACE(::testing::Message() << "allocation " << n);
        ASSERT_LT(n, 1000u);
        unixtest::FailingMemory mem;
        auto* fs = static_cast<CFileSystemRefs1*>(CreateRefs1FileSystem(&mem, nullptr, &time, nullptr));
        api::IDeviceRWBlock* devs[] = {&disk};
        ASSERT_EQ(fs->Init(devs, 1, 0, nullptr), api::OK);
        CmsTrCtx1* ctx = fs->Context();
        CRefsNode1* rootNode = static_cast<CDirRefs1*>(fs->GetRoot())->Node();
        mem.failFrom = mem.allocations + n;
        CRefsNode1* node = nullptr;
        api::status_t st = fs->GetObjectNode(kSub, 0, &node);
        if (!st) st = node->SetName(reinterpret_cast<const uint16_t*>(u"a"), 1);
        if (!st) st = node->OpenDirectory(ctx, rootNode, true);
        if (!st) st = ctx->Commit(false);
        mem.failFrom = 0;
        if (st) {
            ctx->Abort();
            ctx->Reset();
        }
        fs->ReleaseNode(node, st != api::OK);
        EXPECT_EQ(fs->Flush(1), api::OK);
        // No allocator's counters drift from its rows (the free clusters the
        // volume reports are the counters).
        countersMatchRows(fs);
        // Every page a tree uses is in use in the rows: a page the rows call
        // free would be handed out again over a live node.
        std::set<uint64_t> walked;
        ASSERT_NO_FATAL_FAILURE(WalkClean(&disk, &walked));
        EXPECT_EQ(FreeInTheRows(fs, walked), std::vector<uint64_t>{}) << "live";
        {
            testsupport::ImageDevice ro(&disk);
            ro.readOnly = true;
            Volume again(this);
            ASSERT_EQ(again.Mount(&ro), api::OK);
            EXPECT_EQ(FreeInTheRows(again.fs, walked), std::vector<uint64_t>{}) << "remounted";
        }
        uint8_t value[64];
        uint32_t length = sizeof(value);
        EXPECT_EQ(fs->Metadata()->Objects()->ReadObject(ctx, kSub, value, &length), st ? REFS_NOT_FOUND : api::OK);
        ctx->Reset();
        fs->Destroy();
        EXPECT_EQ(mem.live, 0);
        if (!st) break;
        ++failures;
    }
    EXPECT_GT(failures, 10u);
    ASSERT_NO_FATAL_FAILURE(WalkClean(&disk));
    testsupport::ImageDevice d(&disk);
    d.readOnly = true;
    Volume v(this);
    ASSERT_EQ(v.Mount(&d), api::OK);
    uint8_t value[64];
    uint32_t length = sizeof(value);
    EXPECT_EQ(v.fs->Metadata()->Objects()->ReadObject(v.fs->Context(), kSub, value, &length), api::OK);
}

// A file's attribute table lives in a row of its directory's table; grown
// past that root it keeps nodes of its own in the cache. Its last release
// writes them (they left the cache unwritten with the table), and the
// directory's write carries the row naming them: after a remount every row
// is there and the walk is clean. A release that cannot write keeps the
// node for the next flush, and no checkpoint lands before that flush wrote
// it. (The release used to drop the unwritten table and refuse every
// checkpoint until remount: the rest of the mount never reached the disk.)
TEST_F(Refs1Mount, AFileAttributeTableGrownPastItsRootSurvivesItsLastRelease) {
    enum class Way {
        ReleasedThenFlushed, // the release writes the table
        FlushedWhileOpen,    // the flush does; nothing is written after it
        ReleaseWriteFails,   // the release cannot write; the flush after the device mends does
        WritesFailForGood,   // the release cannot write, nor any flush after it
    };
    constexpr uint32_t kRows = 120, kLater = 30;
    auto key = [](uint32_t i) {
        std::vector<uint8_t> k(8);
        api::PutLe16(k.data(), 0xB0);
        api::PutLe32(k.data() + 4, i);
        return k;
    };
    auto value = [](uint32_t i) {
        std::vector<uint8_t> v(400);
        for (size_t b = 0; b < v.size(); ++b) v[b] = uint8_t(i * 7 + b);
        return v;
    };
    const uint16_t name[] = {'f'};
    for (const Way way :
         {Way::ReleasedThenFlushed, Way::FlushedWhileOpen, Way::ReleaseWriteFails, Way::WritesFailForGood}) {
        SCOPED_TRACE(::testing::Message() << "way " << int(way));
        const std::string image = Image(kGiB);
        uint64_t fileNumber = 0;
        {
            testsupport::FileDisk disk(image, 512, true);
            ASSERT_EQ(Format(&disk, u"Grown"), api::OK);
            testsupport::ImageDevice dev(&disk);
            Volume v(this);
            ASSERT_EQ(v.Mount(&dev), api::OK);
            CmsTrCtx1* ctx = v.fs->Context();
            CRefsNode1* root = static_cast<CDirRefs1*>(v.fs->GetRoot())->Node();
            fileNumber = root->info.nextFileNumber;
            CRefsNode1* node = nullptr;
            ASSERT_EQ(v.fs->GetObjectNode(REFS1_ROOT_DIRECTORY_ID, fileNumber, &node), api::OK);
            ASSERT_EQ(node->SetName(name, 1), api::OK);
            ASSERT_EQ(node->OpenFile(ctx, root, true), api::OK);
            auto insert = [&](uint32_t from, uint32_t to) {
                for (uint32_t i = from; i < to; ++i) {
                    const std::vector<uint8_t> k = key(i), val = value(i);
                    ASSERT_EQ(node->attributes->InsertRow(
                                  ctx, {uint32_t(k.size()), k.data(), uint32_t(val.size()), val.data()}, 50, 0),
                              api::OK);
                }
                ASSERT_EQ(ctx->Commit(false), api::OK);
            };
            ASSERT_NO_FATAL_FAILURE(insert(0, kRows));
            EXPECT_GT(node->attributes->height, 0u) << "the table grew past its root";
            if (way == Way::ReleasedThenFlushed) {
                v.fs->ReleaseNode(node);
                ASSERT_EQ(v.fs->Flush(1), api::OK);
            } else if (way == Way::FlushedWhileOpen) {
                ASSERT_EQ(v.fs->Flush(1), api::OK);
                // Nothing after the flush reaches the disk, as if the power
                // went then.
                dev.failWrites = api::ERR_WRITE;
                v.fs->ReleaseNode(node);
            } else {
                ASSERT_EQ(v.fs->Flush(1), api::OK);
                ASSERT_NO_FATAL_FAILURE(insert(kRows, kRows + kLater));
                dev.failWrites = api::ERR_WRITE;
                v.fs->ReleaseNode(node);
                EXPECT_NE(v.fs->Flush(1), api::OK) << "a checkpoint over the unwritten table";
                // Mended, the device takes the kept table and then the
                // checkpoint; failing for good, the later rows never reach it.
                if (way == Way::ReleaseWriteFails) dev.failWrites = api::OK;
                EXPECT_EQ(v.fs->Flush(1) == api::OK, way == Way::ReleaseWriteFails);
            }
        }
        testsupport::FileDisk disk(image, 512, true);
        ASSERT_NO_FATAL_FAILURE(WalkClean(&disk));
        testsupport::ImageDevice d(&disk);
        d.readOnly = true;
        Volume v(this);
        ASSERT_EQ(v.Mount(&d), api::OK);
        CmsTrCtx1* ctx = v.fs->Context();
        CRefsNode1* node = nullptr;
        ASSERT_EQ(v.fs->GetObjectNode(REFS1_ROOT_DIRECTORY_ID, fileNumber, &node), api::OK);
        ASSERT_EQ(node->SetName(name, 1), api::OK);
        ASSERT_EQ(node->OpenFile(ctx, static_cast<CDirRefs1*>(v.fs->GetRoot())->Node(), false), api::OK);
        for (uint32_t i = 0; i < kRows + kLater; ++i) {
            SCOPED_TRACE(i);
            const std::vector<uint8_t> k = key(i), val = value(i);
            CmsRowBuffer found(&mm);
            const api::status_t st = node->attributes->FindRow(ctx, {uint32_t(k.size()), k.data()}, &found, 0);
            if (i >= kRows && way != Way::ReleaseWriteFails) {
                EXPECT_EQ(st, REFS_NOT_FOUND);
                continue;
            }
            ASSERT_EQ(st, api::OK);
            ASSERT_EQ(found.View().valueLength, val.size());
            EXPECT_EQ(std::memcmp(found.View().value, val.data(), val.size()), 0);
        }
        ctx->Reset();
        v.fs->ReleaseNode(node);
        EXPECT_TRUE(d.writes.empty());
    }
}

// An enumerator given up before the end leaves its position with the
// directory object: a later one set to it goes on with the next entry; one
// that came to the end leaves none, and an unknown position changes nothing.
TEST_F(Refs1Mount, AnEnumerationGoesOnFromASavedPosition) {
    testsupport::FileDisk disk(Image(kGiB), 512, true);
    ASSERT_EQ(Format(&disk, u"Positions"), api::OK);
    {
        Volume w(this);
        ASSERT_EQ(w.Mount(&disk), api::OK);
    }
    testsupport::ImageDevice d(&disk);
    d.readOnly = true;
    Volume v(this);
    ASSERT_EQ(v.Mount(&d), api::OK);
    CDirRefs1* meta = v.fs->MetadataDirectory();
    auto next = [&](CEntryNumerator* e) {
        FSObjectInfo info{};
        const api::status_t st = meta->FindNext(e, &info);
        return st ? std::u16string(u"<end>") : std::u16string(reinterpret_cast<const char16_t*>(info.longName),
                                                              info.longNameLength);
    };
    CEntryNumerator* e = nullptr;
    ASSERT_EQ(meta->OpenEnumerator(&e, 0), api::OK);
    EXPECT_EQ(next(e), kMetadataFiles[0]);
    EXPECT_EQ(e->GetPosition(), 0u);
    e->Destroy();
    ASSERT_EQ(meta->OpenEnumerator(&e, 0), api::OK);
    const uint64_t saved = 0;
    ASSERT_EQ(e->SetPosition(&saved), api::OK);
    EXPECT_EQ(next(e), kMetadataFiles[1]);
    EXPECT_EQ(e->GetPosition(), 1u);
    EXPECT_EQ(next(e), u"<end>");
    e->Destroy();
    // The position went with the enumeration that ended: a new one starts
    // from the first entry.
    ASSERT_EQ(meta->OpenEnumerator(&e, 0), api::OK);
    ASSERT_EQ(e->SetPosition(&saved), api::OK);
    EXPECT_EQ(next(e), kMetadataFiles[0]);
    const uint64_t unknown = 5;
    ASSERT_EQ(e->SetPosition(&unknown), api::OK);
    EXPECT_EQ(next(e), kMetadataFiles[1]);
    e->Destroy();
}

// Enumerators given up early leave a bounded number of positions with the
// directory: one per position, the newest kept, and at most a fixed count.
TEST_F(Refs1Mount, SavedPositionsAreBounded) {
    testsupport::FileDisk disk(Image(kGiB), 512, true);
    ASSERT_EQ(Format(&disk, u"Bound"), api::OK);
    Volume v(this);
    ASSERT_EQ(v.Mount(&disk), api::OK);
    auto* root = static_cast<CDirRefs1*>(v.fs->GetRoot());
    constexpr uint32_t kFiles = CDirRefs1::kMostPositions + 8;
    for (uint32_t i = 0; i < kFiles; ++i) {
        const std::u16string name = u"f" + std::u16string(1, char16_t(u'A' + i));
        ASSERT_NO_FATAL_FAILURE(refs1tree::AddFileEntry(v.fs, root, name, 5 + i, FS_ATTR_ARCHIVE));
    }
    auto giveUpAfter = [&](uint32_t entries) {
        CEntryNumerator* e = nullptr;
        ASSERT_EQ(root->OpenEnumerator(&e, 0), api::OK);
        FSObjectInfo info{};
        for (uint32_t i = 0; i < entries; ++i) ASSERT_EQ(root->FindNext(e, &info), api::OK);
        e->Destroy();
    };
    for (int i = 0; i < 5; ++i) ASSERT_NO_FATAL_FAILURE(giveUpAfter(1));
    EXPECT_EQ(root->SavedPositions(), 1u);
    for (uint32_t k = 1; k <= kFiles - 1; ++k) ASSERT_NO_FATAL_FAILURE(giveUpAfter(k));
    EXPECT_EQ(root->SavedPositions(), CDirRefs1::kMostPositions);
    // The newest position goes on to the last entry; the oldest is gone and
    // changes nothing.
    CEntryNumerator* e = nullptr;
    ASSERT_EQ(root->OpenEnumerator(&e, 0), api::OK);
    const uint64_t newest = kFiles - 2, oldest = 0;
    ASSERT_EQ(e->SetPosition(&newest), api::OK);
    FSObjectInfo info{};
    ASSERT_EQ(root->FindNext(e, &info), api::OK);
    EXPECT_EQ(std::u16string(reinterpret_cast<const char16_t*>(info.longName), info.longNameLength),
              u"f" + std::u16string(1, char16_t(u'A' + kFiles - 1)));
    EXPECT_EQ(root->FindNext(e, &info), api::ERR_NOFILEEXISTS);
    e->Destroy();
    ASSERT_EQ(root->OpenEnumerator(&e, 0), api::OK);
    ASSERT_EQ(e->SetPosition(&oldest), api::OK);
    ASSERT_EQ(root->FindNext(e, &info), api::OK);
    EXPECT_EQ(std::u16string(reinterpret_cast<const char16_t*>(info.longName), info.longNameLength), u"fA");
    e->Destroy();
}

// A flush cut off at each of its writes in turn: the flush answers the
// failure, and the device holds the state before the change or after it,
// whole (label and the root's times together), walker-clean.
TEST_F(Refs1Mount, AFlushCutAtAnyWriteLeavesTheOldOrTheNewState) {
    const std::string base = Image(kGiB);
    {
        testsupport::FileDisk disk(base, 512, true);
        ASSERT_EQ(Format(&disk, u"Before"), api::OK);
        Volume v(this);
        ASSERT_EQ(v.Mount(&disk), api::OK);
    }
    constexpr uint64_t kWritten = 0x01DA000000000000ull;
    // The label and the root's write time changed, then a flush cut at
    // write failFrom (none when negative); `check` looks at the device as
    // the cut left it, then the device heals and the same volume flushes
    // again.
    auto change = [&](testsupport::ImageDevice* d, int failFrom, size_t* writes,
                      const std::function<void()>& check) {
        Volume v(this);
        EXPECT_EQ(v.Mount(d), api::OK);
        ASSERT_NE(v.fs->GetRoot(), nullptr);
        ASSERT_EQ(v.fs->SetVolumeInfo(nullptr, 0, api::ENC_UTF16, u"After", 0), api::OK);
        FSObjectInfo info{};
        info.writeTime = kWritten;
        ASSERT_EQ(v.fs->GetRoot()->SetObjInfo(&info, FS_SET_WRITETIME), api::OK);
        d->writes.clear();
        d->failFromWrite = failFrom;
        const api::status_t st = v.fs->Flush(1);
        if (writes) *writes = d->writes.size();
        EXPECT_EQ(st == api::OK, failFrom < 0) << "a lost write fails the flush";
        d->failFromWrite = -1;
        if (check) check();
        EXPECT_EQ(v.fs->Flush(1), api::OK) << "a flush after the device healed";
    };
    // What a volume shows: its label, whether the root's time is the new
    // one, its free clusters.
    auto look = [&](api::IDeviceRWBlock* device, std::u16string* label, bool* written, uint64_t* freeClusters) {
        testsupport::ImageDevice ro(device);
        ro.readOnly = true;
        Volume v(this);
        ASSERT_EQ(v.Mount(&ro), api::OK);
        label->assign(reinterpret_cast<const char16_t*>(v.fs->Label()), v.fs->LabelUnits());
        FSObjectInfo root{};
        ASSERT_EQ(v.fs->GetRoot()->GetInfo(&root), api::OK);
        *written = root.writeTime == kWritten;
        EXPECT_EQ(List(v.fs->MetadataDirectory()).size(), 2u);
        ASSERT_EQ(v.fs->GetVolumeInfo(freeClusters, nullptr, nullptr, nullptr, 0, nullptr, 0, nullptr, 0, nullptr,
                                      nullptr),
                  api::OK);
        EXPECT_TRUE(ro.writes.empty());
    };
    size_t total = 0;
    uint64_t freeUncut = 0;
    {
        testsupport::ImageDevice d(testsupport::ImageDevice::PrivateCopy{}, base);
        ASSERT_NO_FATAL_FAILURE(change(&d, -1, &total, nullptr));
        std::u16string label;
        bool written = false;
        ASSERT_NO_FATAL_FAILURE(look(&d, &label, &written, &freeUncut));
    }
    ASSERT_GT(total, 2u);
    size_t before = 0, after = 0;
    for (size_t k = 0; k < total; ++k) {
        if (!testsupport::Picked(k, total, 10)) continue;
        SCOPED_TRACE(k);
        testsupport::ImageDevice d(testsupport::ImageDevice::PrivateCopy{}, base);
        auto cutState = [&] {
            std::u16string label;
            bool written = false;
            uint64_t freeClusters = 0;
            ASSERT_NO_FATAL_FAILURE(look(&d, &label, &written, &freeClusters));
            EXPECT_TRUE(label == u"Before" || label == u"After");
            (label == u"After" ? after : before) += 1;
            EXPECT_EQ(written, label == u"After") << "both changes or neither";
            ASSERT_NO_FATAL_FAILURE(WalkClean(&d));
        };
        ASSERT_NO_FATAL_FAILURE(change(&d, int(k), nullptr, cutState));
        // Healed and flushed again: the new state, the space of an uncut run.
        std::u16string label;
        bool written = false;
        uint64_t freeClusters = 0;
        ASSERT_NO_FATAL_FAILURE(look(&d, &label, &written, &freeClusters));
        EXPECT_EQ(label, u"After");
        EXPECT_TRUE(written);
        EXPECT_EQ(freeClusters, freeUncut);
        ASSERT_NO_FATAL_FAILURE(WalkClean(&d));
    }
    EXPECT_GT(before, 0u);
    EXPECT_GT(after, 0u) << "the first checkpoint alone holds the change";
}

// A flush whose first checkpoint page is torn (its second half still the
// old bytes) and whose later writes are lost: the mount takes the other
// slot, which holds the state before the change, whole and walker-clean.
TEST_F(Refs1Mount, ATornCheckpointPageLeavesTheOldState) {
    const std::string base = Image(kGiB);
    uint64_t slots[2] = {};
    {
        testsupport::FileDisk disk(base, 512, true);
        ASSERT_EQ(Format(&disk, u"Before"), api::OK);
        Volume v(this);
        ASSERT_EQ(v.Mount(&disk), api::OK);
        slots[0] = v.fs->Superblock().slots[0];
        slots[1] = v.fs->Superblock().slots[1];
    }
    auto change = [&](testsupport::ImageDevice* d, int failFrom) {
        Volume v(this);
        ASSERT_EQ(v.Mount(d), api::OK);
        ASSERT_EQ(v.fs->SetVolumeInfo(nullptr, 0, api::ENC_UTF16, u"After", 0), api::OK);
        d->writes.clear();
        d->failFromWrite = failFrom;
        static_cast<void>(v.fs->Flush(1));
        d->failFromWrite = 0; // the power is gone: the close writes nothing
    };
    // Where the first checkpoint page goes.
    size_t first = 0;
    uint64_t page = 0;
    {
        testsupport::ImageDevice d(testsupport::ImageDevice::PrivateCopy{}, base);
        ASSERT_NO_FATAL_FAILURE(change(&d, -1));
        for (first = 0; first < d.writes.size(); ++first) {
            page = d.writes[first].first / REFS1_PAGE_BYTES;
            if ((page == slots[0] || page == slots[1]) && d.writes[first].second == REFS1_PAGE_BYTES) break;
        }
        ASSERT_LT(first, d.writes.size()) << "no checkpoint page written";
    }
    testsupport::ImageDevice d(testsupport::ImageDevice::PrivateCopy{}, base);
    std::vector<uint8_t> old(REFS1_PAGE_BYTES), fresh(REFS1_PAGE_BYTES);
    const uint64_t at = page * REFS1_PAGE_BYTES;
    ASSERT_EQ(d.ReadBytes(&at, old.data(), old.size(), 0), api::OK);
    ASSERT_NO_FATAL_FAILURE(change(&d, int(first) + 1));
    d.failFromWrite = -1;
    ASSERT_EQ(d.ReadBytes(&at, fresh.data(), fresh.size(), 0), api::OK);
    // Torn between the first and the last changed byte: the page holds new
    // bytes before the tear and old ones after it.
    size_t firstChanged = 0, last = REFS1_PAGE_BYTES;
    while (firstChanged < last && old[firstChanged] == fresh[firstChanged]) ++firstChanged;
    while (last > firstChanged && old[last - 1] == fresh[last - 1]) --last;
    ASSERT_GT(last, firstChanged + 1) << "the checkpoint page changes in more than one byte";
    const size_t split = (firstChanged + last) / 2;
    const uint64_t tear = at + split;
    ASSERT_EQ(d.WriteBytes(&tear, old.data() + split, REFS1_PAGE_BYTES - split, 0), api::OK);
    d.readOnly = true;
    {
        Volume v(this);
        ASSERT_EQ(v.Mount(&d), api::OK);
        EXPECT_EQ(std::u16string(reinterpret_cast<const char16_t*>(v.fs->Label()), v.fs->LabelUnits()), u"Before");
        EXPECT_EQ(List(v.fs->MetadataDirectory()).size(), 2u);
    }
    ASSERT_NO_FATAL_FAILURE(WalkClean(&d));
}

} // namespace
