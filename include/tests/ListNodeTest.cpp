/*
 * Builds lists from records that embed their node, then reads the list from either end and
 * compares the ids. Forward and Backward both return front-to-back order, so one expected sequence
 * checks the next links, the previous links and both head pointers together.
 */
#include <gtest/gtest.h>

#include <vector>

#include "include/ListNode.h"

namespace {

// The walkers cast a node's address straight to Item*, which holds only while the node sits at
// offset zero.
struct Item {
    CListNode node;  // first, as the records embed it
    int id;
    explicit Item(int i) : id(i) {}
};

std::vector<int> Forward(const CListHead& list) {
    std::vector<int> ids;
    for (CListNode* n = list.first; n; n = n->Next()) {
        ids.push_back(reinterpret_cast<Item*>(n)->id);
    }
    return ids;
}

std::vector<int> Backward(const CListHead& list) {
    std::vector<int> ids;
    for (CListNode* n = list.last; n; n = n->Previous()) {
        // Inserting at the front undoes the backward walk: visiting 3, 2, 1 yields {1, 2, 3}.
        ids.insert(ids.begin(), reinterpret_cast<Item*>(n)->id);
    }
    return ids;
}

TEST(ListNode, AppendAndInsertKeepBothDirectionsAndTheHead) {
    CListHead list;
    Item a(1), b(2), c(3), d(4), e(5);
    a.node.Append(list);
    c.node.Append(list);
    b.node.InsertAfter(a.node);   // middle
    d.node.InsertAfter(c.node);   // after the last: becomes last
    e.node.InsertBefore(a.node);  // before the first: becomes first
    EXPECT_EQ(Forward(list), (std::vector<int>{5, 1, 2, 3, 4}));
    EXPECT_EQ(Backward(list), Forward(list));
    EXPECT_EQ(list.first, &e.node);
    EXPECT_EQ(list.last, &d.node);
    EXPECT_EQ(b.node.List(), &list);
}

TEST(ListNode, UnlinkFixesNeighboursAndHeadAndLeavesAFreeNodeAlone) {
    CListHead list;
    Item a(1), b(2), c(3);
    a.node.Append(list);
    b.node.Append(list);
    c.node.Append(list);
    b.node.Unlink();
    EXPECT_EQ(Forward(list), (std::vector<int>{1, 3}));
    EXPECT_EQ(Backward(list), (std::vector<int>{1, 3}));
    EXPECT_EQ(b.node.List(), nullptr);
    EXPECT_EQ(b.node.Previous(), nullptr);
    EXPECT_EQ(b.node.Next(), nullptr);
    // A second Unlink must leave the list of 1 and 3 untouched.
    b.node.Unlink();  // in no list: nothing happens
    a.node.Unlink();
    EXPECT_EQ(list.first, &c.node);
    c.node.Unlink();  // the only node
    EXPECT_EQ(list.first, nullptr);
    EXPECT_EQ(list.last, nullptr);
}

}  // namespace
