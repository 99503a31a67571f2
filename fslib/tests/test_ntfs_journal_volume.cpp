// The own journal on a mounted mkntfs volume: names inserted into a directory
// index under the journal reach the disk through it; a crash after the commit
// or at any device write of the flush leaves a volume that the next mount
// replays to either the old or the new state, which ntfs-3g and sleuthkit
// read and ntfsfix finds clean.
#include <gtest/gtest.h>
#include <algorithm>
#include <cstring>
#include <string>
#include <utility>
#include "fslib/ntfsdir.h"
#include "fslib/ntfsfile.h"
#include "fslib/ntfsfileobj.h"
#include "fslib/jnlformat.h"
#include "fslib/ntfsindex.h"
#include "fslib/ntfsjournal.h"
#include "ntfs_mounted_fixture.h"
#include "sanitized.h"

namespace {

using namespace VORN;
using ntfstest::Bytes;
using testsupport::Quote;

constexpr int kNames = 40;

class NtfsOwnJournal : public ntfstest::NtfsMounted {
protected:
    void MountWith(uint64_t options, uint64_t* flags = nullptr) {
        vol = CFileSystem::New<CFileSystemNtfs>(&mm, &sm, nullptr, &cap.log);
        ASSERT_NE(vol, nullptr);
        api::IDeviceRWBlock* list[1] = {dev.get()};
        uint64_t f = 0;
        ASSERT_EQ(vol->Init(list, 1, options, &f), api::OK);
        if (flags) *flags = f;
    }
    static Bytes FileName(uint64_t parent, const std::string& name) {
        Bytes v(66 + 2 * name.size(), 0);
        NtfsPut64(v.data(), parent);
        v[NTFS_FN_NAME_LENGTH] = uint8_t(name.size());
        v[NTFS_FN_NAME_LENGTH + 1] = 1;
        for (size_t i = 0; i < name.size(); ++i) NtfsPut16(v.data() + 66 + 2 * i, uint8_t(name[i]));
        return v;
    }
    // kNames names into the index of $Extend, in one update.
    void InsertNames() {
        ASSERT_EQ(vol->BeginUpdate(), api::OK);
        CFileRecord* extend = vol->GetFileRecord(11);
        ASSERT_NE(extend, nullptr);
        if (!extend->GetBase()->GetBuffer()) {
            ASSERT_EQ(extend->Load(11), api::OK);
        }
        const uint64_t parent = 11 | uint64_t{NtfsGet16(extend->GetBase()->GetBuffer() + NTFS_REC_SEQUENCE)} << 48;
        {
            CNtfsIndex index(&mm, vol, CollateFileName, 66);
            const uint16_t i30[4] = {'$', 'I', '3', '0'};
            ASSERT_EQ(index.Load(extend, i30, 4), api::OK);
            for (int i = 0; i < kNames; ++i) {
                const Bytes v = FileName(parent, "journaled" + std::to_string(1000 + i));
                ASSERT_EQ(index.InsertFileName(24 | uint64_t{1} << 48, v.data(), true, nullptr), api::OK);
            }
            ASSERT_EQ(index.Flush(), api::OK);
        }
        ASSERT_EQ(extend->Flush(nullptr, 0), api::OK);
        extend->Release();
        ASSERT_EQ(vol->EndUpdate(), api::OK);
    }
    // Everything after this write fails, then the volume object goes.
    void Crash() {
        dev->failWrites = api::ERR_WRITE;
        vol->Destroy();
        vol = nullptr;
        dev->failWrites = api::OK;
        dev->failFromWrite = -1;
        // The bytes go on to a fresh device (no recorded writes), not copied.
        Bytes image = std::move(dev->Memory());
        dev = std::make_unique<ntfstest::ImageDevice>(std::move(image));
    }
    // How many of our names the outside readers list: all or none is consistent.
    int NamesListed() {
        const std::string fls = Tool("fls " + Quote(path) + " 11");
        const std::string ntfsls = Tool("ntfsls -p '/$Extend' " + Quote(path));
        int a = 0, b = 0;
        for (int i = 0; i < kNames; ++i) {
            const std::string name = "journaled" + std::to_string(1000 + i);
            a += fls.find(name) != std::string::npos;
            b += ntfsls.find(name) != std::string::npos;
        }
        EXPECT_EQ(a, b) << fls << "\n" << ntfsls;
        return a;
    }
    // The log's first 8 KiB as icat reads them are all 0xFF (checked here, not
    // by a head, od and sort pipeline through a shell).
    bool LogFileEmptied() {
        std::string bytes;
        if (testsupport::RunLine("icat " + Quote(path) + " 2 2>/dev/null", &bytes) != 0 || bytes.size() < 8192) return false;
        return std::all_of(bytes.begin(), bytes.begin() + 8192, [](char c) { return static_cast<uint8_t>(c) == 0xFF; });
    }
};

TEST_F(NtfsOwnJournal, JournaledUpdatesReachTheDiskAndLeaveAnEmptiedLog) {
    uint64_t flags = 0;
    MountWith(NTFS_MOUNT_OWN_JOURNAL, &flags);
    EXPECT_TRUE(flags & NTFS_RESULT_JOURNAL_ACTIVE);
    EXPECT_TRUE(vol->IsJournalActive());
    EXPECT_TRUE(Has("Journal is activated"));
    const Bytes before = dev->Memory();
    InsertNames();
    JnlNtfs* j = vol->GetOwnJournal();
    ASSERT_NE(j, nullptr);
    EXPECT_GT(j->committedCount(), 0u);
    ASSERT_EQ(vol->Flush(0u), api::OK);
    EXPECT_EQ(j->committedCount(), 0u);
    EXPECT_EQ(j->header().start, j->header().end);
    EXPECT_TRUE(Has("jnlntfs+"));
    Unmount();
    EXPECT_EQ(NamesListed(), kNames);
    ExpectClean();
    EXPECT_TRUE(LogFileEmptied());
}

TEST_F(NtfsOwnJournal, CrashAtEveryWriteOfTheFlushRemountsConsistent) {
    const Bytes pristine = dev->Memory();
    // Where the flush writes: the run without a crash.
    MountWith(NTFS_MOUNT_OWN_JOURNAL);
    InsertNames();
    const size_t start = dev->writes.size();
    ASSERT_EQ(vol->Flush(0u), api::OK);
    const int total = int(dev->writes.size() - start);
    ASSERT_GT(total, 4);
    vol->Destroy();
    vol = nullptr;
    int oldSeen = 0, newSeen = 0;
    // k = -1: a crash after the commit, before any flush.
    for (int k = -1; k <= total; ++k) {
        SCOPED_TRACE("crash at flush write " + std::to_string(k));
        cap.stream.lines.clear();
        dev = std::make_unique<ntfstest::ImageDevice>(pristine);
        MountWith(NTFS_MOUNT_OWN_JOURNAL);
        InsertNames();
        if (k >= 0) {
            dev->failFromWrite = int(dev->writes.size()) + k;
            (void)vol->Flush(0u);
        }
        Crash();
        uint64_t flags = 0;
        MountWith(k % 2 ? NTFS_MOUNT_OWN_JOURNAL : 0, &flags);
        // Every cut is replayed; the outside readers look at a sample of them
        // when the run samples its sweeps.
        if (!testsupport::Picked(size_t(k + 1), size_t(total + 2), 8)) {
            vol->Destroy();
            vol = nullptr;
            continue;
        }
        Unmount();
        ExpectClean();
        const int listed = NamesListed();
        EXPECT_TRUE(listed == 0 || listed == kNames) << listed;
        if (listed == kNames) {
            newSeen++;
        } else {
            oldSeen++;
        }
        if (flags & NTFS_RESULT_REPLAYED) {
            EXPECT_EQ(listed, kNames);
        }
        EXPECT_TRUE(LogFileEmptied());
    }
    EXPECT_GT(oldSeen, 0);
    EXPECT_GT(newSeen, 1);
}

TEST_F(NtfsOwnJournal, AJournalLeftFullIsReplayedOrKeepsTheVolumeReadOnly) {
    const Bytes pristine = dev->Memory();
    // Crash at successive writes of the flush until the journal header names
    // the transaction and nothing went home yet.
    bool found = false;
    for (int k = 1; k < 64 && !found; ++k) {
        dev = std::make_unique<ntfstest::ImageDevice>(pristine);
        MountWith(NTFS_MOUNT_OWN_JOURNAL);
        InsertNames();
        dev->failFromWrite = int(dev->writes.size()) + k;
        (void)vol->Flush(0u);
        Crash();
        const Bytes& img = dev->Memory();
        for (size_t at = 0; at + 48 <= img.size() && !found; at += 4096) {
            if (std::memcmp(img.data() + at, "\x78\x4C\x4E\x4A", 4) != 0) continue;
            JnlHeader h{};
            bool swapped = false;
            JnlDecodeHeader(img.data() + at, 0, &h, &swapped, nullptr);
            found = h.start != h.end;
        }
    }
    ASSERT_TRUE(found);
    const Bytes crashed = dev->Memory();
    // Read-only: nothing is written and the journal stays.
    dev->readOnly = true;
    uint64_t flags = 0;
    MountWith(NTFS_MOUNT_OWN_JOURNAL, &flags);
    EXPECT_TRUE(Has("Journal is not empty => Mount in read-only mode"));
    EXPECT_TRUE(flags & NTFS_RESULT_NATIVE_NOT_EMPTY);
    EXPECT_FALSE(vol->IsJournalActive());
    vol->Destroy();
    vol = nullptr;
    EXPECT_TRUE(dev->writes.empty());
    EXPECT_EQ(dev->Memory(), crashed);
    // Writable, without asking for the journal: replayed all the same.
    dev = std::make_unique<ntfstest::ImageDevice>(crashed);
    cap.stream.lines.clear();
    MountWith(0, &flags);
    EXPECT_TRUE(flags & NTFS_RESULT_REPLAYED);
    EXPECT_TRUE(Has("Reinit volume after replaying"));
    EXPECT_TRUE(Has("Journal replay done."));
    EXPECT_FALSE(vol->IsJournalActive());
    Unmount();
    ExpectClean();
    EXPECT_EQ(NamesListed(), kNames);
    EXPECT_TRUE(LogFileEmptied());
}

// A file unlinked while open stays on the orphan chain until its last close;
// a volume that stops before that close drops it at the next mount.
TEST_F(NtfsOwnJournal, FilesUnlinkedWhileOpenAreOrphansUntilClosedOrRemounted) {
    MountWith(NTFS_MOUNT_OWN_JOURNAL);
    ASSERT_TRUE(vol->IsJournalActive());
    CDirNtfs* root = static_cast<CDirNtfs*>(vol->GetRoot());
    CFile* a = nullptr;
    CFile* b = nullptr;
    ASSERT_EQ(root->CreateFile(api::ENC_UTF8, "a", 1, &a), api::OK);
    ASSERT_EQ(root->CreateFile(api::ENC_UTF8, "b", 1, &b), api::OK);
    const uint32_t na = static_cast<CFileNtfs*>(a)->GetRecord()->GetNumber();
    const uint32_t nb = static_cast<CFileNtfs*>(b)->GetRecord()->GetNumber();
    ASSERT_EQ(root->Unlink(api::ENC_UTF8, "a", 1, a), api::OK);
    EXPECT_EQ(uint32_t(vol->GetOrphanHead()), na);
    ASSERT_EQ(root->Unlink(api::ENC_UTF8, "b", 1, b), api::OK);
    EXPECT_EQ(uint32_t(vol->GetOrphanHead()), nb);
    EXPECT_EQ(a->Flush(1), api::OK); // the last close of a
    EXPECT_TRUE(Has("Remove middle orphan"));
    EXPECT_EQ(uint32_t(vol->GetOrphanHead()), nb);
    EXPECT_TRUE(vol->GetMftBitmap()->IsFree(na, 1));
    ASSERT_EQ(vol->Flush(0u), api::OK);
    // The disk as a stop before b's close leaves it.
    const Bytes stopped = dev->Memory();
    EXPECT_EQ(b->Flush(1), api::OK);
    EXPECT_EQ(vol->GetOrphanHead(), 0u);
    Unmount();
    ExpectClean();
    dev = std::make_unique<ntfstest::ImageDevice>(stopped);
    cap.stream.lines.clear();
    MountWith(NTFS_MOUNT_OWN_JOURNAL);
    EXPECT_TRUE(Has("InitOrphans..."));
    EXPECT_EQ(vol->GetOrphanHead(), 0u);
    EXPECT_TRUE(vol->GetMftBitmap()->IsFree(nb, 1));
    Unmount();
    ExpectClean();
    const std::string listed = Tool("fls " + Quote(path));
    EXPECT_EQ(listed.find("\tb\n"), std::string::npos) << listed;
    EXPECT_NE(Tool("istat " + Quote(path) + " " + std::to_string(nb)).find("Not Allocated"), std::string::npos);
}

} // namespace
