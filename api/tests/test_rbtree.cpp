/*
 * Checks a red-black tree whose nodes are embedded in the caller's items. Insert does the caller's
 * part, a descent by key followed by RbLink and RbInsertFixup, while Check verifies the colour
 * rules and parent links recursively. Two small trees pin down exact shapes, and a random sequence
 * is compared with a std::set by walking the tree in both directions. The tests own the items and
 * the tree only links them, so an item must leave the tree before it is freed.
 */
#include <gtest/gtest.h>
#include <memory>
#include <random>
#include <set>
#include <vector>
#include "api/rbtree.h"

namespace {

struct Item {
    api::RbNode node; // first member: a node pointer is an item pointer
    int key;
};

// Holds only while node sits at offset 0; behind another field the cast would give a wrong
// address.
Item* AsItem(api::RbNode* n) { return reinterpret_cast<Item*>(n); }

// The user's side of an insertion: walk down by key, link, rebalance.
void Insert(api::RbNode** root, Item* it) {
    api::RbNode* parent = nullptr;
    // Points at the slot to fill, so an empty tree (the root slot) and a child slot need no
    // separate cases. Equal keys would go right.
    api::RbNode** link = root;
    while (*link) {
        parent = *link;
        link = it->key < AsItem(parent)->key ? &parent->left : &parent->right;
    }
    api::RbLink(&it->node, parent, link);
    api::RbInsertFixup(&it->node, root);
}

// Checks the red-black rules and the parent links; answers the black height.
int Check(const api::RbNode* n, const api::RbNode* parent) {
    // An empty subtree counts as one black node, so a lone black root has height 2.
    if (!n) return 1;
    EXPECT_EQ(api::RbParent(n), parent);
    // parentColor packs the parent pointer with the colour in bit 0, so bit 1 has to stay zero.
    EXPECT_EQ(n->parentColor & 2, 0u);
    if (!api::RbIsBlack(n)) {
        EXPECT_TRUE(!n->left || api::RbIsBlack(n->left));
        EXPECT_TRUE(!n->right || api::RbIsBlack(n->right));
    }
    // EXPECT rather than ASSERT, since a fatal assertion cannot be used in a function that returns
    // a value. The random test stops on failures itself.
    const int l = Check(n->left, n), r = Check(n->right, n);
    EXPECT_EQ(l, r);
    return l + (api::RbIsBlack(n) ? 1 : 0);
}

std::vector<int> InOrder(api::RbNode* root) {
    std::vector<int> keys;
    for (api::RbNode* n = api::RbFirst(root); n; n = api::RbNext(n)) keys.push_back(AsItem(n)->key);
    return keys;
}

std::vector<int> Backward(api::RbNode* root) {
    std::vector<int> keys;
    // Inserting at the front turns the descending walk into ascending order, so the result
    // compares with the same list as InOrder.
    for (api::RbNode* n = api::RbLast(root); n; n = api::RbPrev(n)) keys.insert(keys.begin(), AsItem(n)->key);
    return keys;
}

TEST(RbTree, RightSpineBecomesBalanced) {
    Item items[3] = {{{}, 1}, {{}, 2}, {{}, 3}};
    api::RbNode* root = nullptr;
    // Inserting 1, 2, 3 would leave a chain with red 3 under red 2; the fixup rotates 2 to the
    // top.
    for (Item& it : items) Insert(&root, &it);
    ASSERT_EQ(root, &items[1].node);
    EXPECT_TRUE(api::RbIsBlack(root));
    // A null parent plus the black bit gives exactly 1.
    EXPECT_EQ(root->parentColor, 1u);
    EXPECT_EQ(root->left, &items[0].node);
    EXPECT_EQ(root->right, &items[2].node);
    EXPECT_FALSE(api::RbIsBlack(root->left));
    EXPECT_FALSE(api::RbIsBlack(root->right));
    EXPECT_EQ(api::RbNext(&items[2].node), nullptr);
    EXPECT_EQ(api::RbPrev(&items[0].node), nullptr);
    EXPECT_EQ(api::RbFirst(nullptr), nullptr);
    EXPECT_EQ(api::RbLast(nullptr), nullptr);

    Item loose{{}, 9};
    api::RbMarkUnlinked(&loose.node);
    // The children point at a real node, so a walk that followed them instead of heeding the mark
    // would not return null.
    loose.node.left = loose.node.right = &items[0].node;
    EXPECT_EQ(api::RbNext(&loose.node), nullptr);
    EXPECT_EQ(api::RbPrev(&loose.node), nullptr);

    Item only{{}, 5};
    api::RbNode* single = nullptr;
    Insert(&single, &only);
    api::RbErase(&only.node, &single);
    EXPECT_EQ(single, nullptr);
}

TEST(RbTree, ErasedNodeWithTwoChildrenTakesItsSuccessorsPlace) {
    // 20 with children 10 and 30; 30 with children 25 and 40.
    Item items[5] = {{{}, 20}, {{}, 10}, {{}, 30}, {{}, 25}, {{}, 40}};
    api::RbNode* root = nullptr;
    for (Item& it : items) Insert(&root, &it);
    Item* thirty = &items[2];
    ASSERT_EQ(root->right, &thirty->node);
    ASSERT_TRUE(thirty->node.left && thirty->node.right);
    // Any valid colouring of this shape gives 30 and 40 different colours, so the comparison below
    // proves that 40 took over the colour of 30.
    const uintptr_t colour = thirty->node.parentColor & 1;
    // Erasing 30: its successor 40 is its right child and takes its place.
    api::RbErase(&thirty->node, &root);
    EXPECT_EQ(root->right, &items[4].node);
    EXPECT_EQ(items[4].node.parentColor & 1, colour);
    EXPECT_EQ(items[4].node.left, &items[3].node);
    Check(root, nullptr);
    EXPECT_EQ(InOrder(root), (std::vector<int>{10, 20, 25, 40}));
}

// Random inserts and erases against an ordered set; the rules hold after each.
TEST(RbTree, MatchesAnOrderedSet) {
    std::mt19937 rng(124);
    for (int round = 0; round < 20; ++round) {
        // Held by pointer so that node addresses stay fixed when the vector grows or closes a gap.
        std::vector<std::unique_ptr<Item>> items;
        std::set<int> model;
        api::RbNode* root = nullptr;
        for (int op = 0; op < 400; ++op) {
            if (rng() % 3 || items.empty()) {
                int key;
                // Keys must be unique: the set would drop a duplicate while the tree would link
                // it.
                do key = int(rng() % 1000);
                while (model.count(key));
                items.push_back(std::make_unique<Item>(Item{{}, key}));
                Insert(&root, items.back().get());
                model.insert(key);
            } else {
                const size_t i = rng() % items.size();
                // Unlink first and free last: the key is still read for the model before the item
                // goes.
                api::RbErase(&items[i]->node, &root);
                model.erase(items[i]->key);
                items.erase(items.begin() + long(i));
            }
            if (root) {
                EXPECT_TRUE(api::RbIsBlack(root));
                Check(root, nullptr);
            }
            // Check only records failures, so this stops at the first operation that broke a rule.
            ASSERT_FALSE(testing::Test::HasFailure()) << "round " << round << " op " << op;
        }
        const std::vector<int> want(model.begin(), model.end());
        EXPECT_EQ(InOrder(root), want);
        EXPECT_EQ(Backward(root), want);
    }
}

} // namespace
