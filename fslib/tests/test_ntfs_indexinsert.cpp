// NTFS index insertion on a mounted mkntfs volume: names placed in a small
// root, the full root turned large, full blocks split; what we wrote is read
// back by ntfs-3g's ntfsls and sleuthkit's fls, and ntfsfix finds it clean.
#include <gtest/gtest.h>
#include <algorithm>
#include <random>
#include <regex>
#include <string>
#include <vector>
#include "fslib/ntfsfile.h"
#include "fslib/ntfsindex.h"
#include "ntfs_mounted_fixture.h"

namespace {

using namespace VORN;
using ntfstest::Bytes;
using testsupport::Quote;
using testsupport::RunCommand;
using NtfsIndexInsert = ntfstest::NtfsMounted;

// A $FILE_NAME value in directory parent with name (ASCII).
ntfstest::Bytes FileName(uint64_t parent, const std::string& name, uint8_t space = 1) {
    // The value has 66 fixed bytes and two per character; whatever is not set below stays zero.
    // The byte after the name length is the name space, 1 by default and 2 for a DOS name.
    ntfstest::Bytes v(66 + 2 * name.size(), 0);
    NtfsPut64(v.data(), parent);
    v[NTFS_FN_NAME_LENGTH] = uint8_t(name.size());
    v[NTFS_FN_NAME_LENGTH + 1] = space;
    for (size_t i = 0; i < name.size(); ++i) NtfsPut16(v.data() + 66 + 2 * i, uint8_t(name[i]));
    return v;
}

// Follows one index from the small root to the large form, including refused names and the undoing
// of a half-inserted pair, and then lets the external tools read the result.
TEST_F(NtfsIndexInsert, NamesInsertedIntoADirectoryListInOrderAndTheFullRootGoesLarge) {
    if (!testsupport::HaveTool("fls")) GTEST_SKIP() << "fls is not installed";
    Mount();
    CFileRecord* extend = vol->GetFileRecord(11);
    ASSERT_NE(extend, nullptr);
    if (!extend->GetBase()->GetBuffer()) {
        ASSERT_EQ(extend->Load(11), api::OK);
    }
    const uint16_t seq = NtfsGet16(extend->GetBase()->GetBuffer() + NTFS_REC_SEQUENCE);
    const uint64_t parent = 11 | uint64_t{seq} << 48;
    CFileRecord* quota = vol->GetFileRecord(24);
    ASSERT_NE(quota, nullptr);
    if (!quota->GetBase()->GetBuffer()) {
        ASSERT_EQ(quota->Load(24), api::OK);
    }
    // The reference needs the sequence number that record 24 really has, so the record is loaded
    // just to read it and released at once.
    const uint64_t ref = 24 | uint64_t{NtfsGet16(quota->GetBase()->GetBuffer() + NTFS_REC_SEQUENCE)} << 48;
    quota->Release();
    {
        // The scope ends the index's life before the record it was loaded from is flushed and
        // released.
        CNtfsIndex index(&mm, vol, CollateFileName, 66);
        const uint16_t i30[4] = {'$', 'I', '3', '0'};
        ASSERT_EQ(index.Load(extend, i30, 4), api::OK);
        ASSERT_FALSE(index.IsLarge());
        const uint32_t before = NtfsGet32(index.GetRootHeader() + NTFS_IH_LENGTH);
        // Inserted against the sort order, so the order check on the listing at the end has
        // something to prove.
        for (const char* name : {"zeta", "alpha"}) {
            const Bytes v = FileName(parent, name);
            ASSERT_EQ(index.InsertFileName(ref, v.data(), true, nullptr), api::OK) << name;
        }
        // File names are compared without regard to case, so this equals "alpha" and must be
        // refused.
        const Bytes again = FileName(parent, "ALPHA");
        EXPECT_EQ(index.InsertFileName(ref, again.data(), true, nullptr), api::ERR_ALREADYEXISTS);
        const Bytes empty = FileName(parent, "");
        // An empty name is refused with the same status as one that is too long.
        EXPECT_EQ(index.InsertFileName(ref, empty.data(), true, nullptr), api::ERR_NAMETOOLONG);
        // Entries of 16 + round8(66 + 2n) bytes.
        EXPECT_EQ(NtfsGet32(index.GetRootHeader() + NTFS_IH_LENGTH), before + 2 * 96);
        // A name with its DOS partner; a partner that exists already takes the first name away again.
        const Bytes longName = FileName(parent, "LongName"), shortName = FileName(parent, "LONGNA~1", 2);
        EXPECT_EQ(index.InsertFileName(ref, longName.data(), true, shortName.data()), api::OK);
        // "ZETA" as the DOS partner collides with "zeta", although "Second" itself is new.
        const Bytes second = FileName(parent, "Second"), clash = FileName(parent, "ZETA", 2);
        EXPECT_EQ(index.InsertFileName(ref, second.data(), true, clash.data()), api::ERR_ALREADYEXISTS);
        const NtfsCollation context = index.Context(false);
        // Starts as 0, which means a match, so the check for a missing name passes only if the
        // look-up sets it.
        int32_t comparison = 0;
        uint8_t* found = nullptr;
        ASSERT_EQ(index.Lookup(second.data(), uint32_t(second.size()), &context, &comparison, &found), api::OK);
        // "Second" went in before its partner was refused, so it must have been taken out again.
        EXPECT_NE(comparison, 0);
        ASSERT_EQ(index.Lookup(shortName.data(), uint32_t(shortName.size()), &context, &comparison, &found), api::OK);
        EXPECT_EQ(comparison, 0);
        EXPECT_EQ(found[NTFS_IE_KEY + NTFS_FN_NAME_LENGTH + 1], 2); // the DOS name space
        // The root could not take the pair: the entries moved into block 0.
        EXPECT_TRUE(index.IsLarge());
        // Attributes and blocks are brought up to date while the index still exists; the record
        // and the volume are flushed after it, in that order.
        ASSERT_EQ(index.Flush(), api::OK);
        EXPECT_FALSE(index.IsDirty());
    }
    ASSERT_EQ(extend->Flush(nullptr, 0), api::OK);
    extend->Release();
    ASSERT_EQ(vol->Flush(0u), api::OK);
    Unmount();
    ExpectClean();
    const std::string listing = Tool("fls " + Quote(path) + " 11");
    const size_t a = listing.find("alpha"), m = listing.find("LongName"), z = listing.find("zeta");
    ASSERT_NE(a, std::string::npos) << listing;
    ASSERT_NE(m, std::string::npos) << listing;
    ASSERT_NE(z, std::string::npos) << listing;
    // The positions in the fls output follow the order of the entries in the block, so they show
    // the sorting.
    EXPECT_TRUE(a < m && m < z) << listing;
    EXPECT_TRUE(std::regex_search(listing, std::regex("r/r 24-[0-9-]+:\talpha"))) << listing;
    // ntfs-3g walks the index, now large, too.
    const std::string ntfsls = Tool("ntfsls -a -s -p '/$Extend' " + Quote(path));
    for (const char* name : {"alpha", "LongName", "zeta", "$Quota"})
        EXPECT_NE(ntfsls.find(name), std::string::npos) << name << "\n" << ntfsls;
    EXPECT_TRUE(std::regex_search(listing, std::regex("r/r 24-[0-9-]+:\tLongName"))) << listing;
    EXPECT_EQ(listing.find("Second"), std::string::npos) << listing;
}

// Inserts 600 names in shuffled order, enough to split blocks many times, and compares the walk
// and both tools with the full set.
TEST_F(NtfsIndexInsert, ManyNamesSplitBlocksAndStayInOrder) {
    Mount();
    CFileRecord* extend = vol->GetFileRecord(11);
    ASSERT_NE(extend, nullptr);
    if (!extend->GetBase()->GetBuffer()) {
        ASSERT_EQ(extend->Load(11), api::OK);
    }
    const uint64_t parent = 11 | uint64_t{NtfsGet16(extend->GetBase()->GetBuffer() + NTFS_REC_SEQUENCE)} << 48;
    const uint64_t ref = 24 | uint64_t{1} << 48;
    std::vector<std::string> names;
    // 7919 and 600 have no common factor, so the numbers 0 to 599 each come up once: i = 1 gives
    // 119 and the name name100119.
    for (int i = 0; i < 600; ++i) names.push_back("name" + std::to_string(100000 + i * 7919 % 600));
    std::mt19937 rng(7);
    std::shuffle(names.begin(), names.end(), rng);
    {
        CNtfsIndex index(&mm, vol, CollateFileName, 66);
        const uint16_t i30[4] = {'$', 'I', '3', '0'};
        ASSERT_EQ(index.Load(extend, i30, 4), api::OK);
        for (const std::string& name : names) {
            const Bytes v = FileName(parent, name);
            ASSERT_EQ(index.InsertFileName(ref, v.data(), true, nullptr), api::OK) << name;
        }
        // The walk in key order equals the sorted model.
        std::vector<std::string> walked;
        uint8_t* e = nullptr;
        // A null entry starts the walk and null coming back ends it; in between the last entry is
        // passed in to get the next.
        for (;;) {
            ASSERT_EQ(index.NextEntry(&e), api::OK);
            if (!e) break;
            const uint8_t* key = e + NTFS_IE_KEY;
            std::string name;
            for (uint32_t i = 0; i < key[NTFS_FN_NAME_LENGTH]; ++i) name += char(NtfsGet16(key + NTFS_FN_NAME + 2 * i));
            // Keeps only names with this prefix, which leaves out the system files that live in
            // the same index.
            if (name.rfind("name", 0) == 0) walked.push_back(name);
        }
        // All names have the same length and differ only in digits, so std::string order equals
        // the order of the index.
        std::vector<std::string> sorted = names;
        std::sort(sorted.begin(), sorted.end());
        EXPECT_EQ(walked, sorted);
        ASSERT_EQ(index.Flush(), api::OK);
    }
    ASSERT_EQ(extend->Flush(nullptr, 0), api::OK);
    extend->Release();
    ASSERT_EQ(vol->Flush(0u), api::OK);
    Unmount();
    ExpectClean();
    std::string out;
    // fls lists each name once per stream of record 24 ($Quota's $O and $Q).
    ASSERT_EQ(RunCommand("fls " + Quote(path) + " 11 2>/dev/null | grep -c 'name1.*:\\$Q'", &out), 0);
    // Counting only the $Q rows gives one line per name, so duplicates and losses both change the
    // number.
    EXPECT_EQ(std::stoul(out), 600u);
    // With no match grep exits with 1, so an empty listing already fails on the exit status.
    ASSERT_EQ(RunCommand("ntfsls -a -s -p '/$Extend' " + Quote(path) + " | grep -c '^name1'", &out), 0);
    EXPECT_EQ(std::stoul(out), 600u);
}

} // namespace

