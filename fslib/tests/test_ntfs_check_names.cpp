// The checker's file-name test on the records of an mkntfs volume, changed
// in memory: the directory flag follows a valid $I30 root, the names carry
// the file's duplicated information, and Win32 and DOS names come as one
// pair with one parent or not at all. Without fix nothing is written.
#include <cstring>
#include "fslib/fsutil.h"
#include "fslib/ntfsfile.h"
#include "ntfs_mounted_fixture.h"

namespace {

using namespace VORN;

// Records are loaded from the mounted volume, edited in their buffers and handed to
// CheckFileNames. None of it may reach the device, so the fixture remembers the write count for
// the closing comparison.
class NtfsCheckNames : public ntfstest::NtfsMounted {
protected:
    void SetUp() override {
        NtfsMounted::SetUp();
        if (IsSkipped()) return;
        Mount();
        // Taken after Mount, so writes made by mounting do not count against the test.
        writes = dev->writes.size();
    }
    // The first header of that type in the loaded base record.
    static uint8_t* Header(CFileRecord& file, uint32_t type) {
        // Walks the base record alone and gives null when the type is absent. The edits use the
        // result without a test, so a new case must pick a type that its record holds.
        for (uint8_t* h = file.GetBase()->NextAttribute(nullptr); h; h = file.GetBase()->NextAttribute(h))
            if (NtfsGet32(h) == type) return h;
        return nullptr;
    }
    // Valid for resident attributes, whose value lies in the record at an offset counted from the
    // header.
    static uint8_t* Value(uint8_t* h) { return h + NtfsGet16(h + NTFS_AH_VALUE_OFFSET); }
    bool Printed(const std::string& text) const {
        for (const auto& l : sink.lines)
            if (l.find(text) != std::string::npos) return true;
        return false;
    }
    mainttest::RecordingSink sink;
    size_t writes = 0;
};

TEST_F(NtfsCheckNames, Table) {
    // sync is passed on to CheckFileNames. changed and message are checked separately: the Win32
    // name without a DOS name prints the message but leaves changed false. expect may be null when
    // there is nothing more to look at.
    struct Case {
        const char* what;
        uint32_t record;
        bool sync;
        std::function<void(CFileRecord&)> edit;
        bool changed, message;
        std::function<void(CFileRecord&)> expect;
    };
    const auto flags = [](CFileRecord& f) { return NtfsGet16(f.GetBase()->GetBuffer() + NTFS_REC_FLAGS); };
    // Namespace 0 is POSIX, 1 is Win32, 2 is DOS and 3 is both in one name. An index root needs 16
    // bytes of its own and 16 of index header, so a value of 24 bytes is too short, and the
    // directory flag must go.
    const Case cases[] = {
        {"root as made", 5, true, [](CFileRecord&) {}, false, false, nullptr},
        {"one name of both spaces", 5, false, [](CFileRecord& f) { Value(Header(f, 0x30))[NTFS_FN_NAMESPACE] = 3; },
         false, false, nullptr},
        {"$MFT as made", 0, true, [](CFileRecord&) {}, false, false, nullptr},
        {"directory flag missing", 5, false,
         [&](CFileRecord& f) { NtfsPut16(f.GetBase()->GetBuffer() + NTFS_REC_FLAGS, flags(f) & ~NTFS_REC_DIRECTORY); },
         true, false, [&](CFileRecord& f) { EXPECT_TRUE(flags(f) & NTFS_REC_DIRECTORY); }},
        {"root of 24 bytes", 5, false, [](CFileRecord& f) { NtfsPut32(Header(f, 0x90) + NTFS_AH_VALUE_LENGTH, 24); },
         true, false, [&](CFileRecord& f) { EXPECT_FALSE(flags(f) & NTFS_REC_DIRECTORY); }},
        {"directory flag on a file", 3, false,
         [&](CFileRecord& f) { NtfsPut16(f.GetBase()->GetBuffer() + NTFS_REC_FLAGS, flags(f) | NTFS_REC_DIRECTORY); },
         true, false, [&](CFileRecord& f) { EXPECT_FALSE(flags(f) & NTFS_REC_DIRECTORY); }},
        {"Win32 name without DOS name", 3, false, [](CFileRecord& f) { Value(Header(f, 0x30))[NTFS_FN_NAMESPACE] = 1; },
         false, true, [](CFileRecord& f) { EXPECT_EQ(Value(Header(f, 0x30))[NTFS_FN_NAMESPACE], NTFS_NS_POSIX); }},
        {"stale duplicated information", 3, true,
         [](CFileRecord& f) { NtfsPut64(Value(Header(f, 0x30)) + NTFS_FN_DUP + NTFS_DUP_DATA_SIZE, 12345); }, false,
         false, [](CFileRecord& f) {
             // Rebuilds the expected duplicate from the file's standard information and compares
             // it whole, so the planted size 12345 cannot survive.
             uint8_t dup[NTFS_DUP_SIZE];
             ASSERT_EQ(f.GetStandardInfo(nullptr, dup), api::OK);
             EXPECT_EQ(std::memcmp(Value(Header(f, 0x30)) + NTFS_FN_DUP, dup, NTFS_DUP_SIZE), 0);
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        sink.lines.clear();
        // A new object per case loads the record again, so one case's edit does not leak into the
        // next, even for the same record number.
        CFileRecord file(&mm, vol);
        ASSERT_EQ(file.Load(c.record), api::OK);
        c.edit(file);
        bool changed = false;
        ASSERT_EQ(file.CheckFileNames(&sink, false, c.sync, nullptr, &changed), api::OK);
        EXPECT_EQ(changed, c.changed);
        char hex[17];
        const std::string text = "Correcting minor file name errors in file 0x" + std::string(U64ToHex(c.record, hex)) + ".";
        EXPECT_EQ(Printed(text), c.message);
        if (c.expect) c.expect(file);
        // Drops the dirty mark on the edited buffer before the record object goes away, so the
        // deliberate damage is not left waiting to be written.
        file.GetBase()->ClearDirty();
    }
    EXPECT_EQ(dev->writes.size(), writes);
}

} // namespace
