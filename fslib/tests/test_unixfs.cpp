// The unix-family volume object on the tufs test file system: mount,
// re-mount, flush, volume information and opening by id.
#include <gtest/gtest.h>
#include <algorithm>
#include "unix_test_fixture.h"

namespace {

using namespace unixtest;

// Together with kBlocks this makes a device of 1024 * 256 = 262144 bytes, the number that the
// short-device test expects in the log.
constexpr uint32_t kBs = 1024;
constexpr uint64_t kBlocks = 256;

// Fixture for tests of the volume object. SetUp only formats the device; each test mounts it
// itself, after changing the device or its header where the case needs that.
class UnixVolume : public TufsTest {
protected:
    void SetUp() override {
        dev.data.assign(kBlocks * kBs, 0);
        Format(dev, kBs, kBlocks, 16);
    }
    // Takes the expected status first, so that refused mounts read as short as good ones. With no
    // device given, the volume on dev is mounted.
    TFs* Mount(api::status_t expected = api::OK, uint64_t options = 0, api::IDeviceRWBlock* device = nullptr) {
        return MountOn(device, options, expected);
    }
    // A second device, for tests that must not disturb dev.
    RamDevice second{kBlocks * kBs};
    // Reading from this device fails, so a mount on it must end in ERR_READ.
    FailingDevice failing{kBlocks * kBs, true, false};
};

TEST_F(UnixVolume, MountsWhenTheDeviceHoldsTheVolume) {
    TFs* fs = Mount();
    EXPECT_EQ(fs->GetBlockSize(), kBs);
    EXPECT_EQ(fs->GetTotalBlocks(), kBlocks);
    // 18 decimal is 022 octal.
    EXPECT_EQ(fs->GetUmask(), 18u);
    EXPECT_FALSE(fs->IsReadOnly());
}

TEST_F(UnixVolume, AShortDeviceIsRefusedUnlessAllowed) {
    // One byte less than the volume needs, which is the smallest shortage the mount can meet.
    dev.reportedSize = kBlocks * kBs - 1;
    Mount(api::ERR_NOTRECOGNIZED);
    EXPECT_TRUE(Logged("CUnixFs::Init Rw block size is less than filesystem (262143 < 262144)"));
    Mount(api::OK, VORN::UNIX_MOUNT_SHORT_DEVICE);
}

TEST_F(UnixVolume, AnotherFormatIsNotRecognized) {
    // Changes the first byte of the header, so the volume no longer carries the mark of the
    // format.
    dev.data[0] = 'X';
    Mount(api::ERR_NOTRECOGNIZED);
    // Created by hand, because this case needs a null device list, which Mount does not pass. The
    // volume goes on the fixture's list like the others.
    TFs* fs = TFs::Create(&mm, &sm, &time, &cap.log);
    mounted.push_back(fs);
    EXPECT_EQ(fs->Init(nullptr, 1, 0, nullptr), api::ERR_INVALIDARG);
}

TEST_F(UnixVolume, VolumeInfoAnswersCountsIdAndLabel) {
    TFs* fs = Mount();
    uint64_t freeBlocks = 0, total = 0, idLength = 0;
    uint32_t bs = 0, state = 0, sector = 0;
    uint8_t id[16] = {};
    char label[32];
    ASSERT_EQ(fs->GetVolumeInfo(&freeBlocks, &total, &bs, id, sizeof(id), &idLength, api::ENC_UTF8, label,
                                sizeof(label), &state, &sector),
              api::OK);
    EXPECT_EQ(freeBlocks, fs->Hdr().freeBlocks);
    EXPECT_EQ(total, kBlocks);
    EXPECT_EQ(bs, kBs);
    EXPECT_EQ(idLength, 16u);
    // The last of the 16 bytes shows that the id was copied in full.
    EXPECT_EQ(id[15], 0xAF);
    EXPECT_STREQ(label, "tufs-label");
    EXPECT_EQ(state, 2u);
    EXPECT_EQ(sector, 512u);
    // UTF-16, terminated with a 16-bit zero.
    uint16_t wide[6];
    // Filled with a value other than zero, so that the terminator found at the end must have been
    // written by the call.
    std::fill(std::begin(wide), std::end(wide), 0xCCCC);
    // The label size counts units, not bytes: 6 leaves room for five characters, "tufs-", and the
    // terminator. Outputs that are not wanted may be null.
    ASSERT_EQ(fs->GetVolumeInfo(nullptr, nullptr, nullptr, nullptr, 0, nullptr, api::ENC_UTF16, wide, 6, nullptr,
                                nullptr),
              api::OK);
    EXPECT_EQ(wide[0], 't');
    EXPECT_EQ(wide[4], '-');
    EXPECT_EQ(wide[5], 0);
}

// An id buffer that is too small ends the call at once: the length keeps its 77, and the label its
// fill bytes.
TEST_F(UnixVolume, VolumeInfoShortIdBufferFillsNothingAfterIt) {
    TFs* fs = Mount();
    uint8_t id[4] = {};
    uint64_t idLength = 77;
    char label[16];
    std::memset(label, 0xCC, sizeof(label));
    EXPECT_EQ(fs->GetVolumeInfo(nullptr, nullptr, nullptr, id, sizeof(id), &idLength, api::ENC_UTF8, label,
                                sizeof(label), nullptr, nullptr),
              api::ERR_BUFFERTOOSMALL);
    EXPECT_EQ(idLength, 77u);
    EXPECT_TRUE(std::all_of(std::begin(label), std::end(label), [](char c) { return c == char(0xCC); }));
    // A label buffer of one unit receives only the terminator.
    char one = 'x';
    ASSERT_EQ(fs->GetVolumeInfo(nullptr, nullptr, nullptr, nullptr, 0, nullptr, api::ENC_UTF8, &one, 1, nullptr,
                                nullptr),
              api::OK);
    EXPECT_EQ(one, 0);
}

TEST_F(UnixVolume, VolumeInfoCutsTheLabelOnACharacterBoundary) {
    TFs* fs = Mount();
    // Six bytes with the terminator, where the accented letter takes two (C3 A9). A buffer of 4
    // has room for three bytes of text, which would cut that letter in half, so the label ends
    // after "ab".
    std::memcpy(fs->Hdr().label, "ab\xC3\xA9z", 6); // "abéz"
    char label[4];
    ASSERT_EQ(fs->GetVolumeInfo(nullptr, nullptr, nullptr, nullptr, 0, nullptr, api::ENC_UTF8, label, 4, nullptr,
                                nullptr),
              api::OK);
    EXPECT_STREQ(label, "ab");
}

// State 1 marks the volume dirty, 0 leaves the mark as it is, and the other values tried, 2 and 7,
// clear it.
TEST_F(UnixVolume, SetVolumeInfoStates) {
    TFs* fs = Mount();
    struct Case {
        uint32_t state;
        bool dirtyBefore;
        bool dirtyAfter;
    } cases[] = {{1, false, true}, {2, true, false}, {0, true, true}, {0, false, false}, {7, true, false}};
    for (const Case& c : cases) {
        fs->SetDirty(c.dirtyBefore);
        // A separate flag: it says that the superblock still has to be written. It is cleared
        // last, so only SetVolumeInfo can have set it again, which it does even for state 0.
        fs->Sb()->SetDirty(false);
        ASSERT_EQ(fs->SetVolumeInfo(nullptr, 0, api::ENC_UTF8, nullptr, c.state), api::OK);
        EXPECT_EQ(fs->IsDirty(), c.dirtyAfter) << c.state;
        EXPECT_TRUE(fs->Sb()->IsDirty()) << c.state;
    }
}

TEST_F(UnixVolume, SetVolumeInfoIdAndLabelSurviveARemount) {
    TFs* fs = Mount();
    uint8_t shortId[8] = {};
    // An id of the wrong length is refused, not padded.
    EXPECT_EQ(fs->SetVolumeInfo(shortId, sizeof(shortId), api::ENC_UTF8, nullptr, 0), api::ERR_INVALIDARG);
    uint8_t id[16];
    for (int i = 0; i < 16; ++i) id[i] = uint8_t(i);
    const char16_t label[] = u"Neu\u00e9";
    ASSERT_EQ(fs->SetVolumeInfo(id, sizeof(id), api::ENC_UTF16, label, 0), api::OK);
    ASSERT_EQ(fs->Flush(1), api::OK);
    // The changes reach the device with a single device flush.
    EXPECT_EQ(dev.flushes, 1);
    // The second volume object reads its header from the device, so the values checked below have
    // really been written.
    TFs* again = Mount();
    // The label was given in UTF-16 and is stored as UTF-8, where the last letter takes two bytes.
    EXPECT_EQ(std::string(reinterpret_cast<char*>(again->Hdr().label)), "Neu\xC3\xA9");
    EXPECT_EQ(again->Hdr().uuid[5], 5);
}

TEST_F(UnixVolume, ALabelTooLongLeavesTheOldOne) {
    TFs* fs = Mount();
    const std::string tooLong(100, 'x');
    // The test asks only for some error, not for a certain code. A label that does not fit is
    // refused as a whole and not cut.
    EXPECT_NE(fs->SetVolumeInfo(nullptr, 0, api::ENC_UTF8, tooLong.c_str(), 0), api::OK);
    EXPECT_STREQ(reinterpret_cast<char*>(fs->Hdr().label), "tufs-label");
}

TEST_F(UnixVolume, ReadOnlyVolumeChangesNothing) {
    Format(dev, kBs, kBlocks, 16, true);
    TFs* fs = Mount();
    EXPECT_TRUE(fs->IsReadOnly());
    // Forgets what the mount did, so the checks below see only what came after it.
    dev.ClearLog();
    // Flush and ReInit succeed on a read-only volume but do no work: no write, no device flush,
    // and no second run of the file system's own initialization.
    EXPECT_EQ(fs->Flush(1), api::OK);
    EXPECT_EQ(fs->ReInit(0, nullptr), api::OK);
    EXPECT_EQ(fs->initFsCalls, 1);
    EXPECT_EQ(fs->SetVolumeInfo(nullptr, 0, api::ENC_UTF8, nullptr, 1), api::ERR_WRITEPROTECTED);
    EXPECT_TRUE(dev.writes.empty());
    EXPECT_EQ(dev.flushes, 0);
    EXPECT_TRUE(Logged("CUnixFs::ReInit ro"));
}

TEST_F(UnixVolume, ReadOnlyDeviceMakesAReadOnlyVolume) {
    // The header still allows writing here; the device alone is enough to make the volume
    // read-only.
    dev.readOnly = true;
    TFs* fs = Mount();
    EXPECT_TRUE(fs->IsReadOnly());
    EXPECT_EQ(fs->SetVolumeInfo(nullptr, 0, api::ENC_UTF8, nullptr, 2), api::ERR_WRITEPROTECTED);
}

TEST_F(UnixVolume, ReInitFlushesDropsBlocksAndRemounts) {
    TFs* fs = Mount();
    ASSERT_EQ(fs->SetVolumeInfo(nullptr, 0, api::ENC_UTF8, "again", 1), api::OK);
    VORN::CUnixBlock* b = nullptr;
    ASSERT_EQ(fs->Sb()->GetBlock(200, &b), api::OK);
    // Once released, the block stays cached without a user. ReInit must drop it, or the volume
    // would go on with old contents after the remount.
    ASSERT_EQ(b->Release(), api::OK);
    ASSERT_EQ(fs->ReInit(0, nullptr), api::OK);
    EXPECT_EQ(fs->initFsCalls, 2);
    EXPECT_EQ(fs->Sb()->GetBlockCache()->Count(), 0u);
    EXPECT_EQ(fs->Sb()->GetUnreferencedCount(), 0u);
    EXPECT_STREQ(reinterpret_cast<char*>(fs->Hdr().label), "again"); // read back from the device
    // State 1 set the mark before the flush, and it comes back with the header.
    EXPECT_TRUE(fs->IsDirty());
    EXPECT_TRUE(Logged("CUnixFs::ReInit rw"));
}

TEST_F(UnixVolume, AFailedFlushIsAnswered) {
    TFs* fs = Mount();
    ASSERT_EQ(fs->SetVolumeInfo(nullptr, 0, api::ENC_UTF8, "x", 0), api::OK);
    dev.failWrites = true;
    EXPECT_EQ(fs->Flush(0), api::ERR_WRITE);
    // ReInit flushes first and stops when that fails. Going on would read the old header and lose
    // the label that is still waiting to be written.
    EXPECT_EQ(fs->ReInit(0, nullptr), api::ERR_WRITE);
    EXPECT_EQ(fs->initFsCalls, 1);
    dev.failWrites = false;
}

TEST_F(UnixVolume, OpenByIdWithoutFollowingGivesTheLinkItself) {
    TFs* fs = Mount();
    VORN::CUnixInode* link = nullptr;
    ASSERT_EQ(fs->Sb()->GetInode(5, true, &link), api::OK);
    // The type bits 0120000 turn inode 5 into a symbolic link; no directory entry is needed, as it
    // is opened by id.
    static_cast<TInode*>(link)->d.mode = 0120755;
    link->Release(); // written into its cached block
    uint64_t id = 5;
    uint16_t mode = 0;
    VORN::CUnixInode* inode = nullptr;
    ASSERT_EQ(fs->OpenById(&id, 0, &mode, &inode), api::OK);
    EXPECT_EQ(id, 5u);
    EXPECT_EQ(mode, 0120755);
    EXPECT_EQ(inode->GetId(), 5u);
    // The one reference belongs to the caller, who releases it on the next line.
    EXPECT_EQ(inode->References(), 1);
    inode->Release();
    id = 9; // never written
    EXPECT_EQ(fs->OpenById(&id, 0, &mode, &inode), api::ERR_NOFILEEXISTS);
    // On failure the output is set to null, so the pointer to the inode released above does not
    // remain in it.
    EXPECT_EQ(inode, nullptr);
}

TEST_F(UnixVolume, FailingDevicesAnswerStatusCodes) {
    FailingDevice& reads = failing;
    Mount(api::ERR_READ, 0, &reads);
    RamDevice& writes = second;
    Format(writes, kBs, kBlocks, 16);
    TFs* fs = Mount(api::OK, 0, &writes);
    ASSERT_EQ(fs->SetVolumeInfo(nullptr, 0, api::ENC_UTF8, "lost?", 0), api::OK);
    writes.failWrites = true;
    EXPECT_EQ(fs->Flush(1), api::ERR_WRITE);
    writes.failWrites = false;
    EXPECT_EQ(fs->Flush(1), api::OK); // the dirty header was kept
    // Read straight from the device's bytes at the label's place in the header, without going
    // through the volume object.
    EXPECT_EQ(std::string(reinterpret_cast<char*>(writes.data.data()) + offsetof(Header, label)), "lost?");
}

TEST_F(UnixVolume, EveryAllocationFailureIsAnsweredWithoutLeak) {
    // Makes sure that the loop really met a refused mount. Without it the test would pass even if
    // no allocation ever failed in Init.
    bool refused = false;
    for (uint64_t failAt = 1; failAt < 40; ++failAt) {
        FailingMemory local;
        core::StringManager lsm{&local.inner, nullptr};
        RamDevice d(kBlocks * kBs);
        Format(d, kBs, kBlocks, 16);
        // Set before Create and counted from zero, so creation and mount can fail too, unlike in
        // the directory test, where the count starts after the mount.
        local.failAt = failAt;
        TFs* fs = TFs::Create(&local, &lsm, &time, nullptr);
        // When Create itself runs out of memory there is no volume to destroy, and the round ends
        // here.
        if (!fs) continue;
        api::IDeviceRWBlock* list[1] = {&d};
        const api::status_t st = fs->Init(list, 1, 0, nullptr);
        if (st == api::ERR_NOMEMORY) refused = true;
        if (st == api::OK) {
            (void)fs->SetVolumeInfo(nullptr, 0, api::ENC_UTF8, "mem", 1);
            (void)fs->Flush(0);
            (void)fs->ReInit(0, nullptr);
        }
        // Destroy is due even after a failed Init, and has to cope with a volume that was set up
        // only in part.
        fs->Destroy();
        EXPECT_EQ(local.live, 0) << failAt;
    }
    EXPECT_TRUE(refused);
}

} // namespace
