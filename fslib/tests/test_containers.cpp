/*
 * Checks three intrusive containers against simple models: an AVL table, a red-black tree and a
 * hash table. The tests supply the records, and the containers link them by address, so the
 * vectors holding them keep their size while they are linked. Both trees are compared in forward
 * and backward order with a std::set or a counter, and recursive walkers verify heights, colours
 * and parent links. The hash table is held to fixed bucket counts, chain links, cursor walks and
 * allocator statistics. The random generators have fixed seeds, so a failing step comes back on
 * the next run.
 */
#include <gtest/gtest.h>
#include <algorithm>
#include <random>
#include <set>
#include <vector>
#include "core/memmgr.h"
#include "fslib/avltable.h"
#include "fslib/hashtable.h"
#include "fslib/rbtree.h"

namespace {

// ---- AVL table: records with the node header in front of a 32-bit key ----

struct AvlRec {
    // The key must follow the header without padding: EmbeddedNode steps back exactly one AvlNode
    // from the key's address to reach it.
    VORN::AvlNode node;
    uint32_t key;
};

// The sign is that of the key against the element: key 0 against element 1 gives -1, which Lookup
// turns into a left child. Comparing rather than subtracting keeps the sign right for keys more
// than 2^31 apart.
int32_t CompareKey(void*, const void* element, const void* key) {
    const uint32_t e = *static_cast<const uint32_t*>(element), k = *static_cast<const uint32_t*>(key);
    return k < e ? -1 : k > e ? 1 : 0;
}
// Answers the header that already lies in front of the key passed to Insert. Nothing is allocated,
// so the record has to stay in place as long as it is linked.
VORN::AvlNode* EmbeddedNode(uint64_t nodeBytes, void* element) {
    EXPECT_EQ(nodeBytes, sizeof(VORN::AvlNode)); // element size 0: the header is in the record
    return static_cast<VORN::AvlNode*>(element) - 1;
}
const VORN::AvlCallbacks kCb = {&CompareKey, &EmbeddedNode};

uint32_t KeyOf(VORN::AvlNode* n) { return *static_cast<uint32_t*>(n->Element()); }

struct AvlFixture {
    VORN::CAvlTable table;
    std::vector<AvlRec> recs;
    // The vector gets its final size here. Growing it later would move the records and leave the
    // tree with dangling links.
    explicit AvlFixture(size_t n) : recs(n) { table.Init(); }
    bool Insert(AvlRec* r) {
        VORN::AvlNode* at;
        // Lookup yields both the outcome and the node it ended at, and Insert takes the two as the
        // place to link. The table must not change between the calls.
        const uint32_t res = table.Lookup(&kCb, &r->key, nullptr, &at);
        bool isNew = false;
        table.Insert(&kCb, &r->key, 0, &isNew, at, res);
        return isNew;
    }
};

// Height of a subtree, checking balance fields and parent links on the way.
int Check(VORN::AvlNode* n, VORN::AvlNode* parent) {
    // An empty subtree has height 0, so a leaf has height 1 and a node with just a right leaf has
    // balance 1 - 0 = 1.
    if (!n) return 0;
    EXPECT_EQ(n->parent, parent);
    const int l = Check(n->left, n), r = Check(n->right, n);
    EXPECT_EQ(n->balance, r - l);
    EXPECT_LE(std::abs(r - l), 1);
    return 1 + std::max(l, r);
}

TEST(AvlTable, LookupResultsAndRootAfterThreeInserts) {
    AvlFixture f(4);
    // Starts as a non-null value, so the null expected below proves that Lookup writes the pointer
    // even for an empty table.
    VORN::AvlNode* at = reinterpret_cast<VORN::AvlNode*>(1);
    uint32_t k = 5;
    EXPECT_EQ(f.table.Lookup(&kCb, &k, nullptr, &at), VORN::AVL_EMPTY);
    EXPECT_EQ(at, nullptr);
    // Keys 1, 2, 3 in rising order would form a chain of depth 3 under 1. One rotation makes 2 the
    // root and brings the depth to 2.
    for (uint32_t i = 0; i < 3; ++i) {
        f.recs[i].key = i + 1;
        EXPECT_TRUE(f.Insert(&f.recs[i]));
        if (i == 0) {
            EXPECT_EQ(f.table.depth, 1u);
        }
    }
    EXPECT_EQ(KeyOf(f.table.Root()), 2u);
    EXPECT_EQ(f.table.depth, 2u);
    EXPECT_EQ(f.table.elementCount, 3u);
    // For a missing key Lookup answers the node a new element would hang from: 0 goes to the left
    // of 1, and 9 to the right of 3.
    k = 0;
    EXPECT_EQ(f.table.Lookup(&kCb, &k, nullptr, &at), VORN::AVL_LEFT_CHILD);
    EXPECT_EQ(KeyOf(at), 1u);
    k = 9;
    EXPECT_EQ(f.table.Lookup(&kCb, &k, nullptr, &at), VORN::AVL_RIGHT_CHILD);
    EXPECT_EQ(KeyOf(at), 3u);
    k = 2;
    EXPECT_EQ(f.table.Lookup(&kCb, &k, nullptr, &at), VORN::AVL_FOUND);
    // A second insert of a present key answers the present element.
    f.recs[3].key = 2;
    EXPECT_FALSE(f.Insert(&f.recs[3]));
    EXPECT_EQ(f.table.elementCount, 3u);
}

TEST(AvlTable, RandomInsertsAndDeletesStayBalancedAndOrdered) {
    std::mt19937 rng(7);
    AvlFixture f(2000);
    std::set<uint32_t> model;
    // A record is in exactly one of the two lists: in while the table links it, spare otherwise.
    // The set model holds the keys of the linked ones.
    std::vector<AvlRec*> in, spare;
    for (auto& r : f.recs) spare.push_back(&r);
    for (int step = 0; step < 6000; ++step) {
        // About two steps in three insert while spare records remain. An empty table forces an
        // insert, which also keeps the modulo by in.size() below from dividing by zero.
        if (!spare.empty() && (rng() % 3 != 0 || in.empty())) {
            AvlRec* r = spare.back();
            r->key = rng() % 5000;
            // A key that is already present leaves the record unlinked, so it stays in spare and
            // gets a new key on a later step.
            if (f.Insert(r)) {
                model.insert(r->key);
                in.push_back(r);
                spare.pop_back();
            }
        } else {
            const size_t i = rng() % in.size();
            f.table.Delete(&in[i]->node);
            // The key lies outside the node header, so it can still be read from the record after
            // the deletion.
            model.erase(in[i]->key);
            spare.push_back(in[i]);
            in[i] = in.back();
            in.pop_back();
        }
        if (step % 500 == 0 || step == 5999) {  // check every so often
            // The root's parent is the header inside the table, not null, so the walk has to start
            // with that address.
            const int h = Check(f.table.Root(), &f.table.header);
            EXPECT_EQ(uint32_t(h), f.table.depth);
            ASSERT_EQ(f.table.elementCount, model.size());
            std::vector<uint32_t> keys;
            VORN::AvlNode* n;
            for (uint32_t ok = f.table.GetEdge(true, &n); ok && n; n = VORN::CAvlTable::Next(n)) keys.push_back(KeyOf(n));
            EXPECT_TRUE(std::equal(keys.begin(), keys.end(), model.begin(), model.end()));
            std::vector<uint32_t> back;
            for (uint32_t ok = f.table.GetEdge(false, &n); ok && n; n = VORN::CAvlTable::Prev(n)) back.push_back(KeyOf(n));
            EXPECT_TRUE(std::equal(back.begin(), back.end(), model.rbegin(), model.rend()));
        }
    }
}

// A match function answers 0 to accept an element and AVL_MATCH_SKIP to go on to the next one.
uint32_t SkipBelow50(void* element, void*, const void*) {
    return *static_cast<uint32_t*>(element) < 50 ? VORN::AVL_MATCH_SKIP : 0;
}
uint32_t SkipAll(void*, void*, const void*) { return VORN::AVL_MATCH_SKIP; }
uint32_t StopAtOnce(void*, void*, const void*) { return 5; }

TEST(AvlTable, EnumerateResumesUntilADeletion) {
    AvlFixture f(10);
    for (uint32_t i = 0; i < 10; ++i) {
        f.recs[i].key = i * 10; // 0, 10, ..., 90
        ASSERT_TRUE(f.Insert(&f.recs[i]));
    }
    VORN::AvlNode* restart = nullptr;
    uint32_t dc = ~0u;
    // Wraps Enumerate so that restart and dc carry over from call to call. The keys run from 0 to
    // 90, so -1 can stand for no element.
    auto next = [&](uint32_t key, bool asc, bool nextFlag, VORN::AvlMatchFn m = nullptr) -> int {
        void* e = f.table.Enumerate(&kCb, &key, m, nullptr, asc, nextFlag, &restart, &dc, nullptr);
        return e ? int(*static_cast<uint32_t*>(e)) : -1;
    };
    // From a missing key: the nearest element in the walk's direction.
    EXPECT_EQ(next(25, true, false), 30);
    EXPECT_EQ(next(25, true, true), 40); // resumes after 30 through the restart node
    EXPECT_EQ(next(25, true, true), 50);
    EXPECT_EQ(next(25, false, false), 50); // same delete count: resumes at the restart node
    // A deletion makes the saved position stale: the walk starts over from the key.
    f.table.Delete(&f.recs[6].node);
    EXPECT_EQ(next(25, true, true), 30);
    // Clearing the restart node drops the saved position, so the next call searches from its key
    // again.
    restart = nullptr;
    EXPECT_EQ(next(25, false, false), 20);
    restart = nullptr;
    EXPECT_EQ(next(0, true, false, &SkipBelow50), 50);
    EXPECT_EQ(next(0, true, true, &SkipBelow50), 70); // 60 was deleted
    restart = nullptr;
    EXPECT_EQ(next(0, true, false, &SkipAll), -1);
    EXPECT_EQ(next(0, true, false, &StopAtOnce), -1); // stops with the node saved, no element
    EXPECT_EQ(KeyOf(restart), 0u);

    AvlFixture empty(0);
    // Starts with a node of another table, so the null expected below shows that an empty table
    // clears the restart pointer.
    restart = &f.recs[0].node;
    uint32_t k = 1;
    EXPECT_EQ(empty.table.Enumerate(&kCb, &k, nullptr, nullptr, true, false, &restart, &dc, nullptr), nullptr);
    EXPECT_EQ(restart, nullptr);
}

// ---- red-black tree ----

struct RbRec {
    // Has to stay the first member, because RecOf casts the node's address straight to the record.
    VORN::RbNode node;
    uint32_t key;
};
RbRec* RecOf(VORN::RbNode* n) { return reinterpret_cast<RbRec*>(n); }

// The tree knows nothing of keys, so the caller finds the place: it descends while keeping the
// address of the link to fill. LinkNode must come before InsertFixup, which recolours and rotates
// from the linked node. Equal keys would go right; the tests insert absent keys only.
void RbInsert(VORN::CRbTree& t, RbRec* r) {
    VORN::RbNode* parent = nullptr;
    VORN::RbNode** link = &t.root;
    while (*link) {
        parent = *link;
        link = r->key < RecOf(parent)->key ? &parent->left : &parent->right;
    }
    VORN::CRbTree::LinkNode(&r->node, parent, link);
    VORN::CRbTree::InsertFixup(&r->node, &t.root);
}

// Black height, checking colours and parent links.
int RbCheck(VORN::RbNode* n, VORN::RbNode* parent) {
    if (!n) return 1;
    EXPECT_EQ(VORN::CRbTree::Parent(n), parent);
    // A red node may not have a red child. Together with equal black heights on both sides this
    // bounds the depth of the tree.
    if (!VORN::CRbTree::IsBlack(n)) {
        EXPECT_TRUE(!n->left || VORN::CRbTree::IsBlack(n->left));
        EXPECT_TRUE(!n->right || VORN::CRbTree::IsBlack(n->right));
    }
    const int l = RbCheck(n->left, n), r = RbCheck(n->right, n);
    EXPECT_EQ(l, r);
    return l + (VORN::CRbTree::IsBlack(n) ? 1 : 0);
}

TEST(RbTree, IncreasingKeysAndRandomErasures) {
    VORN::CRbTree t;
    std::vector<RbRec> recs(1000);
    for (uint32_t i = 0; i < recs.size(); ++i) {
        recs[i].key = i;
        RbInsert(t, &recs[i]);
        ASSERT_TRUE(VORN::CRbTree::IsBlack(t.root));
    }
    RbCheck(t.root, nullptr);
    uint32_t expect = 0;
    for (VORN::RbNode* n = VORN::CRbTree::First(t.root); n; n = VORN::CRbTree::Next(n)) EXPECT_EQ(RecOf(n)->key, expect++);
    EXPECT_EQ(expect, recs.size());

    std::mt19937 rng(3);
    std::set<uint32_t> model;
    for (auto& r : recs) model.insert(r.key);
    for (int step = 0; step < 3000; ++step) {
        // Each step toggles one random record: a linked one is erased, an absent one is inserted
        // again with its old key.
        RbRec& r = recs[rng() % recs.size()];
        if (VORN::CRbTree::IsLinked(&r.node) && model.count(r.key)) {
            VORN::CRbTree::Erase(&r.node, &t.root);
            model.erase(r.key);
            EXPECT_EQ(VORN::CRbTree::Next(&r.node), nullptr); // unlinked
        } else if (!model.count(r.key)) {
            RbInsert(t, &r);
            model.insert(r.key);
        }
    }
    RbCheck(t.root, nullptr);
    std::vector<uint32_t> keys;
    for (VORN::RbNode* n = VORN::CRbTree::Last(t.root); n; n = VORN::CRbTree::Prev(n)) keys.push_back(RecOf(n)->key);
    EXPECT_TRUE(std::equal(keys.begin(), keys.end(), model.rbegin(), model.rend()));
}

// ---- hash table ----

TEST(HashTable, BucketCountsFromThePrimeList) {
    core::TMemMgr mm(nullptr, 0);
    // The figures fit a quarter of the expected count, taken up to a larger listed prime: 65536 /
    // 4 = 16384 gives 17519, and 28 / 4 = 7 gives 11 rather than 7. The largest request ends at
    // 7199369.
    const struct {
        uint32_t expected, buckets;
    } cases[] = {{0, 7}, {11, 7}, {12, 7}, {16, 7}, {28, 11}, {65536, 17519}, {0xFFFFFFFF, 7199369}};
    for (const auto& c : cases) {
        VORN::CHashTable t(&mm);
        ASSERT_EQ(t.Init(c.expected), api::OK);
        EXPECT_EQ(t.GetBucketCount(), c.buckets) << c.expected;
    }
    // Hash of key 1: (69070 & 0xFFFF0000) | (1103527590 >> 16).
    EXPECT_EQ(VORN::CHashTable::Hash(1), 0x10000u | (1103527590u >> 16));
    EXPECT_EQ(VORN::CHashTable::Hash(0x500000001ull), VORN::CHashTable::Hash(1)); // low 32 bits only

    // Out of memory: smaller tables are tried, then the answer is ERR_NOMEMORY.
    api::ILimitedMManager* lim = nullptr;
    ASSERT_EQ(mm.CreateLimited(0, 2000, &lim), api::OK);
    {
        // The table takes its buckets from lim, so this block ends its life before the limit is
        // lowered and the manager released.
        VORN::CHashTable t(lim);
        ASSERT_EQ(t.Init(65536), api::OK); // 16384 -> 4096 -> 1024 -> 256 -> 64: 71 buckets fit
        EXPECT_EQ(t.GetBucketCount(), 71u);
    }
    lim->SetLimit(64); // not even 7 buckets
    {
        VORN::CHashTable none(lim);
        EXPECT_EQ(none.Init(65536), api::ERR_NOMEMORY);
        EXPECT_EQ(none.GetBucketCount(), 0u);
    }
    lim->Release();
}

struct Item {
    VORN::HashEntry e;
    int payload;
};

TEST(HashTable, InsertFindRemoveWalkAndForEach) {
    core::TMemMgr mm(nullptr, 0);
    VORN::CHashTable t(&mm);
    ASSERT_EQ(t.Init(40), api::OK); // 11 buckets
    std::vector<Item> items(200);
    for (size_t i = 0; i < items.size(); ++i) {
        // The low 32 bits hold i * 11 and the high ones i % 3, so item 5 has key 0x200000037. The
        // low halves stay distinct up to 199 * 11 = 2189.
        items[i].e.key = i * 11 + (i % 3) * 0x100000000ull; // chains in every bucket
        ASSERT_TRUE(t.Insert(&items[i].e));
    }
    EXPECT_EQ(t.GetEntryCount(), 200u);
    Item dup{};
    dup.e.key = items[5].e.key;
    VORN::HashEntry* present = nullptr;
    EXPECT_FALSE(t.Insert(&dup.e, &present));
    EXPECT_EQ(present, &items[5].e);
    EXPECT_EQ(t.GetEntryCount(), 200u);

    VORN::HashPosition pos{};
    VORN::HashBucket* bucket = nullptr;
    VORN::HashEntry* prev = nullptr;
    uint64_t key = items[77].e.key;
    ASSERT_EQ(t.Find(&key, &pos, &bucket, &prev), &items[77].e);
    EXPECT_EQ(pos.array, 0u);
    EXPECT_EQ(pos.bucket, VORN::CHashTable::Hash(key) % 11);
    // A null prev means the entry heads its chain, so the link leading to it is the bucket's head.
    EXPECT_EQ(prev ? prev->next : bucket->head, &items[77].e);
    // With a location from Find, Remove needs no key. The pair holds only as long as the chain has
    // not changed since.
    VORN::HashLocation at{&items[77].e, prev};
    EXPECT_EQ(t.Remove(nullptr, &at), &items[77].e);
    EXPECT_EQ(t.Find(&key), nullptr);
    key = items[78].e.key;
    EXPECT_EQ(t.Remove(&key), &items[78].e);
    key = 999999999;
    EXPECT_EQ(t.Remove(&key), nullptr);
    EXPECT_EQ(t.GetEntryCount(), 198u);

    // The walk sees every entry once, bucket by bucket.
    VORN::HashCursor c{};
    std::set<uint64_t> seen;
    uint32_t lastBucket = 0;
    for (VORN::HashEntry* e; (e = t.EnumNext(&c));) {
        EXPECT_GE(c.bucketIndex, lastBucket);
        lastBucket = c.bucketIndex;
        EXPECT_TRUE(seen.insert(e->key).second);
    }
    EXPECT_EQ(seen.size(), 198u);
    EXPECT_EQ(t.EnumNext(&c), nullptr);

    int visited = 0;
    t.ForEach([](VORN::HashEntry*, void* arg) { ++*static_cast<int*>(arg); }, &visited);
    EXPECT_EQ(visited, 198);
    // A fresh cursor is needed to show that ForEach emptied the table, since c had already reached
    // its end.
    VORN::HashCursor c2{};
    EXPECT_EQ(t.EnumNext(&c2), nullptr);

    // Without a routine the entries are freed through the memory manager.
    for (int i = 0; i < 5; ++i) {
        // These entries must come from the manager the table was built on, because ForEach without
        // a routine frees them there.
        auto* e = static_cast<VORN::HashEntry*>(mm.Alloc(sizeof(VORN::HashEntry), 0));
        e->key = uint64_t(i);
        ASSERT_TRUE(t.Insert(e));
    }
    t.ForEach(nullptr, nullptr);
    api::MemoryStats s{};
    ASSERT_EQ(mm.GetStats(&s), api::OK);
    EXPECT_EQ(s.allocCount - s.freeCount, 1u); // only the bucket array is left
}

} // namespace
