// The ReFS v3 volume's outer layer: the recogniser, the superblock copies
// and the checkpoint slots, against the real volume's boot sector and
// superblock and over sparse images of the sizes a volume takes.
#include <algorithm>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <tuple>
#include <vector>
#include <gtest/gtest.h>
#include "api/byteorder.h"
#include "core/memmgr.h"
#include "core/timemgr.h"
#include "fslib/refs1checkpoint.h"
#include "fslib/refs1format.h"
#include "fslib/refs1volume.h"
#include "fslib/refs3format.h"
#include "fslib/fsutil.h"
#include "fslib/maintenance.h"
#include "fslib/refsdump.h"
#include "fslib/refslog.h"
#include "fslib/refsbplus.h"
#include "fslib/refscomposite.h"
#include "fslib/refsrowroot.h"
#include "fslib/refsnodecache.h"
#include "fslib/refsschema.h"
#include "fslib/refstrctx.h"
#include "fslib/refsstatus.h"
#include "fslib/refsvolume.h"
#include "fslib/refsvolnodehost.h"
#include "fslib/refsglobal.h"
#include "fslib/volume.h"
#include "imagedevice.h"
#include "maint_test_util.h"
#include "rawdisk.h"
#include "recorded_images.h"
#include "refs1volumeroots.h"
#include "refs_test_tables.h"
#include "refs_alloc_rig.h"
#include "refs_walker.h"
#include "sanitized.h"
#include "unix_test_doubles.h"
#include "wholefile.h"
#include "zerodevice.h"
#include "refs_fixture_refusal.h"

namespace {

using namespace VORN;
using Bytes = std::vector<uint8_t>;
using Reads = std::vector<std::pair<uint64_t, uint64_t>>;
constexpr uint64_t kMiB = 1ull << 20;
constexpr uint64_t kFixtureVolumeBytes = 64357400576ull;   // 125,698,048 sectors of 512 bytes
const uint8_t kGuid[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};

class RefsVolume : public ::testing::Test {
protected:
    void SetUp() override {
        fixture = testsupport::ReadWhole<Bytes>(std::string(BC_FIXTURES_DIR) + "/refs/refsfor-refs_boot_superblock.bin");
        if (fixture.size() != 131072) GTEST_SKIP() << "the ReFS boot and superblock fixture is missing";
    }
    void TearDown() override {
        images.Clear();
        api::MemoryStats st{};
        ASSERT_EQ(mm.GetStats(&st), api::OK);
        EXPECT_EQ(st.currentBytes, 0u);
    }
    // A sparse image of `bytes`, recorded; `boot` is written at 0 first.
    testsupport::ImageDevice* Disk(uint64_t bytes, const Bytes& boot = {}, bool writable = true) {
        const std::string path = images.Make(dir, bytes);
        if (!boot.empty()) {
            testsupport::FileDisk w(path, 512, true);
            const uint64_t zero = 0;
            EXPECT_EQ(w.WriteBytes(&zero, boot.data(), boot.size(), 0), api::OK);
        }
        return images.Open(path, writable);
    }
    // The real boot sector made to describe a volume of `bytes` with
    // `clusterBytes` clusters (and another major version when asked).
    Bytes Boot(uint64_t bytes, uint32_t clusterBytes, uint8_t major = 3) {
        Bytes s(fixture.begin(), fixture.begin() + 512);
        api::PutLe64(s.data() + REFS_BOOT_SECTORS_PER_VOLUME, bytes / 512);
        api::PutLe32(s.data() + REFS_BOOT_SECTORS_PER_CLUSTER, clusterBytes / 512);
        s[REFS_BOOT_MAJOR] = major;
        s[REFS_BOOT_MINOR] = 1;
        api::PutLe16(s.data() + REFS_BOOT_CHECKSUM, RefsBootChecksum(s.data(), api::GetLe16(s.data(), REFS_BOOT_SIZE)));
        return s;
    }
    Bytes Read(api::IDeviceRWBlock* d, uint64_t at, uint64_t n) {
        Bytes b(n);
        EXPECT_EQ(d->ReadBytes(&at, b.data(), n, 0), api::OK);
        return b;
    }
    void Write(api::IDeviceRWBlock* d, uint64_t at, const Bytes& b) {
        ASSERT_EQ(d->WriteBytes(&at, b.data(), b.size(), 0), api::OK);
    }
    struct Volume {
        explicit Volume(RefsVolume* t, api::IMemoryManager* memory = nullptr)
            : fs(static_cast<CFileSystemRefs*>(
                  CreateRefs3FileSystem(memory ? memory : &t->mm, nullptr, &t->time, nullptr))) {}
        ~Volume() { fs->Destroy(); }
        CFileSystemRefs* operator->() const { return fs; }
        CFileSystemRefs* fs;
    };
    // A volume read back from the device alone, as a read-only mount reads it:
    // its superblock and its newest checkpoint.
    void ReadBack(api::IDeviceRWBlock* d, Volume& v) {
        ASSERT_EQ(v->Attach(d), api::OK);
        v->SetReadOnly(true);
        ASSERT_EQ(v->ReadSuperblock(), api::OK);
        ASSERT_EQ(v->ReadCheckpoint(), api::OK);
    }
    api::status_t Mount(api::IDeviceRWBlock* d) {
        Volume v(this);
        api::IDeviceRWBlock* devs[] = {d};
        uint64_t flags = 7;
        const api::status_t st = v->Init(devs, 1, 0, &flags);
        EXPECT_EQ(flags, 0u);
        return st;
    }
    // The library's mount loop with the v3 type bit alone.
    api::status_t MountLoop(api::IDeviceRWBlock* d) {
        CVolume vol{};
        vol.InitFrom(&mm, nullptr);
        api::IDeviceRWBlock* list[1] = {d};
        uint64_t type = 0;
        const api::status_t st = vol.MountTypes(FS_TYPE_REFS3, list, 1, &time, nullptr, &type, 0, nullptr);
        vol.Unmount();
        return st;
    }
    // A formatted volume: boot sector and the three superblock copies.
    testsupport::ImageDevice* Formatted(uint64_t bytes, uint32_t clusterBytes) {
        testsupport::ImageDevice* d = Disk(bytes, Boot(bytes, clusterBytes));
        Volume v(this);
        EXPECT_EQ(v->Attach(d), api::OK);
        EXPECT_EQ(v->WriteFormatSuperblocks(kGuid), api::OK);
        d->reads.clear();
        d->writes.clear();
        return d;
    }
    // A checkpoint of `generation` sealed into slot `slot`; `edit` changes
    // the body before the seal.
    void PutCheckpoint(api::IDeviceRWBlock* d, CFileSystemRefs* v, uint32_t slot, uint64_t generation,
                       const std::function<void(Bytes&)>& edit = {}) {
        const uint32_t cluster = 1u << v->ClusterShift();
        Bytes b(cluster, 0);
        std::vector<Bytes> refs(REFS_CHECKPOINT_ROOTS, Bytes(REFS_BLOCK_REFERENCE_BYTES, 0));
        const uint8_t* roots[REFS_CHECKPOINT_ROOTS];
        for (uint32_t i = 0; i < REFS_CHECKPOINT_ROOTS; ++i) {
            api::PutLe64(refs[i].data(), 1000 + i);
            roots[i] = refs[i].data();
        }
        ASSERT_EQ(v->FillCheckpointBody(b.data(), roots), api::OK);
        const uint64_t at = v->Slot(slot).cluster;
        const uint64_t addresses[4] = {at, 0, 0, 0};
        const uint64_t sequence[2] = {generation, 7};
        RefsWriteBlockHeader(b.data(), REFS_CHECKPOINT_SIGNATURE, 0, v->VolumeSignature(), sequence, addresses, nullptr);
        api::PutLe64(b.data() + 104, generation * 10);        // allocation generation
        api::PutLe64(b.data() + 112, generation * 100);       // checkpoint LSN
        if (edit) edit(b);
        ASSERT_EQ(v->ChecksumBlock(b.data(), cluster, at, api::GetLe32(b.data(), 88), api::GetLe32(b.data(), 92), false),
                  api::OK);
        Write(d, at << v->ClusterShift(), b);
    }

    core::TMemMgr mm{nullptr, 0};
    core::TimeManager time;
    testsupport::TempDir dir;
    Bytes fixture;
    RecordedImages images;
};

// Every device that is not a v3 volume with 4 KiB or 64 KiB clusters is
// refused after one 512-byte read at byte 0, with nothing written: every
// fixture (the real v3 boot sector's volume is larger than its file), an
// empty device, a v1 volume, 8 KiB clusters, and a device smaller than one
// sector (not even read).
TEST_F(RefsVolume, RecogniserRefusesEveryOtherDeviceAfterOneRead) {
    refs1store::VolumeRoots roots;
    testsupport::ImageDevice* v1 = Disk(1024 * kMiB);
    ASSERT_EQ(refs1store::WriteVolumeRoots(&mm, v1, &time, 0x1234, &roots), api::OK);
    struct Case {
        const char* name;
        testsupport::ImageDevice* device;
        Reads reads;
    } cases[] = {
        {"empty", Disk(64 * kMiB), {{0, 512}}},
        {"shorter than a sector", Disk(100), {}},
        {"a v1 volume", v1, {{0, 512}}},
        {"8 KiB clusters", Disk(1024 * kMiB, Boot(1024 * kMiB, 8192)), {{0, 512}}},
        {"a v1 boot sector", Disk(1024 * kMiB, Boot(1024 * kMiB, 4096, 1)), {{0, 512}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        c.device->reads.clear();
        c.device->writes.clear();
        EXPECT_EQ(Mount(c.device), api::ERR_NOTRECOGNIZED);
        EXPECT_EQ(c.device->reads, c.reads);
        EXPECT_TRUE(c.device->writes.empty());
    }

    // The fixtures last, so the devices above are checked even without them;
    // then the same through the library's mount loop for the type bit alone.
    refstest::ExpectEveryFixtureRefused({[&](testsupport::ImageDevice* d) { return Mount(d); },
                                         [&](testsupport::ImageDevice* d) { return MountLoop(d); }});
}

// The real volume's superblock: its seal is ours byte for byte, it is
// chosen from cluster 30 on a device of the volume's size, and the mount
// stops at the empty checkpoint slots without writing.
TEST_F(RefsVolume, RealSuperblockSealAndChoice) {
    const Bytes boot(fixture.begin(), fixture.begin() + 512);
    testsupport::ImageDevice* d = Disk(kFixtureVolumeBytes, fixture, false);
    d->reads.clear();
    Volume v(this);
    ASSERT_EQ(v->Attach(d), api::OK);
    EXPECT_EQ(v->ClusterShift(), 12);
    EXPECT_EQ(v->Major(), 3);
    EXPECT_EQ(v->Minor(), 14);
    EXPECT_EQ(v->Serial(), 0x4e32fc4432fc3317ull);
    const uint64_t n = (kFixtureVolumeBytes / 4096) & ~uint64_t{16383};
    EXPECT_EQ(v->ClusterCount(), n);

    // The stored seal (a 48-byte self-descriptor with one CRC-32C) verifies,
    // and sealing the block again gives the same bytes.
    Bytes super(fixture.begin() + 30 * 4096, fixture.begin() + 31 * 4096);
    const uint32_t descOffset = api::GetLe32(super.data(), 120), descLength = api::GetLe32(super.data(), 124);
    EXPECT_EQ(descLength, 48u);
    EXPECT_EQ(v->ChecksumBlock(super.data(), 4096, 30, descOffset, descLength, true), api::OK);
    Bytes resealed = super;
    ASSERT_EQ(v->ChecksumBlock(resealed.data(), 4096, 30, descOffset, descLength, false), api::OK);
    EXPECT_EQ(resealed, super);
    struct Damage {
        uint32_t at;
        api::status_t answer;
    } damages[] = {{500, REFS_CHECKSUM_MISMATCH},                     // a body byte
                   {descOffset + 40, REFS_CHECKSUM_MISMATCH},          // the stored value
                   {descOffset + 36, REFS_CHECKSUM_MISMATCH},          // values past the descriptor
                   {descOffset + 35, REFS_CHECKSUM_MISMATCH}};         // a huge value count
    for (const Damage& dm : damages) {
        SCOPED_TRACE(dm.at);
        Bytes b = super;
        b[dm.at] ^= 0x40;
        EXPECT_EQ(v->ChecksumBlock(b.data(), 4096, 30, descOffset, descLength, true), dm.answer);
    }
    EXPECT_EQ(v->ChecksumBlock(super.data(), 4096, 30, 4090, 48, true), REFS_CHECKSUM_MISMATCH);
    EXPECT_EQ(v->ChecksumBlock(super.data(), 4096, 30, descOffset, 39, false), REFS_NO_ROOT_GROWTH);

    d->reads.clear();
    ASSERT_EQ(v->ReadSuperblock(), api::OK);
    EXPECT_EQ(v->VolumeSignature(), 0xF890EC89u);
    EXPECT_EQ(v->SuperblockSequence(), 1u);
    EXPECT_EQ(v->IdenticalSuperblocks(), 1u);
    EXPECT_EQ(v->Slot(0).cluster, 157156u);
    EXPECT_EQ(v->Slot(1).cluster, 1885500u);
    EXPECT_EQ(d->reads, (Reads{{30 * 4096, 4096}, {(n - 2) * 4096, 4096}, {(n - 3) * 4096, 4096}}));

    d->reads.clear();
    EXPECT_EQ(Mount(d), REFS_DISK_CORRUPT);                        // both slots are zeros here
    EXPECT_EQ(d->reads.size(), 6u);
    EXPECT_EQ(d->reads[4], (std::pair<uint64_t, uint64_t>{157156ull * 4096, 4096}));
    EXPECT_EQ(d->reads[5], (std::pair<uint64_t, uint64_t>{1885500ull * 4096, 4096}));
    EXPECT_TRUE(d->writes.empty());
}

// What a format writes, for both cluster sizes: three sealed copies naming
// the slots, read back without a write; a damaged or stale copy is
// rewritten from the newest unless the volume is read-only; equal
// sequences take the copy read first.
TEST_F(RefsVolume, SuperblockCopiesChosenAndMended) {
    for (const uint32_t clusterBytes : {4096u, 65536u}) {
        SCOPED_TRACE(clusterBytes);
        const uint64_t bytes = 1024 * kMiB + 5 * kMiB;              // not a whole 64 MiB
        testsupport::ImageDevice* d = Formatted(bytes, clusterBytes);
        Volume v(this);
        ASSERT_EQ(v->Attach(d), api::OK);
        const uint32_t shift = v->ClusterShift();
        const uint64_t n = (1024 * kMiB) >> shift;
        ASSERT_EQ(v->ClusterCount(), n);
        const uint64_t perNode = clusterBytes == 4096 ? 4 : 1;
        const uint64_t slot0 = (36 + (n - 36) / 100) / perNode * perNode;
        const uint64_t slot1 = (36 + 12 * (n - 36) / 100) / perNode * perNode;
        const uint64_t copies[3] = {30, n - 2, n - 3};
        for (uint64_t c : copies) {
            Bytes b = Read(d, c << shift, clusterBytes);
            EXPECT_EQ(api::GetLe32(b.data(), 0), REFS_SUPERBLOCK_SIGNATURE);
            EXPECT_EQ(api::GetLe64(b.data(), 32), c);
            EXPECT_EQ(api::GetLe64(b.data(), 104), 1u);
            EXPECT_EQ(api::GetLe64(b.data(), 192), slot0);
            EXPECT_EQ(api::GetLe64(b.data(), 200), slot1);
            EXPECT_EQ(b[208 + 34], clusterBytes == 4096 ? 1 : 2);           // CRC-32C or CRC-64
            EXPECT_EQ(api::GetLe32(b.data(), 208 + 36), clusterBytes == 4096 ? 4u : 8u);
            EXPECT_EQ(v->ChecksumBlock(b.data(), clusterBytes, c, 208, 104, true), api::OK);
        }
        d->reads.clear();
        ASSERT_EQ(v->ReadSuperblock(), api::OK);
        EXPECT_EQ(v->IdenticalSuperblocks(), 3u);
        EXPECT_EQ(v->VolumeSignature(), RefsVolumeSignature(kGuid));
        EXPECT_EQ(v->Slot(0).cluster, slot0);
        EXPECT_EQ(v->Slot(1).cluster, slot1);
        EXPECT_TRUE(d->writes.empty());

        // A damaged copy: read-only leaves it; writable rewrites every copy
        // but the newest (the first read, at 30).
        const Bytes good = Read(d, (n - 2) << shift, clusterBytes);
        Bytes bad = good;
        bad[400] ^= 1;
        Write(d, (n - 2) << shift, bad);
        d->writes.clear();
        v->SetReadOnly(true);
        ASSERT_EQ(v->ReadSuperblock(), api::OK);
        EXPECT_EQ(v->IdenticalSuperblocks(), 2u);
        EXPECT_TRUE(d->writes.empty());
        v->SetReadOnly(false);
        ASSERT_EQ(v->ReadSuperblock(), api::OK);
        EXPECT_EQ(d->writes, (Reads{{(n - 2) << shift, clusterBytes}, {(n - 3) << shift, clusterBytes}}));
        EXPECT_EQ(Read(d, (n - 2) << shift, clusterBytes), good);

        // A newer copy at N - 3 (other slots) wins and is copied to the others.
        Bytes newer = Read(d, (n - 3) << shift, clusterBytes);
        api::PutLe64(newer.data() + 104, 5);
        api::PutLe64(newer.data() + 192, slot0 + 2 * perNode);
        ASSERT_EQ(v->ChecksumBlock(newer.data(), clusterBytes, n - 3, 208, 104, false), api::OK);
        Write(d, (n - 3) << shift, newer);
        d->writes.clear();
        ASSERT_EQ(v->ReadSuperblock(), api::OK);
        EXPECT_EQ(v->SuperblockSequence(), 5u);
        EXPECT_EQ(v->Slot(0).cluster, slot0 + 2 * perNode);
        EXPECT_EQ(d->writes.size(), 2u);
        for (uint64_t c : copies) {
            Bytes b = Read(d, c << shift, clusterBytes);
            EXPECT_EQ(api::GetLe64(b.data(), 104), 5u) << c;
            EXPECT_EQ(api::GetLe64(b.data(), 32), c);
            EXPECT_EQ(v->ChecksumBlock(b.data(), clusterBytes, c, 208, 104, true), api::OK) << c;
        }

        // Equal sequences, different contents: the copy read first.
        Bytes other = Read(d, (n - 2) << shift, clusterBytes);
        api::PutLe64(other.data() + 192, slot0 + 4 * perNode);
        ASSERT_EQ(v->ChecksumBlock(other.data(), clusterBytes, n - 2, 208, 104, false), api::OK);
        Write(d, (n - 2) << shift, other);
        v->SetReadOnly(true);
        ASSERT_EQ(v->ReadSuperblock(), api::OK);
        EXPECT_EQ(v->Slot(0).cluster, slot0 + 2 * perNode);

        // Copies that are sealed but not sound: no valid copy at all.
        std::vector<Bytes> saved;
        for (uint64_t c : copies) saved.push_back(Read(d, c << shift, clusterBytes));
        struct Bad {
            const char* name;
            uint32_t at;
            uint64_t value;
            uint32_t width;
        } bads[] = {{"slot list below 192", 112, 184, 4}, {"three slots", 116, 3, 4},
                    {"slot list past the cluster", 112, clusterBytes - 8, 4}, {"slot at cluster 30", 192, 30, 8},
                    {"slot past N - 3", 200, n - 2, 8}, {"another address", 40, 1, 8}, {"version 0", 4, 0, 1}};
        for (const Bad& b : bads) {
            SCOPED_TRACE(b.name);
            for (uint32_t i = 0; i < 3; ++i) {
                Bytes s = saved[i];
                if (b.width == 8) api::PutLe64(s.data() + b.at, b.value);
                else if (b.width == 4) api::PutLe32(s.data() + b.at, static_cast<uint32_t>(b.value));
                else s[b.at] = static_cast<uint8_t>(b.value);
                ASSERT_EQ(v->ChecksumBlock(s.data(), clusterBytes, copies[i], 208, 104, false), api::OK);
                Write(d, copies[i] << shift, s);
            }
            EXPECT_EQ(v->ReadSuperblock(), REFS_DISK_CORRUPT);
        }
        for (uint32_t i = 0; i < 3; ++i) Write(d, copies[i] << shift, saved[i]);
        ASSERT_EQ(v->ReadSuperblock(), api::OK);
        for (uint64_t c : copies) Write(d, c << shift, Bytes(clusterBytes, 0));
        EXPECT_EQ(v->ReadSuperblock(), REFS_DISK_CORRUPT);
    }
}

// The newer of two sound checkpoints is adopted; damaged or unsound ones
// are passed over; a level above 0 is refused; a writable volume writes the
// adopted one into the other slot; extra references come back in place.
TEST_F(RefsVolume, CheckpointChoiceAndRewrite) {
    for (const uint32_t clusterBytes : {4096u, 65536u}) {
        SCOPED_TRACE(clusterBytes);
        struct Case {
            const char* name;
            uint64_t gen0, gen1;                 // 0: slot left empty
            std::function<void(Bytes&)> edit0, edit1;
            api::status_t answer;
            int chosen;
        };
        auto flip = [](uint32_t at) { return [at](Bytes& b) { b[at] ^= 0x10; }; };
        const std::vector<Case> cases = {
            {"slot 1 newer", 4, 5, {}, {}, api::OK, 1},
            {"slot 0 newer", 6, 5, {}, {}, api::OK, 0},
            {"equal: slot 0", 5, 5, {}, {}, api::OK, 0},
            {"only slot 1", 0, 2, {}, {}, api::OK, 1},
            {"neither", 0, 0, {}, {}, REFS_DISK_CORRUPT, -1},
            {"a damaged signature is no matter", 3, 2, flip(0), {}, api::OK, 0},
            {"twelve references", 9, 2, [](Bytes& b) { api::PutLe32(b.data() + 144, 12); }, {}, api::OK, 1},
            {"a reference offset off the 8-byte grid", 9, 2,
             [](Bytes& b) { api::PutLe32(b.data() + 148, api::GetLe32(b.data(), 148) + 4); }, {}, api::OK, 1},
            {"a reference inside the offset table", 9, 2, [](Bytes& b) { api::PutLe32(b.data() + 148, 200); }, {},
             api::OK, 1},
            {"a blob past the block", 9, 2, [](Bytes& b) { api::PutLe32(b.data() + 136, 64); api::PutLe32(b.data() + 140, 0x100000); }, {}, api::OK, 1},
            {"a blob is accepted", 9, 2, [](Bytes& b) { api::PutLe32(b.data() + 136, 3000); api::PutLe32(b.data() + 140, 16); }, {}, api::OK, 0},
            {"a level above 0", 9, 2, [](Bytes& b) { api::PutLe16(b.data() + 80, 1); }, {}, REFS_UNKNOWN_REVISION, 0},
        };
        for (const Case& c : cases) {
            SCOPED_TRACE(c.name);
            testsupport::ImageDevice* d = Formatted(1024 * kMiB, clusterBytes);
            Volume v(this);
            ASSERT_EQ(v->Attach(d), api::OK);
            ASSERT_EQ(v->ReadSuperblock(), api::OK);
            if (c.gen0) PutCheckpoint(d, v.fs, 0, c.gen0, c.edit0);
            if (c.gen1) PutCheckpoint(d, v.fs, 1, c.gen1, c.edit1);
            const Bytes before0 = Read(d, v->Slot(0).cluster << v->ClusterShift(), clusterBytes);
            const Bytes before1 = Read(d, v->Slot(1).cluster << v->ClusterShift(), clusterBytes);
            d->writes.clear();
            v->SetReadOnly(true);
            EXPECT_EQ(v->ReadCheckpoint(), c.answer);
            EXPECT_TRUE(d->writes.empty());
            if (c.answer) continue;
            const uint64_t gen = c.chosen ? c.gen1 : c.gen0;
            EXPECT_EQ(v->Generation(), gen);
            EXPECT_EQ(v->AllocationGeneration(), gen * 10);
            EXPECT_EQ(v->CheckpointLsn(), gen * 100);
            EXPECT_EQ(v->NextSlot(), uint32_t(1 - c.chosen));

            // Writable: the adopted checkpoint goes to the other slot, the same
            // but for its header address and seal.
            v->SetReadOnly(false);
            ASSERT_EQ(v->ReadCheckpoint(), api::OK);
            const uint64_t other = v->Slot(1 - c.chosen).cluster;
            EXPECT_EQ(d->writes, (Reads{{other << v->ClusterShift(), clusterBytes}}));
            EXPECT_EQ(v->NextSlot(), uint32_t(c.chosen));
            Bytes written = Read(d, other << v->ClusterShift(), clusterBytes);
            Bytes source = c.chosen ? before1 : before0;
            EXPECT_EQ(api::GetLe64(written.data(), 32), other);
            EXPECT_EQ(api::GetLe32(written.data(), 0), REFS_CHECKPOINT_SIGNATURE);
            const uint32_t desc = api::GetLe32(written.data(), 88);
            EXPECT_EQ(v->ChecksumBlock(written.data(), clusterBytes, other, desc, 104, true), api::OK);
            // The body (past the header, outside the descriptor) is unchanged.
            EXPECT_TRUE(std::equal(written.begin() + 80, written.begin() + desc, source.begin() + 80));
            EXPECT_TRUE(std::equal(written.begin() + desc + 104, written.end(), source.begin() + desc + 104));
            // Both slots now hold it: the next read chooses the same generation.
            ASSERT_EQ(v->ReadCheckpoint(), api::OK);
            EXPECT_EQ(v->Generation(), gen);
        }
    }
}

// References beyond the thirteenth are kept whole and written back in
// place by the next checkpoint body; a body that would not fit is refused.
TEST_F(RefsVolume, ExtraReferencesKeptAcrossTheBody) {
    testsupport::ImageDevice* d = Formatted(1024 * kMiB, 4096);
    Volume v(this);
    ASSERT_EQ(v->Attach(d), api::OK);
    ASSERT_EQ(v->ReadSuperblock(), api::OK);
    // Two extra references of 44 and 48 bytes after the thirteen roots.
    PutCheckpoint(d, v.fs, 0, 3, [](Bytes& b) {
        const uint32_t desc = 216;                           // (4 x 2 + 215) rounded down to 8
        Bytes body(b.begin() + 208, b.begin() + 208 + 104 * 14);
        std::copy(body.begin(), body.end(), b.begin() + desc);
        api::PutLe32(b.data() + 88, desc);
        api::PutLe32(b.data() + 144, 15);
        for (uint32_t i = 0; i < 13; ++i) api::PutLe32(b.data() + 148 + 4 * i, desc + 104 * (i + 1));
        uint32_t at = desc + 104 * 14;
        for (uint32_t i = 0; i < 2; ++i) {
            api::PutLe32(b.data() + 148 + 4 * (13 + i), at);
            api::PutLe64(b.data() + at, 7000 + i);
            api::PutLe32(b.data() + at + 36, 4 + 4 * i);
            api::PutLe32(b.data() + at + 40, 0xAABB0000 + i);
            at += (40 + 4 + 4 * i + 7) & ~7u;
        }
    });
    v->SetReadOnly(true);
    ASSERT_EQ(v->ReadCheckpoint(), api::OK);
    EXPECT_EQ(v->ExtraReferences(), 2u);
    Bytes body(4096, 0);
    ASSERT_EQ(v->FillCheckpointBody(body.data(), nullptr), api::OK);
    EXPECT_EQ(api::GetLe32(body.data(), 144), 15u);
    EXPECT_EQ(api::GetLe32(body.data(), 88), 216u);
    for (uint32_t i = 0; i < 2; ++i) {
        const uint32_t at = api::GetLe32(body.data(), 148 + 4 * (13 + i));
        EXPECT_EQ(at % 8, 0u);
        EXPECT_EQ(api::GetLe64(body.data(), at), 7000u + i);
        EXPECT_EQ(api::GetLe32(body.data(), at + 40), 0xAABB0000u + i);
    }
    EXPECT_EQ(api::GetLe32(body.data(), 136), 0u);             // written without a blob
}

// An adopted block with a blob before 48-byte roots packed one after the
// other: the next checkpoint names each root as it was; a root longer than
// a written block holds is refused.
TEST_F(RefsVolume, AdoptedRootsPassIntoTheNextCheckpoint) {
    for (const uint32_t longest : {48u, 112u}) {
        SCOPED_TRACE(longest);
        testsupport::ImageDevice* d = Formatted(1024 * kMiB, 4096);
        Volume v(this);
        ASSERT_EQ(v->Attach(d), api::OK);
        ASSERT_EQ(v->ReadSuperblock(), api::OK);
        auto rootAt = [](uint32_t i) { return 248 + 48 * i; };
        PutCheckpoint(d, v.fs, 0, 3, [&](Bytes& b) {
            std::fill(b.begin() + 208, b.begin() + 1200, 0);
            api::PutLe32(b.data() + 136, 208);              // the blob
            api::PutLe32(b.data() + 140, 40);
            std::fill(b.begin() + 208, b.begin() + 248, 0x5A);
            for (uint32_t i = 0; i < 13; ++i) {
                api::PutLe32(b.data() + 148 + 4 * i, rootAt(i));
                api::PutLe64(b.data() + rootAt(i), 5000 + i);
                api::PutLe32(b.data() + rootAt(i) + 36, 8);
                api::PutLe64(b.data() + rootAt(i) + 40, 0xC0C0C0C0C0C0C000 + i);
            }
            api::PutLe32(b.data() + rootAt(12) + 36, longest - 40);
            api::PutLe32(b.data() + 88, 1000);              // the block's own reference
        });
        if (longest > REFS_BLOCK_REFERENCE_BYTES) {
            EXPECT_EQ(v->ReadCheckpoint(), REFS_DISK_CORRUPT);
            continue;
        }
        ASSERT_EQ(v->ReadCheckpoint(), api::OK);
        ASSERT_EQ(v->RequestCheckpoint(nullptr, REFS_CHECKPOINT_WRITE), api::OK);
        const uint8_t* b = v->CheckpointBlock();
        EXPECT_EQ(api::GetLe64(b, 16), 4u);
        EXPECT_EQ(api::GetLe32(b, 140), 0u);
        for (uint32_t i = 0; i < 13; ++i) {
            const uint8_t* ref = b + api::GetLe32(b, 148 + 4 * i);
            EXPECT_EQ(api::GetLe64(ref), 5000u + i) << i;
            EXPECT_EQ(api::GetLe32(ref, 36), 8u) << i;
            EXPECT_EQ(api::GetLe64(ref, 40), 0xC0C0C0C0C0C0C000 + i) << i;
        }
    }
}

// A recognised v3 volume is read through its superblock and checkpoint and
// then refused (its tables cannot be opened here) without a single write.
TEST_F(RefsVolume, MountReadsTheRootsAndWritesNothing) {
    testsupport::ImageDevice* d = Formatted(1024 * kMiB, 4096);
    {
        Volume v(this);
        ASSERT_EQ(v->Attach(d), api::OK);
        ASSERT_EQ(v->ReadSuperblock(), api::OK);
        PutCheckpoint(d, v.fs, 0, 2);
    }
    // A stale superblock copy, which a writable mount that completes would mend.
    Bytes bad = Read(d, (262144 - 3) * 4096ull, 4096);
    bad[400] ^= 1;
    Write(d, (262144 - 3) * 4096ull, bad);
    d->writes.clear();
    Volume v(this);
    api::IDeviceRWBlock* devs[] = {d};
    // The checkpoint's roots are no table references: the mount stops there.
    EXPECT_EQ(v->Init(devs, 1, 0, nullptr), REFS_DISK_CORRUPT);
    EXPECT_STREQ(v->GetFsName(), "Refs3");
    EXPECT_EQ(v->Generation(), 2u);
    EXPECT_TRUE(d->writes.empty());
    EXPECT_EQ(MountLoop(d), REFS_DISK_CORRUPT);                   // the type bit reaches this volume
    EXPECT_TRUE(d->writes.empty());

    // The same object over a 64 KiB-cluster volume next: the checkpoint
    // buffer grows with the node size.
    testsupport::ImageDevice* big = Formatted(1024 * kMiB, 65536);
    ASSERT_EQ(v->Attach(big), api::OK);
    ASSERT_EQ(v->ReadSuperblock(), api::OK);
    PutCheckpoint(big, v.fs, 1, 4);
    v->SetReadOnly(true);
    ASSERT_EQ(v->ReadCheckpoint(), api::OK);
    EXPECT_EQ(v->Generation(), 4u);
}

// With a dump map attached, the mount marks exactly the clusters it read:
// the boot sector's, the three superblock copies and both checkpoint
// slots, as the device saw them.
TEST_F(RefsVolume, DumpMapMarksTheMountsReads) {
    testsupport::ImageDevice* d = Formatted(1024 * kMiB, 4096);
    uint64_t slots[2];
    {
        Volume v(this);
        ASSERT_EQ(v->Attach(d), api::OK);
        ASSERT_EQ(v->ReadSuperblock(), api::OK);
        PutCheckpoint(d, v.fs, 0, 2);
        slots[0] = v->Slot(0).cluster;
        slots[1] = v->Slot(1).cluster;
    }
    const uint64_t n = 262144;
    std::vector<uint8_t> map((n + 7) / 8, 0);
    Volume v(this);
    ASSERT_EQ(v->Attach(d), api::OK);
    v->AttachDumpMap(map.data(), n);
    d->reads.clear();
    api::IDeviceRWBlock* devs[] = {d};
    EXPECT_EQ(v->Init(devs, 1, 0, nullptr), REFS_DISK_CORRUPT);   // roots that are no table references
    std::vector<uint64_t> marked, seen;
    for (uint64_t c = 0; c < n; ++c)
        if (map[c / 8] & (1u << (c % 8))) marked.push_back(c);
    for (const auto& [at, length] : d->reads)
        for (uint64_t c = at / 4096; c < (at + length + 4095) / 4096; ++c) seen.push_back(c);
    std::sort(seen.begin(), seen.end());
    seen.erase(std::unique(seen.begin(), seen.end()), seen.end());
    std::vector<uint64_t> expect = {0, 30, slots[0], slots[1], n - 3, n - 2};
    std::sort(expect.begin(), expect.end());
    EXPECT_EQ(marked, expect);
    EXPECT_EQ(seen, expect);
    EXPECT_EQ(v->OutsideReads(), 0u);
    v->AttachDumpMap(nullptr, 0);
}

// The dump hook sits in the v3 slot; it answers every refusal with nothing
// kept: not a v3 volume, a volume past 32-bit cluster counts (printed), a
// volume whose mount fails.
TEST_F(RefsVolume, DumpHookAnswers) {
    const FsDumpHookFn hook = GetFsMaintenanceHooks(FS_TYPE_REFS3).dump;
    ASSERT_NE(hook, nullptr);
    const uint64_t tooBig = ((uint64_t{1} << 32) + 16384) * 4096;
    // Boot sectors claiming more clusters than the devices hold.
    testsupport::ZeroDevice big(tooBig, Boot(tooBig, 4096));
    testsupport::ZeroDevice fits(tooBig, Boot(tooBig - 2 * 16384 * 4096ull, 4096));
    testsupport::ZeroDevice none(1 << 20, Bytes(512, 0));
    testsupport::ImageDevice* formatted = Formatted(1024 * kMiB, 4096);
    struct Case {
        const char* what;
        api::IDeviceRWBlock* device;
        api::status_t expect;
        std::vector<std::string> lines;
    };
    const std::vector<Case> cases = {
        {"not ReFS", &none, api::ERR_NOTRECOGNIZED, {}},
        {"2^32 + 16384 clusters", &big, api::ERR_USERBREAK, {"Volume is too big to dump it"}},
        // One granularity less fits: the mount runs (and finds no superblock).
        {"2^32 - 16384 clusters", &fits, REFS_DISK_CORRUPT, {}},
        {"formatted, no checkpoint", formatted, REFS_DISK_CORRUPT, {}},
    };
    for (const Case& c : cases) {
        mainttest::RecordingSink sink;
        uint8_t* bitmap = reinterpret_cast<uint8_t*>(1);
        uint32_t count = 7, shift = 7, outside = 7;
        EXPECT_EQ(hook(&mm, c.device, &sink, &bitmap, &count, &shift, &outside, 0), c.expect) << c.what;
        EXPECT_EQ(bitmap, nullptr) << c.what;
        EXPECT_EQ(count, 0u) << c.what;
        EXPECT_EQ(sink.lines, c.lines) << c.what;
    }
}

// The checkpoint writer over one B+ table kept as the object table's root:
// the table's changes are written back copy-on-write and a checkpoint names
// its new root, alternating between the slots.
class RefsCheckpointWrite : public RefsVolume {
protected:
    static constexpr uint64_t kVolumeBytes = 64 * kMiB;   // 16,384 clusters: slots at 196 and 1,996
    static constexpr uint64_t kFirstNode = 2000;          // past the second slot
    // What the object store of a volume needs for one table: the volume's
    // schemas, a node cache, a transaction and a host placing new nodes.
    struct Store {
        Store(RefsCheckpointWrite* t, CFileSystemRefs* fs) : mm(&t->mm), io(fs->Io()), schemas(&t->mm, io) {
            CmsTransactionCore core(&t->mm, io);
            EXPECT_EQ(schemas.Load(&core), api::OK);
            schemas.AddBuiltins(&core);
            io->schemas = &schemas;
            cache = std::make_unique<CmsNodeCache>(io);
            EXPECT_EQ(cache->Init(), api::OK);
            tr = std::make_unique<CmsTrCtx>(&t->mm, io, cache.get());
            host.next = kFirstNode;
            host.undoable = otherHost.undoable = true;
        }
        ~Store() {
            if (other) {
                other->ReleaseCachedNodes(tr.get());
                other->UnlistAll();
                other->Release();
            }
            if (table) {
                table->ReleaseCachedNodes(tr.get());
                table->UnlistAll();
                table->Release();
            }
            (void)tr->End();
            tr.reset();
            cache.reset();
            io->schemas = nullptr;
        }
        // Opens (or creates) the u64-keyed table over a root reference.
        // The second table (`other`) places its nodes through its own host.
        api::status_t Open(const uint8_t* reference, uint32_t length, bool existing, bool second = false) {
            CmsNodeHost* placer = placing ? placing : second ? &otherHost : &host;
            auto* composite = CmsCompositeBase::New<CmsCowRootComposite>(mm, io, cache.get(), placer, reference,
                                                                         length, 4u);
            CmsBPlusTable*& into = second ? other : table;
            into = CmsTable::New<CmsBPlusTable>(mm, schemas.Find(0x150), composite, false);
            composite->Release();
            return into->OpenTable(tr.get(), {existing, kIdentity, 0, nullptr, false});
        }
        // Opens (or creates) a u64-keyed table whose root lives in the
        // first table's row `rowKey`, its nodes placed through `placer`.
        CmsBPlusTable* OpenInRow(const Bytes& rowKey, CmsNodeHost* placer, bool existing) {
            CmsEmbeddedComposite* row = CmsEmbeddedComposite::Create(
                mm, table, {8, rowKey.data(), 0, nullptr}, 640, 0x150, nullptr);
            EXPECT_NE(row, nullptr);
            Bytes none(40, 0);
            none[35] = 8;
            auto* children = CmsCompositeBase::New<CmsCowRootComposite>(mm, io, cache.get(), placer, none.data(),
                                                                        uint32_t(none.size()), 4u);
            auto* composite = CmsCompositeBase::New<CmsRowRootComposite>(mm, row, children);
            row->Release();
            children->Release();
            auto* t = CmsTable::New<CmsBPlusTable>(mm, schemas.Find(0x150), composite, true);
            composite->Release();
            EXPECT_EQ(t->OpenTable(tr.get(), {existing, kIdentity, 0, nullptr, false}), api::OK);
            return t;
        }
        api::IMemoryManager* mm;
        CmsVolumeIo* io;
        CmsSchemaTable schemas;
        std::unique_ptr<CmsNodeCache> cache;
        std::unique_ptr<CmsTrCtx> tr;
        refstest::MapHost host, otherHost;
        CmsNodeHost* placing = nullptr;   // when set, the first table's host instead of `host`
        CmsBPlusTable* table = nullptr;
        CmsBPlusTable* other = nullptr;
    };
    static constexpr uint64_t kIdentity[2] = {0, 0x700};
    static Bytes ValueFor(uint64_t key, uint32_t length) {
        Bytes v(length);
        for (uint32_t i = 0; i < length; ++i) v[i] = static_cast<uint8_t>(key * 13 + i);
        return v;
    }
    // A store over the volume, let go with the fixture (or by stores.clear()).
    Store* NewStore(CFileSystemRefs* fs) {
        stores.emplace_back(std::make_unique<Store>(this, fs));
        return stores.back().get();
    }
    // Row k of ValueFor(k, length) into t, in the store's transaction.
    static void Put(Store* s, CmsBPlusTable* t, uint64_t k, uint32_t length) {
        const Bytes key = refstest::U64(k), val = ValueFor(k, length);
        ASSERT_EQ(t->Insert(s->tr.get(), {8, key.data(), length, val.data()}, 0, 0, nullptr, nullptr), api::OK);
    }
    // Rows 0 .. count - 1 of the given length, committed, and in the model.
    static void Fill(Store* s, uint64_t count, uint32_t length, std::map<uint64_t, uint32_t>* model) {
        for (uint64_t k = 0; k < count; ++k) {
            ASSERT_NO_FATAL_FAILURE(Put(s, s->table, k, length));
            (*model)[k] = length;
        }
        ASSERT_EQ(s->tr->Commit(), api::OK);
    }
    // A volume holding the empty table under a first checkpoint (generation 1).
    // With `global`, the table places its nodes through the volume's node
    // host over a global allocator (`placed`) instead of the test host.
    void Start(testsupport::ImageDevice* d, Volume& v, Store** out, bool global = false) {
        ASSERT_EQ(v->Attach(d), api::OK);
        ASSERT_EQ(v->ReadSuperblock(), api::OK);
        // The writer follows an adopted checkpoint (generation 0 here).
        ASSERT_NO_FATAL_FAILURE(PutCheckpoint(d, v.fs, 0, 0));
        ASSERT_EQ(v->ReadCheckpoint(), api::OK);
        Store* s = NewStore(v.fs);
        s->host.reuse = true;   // places given back are placed again first
        *out = s;
        if (global) {
            placed = std::make_unique<GlobalPlacing>(this, v.fs, s->tr.get());
            ASSERT_TRUE(placed->places.ok);
            // The first root's place below is held as if the host had placed it.
            uint64_t marked = 0;
            ASSERT_EQ(placed->places.g->MarkRange(s->tr.get(), {60, 4}, true, true, &marked), api::OK);
            ASSERT_EQ(s->tr->Commit(), api::OK);
            for (uint64_t c = 60; c < 64; ++c) placed->model.held.insert(c);
            s->placing = &placed->model;
        }
        Bytes root(40, 0);
        for (int i = 0; i < 4; ++i) api::PutLe64(root.data() + 8 * i, 60 + i);
        root[35] = 8;
        ASSERT_EQ(s->Open(root.data(), uint32_t(root.size()), false), api::OK);
        ASSERT_EQ(v->SetRootTable(0, s->table), api::OK);
        ASSERT_EQ(v->RequestCheckpoint(s->tr.get(), REFS_CHECKPOINT_WRITE), api::OK);
        ASSERT_EQ(v->Generation(), 1u);
    }
    struct Durable {
        uint64_t generation = 0;
        std::map<uint64_t, uint32_t> model, previous;   // previous: of generation - 1
    };
    // Random inserts and deletes in blocks, a third of them rolled back,
    // a checkpoint after every block (twice every third block); writes fail
    // from the failFrom-th after the first checkpoint. Answers the state of
    // the last checkpoint that succeeded.
    Durable Workload(testsupport::ImageDevice* d, int failFrom, size_t* writes, api::status_t* failure,
                     bool global = false) {
        Durable last;
        Volume v(this);
        Store* s = nullptr;
        Start(d, v, &s, global);
        if (!s || v->Generation() != 1) {
            ADD_FAILURE() << "no first checkpoint";
            return last;
        }
        last.generation = 1;
        std::map<uint64_t, std::map<uint64_t, uint32_t>> models{{1, {}}};   // by generation
        const size_t before = d->writes.size();
        if (failFrom >= 0) d->failFromWrite = int(before) + failFrom;
        std::mt19937_64 rng(1151);
        std::map<uint64_t, uint32_t> model;
        *failure = api::OK;
        for (int block = 0; block < 9 && !*failure; ++block) {
            std::map<uint64_t, uint32_t> next = model;
            CmsSavepoint* sp = s->tr->CreateSavepoint(false);
            EXPECT_TRUE(sp);
            for (int op = 0; op < 40; ++op) {
                const uint64_t key = rng() % 800;
                if (next.empty() || rng() % 100 < (block < 6 ? 80u : 25u)) {
                    const uint32_t length = 200 + uint32_t(rng() % 1500);
                    const Bytes k = refstest::U64(key), val = ValueFor(key, length);
                    EXPECT_EQ(s->table->Insert(s->tr.get(), {8, k.data(), length, val.data()}, 0, 0, nullptr, nullptr),
                              api::OK);
                    next.emplace(key, length);
                } else {
                    auto it = next.lower_bound(key);
                    if (it == next.end()) it = next.begin();
                    const Bytes k = refstest::U64(it->first);
                    EXPECT_EQ(s->table->Delete(s->tr.get(), {8, k.data(), 0, nullptr}, 0), api::OK);
                    next.erase(it);
                }
            }
            if (block % 3 == 1) {
                EXPECT_EQ(s->tr->RollbackToSavepoint(sp), api::OK);
                // Copies the rollback dropped gave their places back through
                // the allocator's own records: the model learns it there.
                if (global) placed->Resync(s->tr.get());
            } else {
                s->tr->ReleaseSavepoint(sp);
                model = std::move(next);
            }
            EXPECT_EQ(s->tr->Commit(), api::OK);
            const uint32_t flags = block % 3 == 2 ? REFS_CHECKPOINT_WRITE | REFS_CHECKPOINT_TWICE : REFS_CHECKPOINT_WRITE;
            const uint64_t generation = v->Generation();
            *failure = v->RequestCheckpoint(s->tr.get(), flags);
            if (*failure) {
                // Only whole checkpoints count: a first of two that landed is the last one.
                if (v->Generation() > generation) last = {v->Generation(), model, {}};
                for (uint64_t g = generation + 1; g <= v->Generation(); ++g) models[g] = model;
                break;
            }
            EXPECT_EQ(v->Generation(), generation + (flags & REFS_CHECKPOINT_TWICE ? 2 : 1));
            for (uint64_t g = generation + 1; g <= v->Generation(); ++g) models[g] = model;
            last = {v->Generation(), model, {}};
        }
        if (models.count(last.generation - 1)) last.previous = models[last.generation - 1];
        *writes = d->writes.size() - before;
        EXPECT_EQ(s->host.faults, 0u);   // no place given back twice or split
        reused = s->host.reused;
        if (global) {
            EXPECT_EQ(placed->model.faults, 0u);
            EXPECT_EQ(placed->product.LostRuns(), 0u);
            reused = placed->model.reused;
        }
        if (*failure) {
            // The volume now refuses writes: nothing more reaches the device.
            EXPECT_TRUE(v->RefusesWrites());
            const size_t seen = d->writes.size();
            EXPECT_EQ(v->RequestCheckpoint(s->tr.get(), REFS_CHECKPOINT_WRITE), REFS_VOLUME_FAILED);
            EXPECT_EQ(d->writes.size(), seen);
        }
        stores.clear();
        placed.reset();
        return last;
    }
    // Reads the volume afresh, read-only: the chosen checkpoint is the last
    // complete one, every row of its model is found, and the walk of the
    // tree read from the device alone is clean with the root's counts.
    // Then the newest checkpoint is damaged: the one before it must open as
    // whole, so no place it names was placed again while it was the fallback.
    void Verify(testsupport::ImageDevice* d, const Durable& want) {
        d->failFromWrite = -1;
        ASSERT_NO_FATAL_FAILURE(VerifyState(d, want.generation, want.model));
        if (want.generation < 2) return;
        Volume v(this);
        ASSERT_EQ(v->Attach(d), api::OK);
        v->SetReadOnly(true);
        ASSERT_EQ(v->ReadSuperblock(), api::OK);
        bool damaged = false;
        for (uint32_t slot = 0; slot < 2; ++slot) {
            const uint64_t at = v->Slot(slot).cluster * 4096;
            Bytes b = Read(d, at, 4096);
            if (api::GetLe64(b.data(), 16) != want.generation) continue;
            b[1000] ^= 0x40;   // inside the root references, under the checksum
            Write(d, at, b);
            damaged = true;
        }
        ASSERT_TRUE(damaged);
        ASSERT_NO_FATAL_FAILURE(VerifyState(d, want.generation - 1, want.previous));
    }
    void VerifyState(testsupport::ImageDevice* d, uint64_t generation, const std::map<uint64_t, uint32_t>& model) {
        const Durable want{generation, model, {}};
        Volume v(this);
        ASSERT_NO_FATAL_FAILURE(ReadBack(d, v));
        ASSERT_EQ(v->Generation(), want.generation);
        const uint8_t* block = v->CheckpointBlock();
        const uint8_t* reference = block + api::GetLe32(block, 148);
        const uint32_t length = 40 + api::GetLe32(reference, 36);
        ASSERT_LE(length, REFS_BLOCK_REFERENCE_BYTES);
        Store* s = NewStore(v.fs);
        ASSERT_EQ(s->Open(reference, length, true), api::OK);
        CmsRowBuffer* out = s->tr->AllocRowBuffer();
        for (const auto& [k, len] : want.model) {
            const Bytes key = refstest::U64(k);
            ASSERT_EQ(s->table->Find(s->tr.get(), {8, key.data(), 0, nullptr}, out, 0, nullptr), api::OK) << k;
            ASSERT_EQ(Bytes(out->View().value, out->View().value + out->View().valueLength), ValueFor(k, len));
        }
        s->tr->FreeRowBuffer(out);
        std::map<uint64_t, Bytes> read;
        const refstest::Walked w = refstest::WalkTree(
            [&](uint64_t cluster) -> const uint8_t* {
                Bytes& b = read[cluster];
                if (b.empty()) b = Read(d, cluster * 4096, 16384);
                return b.data();
            },
            api::GetLe64(reference),
            [](const Bytes& a, const Bytes& b) { return api::GetLe64(a.data()) < api::GetLe64(b.data()); });
        EXPECT_EQ(w.fault, "");
        ASSERT_EQ(w.keys.size(), want.model.size());
        size_t i = 0;
        for (const auto& kv : want.model) EXPECT_EQ(api::GetLe64(w.keys[i++].data()), kv.first);
        EXPECT_EQ(s->table->RowCount(), want.model.size());
        EXPECT_EQ(s->table->NodeCount(), w.nodes);
        EXPECT_EQ(s->table->Height(), w.height);
        stores.clear();
    }
    // Counts every cluster the product host hands out and takes back.
    struct PlaceModel final : CmsNodeHost {
        explicit PlaceModel(CmsNodeHost* inner) : inner(inner) {}
        api::status_t MarkDirty(CmsTrCtx* tr, void* t) override { return inner->MarkDirty(tr, t); }
        api::status_t AllocateRuns(CmsTrCtx* tr, void* t, RefsNodeRun runs[3], uint32_t* count) override {
            const api::status_t st = inner->AllocateRuns(tr, t, runs, count);
            for (uint32_t r = 0; !st && r < *count; ++r)
                for (uint64_t c = runs[r].start; c < runs[r].start + runs[r].count; ++c) {
                    if (c < window.start || c >= window.start + window.length) ++faults;
                    for (const RefsRange& f : fresh)
                        if (c >= f.start && c < f.start + f.length) ++faults;
                    if (!held.insert(c).second) ++faults;
                    if (given.erase(c)) ++reused;
                }
            return st;
        }
        api::status_t Translate(CmsTrCtx* tr, void* t, RefsNodeLocation* where) override {
            return inner->Translate(tr, t, where);
        }
        void FreeRuns(CmsTrCtx* tr, void* t, const RefsNodeRun* runs, uint32_t count) override {
            const std::set<uint64_t> named = onDisk ? onDisk() : std::set<uint64_t>{};
            for (uint32_t r = 0; r < count; ++r)
                for (uint64_t c = runs[r].start; c < runs[r].start + runs[r].count; ++c) {
                    if (!held.erase(c)) ++faults;
                    if (named.count(c)) ++namedOnDisk;
                    if (!named.empty()) ++checkedOnDisk;
                    given.insert(c);
                }
            inner->FreeRuns(tr, t, runs, count);
        }
        CmsNodeHost* inner;
        RefsRange fresh[REFS_FRESH_RUNS] = {};
        RefsRange window{};   // the only free clusters
        std::set<uint64_t> held, given;
        uint32_t faults = 0, reused = 0;
        // The clusters of the nodes the newest checkpoint on disk reaches;
        // none of them may be given back.
        std::function<std::set<uint64_t>()> onDisk;
        uint32_t namedOnDisk = 0, checkedOnDisk = 0;
    };
    // The clusters of every node of the object table's tree the newest
    // checkpoint on the device names (none before a first checkpoint).
    std::set<uint64_t> ReachableOnDisk(testsupport::ImageDevice* d) {
        std::set<uint64_t> clusters;
        Volume r(this);
        if (r->Attach(d) || (r->SetReadOnly(true), r->ReadSuperblock())) {
            ADD_FAILURE() << "no superblock";
            return clusters;
        }
        if (r->ReadCheckpoint()) return clusters;   // only the zeroed slots of a new volume
        const uint8_t* block = r->CheckpointBlock();
        const uint8_t* reference = block + api::GetLe32(block, 148);
        std::map<uint64_t, Bytes> read;
        const refstest::Walked w = refstest::WalkTree(
            [&](uint64_t cluster) -> const uint8_t* {
                for (uint64_t c = cluster; c < cluster + 4; ++c) clusters.insert(c);
                Bytes& b = read[cluster];
                if (b.empty()) b = Read(d, cluster * 4096, 16384);
                return b.data();
            },
            api::GetLe64(reference),
            [](const Bytes& a, const Bytes& b) { return api::GetLe64(a.data()) < api::GetLe64(b.data()); });
        EXPECT_EQ(w.fault, "");
        return clusters;
    }
    // The global allocator over a new volume (its superblocks laid), free
    // but for the runs a new volume holds and past a window after the first
    // tables (80 nodes unless asked), so that the search comes round to
    // places given back.
    struct Places {
        Places(RefsCheckpointWrite* t, CFileSystemRefs* fs, CmsTrCtx* tr, uint64_t windowClusters = 320)
            : candidates(&t->mm, CmsRangeTable::kLinear) {
            auto check = [&](api::status_t st) {
                EXPECT_EQ(st, api::OK);
                ok = ok && !st;
            };
            av.clusters = fs->ClusterCount();
            av.mergeCandidates = &candidates;
            regions = refstest::NewRegionTable(&t->mm);
            g = CmsReferenced::New<CmsGlobalAllocator>(&t->mm, &av, uint32_t(0x4000000u >> 12), 1u);
            check(g->Open(tr, regions, 33, true));
            g->SetCacheInUse(false);
            check(g->CreateRegion(tr, {0, av.clusters}, REFS_REGION_NO_BITMAP, 0, nullptr));
            g->SetCacheInUse(true);
            fs->FreshRuns(fresh);
            uint64_t marked = 0;
            for (const RefsRange& r : fresh) check(g->MarkRange(tr, r, true, true, &marked));
            window = {fresh[1].start + fresh[1].length, windowClusters};
            const uint64_t from = window.start + window.length;
            check(g->MarkRange(tr, {from, av.clusters - from}, true, true, &marked));
            check(tr->Commit());
        }
        ~Places() {
            g->Release();
            regions->Release();
        }
        void Bound(PlaceModel* model) const {
            std::copy(std::begin(fresh), std::end(fresh), model->fresh);
            model->window = window;
        }
        bool Used(CmsTrCtx* tr, uint64_t c) {
            bool used = false;
            EXPECT_EQ(g->IsAllocated(tr, {c, 1}, &used), api::OK);
            return used;
        }
        RefsAllocVolume av;
        CmsRangeTable candidates;
        CmsTable* regions = nullptr;
        CmsGlobalAllocator* g = nullptr;
        RefsRange fresh[REFS_FRESH_RUNS] = {};
        RefsRange window{};
        bool ok = true;   // made as asked
    };
    // A new table placing its nodes through `host`: its root node's place
    // from the host, as any node's, kept as the object table's root.
    void NewTable(Volume& v, Store* s, CmsNodeHost* host) {
        s->placing = host;
        RefsNodeRun placed[3] = {};
        uint32_t runCount = 0;
        ASSERT_EQ(host->AllocateRuns(s->tr.get(), nullptr, placed, &runCount), api::OK);
        Bytes root(40, 0);
        uint32_t a = 0;
        for (uint32_t r = 0; r < runCount; ++r)
            for (uint64_t c = 0; c < placed[r].count && a < 4; ++c) api::PutLe64(root.data() + 8 * a++, placed[r].start + c);
        ASSERT_EQ(a, 4u);
        root[35] = 8;
        ASSERT_EQ(s->Open(root.data(), uint32_t(root.size()), false), api::OK);
        ASSERT_EQ(v->SetRootTable(0, s->table), api::OK);
    }
    // The volume's node host over such an allocator, every place checked by
    // the model; a window of 60 nodes, room for the workload's tree and the
    // places the checkpoints hold, small enough that given-back places are
    // placed again.
    struct GlobalPlacing {
        GlobalPlacing(RefsCheckpointWrite* t, CFileSystemRefs* fs, CmsTrCtx* tr)
            : places(t, fs, tr, 240), product(places.g, nullptr, places.av.clusters, 4, 0), model(&product) {
            places.Bound(&model);
        }
        // Places held in the model that the allocator has free again.
        void Resync(CmsTrCtx* tr) {
            for (auto it = model.held.begin(); it != model.held.end();)
                if (!places.Used(tr, *it)) {
                    model.given.insert(*it);
                    it = model.held.erase(it);
                } else {
                    ++it;
                }
        }
        Places places;
        CmsVolumeNodeHost product;
        PlaceModel model;
    };
    void TearDown() override {
        stores.clear();
        placed.reset();
        RefsVolume::TearDown();
    }
    std::vector<std::unique_ptr<Store>> stores;
    std::unique_ptr<GlobalPlacing> placed;
    uint32_t reused = 0;   // places the last workload placed again
};

// A power cut at every write of a workload across splits and merges,
// checkpointed after every block, the places of moved nodes given back and
// placed again: a fresh read opens the last complete checkpoint and its tree
// agrees with the model of that moment.
TEST_F(RefsCheckpointWrite, PowerCutAtAnyWriteOpensTheLastCompleteCheckpoint) {
    // The test host, then the volume's node host over a global allocator.
    for (const bool global : {false, true}) {
        SCOPED_TRACE(global ? "volume node host" : "test host");
        size_t writes = 0;
        api::status_t failure = api::OK;
        testsupport::ImageDevice* whole = Formatted(kVolumeBytes, 4096);
        const Durable all = Workload(whole, -1, &writes, &failure, global);
        ASSERT_EQ(failure, api::OK);
        ASSERT_GT(all.generation, 9u);
        EXPECT_GT(reused, 20u);   // old places come back into use
        ASSERT_NO_FATAL_FAILURE(Verify(whole, all));
        ASSERT_GT(writes, 20u);
        const size_t runs = testsupport::Entries(writes, 10);
        std::set<uint64_t> generations;   // the cuts land all through the workload
        for (size_t r = 0; r < runs; ++r) {
            const size_t k = r * writes / runs;
            SCOPED_TRACE(k);
            testsupport::ImageDevice* d = Formatted(kVolumeBytes, 4096);
            size_t seen = 0;
            const Durable last = Workload(d, int(k), &seen, &failure, global);
            EXPECT_NE(failure, api::OK);
            ASSERT_NO_FATAL_FAILURE(Verify(d, last));
            generations.insert(last.generation);
            images.recorders.pop_back();   // its image is done with
            images.disks.pop_back();
        }
        EXPECT_GE(generations.size(), std::min<size_t>(runs / 2, 8));
    }
}

// A table of a new volume placing its nodes through the volume's node host
// over the global allocator: the allocator starts with the runs a new volume
// holds, the table grows and shrinks through splits and merges with a
// checkpoint after every block, and every cluster handed out is checked
// against a per-cluster model (never handed out while held, never inside
// the held runs, given back only when held and never while the newest
// checkpoint on disk reaches it). Old places come back into use, and a fresh
// read-only read of the last checkpoint finds every row and walks clean.
TEST_F(RefsCheckpointWrite, VolumeNodeHostPlacesFromTheGlobalAllocator) {
    testsupport::ImageDevice* d = Disk(kVolumeBytes, Boot(kVolumeBytes, 4096));
    Durable last;
    {
        Volume v(this);
        ASSERT_EQ(v->Attach(d), api::OK);
        ASSERT_EQ(v->WriteFormatSuperblocks(kGuid), api::OK);
        ASSERT_EQ(v->LayFreshCheckpoint(), api::OK);
        Store* s = NewStore(v.fs);
        Places p(this, v.fs, s->tr.get());
        ASSERT_TRUE(p.ok);
        CmsVolumeNodeHost product(p.g, nullptr, p.av.clusters, 4, 0);
        PlaceModel model(&product);
        p.Bound(&model);
        model.onDisk = [&] { return ReachableOnDisk(d); };
        ASSERT_NO_FATAL_FAILURE(NewTable(v, s, &model));
        std::mt19937_64 rng(1192);
        std::map<uint64_t, uint32_t> rows;
        uint64_t tallest = 0, most = 0;
        for (int block = 0; block < 8; ++block) {
            for (int op = 0; op < 60; ++op) {
                const uint64_t key = rng() % 900;
                if (rows.empty() || rng() % 100 < (block < 5 ? 85u : 15u)) {
                    const uint32_t length = 200 + uint32_t(rng() % 1500);
                    const Bytes k = refstest::U64(key), val = ValueFor(key, length);
                    ASSERT_EQ(s->table->Insert(s->tr.get(), {8, k.data(), length, val.data()}, 0, 0, nullptr, nullptr),
                              api::OK);
                    rows.emplace(key, length);
                } else {
                    auto it = rows.lower_bound(key);
                    if (it == rows.end()) it = rows.begin();
                    const Bytes k = refstest::U64(it->first);
                    ASSERT_EQ(s->table->Delete(s->tr.get(), {8, k.data(), 0, nullptr}, 0), api::OK);
                    rows.erase(it);
                }
            }
            ASSERT_EQ(s->tr->Commit(), api::OK);
            ASSERT_EQ(v->RequestCheckpoint(s->tr.get(), REFS_CHECKPOINT_WRITE), api::OK);
            ASSERT_EQ(s->tr->Commit(), api::OK);
            tallest = std::max<uint64_t>(tallest, s->table->Height());
            most = std::max<uint64_t>(most, s->table->NodeCount());
        }
        EXPECT_GE(tallest, 1u);   // splits made an inner level
        EXPECT_GE(most, 12u);
        EXPECT_LT(s->table->NodeCount(), most / 2);   // merges took most of them back
        EXPECT_EQ(model.faults, 0u);
        EXPECT_EQ(model.namedOnDisk, 0u);
        EXPECT_GT(model.checkedOnDisk, 0u);
        EXPECT_EQ(product.LostRuns(), 0u);
        EXPECT_GT(model.reused, 0u);   // given-back places placed again
        // The allocator agrees with the model: held clusters used, given
        // back ones free.
        for (const uint64_t c : model.held) {
            bool used = false;
            ASSERT_EQ(p.g->IsAllocated(s->tr.get(), {c, 1}, &used), api::OK);
            EXPECT_TRUE(used) << c;
        }
        for (const uint64_t c : model.given) {
            bool used = true;
            ASSERT_EQ(p.g->IsAllocated(s->tr.get(), {c, 1}, &used), api::OK);
            EXPECT_FALSE(used) << c;
        }
        last = {v->Generation(), rows, {}};
        EXPECT_EQ(last.generation, 8u);
        ASSERT_EQ(v->SetRootTable(0, nullptr), api::OK);
        stores.clear();
    }
    ASSERT_NO_FATAL_FAILURE(VerifyState(d, last.generation, last.model));
}

// Places a checkpoint gives back are given back for good: the caller's
// transaction rolled back after the checkpoint still finds them free.
TEST_F(RefsCheckpointWrite, PlacesGivenBackStayFreeAfterARollback) {
    testsupport::ImageDevice* d = Disk(kVolumeBytes, Boot(kVolumeBytes, 4096));
    Volume v(this);
    ASSERT_EQ(v->Attach(d), api::OK);
    ASSERT_EQ(v->WriteFormatSuperblocks(kGuid), api::OK);
    ASSERT_EQ(v->LayFreshCheckpoint(), api::OK);
    Store* s = NewStore(v.fs);
    Places p(this, v.fs, s->tr.get());
    ASSERT_TRUE(p.ok);
    CmsVolumeNodeHost product(p.g, nullptr, p.av.clusters, 4, 0);
    PlaceModel model(&product);
    p.Bound(&model);
    ASSERT_NO_FATAL_FAILURE(NewTable(v, s, &model));
    // The first write-back places the new nodes; every later one moves what
    // changed, and the checkpoint after gives back what the one before held.
    for (uint64_t round = 0; round < 3; ++round) {
        for (uint64_t key = 0; key < 40; ++key) {
            const Bytes k = refstest::U64(key * 2 + round), val = ValueFor(key, 900);
            ASSERT_EQ(s->table->Insert(s->tr.get(), {8, k.data(), 900, val.data()}, 0, 0, nullptr, nullptr), api::OK);
        }
        ASSERT_EQ(s->tr->Commit(), api::OK);
        ASSERT_EQ(v->RequestCheckpoint(s->tr.get(), REFS_CHECKPOINT_WRITE), api::OK);
    }
    ASSERT_FALSE(model.given.empty());
    ASSERT_EQ(s->tr->Rollback(nullptr), api::OK);
    for (const uint64_t c : model.given) EXPECT_FALSE(p.Used(s->tr.get(), c)) << c;
    EXPECT_EQ(model.faults, 0u);
    EXPECT_EQ(product.LostRuns(), 0u);
    ASSERT_EQ(v->SetRootTable(0, nullptr), api::OK);
    stores.clear();
}

// The writer's flags: 0x11 writes two checkpoints, one into each slot, each
// under the next generation; a checkpoint with nothing changed is still
// written; a final flush writes no block and leaves the volume refusing
// writes; a read-only volume writes nothing.
TEST_F(RefsCheckpointWrite, RequestsAndTheirWrites) {
    testsupport::ImageDevice* d = Formatted(kVolumeBytes, 4096);
    Volume v(this);
    Store* s = nullptr;
    ASSERT_NO_FATAL_FAILURE(Start(d, v, &s));
    const uint64_t slot0 = v->Slot(0).cluster, slot1 = v->Slot(1).cluster;
    EXPECT_EQ(v->NextSlot(), 1u);
    const Bytes k = refstest::U64(5), val = ValueFor(5, 300);
    ASSERT_EQ(s->table->Insert(s->tr.get(), {8, k.data(), 300, val.data()}, 0, 0, nullptr, nullptr), api::OK);
    ASSERT_EQ(s->tr->Commit(), api::OK);
    d->writes.clear();
    ASSERT_EQ(v->RequestCheckpoint(s->tr.get(), REFS_CHECKPOINT_WRITE | REFS_CHECKPOINT_TWICE), api::OK);
    EXPECT_EQ(v->Generation(), 3u);
    // The moved root, then slot 1, then slot 0 (nothing changed the second time).
    ASSERT_GE(d->writes.size(), 3u);
    EXPECT_EQ(d->writes[d->writes.size() - 2], std::make_pair(slot1 * 4096, uint64_t{4096}));
    EXPECT_EQ(d->writes.back(), std::make_pair(slot0 * 4096, uint64_t{4096}));
    Bytes named[2];
    for (const uint64_t slot : {slot0, slot1}) {
        Bytes b = Read(d, slot * 4096, 4096);
        EXPECT_EQ(v->ChecksumBlock(b.data(), 4096, slot, api::GetLe32(b.data(), 88), 104, true), api::OK);
        EXPECT_EQ(api::GetLe32(b.data(), 0), REFS_CHECKPOINT_SIGNATURE);
        EXPECT_EQ(api::GetLe64(b.data(), 16), slot == slot1 ? 2u : 3u);
        EXPECT_EQ(api::GetLe16(b.data(), 84), 3u);
        EXPECT_EQ(api::GetLe16(b.data(), 86), 1u);
        EXPECT_EQ(api::GetLe32(b.data(), 136), 0u);   // no blob
        EXPECT_EQ(api::GetLe32(b.data(), 144), REFS_CHECKPOINT_ROOTS);
        const uint8_t* root = b.data() + api::GetLe32(b.data(), 148);
        named[slot == slot1] = Bytes(root, root + REFS_BLOCK_REFERENCE_BYTES);
    }
    // Both name the same root, the one the table moved to.
    EXPECT_EQ(named[0], named[1]);
    EXPECT_GE(api::GetLe64(named[0].data()), kFirstNode);
    // Nothing changed: the block is still written, into the next slot.
    d->writes.clear();
    ASSERT_EQ(v->RequestCheckpoint(s->tr.get(), REFS_CHECKPOINT_WRITE), api::OK);
    EXPECT_EQ(d->writes, (Reads{{slot1 * 4096, 4096}}));
    // A final flush (0x2 without 0x1): no block, and the volume refuses writes.
    d->writes.clear();
    ASSERT_EQ(v->RequestCheckpoint(s->tr.get(), REFS_CHECKPOINT_RELEASE), api::OK);
    EXPECT_TRUE(d->writes.empty());
    EXPECT_TRUE(v->RefusesWrites());
    EXPECT_EQ(v->RequestCheckpoint(s->tr.get(), REFS_CHECKPOINT_WRITE | REFS_CHECKPOINT_TWICE), REFS_VOLUME_FAILED);
    EXPECT_TRUE(d->writes.empty());
    stores.clear();

    Volume r(this);
    ASSERT_NO_FATAL_FAILURE(ReadBack(d, r));
    EXPECT_EQ(r->Generation(), 4u);
    EXPECT_EQ(r->RequestCheckpoint(nullptr, REFS_CHECKPOINT_WRITE), api::OK);   // read-only: nothing
    EXPECT_TRUE(d->writes.empty());
}

// A checkpoint adopted with a blob is written again
// by the writer without the blob, the references in place, under the next
// generation, sealed with one CRC-32C (4 KiB clusters) or one CRC-64
// (64 KiB); a fresh read chooses it.
TEST_F(RefsVolume, WrittenCheckpointDropsTheBlobAndKeepsTheReferences) {
    struct Case {
        uint32_t clusterBytes;
        uint8_t type, bytes;
    };
    for (const Case& c : {Case{4096, 1, 4}, Case{65536, 2, 8}}) {
        SCOPED_TRACE(c.clusterBytes);
        testsupport::ImageDevice* d = Formatted(1024 * kMiB, c.clusterBytes);
        Bytes adopted;
        {
            Volume v(this);
            ASSERT_EQ(v->Attach(d), api::OK);
            ASSERT_EQ(v->ReadSuperblock(), api::OK);
            PutCheckpoint(d, v.fs, 0, 5, [](Bytes& b) {
                api::PutLe32(b.data() + 136, 3000);
                api::PutLe32(b.data() + 140, 16);
            });
        }
        Volume v(this);
        ASSERT_EQ(v->Attach(d), api::OK);
        ASSERT_EQ(v->ReadSuperblock(), api::OK);
        ASSERT_EQ(v->ReadCheckpoint(), api::OK);   // the adopted one goes to slot 1
        const uint64_t slot0 = v->Slot(0).cluster;
        d->writes.clear();
        ASSERT_EQ(v->RequestCheckpoint(nullptr, REFS_CHECKPOINT_WRITE), api::OK);
        EXPECT_EQ(d->writes, (Reads{{slot0 * c.clusterBytes, c.clusterBytes}}));
        EXPECT_EQ(v->Generation(), 6u);
        const Bytes b = Read(d, slot0 * c.clusterBytes, c.clusterBytes);
        const uint32_t desc = api::GetLe32(b.data(), 88);
        EXPECT_EQ(api::GetLe32(b.data(), 136), 0u);
        EXPECT_EQ(api::GetLe32(b.data(), 140), 0u);
        EXPECT_EQ(api::GetLe64(b.data(), 16), 6u);
        EXPECT_EQ(api::GetLe64(b.data(), 32), slot0);
        EXPECT_EQ(b[desc + 34], c.type);
        EXPECT_EQ(b[desc + 35], 8);
        EXPECT_EQ(api::GetLe32(b.data(), desc + 36), c.bytes);
        for (uint32_t i = 0; i < REFS_CHECKPOINT_ROOTS; ++i)
            EXPECT_EQ(api::GetLe64(b.data(), api::GetLe32(b.data(), 148 + 4 * i)), 1000u + i);
        Volume r(this);
        ASSERT_NO_FATAL_FAILURE(ReadBack(d, r));
        EXPECT_EQ(r->Generation(), 6u);
        EXPECT_EQ(r->NextSlot(), 1u);
    }
}

// The last generation cannot be followed: a checkpoint after it would sort
// behind the older one, so the writer refuses and writes no block.
TEST_F(RefsVolume, CheckpointAfterTheLastGenerationIsRefused) {
    testsupport::ImageDevice* d = Formatted(1024 * kMiB, 4096);
    Volume v(this);
    ASSERT_EQ(v->Attach(d), api::OK);
    ASSERT_EQ(v->ReadSuperblock(), api::OK);
    PutCheckpoint(d, v.fs, 0, UINT64_MAX);
    ASSERT_EQ(v->ReadCheckpoint(), api::OK);
    d->writes.clear();
    EXPECT_EQ(v->RequestCheckpoint(nullptr, REFS_CHECKPOINT_WRITE), REFS_DISK_CORRUPT);
    EXPECT_TRUE(d->writes.empty());
    EXPECT_EQ(v->Generation(), UINT64_MAX);
    EXPECT_TRUE(v->RefusesWrites());
}

// The writer refuses to write a block before a checkpoint was adopted and
// while the volume refuses writes (the failed mark or the state flag), and
// a block that fails to land leaves the adopted block in memory unchanged.
TEST_F(RefsVolume, CheckpointWriterRefusesAndKeepsTheAdoptedBlock) {
    enum class Way { NotAdopted, RefuseState, FailedBlockWrite };
    for (const Way way : {Way::NotAdopted, Way::RefuseState, Way::FailedBlockWrite}) {
        SCOPED_TRACE(int(way));
        testsupport::ImageDevice* d = Formatted(1024 * kMiB, 4096);
        Volume v(this);
        ASSERT_EQ(v->Attach(d), api::OK);
        ASSERT_EQ(v->ReadSuperblock(), api::OK);
        if (way != Way::NotAdopted) {
            PutCheckpoint(d, v.fs, 0, 7);
            ASSERT_EQ(v->ReadCheckpoint(), api::OK);
        }
        if (way == Way::RefuseState) v->Io()->state |= REFS_VOLUME_REFUSES_WRITES;
        const Bytes before(v->CheckpointBlock(), v->CheckpointBlock() + 4096);
        const uint64_t generation = v->Generation();
        const uint32_t next = v->NextSlot();
        d->writes.clear();
        if (way == Way::FailedBlockWrite) {
            d->failFromWrite = 0;
            EXPECT_EQ(v->RequestCheckpoint(nullptr, REFS_CHECKPOINT_WRITE), api::ERR_WRITE);
            EXPECT_EQ(d->writes.size(), 1u);   // the block, refused
            EXPECT_TRUE(v->RefusesWrites());
            d->failFromWrite = -1;
            d->writes.clear();
        } else {
            EXPECT_EQ(v->RequestCheckpoint(nullptr, REFS_CHECKPOINT_WRITE), REFS_VOLUME_FAILED);
        }
        // Refused from now on, with nothing written.
        EXPECT_EQ(v->RequestCheckpoint(nullptr, REFS_CHECKPOINT_WRITE | REFS_CHECKPOINT_TWICE), REFS_VOLUME_FAILED);
        EXPECT_TRUE(d->writes.empty());
        EXPECT_EQ(Bytes(v->CheckpointBlock(), v->CheckpointBlock() + 4096), before);
        EXPECT_EQ(v->Generation(), generation);
        EXPECT_EQ(v->NextSlot(), next);
    }
}

// A volume refusing writes writes nothing back, whatever it is asked: the
// clean-up request of a refused log replay and a final release leave the
// device as it is, the table's change kept in memory only.
TEST_F(RefsCheckpointWrite, RefusingVolumeWritesNothingBack) {
    testsupport::ImageDevice* d = Formatted(kVolumeBytes, 4096);
    Volume v(this);
    Store* s = nullptr;
    ASSERT_NO_FATAL_FAILURE(Start(d, v, &s));
    const Bytes k = refstest::U64(5), val = ValueFor(5, 300);
    ASSERT_EQ(s->table->Insert(s->tr.get(), {8, k.data(), 300, val.data()}, 0, 0, nullptr, nullptr), api::OK);
    ASSERT_EQ(s->tr->Commit(), api::OK);
    v->Io()->state |= REFS_VOLUME_REFUSES_WRITES;
    const Bytes before = d->Memory();
    d->writes.clear();
    EXPECT_EQ(v->RequestCheckpoint(s->tr.get(), REFS_CHECKPOINT_CLEANUP_READONLY), REFS_DEVICE_DATA_ERROR);
    CmsRowBuffer* out = s->tr->AllocRowBuffer();
    ASSERT_NE(out, nullptr);
    EXPECT_EQ(s->table->Find(s->tr.get(), {8, k.data(), 0, nullptr}, out, 0, nullptr), api::OK) << "kept in memory";
    s->tr->FreeRowBuffer(out);
    EXPECT_EQ(v->RequestCheckpoint(s->tr.get(), REFS_CHECKPOINT_RELEASE), api::OK);
    EXPECT_TRUE(d->writes.empty());
    EXPECT_TRUE(d->Memory() == before);
    stores.clear();
}

// Every place the host handed out is in the tree, waiting to be given back
// (moved since the last checkpoint or held by it) or given back: places of
// nodes that merges, emptied nodes and the root's collapse took out of the
// tree come back like those of moved nodes, and none twice.
TEST_F(RefsCheckpointWrite, PlacesOfRemovedNodesComeBack) {
    testsupport::ImageDevice* d = Formatted(kVolumeBytes, 4096);
    Volume v(this);
    Store* s = nullptr;
    ASSERT_NO_FATAL_FAILURE(Start(d, v, &s));
    CmsBPlusTable* t = s->table;
    // The host's places from kFirstNode on, and the first root's (60); the
    // node count leaves the root out.
    auto check = [&](const char* when) {
        SCOPED_TRACE(when);
        const uint64_t handedOut = (s->host.next - kFirstNode) / 4 + 1;
        EXPECT_EQ(s->host.freed.size() + t->HeldPlaces() + t->MovedPlaces() + t->NodeCount() + 1, handedOut);
        EXPECT_EQ(s->host.faults, 0u);
    };
    std::map<uint64_t, uint32_t> model;
    ASSERT_NO_FATAL_FAILURE(Fill(s, 240, 600, &model));
    ASSERT_GE(t->Height(), 1);
    ASSERT_EQ(v->RequestCheckpoint(s->tr.get(), REFS_CHECKPOINT_WRITE), api::OK);
    check("filled");
    const uint64_t nodes = t->NodeCount();
    // Down to a few rows in blocks, one of them rolled back: nodes leave.
    for (int block = 0; block < 8; ++block) {
        CmsSavepoint* sp = s->tr->CreateSavepoint(false);
        ASSERT_TRUE(sp);
        auto next = model;
        for (int i = 0; i < 40 && next.size() > 1; ++i) {
            auto it = next.begin();
            std::advance(it, (i * 7) % next.size());
            const Bytes key = refstest::U64(it->first);
            ASSERT_EQ(t->Delete(s->tr.get(), {8, key.data(), 0, nullptr}, 0), api::OK);
            next.erase(it);
        }
        if (block == 2) {
            ASSERT_EQ(s->tr->RollbackToSavepoint(sp), api::OK);
        } else {
            s->tr->ReleaseSavepoint(sp);
            model = std::move(next);
        }
        ASSERT_EQ(s->tr->Commit(), api::OK);
        ASSERT_EQ(v->RequestCheckpoint(s->tr.get(), REFS_CHECKPOINT_WRITE), api::OK);
        check("after a block");
    }
    EXPECT_LT(t->NodeCount(), nodes);
    EXPECT_EQ(t->Height(), 0);   // collapsed into the root
    // Two more checkpoints: nothing is held any longer.
    ASSERT_EQ(v->RequestCheckpoint(s->tr.get(), REFS_CHECKPOINT_WRITE | REFS_CHECKPOINT_TWICE), api::OK);
    check("settled");
    EXPECT_EQ(t->HeldPlaces() + t->MovedPlaces(), 0u);
    const uint64_t generation = v->Generation();
    stores.clear();
    ASSERT_NO_FATAL_FAILURE(VerifyState(d, generation, model));
}

// A write-back that changes a table written before it: the first root
// records every place its host hands out for the second root (as an
// allocator's rows would), and the second root's queued merges take new
// places while it is written back. The block must name the first root with
// those rows: read again from the device, it records every place handed
// out before the checkpoint.
TEST_F(RefsCheckpointWrite, ChangesOfAWriteBackToAnEarlierRootReachTheBlock) {
    testsupport::ImageDevice* d = Formatted(kVolumeBytes, 4096);
    Volume v(this);
    Store* s = nullptr;
    ASSERT_NO_FATAL_FAILURE(Start(d, v, &s));
    // The first root: the book of places, placing its own nodes apart.
    Bytes bookRoot(40, 0);
    for (int i = 0; i < 4; ++i) api::PutLe64(bookRoot.data() + 8 * i, 80 + i);
    bookRoot[35] = 8;
    s->otherHost.next = 9000;
    ASSERT_EQ(s->Open(bookRoot.data(), uint32_t(bookRoot.size()), false, true), api::OK);
    struct Book final : CmsNodeHost {
        api::status_t MarkDirty(CmsTrCtx* tr, void* t) override { return inner->MarkDirty(tr, t); }
        api::status_t AllocateRuns(CmsTrCtx* tr, void* t, RefsNodeRun runs[3], uint32_t* count) override {
            api::status_t st = inner->AllocateRuns(tr, t, runs, count);
            for (uint32_t i = 0; !st && i < *count; ++i) {
                const Bytes key = refstest::U64(runs[i].start);
                st = book->Insert(tr, {8, key.data(), 8, key.data()}, 0, 0, nullptr, nullptr);
                placed.insert(runs[i].start);
            }
            return st;
        }
        api::status_t Translate(CmsTrCtx* tr, void* t, RefsNodeLocation* where) override {
            return inner->Translate(tr, t, where);
        }
        void FreeRuns(CmsTrCtx* tr, void* t, const RefsNodeRun* runs, uint32_t count) override {
            inner->FreeRuns(tr, t, runs, count);
        }
        CmsNodeHost* inner = nullptr;
        CmsBPlusTable* book = nullptr;
        std::set<uint64_t> placed;
    } book;
    book.inner = &s->host;
    book.book = s->other;
    s->host.reuse = false;
    // The second root places through the book from now on, its root moved
    // to index 1 behind the book.
    const Bytes moved(v->CheckpointBlock() + api::GetLe32(v->CheckpointBlock(), 148),
                      v->CheckpointBlock() + api::GetLe32(v->CheckpointBlock(), 148) + 48);
    s->table->ReleaseCachedNodes(s->tr.get());
    s->table->UnlistAll();
    s->table->Release();
    s->placing = &book;
    ASSERT_EQ(s->Open(moved.data(), 40 + api::GetLe32(moved.data(), 36), true), api::OK);
    ASSERT_EQ(v->SetRootTable(0, s->other), api::OK);
    ASSERT_EQ(v->SetRootTable(1, s->table), api::OK);
    std::map<uint64_t, uint32_t> model;
    ASSERT_NO_FATAL_FAILURE(Fill(s, 240, 600, &model));
    ASSERT_EQ(v->RequestCheckpoint(s->tr.get(), REFS_CHECKPOINT_WRITE), api::OK);
    // Deletes queue underfull leaves; their merges at the write-back place copies.
    for (uint64_t k = 0; k < 240; k += 3) {
        if (k % 60 < 45) {
            const Bytes key = refstest::U64(k);
            ASSERT_EQ(s->table->Delete(s->tr.get(), {8, key.data(), 0, nullptr}, 0), api::OK);
        }
    }
    ASSERT_EQ(s->tr->Commit(), api::OK);
    const size_t before = book.placed.size();
    ASSERT_EQ(v->RequestCheckpoint(s->tr.get(), REFS_CHECKPOINT_WRITE), api::OK);
    ASSERT_GT(book.placed.size(), before);   // the write-back placed nodes
    const std::set<uint64_t> placed = book.placed;
    const uint64_t generation = v->Generation();
    stores.clear();

    // The book as the newest block names it.
    Volume again(this);
    ASSERT_NO_FATAL_FAILURE(ReadBack(d, again));
    ASSERT_EQ(again->Generation(), generation);
    const uint8_t* block = again->CheckpointBlock();
    const uint8_t* reference = block + api::GetLe32(block, 148);
    Store* r = NewStore(again.fs);
    ASSERT_EQ(r->Open(reference, 40 + api::GetLe32(reference, 36), true, true), api::OK);
    EXPECT_EQ(r->other->RowCount(), placed.size());
    CmsRowBuffer* out = r->tr->AllocRowBuffer();
    for (const uint64_t start : placed) {
        const Bytes key = refstest::U64(start);
        EXPECT_EQ(r->other->Find(r->tr.get(), {8, key.data(), 0, nullptr}, out, 0, nullptr), api::OK) << start;
    }
    r->tr->FreeRowBuffer(out);
    stores.clear();
}

// A table whose root lives in row 42 of the checkpoint's root table: the
// writer writes it back before its parent, so the block names a parent
// whose row leads to the table as changed; read again from the device alone
// it holds every row. The places its write-backs moved come back through
// the parent: settled, none is noted any more and none of its live nodes
// was given back.
TEST_F(RefsCheckpointWrite, TableKeptInARowIsWrittenWithItsParent) {
    testsupport::ImageDevice* d = Formatted(kVolumeBytes, 4096);
    Volume v(this);
    Store* s = nullptr;
    ASSERT_NO_FATAL_FAILURE(Start(d, v, &s));
    const Bytes rowKey = refstest::U64(42);
    CmsBPlusTable* e = s->OpenInRow(rowKey, &s->host, false);
    std::map<uint64_t, uint32_t> model;
    auto put = [&](uint64_t k, uint32_t length) {
        ASSERT_NO_FATAL_FAILURE(Put(s, e, k, length));
        model[k] = length;
    };
    for (uint64_t k = 0; k < 120; ++k) ASSERT_NO_FATAL_FAILURE(put(k, 300));
    ASSERT_EQ(e->Height(), 1);
    ASSERT_EQ(s->tr->Commit(), api::OK);
    // After each checkpoint: the places of the table's leaves as the row
    // names them now, and as it named them at the checkpoint before (the
    // other slot): none of either may have been given back.
    std::set<uint64_t> previous;
    auto written = [&](const char* when) {
        SCOPED_TRACE(when);
        ASSERT_EQ(v->RequestCheckpoint(s->tr.get(), REFS_CHECKPOINT_WRITE), api::OK);
        CmsRowBuffer* row = s->tr->AllocRowBuffer();
        ASSERT_EQ(s->table->Find(s->tr.get(), {8, rowKey.data(), 0, nullptr}, row, 0, nullptr), api::OK);
        Bytes body(REFS_BODY, 0);
        body.insert(body.end(), row->View().value, row->View().value + row->View().valueLength);
        s->tr->FreeRowBuffer(row);
        CmsNodeView n;
        ASSERT_EQ(RefsParseNode(body.data(), body.size(), &n), api::OK);
        std::set<uint64_t> live;
        for (uint32_t i = 0; i < n.count; ++i) {
            CmsNodeRow child;
            ASSERT_EQ(RefsNodeRowAt(n, i, false, &child), api::OK);
            live.insert(api::GetLe64(child.view.value));
        }
        for (const uint64_t c : live) EXPECT_EQ(s->host.freed.count(c), 0u) << "live: " << c;
        for (const uint64_t c : previous) EXPECT_EQ(s->host.freed.count(c), 0u) << "previous: " << c;
        previous = live;
    };
    ASSERT_NO_FATAL_FAILURE(written("filled"));
    for (int round = 0; round < 4; ++round) {
        for (const uint64_t k : {uint64_t{0}, uint64_t{119}, uint64_t(200 + round)}) {
            const Bytes key = refstest::U64(k);
            const api::status_t gone = e->Delete(s->tr.get(), {8, key.data(), 0, nullptr}, 0);
            ASSERT_EQ(gone, model.count(k) ? api::OK : REFS_NOT_FOUND);
            ASSERT_NO_FATAL_FAILURE(put(k, 280 + 10 * round));
        }
        ASSERT_EQ(s->tr->Commit(), api::OK);
        ASSERT_NO_FATAL_FAILURE(written("a round"));
    }
    for (int n = 0; n < 2; ++n) ASSERT_NO_FATAL_FAILURE(written("settling"));
    EXPECT_EQ(e->MovedPlaces() + s->table->MovedPlaces() + s->table->HeldPlaces() + s->table->RowPlaces(), 0u);
    EXPECT_GT(s->host.freed.size(), 0u);
    EXPECT_EQ(s->host.faults, 0u);
    const std::set<uint64_t> freed = s->host.freed;
    const uint64_t generation = v->Generation();
    e->ReleaseCachedNodes(s->tr.get());
    e->Release();
    stores.clear();

    Volume again(this);
    ASSERT_NO_FATAL_FAILURE(ReadBack(d, again));
    ASSERT_EQ(again->Generation(), generation);
    const uint8_t* block = again->CheckpointBlock();
    const uint8_t* reference = block + api::GetLe32(block, 148);
    Store* r = NewStore(again.fs);
    ASSERT_EQ(r->Open(reference, 40 + api::GetLe32(reference, 36), true), api::OK);
    CmsBPlusTable* read = r->OpenInRow(rowKey, &r->host, true);
    EXPECT_EQ(read->RowCount(), model.size());
    CmsRowBuffer* out = r->tr->AllocRowBuffer();
    for (const auto& [k, len] : model) {
        const Bytes key = refstest::U64(k);
        ASSERT_EQ(read->Find(r->tr.get(), {8, key.data(), 0, nullptr}, out, 0, nullptr), api::OK) << k;
        EXPECT_EQ(Bytes(out->View().value, out->View().value + out->View().valueLength), ValueFor(k, len)) << k;
    }
    // The root's children, read through the row on the device: none given back.
    CmsRowBuffer* row = r->tr->AllocRowBuffer();
    ASSERT_EQ(r->table->Find(r->tr.get(), {8, rowKey.data(), 0, nullptr}, row, 0, nullptr), api::OK);
    Bytes body(REFS_BODY, 0);
    body.insert(body.end(), row->View().value, row->View().value + row->View().valueLength);
    CmsNodeView n;
    ASSERT_EQ(RefsParseNode(body.data(), body.size(), &n), api::OK);
    ASSERT_GE(n.level, 1);
    for (uint32_t i = 0; i < n.count; ++i) {
        CmsNodeRow child;
        ASSERT_EQ(RefsNodeRowAt(n, i, false, &child), api::OK);
        EXPECT_EQ(freed.count(api::GetLe64(child.view.value)), 0u) << i;
    }
    r->tr->FreeRowBuffer(row);
    r->tr->FreeRowBuffer(out);
    read->ReleaseCachedNodes(r->tr.get());
    read->UnlistAll();
    read->Release();
    stores.clear();
}

// A table kept in a row that its parent deletes (taking the table with it)
// holds up no later checkpoint: written back, it left the parent's list;
// still changed, it has nothing left to write once the row is gone.
TEST_F(RefsCheckpointWrite, TableWhoseRowIsDeletedHoldsUpNoCheckpoint) {
    for (const bool changedSince : {false, true}) {
        SCOPED_TRACE(changedSince ? "changed after its last write-back" : "written back");
        testsupport::ImageDevice* d = Formatted(kVolumeBytes, 4096);
        Volume v(this);
        Store* s = nullptr;
        ASSERT_NO_FATAL_FAILURE(Start(d, v, &s));
        const Bytes rowKey = refstest::U64(42);
        CmsBPlusTable* e = s->OpenInRow(rowKey, &s->host, false);
        for (uint64_t k = 0; k < 60; ++k) ASSERT_NO_FATAL_FAILURE(Put(s, e, k, 300));
        ASSERT_EQ(s->tr->Commit(), api::OK);
        ASSERT_EQ(v->RequestCheckpoint(s->tr.get(), REFS_CHECKPOINT_WRITE), api::OK);
        if (changedSince) {
            for (uint64_t k = 60; k < 70; ++k) ASSERT_NO_FATAL_FAILURE(Put(s, e, k, 300));
            ASSERT_EQ(s->tr->Commit(), api::OK);
        }
        EXPECT_EQ(e->Listed(), changedSince);
        ASSERT_EQ(s->table->Delete(s->tr.get(), {8, rowKey.data(), 0, nullptr}, 0), api::OK);
        ASSERT_EQ(s->tr->Commit(), api::OK);
        e->ReleaseCachedNodes(s->tr.get());
        e->Release();
        const uint64_t generation = v->Generation();
        EXPECT_EQ(v->RequestCheckpoint(s->tr.get(), REFS_CHECKPOINT_WRITE), api::OK);
        EXPECT_EQ(v->RequestCheckpoint(s->tr.get(), REFS_CHECKPOINT_WRITE), api::OK);
        EXPECT_EQ(v->Generation(), generation + 2);
        CmsRowBuffer* out = s->tr->AllocRowBuffer();
        EXPECT_EQ(s->table->Find(s->tr.get(), {8, rowKey.data(), 0, nullptr}, out, 0, nullptr), REFS_NOT_FOUND);
        s->tr->FreeRowBuffer(out);
        stores.clear();
    }
}

// A write-back puts the tree on disk as it stands, changes not committed yet
// included, and commits them: a rollback after it (a checkpoint that failed
// later on) takes nothing back, so the places of the leaves merged away
// after the deletes, handed on to the parent, are those of nodes truly gone. Two
// checkpoints later none of the live tree's nodes was given back.
TEST_F(RefsCheckpointWrite, WriteBackCommitsTheChangesItWrites) {
    testsupport::ImageDevice* d = Formatted(kVolumeBytes, 4096);
    Volume v(this);
    Store* s = nullptr;
    ASSERT_NO_FATAL_FAILURE(Start(d, v, &s));
    const Bytes rowKey = refstest::U64(42);
    CmsBPlusTable* e = s->OpenInRow(rowKey, &s->host, false);
    for (uint64_t k = 0; k < 120; ++k) ASSERT_NO_FATAL_FAILURE(Put(s, e, k, 300));
    ASSERT_EQ(s->tr->Commit(), api::OK);
    ASSERT_EQ(v->RequestCheckpoint(s->tr.get(), REFS_CHECKPOINT_WRITE), api::OK);
    CmsUndoRecord* const mark = s->tr->UndoHead();
    for (uint64_t k = 0; k < 30; ++k) {
        const Bytes key = refstest::U64(k);
        ASSERT_EQ(e->Delete(s->tr.get(), {8, key.data(), 0, nullptr}, 0), api::OK);
    }
    ASSERT_GT(e->QueuedLeaves(), 0u);   // leaves the write-back merges away
    uint32_t length = 0, written = 0;
    ASSERT_EQ(e->WriteDirtyNodes(s->tr.get(), nullptr, &length, &written), api::OK);
    EXPECT_EQ(s->tr->Rollback(mark), api::OK);
    EXPECT_EQ(e->RowCount(), 90u);
    CmsRowBuffer* out = s->tr->AllocRowBuffer();
    for (uint64_t k = 0; k < 120; ++k) {
        const Bytes key = refstest::U64(k);
        EXPECT_EQ(e->Find(s->tr.get(), {8, key.data(), 0, nullptr}, out, 0, nullptr),
                  k < 30 ? REFS_NOT_FOUND : api::OK) << k;
    }
    ASSERT_EQ(v->RequestCheckpoint(s->tr.get(), REFS_CHECKPOINT_WRITE | REFS_CHECKPOINT_TWICE), api::OK);
    EXPECT_EQ(s->host.faults, 0u);
    // The tree the newest checkpoint names, read through the row: none of
    // its nodes was given back.
    CmsRowBuffer* row = s->tr->AllocRowBuffer();
    ASSERT_EQ(s->table->Find(s->tr.get(), {8, rowKey.data(), 0, nullptr}, row, 0, nullptr), api::OK);
    Bytes body(REFS_BODY, 0);
    body.insert(body.end(), row->View().value, row->View().value + row->View().valueLength);
    CmsNodeView n;
    ASSERT_EQ(RefsParseNode(body.data(), body.size(), &n), api::OK);
    ASSERT_EQ(n.level, 1);
    for (uint32_t i = 0; i < n.count; ++i) {
        CmsNodeRow child;
        ASSERT_EQ(RefsNodeRowAt(n, i, false, &child), api::OK);
        EXPECT_EQ(s->host.freed.count(api::GetLe64(child.view.value)), 0u) << i;
    }
    s->tr->FreeRowBuffer(row);
    s->tr->FreeRowBuffer(out);
    e->ReleaseCachedNodes(s->tr.get());
    e->Release();
    stores.clear();
}

// Two roots whose write-backs change each other at every pass (each one's
// row joiner adds adjoining rows to the other, queueing a leaf there): the
// final passes never settle, and the writer refuses rather than seal a
// block naming a root as it stood before its last change.
TEST_F(RefsCheckpointWrite, WriteBacksThatNeverSettleSealNothing) {
    testsupport::ImageDevice* d = Formatted(kVolumeBytes, 4096);
    Volume v(this);
    Store* s = nullptr;
    ASSERT_NO_FATAL_FAILURE(Start(d, v, &s));
    Bytes secondRoot(40, 0);
    for (int i = 0; i < 4; ++i) api::PutLe64(secondRoot.data() + 8 * i, 80 + i);
    secondRoot[35] = 8;
    s->otherHost.next = 9000;
    ASSERT_EQ(s->Open(secondRoot.data(), uint32_t(secondRoot.size()), false, true), api::OK);
    ASSERT_EQ(v->SetRootTable(1, s->other), api::OK);
    // Rows {start, count}: a row adjoins the one ending where it starts.
    struct Ping final : CmsRowJoiner {
        bool Adjoin(const CmsRow& a, const CmsRow& b) const override {
            return a.keyLength == 8 && b.keyLength == 8 && a.valueLength == 8 &&
                   api::GetLe64(a.key) + api::GetLe64(a.value) == api::GetLe64(b.key);
        }
        api::status_t JoinLeaf(CmsTrCtx* tr, CmsBPlusTable*, CmsNodeRef*) override {
            ++joins;
            for (uint64_t k = next; k < next + 2; ++k) {
                const Bytes key = refstest::U64(k), one = refstest::U64(1);
                if (api::status_t st = other->Insert(tr, {8, key.data(), 8, one.data()}, 0, 0, nullptr, nullptr))
                    return st;
            }
            next += 10;
            return api::OK;
        }
        CmsBPlusTable* other = nullptr;
        uint64_t next = 0;
        int joins = 0;
    } first, second;
    first.other = s->other;
    first.next = 1000;
    second.other = s->table;
    second.next = 500000;
    s->table->flags |= REFS_BTABLE_JOIN_ROWS;
    s->other->flags |= REFS_BTABLE_JOIN_ROWS;
    s->table->SetRowJoiner(&first);
    s->other->SetRowJoiner(&second);
    for (const uint64_t k : {10, 11}) {
        const Bytes key = refstest::U64(k), one = refstest::U64(1);
        ASSERT_EQ(s->table->Insert(s->tr.get(), {8, key.data(), 8, one.data()}, 0, 0, nullptr, nullptr), api::OK);
    }
    ASSERT_EQ(s->table->JoinQueued(), 1u);
    ASSERT_EQ(s->tr->Commit(), api::OK);
    const uint64_t generation = v->Generation();
    d->writes.clear();
    EXPECT_NE(v->RequestCheckpoint(s->tr.get(), REFS_CHECKPOINT_WRITE), api::OK);
    EXPECT_EQ(v->Generation(), generation);
    EXPECT_GT(first.joins, 2);
    EXPECT_GT(second.joins, 2);
    // Neither slot was written: the checkpoint on disk is the one before.
    Volume again(this);
    ASSERT_NO_FATAL_FAILURE(ReadBack(d, again));
    EXPECT_EQ(again->Generation(), generation);
    s->table->SetRowJoiner(nullptr);
    s->other->SetRowJoiner(nullptr);
    stores.clear();
}

// Without memory for the new block the writer answers before any table is
// written back: nothing reaches the device and the volume still takes
// writes; with memory again the checkpoint lands and names every row.
TEST_F(RefsCheckpointWrite, NoMemoryForTheBlockWritesNothing) {
    testsupport::ImageDevice* d = Formatted(kVolumeBytes, 4096);
    unixtest::FailingMemory volumeMemory;
    Volume v(this, &volumeMemory);
    Store* s = nullptr;
    ASSERT_NO_FATAL_FAILURE(Start(d, v, &s));
    std::map<uint64_t, uint32_t> model;
    ASSERT_NO_FATAL_FAILURE(Fill(s, 30, 300, &model));
    const uint64_t generation = v->Generation();
    d->writes.clear();
    volumeMemory.failFrom = volumeMemory.allocations + 1;
    EXPECT_EQ(v->RequestCheckpoint(s->tr.get(), REFS_CHECKPOINT_WRITE), api::ERR_NOMEMORY);
    volumeMemory.failFrom = 0;
    EXPECT_TRUE(d->writes.empty());
    EXPECT_FALSE(v->RefusesWrites());
    EXPECT_EQ(v->Generation(), generation);
    ASSERT_EQ(v->RequestCheckpoint(s->tr.get(), REFS_CHECKPOINT_WRITE), api::OK);
    EXPECT_EQ(v->Generation(), generation + 1);
    stores.clear();
    ASSERT_NO_FATAL_FAILURE(VerifyState(d, generation + 1, model));
}

// A write-back without a checkpoint moves table 0's root; the next
// checkpoint must name the moved root, not the one it held before.
TEST_F(RefsCheckpointWrite, CheckpointAfterAWriteBackAloneNamesTheMovedRoot) {
    testsupport::ImageDevice* d = Formatted(kVolumeBytes, 4096);
    Volume v(this);
    Store* s = nullptr;
    ASSERT_NO_FATAL_FAILURE(Start(d, v, &s));
    std::map<uint64_t, uint32_t> model;
    ASSERT_NO_FATAL_FAILURE(Fill(s, 30, 300, &model));
    ASSERT_EQ(v->WriteCheckpoint(s->tr.get(), 0), api::OK);
    ASSERT_EQ(v->Generation(), 1u);
    ASSERT_EQ(v->RequestCheckpoint(s->tr.get(), REFS_CHECKPOINT_WRITE), api::OK);
    stores.clear();
    ASSERT_NO_FATAL_FAILURE(VerifyState(d, 2, model));
}

} // namespace

namespace {

using namespace VORN;

// The formatter's checks before writing, and its limits and minimum size
// through the front ends.
TEST_F(RefsVolume, FormatterChecks) {
    const struct {
        uint64_t sectors;
        uint16_t sectorSize;
        bool ok;
        const char* line;
    } limits[] = {
        {0x1FF00000 / 512, 512, false, "Volume is too small to be formatted as REFS(3). Required 512M+"},
        {0x1FF00000 / 512 + 1, 512, true, nullptr},
        {1 << 21, 256, false, "REFS(3): Unsupported sector size 256."},
        {1 << 21, 32768, true, nullptr},
        {1 << 21, 65535, false, "REFS(3): Unsupported sector size 65535."},
    };
    for (const auto& c : limits) {
        mainttest::RecordingSink sink;
        FsFormatLimits l{};
        EXPECT_EQ(QueryRefs3Format(c.sectors, c.sectorSize, &sink, &l), c.ok) << c.sectors;
        EXPECT_EQ(sink.lines, c.line ? std::vector<std::string>{c.line} : std::vector<std::string>{});
        EXPECT_EQ(l.minClusterSize, c.ok ? 4096u : 0u);
        EXPECT_EQ(l.maxClusterSize, c.ok ? 65536u : 0u);
        EXPECT_EQ(l.defaultClusterSize, c.ok ? 4096u : 0u);
    }
    const uint64_t sectors = 1 << 21;
    FsFormatLimits l{};
    EXPECT_TRUE(GetFormatLimits(FS_TYPE_REFS3, &sectors, 512, nullptr, nullptr, &l));
    EXPECT_EQ(l.defaultClusterSize, 4096u);

    // 512 KiB in sectors for every sector size (the count never shifts by a
    // negative amount past 1 KiB sectors).
    const struct {
        uint32_t sectorSize, clusterSize, flag;
        uint64_t countA;
        api::status_t status;
        uint64_t sectors;
    } mins[] = {
        {512, 4096, 0, 0, api::OK, 1024},     {1024, 65536, 0, 0, api::OK, 512},
        {2048, 4096, 0, 0, api::OK, 256},     {4096, 65536, 0, 0, api::OK, 128},
        {768, 4096, 0, 0, api::OK, 1024},     {512, 8192, 0, 0, api::ERR_NOTSUPPORTED, 0},
        {512, 4096, 1, 0, api::ERR_NOTSUPPORTED, 0}, {512, 4096, 0, 3, api::ERR_NOTSUPPORTED, 0},
    };
    for (const auto& c : mins) {
        uint64_t min = 0;
        EXPECT_EQ(QueryRefs3MinSize(c.sectorSize, c.clusterSize, c.flag, c.countA, 0, &min), c.status) << c.sectorSize;
        EXPECT_EQ(min, c.sectors) << c.sectorSize;
    }
    uint64_t min = 0;
    EXPECT_EQ(GetMinVolumeSize(FS_TYPE_REFS3, 512, 65536, 0, 0, 0, &min), api::OK);
    EXPECT_EQ(min, 1024u);

    testsupport::ImageDevice* d = Disk(1024 * kMiB);
    constexpr uint64_t kSerial = 0x1122334455667788ull;
    const struct {
        uint32_t sectorSize, clusterSize;
        uint8_t serialLength;
        api::status_t status;
        bool line;
        uint32_t cluster;
    } prepares[] = {
        {0, 0, 8, api::ERR_INVALIDARG, true, 0}, {0, 4096, 8, api::OK, false, 4096},
        {0, 65536, 8, api::OK, false, 65536},    {0, 8192, 8, api::ERR_INVALIDARG, true, 0},
        {0, 32768, 8, api::ERR_INVALIDARG, true, 0}, {4096, 0, 8, api::OK, false, 4096},
        {8192, 65536, 8, api::ERR_INVALIDARG, false, 0}, {768, 4096, 8, api::ERR_INVALIDARG, false, 0},
        {0x10200, 4096, 8, api::OK, false, 4096},    // the sector size's low 16 bits
        {0, 4096, 0, api::OK, false, 4096},      {0, 4096, 4, api::ERR_INVALIDARG, false, 0},
    };
    for (const auto& c : prepares) {
        SCOPED_TRACE(::testing::Message() << c.sectorSize << " " << c.clusterSize << " " << int(c.serialLength));
        mainttest::RecordingSink sink;
        RefsFormatOptions options{};
        options.serial = kSerial;
        options.serialLength = c.serialLength;
        CmsFormatGeometry3 g{};
        EXPECT_EQ(RefsPrepareFormat3(d, c.sectorSize, c.clusterSize, &options, &time, &sink, nullptr, &g), c.status);
        EXPECT_EQ(sink.lines, c.line ? std::vector<std::string>{"REFS(3) supports 64K or 4K per cluster only"}
                                     : std::vector<std::string>{});
        EXPECT_EQ(g.bytesPerCluster, c.cluster);
        EXPECT_EQ(g.serial == kSerial, c.status == api::OK && c.serialLength == 8);
        if (c.status == api::OK) {
            EXPECT_EQ(g.bytesPerSector, c.sectorSize & 0xFFFF ? c.sectorSize & 0xFFFF : 512u);
            EXPECT_EQ(g.clusterCount, (1024 * kMiB) / c.cluster);
            EXPECT_NE(g.serial, 0u);
            EXPECT_EQ(g.volumeFlags, REFS3_NEW_VOLUME_FLAGS);
        }
    }
    CmsFormatGeometry3 g{};
    EXPECT_EQ(RefsPrepareFormat3(d, 0, 4096, nullptr, &time, nullptr, nullptr, &g), api::ERR_INVALIDARG);
    RefsFormatOptions options{};
    EXPECT_EQ(RefsPrepareFormat3(nullptr, 512, 4096, &options, &time, nullptr, nullptr, &g), api::ERR_INVALIDARG);
    EXPECT_TRUE(d->writes.empty());
}

// A new volume's boot sector against the real one made by Windows: with the
// real volume's size, cluster size and serial, every byte equals the real
// sector's but the minor version (1 against 14), Windows' u16 at 42 (2; a
// new volume of ours leaves it 0), the flag word (10 against Windows' 0x66),
// the checksum and Windows' own fields from byte 64 on.
// Our recogniser and superblock reading take it, with both signatures.
TEST_F(RefsVolume, FormatBootSectorAgainstTheRealOne) {
    CmsFormatGeometry3 g{};
    g.bytesPerSector = 512;
    g.bytesPerCluster = 4096;
    g.clusterShift = 12;
    g.volumeBytes = kFixtureVolumeBytes + 12345;   // rounded down to whole 64 MiB
    g.serial = api::GetLe64(fixture.data(), REFS_BOOT_SERIAL);
    uint8_t ours[512];
    RefsBuildFormatBoot3(g, ours);
    for (uint32_t i = 0; i < 64; ++i) {
        if (i == REFS_BOOT_MINOR || i == 42 || (i >= REFS_BOOT_VOLUME_FLAGS && i < REFS_BOOT_VOLUME_FLAGS + 4) ||
            i == REFS_BOOT_CHECKSUM || i == REFS_BOOT_CHECKSUM + 1)
            continue;
        EXPECT_EQ(ours[i], fixture[i]) << "byte " << i;
    }
    EXPECT_EQ(ours[REFS_BOOT_MINOR], 1);
    EXPECT_EQ(fixture[REFS_BOOT_MINOR], 14);
    EXPECT_EQ(api::GetLe16(ours, 42), 0u);
    EXPECT_EQ(api::GetLe32(ours, REFS_BOOT_VOLUME_FLAGS), 10u);
    EXPECT_EQ(api::GetLe16(ours, REFS_BOOT_CHECKSUM), RefsBootChecksum(ours, 512));
    EXPECT_TRUE(std::all_of(ours + 64, ours + 512, [](uint8_t b) { return b == 0; }));
    const uint64_t deviceBytes = kFixtureVolumeBytes;
    EXPECT_TRUE(RefsCheckBoot(ours, &deviceBytes, 512, 3, "ours", nullptr));

    // Over sparse 1 GiB images: the mount's boot reading takes what the
    // formatter wrote, and its superblocks then read back.
    const struct {
        uint64_t bytes;
        uint32_t sectorBytes, clusterBytes;
        bool bcfs;
    } cases[] = {{1024 * kMiB + 65 * kMiB, 512, 4096, false}, {1024 * kMiB + 4096, 4096, 65536, true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.clusterBytes);
        testsupport::ImageDevice* d = Disk(c.bytes);
        RefsFormatOptions options{};
        options.serial = 0xABCDEF0123456789ull;
        options.serialLength = 8;
        options.bcfs = c.bcfs;
        options.volumeInfoFlag = c.bcfs;
        CmsFormatGeometry3 geo{};
        ASSERT_EQ(RefsPrepareFormat3(d, c.sectorBytes, c.clusterBytes, &options, &time, nullptr, nullptr, &geo), api::OK);
        EXPECT_EQ(geo.volumeFlags, c.bcfs ? REFS3_NEW_VOLUME_FLAGS_MARKED : REFS3_NEW_VOLUME_FLAGS);
        uint8_t boot[512];
        RefsBuildFormatBoot3(geo, boot);
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(boot) + 3, 4), c.bcfs ? "BCFS" : "ReFS");
        const uint64_t rounded = c.bytes / (64 * kMiB) * (64 * kMiB);
        EXPECT_EQ(api::GetLe64(boot, REFS_BOOT_SECTORS_PER_VOLUME), rounded / c.sectorBytes);
        EXPECT_EQ(api::GetLe32(boot, REFS_BOOT_SECTORS_PER_CLUSTER), c.clusterBytes / c.sectorBytes);
        Write(d, 100, Bytes(16, 0xEE));             // an older volume's bytes at both ends
        Write(d, c.bytes - 40000, Bytes(16, 0xEE));
        d->writes.clear();
        ASSERT_EQ(RefsClearFormatEnds3(d, nullptr), api::OK);
        ASSERT_EQ(RefsWriteFormatBoots3(d, boot, nullptr), api::OK);
        EXPECT_EQ(d->writes, (Reads{{0, 65536}, {c.bytes - 65536, 65536}, {0, 512}, {c.bytes - 512, 512}}));
        EXPECT_EQ(Read(d, 0, 512), Bytes(boot, boot + 512));
        EXPECT_EQ(Read(d, c.bytes - 512, 512), Bytes(boot, boot + 512));
        EXPECT_EQ(Read(d, 100, 16), Bytes(16, 0));
        EXPECT_EQ(Read(d, c.bytes - 40000, 16), Bytes(16, 0));
        Volume v(this);
        ASSERT_EQ(v->Attach(d), api::OK);
        EXPECT_EQ(v->ClusterShift(), geo.clusterShift);
        EXPECT_EQ(v->ClusterCount(), rounded >> geo.clusterShift);
        EXPECT_EQ(v->Serial(), options.serial);
        EXPECT_EQ(v->Major(), 3);
        EXPECT_EQ(v->Minor(), 1);
        ASSERT_EQ(v->WriteFormatSuperblocks(geo.guid), api::OK);
        Volume again(this);
        ASSERT_EQ(again->Attach(d), api::OK);
        EXPECT_EQ(again->ReadSuperblock(), api::OK);
        EXPECT_EQ(again->IdenticalSuperblocks(), 3u);
    }
}

// A fresh checkpoint is laid only over the slots format just zeroed: on a
// device merely attached (slots unknown) the writer then refuses without a
// write, and on a volume whose checkpoints were read or written it would
// restart at generation 0 and lose to them.
TEST_F(RefsVolume, FreshCheckpointOnlyOverFormattedSlots) {
    testsupport::ImageDevice* d = Disk(1024 * kMiB, Boot(1024 * kMiB, 4096));
    {
        Volume v(this);
        ASSERT_EQ(v->Attach(d), api::OK);
        d->writes.clear();
        EXPECT_EQ(v->LayFreshCheckpoint(), api::ERR_INVALIDARG);
        EXPECT_EQ(v->RequestCheckpoint(nullptr, REFS_CHECKPOINT_WRITE), REFS_VOLUME_FAILED);
        EXPECT_TRUE(d->writes.empty());
        ASSERT_EQ(v->WriteFormatSuperblocks(kGuid), api::OK);
        ASSERT_EQ(v->LayFreshCheckpoint(), api::OK);
        ASSERT_EQ(v->RequestCheckpoint(nullptr, REFS_CHECKPOINT_WRITE | REFS_CHECKPOINT_TWICE), api::OK);
        EXPECT_EQ(v->LayFreshCheckpoint(), api::ERR_INVALIDARG);   // written since
        EXPECT_EQ(v->Generation(), 2u);
    }
    Volume w(this);
    ASSERT_EQ(w->Attach(d), api::OK);
    ASSERT_EQ(w->ReadSuperblock(), api::OK);
    ASSERT_EQ(w->ReadCheckpoint(), api::OK);
    EXPECT_EQ(w->LayFreshCheckpoint(), api::ERR_INVALIDARG);
    EXPECT_EQ(w->Generation(), 2u);
    ASSERT_EQ(w->RequestCheckpoint(nullptr, REFS_CHECKPOINT_WRITE), api::OK);
    Volume r(this);
    ASSERT_NO_FATAL_FAILURE(ReadBack(d, r));
    EXPECT_EQ(r->Generation(), 3u);   // the newest write won
}

// A new volume's first checkpoint, before any table is made: it names the
// third allocator's root at cluster 36 and the container table's two copies
// at the next two nodes (each node's clusters listed, the checksum area of
// one node: CRC-32C per 4 KiB or CRC-64 per 64 KiB) and no other root, and
// a fresh read-only mount adopts it. The runs held from the start keep the
// head, those roots, both slots and the superblock copies, apart.
TEST_F(RefsVolume, FreshCheckpointAndRuns) {
    struct Case {
        uint32_t clusterBytes;
        uint32_t perNode;
        uint8_t type;
        uint32_t valueBytes;
        std::vector<RefsRange> runs;
    };
    const Case cases[] = {
        {4096, 4, REFS_CHECKSUM_CRC32C, 16, {{0, 36}, {36, 12}, {2656, 4}, {31488, 4}, {262140, 4}}},
        {65536, 1, REFS_CHECKSUM_CRC64, 8, {{0, 36}, {36, 3}, {199, 1}, {1997, 1}, {16380, 4}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.clusterBytes);
        testsupport::ImageDevice* d = Disk(1024 * kMiB, Boot(1024 * kMiB, c.clusterBytes));
        {
            Volume v(this);
            EXPECT_EQ(v->LayFreshCheckpoint(), api::ERR_INVALIDARG);   // no boot sector read yet
            ASSERT_EQ(v->Attach(d), api::OK);
            ASSERT_EQ(v->WriteFormatSuperblocks(kGuid), api::OK);
            d->writes.clear();
            ASSERT_EQ(v->LayFreshCheckpoint(), api::OK);
            EXPECT_TRUE(d->writes.empty());
            RefsRange runs[REFS_FRESH_RUNS];
            v->FreshRuns(runs);
            const uint64_t n = v->ClusterCount();
            for (uint32_t i = 0; i < REFS_FRESH_RUNS; ++i) {
                EXPECT_EQ(runs[i].start, c.runs[i].start) << i;
                EXPECT_EQ(runs[i].length, c.runs[i].length) << i;
                EXPECT_LE(runs[i].start + runs[i].length, n) << i;
            }
            for (uint32_t i = 1; i < REFS_FRESH_RUNS; ++i)
                EXPECT_LE(runs[i - 1].start + runs[i - 1].length, runs[i].start) << i;
            for (uint32_t s = 0; s < 2; ++s) EXPECT_EQ(v->Slot(s).cluster, runs[2 + s].start);
            EXPECT_LE(runs[4].start, n - 3);   // the superblock copies at N - 3 and N - 2
            ASSERT_EQ(v->RequestCheckpoint(nullptr, REFS_CHECKPOINT_WRITE), api::OK);
            EXPECT_EQ(v->Generation(), 1u);
        }
        Volume r(this);
        ASSERT_EQ(r->Attach(d), api::OK);
        r->SetReadOnly(true);
        d->writes.clear();
        ASSERT_EQ(r->ReadSuperblock(), api::OK);
        ASSERT_EQ(r->ReadCheckpoint(), api::OK);
        EXPECT_TRUE(d->writes.empty());
        EXPECT_EQ(r->Generation(), 1u);
        const uint8_t* b = r->CheckpointBlock();
        EXPECT_EQ(api::GetLe32(b, 144), REFS_CHECKPOINT_ROOTS);
        EXPECT_EQ(api::GetLe32(b, 88), 208u);
        for (uint32_t i = 0; i < REFS_CHECKPOINT_ROOTS; ++i) {
            SCOPED_TRACE(i);
            ASSERT_EQ(api::GetLe32(b, 148 + 4 * i), 312 + 104 * i);
            const uint8_t* ref = b + 312 + 104 * i;
            const int k = i == REFS_ROOT_THIRD_ALLOCATOR ? 0 : i == REFS_ROOT_CONTAINERS ? 1
                        : i == REFS_ROOT_CONTAINERS_COPY ? 2 : -1;
            if (k < 0) {
                EXPECT_EQ(Bytes(ref, ref + 104), Bytes(104, 0));
                continue;
            }
            for (uint32_t a = 0; a < 4; ++a)
                EXPECT_EQ(api::GetLe64(ref, 8 * a), a < c.perNode ? 36 + k * c.perNode + a : 0) << a;
            EXPECT_EQ(ref[34], c.type);
            EXPECT_EQ(api::GetLe32(ref, 36), c.valueBytes);
            EXPECT_EQ(Bytes(ref + 40 + c.valueBytes, ref + 104), Bytes(64 - c.valueBytes, 0));
        }
    }
}

// The device writes around the boot sectors: a failed clear of the device's
// end stops a format as a failed first write does; a device too small to
// hold both copies is refused with nothing written.
TEST_F(RefsVolume, FormatDeviceEnds) {
    testsupport::ImageDevice* d = Disk(1024 * kMiB);
    d->failFromWrite = 1;
    EXPECT_EQ(RefsClearFormatEnds3(d, nullptr), api::ERR_WRITE);
    d->failFromWrite = 0;
    EXPECT_NE(RefsClearFormatEnds3(d, nullptr), api::OK);
    const uint8_t boot[512] = {};
    EXPECT_NE(RefsWriteFormatBoots3(d, boot, nullptr), api::OK);
    d->failFromWrite = -1;
    d->writes.clear();
    testsupport::ImageDevice* tiny = Disk(512);
    EXPECT_EQ(RefsClearFormatEnds3(tiny, nullptr), api::ERR_INVALIDARG);
    EXPECT_EQ(RefsWriteFormatBoots3(tiny, boot, nullptr), api::ERR_INVALIDARG);
    EXPECT_EQ(RefsClearFormatEnds3(nullptr, nullptr), api::ERR_INVALIDARG);
    EXPECT_TRUE(tiny->writes.empty());
}

// The geometry of both cluster sizes as the volume takes it from its boot
// sector; other sizes have none and leave the record as it was.
TEST_F(RefsVolume, ClusterGeometry) {
    RefsClusterGeometry g{};
    for (uint32_t bytes : {0u, 512u, 2048u, 8192u, 32768u, 131072u}) {
        g.clusterShift = 99;
        EXPECT_FALSE(RefsClusterGeometryFor(bytes, &g)) << bytes;
        EXPECT_EQ(g.clusterShift, 99) << bytes;
    }
    const struct {
        uint32_t clusterBytes;
        uint8_t shift;
        uint32_t perNode, nodeBytes;
        uint8_t set, chunkShift, container;
        uint64_t batch, truncation, growth, highest;
    } cases[] = {
        {4096, 12, 4, 16384, 1, 14, 14, 81920, 0x400000, 0x1000000, 0x7FFFFFFFFFFFFull},
        {65536, 16, 1, 65536, 2, 16, 10, 5120, 0x40000, 0x100000, 0x7FFFFFFFFFFFull},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.clusterBytes);
        ASSERT_TRUE(RefsClusterGeometryFor(c.clusterBytes, &g));
        EXPECT_EQ(g.clusterShift, c.shift);
        EXPECT_EQ(g.clustersPerNode, c.perNode);
        EXPECT_EQ(g.nodeBytes, c.nodeBytes);
        EXPECT_EQ(g.checksumSet, c.set);
        EXPECT_EQ(g.checksum.clusterShift, c.shift);
        EXPECT_EQ(g.checksum.chunkShift, c.chunkShift);
        EXPECT_EQ(1u << g.checksum.nodeShift, c.perNode);
        EXPECT_EQ(uint64_t{1} << (g.containerShift + c.shift), 64 * kMiB);
        EXPECT_EQ(g.containerShift, c.container);
        // The stream steps in bytes: 320 MiB, 16 GiB, 64 GiB, 2^63.
        EXPECT_EQ(c.batch << c.shift, 320 * kMiB);
        EXPECT_EQ(g.freeBatchClusters, c.batch);
        EXPECT_EQ(g.truncationFlushClusters << c.shift, 16384 * kMiB);
        EXPECT_EQ(g.allocationFlushClusters << c.shift, 65536 * kMiB);
        EXPECT_EQ((g.highestStreamCluster + 1) << c.shift, uint64_t{1} << 63);
        EXPECT_EQ(g.highestStreamCluster, c.highest);
        // The mount takes the same from a boot sector of that size.
        testsupport::ImageDevice* d = Disk(1024 * kMiB, Boot(1024 * kMiB, c.clusterBytes));
        Volume v(this);
        ASSERT_EQ(v->Attach(d), api::OK);
        const auto fields = [](const RefsClusterGeometry& x) {
            return std::make_tuple(x.clusterShift, x.clustersPerNode, x.nodeBytes, x.checksumSet,
                                   x.checksum.clusterShift, x.checksum.chunkShift, x.checksum.nodeShift,
                                   x.containerShift, x.freeBatchClusters, x.truncationFlushClusters,
                                   x.allocationFlushClusters, x.highestStreamCluster);
        };
        EXPECT_EQ(fields(v->Geometry()), fields(g));
        EXPECT_EQ(v->ClusterCount() % (uint64_t{1} << g.containerShift), 0u);
    }
}

// The volume information record and the closing lines of a format.
TEST_F(RefsVolume, FormatVolumeRecordAndSummary) {
    CmsFormatGeometry3 g{};
    g.bytesPerSector = 4096;
    g.bytesPerCluster = 4096;
    g.clusterShift = 12;
    g.clusterCount = 262144;
    g.volumeFlags = REFS3_NEW_VOLUME_FLAGS_MARKED;
    for (int i = 0; i < 16; ++i) g.guid[i] = static_cast<uint8_t>(0x10 + i);
    uint8_t record[REFS3_VOLUME_RECORD_BYTES];
    RefsBuildVolumeRecord3(g, 0x01D9000011112222ull, record);
    Bytes want(REFS3_VOLUME_RECORD_BYTES, 0);
    want[128] = 3;
    want[129] = 1;
    api::PutLe32(want.data() + 132, 0x1C4);
    api::PutLe64(want.data() + 144, 0x01D9000011112222ull);
    EXPECT_EQ(Bytes(record, record + REFS3_VOLUME_RECORD_BYTES), want);

    mainttest::RecordingSink sink;
    RefsPrintFormatSummary3(&sink, g, 131072);
    char guid[40];
    ASSERT_NE(GuidToText(g.guid, guid, sizeof(guid), false), 0u);
    EXPECT_EQ(sink.lines, (std::vector<std::string>{"REFS(3) format complete.", guid, "Bytes per sector    4K.",
                                                    "Bytes per cluster   4K.", "1.00 GB total disk space.",
                                                    "0.50 GB available."}));
    mainttest::RecordingSink big;
    g.bytesPerSector = 512;
    g.bytesPerCluster = 65536;
    g.clusterShift = 16;
    g.clusterCount = 65536;
    RefsPrintFormatSummary3(&big, g, 0);
    ASSERT_EQ(big.lines.size(), 6u);
    EXPECT_EQ(big.lines[2], "Bytes per sector    512.");
    EXPECT_EQ(big.lines[3], "Bytes per cluster   64K.");
    EXPECT_EQ(big.lines[4], "4.00 GB total disk space.");
    EXPECT_EQ(big.lines[5], "0.00 GB available.");
}

} // namespace
