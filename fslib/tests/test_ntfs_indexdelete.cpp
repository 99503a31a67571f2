// NTFS index deletion on a mounted mkntfs volume: names removed from leaves
// and from node entries (replaced by their successors), emptied blocks
// freed and the allocation cut back, a tree without keys turned small
// again; after each batch our walk equals the model, ntfs-3g's ntfsls and
// sleuthkit's fls list exactly the names left and ntfsfix finds the volume clean.
#include <gtest/gtest.h>
#include <algorithm>
#include <random>
#include <regex>
#include <cstring>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>
#include "fslib/ntfsattr.h"
#include "fslib/ntfsfile.h"
#include "fslib/ntfsindex.h"
#include "ntfs_mounted_fixture.h"

namespace {

using namespace VORN;
using ntfstest::Bytes;
using testsupport::Quote;
using testsupport::RunCommand;

constexpr uint16_t kI30[4] = {'$', 'I', '3', '0'};
// The low 48 bits hold the record number 24 and the top 16 bits the sequence number 1.
constexpr uint64_t kQuotaRef = 24 | uint64_t{1} << 48; // a record that exists; the names point to it

// Builds the key bytes by hand: 66 fixed bytes plus two per character, so "n100000" with 7
// characters takes 80. Bytes not set here stay zero, the duplicated information among them, which
// the update test relies on. The length field is one byte, so a name must stay below 256
// characters.
Bytes FileName(uint64_t parent, const std::string& name, uint8_t space = 1) {
    Bytes v(66 + 2 * name.size(), 0);
    NtfsPut64(v.data(), parent);
    v[NTFS_FN_NAME_LENGTH] = uint8_t(name.size());
    v[NTFS_FN_NAMESPACE] = space;
    for (size_t i = 0; i < name.size(); ++i) NtfsPut16(v.data() + 66 + 2 * i, uint8_t(name[i]));
    return v;
}

// Reads the name out of an index entry, not out of a bare key, and narrows each 16-bit unit to a
// char. That is exact only for ASCII names like the ones inserted here.
std::string NameOf(const uint8_t* e) {
    const uint8_t* key = e + NTFS_IE_KEY;
    std::string name;
    for (uint32_t i = 0; i < key[NTFS_FN_NAME_LENGTH]; ++i) name += char(NtfsGet16(key + NTFS_FN_NAME + 2 * i));
    return name;
}

// Names of a length and count that sort like std::string (digits and lower case only).
std::vector<std::string> MakeNames(size_t count, size_t length, uint32_t seed) {
    std::vector<std::string> names;
    // The modulus is prime, so the numbers do not repeat for counts below it: i = 1 gives n107919.
    // The padding then fills the name up to length; names already that long are left as they are.
    for (size_t i = 0; i < count; ++i) {
        std::string n = "n" + std::to_string(100000 + (i * 7919) % 1000003);
        while (n.size() < length) n += char('a' + (n.size() * 7 + i) % 26);
        names.push_back(n);
    }
    // A fixed seed gives the same order on each run, so a failure can be repeated.
    std::mt19937 rng(seed);
    std::shuffle(names.begin(), names.end(), rng);
    return names;
}

// Fixture that holds one open index between Open() and Close(). The helpers that use index, extend
// or parent need Open() first; the ones that run external tools read the image at path and so see
// changes only after Close(). A test may open and close several times to check what really reached
// the image.
class NtfsIndexDelete : public ntfstest::NtfsMounted {
protected:
    // Opens $Extend's $I30 (record 11) on a fresh mount.
    void Open() {
        Mount();
        extend = vol->GetFileRecord(11);
        ASSERT_NE(extend, nullptr);
        // The record object can come back without its buffer; the sequence number is read from
        // that buffer just below, so it is loaded first.
        if (!extend->GetBase()->GetBuffer()) {
            ASSERT_EQ(extend->Load(11), api::OK);
        }
        // A file reference joins the record number with the sequence number in the top 16 bits. It
        // is read from the record because the names inserted carry it as their parent.
        parent = 11 | uint64_t{NtfsGet16(extend->GetBase()->GetBuffer() + NTFS_REC_SEQUENCE)} << 48;
        index = std::make_unique<CNtfsIndex>(&mm, vol, CollateFileName, 66);
        ASSERT_EQ(index->Load(extend, kI30, 4), api::OK);
    }
    // Flushes the index and the record, closes the volume and writes the image.
    void Close() {
        // The order matters: the index flush brings the attributes in the record up to date, the
        // record is flushed after that, and the volume last. The index is destroyed before the
        // record it was loaded from is released.
        ASSERT_EQ(index->Flush(), api::OK);
        EXPECT_FALSE(index->IsDirty());
        index.reset();
        ASSERT_EQ(extend->Flush(nullptr, 0), api::OK);
        extend->Release();
        extend = nullptr;
        ASSERT_EQ(vol->Flush(0u), api::OK);
        Unmount();
    }
    void Insert(const std::string& name) {
        const Bytes v = FileName(parent, name);
        ASSERT_EQ(index->InsertFileName(kQuotaRef, v.data(), true, nullptr), api::OK) << name;
    }
    // Hands the status back instead of asserting, so that tests can also expect a name to be
    // missing.
    api::status_t Remove(const std::string& name) {
        const Bytes v = FileName(parent, name);
        return index->DeleteFileName(v.data());
    }
    // Our names in key order.
    std::vector<std::string> Walk() {
        std::vector<std::string> names;
        // A null entry starts the walk at the first key. The pointer is passed back in each round
        // to get the next one, and null coming out marks the end.
        uint8_t* e = nullptr;
        for (;;) {
            // EXPECT is used because ASSERT needs a function returning void; the break below ends
            // the loop on a failed status.
            const api::status_t st = index->NextEntry(&e);
            EXPECT_EQ(st, api::OK);
            if (st || !e) break;
            const std::string n = NameOf(e);
            // Names starting with '$' belong to the system files in $Extend. They share the index
            // but are not part of the model.
            if (n[0] != '$') names.push_back(n);
        }
        return names;
    }
    // Block levels below the root: the deepest path a look-up of any name builds.
    uint32_t Depth(const std::vector<std::string>& names) {
        const NtfsCollation context = index->Context(false);
        uint32_t depth = 0;
        for (const std::string& n : names) {
            const Bytes v = FileName(parent, n);
            // Starts as 1, so a look-up that never sets it does not pass for a match.
            int32_t comparison = 1;
            uint8_t* e = nullptr;
            EXPECT_EQ(index->Lookup(v.data(), uint32_t(v.size()), &context, &comparison, &e), api::OK);
            EXPECT_EQ(comparison, 0) << n;
            // A look-up leaves its path in the index, and the count is the number of blocks it
            // went down through. It must be read before the next look-up replaces it.
            depth = std::max(depth, index->GetPath()->count);
        }
        return depth;
    }
    // After a flush: $INDEX_ALLOCATION ends at the last block in use and $BITMAP matches it.
    void ExpectTrimmed() {
        ASSERT_EQ(index->Flush(), api::OK);
        const uint8_t* a = extend->FindAttribute(nullptr, nullptr, 0xA0, kI30, 4, nullptr, nullptr);
        const uint8_t* b = extend->FindAttribute(nullptr, nullptr, 0xB0, kI30, 4, nullptr, nullptr);
        // Both attributes exist exactly while the index is large. For a small index these two
        // checks are the whole test and the function returns below.
        ASSERT_EQ(a != nullptr, index->IsLarge());
        ASSERT_EQ(b != nullptr, index->IsLarge());
        if (!a) return;
        // The bits are read straight from the attribute value in the record, which only works
        // while $BITMAP is resident.
        ASSERT_EQ(b[NTFS_AH_NONRESIDENT], 0);
        const uint8_t* bits = b + NtfsGet16(b + NTFS_AH_VALUE_OFFSET);
        const uint32_t bytes = NtfsGet32(b + NTFS_AH_VALUE_LENGTH);
        // Stays -1 if no bit is set, which then demands an allocation of 0 blocks.
        int64_t last = -1;
        for (uint32_t i = 0; i < bytes * 8; ++i)
            if (bits[i / 8] >> (i % 8) & 1) last = i;
        const uint64_t blocks = NtfsGet64(a + NTFS_AH_DATA_SIZE) / index->GetBlockSize();
        EXPECT_EQ(blocks, uint64_t(last + 1));
        // The bitmap has one bit per block, rounded up to bytes and then to a multiple of 8 bytes:
        // 9 blocks need 2 bytes and get 8, 65 blocks need 9 and get 16.
        EXPECT_EQ(bytes, ((blocks + 7) / 8 + 7) & ~7ull);
    }
    // The blocks the tree reaches from the root, each once.
    void Reach(uint8_t* header, std::vector<uint32_t>* seen, uint32_t depth) {
        // Bounds the recursion, so a damaged tree ends in a failed check and not in a stack
        // overflow.
        ASSERT_LT(depth, 20u);
        // Entry offsets count from the index header, both in the root and in a block, so the same
        // code serves both.
        for (uint32_t at = NtfsGet32(header + NTFS_IH_ENTRIES);;) {
            uint8_t* e = header + at;
            const uint32_t length = NtfsGet16(e + NTFS_IE_LENGTH);
            // The fixed part of an entry is 16 bytes. A length of 0 would keep the loop on the
            // same entry for good.
            ASSERT_GE(length, 16u);
            // Tested before the end flag, because the last entry has no key but can still point to
            // a sub-node with the greatest keys.
            if (NtfsGet16(e + NTFS_IE_FLAGS) & NTFS_IE_SUBNODE) {
                // The sub-node's VCN occupies the last 8 bytes of the entry.
                const uint32_t vcn = uint32_t(NtfsGet64(e + length - 8));
                // A block reached twice means two parents or a cycle; either would make the
                // comparison with the bitmap meaningless.
                ASSERT_EQ(std::count(seen->begin(), seen->end(), vcn), 0) << vcn;
                seen->push_back(vcn);
                NtfsIndexNode* node = nullptr;
                ASSERT_EQ(index->GetNode(vcn, &node, 0), api::OK);
                Reach(node->block + NTFS_INDX_HEADER, seen, depth + 1);
                // The node is given back only after its children were visited, because the loop
                // one level down reads its block.
                index->PutNode(node);
            }
            if (NtfsGet16(e + NTFS_IE_FLAGS) & NTFS_IE_LAST) break;
            at += length;
        }
    }
    // After a flush: the $BITMAP bits are exactly the blocks in the tree.
    void ExpectBitsMatchTree() {
        ASSERT_EQ(index->Flush(), api::OK);
        // Collects VCNs from the tree and from the bitmap separately. A bit without a block in the
        // tree is a leaked block, a block without a bit could be handed out again. For a small
        // index both lists are empty.
        std::vector<uint32_t> seen;
        Reach(index->GetRootHeader(), &seen, 0);
        std::vector<uint32_t> bits;
        if (const uint8_t* b = extend->FindAttribute(nullptr, nullptr, 0xB0, kI30, 4, nullptr, nullptr)) {
            const uint8_t* v = b + NtfsGet16(b + NTFS_AH_VALUE_OFFSET);
            // Bit numbers count blocks while sub-nodes are named by VCN, so each bit is scaled by
            // the VCNs per block. With 4096-byte blocks and a shift of 9, bit 3 stands for VCN 24;
            // with a shift of 12 it stands for VCN 3.
            for (uint32_t i = 0; i < NtfsGet32(b + NTFS_AH_VALUE_LENGTH) * 8; ++i)
                if (v[i / 8] >> (i % 8) & 1) bits.push_back(i * (index->GetBlockSize() >> index->GetVcnShift()));
        }
        // The tree is walked in key order, which is not block order; the bits were collected in
        // ascending order already.
        std::sort(seen.begin(), seen.end());
        EXPECT_EQ(seen, bits);
    }
    std::string Listing() { return Tool("ntfsls -a -s -p '/$Extend' " + Quote(path)); }
    // Our names that ntfsls and fls list (in storage order: sorted here).
    void ExpectListed(const std::vector<std::string>& expected, bool exactFls = true) {
        // The expected list must be sorted, as the copy of a std::set is, because both results are
        // sorted before they are compared.
        std::vector<std::string> fromNtfsls, fromFls;
        std::istringstream ls(Listing());
        for (std::string line; std::getline(ls, line);)
            if (!line.empty() && line[0] == 'n') fromNtfsls.push_back(line);
        // fls lists a name once per stream of record 24; its $Q stream once.
        std::istringstream fl(Tool("fls " + Quote(path) + " 11"));
        // Accepts only rows that point to record 24 and end in its $Q stream, and captures the
        // name between the tab and the colon.
        const std::regex row("^r/r 24-[0-9-]+:\t(n[0-9a-z]+):\\$Q$");
        std::smatch m;
        for (std::string line; std::getline(fl, line);)
            if (std::regex_match(line, m, row)) fromFls.push_back(m[1]);
        std::sort(fromNtfsls.begin(), fromNtfsls.end());
        std::sort(fromFls.begin(), fromFls.end());
        EXPECT_EQ(fromNtfsls, expected);
        // fls also shows what free blocks in the middle of the allocation still hold.
        if (exactFls) {
            EXPECT_EQ(fromFls, expected);
        } else {
            // Leftover names in freed blocks are tolerated here, but each expected name must still
            // be found. std::includes needs both ranges sorted.
            EXPECT_TRUE(std::includes(fromFls.begin(), fromFls.end(), expected.begin(), expected.end()));
        }
    }
    // Reads the count from the image on disk, so it is meaningful before Open() or after Close(),
    // not while changes are still pending.
    uint64_t FreeClusters() {
        std::smatch m;
        const std::string out = Tool("ntfsinfo -m " + Quote(path));
        EXPECT_TRUE(std::regex_search(out, m, std::regex("Free Clusters: ([0-9]+)"))) << out;
        return m.empty() ? 0 : std::stoull(m[1]);
    }

    CFileRecord* extend = nullptr;
    // Reference of the directory itself, set by Open() and stored as the parent in the keys built
    // afterwards.
    uint64_t parent = 0;
    std::unique_ptr<CNtfsIndex> index;
};

// One deletion scenario: how many names, their minimum length and the order in which they go away.
struct Order {
    const char* what;
    size_t count, length;
    int order; // 0 ascending, 1 descending, 2 shuffled, 3 every other name first
};

class NtfsIndexDeleteOrders : public NtfsIndexDelete, public ::testing::WithParamInterface<Order> {};

// Removes half of the names on one mount and the rest on a second one, so the second half works on
// blocks read back from the image. At the end the system names are removed as well, to reach the
// state without keys, and then put back.
TEST_P(NtfsIndexDeleteOrders, HalfThenAllRemovedAndTheCheckersAgree) {
    if (!testsupport::HaveTool("fls") || !testsupport::HaveTool("ntfsls")) GTEST_SKIP() << "fls or ntfsls is missing";
    const Order o = GetParam();
    // Taken before the first mount as the baseline for the last check of the test.
    const uint64_t freeAtStart = FreeClusters();
    Open();
    const std::vector<std::string> names = MakeNames(o.count, o.length, 11);
    for (const std::string& n : names) Insert(n);
    std::vector<std::string> sorted = names;
    std::sort(sorted.begin(), sorted.end());
    // Longer names force a deeper tree: a name of 200 characters takes 16 + 472 = 488 bytes as an
    // entry, one of 10 characters only 16 + 88 = 104, so far fewer long ones fit in a block.
    EXPECT_GE(Depth(names), o.length > 100 ? 2u : 1u) << "the tree should have levels of node blocks";
    std::vector<std::string> order = sorted;
    if (o.order == 1) std::reverse(order.begin(), order.end());
    // The names were inserted in their shuffled order, so this removes them in the order they came
    // in.
    if (o.order == 2) order = names;
    if (o.order == 3) {
        std::vector<std::string> odd, even;
        // Odd positions go first. With 400 names the first half then removes exactly every other
        // name, which thins out all parts of the tree before the second half empties it.
        for (size_t i = 0; i < sorted.size(); ++i) (i % 2 ? odd : even).push_back(sorted[i]);
        order = odd;
        order.insert(order.end(), even.begin(), even.end());
    }
    std::set<std::string> model(sorted.begin(), sorted.end());
    const size_t half = order.size() / 2;
    for (size_t i = 0; i < half; ++i) {
        ASSERT_EQ(Remove(order[i]), api::OK) << order[i];
        model.erase(order[i]);
        // A full walk after each removal would be slow, so it is made at i = 0, 97, 194 and so on.
        if (i % 97 == 0) {
            ASSERT_EQ(Walk(), std::vector<std::string>(model.begin(), model.end())) << "after " << order[i];
        }
    }
    EXPECT_EQ(Walk(), std::vector<std::string>(model.begin(), model.end()));
    ExpectTrimmed();
    ExpectBitsMatchTree();
    // The external tools read the image, so the index has to be closed and written before they
    // run.
    Close();
    ExpectClean();
    ExpectListed(std::vector<std::string>(model.begin(), model.end()));

    // The second half on a new mount, through what was written.
    Open();
    EXPECT_EQ(Walk(), std::vector<std::string>(model.begin(), model.end()));
    for (size_t i = half; i < order.size(); ++i) {
        ASSERT_EQ(Remove(order[i]), api::OK) << order[i];
        model.erase(order[i]);
        if (i % 89 == 0) {
            ASSERT_EQ(Walk(), std::vector<std::string>(model.begin(), model.end())) << "after " << order[i];
        }
        if (i % 211 == 0) {
            ExpectTrimmed();
            ExpectBitsMatchTree();
        }
    }
    EXPECT_TRUE(Walk().empty());
    EXPECT_TRUE(index->IsLarge()) << "the system files' names are still there";
    ExpectBitsMatchTree();
    // Without the system names no key is left: the index turns small; then they come back.
    std::vector<Bytes> system;
    for (uint8_t* e = nullptr;;) {
        ASSERT_EQ(index->NextEntry(&e), api::OK);
        if (!e) break;
        // The whole entry is copied, since the deletions below change the blocks and the root that
        // e points into.
        system.emplace_back(e, e + NtfsGet16(e + NTFS_IE_LENGTH));
    }
    // At least $Quota, $ObjId and $Reparse are expected; the listing at the end looks for these
    // three.
    ASSERT_GE(system.size(), 3u);
    const NtfsCollation context = index->Context(false);
    for (Bytes& e : system) {
        ASSERT_EQ(index->Delete(e.data() + NTFS_IE_KEY, NtfsGet16(e.data() + NTFS_IE_KEY_LENGTH), &context), api::OK);
        // Kept without a sub-node for the way back.
        if (NtfsGet16(e.data() + NTFS_IE_FLAGS) & NTFS_IE_SUBNODE) {
            // A saved VCN would point to a block that is gone once the index is small. Clearing
            // the flag and cutting the trailing 8 bytes from the length makes it a leaf entry: for
            // $Quota 104 becomes 96.
            NtfsPut16(e.data() + NTFS_IE_FLAGS, NtfsGet16(e.data() + NTFS_IE_FLAGS) & ~NTFS_IE_SUBNODE);
            NtfsPut16(e.data() + NTFS_IE_LENGTH, uint16_t(e.size() - 8));
        }
    }
    EXPECT_FALSE(index->IsLarge()) << "an index without keys is small again";
    // On a small index this checks that neither $INDEX_ALLOCATION nor $BITMAP is left in the
    // record.
    ExpectTrimmed();
    // The few system names fit into the root again, so the index must stay small while they
    // return.
    for (const Bytes& e : system) {
        ASSERT_EQ(index->Insert(e.data(), &context, true), api::OK);
    }
    EXPECT_FALSE(index->IsLarge());
    // This name went in the first half, on the earlier mount, so the deletion must report it as
    // missing.
    EXPECT_EQ(Remove(order[0]), api::ERR_NOFILEEXISTS);
    Close();
    ExpectClean();
    ExpectListed({});
    const std::string istat = Tool("istat " + Quote(path) + " 11");
    EXPECT_EQ(istat.find("$INDEX_ALLOCATION"), std::string::npos) << istat;
    EXPECT_EQ(istat.find("$BITMAP"), std::string::npos) << istat;
    for (const char* system : {"$Quota", "$ObjId", "$Reparse"})
        EXPECT_NE(Listing().find(system), std::string::npos) << system;
    // Equal counts show that growing and emptying the tree left no cluster allocated.
    EXPECT_EQ(FreeClusters(), freeAtStart) << "the index blocks' clusters are free again";
}

// The label becomes part of each test's name, so it may hold only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Orders, NtfsIndexDeleteOrders,
                         ::testing::Values(Order{"ascending", 600, 10, 0}, Order{"descending", 600, 10, 1},
                                           Order{"shuffled_long", 500, 200, 2}, Order{"alternate_long", 400, 200, 3}),
                         [](const ::testing::TestParamInfo<Order>& i) { return std::string(i.param.what); });

// Runs 10000 random operations against a std::set that predicts both the status of each call and
// the content of the index.
TEST_F(NtfsIndexDelete, RandomInsertsAndDeletesFollowAnOrderedModel) {
    if (!testsupport::HaveTool("fls") || !testsupport::HaveTool("ntfsls")) GTEST_SKIP() << "fls or ntfsls is missing";
    Open();
    std::mt19937 rng(5);
    std::set<std::string> model;
    // A pool of names of every length up to 200; phases that grow and shrink the tree.
    const std::string alphabet = "0123456789abcdefghijklmnopqrstuvwxyz";
    std::vector<std::string> pool;
    for (int i = 0; i < 1500; ++i) {
        std::string n = "n";
        // One name in four gets 100 to 199 characters after the 'n', the others 1 to 12, so
        // entries of very different sizes meet in the same blocks. The pool may hold duplicates;
        // the model decides the expected status, so they do no harm.
        const size_t length = rng() % 4 == 0 ? 100 + rng() % 100 : 1 + rng() % 12;
        for (size_t k = 0; k < length; ++k) n += alphabet[rng() % alphabet.size()];
        pool.push_back(n);
    }
    for (int op = 0; op < 10000; ++op) {
        // Phases last 1500 operations. Operations 0 to 1499 insert in 80 of 100 cases, 1500 to
        // 2999 in only 10. The last 1000 fall into a growing phase again, so names are left for
        // the tools to list.
        const bool growing = (op / 1500) % 2 == 0;
        const bool insert = rng() % 100 < (growing ? 80u : 10u);
        std::string n = pool[rng() % pool.size()];
        // Seven of eight deletions pick a name that is present. The others keep the pool's name,
        // which may be absent, so the not-found answer is tested too.
        if (!insert && !model.empty() && rng() % 8) n = *std::next(model.begin(), long(rng() % model.size()));
        const Bytes v = FileName(parent, n);
        if (insert) {
            const api::status_t st = index->InsertFileName(kQuotaRef, v.data(), true, nullptr);
            // The expected status is taken from the model before the model changes; inserting a
            // name it already holds leaves it as it is.
            ASSERT_EQ(st, model.count(n) ? api::ERR_ALREADYEXISTS : api::OK) << op << " " << n;
            model.insert(n);
        } else {
            ASSERT_EQ(index->DeleteFileName(v.data()), model.count(n) ? api::OK : api::ERR_NOFILEEXISTS) << op << " " << n;
            model.erase(n);
        }
        if (op % 500 == 499) {
            ASSERT_EQ(Walk(), std::vector<std::string>(model.begin(), model.end())) << op;
            ExpectTrimmed();
            ExpectBitsMatchTree();
        }
    }
    EXPECT_FALSE(model.empty());
    Close();
    ExpectClean();
    // Blocks freed in the middle of the allocation can still show old names in fls, so only
    // missing names count as an error there.
    ExpectListed(std::vector<std::string>(model.begin(), model.end()), false);
}

// Sub-node of an entry, or none.
uint32_t Child(const uint8_t* e) {
    if (!(NtfsGet16(e + NTFS_IE_FLAGS) & NTFS_IE_SUBNODE)) return NTFS_NO_SUBNODE;
    // The VCN sits in the last 8 bytes, wherever the variable-length key ends.
    return uint32_t(NtfsGet64(e + NtfsGet16(e + NTFS_IE_LENGTH) - 8));
}

// Trees other writers leave may hold blocks without keys: a leaf emptied
// below the successor's way is released with the entry above it.
TEST_F(NtfsIndexDelete, EmptyBlocksOnTheSuccessorsWayAreFreed) {
    if (!testsupport::HaveTool("fls") || !testsupport::HaveTool("ntfsls")) GTEST_SKIP() << "fls or ntfsls is missing";
    Open();
    const std::vector<std::string> names = MakeNames(1500, 60, 21);
    // The tree must have key entries with sub-nodes side by side, in blocks of two kinds; the
    // search below fails the test if such a shape does not come about.
    for (const std::string& n : names) Insert(n);
    std::set<std::string> model(names.begin(), names.end());
    // Finds consecutive key entries F, G with sub-nodes in any node; wantNode:
    // G's sub-node is a node block whose first key leads to a leaf, else G's
    // sub-node is a leaf. Returns F's name and that leaf's VCN.
    auto find = [&](bool wantNode, std::string* f, uint32_t* leaf) {
        // A stack of blocks still to visit. NTFS_NO_SUBNODE is no valid VCN, so here it stands for
        // the root.
        std::vector<uint32_t> work{NTFS_NO_SUBNODE};
        while (!work.empty()) {
            const uint32_t at = work.back();
            work.pop_back();
            NtfsIndexNode* holder = nullptr;
            if (at != NTFS_NO_SUBNODE && index->GetNode(at, &holder, 0) != api::OK) return false;
            uint8_t* h = holder ? holder->block + NTFS_INDX_HEADER : index->GetRootHeader();
            std::vector<uint8_t*> entries;
            for (uint8_t* e = h + NtfsGet32(h + NTFS_IH_ENTRIES);; e += NtfsGet16(e + NTFS_IE_LENGTH)) {
                entries.push_back(e);
                if (NtfsGet16(e + NTFS_IE_FLAGS) & NTFS_IE_LAST) break;
            }
            bool hit = false;
            // A sub-node holds the keys that sort before its entry, so the successor of F lies in
            // the leftmost leaf below G. That is why the pair F, G is looked for and why G must
            // not be the end entry.
            for (size_t i = 0; i + 1 < entries.size() && !hit; ++i) {
                const uint32_t g = Child(entries[i + 1]);
                if (NtfsGet16(entries[i + 1] + NTFS_IE_FLAGS) & NTFS_IE_LAST || g == NTFS_NO_SUBNODE) continue;
                NtfsIndexNode* below = nullptr;
                if (index->GetNode(g, &below, 0) != api::OK) return false;
                uint8_t* bh = below->block + NTFS_INDX_HEADER;
                uint8_t* first = bh + NtfsGet32(bh + NTFS_IH_ENTRIES);
                // Bit 0 of the header flags marks a block whose entries have sub-nodes.
                const bool nodeBlock = bh[NTFS_IH_FLAGS] & 1;
                if (!wantNode && !nodeBlock) {
                    *leaf = g;
                    hit = true;
                } else if (wantNode && nodeBlock && !(NtfsGet16(first + NTFS_IE_FLAGS) & NTFS_IE_LAST)) {
                    NtfsIndexNode* l = nullptr;
                    if (index->GetNode(Child(first), &l, 0) != api::OK) return false;
                    // The block below must itself be a leaf; in a deeper tree this candidate is
                    // passed over.
                    if (!(l->block[NTFS_INDX_HEADER + NTFS_IH_FLAGS] & 1)) {
                        *leaf = Child(first);
                        hit = true;
                    }
                    index->PutNode(l);
                }
                index->PutNode(below);
                // The name is copied while the holder is still held, because the entries point
                // into its block.
                if (hit) *f = NameOf(entries[i]);
            }
            for (uint8_t* e : entries)
                if (Child(e) != NTFS_NO_SUBNODE) work.push_back(Child(e));
            if (holder) index->PutNode(holder);
            if (hit) return true;
        }
        return false;
    };
    // Both shapes are tried on the same tree, so the second search runs on what the first deletion
    // left.
    for (const bool wantNode : {false, true}) {
        std::string f;
        uint32_t leaf = 0;
        ASSERT_TRUE(find(wantNode, &f, &leaf)) << "no such shape in the tree";
        // The leaf loses its keys behind the index's back.
        NtfsIndexNode* node = nullptr;
        ASSERT_EQ(index->GetNode(leaf, &node, 0), api::OK);
        uint8_t* h = node->block + NTFS_INDX_HEADER;
        for (uint8_t* e = h + NtfsGet32(h + NTFS_IH_ENTRIES); !(NtfsGet16(e + NTFS_IE_FLAGS) & NTFS_IE_LAST);
             e += NtfsGet16(e + NTFS_IE_LENGTH))
            model.erase(NameOf(e));
        // The first entry is overwritten with a bare 16-byte end entry and the used length is cut
        // to just behind it: with entries at offset 40 it becomes 56. The keys had to be taken out
        // of the model before this, since they are lost here.
        uint8_t* last = h + NtfsGet32(h + NTFS_IH_ENTRIES);
        std::memset(last, 0, 16);
        NtfsPut16(last + NTFS_IE_LENGTH, 16);
        NtfsPut16(last + NTFS_IE_FLAGS, NTFS_IE_LAST);
        NtfsPut32(h + NTFS_IH_LENGTH, NtfsGet32(h + NTFS_IH_ENTRIES) + 16);
        // The edit bypasses the index's own methods, so the block has to be marked as changed by
        // hand.
        node->dirty = 1;
        index->PutNode(node);
        // To replace F the deletion goes down to the emptied leaf for a successor and finds no key
        // there.
        ASSERT_EQ(Remove(f), api::OK) << f;
        model.erase(f);
        EXPECT_EQ(Walk(), std::vector<std::string>(model.begin(), model.end()));
        ExpectBitsMatchTree();
        ExpectTrimmed();
    }
    Close();
    ExpectClean();
    ExpectListed(std::vector<std::string>(model.begin(), model.end()), false);
}

// Checks that an update touches the entry only when something differs, and then reads the changed
// entry back on a new mount.
TEST_F(NtfsIndexDelete, UpdatedDuplicatedInformationIsWrittenOnlyWhenItDiffers) {
    if (!testsupport::HaveTool("fls")) GTEST_SKIP() << "fls (sleuthkit) is not installed";
    Open();
    const std::vector<std::string> names = MakeNames(300, 12, 3);
    for (const std::string& n : names) Insert(n);
    // Clears the changes pending from the inserts, so that the dirty state below tells about the
    // updates alone.
    ASSERT_EQ(index->Flush(), api::OK);
    const std::string target = names[123];
    Bytes v = FileName(parent, target);
    // Unchanged information (all zero as inserted) and the check mode write nothing.
    uint8_t dup[NTFS_DUP_SIZE] = {};
    EXPECT_EQ(index->UpdateFileName(v.data(), false, dup, nullptr, nullptr), api::OK);
    EXPECT_EQ(index->UpdateFileName(v.data(), true, nullptr, nullptr, nullptr), api::OK);
    EXPECT_FALSE(index->IsDirty());
    const Bytes missing = FileName(parent, "absent");
    // With neither new information nor a write requested, a missing name is still refused.
    EXPECT_EQ(index->UpdateFileName(missing.data(), true, nullptr, nullptr, nullptr), api::ERR_INVALIDARG);
    // No byte is zero for the first 255 positions, so the new information differs from the zeros
    // stored at insertion.
    for (uint32_t i = 0; i < NTFS_DUP_SIZE; ++i) dup[i] = uint8_t(i + 1);
    EXPECT_EQ(index->UpdateFileName(v.data(), true, dup, nullptr, nullptr), api::OK);
    EXPECT_FALSE(index->IsDirty()) << "the check mode changes nothing";
    const uint32_t record = 25;
    const uint8_t space = 3;
    EXPECT_EQ(index->UpdateFileName(v.data(), false, dup, &record, &space), api::OK);
    EXPECT_TRUE(index->IsDirty());
    Close();
    ExpectClean();
    Open();
    const NtfsCollation context = index->Context(false);
    int32_t comparison = 1;
    uint8_t* e = nullptr;
    // The key still carries name space 1 while the stored entry now has 3; the look-up must match
    // all the same.
    ASSERT_EQ(index->Lookup(v.data(), uint32_t(v.size()), &context, &comparison, &e), api::OK);
    ASSERT_EQ(comparison, 0);
    EXPECT_EQ(std::memcmp(e + NTFS_IE_KEY + NTFS_FN_DUP, dup, NTFS_DUP_SIZE), 0);
    EXPECT_EQ(NtfsGet64(e + NTFS_IE_REFERENCE), 25 | uint64_t{1} << 48) << "new number, high part 0, sequence kept";
    EXPECT_EQ(e[NTFS_IE_KEY + NTFS_FN_NAMESPACE], 3);
    Close();
    const std::string listing = Tool("fls " + Quote(path) + " 11");
    EXPECT_TRUE(std::regex_search(listing, std::regex("25-[0-9-]+:\t" + target))) << listing;
}

TEST_F(NtfsIndexDelete, SlackWipedOnceAndTheBlocksStayReadable) {
    if (!testsupport::HaveTool("ntfsls")) GTEST_SKIP() << "ntfsls is missing";
    Open();
    const std::vector<std::string> names = MakeNames(400, 30, 9);
    for (const std::string& n : names) Insert(n);
    // Deleting leaves the removed entries' bytes behind the used part of the blocks.
    for (size_t i = 0; i < names.size(); i += 3) ASSERT_EQ(Remove(names[i]), api::OK);
    ASSERT_EQ(index->Flush(), api::OK);
    uint32_t changed = 0;
    ASSERT_EQ(index->WipeBlockSlack(nullptr, nullptr, nullptr, &changed), api::OK);
    EXPECT_GT(changed, 0u);
    // A second run finds only zeros, so the count must be reset to 0 and not added to the first
    // result.
    ASSERT_EQ(index->WipeBlockSlack(nullptr, nullptr, nullptr, &changed), api::OK);
    EXPECT_EQ(changed, 0u) << "tails already zero change nothing";
    EXPECT_FALSE(index->IsDirty());
    // A fill callback touches every block in use.
    auto fill = [](void*, uint8_t* buffer, uint64_t bytes) { std::memset(buffer, 0xA5, bytes); };
    ASSERT_EQ(index->WipeBlockSlack(nullptr, nullptr, fill, &changed), api::OK);
    EXPECT_GT(changed, 0u);
    Close();
    ExpectClean();
    std::string out;
    ASSERT_EQ(RunCommand("ntfsls -a -s -p '/$Extend' " + Quote(path) + " | grep -c '^n'", &out), 0);
    // The number removed is 400 / 3 rounded up, (400 + 2) / 3 = 134, so 266 names must be listed.
    EXPECT_EQ(std::stoul(out), names.size() - (names.size() + 2) / 3);
}

TEST_F(NtfsIndexDelete, MissingNamesAndDamagedBlocksAnswerAStatus) {
    Open();
    const std::vector<std::string> names = MakeNames(300, 20, 4);
    for (const std::string& n : names) Insert(n);
    EXPECT_EQ(Remove("nothere"), api::ERR_NOFILEEXISTS);
    const NtfsCollation context = index->Context(false);
    const uint8_t key[4] = {1, 2, 3, 4};
    EXPECT_EQ(index->Delete(key, 0, &context), api::ERR_INVALIDARG);
    // No current entry: nothing to remove.
    EXPECT_EQ(index->RemoveEntry(&context), api::ERR_INVALIDARG);
    Close();
    // Break the signature of every block but the first on the image.
    Bytes& image = dev->Memory();
    int broken = 0;
    // The scan covers the whole image in steps of 4096 bytes, so blocks of other indexes with a
    // VCN above 0 are broken too.
    for (size_t at = 0; at + 4096 <= image.size(); at += 4096)
        if (NtfsGet32(image.data() + at) == NTFS_INDX_SIGNATURE && NtfsGet64(image.data() + at + NTFS_INDX_VCN) > 0) {
            image[at] = 'X';
            ++broken;
        }
    ASSERT_GT(broken, 0);
    Open();
    int refused = 0;
    for (const std::string& n : names) {
        // Names whose removal needs no broken block still succeed; the others must answer
        // ERR_INCONSISTENT. No other status is accepted.
        const api::status_t st = Remove(n);
        EXPECT_TRUE(st == api::OK || st == api::ERR_INCONSISTENT) << std::hex << st;
        refused += st == api::ERR_INCONSISTENT;
    }
    EXPECT_GT(refused, 0);
    // Close() is not used here because it would flush the damaged tree. The pending changes are
    // dropped, then the index goes before its record.
    index->ClearDirty();
    index.reset();
    extend->Release();
    extend = nullptr;
}

} // namespace
