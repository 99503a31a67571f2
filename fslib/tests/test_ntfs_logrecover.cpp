// $LogFile recovery at mount on mkntfs volumes carrying logs written by the
// test log builder: the never initialised and the clean logs, a dirty log
// replayed (redo of a committed transaction, undo of an active one, the
// mirror, the clean restart pages, a second mount finding nothing to do), a
// read-only device left untouched, a failing write keeping the log, the
// Windows fixtures' logs, and a log whose redo records turn an mkntfs volume
// into what ntfs-3g made of it, checked by ntfs-3g and sleuthkit.
#include <gtest/gtest.h>
#include <unistd.h>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <tuple>
#include <vector>
#include "capture_log.h"
#include "wholefile.h"
#include "core/memmgr.h"
#include "core/strings.h"
#include "fslib/ntfs.h"
#include "fslib/ntfslog.h"
#include "maint_test_util.h"
#include "ntfs_fixture_images.h"
// GCC (12, -O2) misreads the size of the builder's record buffer here.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wstringop-overflow"
#endif
#include "ntfs_log_builder.h"
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif
#include "ntfs_log_fixture.h"
#include "ntfs_test_util.h"

namespace {

using namespace VORN;
using ntfstest::Bytes;
using ntfstest::ImageDevice;
using ntfstest::LogBuilder;
using ntfstest::LogOp;
using testsupport::Quote;
using testsupport::RunCommand;

using Runs = std::vector<std::pair<uint64_t, uint64_t>>; // (lcn, clusters)

// The geometry of an NTFS image in memory and the attributes of its records.
struct Volume {
    explicit Volume(Bytes* b) : bytes(b) {
        cluster = uint32_t{NtfsGet16(b->data() + 11)} * (*b)[13];
        const int8_t r = static_cast<int8_t>((*b)[0x40]);
        recordSize = r < 0 ? 1u << -r : uint32_t(r) * cluster;
        mftRuns = RunsOf(RecordAt(NtfsGet64(b->data() + 0x30) * cluster), 0x80, nullptr);
    }
    // The record at a byte offset, without its protection.
    Bytes RecordAt(uint64_t at) const {
        Bytes r(bytes->begin() + long(at), bytes->begin() + long(at + recordSize));
        if (NtfsGet32(r.data()) == 0x454C4946) (void)PostReadFixup(r.data(), recordSize, false);
        return r;
    }
    uint64_t Offset(const Runs& runs, uint64_t vcnByte) const {
        uint64_t vcn = vcnByte / cluster;
        for (auto [lcn, n] : runs) {
            if (vcn < n) return (lcn + vcn) * cluster + vcnByte % cluster;
            vcn -= n;
        }
        return ~uint64_t{0};
    }
    Bytes Record(uint32_t number) const { return RecordAt(Offset(mftRuns, uint64_t{number} * recordSize)); }
    uint32_t Records() const {
        uint64_t n = 0;
        for (auto [lcn, c] : mftRuns) n += c;
        return uint32_t(n * cluster / recordSize);
    }
    // The first non-resident header of type (and name) in a record.
    static const uint8_t* Header(const Bytes& rec, uint32_t type, std::u16string* name) {
        if (NtfsGet32(rec.data()) != 0x454C4946) return nullptr;
        for (uint32_t at = NtfsGet16(rec.data() + 0x14); at + 16 < rec.size();) {
            const uint8_t* h = rec.data() + at;
            const uint32_t t = NtfsGet32(h), len = NtfsGet32(h + 4);
            if (t == 0xFFFFFFFF || len < 16 || at + len > rec.size()) return nullptr;
            if (t == type && h[8]) {
                if (name) name->assign(reinterpret_cast<const char16_t*>(h + NtfsGet16(h + 10)), h[9]);
                return h;
            }
            at += len;
        }
        return nullptr;
    }
    static Runs RunsOf(const Bytes& rec, uint32_t type, std::u16string* name) {
        const uint8_t* h = Header(rec, type, name);
        return h ? Decode(h) : Runs{};
    }
    static Runs Decode(const uint8_t* h) {
        Runs runs;
        const uint8_t* p = h + NtfsGet16(h + 0x20);
        int64_t lcn = 0;
        while (*p) {
            const uint32_t ls = *p & 15, os = *p >> 4;
            uint64_t len = 0;
            for (uint32_t i = 0; i < ls; ++i) len |= uint64_t{p[1 + i]} << (8 * i);
            int64_t delta = 0;
            for (uint32_t i = 0; i < os; ++i) delta |= int64_t{p[1 + ls + i]} << (8 * i);
            if (os && (p[ls + os] & 0x80)) delta -= int64_t{1} << (8 * os);
            lcn += delta;
            runs.emplace_back(uint64_t(lcn), len);
            p += 1 + ls + os;
        }
        return runs;
    }
    Runs LogRuns() const { return RunsOf(Record(2), 0x80, nullptr); }
    uint64_t LogSize() const { return NtfsGet64(Header(Record(2), 0x80, nullptr) + 0x30); }
    // The log's bytes, read or written through its runs.
    Bytes ReadLog() const {
        Bytes out;
        for (auto [lcn, n] : LogRuns())
            out.insert(out.end(), bytes->begin() + long(lcn * cluster), bytes->begin() + long((lcn + n) * cluster));
        out.resize(LogSize());
        return out;
    }
    void WriteLog(const Bytes& log) const {
        uint64_t done = 0;
        for (auto [lcn, n] : LogRuns()) {
            const uint64_t piece = std::min<uint64_t>(n * cluster, log.size() - done);
            std::memcpy(bytes->data() + lcn * cluster, log.data() + done, piece);
            done += piece;
            if (done == log.size()) break;
        }
    }
    Bytes* bytes;
    uint32_t cluster = 0, recordSize = 0;
    Runs mftRuns;
};


// The record that opens an attribute as entry target.
Bytes OpenAttribute(uint16_t target, uint32_t type, uint32_t record, const std::u16string& name = u"",
                    uint32_t indexBuffer = 0) {
    Bytes e(NTFS_OA_SIZE, 0);
    NtfsPut32(e.data() + NTFS_OA_INDEX_BUFFER, indexBuffer);
    NtfsPut32(e.data() + NTFS_OA_TYPE, type);
    NtfsPut64(e.data() + NTFS_OA_FILE_REF, record | uint64_t{1} << 48);
    Bytes n(name.size() * 2);
    if (!n.empty()) std::memcpy(n.data(), name.data(), n.size());
    return LogOp(NTFS_OP_OPEN_NONRESIDENT, 0, target, 0, {}, e, n);
}

// Bytes whose protection, applied once more by the replay, gives the
// protected bytes as they were: the fixups undone and the sequence number
// one lower.
Bytes Unprotected(Bytes b) {
    (void)PostReadFixup(b.data(), uint32_t(b.size()), false);
    const uint32_t usa = NtfsGet16(b.data() + 4);
    NtfsPut16(b.data() + usa, uint16_t(NtfsGet16(b.data() + usa) - 1));
    return b;
}

// Ends a log: the NTFS restart area (no dumps, analysis from checkpoint) as
// the last record, both restart pages.
void Close(LogBuilder& b, uint64_t checkpoint) {
    Bytes area(NTFS_NRA_SIZE, 0);
    NtfsPut32(area.data() + NTFS_NRA_MAJOR, 1);
    NtfsPut64(area.data() + NTFS_NRA_CHECKPOINT, checkpoint);
    const uint64_t restart = b.Append(area, 0, 0, 0, 2);
    b.Finish(restart, checkpoint);
}

class NtfsLogRecover : public ::testing::Test {
protected:
    void SetUp() override {
        for (const char* tool : {"mkntfs", "ntfsfix"})
            if (!testsupport::HaveTool(tool)) GTEST_SKIP() << tool << " is not installed";
        path = dir / "a.img";
        ASSERT_TRUE(testsupport::MakeImage(path, 32u << 20));
        ASSERT_EQ(RunCommand("mkntfs -F -f -q -c 4096 " + Quote(path) + " >/dev/null 2>&1"), 0);
        image = Load(path);
    }
    void TearDown() override { Unmount(); }
    static Bytes Load(const std::string& p) {
        return testsupport::ReadWhole<Bytes>(p);
    }
    api::status_t Mount(bool readOnly, uint64_t* result = nullptr, int failFromWrite = -1) {
        // What the last device held was taken over by Unmount, if wanted.
        if (vol) vol->Destroy();
        vol = nullptr;
        cap.stream.lines.clear();
        dev = std::make_unique<ImageDevice>(image);
        dev->readOnly = readOnly;
        dev->failFromWrite = failFromWrite;
        api::status_t st;
        vol = ntfstest::MountNtfs(&mm, &sm, &cap.log, dev.get(), 0, &st, result);
        return st;
    }
    // Unmounts and keeps what the device holds as the image.
    void Unmount() {
        if (vol) vol->Destroy();
        vol = nullptr;
        if (dev && !dev->readOnly) image = dev->Memory();
    }
    void Save() {
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(image.data()), std::streamsize(image.size()));
    }
    bool Has(const std::string& text) const {
        for (const auto& l : cap.stream.lines)
            if (l.find(text) != std::string::npos) return true;
        return false;
    }
    std::string Tool(const std::string& cmd, int* rc = nullptr) {
        std::string out;
        const int status = RunCommand(cmd + " 2>&1", &out);
        if (rc) *rc = status;
        return out;
    }
    void ExpectClean() {
        Save();
        int rc = 0;
        const std::string out = Tool("ntfsfix -n " + Quote(path), &rc);
        EXPECT_EQ(rc, 0) << out;
        EXPECT_EQ(out.find("FAILED"), std::string::npos) << out;
    }
    // The log after a replay: two clean restart pages, the client free.
    void ExpectCleanRestartPages() {
        Volume v(&image);
        const Bytes log = v.ReadLog();
        for (uint32_t at : {0u, 4096u}) {
            Bytes page(log.begin() + at, log.begin() + at + 4096);
            ASSERT_EQ(NtfsGet32(page.data()), NTFS_LOG_RSTR);
            ASSERT_EQ(PostReadFixup(page.data(), 4096, false), NTFS_FIXUP_OK);
            const uint8_t* ra = page.data() + NtfsGet16(page.data() + NTFS_RP_RESTART_OFF);
            EXPECT_EQ(NtfsGet16(ra + NTFS_RA_USE_LIST), NTFS_LOG_NO_CLIENT);
            EXPECT_EQ(NtfsGet16(ra + NTFS_RA_FREE_LIST), 0);
            EXPECT_EQ(NtfsGet16(ra + NTFS_RA_FLAGS), 2);
        }
    }

    testsupport::TempDir dir;
    std::string path;
    Bytes image;
    core::TMemMgr mm{nullptr, 0};
    core::StringManager sm{&mm, nullptr};
    testsupport::CapturedLog cap;
    std::unique_ptr<ImageDevice> dev;
    CFileSystemNtfs* vol = nullptr;
};

TEST_F(NtfsLogRecover, NeverInitialisedLogIsLeftAlone) {
    const Bytes before = Volume(&image).ReadLog();
    ASSERT_EQ(Mount(false), api::OK);
    EXPECT_TRUE(Has("Log file is not initialized"));
    EXPECT_TRUE(Has("End of journal read. Actions 0. empty"));
    Unmount();
    EXPECT_EQ(Volume(&image).ReadLog(), before);
}

// Clean logs: not rewritten when their size stands, filled with 0xFF from
// the old size on when the file grew.
TEST_F(NtfsLogRecover, CleanLogIsFilledOnlyWhenItGrew) {
    Volume v(&image);
    const uint64_t size = v.LogSize();
    for (const bool grown : {false, true}) {
        SCOPED_TRACE(grown);
        LogBuilder b{uint32_t(size)};
        b.Append(LogOp(NTFS_OP_NOOP, 0, 0, 0, {}, {}, {}));
        b.Finish(0);
        const uint32_t recorded = grown ? uint32_t(size / 2) : uint32_t(size);
        for (uint32_t at : {0u, 4096u})
            b.Rewrite(at, [&](uint8_t* r) {
                NtfsPut16(r + 0x30 + NTFS_RA_USE_LIST, NTFS_LOG_NO_CLIENT);
                NtfsPut16(r + 0x30 + NTFS_RA_FREE_LIST, 0);
                NtfsPut64(r + 0x30 + NTFS_RA_FILE_SIZE, recorded);
            });
        v.WriteLog(b.bytes);
        ASSERT_EQ(Mount(false), api::OK);
        EXPECT_TRUE(Has("$LogFile version 1.1"));
        Unmount();
        const Bytes after = Volume(&image).ReadLog();
        if (!grown) {
            EXPECT_EQ(after, b.bytes);
            continue;
        }
        EXPECT_EQ(std::mismatch(after.begin(), after.begin() + recorded, b.bytes.begin()).first - after.begin(), long(recorded));
        EXPECT_EQ(std::count(after.begin() + recorded, after.end(), 0xFF), long(size - recorded));
    }
}

// A log a disk checker took over ("CHKD" restart pages) is clean whatever
// its area says: no replay, nothing written when its size stands.
TEST_F(NtfsLogRecover, CheckedLogIsNotReplayed) {
    Volume v(&image);
    LogBuilder b{uint32_t(v.LogSize())};
    const uint64_t first = b.Append(LogOp(NTFS_OP_OPEN_NONRESIDENT, 0, 0x18, 0, {}, Bytes(NTFS_OA_SIZE, 0)), 0, 0, 24);
    Close(b, first);
    for (uint32_t at : {0u, 4096u}) b.Rewrite(at, [](uint8_t* r) { NtfsPut32(r, NTFS_LOG_CHKD); });
    v.WriteLog(b.bytes);
    ASSERT_EQ(Mount(false), api::OK);
    EXPECT_TRUE(Has("CHKD at 0"));
    EXPECT_FALSE(Has("NTFS journal is not empty!"));
    EXPECT_TRUE(Has("End of journal read. Actions 0. empty"));
    Unmount();
    EXPECT_EQ(Volume(&image).ReadLog(), b.bytes);
}

// A dirty log: transaction 24 commits a new MFT record (the last one), transaction 64 stays
// active after changing bytes of another record. The replay leaves the first
// and rolls the second back, writes the mirror and two clean restart pages;
// a second mount takes the clean path. A read-only device is not written.
class NtfsLogRecoverDirty : public NtfsLogRecover {
protected:
    void Build() {
        Volume v(&image);
        const uint32_t rs = v.recordSize;
        auto place = [&](uint32_t number) {
            const uint64_t byte = uint64_t{number} * rs;
            return std::make_tuple(byte / v.cluster, uint16_t(byte % v.cluster / 512),
                                   v.Offset(v.mftRuns, byte) / v.cluster);
        };
        LogBuilder b{uint32_t(v.LogSize())};
        const uint64_t first = b.Append(OpenAttribute(0x18, 0x80, 0), 0, 0, 24);
        // The last record (allocated, never used) becomes a copy of record 3.
        created = v.Record(3);
        const uint32_t last = v.Records() - 1;
        auto [vcn, block, lcn] = place(last);
        Bytes redo = created;
        const uint32_t usa = NtfsGet16(redo.data() + 4);
        NtfsPut16(redo.data() + usa, uint16_t(NtfsGet16(redo.data() + usa) - 1));
        const uint64_t c1 = b.Append(LogOp(NTFS_OP_INIT_FILE_RECORD, NTFS_OP_DEALLOC_FILE_RECORD, 0x18, vcn, {lcn}, redo, {},
                                        block), first, first, 24);
        b.Append(LogOp(NTFS_OP_COMMIT, 0, 0, 0, {}, {}, {}), c1, c1, 24);
        // Bytes of record 1 ($MFTMirr's record, inside the mirror) changed raw and not committed.
        auto [vcn1, block1, lcn1] = place(1);
        (void)block1;
        mirrorOffset = v.Offset(v.mftRuns, rs);
        const Bytes was(image.begin() + long(mirrorOffset + 0x100), image.begin() + long(mirrorOffset + 0x110));
        b.Append(LogOp(0x08, 0x08, 0x18, vcn1, {lcn1}, Bytes(16, 0xEE), was, 0, uint16_t(rs + 0x100)), 0, 0, 64);
        Close(b, first);
        v.WriteLog(b.bytes);
        logBytes = b.bytes;
        recordNumber = last;
        beforeMft = Bytes(image.begin() + long(mirrorOffset - rs), image.begin() + long(mirrorOffset + 3 * rs));
    }
    Bytes created, logBytes, beforeMft;
    uint64_t mirrorOffset = 0;
    uint32_t recordNumber = 0;
};

TEST_F(NtfsLogRecoverDirty, ReplayRedoesCommittedAndUndoesActiveWork) {
    Build();
    uint64_t result = 0;
    ASSERT_EQ(Mount(false, &result), api::OK);
    EXPECT_TRUE(Has("NTFS journal is not empty!"));
    EXPECT_TRUE(Has("Abort transaction 40"));
    EXPECT_TRUE(Has("End of journal read. Actions 3. replayed"));
    EXPECT_TRUE(Has("Reinit volume after replaying") || (result & NTFS_RESULT_NATIVE_NOT_EMPTY) == 0);
    Unmount();
    Volume v(&image);
    Bytes got = v.Record(recordNumber);
    ASSERT_EQ(got.size(), created.size());
    EXPECT_NE(NtfsGet64(got.data() + 8), NtfsGet64(created.data() + 8)); // the record's LSN is the log's
    NtfsPut64(got.data() + 8, NtfsGet64(created.data() + 8));
    EXPECT_EQ(got, created);
    // The active change was undone; the first records and their mirror agree.
    const Bytes mft(image.begin() + long(mirrorOffset - v.recordSize), image.begin() + long(mirrorOffset + 3 * v.recordSize));
    EXPECT_EQ(mft, beforeMft);
    const uint64_t mirror = NtfsGet64(image.data() + 0x38) * v.cluster;
    EXPECT_EQ(std::memcmp(image.data() + mirror, mft.data(), mft.size()), 0);
    ExpectCleanRestartPages();
    ExpectClean();

    // Replaying twice: the second mount finds the client free.
    ASSERT_EQ(Mount(false), api::OK);
    EXPECT_FALSE(Has("NTFS journal is not empty!"));
    EXPECT_TRUE(Has("End of journal read. Actions 0. empty"));
}

TEST_F(NtfsLogRecoverDirty, ReadOnlyDeviceIsNotWritten) {
    Build();
    uint64_t result = 0;
    ASSERT_EQ(Mount(true, &result), api::OK);
    EXPECT_TRUE(Has("Journal is not empty => Mount in read-only mode"));
    EXPECT_TRUE(Has("Native journal is not empty!"));
    EXPECT_EQ(result & NTFS_RESULT_NATIVE_NOT_EMPTY, NTFS_RESULT_NATIVE_NOT_EMPTY);
    EXPECT_TRUE(dev->writes.empty());
}

// A write failing in the middle of the replay: the mount is refused and the
// log keeps every record (no clean restart pages).
TEST_F(NtfsLogRecoverDirty, FailedReplayKeepsTheLog) {
    Build();
    ASSERT_EQ(Mount(false, nullptr, 1), api::ERR_FS_JOURNAL);
    EXPECT_TRUE(Has("Native journal is not empty!"));
    const Bytes kept = dev->Memory();
    Bytes copy = kept;
    EXPECT_EQ(Volume(&copy).ReadLog(), logBytes);
}

// The Windows fixtures' logs were closed cleanly with the NTFS client in
// use: the analysis finds nothing, and a writable copy gets exactly the two
// clean restart pages.
TEST(NtfsLogRecoverFixtures, WindowsLogsTakeTheAnalysisPath) {
    if (!testsupport::HaveTool("icat")) GTEST_SKIP() << "icat is not installed";
    for (const char* name : {"lastaccess"}) {
        SCOPED_TRACE(name);
        testsupport::TempDir dir;
        const std::string path = ntfstest::FixtureImage(name, dir);
        if (path.empty()) GTEST_SKIP() << "fixture " << name << " is missing";
        Bytes image = testsupport::ReadWhole<Bytes>(path);
        const Bytes logBefore = Volume(&image).ReadLog();
        ImageDevice dev(image);
        core::TMemMgr mm(nullptr, 0);
        core::StringManager sm{&mm, nullptr};
        testsupport::CapturedLog cap;
        api::status_t st;
        CFileSystemNtfs* v = ntfstest::MountNtfs(&mm, &sm, &cap.log, &dev, 0, &st);
        EXPECT_EQ(st, api::OK);
        v->Destroy();
        bool analysed = false, empty = false;
        for (const auto& l : cap.stream.lines) {
            analysed |= l.find("Analysis finished") != std::string::npos;
            empty |= l.find("End of journal read. Actions 0. empty") != std::string::npos;
        }
        EXPECT_TRUE(analysed);
        EXPECT_TRUE(empty);
        Bytes after = dev.Memory();
        const Bytes logAfter = Volume(&after).ReadLog();
        // Only the two restart pages differ.
        EXPECT_TRUE(std::equal(logAfter.begin() + 8192, logAfter.end(), logBefore.begin() + 8192));
        EXPECT_NE(Bytes(logAfter.begin(), logAfter.begin() + 8192), Bytes(logBefore.begin(), logBefore.begin() + 8192));
        for (uint32_t at : {0u, 4096u}) {
            Bytes page(logAfter.begin() + at, logAfter.begin() + at + 4096);
            ASSERT_EQ(PostReadFixup(page.data(), 4096, false), NTFS_FIXUP_OK);
            EXPECT_EQ(NtfsGet16(page.data() + 0x30 + NTFS_RA_USE_LIST), NTFS_LOG_NO_CLIENT);
        }
    }
}

// ntfs-3g turns image A into B (a directory, files, a larger file); a log
// whose redo records carry B's MFT records (re-initialised whole) and B's
// changed clusters of every other attribute (index blocks, bitmaps, file
// data) is written onto A. Our replay must give B's bytes (but for the LSN
// our redo stamps into the records), and ntfs-3g and sleuthkit must read
// the result as they read B.
TEST_F(NtfsLogRecover, ReplayTurnsTheImageIntoWhatNtfs3gWrote) {
    for (const char* tool : {"ntfs-3g", "fusermount", "ntfsls", "ntfscat", "fls", "icat"})
        if (!testsupport::HaveTool(tool)) GTEST_SKIP() << tool << " is not installed";
    if (access("/dev/fuse", R_OK | W_OK) != 0) GTEST_SKIP() << "no /dev/fuse here";
    const std::string b = dir / "b.img", mnt = dir / "mnt";
    ASSERT_EQ(RunCommand("cp --sparse=always " + Quote(path) + " " + Quote(b) + " && mkdir -p " + Quote(mnt)), 0);
    if (RunCommand("ntfs-3g " + Quote(b) + " " + Quote(mnt)) != 0) GTEST_SKIP() << "no FUSE mount here";
    RunCommand("mkdir " + Quote(mnt + "/docs"));
    for (int i = 0; i < 12; ++i) std::ofstream(mnt + "/docs/note " + std::to_string(i) + ".txt") << "note " << i;
    std::ofstream(mnt + "/big.bin") << std::string(20000, 'b');
    ASSERT_EQ(testsupport::FuseUnmount(mnt), 0);
    Bytes imageB = Load(b);
    ASSERT_EQ(imageB.size(), image.size());

    Volume va(&image), vb(&imageB);
    const uint32_t rs = va.recordSize, cs = va.cluster;
    // ntfs-3g grows the $MFT: its new clusters are reached through the
    // clusters the log records (A's runs do not map them yet).
    Runs logRuns = va.LogRuns();
    auto inRuns = [](const Runs& runs, uint64_t c, uint64_t* vcn) {
        uint64_t v = 0;
        for (auto [lcn, n] : runs) {
            if (c >= lcn && c < lcn + n) {
                if (vcn) *vcn = v + c - lcn;
                return true;
            }
            v += n;
        }
        return false;
    };
    LogBuilder lb{uint32_t(va.LogSize())};
    uint64_t prev = 0, first = 0;
    auto append = [&](const Bytes& data) {
        prev = lb.Append(data, prev, prev, 24);
        if (!first) first = prev;
    };
    append(OpenAttribute(0x18, 0x80, 0));
    std::map<std::tuple<uint32_t, uint32_t, std::u16string>, uint16_t> targets;
    uint32_t records = 0, clusters = 0;
    for (uint64_t c = 0; c < image.size() / cs; ++c) {
        if (!std::memcmp(image.data() + c * cs, imageB.data() + c * cs, cs) || inRuns(logRuns, c, nullptr)) continue;
        uint64_t vcn = 0;
        if (inRuns(vb.mftRuns, c, &vcn)) {
            // Each changed record laid out again as B has it.
            for (uint32_t r = 0; r < cs / rs; ++r) {
                const uint64_t at = c * cs + uint64_t{r} * rs;
                if (!std::memcmp(image.data() + at, imageB.data() + at, rs)) continue;
                const Bytes rec(imageB.begin() + long(at), imageB.begin() + long(at + rs));
                append(LogOp(NTFS_OP_INIT_FILE_RECORD, NTFS_OP_NOOP, 0x18, vcn, {c}, Unprotected(rec), {}, uint16_t(r * rs / 512)));
                ++records;
            }
            continue;
        }
        // The attribute of B that holds the cluster.
        bool found = false;
        for (uint32_t n = 0; n < vb.Records() && !found; ++n) {
            const Bytes rec = vb.Record(n);
            for (uint32_t type : {0x80u, 0xA0u, 0xB0u}) {
                std::u16string name;
                const uint8_t* h = Volume::Header(rec, type, &name);
                if (!h || !inRuns(Volume::Decode(h), c, &vcn)) continue;
                auto key = std::make_tuple(n, type, name);
                if (!targets.count(key)) {
                    const uint16_t target = uint16_t(0x18 + 0x28 * (targets.size() + 1));
                    targets[key] = target;
                    append(OpenAttribute(target, type, n, name, type == 0xA0 ? cs : 0));
                }
                Bytes data(imageB.begin() + long(c * cs), imageB.begin() + long((c + 1) * cs));
                if (type == 0xA0) data = Unprotected(data);
                append(LogOp(0x08, NTFS_OP_NOOP, targets[key], vcn, {c}, data, {}));
                found = true;
                ++clusters;
                break;
            }
        }
        EXPECT_TRUE(found) << "cluster " << c << " belongs to no attribute of B";
    }
    ASSERT_GT(records, 2u);
    ASSERT_GT(clusters, 1u);
    lb.Append(LogOp(NTFS_OP_COMMIT, 0, 0, 0, {}, {}, {}), prev, prev, 24);
    Close(lb, first);
    va.WriteLog(lb.bytes);

    ASSERT_EQ(Mount(false), api::OK);
    EXPECT_TRUE(Has("replayed"));
    Unmount();
    // B's bytes outside the log, but for the LSN of each replayed record.
    for (uint64_t c = 0; c < image.size() / cs; ++c) {
        if (inRuns(logRuns, c, nullptr)) continue;
        Bytes got(image.begin() + long(c * cs), image.begin() + long((c + 1) * cs));
        const Bytes want(imageB.begin() + long(c * cs), imageB.begin() + long((c + 1) * cs));
        if (inRuns(vb.mftRuns, c, nullptr))
            for (uint32_t r = 0; r < cs / rs; ++r)
                if (NtfsGet32(got.data() + r * rs) == 0x454C4946)
                    std::memcpy(got.data() + r * rs + 8, want.data() + r * rs + 8, 8);
        // A writable mount keeps its orphan list in $Boot's record (7), which B
        // has never had.
        if (uint64_t at = 0; inRuns(vb.mftRuns, c, &at) && 7 * uint64_t{rs} / cs == at)
            std::memcpy(got.data() + 7 * rs % cs, want.data() + 7 * rs % cs, rs);
        // The mirror holds the first records, LSNs included.
        const uint64_t mirror = NtfsGet64(image.data() + 0x38);
        if (c == mirror) std::memcpy(got.data(), want.data(), std::min<uint32_t>(cs, 4 * rs));
        EXPECT_EQ(got, want) << "cluster " << c;
    }
    const uint64_t mirror = NtfsGet64(image.data() + 0x38) * cs, mft = NtfsGet64(image.data() + 0x30) * cs;
    EXPECT_EQ(std::memcmp(image.data() + mirror, image.data() + mft, 4 * rs), 0);
    ExpectCleanRestartPages();
    ExpectClean();
    EXPECT_EQ(Tool("ntfsls " + Quote(path) + " -p /docs"), Tool("ntfsls " + Quote(b) + " -p /docs"));
    EXPECT_EQ(Tool("ntfscat " + Quote(path) + " /big.bin"), std::string(20000, 'b'));
    std::string listing = Tool("fls -r -f ntfs " + Quote(path));
    const std::string orphanList = "r/r 7-128-5:\t$Boot:Orphan\n";
    if (size_t at = listing.find(orphanList); at != std::string::npos) listing.erase(at, orphanList.size());
    EXPECT_EQ(listing, Tool("fls -r -f ntfs " + Quote(b)));
}

} // namespace
