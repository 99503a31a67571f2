// The NTFS checker's security pass on volumes that ntfs-3g filled through a
// FUSE mount with POSIX permissions (one stored descriptor per mode): the
// descriptor test, damaged $SDS entries, $SII/$SDH entries and mirror
// chunks, and security ids that name nothing. Without fix each is found
// and nothing written; with fix it is repaired, a second check is clean,
// ntfssecaudit and ntfsfix agree, and the files keep their contents.
#include <gtest/gtest.h>
#include <unistd.h>
#include <algorithm>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <memory>
#include <string>
#include <vector>
#include "core/memmgr.h"
#include "core/strings.h"
#include "fslib/fsutil.h"
#include "fslib/maintenance.h"
#include "fslib/ntfscheck.h"
#include "fslib/ntfssecure.h"
#include "maint_test_util.h"
#include "ntfs_check_run.h"
#include "ntfs_test_util.h"
#include "rawdisk.h"

namespace {

using namespace VORN;
using ntfstest::Bytes;
using testsupport::Quote;
using testsupport::RunCommand;
using ntfstest::FixedTime;
using ntfstest::Tool;

// What one check left behind: its status, its result, its printed lines and the number of device
// writes it made.
struct Run {
    api::status_t status = api::OK;
    FsCheckResult result{};
    mainttest::RecordingSink sink;
    size_t writes = 0;
    // Counts the lines that contain the text, so a line with two occurrences counts once.
    size_t Count(const std::string& text) const {
        size_t n = 0;
        for (const auto& l : sink.lines) n += l.find(text) != std::string::npos;
        return n;
    }
    bool Has(const std::string& text) const { return Count(text) != 0; }
    std::string Lines() const {
        std::string all;
        for (const auto& l : sink.lines) all += l + "\n";
        return all;
    }
};

std::unique_ptr<Run> Check(ntfstest::ImageDevice* dev, bool repair, uint64_t memoryLimit = 0, uint64_t bits = 0) {
    auto run = std::make_unique<Run>();
    core::TMemMgr mm{nullptr, 0};
    {
        // The string manager and the clock live in this inner block so that they are gone before
        // the memory statistics are read. Anything they still held would otherwise show up as a
        // leak.
        core::StringManager sm{&mm, nullptr};
        FixedTime time;
        FsCheckOptions options{};
        // The reserved bytes carry two 64-bit values, the option bits in bytes 0 to 7 and the
        // memory limit in bytes 8 to 15. Swapping them would turn a limit into option bits.
        std::memcpy(options.reserved, &bits, 8);
        std::memcpy(options.reserved + 8, &memoryLimit, 8);
        options.repair = repair ? 1 : 0;
        // The device's write list keeps growing from run to run, so a run's own writes are the
        // difference between the two sizes.
        const size_t before = dev->writes.size();
        run->status = CheckVolume(FS_TYPE_NTFS, &mm, &sm, dev, &time, &run->sink, nullptr, &options, "t", &run->result);
        run->writes = dev->writes.size() - before;
    }
    api::MemoryStats st{};
    EXPECT_EQ(mm.GetStats(&st), api::OK);
    // Each run thus doubles as a leak test: whatever the check allocated from this manager must
    // have been given back.
    EXPECT_EQ(st.currentBytes, 0u);
    return run;
}

// The attribute of a type (and name) in a record whose fixups are undone.
uint8_t* FindAttr(uint8_t* r, uint32_t type, const char* name = nullptr) {
    // Bytes 20 and 21 hold the offset of the first attribute. The walk ends at the 0xFFFFFFFF
    // marker or when fewer than 8 bytes of the 1024 remain for a type and a length.
    for (uint32_t at = NtfsGet16(r + 20); at + 8 <= 1024 && NtfsGet32(r + at) != 0xFFFFFFFF;) {
        uint8_t* h = r + at;
        if (NtfsGet32(h) == type) {
            std::string n;
            // Byte 9 is the name length in UTF-16 units and bytes 10 and 11 give the name's
            // offset. Taking the low byte of each unit is enough for ASCII names such as $SDS.
            for (uint32_t i = 0; i < h[9]; ++i) n += static_cast<char>(h[NtfsGet16(h + 10) + 2 * i]);
            // A null name matches an unnamed attribute alone, so asking for type 0x80 without a
            // name does not return the named $SDS stream.
            if (n == (name ? name : "")) return h;
        }
        // A zero length would leave the offset where it is and loop forever.
        if (NtfsGet32(h + 4) == 0) break;
        at += NtfsGet32(h + 4);
    }
    return nullptr;
}

// Runs of a non-resident header as (first LCN, clusters) in VCN order.
std::vector<std::pair<uint64_t, uint64_t>> Runs(const uint8_t* h) {
    std::vector<std::pair<uint64_t, uint64_t>> runs;
    const uint8_t* p = h + NtfsGet16(h + 32);
    int64_t lcn = 0;
    while (*p) {
        // The low half of the first byte says how many length bytes follow, the high half how many
        // offset bytes. 0x21 means one length byte and then two offset bytes.
        const uint32_t lb = p[0] & 15, ob = p[0] >> 4;
        uint64_t length = 0;
        int64_t delta = 0;
        for (uint32_t i = 0; i < lb; ++i) length |= uint64_t{p[1 + i]} << (8 * i);
        for (uint32_t i = 0; i < ob; ++i) delta |= int64_t{p[1 + lb + i]} << (8 * i);
        // Offsets are signed, and the top bit of their last byte is the sign. The bytes 21 08 00
        // FF give length 8 and 0xFF00 = 65280, which becomes 65280 - 65536 = -256 clusters.
        if (ob && (p[lb + ob] & 0x80)) delta -= int64_t{1} << (8 * ob);
        // Each offset counts from the start of the run before it, so the absolute cluster is a
        // running sum.
        lcn += delta;
        runs.emplace_back(static_cast<uint64_t>(lcn), length);
        p += 1 + lb + ob;
    }
    return runs;
}

// SetUp lets ntfs-3g fill an image and then loads it. Tests damage the loaded bytes through
// Image(), Check works on the device, and Save brings the result back to the file for the outside
// tools. Tools called before a Save see the image as it was loaded.
class NtfsCheckSecure : public ntfstest::CheckImage {
public:
    void SetUp() override {
        for (const char* tool : {"mkntfs", "ntfs-3g", "fusermount", "ntfsfix", "ntfscat", "ntfssecaudit", "istat"})
            if (!testsupport::HaveTool(tool)) GTEST_SKIP() << tool << " is not installed";
        if (access("/dev/fuse", R_OK | W_OK) != 0) GTEST_SKIP() << "no /dev/fuse here";
        path = dir / "secure.img";
        mnt = dir / "mnt";
        ASSERT_TRUE(testsupport::MakeImage(path, 24u << 20));
        ASSERT_EQ(RunCommand("mkntfs -F -f -q -c 4096 " + Quote(path) + " >/dev/null 2>&1 && mkdir -p " + Quote(mnt)), 0);
        // A machine that has the tools may still refuse the mount, for instance for lack of
        // rights, so this skips instead of failing.
        if (RunCommand("ntfs-3g -o permissions " + Quote(path) + " " + Quote(mnt) + " >/dev/null 2>&1") != 0)
            GTEST_SKIP() << "ntfs-3g cannot mount here";
        // Each mode is its own stored descriptor; "many" holds files that
        // share one.
        std::string fill = "cd " + Quote(mnt) + " && mkdir many && chmod 700 many";
        // Each file holds its own name twice, so f600 contains "f600f600" and no two files have
        // the same contents.
        for (const auto& [name, mode] : kFiles)
            fill += " && printf '%s' " + name + name + " > " + name + " && chmod " + mode + " " + name;
        for (int i = 0; i < 12; ++i) fill += " && echo " + std::to_string(i) + " > many/m" + std::to_string(i);
        const int rc = RunCommand(fill);
        // Unmounted before the result is asserted, so that a failed command does not leave the
        // mount behind. Unmounting also has to come before the image file is read by ntfscat and
        // Load.
        testsupport::FuseUnmount(mnt);
        ASSERT_EQ(rc, 0);
        for (const auto& [name, mode] : kFiles) md5[name] = Md5("/" + name);
        Load();
    }
    std::string Md5(const std::string& name) { return Tool("ntfscat -f " + Quote(path) + " " + name + " | md5sum"); }
    void EditRecord(uint32_t n, const std::function<void(uint8_t*)>& edit) {
        uint8_t* r = Image() + RecordOffset(n);
        // NTFS replaces the last two bytes of every 512-byte sector with a check number. The real
        // bytes are put back before the edit and the check numbers set again after it; otherwise a
        // field at a sector's end would be misread, or the record would look torn.
        ASSERT_TRUE(ntfstest::UndoFixup(r, 1024));
        // An ASSERT that fails inside the edit leaves the lambda alone, so the fixups are still
        // applied afterwards.
        edit(r);
        ASSERT_TRUE(ntfstest::ApplyFixup(r, 1024));
    }
    // The image byte of an offset in a non-resident stream of a record.
    uint8_t* StreamByte(uint32_t record, const char* name, uint64_t offset) {
        Bytes r = Record(record);
        const uint8_t* h = FindAttr(r.data(), 0x80, name);
        EXPECT_NE(h, nullptr);
        if (!h) return Image();
        uint64_t vcn = offset / ClusterSize();
        // Steps through the runs until one covers the wanted cluster. With 4096-byte clusters,
        // offset 0x40040 is cluster 64, byte 0x40. Given runs of (100, 10) and (500, 80), 64 - 10
        // = 54 falls into the second, so the byte lies in cluster 554.
        for (const auto& [lcn, length] : Runs(h)) {
            if (vcn < length) return Image() + (lcn + vcn) * ClusterSize() + offset % ClusterSize();
            vcn -= length;
        }
        ADD_FAILURE() << "offset outside the stream";
        // Gives a valid address even after a failure, so the caller's access does not crash the
        // whole test program.
        return Image();
    }
    // Record 9 is $Secure. The pointer leads into the loaded image, so a write through it damages
    // the volume directly.
    uint8_t* Sds(uint64_t offset) { return StreamByte(9, "$SDS", offset); }
    uint64_t SdsSize() {
        Bytes r = Record(9);
        return NtfsGet64(FindAttr(r.data(), 0x80, "$SDS") + 48);
    }
    // The $SDS offsets of the stored entries, walked in the primary chunk.
    std::vector<uint64_t> Entries() {
        std::vector<uint64_t> at;
        // The mirror of a chunk lies one chunk further on, so the stream's size minus a chunk is
        // where the primary entries end.
        const uint64_t end = SdsSize() - NTFS_SDS_CHUNK;
        for (uint64_t o = 0; o + 20 <= end;) {
            const uint32_t length = NtfsGet32(Sds(o) + 16);
            // An entry's length includes its 20-byte header: hash at 0, id at 4, offset at 8 and
            // length at 16. A smaller value cannot be an entry and ends the walk.
            if (length < 20) break;
            at.push_back(o);
            // Entries start on 16-byte boundaries. A length of 120 becomes (120 + 15) & ~15 = 128,
            // so the next one starts 128 bytes on.
            o += (length + 15) & ~15u;
        }
        return at;
    }
    // Edits the first copy of pattern inside a 4096-byte index block of an
    // index of record 9 (fixups undone around the change).
    bool EditIndexEntry(const char* index, const Bytes& pattern, const std::function<void(uint8_t*)>& edit) {
        Bytes r = Record(9);
        // Type 0xA0 holds the index blocks outside the record. Entries in the index root are not
        // searched, and an index without such blocks gives false.
        const uint8_t* h = FindAttr(r.data(), 0xA0, index);
        if (!h) return false;
        for (const auto& [lcn, length] : Runs(h))
            for (uint64_t b = 0; b < length * ClusterSize() / 4096; ++b) {
                uint8_t* block = Image() + lcn * ClusterSize() + b * 4096;
                // A block whose fixups cannot be undone is skipped, as it holds no readable
                // entries.
                if (!ntfstest::UndoFixup(block, 4096)) continue;
                uint8_t* hit = std::search(block, block + 4096, pattern.begin(), pattern.end());
                if (hit != block + 4096) edit(hit);
                // The fixups go back even when the pattern was not in this block, because undoing
                // them has already changed its bytes.
                EXPECT_TRUE(ntfstest::ApplyFixup(block, 4096));
                if (hit != block + 4096) return true;
            }
        return false;
    }
    // The record of a name in a directory ("/" or "/many").
    uint32_t RecordOf(const std::string& directory, const std::string& name) {
        const std::string out = Tool("ntfsls -i -p " + Quote(directory) + " " + Quote(path));
        // The blank before and the line end after the name keep "m1" from matching "m10". The
        // number is then read from the start of the line that matched.
        for (size_t at = 0; (at = out.find(" " + name + "\n", at)) != std::string::npos; ++at) {
            size_t start = out.rfind('\n', at);
            start = start == std::string::npos ? 0 : start + 1;
            return static_cast<uint32_t>(std::stoul(out.substr(start)));
        }
        // 0 stands for not found. It is the record of $MFT, which no test looks up.
        return 0;
    }
    void SetSecurityId(uint32_t record, uint32_t id) {
        EditRecord(record, [&](uint8_t* r) {
            uint8_t* h = FindAttr(r, 0x10);
            ASSERT_NE(h, nullptr);
            // The security id sits at 0x34 and exists only in the 72-byte form of the standard
            // information. The older 48-byte form ends before it, and writing there would hit
            // whatever follows.
            ASSERT_GE(NtfsGet32(h + 16), 72u);
            NtfsPut32(h + NtfsGet16(h + 20) + 0x34, id);
        });
    }
    uint32_t SecurityId(uint32_t record) {
        Bytes r = Record(record);
        const uint8_t* h = FindAttr(r.data(), 0x10);
        return NtfsGet32(h + NtfsGet16(h + 20) + 0x34);
    }
    // Found without fix (no write), repaired with fix, clean on a second
    // check; the outside tools agree and the files keep their contents.
    void ExpectRepaired(const std::vector<std::string>& texts, uint64_t memoryLimit = 0) {
        // The first text must already show up in the run without fix, while the others may belong
        // to the repair alone. So the message that describes the damage itself goes first in the
        // list.
        auto ro = Check(dev.get(), false, memoryLimit);
        EXPECT_EQ(ro->status, api::OK) << ro->Lines();
        EXPECT_EQ(ro->result.status, FS_CHECK_ERRORS) << ro->Lines();
        EXPECT_TRUE(ro->Has(texts.front())) << texts.front() << "\n" << ro->Lines();
        EXPECT_EQ(ro->writes, 0u);
        auto fix = Check(dev.get(), true, memoryLimit);
        EXPECT_EQ(fix->status, api::OK) << fix->Lines();
        EXPECT_EQ(fix->result.status, FS_CHECK_REPAIRED) << fix->Lines();
        for (const auto& t : texts) EXPECT_TRUE(fix->Has(t)) << t << "\n" << fix->Lines();
        auto again = Check(dev.get(), false, memoryLimit);
        EXPECT_EQ(again->result.status, FS_CHECK_CLEAN) << again->Lines();
        // The tools below read the file, so the repaired memory has to be written out first.
        Save();
        int rc = 0;
        std::string out = Tool("ntfsfix -n " + Quote(path), &rc);
        EXPECT_EQ(rc, 0) << out;
        // Its verdict line is not used: it misreads some mirror ends.
        out = Tool("ntfssecaudit -a " + Quote(path));
        EXPECT_NE(out.find("0 errors in $SDH"), std::string::npos) << out;
        EXPECT_NE(out.find("0 errors in $SII"), std::string::npos) << out;
        EXPECT_NE(out.find("0 errors in $SDS-1"), std::string::npos) << out;
        // Compared with the hashes SetUp took before any damage, which shows that mending the
        // descriptors left the files' data alone.
        for (const auto& [name, mode] : kFiles) EXPECT_EQ(Md5("/" + name), md5[name]) << name;
    }

    // Name and mode of each file SetUp makes. The different modes are what fill $Secure with
    // separate descriptors, and some tests index into the stored entries, so taking modes away can
    // leave too few.
    inline static const std::vector<std::pair<std::string, std::string>> kFiles = {
        {"f600", "600"}, {"f640", "640"}, {"f755", "755"}, {"f444", "444"}, {"f711", "711"}};
    std::string mnt;
    std::map<std::string, std::string> md5;
};

TEST(NtfsSecurityDescriptor, Rules) {
    uint32_t length = 0;
    const uint8_t* builtin = GetDefaultSecurity(0, &length);
    ASSERT_NE(builtin, nullptr);
    const Bytes base(builtin, builtin + length);
    ASSERT_TRUE(CheckSecurityDescriptor(base.data(), base.size()));
    // In a self-relative descriptor the offsets of owner, group, SACL and DACL lie at 4, 8, 12 and
    // 16. The edits below build on this DACL offset.
    const uint32_t dacl = NtfsGet32(base.data() + 16);
    ASSERT_NE(dacl, 0u);
    struct Case {
        const char* what;
        std::function<void(Bytes&)> edit;
        bool valid;
    };
    // Each edit breaks one rule in a fresh copy of the built-in descriptor. Clearing the top bit
    // of byte 3 removes the self-relative flag, and 16 sub-authorities is one more than a SID may
    // have.
    const Case cases[] = {
        {"39 bytes", [](Bytes& d) { d.resize(39); }, false},
        {"revision 2", [](Bytes& d) { d[0] = 2; }, false},
        {"not self-relative", [](Bytes& d) { d[3] &= 0x7F; }, false},
        {"no owner", [](Bytes& d) { NtfsPut32(d.data() + 4, 0); }, false},
        {"owner outside", [&](Bytes& d) { NtfsPut32(d.data() + 4, static_cast<uint32_t>(d.size() - 8)); }, false},
        {"no group", [](Bytes& d) { NtfsPut32(d.data() + 8, 0); }, true},
        {"16 sub-authorities", [](Bytes& d) { d[NtfsGet32(d.data() + 4) + 1] = 16; }, false},
        {"ACL revision 5", [&](Bytes& d) { d[dacl] = 5; }, false},
        {"ACL size not a multiple of 4", [&](Bytes& d) { NtfsPut16(d.data() + dacl + 2, NtfsGet16(d.data() + dacl + 2) - 2); }, false},
        {"allowed entry of 16 bytes", [&](Bytes& d) { NtfsPut16(d.data() + dacl + 8 + 2, 16); }, false},
        {"other entry of 16 bytes stepped over",
         [&](Bytes& d) {
             // A 16-byte entry of another kind before the first one.
             const uint8_t audit[16] = {2, 0, 16, 0};
             // The new entry goes right behind the 8-byte ACL header. The ACL's size grows by 16
             // and its count by 1, and offsets past the ACL's start move along, so the descriptor
             // stays consistent and nothing but the entry's kind is being tested.
             d.insert(d.begin() + dacl + 8, audit, audit + 16);
             NtfsPut16(d.data() + dacl + 2, NtfsGet16(d.data() + dacl + 2) + 16);
             NtfsPut16(d.data() + dacl + 4, NtfsGet16(d.data() + dacl + 4) + 1);
             // Whatever lay behind the ACL moved by 16 bytes.
             for (uint32_t f : {4u, 8u, 12u})
                 if (NtfsGet32(d.data() + f) > dacl) NtfsPut32(d.data() + f, NtfsGet32(d.data() + f) + 16);
         },
         true},
        {"too many entries", [&](Bytes& d) { NtfsPut16(d.data() + dacl + 4, 200); }, false},
    };
    for (const auto& c : cases) {
        Bytes d = base;
        c.edit(d);
        EXPECT_EQ(CheckSecurityDescriptor(d.data(), d.size()), c.valid) << c.what;
    }
}

TEST_F(NtfsCheckSecure, CleanVolumeChecksCleanWithoutWriting) {
    auto run = Check(dev.get(), false);
    ASSERT_EQ(run->status, api::OK) << run->Lines();
    EXPECT_EQ(run->result.status, FS_CHECK_CLEAN) << run->Lines();
    EXPECT_EQ(run->writes, 0u);
    // Runs with fix and a limit of 64 KiB, so that working in small pieces must not invent errors
    // on an undamaged volume.
    auto fix = Check(dev.get(), true, 0x10000);
    EXPECT_EQ(fix->result.status, FS_CHECK_CLEAN) << fix->Lines();
}

TEST_F(NtfsCheckSecure, DamagedSdsEntriesAreRepaired) {
    struct Case {
        const char* text;
        std::function<void(NtfsCheckSecure*, const std::vector<uint64_t>&)> damage;
    };
    const Case cases[] = {
        {"Repairing hash value of a security descriptor header Id=0x",
         [](NtfsCheckSecure* t, const std::vector<uint64_t>& e) {
             // Flips bits of the hash at byte 0 in the primary entry and in its mirror. Damaging
             // one copy alone would be a mirror mismatch, which is a case of its own below.
             for (uint64_t at : {e[3], e[3] + NTFS_SDS_CHUNK}) t->Sds(at)[0] ^= 0x5A;
         }},
        {"Repairing offset value of a security descriptor header Id=0x",
         [](NtfsCheckSecure* t, const std::vector<uint64_t>& e) {
             // Byte 8 is the low byte of the offset that the entry stores about itself, which now
             // disagrees with where the entry lies.
             for (uint64_t at : {e[4], e[4] + NTFS_SDS_CHUNK}) t->Sds(at)[8] ^= 0x40;
         }},
        {"Clearing invalid security descriptor 0x",
         [](NtfsCheckSecure* t, const std::vector<uint64_t>& e) {
             // Byte 20 is the first byte behind the header, the revision of the descriptor. 7 is
             // not a valid revision, so the descriptor itself fails and not just its header.
             for (uint64_t at : {e.back(), e.back() + NTFS_SDS_CHUNK}) t->Sds(at)[20] = 7;
         }},
        {"Clearing duplicate security descriptor for 0x",
         [](NtfsCheckSecure* t, const std::vector<uint64_t>& e) {
             // The last entry takes the id of the one before it, so two descriptors claim the same
             // id.
             const uint32_t id = NtfsGet32(t->Sds(e[e.size() - 2]) + 4);
             for (uint64_t at : {e.back(), e.back() + NTFS_SDS_CHUNK}) NtfsPut32(t->Sds(at) + 4, id);
         }},
        {"Fixing mirror copy of the $Secure::$SDS (content mismatch).",
         [](NtfsCheckSecure* t, const std::vector<uint64_t>& e) { t->Sds(e[2] + NTFS_SDS_CHUNK + 30)[0] ^= 1; }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        // The previous case has repaired and saved its image, so each case builds a new one. For
        // the first case this repeats what the test framework has already done.
        SetUp();
        if (IsSkipped()) return;
        const auto entries = Entries();
        // The cases touch entries 2, 3 and 4 and the last two. With at least 8 entries these are
        // all different ones.
        ASSERT_GE(entries.size(), 8u);
        c.damage(this, entries);
        ExpectRepaired({c.text});
    }
}

TEST_F(NtfsCheckSecure, MirrorMismatchInSmallBuffers) {
    const auto entries = Entries();
    // Changes a byte 4 bytes into the mirror's descriptor, right behind the 20-byte header. The
    // limit of 64 KiB is smaller than the 256 KiB chunk, so the difference must be found by
    // comparing piece by piece.
    Sds(entries[1] + NTFS_SDS_CHUNK + 24)[0] ^= 0x10;
    ExpectRepaired({"Fixing mirror copy of the $Secure::$SDS (content mismatch)."}, 0x10000);
}

TEST_F(NtfsCheckSecure, ZeroTailIsTruncated) {
    // The size claims bytes of zeros past the last entry: the stream is cut
    // at the entry's end.
    const uint64_t size = SdsSize();
    EditRecord(9, [&](uint8_t* r) {
        uint8_t* h = FindAttr(r, 0x80, "$SDS");
        // The added 0x100 bytes must fit into the space already allocated, as the test raises the
        // sizes without adding clusters.
        ASSERT_LE(size + 0x100, NtfsGet64(h + 40));
        // The data size at 48 and the initialized size at 56 are raised together. With the second
        // left behind, the tail would be unwritten data and a different kind of damage.
        NtfsPut64(h + 48, size + 0x100);
        NtfsPut64(h + 56, size + 0x100);
    });
    // The clusters may hold old bytes past the former end, so the tail is cleared to make it the
    // run of zeros that the checker has to cut.
    std::memset(Sds(size), 0, 0x100);
    ExpectRepaired({"Truncating the security descriptors block."});
    EXPECT_EQ(SdsSize(), size);
}

TEST_F(NtfsCheckSecure, IndexEntriesAreMadeToMatch) {
    const auto entries = Entries();
    const uint8_t* header = Sds(entries[5]);
    // An $SII entry has the 4-byte id as its key and the 20-byte $SDS header as its data, which
    // gives a 24-byte pattern that can be searched for.
    Bytes sii(header + 4, header + 8);
    sii.insert(sii.end(), header, header + 20);
    // The $SII copy of the header disagrees with $SDS.
    ASSERT_TRUE(EditIndexEntry("$SII", sii, [](uint8_t* e) { e[4 + 8] ^= 0x20; }));
    ExpectRepaired({"Fixing $Secure::$SII index entry."});

    const uint8_t* h2 = Sds(entries[6]);
    // The $SDH key is hash and id, the first 8 bytes of the header in the same order, and the data
    // is the header again. Byte 8 + 8 is once more the offset field. This index reports a removal
    // and an insertion instead of a fix in place.
    Bytes sdh(h2, h2 + 8);
    sdh.insert(sdh.end(), h2, h2 + 20);
    ASSERT_TRUE(EditIndexEntry("$SDH", sdh, [](uint8_t* e) { e[8 + 8] ^= 0x20; }));
    ExpectRepaired({"Removing $SDH index entry id=0x", "Inserting $SDH index entry id=0x"});
}

TEST_F(NtfsCheckSecure, OrphanSiiEntryIsDeleted) {
    // The last id's $SII key names an id no descriptor carries.
    const auto entries = Entries();
    const uint8_t* header = Sds(entries.back());
    Bytes sii(header + 4, header + 8);
    sii.insert(sii.end(), header, header + 20);
    // Just the key changes, and as it was the highest id, a larger one keeps the index sorted. The
    // descriptor has now lost its entry while the entry 0x500 has no descriptor, hence the two
    // messages.
    ASSERT_TRUE(EditIndexEntry("$SII", sii, [](uint8_t* e) { NtfsPut32(e, 0x500); }));
    ExpectRepaired({"Inserting $Secure::$SII index entry.", "Deleting orphan $Secure::$SII entry 0x500."});
}

TEST_F(NtfsCheckSecure, InvalidSecurityIdsAreReplaced) {
    const uint32_t file = RecordOf("/", "f640");
    ASSERT_NE(file, 0u);
    SetSecurityId(file, 0x777);
    // A system record and an ordinary file are treated differently: $Secure has its id reset to 0,
    // while f640 gets the id of a newly stored default descriptor.
    SetSecurityId(9, 0x778);
    char hex[17];
    ExpectRepaired({"\"$Secure\" (record 0x9) contains invalid security Id (0x778).",
                    "System \"$Secure\" (record 0x9) contains invalid security Id (0x778). Reset it to 0",
                    "Insert new default security into $Secure::$SDS, Id=0x",
                    "\"f640\" (record 0x" + std::string(U64ToHex(file, hex)) +
                        ") s contains invalid security Id (0x777). Change it to 0x"});
    EXPECT_EQ(SecurityId(9), 0u);
    const uint32_t now = SecurityId(file);
    // NTFS hands out security ids from 0x100 upwards, so a smaller value could not name a stored
    // descriptor.
    EXPECT_GE(now, 0x100u);
    // istat resolves the new id to a SID of the stored descriptor.
    const std::string out = Tool("istat " + Quote(path) + " " + std::to_string(file));
    EXPECT_NE(out.find("Security ID: " + std::to_string(now) + "  (S-"), std::string::npos) << out;
}

TEST_F(NtfsCheckSecure, ElevenInvalidIdsGiveTenLinesAndATotal) {
    std::vector<uint32_t> records;
    for (int i = 0; i < 11; ++i) {
        const uint32_t r = RecordOf("/many", "m" + std::to_string(i));
        ASSERT_NE(r, 0u) << i;
        // The ids run from 0x900 to 0x90A, all different and none of them stored.
        SetSecurityId(r, 0x900 + i);
    }
    auto fix = Check(dev.get(), true);
    EXPECT_EQ(fix->result.status, FS_CHECK_REPAIRED) << fix->Lines();
    // Ten records get a line of their own. The eleventh brings the notice that further messages
    // are skipped, yet the total still counts 11, so the limit holds for the messages and not for
    // the repairs.
    EXPECT_EQ(fix->Count("contains invalid security Id"), 10u) << fix->Lines();
    EXPECT_EQ(fix->Count("Skipping further messages about security errors."), 1u) << fix->Lines();
    EXPECT_TRUE(fix->Has("Total fixed records with security problems 11.")) << fix->Lines();
    auto again = Check(dev.get(), false);
    EXPECT_EQ(again->result.status, FS_CHECK_CLEAN) << again->Lines();
}

TEST_F(NtfsCheckSecure, DamagedAttrDefIsRewritten) {
    // Record 4 is $AttrDef. Byte 0x40 lies in the name of the first attribute definition, so one
    // flipped bit there is enough to call for a rewrite.
    StreamByte(4, nullptr, 0x40)[0] ^= 0x01;
    ExpectRepaired({"Correcting $AttrDef data."});
}

TEST_F(NtfsCheckSecure, WrongSizedUpCaseIsRebuilt) {
    EditRecord(10, [&](uint8_t* r) {
        uint8_t* h = FindAttr(r, 0x80);
        ASSERT_NE(h, nullptr);
        // A full table has 65536 entries of 2 bytes, 0x20000 in all. 0x1F000 is 4096 bytes short,
        // so the size alone gives the damage away.
        NtfsPut64(h + 48, 0x1F000);
        NtfsPut64(h + 56, 0x1F000);
    });
    ExpectRepaired({"Creating default $UpCase file."});
}

TEST_F(NtfsCheckSecure, UnrecognisedUpCaseIsKept) {
    // The indexes were sorted with this table: it stays as it is.
    uint8_t* entry = StreamByte(10, nullptr, 2 * 0x1E9E);
    NtfsPut16(entry, static_cast<uint16_t>(NtfsGet16(entry) ^ 0x0100));
    auto fix = Check(dev.get(), true);
    EXPECT_EQ(fix->result.status, FS_CHECK_CLEAN) << fix->Lines();
    EXPECT_FALSE(fix->Has("$UpCase")) << fix->Lines();
    EXPECT_EQ(NtfsGet16(StreamByte(10, nullptr, 2 * 0x1E9E)), NtfsGet16(entry));
}

TEST_F(NtfsCheckSecure, BootSectorCountPastTheDeviceIsLowered) {
    const uint64_t sectors = NtfsGet64(Image() + 0x28);
    // Offset 0x28 of the boot sector holds the volume's sector count. 64 more than the true number
    // reaches past the device, and the repair must come back to exactly the old count.
    NtfsPut64(Image() + 0x28, sectors + 64);
    auto fix = Check(dev.get(), true);
    EXPECT_EQ(fix->result.status, FS_CHECK_REPAIRED) << fix->Lines();
    EXPECT_TRUE(fix->Has("Correct boot's sectors per volume: instead of 0x")) << fix->Lines();
    EXPECT_EQ(NtfsGet64(Image() + 0x28), sectors);
    auto again = Check(dev.get(), false);
    EXPECT_EQ(again->result.status, FS_CHECK_CLEAN) << again->Lines();
    Save();
    int rc = 0;
    const std::string out = Tool("ntfsfix -n " + Quote(path), &rc);
    EXPECT_EQ(rc, 0) << out;
}

TEST_F(NtfsCheckSecure, VolumeFlagsAreClearedAtTheEnd) {
    auto flags = [&]() {
        Bytes r = Record(3);
        const uint8_t* h = FindAttr(r.data(), 0x70);
        // Attribute 0x70 of record 3 is the volume information, with its flags at byte 10 of the
        // value. The value 1 written below marks the volume dirty.
        return NtfsGet16(h + NtfsGet16(h + 20) + 10);
    };
    auto setDirty = [&](uint8_t* r) {
        uint8_t* h = FindAttr(r, 0x70);
        ASSERT_NE(h, nullptr);
        NtfsPut16(h + NtfsGet16(h + 20) + 10, 1);
    };
    EditRecord(3, setDirty);
    // The mirror holds the same record.
    std::memcpy(Image() + NtfsGet64(Image() + 0x38) * ClusterSize() + 3 * 1024, Image() + RecordOffset(3), 1024);
    auto ro = Check(dev.get(), false);
    EXPECT_TRUE(ro->Has("Volume is marked as dirty.")) << ro->Lines();
    EXPECT_EQ(ro->writes, 0u);
    // The dirty mark must outlast a check without fix, since that run may not write anything.
    EXPECT_EQ(flags(), 1u);
    auto fix = Check(dev.get(), true);
    EXPECT_EQ(fix->status, api::OK) << fix->Lines();
    EXPECT_EQ(flags(), 0u);
    // The read-only check of a volume it finds clean still clears the flags
    // (and writes only that record and the mirror).
    EditRecord(3, setDirty);
    std::memcpy(Image() + NtfsGet64(Image() + 0x38) * ClusterSize() + 3 * 1024, Image() + RecordOffset(3), 1024);
    auto readOnly = Check(dev.get(), true, 0, NTFS_CHECK_READ_ONLY);
    EXPECT_EQ(readOnly->result.status, FS_CHECK_CLEAN) << readOnly->Lines();
    EXPECT_GT(readOnly->writes, 0u);
    EXPECT_EQ(flags(), 0u);
    Save();
    int rc = 0;
    const std::string out = Tool("ntfsfix -n " + Quote(path), &rc);
    EXPECT_EQ(rc, 0) << out;
}

} // namespace
