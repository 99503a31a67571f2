// $Secure, $ObjId and $Reparse on mkntfs volumes mounted writable through our
// volume: descriptors stored once and shared, equal hashes told apart by their
// bytes, $SDS growing over its chunks with every entry mirrored; object ids
// and reparse tags listed once. ntfs-3g's ntfssecaudit audits the three
// streams, libfsntfs reads the descriptors back, ntfsfix finds the volume
// clean, and an ntfs-3g FUSE mount shows ids and reparse data.
#include <gtest/gtest.h>
#include <sys/xattr.h>
#include <cstring>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <vector>
#include "fslib/ntfsattr.h"
#include "wholefile.h"
#include "fslib/ntfsdir.h"
#include "fslib/ntfsfile.h"
#include "fslib/ntfsfileobj.h"
#include "fslib/ntfsindex.h"
#include "fslib/ntfssecure.h"
#include "ntfs_mounted_fixture.h"

namespace {

using namespace VORN;
using ntfstest::Bytes;
using testsupport::Quote;
using testsupport::RunCommand;

// A valid self-relative descriptor: a DACL granting Everyone mask, owner
// Administrators, group S-1-5-21-a-b-c-d (the last two words of the bytes).
Bytes Descriptor(uint32_t mask, uint32_t a, uint32_t b, uint32_t c, uint32_t d) {
    // The layout is the 20-byte header, then the DACL at 20, the owner at 48 and the group at 64.
    // The ACL is 28 bytes (8 of header and one 20-byte entry), so it ends at 48. The owner takes 8
    // + 2 * 4 = 16 bytes and the group 8 + 5 * 4 = 28, which gives 64 + 28 = 92. A change to one
    // part's size means changing the offsets after it as well.
    Bytes s(92, 0);
    s[0] = 1;
    // 0x8004 is the self-relative flag together with the DACL-present flag. The SACL offset at
    // byte 12 stays zero, as there is no SACL.
    NtfsPut16(s.data() + 2, 0x8004);
    NtfsPut32(s.data() + 4, 48);
    NtfsPut32(s.data() + 8, 64);
    NtfsPut32(s.data() + 16, 20);
    uint8_t* acl = s.data() + 20;
    acl[0] = 2;
    NtfsPut16(acl + 2, 28);
    NtfsPut16(acl + 4, 1);
    NtfsPut16(acl + 10, 20);
    NtfsPut32(acl + 12, mask);
    // The entry starts at acl + 8 with type and flags zero, an access-allowed entry that is not
    // inherited. Its SID starts at acl + 16 with one sub-authority, and authority 1 with
    // sub-authority 0 is S-1-1-0, Everyone.
    acl[16] = 1;
    acl[17] = 1;
    acl[23] = 1;
    uint8_t* owner = s.data() + 48;
    owner[0] = 1;
    owner[1] = 2;
    owner[7] = 5;
    NtfsPut32(owner + 8, 32);
    NtfsPut32(owner + 12, 544);
    uint8_t* group = s.data() + 64;
    group[0] = 1;
    group[1] = 5;
    group[7] = 5;
    const uint32_t sub[5] = {21, a, b, c, d};
    // The five words land at bytes 72, 76, 80, 84 and 88, so c is at 84 and d at 88. SameHash
    // relies on these two positions.
    for (int i = 0; i < 5; ++i) NtfsPut32(group + 8 + 4 * i, sub[i]);
    return s;
}

// The same descriptor with the third group word raised and the last one
// chosen so that the hash stays.
Bytes SameHash(const Bytes& d) {
    Bytes e = d;
    // The hash rotates its value left by 3 bits and adds the next word. With the word at 84
    // changed, the hash of the first 88 bytes is the prefix, and the last word must be the wanted
    // hash minus the rotated prefix. Unsigned wraparound makes this work for any values, so a last
    // word always exists.
    NtfsPut32(e.data() + 84, NtfsGet32(d.data() + 84) + 1);
    const uint32_t prefix = NtfsSecurityHash(e.data(), 88);
    NtfsPut32(e.data() + 88, NtfsSecurityHash(d.data(), 92) - ((prefix << 3) | (prefix >> 29)));
    return e;
}

// An NTFS file reference has the record number in its low 48 bits and the sequence number in the
// top 16. Record 0x40 with sequence 1 gives 0x0001000000000040. The sequence is read from the
// record's buffer, so the record must be loaded, as Open leaves it.
uint64_t Reference(CFileRecord* r) {
    return r->GetNumber() | uint64_t{NtfsGet16(r->GetBase()->GetBuffer() + NTFS_REC_SEQUENCE)} << 48;
}

// The "Security key" and the descriptor bytes ntfssecaudit shows for a file.
struct Audit {
    std::string key;
    Bytes bytes;
};
// The exit status is not looked at. If the tool fails or prints something else, key and bytes stay
// empty and the callers' comparisons fail.
Audit AuditFile(const std::string& image, const std::string& file) {
    std::string out;
    RunCommand("ntfssecaudit -v " + Quote(image) + " " + Quote(file) + " 2>&1", &out);
    Audit a;
    std::smatch m;
    if (std::regex_search(out, m, std::regex("Security key : (\\S+)"))) a.key = m[1];
    // A dump line is a six-digit hex offset followed by groups of two to eight hex digits. The
    // offset is outside the captured group, so it does not end up among the bytes. Groups are cut
    // into pairs in printed order, so "01000480" becomes 01 00 04 80.
    const std::regex line("^\\s+[0-9a-f]{6}((?:\\s+[0-9a-f]{2,8})+)\\s*$");
    std::istringstream in(out);
    for (std::string l; std::getline(in, l);) {
        if (!std::regex_match(l, m, line)) continue;
        std::istringstream words(m[1].str());
        for (std::string w; words >> w;)
            for (size_t i = 0; i + 1 < w.size(); i += 2) a.bytes.push_back(uint8_t(std::stoul(w.substr(i, 2), nullptr, 16)));
    }
    return a;
}

// The tests share three small files, f1 to f3, that ntfscp puts in the image, and follow one
// pattern. They mount and change the volume through our code, let go of the records they opened,
// then unmount before other tools look at the image. Remount in between shows that a result comes
// from the stored volume and not from memory.
class NtfsSecure : public ntfstest::NtfsMounted {
protected:
    void SetUp() override {
        NtfsMounted::SetUp();
        // A skip in the base class returns from its own SetUp only, so it has to be checked here
        // before tools are run on an image that may not have been prepared.
        if (IsSkipped()) return;
        for (const char* tool : {"ntfscp", "ntfssecaudit", "ntfsls"})
            if (!testsupport::HaveTool(tool)) GTEST_SKIP() << tool << " is not installed";
        const std::string src = dir / "src.txt";
        ASSERT_EQ(RunCommand("echo data > " + Quote(src)), 0);
        for (const char* name : {"f1", "f2", "f3"})
            ASSERT_EQ(RunCommand("ntfscp -q " + Quote(path) + " " + Quote(src) + " " + name + " 2>&1"), 0);
        // ntfscp changed the image at path, so the device is built again from its present bytes.
        // Otherwise the mount could work on contents from before the copies.
        Reload();
    }
    void Reload() {
        dev = std::make_unique<ntfstest::ImageDevice>(testsupport::ReadWhole<Bytes>(path));
    }
    void Remount() {
        Unmount();
        // Log lines from the first mount are dropped here, so a line found afterwards, such as the
        // entry count of $Secure, was written by the second mount.
        cap.stream.lines.clear();
        Mount();
    }
    // Why no ntfs-3g FUSE mount can be made here, or empty.
    static std::string Ntfs3gMissing() {
        if (!testsupport::HaveTool("ntfs-3g")) return "ntfs-3g is not installed";
        // Having the program is not enough, as containers often lack the FUSE character device. A
        // missing one leads to a skip, while a refusal to mount a volume counts as a failure in
        // Ntfs3gMount.
        if (RunCommand("test -c /dev/fuse") != 0) return "no /dev/fuse here";
        return {};
    }
    // Mounts the volume we wrote through ntfs-3g; its refusal is a failure.
    void Ntfs3gMount(const std::string& options, const std::string& mnt) {
        ASSERT_EQ(RunCommand("mkdir -p " + Quote(mnt)), 0);
        std::string why;
        // The subshell joins the error output to the normal output, so the reason for a refusal
        // appears in the failure message. A failed assertion returns from this helper only, which
        // is why callers wrap it in ASSERT_NO_FATAL_FAILURE.
        ASSERT_EQ(RunCommand("(ntfs-3g -o " + options + " " + Quote(path) + " " + Quote(mnt) + " 2>&1)", &why), 0)
            << "ntfs-3g refuses the volume: " << why;
    }
    // The open record of a root entry (by its name), loaded.
    CFileRecord* Open(const std::string& name) {
        // The name is looked up in the root's $I30 index rather than through a directory object,
        // which gives the tests the bare record. The result holds a reference that the caller
        // gives back with Close, or with Release when nothing was changed.
        CNtfsIndex index(&mm, vol, CollateFileName, 66);
        const uint16_t i30[4] = {'$', 'I', '3', '0'};
        if (index.Load(vol->GetRootFile(), i30, 4) != api::OK) return nullptr;
        Bytes raw(2 * name.size());
        // Each char is widened to one UTF-16 unit, so this works for ASCII names only.
        for (size_t i = 0; i < name.size(); ++i) NtfsPut16(raw.data() + 2 * i, uint8_t(name[i]));
        NtfsCollation ctx = index.Context(true);
        int32_t c = -1;
        uint8_t* e = nullptr;
        // A successful call is not yet a hit, as c also has to be 0 for an exact match. It starts
        // at -1 so that an untouched value counts as a miss.
        if (index.Lookup(raw.data(), uint32_t(name.size()), &ctx, &c, &e) != api::OK || c != 0) return nullptr;
        // An index entry begins with the file reference, and its low 32 bits are enough for the
        // record number here. The number is copied out before Destroy, since e was handed out by
        // the index.
        const uint32_t number = NtfsGet32(e);
        index.Destroy();
        CFileRecord* r = vol->GetFileRecord(number);
        // A record that already has its buffer is used as it is, while one without is loaded now.
        // When loading fails, the reference just taken is given back before returning null.
        if (r && !r->GetBase()->GetBuffer() && r->Load(number) != api::OK) {
            r->Release();
            return nullptr;
        }
        return r;
    }
    // Written and let go (the record leaves memory with its last reference).
    static void Close(CFileRecord* r) {
        // EXPECT is used rather than ASSERT so that the reference is released even when the flush
        // fails. A reference left over would outlive the test's Unmount.
        EXPECT_EQ(r->Flush(nullptr, 1), api::OK);
        r->Release();
    }
    uint32_t SecurityId(CFileRecord* r) {
        uint32_t length = 0;
        // The short standard information of 48 bytes ends before the security id, and the long
        // form has 72. A file with the short form, or with none, gives 0, which is below the ids
        // in $Secure.
        const uint8_t* si = r->StandardInfo(&length);
        return si && length >= 72 ? NtfsGet32(si + NTFS_SI_SECURITY_ID) : 0;
    }
    Bytes Read(CFileRecord* r) {
        uint8_t* out = nullptr;
        uint32_t length = 0;
        // The descriptor comes in memory from mm that the caller must free, so it is copied into a
        // vector first. On failure with out still null the result is an empty vector, which then
        // fails the caller's comparison.
        EXPECT_EQ(r->GetSecurityDescriptor(&out, &length), api::OK);
        Bytes b(out, out + length);
        if (out) mm.Free(out);
        return b;
    }
    std::string Audited() { return Tool("ntfssecaudit -a " + Quote(path)); }
    // The reparse data written and the reparse-point attribute set in the
    // standard information (the names' copies are the directory layer's).
    static void MakeReparsePoint(CFileRecord* r, const Bytes& data) {
        // The call writes attribute type 0xC0, $REPARSE_POINT, unnamed and from offset 0. The
        // offset is passed by address, so it needs a variable of its own.
        uint64_t offset = 0, written = 0;
        ASSERT_EQ(r->WriteAttribute(0xC0, nullptr, 0, nullptr, &offset, data.data(), data.size(), 0, &written, false),
                  api::OK);
        uint32_t length = 0;
        uint8_t* si = r->StandardInfo(&length);
        ASSERT_NE(si, nullptr);
        // 0x400 is the reparse-point file attribute. It is set straight through the pointer into
        // the standard information, so the record has to be marked dirty by hand for the later
        // flush in Close to take it along.
        NtfsPut32(si + NTFS_SI_ATTRIBUTES, NtfsGet32(si + NTFS_SI_ATTRIBUTES) | 0x400);
        r->GetBase()->SetDirty();
    }
};

TEST(NtfsSecureHash, RotatesAndAddsWholeWords) {
    // Worked through, the words 1, 2 and 3 give 1, then 1 * 8 + 2 = 10, then 10 * 8 + 3 = 83,
    // which is 0x53. The thirteenth byte is less than a whole word and must not change the result.
    const uint8_t words[13] = {1, 0, 0, 0, 2, 0, 0, 0, 3, 0, 0, 0, 0x77};
    EXPECT_EQ(NtfsSecurityHash(words, 12), 0x53u);
    EXPECT_EQ(NtfsSecurityHash(words, 13), 0x53u);
    const Bytes d = Descriptor(0x1F01FF, 1, 2, 3, 4), e = SameHash(d);
    EXPECT_NE(d, e);
    EXPECT_EQ(NtfsSecurityHash(d.data(), 92), NtfsSecurityHash(e.data(), 92));
}

TEST(NtfsSecureHash, BuiltInDescriptors) {
    const struct {
        uint32_t kind, length, mask;
    } cases[] = {{0, 104, 0x001F01FF}, {1, 80, 0x001F01FF}, {2, 104, 0x00120089}, {3, 104, 0x0012019F}};
    for (const auto& c : cases) {
        uint32_t length = 0;
        const uint8_t* d = GetDefaultSecurity(c.kind, &length);
        ASSERT_NE(d, nullptr);
        EXPECT_EQ(length, c.length);
        EXPECT_EQ(NtfsGet16(d + 2), 0x8004);
        EXPECT_EQ(NtfsGet32(d + 4), c.length - 32) << c.kind;
        EXPECT_EQ(NtfsGet32(d + 8), c.length - 16) << c.kind;
        EXPECT_EQ(NtfsGet32(d + 16), 20u);
        EXPECT_EQ(NtfsGet16(d + 22), c.length - 52) << c.kind; // DACL size
        EXPECT_EQ(NtfsGet32(d + 32), c.mask) << c.kind;
        EXPECT_EQ(NtfsGet32(d + c.length - 4), 544u);
    }
    // The length starts at 7 so that the check proves an unknown kind sets it to 0 and does not
    // merely leave it alone.
    uint32_t length = 7;
    EXPECT_EQ(GetDefaultSecurity(4, &length), nullptr);
    EXPECT_EQ(length, 0u);
}

// ntfs-3g gives the files it copies in the directory descriptor of kind 1;
// its bytes and ntfs-3g's hash of them are ours.
TEST_F(NtfsSecure, DirectoryDescriptorAndHashEqualNtfs3g) {
    std::string out;
    RunCommand("ntfssecaudit -v " + Quote(path) + " /f1 2>&1", &out);
    const Audit a = AuditFile(path, "/f1");
    uint32_t length = 0;
    const uint8_t* d = GetDefaultSecurity(1, &length);
    // The sizes are asserted before the bytes are compared, so an unreadable dump stops here and
    // shows the tool's whole output.
    ASSERT_EQ(a.bytes.size(), length) << out;
    EXPECT_EQ(Bytes(d, d + length), a.bytes);
    std::smatch m;
    ASSERT_TRUE(std::regex_search(out, m, std::regex("Computed hash : 0x([0-9a-f]+)"))) << out;
    EXPECT_EQ(NtfsSecurityHash(d, length), uint32_t(std::stoul(m[1], nullptr, 16)));
}

TEST_F(NtfsSecure, LoadsWhatMkntfsStored) {
    Mount();
    CNtfsSecure* secure = vol->GetSecure();
    ASSERT_NE(secure, nullptr);
    EXPECT_TRUE(Has("$Secure contains 2 entries. NextId 102"));
    // The ids mkntfs used are 0x100 and 0x101, so the next one is 0x102. The log prints it in hex
    // without a prefix. The tests below count on these two entries being there.
    EXPECT_EQ(secure->GetNextId(), 0x102u);
    // mkntfs's $SDS is 0x400FC bytes: one chunk and the mirror of 0xFC bytes.
    EXPECT_EQ(secure->GetWriteOffset(), 0x100u);
    uint8_t* out = nullptr;
    uint32_t length = 0;
    ASSERT_EQ(secure->GetDescriptor(0x100, &out, &length), api::OK);
    ASSERT_GT(length, 20u);
    EXPECT_EQ(out[0], 1);
    mm.Free(out);
    // out still holds the address freed above, so the null check after this call shows that a
    // failed lookup clears it.
    EXPECT_EQ(secure->GetDescriptor(0x555, &out, &length), api::ERR_INVALIDARG);
    EXPECT_EQ(out, nullptr);
    EXPECT_NE(vol->GetObjIdIndex(), nullptr);
    EXPECT_NE(vol->GetReparseIndex(), nullptr);
}

TEST_F(NtfsSecure, EqualDescriptorsShareOneIdAndNtfs3gFindsThem) {
    if (!testsupport::HaveTool("fsntfsinfo")) GTEST_SKIP() << "libfsntfs-utils is not installed";
    if (RunCommand("/usr/bin/python3 -c \"import pyfsntfs\"") != 0) GTEST_SKIP() << "python3-libfsntfs is not installed";
    if (const std::string why = Ntfs3gMissing(); !why.empty()) GTEST_SKIP() << why;
    Mount();
    uint32_t length = 0;
    const uint8_t* builtin = GetDefaultSecurity(0, &length);
    const Bytes own = Descriptor(0x120089, 7, 8, 9, 10);
    CFileRecord* f1 = Open("f1");
    CFileRecord* f2 = Open("f2");
    CFileRecord* f3 = Open("f3");
    ASSERT_TRUE(f1 && f2 && f3);
    // f1 and f2 get the same bytes and must end up with one id, while f3's differ and take the
    // next. Three calls therefore give two insert lines in the log.
    ASSERT_EQ(f1->SetSecurityDescriptor(builtin, length), api::OK);
    ASSERT_EQ(f2->SetSecurityDescriptor(builtin, length), api::OK);
    ASSERT_EQ(f3->SetSecurityDescriptor(own.data(), uint32_t(own.size())), api::OK);
    EXPECT_EQ(SecurityId(f1), 0x102u);
    EXPECT_EQ(SecurityId(f2), 0x102u);
    EXPECT_EQ(SecurityId(f3), 0x103u);
    EXPECT_EQ(Count("Insert new security descriptor"), 2);
    uint32_t id = 0;
    // isNew starts true so that the false below is an answer from Insert. The direct call with
    // f3's bytes must find 0x103 again and store nothing.
    bool isNew = true;
    ASSERT_EQ(vol->GetSecure()->Insert(own.data(), uint32_t(own.size()), &id, &isNew), api::OK);
    EXPECT_EQ(id, 0x103u);
    EXPECT_FALSE(isNew);
    EXPECT_EQ(Read(f1), Bytes(builtin, builtin + length));
    for (CFileRecord* r : {f1, f2, f3}) Close(r);
    Remount();
    // The count is the two entries of mkntfs plus the two stored above, read back by the second
    // mount.
    EXPECT_TRUE(Has("$Secure contains 4 entries. NextId 104"));
    CFileRecord* again = Open("f3");
    ASSERT_NE(again, nullptr);
    EXPECT_EQ(Read(again), own);
    again->Release();
    Unmount();
    ExpectClean();
    const std::string audit = Audited();
    // (ntfssecaudit may misread the mirror's last bytes when the stream ends
    // just short of a sector; ntfs-3g itself reads and extends it below.)
    for (const char* text : {"4 valid and 0 deleted entries in $SDS-1", "0 errors in $SDS-1",
                             "4 valid and 0 deleted entries in $SDS-2", "4 valid entries in $SII", "0 errors in $SII",
                             "4 valid entries in $SDH", "0 errors in $SDH", "All keys are present in all lists"})
        EXPECT_NE(audit.find(text), std::string::npos) << text << "\n" << audit;
    const Audit a1 = AuditFile(path, "/f1"), a3 = AuditFile(path, "/f3");
    EXPECT_EQ(a1.key, "0x102");
    EXPECT_EQ(a1.bytes, Bytes(builtin, builtin + length));
    EXPECT_EQ(a3.key, "0x103");
    EXPECT_EQ(a3.bytes, own);
    // libfsntfs reads the descriptor through the id as well.
    const std::string script = "import pyfsntfs,sys\nv = pyfsntfs.volume()\nv.open('" + path +
                               "')\nsys.stdout.write(v.get_file_entry_by_path('\\\\f3').get_security_descriptor_data().hex())\n";
    std::string hex;
    // The stream is a temporary, closed at the end of this statement, so the script is complete on
    // disk before Python starts.
    std::ofstream(dir / "sd.py") << script;
    ASSERT_EQ(RunCommand("/usr/bin/python3 " + Quote(dir / "sd.py"), &hex), 0);
    std::string expected;
    for (uint8_t b : own) {
        char t[3];
        std::snprintf(t, sizeof t, "%02x", b);
        expected += t;
    }
    EXPECT_EQ(hex, expected);
    // ntfs-3g reads the permissions we stored and adds a descriptor of its
    // own behind ours; then the audit is clean.
    const std::string mnt = dir / "mnt";
    ASSERT_NO_FATAL_FAILURE(Ntfs3gMount("permissions", mnt));
    std::string modes;
    RunCommand("stat -c '%n %a' " + Quote(mnt + "/f1") + " " + Quote(mnt + "/f3"), &modes);
    // Setting mode 612 on a new file makes ntfs-3g store a descriptor of its own after ours. The
    // result is kept and checked after the umount, as an assertion here would leave the volume
    // mounted.
    const int created = RunCommand("touch " + Quote(mnt + "/z") + " && chmod 612 " + Quote(mnt + "/z"));
    RunCommand("umount " + Quote(mnt));
    EXPECT_EQ(created, 0);
    EXPECT_NE(modes.find("/f1 700"), std::string::npos) << modes;
    // The read mask 0x120089 that f3 grants to Everyone shows up as the 4 for group and for
    // others, while f1's built-in descriptor gives them nothing.
    EXPECT_NE(modes.find("/f3 744"), std::string::npos) << modes;
    const std::string after = Audited();
    EXPECT_NE(after.find("No errors were found"), std::string::npos) << after;
    ExpectClean();
}

TEST_F(NtfsSecure, EqualHashesAreToldApartByTheirBytes) {
    Mount();
    CNtfsSecure* secure = vol->GetSecure();
    ASSERT_NE(secure, nullptr);
    const Bytes first = Descriptor(0x1F01FF, 11, 12, 13, 14), second = SameHash(first);
    uint32_t a = 0, b = 0, again = 0;
    bool isNew = false;
    ASSERT_EQ(secure->Insert(first.data(), 92, &a, &isNew), api::OK);
    EXPECT_TRUE(isNew);
    ASSERT_EQ(secure->Insert(second.data(), 92, &b, &isNew), api::OK);
    EXPECT_TRUE(isNew);
    // If the hash alone decided, the second Insert would answer with the first one's id and its
    // bytes would be lost. The lookups below also try the reverse order, so both entries stay
    // reachable whichever comes first under their shared hash.
    EXPECT_NE(a, b);
    // The search for the second walks past the first by comparing bytes.
    ASSERT_EQ(secure->Insert(second.data(), 92, &again, &isNew), api::OK);
    EXPECT_FALSE(isNew);
    EXPECT_EQ(again, b);
    ASSERT_EQ(secure->Insert(first.data(), 92, &again, &isNew), api::OK);
    EXPECT_EQ(again, a);
    for (uint32_t id : {a, b}) {
        uint8_t* out = nullptr;
        uint32_t length = 0;
        ASSERT_EQ(secure->GetDescriptor(id, &out, &length), api::OK);
        // The bytes are read back through each id, which shows that the ids lead to different
        // entries and were not swapped.
        EXPECT_EQ(Bytes(out, out + length), id == a ? first : second);
        mm.Free(out);
    }
    Unmount();
    ExpectClean();
    const std::string audit = Audited();
    EXPECT_NE(audit.find("4 valid entries in $SDH"), std::string::npos) << audit;
    EXPECT_NE(audit.find("No errors were found"), std::string::npos) << audit;
    EXPECT_EQ(audit.find("Command failed"), std::string::npos) << audit;
}

// About 2300 descriptors (entries of 112 bytes) fill the first chunk: the one that
// would cross its end opens the third chunk (the second mirrors the first),
// the rest of the first chunk is zero, every entry has its copy 256 KiB on.
TEST_F(NtfsSecure, SdsGrowsOverItsChunksWithEveryEntryMirrored) {
    Mount();
    CNtfsSecure* secure = vol->GetSecure();
    ASSERT_NE(secure, nullptr);
    std::map<uint32_t, Bytes> stored;
    uint64_t crossedAt = 0;
    // Each descriptor has different group words, so none is shared and every round adds an entry.
    // The loop ends once 0x1000 bytes or more of the third chunk are used. The limit of 5000 stops
    // it should the write offset cease to move.
    for (uint32_t i = 0; secure->GetWriteOffset() < NTFS_SDS_CHUNK * 2 + 0x1000; ++i) {
        ASSERT_LT(i, 5000u);
        const uint64_t before = secure->GetWriteOffset();
        const Bytes d = Descriptor(0x1F01FF, 100, i, i * 7, i * 13);
        uint32_t id = 0;
        if (secure->Insert(d.data(), 92, &id, nullptr) != api::OK) {
            FAIL() << i;
        }
        stored[id] = d;
        // An entry is a 20-byte header and 92 bytes of descriptor, 112 in all. From 0x100, 2338 of
        // them reach 0x3FFE0, where 32 bytes are left before 0x40000. The next one does not fit
        // and the offset jumps to the third chunk, so crossedAt keeps the place where the first
        // chunk's entries end.
        if (secure->GetWriteOffset() > NTFS_SDS_CHUNK && before < NTFS_SDS_CHUNK) crossedAt = before;
    }
    ASSERT_NE(crossedAt, 0u);
    EXPECT_GT(crossedAt + 112, NTFS_SDS_CHUNK);
    CFileRecord* record = secure->GetFileRecord();
    const uint16_t sds[4] = {'$', 'S', 'D', 'S'};
    uint64_t size = 0;
    ASSERT_EQ(record->GetAttributeSizes(0x80, sds, 4, &size, nullptr, nullptr), api::OK);
    // The stream ends with the mirror of the last entry, in the fourth chunk. That is three full
    // chunks plus the part of the third that is in use: with 37 entries of 112 bytes there,
    // 0xC0000 + 0x1030.
    EXPECT_EQ(size, 3 * NTFS_SDS_CHUNK + secure->GetWriteOffset() - 2 * NTFS_SDS_CHUNK);
    Bytes whole(size);
    uint64_t offset = 0, read = 0;
    ASSERT_EQ(record->ReadAttribute(0x80, sds, 4, nullptr, &offset, whole.data(), size, &read), api::OK);
    ASSERT_EQ(read, size);
    EXPECT_EQ(std::memcmp(whole.data(), whole.data() + NTFS_SDS_CHUNK, NTFS_SDS_CHUNK), 0);
    // The third chunk is compared only as far as its mirror goes, since the stream stops inside
    // the fourth chunk.
    EXPECT_EQ(std::memcmp(whole.data() + 2 * NTFS_SDS_CHUNK, whole.data() + 3 * NTFS_SDS_CHUNK,
                          size - 3 * NTFS_SDS_CHUNK),
              0);
    for (uint64_t k = crossedAt; k < NTFS_SDS_CHUNK; ++k) ASSERT_EQ(whole[k], 0) << k;
    // Bytes 8 to 15 of an entry's header hold the entry's own offset in the stream. The first
    // entry of the third chunk must name that chunk's start.
    EXPECT_EQ(NtfsGet64(whole.data() + 2 * NTFS_SDS_CHUNK + 8), 2 * NTFS_SDS_CHUNK);
    Remount();
    secure = vol->GetSecure();
    ASSERT_NE(secure, nullptr);
    // The map is keyed by id, so a repeated id would make it smaller than the number of entries
    // stored and the sum would not match. The 2 stands for mkntfs's own entries.
    EXPECT_EQ(secure->GetEntryCount(), stored.size() + 2);
    for (const auto& [id, d] : stored) {
        uint8_t* out = nullptr;
        uint32_t length = 0;
        ASSERT_EQ(secure->GetDescriptor(id, &out, &length), api::OK) << id;
        EXPECT_EQ(Bytes(out, out + length), d) << id;
        mm.Free(out);
    }
    Unmount();
    ExpectClean();
    const std::string audit = Audited();
    EXPECT_NE(audit.find(std::to_string(stored.size() + 2) + " valid entries in $SII"), std::string::npos) << audit;
    EXPECT_NE(audit.find("All keys are present in all lists"), std::string::npos) << audit;
    EXPECT_NE(audit.find("No errors were found"), std::string::npos) << audit;
    EXPECT_EQ(audit.find("Command failed"), std::string::npos) << audit;
}

// A symbolic-link reparse point to "target" (substitute and print names).
Bytes SymlinkReparse() {
    const std::u16string name = u"target";
    // The size is 8 bytes of header, 12 of symbolic-link fields and the six-letter name twice at
    // 12 bytes each, 44 in all. The data length at byte 4 leaves out the header and is 36.
    Bytes r(8 + 12 + 4 * name.size(), 0);
    NtfsPut32(r.data(), 0xA000000C);
    NtfsPut16(r.data() + 4, uint16_t(r.size() - 8));
    // Name offsets count from byte 20, where the names begin. The substitute name is at 0 with 12
    // bytes and the print name follows at 12 with 12 bytes.
    NtfsPut16(r.data() + 8, 0);
    NtfsPut16(r.data() + 10, uint16_t(2 * name.size()));
    NtfsPut16(r.data() + 12, uint16_t(2 * name.size()));
    NtfsPut16(r.data() + 14, uint16_t(2 * name.size()));
    NtfsPut32(r.data() + 16, 1); // relative
    // The loop runs over 12 units and the remainder starts the name again at i = 6, so both names
    // are written one after the other.
    for (size_t i = 0; i < 2 * name.size(); ++i) NtfsPut16(r.data() + 20 + 2 * i, uint16_t(name[i % name.size()]));
    return r;
}

TEST_F(NtfsSecure, ObjectIdsAndReparseTagsAreListedOnce) {
    if (const std::string why = Ntfs3gMissing(); !why.empty()) GTEST_SKIP() << why;
    Mount();
    CNtfsObjId* objId = vol->GetObjIdIndex();
    CNtfsReparse* reparse = vol->GetReparseIndex();
    ASSERT_TRUE(objId && reparse);
    CFileRecord* f1 = Open("f1");
    CFileRecord* f2 = Open("f2");
    ASSERT_TRUE(f1 && f2);
    const uint8_t id[16] = {0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88, 0x99, 0xAA, 0xBB, 0xCC, 0xDD, 0xEE, 0xF0, 0x01};
    uint64_t offset = 0, written = 0;
    ASSERT_EQ(f1->WriteAttribute(0x40, nullptr, 0, nullptr, &offset, id, 16, 0, &written, false), api::OK);
    EXPECT_EQ(written, 16u);
    // The same id on another file: that file's attribute goes, success.
    offset = written = 0;
    ASSERT_EQ(f2->WriteAttribute(0x40, nullptr, 0, nullptr, &offset, id, 16, 0, &written, false), api::OK);
    EXPECT_EQ(written, 16u);
    EXPECT_TRUE(Has("Remove duplicated Object_Id for record"));
    uint64_t size = 0;
    EXPECT_EQ(f2->GetAttributeSizes(0x40, nullptr, 0, &size, nullptr, nullptr), api::ERR_NOFILEEXISTS);
    bool present = true;
    // present starts true, so false is the answer of Insert. With f1 holding the id the call
    // succeeds but does not list f2, and the lookup after the remount must still give f1.
    ASSERT_EQ(objId->Insert(id, Reference(f2), &present), api::OK);
    EXPECT_FALSE(present);
    const Bytes link = SymlinkReparse();
    MakeReparsePoint(f2, link);
    // Both references are taken while the records are open, because building one reads the
    // record's buffer. They stay valid over the remount, as neither file is deleted.
    const uint64_t ref1 = Reference(f1), ref2 = Reference(f2);
    ASSERT_EQ(reparse->Insert(0xA000000C, ref2, &present), api::OK);
    EXPECT_TRUE(present);
    for (CFileRecord* r : {f1, f2}) Close(r);
    Remount();
    uint64_t found = 0;
    ASSERT_EQ(vol->GetObjIdIndex()->Get(id, &found), api::OK);
    EXPECT_EQ(found, ref1);
    ASSERT_EQ(vol->GetReparseIndex()->Contains(0xA000000C, ref2, &present), api::OK);
    EXPECT_TRUE(present);
    ASSERT_EQ(vol->GetReparseIndex()->Contains(0xA000000C, ref1, &present), api::OK);
    EXPECT_FALSE(present);
    Unmount();
    ExpectClean();
    // ntfs-3g's view through a FUSE mount.
    const std::string mnt = dir / "mnt";
    ASSERT_NO_FATAL_FAILURE(Ntfs3gMount("ro", mnt));
    uint8_t got[64] = {};
    const ssize_t n = ::getxattr((mnt + "/f1").c_str(), "system.ntfs_object_id", got, sizeof got);
    // The l form is needed because f2 now shows as a symbolic link, and getxattr would follow it
    // to "target". Its 44 bytes go behind the 16 of the object id, where 48 are free.
    const ssize_t r = ::lgetxattr((mnt + "/f2").c_str(), "system.ntfs_reparse_data", got + 16, sizeof got - 16);
    RunCommand("umount " + Quote(mnt));
    // Both results are checked after the umount, so a failed read does not leave the volume
    // mounted. The object id attribute may be longer than 16 bytes, and the comparison takes just
    // the id itself.
    ASSERT_GE(n, 16);
    EXPECT_EQ(std::memcmp(got, id, 16), 0);
    ASSERT_EQ(r, ssize_t(link.size()));
    EXPECT_EQ(std::memcmp(got + 16, link.data(), link.size()), 0);
}

} // namespace

namespace {

TEST_F(NtfsSecure, RemovedIdsAndReparsePointsLeaveTheirIndexes) {
    Mount();
    CFileRecord* f1 = Open("f1");
    CFileRecord* f2 = Open("f2");
    ASSERT_TRUE(f1 && f2);
    const uint8_t id[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
    const Bytes link = SymlinkReparse();
    uint64_t offset = 0, written = 0;
    ASSERT_EQ(f1->WriteAttribute(0x40, nullptr, 0, nullptr, &offset, id, 16, 0, &written, false), api::OK);
    offset = 0;
    ASSERT_EQ(f2->WriteAttribute(0x40, nullptr, 0, nullptr, &offset, id, 16, 0, &written, false), api::OK);
    MakeReparsePoint(f2, link);
    const uint64_t ref1 = Reference(f1), ref2 = Reference(f2);
    // f2's duplicate went without taking f1's entry along.
    uint64_t found = 0;
    ASSERT_EQ(vol->GetObjIdIndex()->Get(id, &found), api::OK);
    EXPECT_EQ(found, ref1);
    for (CFileRecord* r : {f1, f2}) Close(r);
    // The files are opened again after this, so the deletions below work on records and indexes
    // read from the volume.
    Remount();
    f1 = Open("f1");
    f2 = Open("f2");
    ASSERT_TRUE(f1 && f2);
    ASSERT_EQ(f1->DeleteAttribute(0x40, nullptr, 0, nullptr), api::OK);
    ASSERT_EQ(f2->DeleteAttribute(0xC0, nullptr, 0, nullptr), api::OK);
    uint32_t siLength = 0;
    const uint8_t* si = f2->StandardInfo(&siLength);
    ASSERT_NE(si, nullptr);
    // The flag was set by hand in MakeReparsePoint, but nothing here clears it. Deleting attribute
    // 0xC0 has to do that itself, or the file would claim a reparse point it no longer has.
    EXPECT_EQ(NtfsGet32(si + NTFS_SI_ATTRIBUTES) & 0x400, 0u);
    for (CFileRecord* r : {f1, f2}) Close(r);
    Remount();
    // The second remount proves that the entries are gone from the stored indexes. ref2 is still
    // f2's reference, since the file itself remains.
    EXPECT_EQ(vol->GetObjIdIndex()->Get(id, &found), api::ERR_NOFILEEXISTS);
    bool present = true;
    ASSERT_EQ(vol->GetReparseIndex()->Contains(0xA000000C, ref2, &present), api::OK);
    EXPECT_FALSE(present);
    Unmount();
    ExpectClean();
    const std::string info = Tool("ntfsinfo -F /f2 " + Quote(path));
    EXPECT_EQ(info.find("$REPARSE_POINT"), std::string::npos) << info;
}

} // namespace

namespace {

TEST_F(NtfsSecure, DeletedFilesLeaveNoObjectIdOrReparseEntry) {
    Mount();
    CFileRecord* f1 = Open("f1");
    CFileRecord* f2 = Open("f2");
    ASSERT_TRUE(f1 && f2);
    const uint8_t id[16] = {9, 8, 7, 6, 5, 4, 3, 2, 1, 0, 0xA, 0xB, 0xC, 0xD, 0xE, 0xF};
    uint64_t offset = 0, written = 0;
    ASSERT_EQ(f1->WriteAttribute(0x40, nullptr, 0, nullptr, &offset, id, 16, 0, &written, false), api::OK);
    MakeReparsePoint(f2, SymlinkReparse());
    // The reference is saved now because f2 cannot be opened by name once it is unlinked, and the
    // index is asked for this exact tag and reference at the end.
    const uint64_t ref2 = Reference(f2);
    bool present = false;
    ASSERT_EQ(vol->GetReparseIndex()->Insert(0xA000000C, ref2, &present), api::OK);
    for (CFileRecord* r : {f1, f2}) Close(r);
    Remount();
    uint64_t found = 0;
    // Finding the id before the unlinking shows that its absence later is the work of Unlink and
    // not of a failed write.
    ASSERT_EQ(vol->GetObjIdIndex()->Get(id, &found), api::OK);
    CDirNtfs* root = static_cast<CDirNtfs*>(vol->GetRoot());
    ASSERT_EQ(root->Unlink(api::ENC_UTF8, "f1", 2, nullptr), api::OK);
    ASSERT_EQ(root->Unlink(api::ENC_UTF8, "f2", 2, nullptr), api::OK);
    Remount();
    EXPECT_EQ(vol->GetObjIdIndex()->Get(id, &found), api::ERR_NOFILEEXISTS);
    ASSERT_EQ(vol->GetReparseIndex()->Contains(0xA000000C, ref2, &present), api::OK);
    EXPECT_FALSE(present);
    Unmount();
    ExpectClean();
    const std::string listed = Tool("ntfsls -a " + Quote(path));
    EXPECT_EQ(listed.find("f1"), std::string::npos) << listed;
    EXPECT_EQ(listed.find("f2"), std::string::npos) << listed;
    // f3 was left alone and has to be listed. Without this check an empty listing would pass the
    // two before it.
    EXPECT_NE(listed.find("f3"), std::string::npos) << listed;
}

} // namespace

namespace {

// A directory without a shared id (mkntfs's root keeps its own descriptor)
// passes none on: its new children take the volume's built-in descriptor of
// their kind, stored once in $Secure; a directory with one passes it on.
TEST_F(NtfsSecure, NewObjectsTakeTheDirectorysIdOrTheSharedDefault) {
    Mount();
    CDirNtfs* root = static_cast<CDirNtfs*>(vol->GetRoot());
    ASSERT_LT(SecurityId(root->GetRecord()), NTFS_FIRST_SECURITY_ID);
    // The next free id is noted before anything is created. Ids at or above it were stored by this
    // test, and the difference at the end tells how many descriptors were added.
    const uint32_t before = vol->GetSecure()->GetNextId();
    CDir* d = nullptr;
    CDir* sub = nullptr;
    CFile* x = nullptr;
    CFile* y = nullptr;
    ASSERT_EQ(root->CreateDir(api::ENC_UTF8, "d", 1, &d), api::OK);
    ASSERT_EQ(root->CreateFile(api::ENC_UTF8, "x", 1, &x), api::OK);
    ASSERT_EQ(root->CreateFile(api::ENC_UTF8, "y", 1, &y), api::OK);
    ASSERT_EQ(d->CreateDir(api::ENC_UTF8, "sub", 3, &sub), api::OK);
    // The base-class pointers are cast to reach the records. d and x get their ids from the
    // built-in defaults because the root has none to pass on, and the two kinds differ.
    const uint32_t dirId = SecurityId(static_cast<CDirNtfs*>(d)->GetRecord());
    const uint32_t fileId = SecurityId(static_cast<CFileNtfs*>(x)->GetRecord());
    EXPECT_GE(dirId, before);
    EXPECT_GE(fileId, before);
    EXPECT_NE(dirId, fileId);
    EXPECT_EQ(SecurityId(static_cast<CFileNtfs*>(y)->GetRecord()), fileId);
    EXPECT_EQ(SecurityId(static_cast<CDirNtfs*>(sub)->GetRecord()), dirId);
    // Four objects add two descriptors: y shares x's, found again as equal bytes, and sub has the
    // id of its directory d.
    EXPECT_EQ(vol->GetSecure()->GetNextId(), before + 2);
    uint32_t fileLength = 0, dirLength = 0;
    const uint8_t* fileDefault = GetDefaultSecurity(0, &fileLength);
    const uint8_t* dirDefault = GetDefaultSecurity(1, &dirLength);
    EXPECT_EQ(Read(static_cast<CFileNtfs*>(x)->GetRecord()), Bytes(fileDefault, fileDefault + fileLength));
    EXPECT_EQ(Read(static_cast<CDirNtfs*>(sub)->GetRecord()), Bytes(dirDefault, dirDefault + dirLength));
    // Files and directories are closed through the directory that created them, sub before d, and
    // all of them before the volume is unmounted.
    EXPECT_EQ(root->CloseFile(x), api::OK);
    EXPECT_EQ(root->CloseFile(y), api::OK);
    EXPECT_EQ(d->CloseDir(sub), api::OK);
    EXPECT_EQ(root->CloseDir(d), api::OK);
    Unmount();
    ExpectClean();
    char key[16];
    // ntfssecaudit prints the key as lower-case hex with a 0x prefix, so the id is put in the same
    // form and compared as text.
    std::snprintf(key, sizeof key, "0x%x", fileId);
    const Audit a = AuditFile(path, "/x");
    EXPECT_EQ(a.key, key);
    EXPECT_EQ(a.bytes, Bytes(fileDefault, fileDefault + fileLength));
    std::snprintf(key, sizeof key, "0x%x", dirId);
    const Audit b = AuditFile(path, "/d/sub");
    EXPECT_EQ(b.key, key);
    EXPECT_EQ(b.bytes, Bytes(dirDefault, dirDefault + dirLength));
    const std::string audit = Audited();
    for (const char* text : {"0 errors in $SDS-1", "0 errors in $SII", "0 errors in $SDH", "All keys are present in all lists"})
        EXPECT_NE(audit.find(text), std::string::npos) << text << "\n" << audit;
}

} // namespace
