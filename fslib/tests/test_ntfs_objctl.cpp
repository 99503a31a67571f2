// The per-object control codes on files ntfs-3g made: what they report is
// checked against istat and ntfsinfo, what they change is read back with
// ntfscat, ntfsinfo and istat, and forged inputs answer statuses only.
#include <gtest/gtest.h>
#include <unistd.h>
#include <functional>
#include <string>
#include <vector>
#include "fslib/ntfsfile.h"
#include "fslib/ntfssecure.h"
#include "ntfs_fuse_fixture.h"

namespace {

using namespace VORN;
using testsupport::Quote;
using testsupport::RunCommand;
using Bytes = std::vector<uint8_t>;

// The same 16 bytes SetUp stores on "oid" as a hex string, so the two must change together. One
// test expects code 83 to return them, another expects them gone from the index.
constexpr uint8_t kObjectId[16] = {0x01, 0x23, 0x45, 0x67, 0x89, 0xab, 0xcd, 0xef,
                                   0x01, 0x23, 0x45, 0x67, 0x89, 0xab, 0xcd, 0xef};

// Letter i is 'a' + (i * 7) % 26, giving "ahovc..." with a period of 26. The text can be rebuilt
// from its length alone and holds no zero byte, so a zeroed range stands out when the file is read
// back.
std::string Pattern(size_t n) {
    std::string s;
    for (size_t i = 0; i < n; ++i) s += char('a' + i * 7 % 26);
    return s;
}

// Fixture that fills a volume through the ntfs-3g mount, then mounts it with the library under
// test. Tests take handles from Open, send requests through Ctl, and end with Finish when outside
// tools must read back changes.
class NtfsObjectControl : public ntfstest::NtfsFuseFilled {
protected:
    void SetUp() override {
        NtfsFuseFilled::SetUp();
        // A skip or fatal failure in the base SetUp returns from that function alone, so it has to
        // be checked here before going on.
        if (IsSkipped() || HasFatalFailure()) return;
        for (const char* tool : {"setfattr", "istat"})
            if (!testsupport::HaveTool(tool)) GTEST_SKIP() << tool << " is not installed";
        // The lambda works on the files through mnt. Each ofstream is a temporary that closes at
        // the end of its statement, so the content is written before setfattr touches the same
        // path.
        Make(16, 4096, [&] {
            std::ofstream(mnt + "/plain") << Pattern(10000);
            // Byte 614400 is 150 * 4096, so the single data byte opens cluster 150 of a
            // 256-cluster file, with holes on both sides. Without conv=notrunc, dd would cut the
            // file after that byte and lose the second hole.
            RunCommand("truncate -s 1M " + Quote(mnt + "/sparse") + " && printf S | dd of=" + Quote(mnt + "/sparse") +
                       " bs=1 seek=614400 conv=notrunc 2>/dev/null");
            std::ofstream(mnt + "/ads") << "main";
            RunCommand("setfattr -n user.s1 -v 'stream one' " + Quote(mnt + "/ads"));
            std::ofstream(mnt + "/oid") << "object";
            RunCommand("setfattr -n system.ntfs_object_id -v 0x0123456789abcdef0123456789abcdef " + Quote(mnt + "/oid"));
            std::ofstream(mnt + "/rp") << "reparse";
            // Little-endian reparse buffer: tag 0x80000012, data length 0x0010, two reserved
            // bytes, then 16 data bytes. That makes 8 + 16 = 24 bytes, the count code 97 must
            // return.
            RunCommand("setfattr -n system.ntfs_reparse_data -v 0x120000801000000041424344454647480102030405060708 " +
                       Quote(mnt + "/rp"));
            RunCommand("mkdir " + Quote(mnt + "/d"));
            // Names enough for an attribute list outside the record.
            std::ofstream(mnt + "/multi") << "many names";
            for (int i = 0; i < 150; ++i)
                link((mnt + "/multi").c_str(), (mnt + "/d/m" + std::to_string(i)).c_str());
        });
        if (IsSkipped() || HasFatalFailure()) return;
        Mount();
    }
    // Closes what a test left open, for example after a failed ASSERT, and must do so before the
    // base class takes the volume down. After CloseAll the list is empty and the loop does
    // nothing.
    void TearDown() override {
        for (CFile* f : files) (void)Root()->CloseFile(f);
        NtfsFuseFilled::TearDown();
    }
    // The fixture keeps the handle and closes it later, so callers must not. A failure is recorded
    // with EXPECT, since ASSERT cannot be used in a function that returns a value; the test
    // therefore carries on.
    CFSObject* Open(const std::string& name) {
        CFile* f = nullptr;
        EXPECT_EQ(Root()->OpenFile(api::ENC_UTF8, name.data(), name.size(), &f), api::OK) << name;
        files.push_back(f);
        return f;
    }
    // Unlike TearDown, this checks each close status. Clearing the list afterwards keeps TearDown
    // from closing the same handles again.
    void CloseAll() {
        for (CFile* f : files) EXPECT_EQ(Root()->CloseFile(f), api::OK);
        files.clear();
    }
    // The request of code on object: the handle at 0, fields placed by put.
    api::status_t Ctl(uint64_t code, CFSObject* object, size_t inSize, const std::function<void(uint8_t*)>& put,
                      Bytes* out = nullptr, uint64_t* returned = nullptr) {
        // The buffer starts as zeros, so fields that put leaves alone are sent as 0. It is exactly
        // inSize long: inSize must be at least 8 for the handle, and put must stay inside it.
        Bytes in(inSize);
        NtfsPut64(in.data(), reinterpret_cast<uintptr_t>(object));
        if (put) put(in.data());
        uint64_t local = 0;
        return vol->IoControl(code, in.data(), in.size(), out ? out->data() : nullptr, out ? out->size() : 0,
                              returned ? returned : &local);
    }
    // The order matters: handles are closed before the volume is unmounted, and outside tools read
    // the changes only after that.
    void Finish() {
        CloseAll();
        Unmount();
        ExpectClean();
    }

    // Handles opened by the current test and not yet closed.
    std::vector<CFile*> files;
};

TEST_F(NtfsObjectControl, ReportsMatchTheOutsideReaders) {
    CFSObject* sparse = Open("sparse");
    CFSObject* plain = Open("plain");
    // Code 51: holes as all ones, the data cluster where istat has it.
    Bytes out(256);
    uint64_t n = 0;
    ASSERT_EQ(Ctl(51, sparse, 32, nullptr, &out, &n), api::OK);
    // The answer is a 32-bit extent count, a start cluster at 4, then pairs from 8 on: the cluster
    // after the extent and its place on the device. Hole, data, hole gives 3 extents and 16 + 8 *
    // 2 = 32 bytes.
    const uint32_t extents = NtfsGet32(out.data());
    ASSERT_EQ(extents, 3u);
    EXPECT_EQ(n, 16u + 8 * (extents - 1));
    EXPECT_EQ(NtfsGet32(out.data() + 12), 0xFFFFFFFFu);
    const uint32_t dataLcn = NtfsGet32(out.data() + 20);
    // The first hole may end no later than cluster 150 and the second extent must reach past it,
    // so cluster 150 lies in the data extent.
    EXPECT_LE(NtfsGet32(out.data() + 8), 150u);
    EXPECT_GT(NtfsGet32(out.data() + 16), 150u);
    const std::string istat = Tool("istat " + Quote(path) + " " + std::to_string(ntfstest::RecordOf(path, "sparse")));
    // The spaces around the number keep 12 from matching inside 112.
    EXPECT_NE(istat.find(" " + std::to_string(dataLcn) + " "), std::string::npos) << istat;
    // Room for the 8-byte head and one pair, so the first of the three extents is delivered along
    // with ERR_MOREDATA.
    Bytes small(16);
    ASSERT_EQ(Ctl(51, sparse, 32, nullptr, &small, &n), api::ERR_MOREDATA);
    EXPECT_EQ(NtfsGet32(small.data()), 1u);
    // Code 51 on the attribute list, which no list entry names: its clusters where istat has them.
    ASSERT_EQ(Ctl(51, Open("multi"), 32, [](uint8_t* in) { NtfsPut32(in + 20, 0x20); }, &out, &n), api::OK);
    ASSERT_GE(NtfsGet32(out.data()), 1u);
    EXPECT_EQ(n, 16u + 8 * (NtfsGet32(out.data()) - 1));
    EXPECT_EQ(NtfsGet32(out.data() + 4), 0u);
    // The last pair starts at 8 * count: offset 8 for one extent, 16 for two. Its first word is
    // the end of the list in clusters.
    EXPECT_GE(NtfsGet32(out.data() + 8 * NtfsGet32(out.data())), 2u); // more than one cluster of entries
    const std::string multi = Tool("istat " + Quote(path) + " " + std::to_string(ntfstest::RecordOf(path, "multi")) +
                                   " | grep -A1 'Type: .ATTRIBUTE_LIST (32-'");
    ASSERT_NE(multi.find("Non-Resident"), std::string::npos) << multi;
    // grep kept the attribute's line and the one after it, where istat lists the clusters; stoul
    // reads the first of them. The ASSERT above guarantees there is text to parse.
    EXPECT_EQ(std::stoul(multi.substr(multi.find('\n') + 1)), NtfsGet32(out.data() + 12)) << multi;
    // Code 89: the unnamed data's sizes.
    Bytes sizes(32);
    ASSERT_EQ(Ctl(89, plain, 16, nullptr, &sizes), api::OK);
    // 10000 bytes need three clusters of 4096, hence 12288 allocated.
    EXPECT_EQ(NtfsGet64(sizes.data()), 12288u);
    EXPECT_EQ(NtfsGet64(sizes.data() + 8), 10000u);
    EXPECT_EQ(NtfsGet64(sizes.data() + 16), 10000u);
    // Codes 77, 95: metafiles, file attributes then those of the names.
    Bytes word(8);
    ASSERT_EQ(Ctl(77, Root(), 16, nullptr, &word), api::OK);
    EXPECT_EQ(NtfsGet32(word.data()), 1u);
    ASSERT_EQ(Ctl(77, plain, 16, nullptr, &word), api::OK);
    EXPECT_EQ(NtfsGet32(word.data()), 0u);
    ASSERT_EQ(Ctl(95, plain, 16, nullptr, &word, &n), api::OK);
    EXPECT_EQ(n, 8u);
    EXPECT_EQ(NtfsGet32(word.data()), 0x20u);
    // Codes 83 and 97: the values ntfs-3g stored; a short output says more.
    Bytes id(16);
    ASSERT_EQ(Ctl(83, Open("oid"), 16, nullptr, &id, &n), api::OK);
    EXPECT_EQ(std::memcmp(id.data(), kObjectId, 16), 0);
    CFSObject* rp = Open("rp");
    Bytes four(4);
    ASSERT_EQ(Ctl(97, rp, 16, nullptr, &four, &n), api::ERR_MOREDATA);
    EXPECT_EQ(n, 4u);
    EXPECT_EQ(NtfsGet32(four.data()), 0x80000012u);
    Bytes whole(64);
    ASSERT_EQ(Ctl(97, rp, 16, nullptr, &whole, &n), api::OK);
    EXPECT_EQ(n, 24u);
    // Codes 121 and 125: the named stream.
    CFSObject* ads = Open("ads");
    Bytes list(1024);
    ASSERT_EQ(Ctl(121, ads, 16, nullptr, &list, &n), api::OK);
    Bytes tiny(48);
    EXPECT_EQ(Ctl(121, ads, 16, nullptr, &tiny, &n), api::ERR_MOREDATA);
    // Here the returned count exceeds the 48-byte buffer, while codes 97 and 63 report just the
    // bytes that fitted.
    EXPECT_GT(n, 48u);
    Bytes text(64);
    // Type at 24, name length in bytes at 28, UTF-16 name from 36. The two letters of "s1" take 4
    // bytes and end exactly at the input size of 40. Code 51 below places the same fields
    // elsewhere.
    ASSERT_EQ(Ctl(125, ads, 40, [](uint8_t* in) {
                  NtfsPut32(in + 24, 0x80);
                  NtfsPut16(in + 28, 4);
                  NtfsPut16(in + 36, 's');
                  NtfsPut16(in + 38, '1');
              }, &text, &n),
              api::OK);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(text.data()), n), "stream one");
    // Code 51 with option bit 0 on a resident stream: where its value lies on the device.
    Bytes where(16);
    ASSERT_EQ(Ctl(51, ads, 36, [](uint8_t* in) {
                  NtfsPut32(in + 20, 0x80);
                  NtfsPut16(in + 16, 4);
                  in[27] = 1;
                  NtfsPut16(in + 32, 's');
                  NtfsPut16(in + 34, '1');
              }, &where, &n),
              api::OK);
    ASSERT_EQ(n, 8u);
    const uint64_t at = NtfsGet64(where.data());
    // Bounds the offset before ten bytes, the length of "stream one", are read straight from the
    // device memory.
    ASSERT_LT(at + 10, dev->Memory().size());
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(dev->Memory().data() + at), 10), "stream one");
    // Code 151: the raw base record behind its head.
    Bytes raw(4096);
    ASSERT_EQ(Ctl(151, plain, 16, nullptr, &raw, &n), api::OK);
    EXPECT_EQ(NtfsGet32(raw.data()), ntfstest::RecordOf(path, "plain"));
    EXPECT_EQ(NtfsGet32(raw.data() + 12), NTFS_FILE_SIGNATURE);
    // Code 63: the descriptor ntfs-3g gave the file, behind id and length.
    Bytes sd(8);
    EXPECT_EQ(Ctl(63, plain, 16, nullptr, &sd, &n), api::ERR_MOREDATA);
    EXPECT_EQ(n, 8u);
    const uint32_t sdLength = NtfsGet32(sd.data() + 4);
    EXPECT_GT(sdLength, 20u);
    // The length does not count the 8-byte head, so the first call with a short buffer tells how
    // much to allocate for the second.
    Bytes sdAll(8 + sdLength);
    ASSERT_EQ(Ctl(63, plain, 16, nullptr, &sdAll, &n), api::OK);
    EXPECT_EQ(n, 8u + sdLength);
    EXPECT_EQ(sdAll[8], 1); // revision
    CloseAll();
}

TEST_F(NtfsObjectControl, ChangesReadBackOutside) {
    CFSObject* plain = Open("plain");
    CFSObject* ads = Open("ads");
    CFSObject* oid = Open("oid");
    // Code 75 then 73: times as stored; istat shows the creation year.
    const uint64_t y2001 = 126227808000000000ull; // 2001-01-01 00:00:00 UTC
    ASSERT_EQ(Ctl(75, plain, 48, [&](uint8_t* in) {
                  // The four times are one second apart, so swapped fields would show. The last is
                  // y2001 plus three seconds, 30000000 units.
                  for (int i = 0; i < 4; ++i) NtfsPut64(in + 16 + 8 * i, y2001 + uint64_t(i) * 10000000);
              }),
              api::OK);
    Bytes times(32);
    ASSERT_EQ(Ctl(73, plain, 16, nullptr, &times), api::OK);
    EXPECT_EQ(NtfsGet64(times.data()), y2001);
    EXPECT_EQ(NtfsGet64(times.data() + 24), y2001 + 30000000);
    // Code 99: read-only.
    ASSERT_EQ(Ctl(99, plain, 20, [](uint8_t* in) { NtfsPut32(in + 16, 0x21); }), api::OK);
    // Code 93: a range of zeros (an empty range changes nothing), code 91 above the size refused.
    ASSERT_EQ(Ctl(93, plain, 32, [](uint8_t* in) { NtfsPut64(in + 16, 100), NtfsPut64(in + 24, 100); }), api::OK);
    // The end is exclusive: 4096 to 4196 clears 100 bytes, the same range zeroed in the expected
    // content below.
    ASSERT_EQ(Ctl(93, plain, 32, [](uint8_t* in) { NtfsPut64(in + 16, 4096), NtfsPut64(in + 24, 4196); }), api::OK);
    EXPECT_EQ(Ctl(91, plain, 24, [](uint8_t* in) { NtfsPut64(in + 16, 10001); }), api::ERR_INVALIDARG);
    // Code 67: the first cluster moves to a free one.
    IBitmap* bits = vol->GetClusterBitmap();
    uint64_t target = 0;
    // The search starts at the middle of the volume, and the cluster found must be free for the
    // move to be accepted.
    ASSERT_EQ(bits->FindFree(1, vol->GetTotalClusters() / 2, nullptr, nullptr, 0, &target), 1u);
    ASSERT_EQ(Ctl(67, plain, 48, [&](uint8_t* in) {
                  NtfsPut32(in + 20, 0x80);
                  NtfsPut32(in + 28, 0);
                  NtfsPut32(in + 32, static_cast<uint32_t>(target));
                  NtfsPut32(in + 36, 1);
              }),
              api::OK);
    Bytes rp(64);
    ASSERT_EQ(Ctl(51, plain, 32, nullptr, &rp), api::OK);
    EXPECT_EQ(NtfsGet32(rp.data() + 12), target);
    // Codes 129, 127, 133 and 131: a new stream written and sized, the old one deleted.
    auto selector = [](uint8_t* in, uint32_t typeAt, uint32_t nameBytesAt, uint32_t nameAt, const char* name) {
        NtfsPut32(in + typeAt, 0x80);
        NtfsPut16(in + nameBytesAt, static_cast<uint16_t>(2 * std::strlen(name)));
        for (size_t i = 0; name[i]; ++i) NtfsPut16(in + nameAt + 2 * i, static_cast<uint16_t>(name[i]));
    };
    ASSERT_EQ(Ctl(129, ads, 32, [&](uint8_t* in) { selector(in, 16, 20, 28, "s2"); }), api::OK);
    const std::string written = "written through code 127";
    Bytes result(8);
    ASSERT_EQ(Ctl(127, ads, 40 + written.size(), [&](uint8_t* in) {
                  selector(in, 24, 28, 36, "s2");
                  // The data offset: the name occupies 36 to 39, so the payload follows at 40 and
                  // runs to the end of the input.
                  NtfsPut16(in + 30, 40);
                  std::memcpy(in + 40, written.data(), written.size());
              }, &result),
              api::OK);
    EXPECT_EQ(NtfsGet64(result.data()), written.size());
    ASSERT_EQ(Ctl(133, ads, 48, [&](uint8_t* in) {
                  selector(in, 32, 36, 44, "s2");
                  // Both sizes drop from 24 to 7, which leaves "written" for ntfscat to find.
                  NtfsPut64(in + 16, 7);
                  NtfsPut64(in + 24, 7);
              }),
              api::OK);
    ASSERT_EQ(Ctl(131, ads, 32, [&](uint8_t* in) { selector(in, 16, 20, 28, "s1"); }), api::OK);
    // Code 85: a new object id replaces the old one, also in $O.
    uint8_t newId[16];
    for (int i = 0; i < 16; ++i) newId[i] = uint8_t(0xA0 + i);
    ASSERT_EQ(Ctl(85, oid, 32, [&](uint8_t* in) { std::memcpy(in + 16, newId, 16); }), api::OK);
    uint64_t reference = 0;
    EXPECT_EQ(vol->GetObjIdIndex()->Get(kObjectId, &reference), api::ERR_NOFILEEXISTS);
    ASSERT_EQ(vol->GetObjIdIndex()->Get(newId, &reference), api::OK);
    // The cast keeps the low 32 bits, which hold the record number, and drops the sequence number
    // in the top 16 bits of the reference.
    EXPECT_EQ(static_cast<uint32_t>(reference), ntfstest::RecordOf(path, "oid"));
    Finish();

    std::string content = Pattern(10000);
    std::fill(content.begin() + 4096, content.begin() + 4196, '\0');
    EXPECT_EQ(Tool("ntfscat " + Quote(path) + " /plain"), content);
    const uint32_t plainRecord = ntfstest::RecordOf(path, "plain");
    const std::string istat = Tool("istat " + Quote(path) + " " + std::to_string(plainRecord));
    EXPECT_NE(istat.find("Created:\t2001-01-01 00:00:00"), std::string::npos) << istat;
    EXPECT_NE(istat.find("Read Only"), std::string::npos) << istat;
    EXPECT_NE(istat.find(std::to_string(target)), std::string::npos) << istat;
    EXPECT_EQ(Tool("ntfscat -a 0x80 -n s2 " + Quote(path) + " /ads"), written.substr(0, 7));
    EXPECT_EQ(Tool("ntfsinfo -F /ads " + Quote(path)).find("'s1'"), std::string::npos);
    // The first three GUID groups are little-endian numbers, so bytes a0 a1 a2 a3 print as
    // a3a2a1a0; the remaining bytes print in stored order.
    EXPECT_NE(Tool("ntfsinfo -F /oid " + Quote(path)).find("a3a2a1a0-a5a4-a7a6-a8a9-aaabacadaeaf"), std::string::npos);
}

TEST_F(NtfsObjectControl, ForgedInputsAnswerStatusesOnly) {
    CFSObject* plain = Open("plain");
    // Copied after the file is opened, so the final comparison covers the forged requests and the
    // flush alone.
    const Bytes before = dev->Memory();
    IBitmap* bits = vol->GetClusterBitmap();
    const uint32_t usedLcn = vol->GetMftLcn();
    struct Case {
        uint64_t code;
        size_t inSize;
        std::function<void(uint8_t*)> put;
    };
    // Inputs are sized so that a field points just outside them or contradicts another. Code 127
    // puts its data at 41 in a 40-byte input, and code 93 ends at 5 before its start at 10.
    const std::vector<Case> cases = {
        {51, 32, [](uint8_t* in) { NtfsPut32(in + 20, 0x81); }},                   // type not a multiple of 16
        {51, 32, [](uint8_t* in) { NtfsPut32(in + 20, 0x80), NtfsPut16(in + 16, 8); }}, // name beyond the input
        {125, 36, [](uint8_t* in) { NtfsPut32(in + 24, 8); }},                     // type below 16
        {127, 40, [](uint8_t* in) { NtfsPut32(in + 24, 0x80), NtfsPut16(in + 30, 41); }}, // data beyond the input
        {133, 44, [](uint8_t* in) { NtfsPut32(in + 32, 0x80), NtfsPut16(in + 36, 0x200); }},
        {65, 24, [](uint8_t* in) { NtfsPut32(in + 20, 100); }},                    // descriptor beyond the input
        {79, 19, [](uint8_t* in) { in[18] = 3; }},                                 // unknown encoding
        {79, 20, [](uint8_t* in) { in[18] = 1, NtfsPut16(in + 16, 12); }},         // name beyond the input
        {53, 28, [](uint8_t* in) { NtfsPut16(in + 18, 20); }},                     // list beyond the input
        {53, 44, [](uint8_t* in) { NtfsPut16(in + 18, 28), NtfsPut32(in + 28, 9); }}, // extents beyond the input
        {53, 44, [&](uint8_t* in) {                                                // a cluster another file holds
             // The list at 28 has the layout code 51 returns: count at 28, end of the extent at
             // 36, device cluster at 40. One extent takes 16 bytes and fills the input to 44.
             NtfsPut16(in + 18, 28), NtfsPut32(in + 28, 1), NtfsPut32(in + 36, 1), NtfsPut32(in + 40, usedLcn);
         }},
        {53, 44, [&](uint8_t* in) {                                                // past the volume
             NtfsPut16(in + 18, 28), NtfsPut32(in + 28, 1), NtfsPut32(in + 36, 1),
                 NtfsPut32(in + 40, vol->GetTotalClusters() - 1);
         }},
        {67, 48, [&](uint8_t* in) { NtfsPut32(in + 32, usedLcn), NtfsPut32(in + 36, 1); }}, // target in use
        {67, 48, [&](uint8_t* in) { NtfsPut32(in + 32, vol->GetTotalClusters()), NtfsPut32(in + 36, 1); }},
        {91, 24, [](uint8_t* in) { NtfsPut64(in + 16, ~0ull); }},
        {93, 32, [](uint8_t* in) { NtfsPut64(in + 16, 10), NtfsPut64(in + 24, 5); }},
    };
    // The cases that name a cluster in use depend on this one being allocated.
    ASSERT_FALSE(bits->IsFree(usedLcn, 1));
    for (size_t i = 0; i < cases.size(); ++i) {
        Bytes out(64);
        EXPECT_EQ(Ctl(cases[i].code, plain, cases[i].inSize, cases[i].put, &out), api::ERR_INVALIDARG)
            << "case " << i << " code " << cases[i].code;
    }
    // Flushing first brings any change still held in memory to the device, where the byte-for-byte
    // comparison would catch it.
    EXPECT_EQ(vol->Flush(uint32_t{0}), api::OK);
    EXPECT_EQ(dev->Memory(), before);
}

} // namespace
