// Node path helpers: components, parent and leaf, joining, comparison,
// ancestry, the instance-number rule and the all-users mapping.
#include <gtest/gtest.h>

#include "nodestore/Common/NodePaths.h"
#include "nodestore/tests/NodeStoreFixture.h"

using namespace Nimbol;
using nodestoretest::Narrow;

// Components count from 1 and empty ones are skipped, so "/a//b/" holds two and index 2 gives "b".
// Index 0 and an index past the end give an empty string, not an error.
TEST(NodePathsTest, ComponentsParentAndLeaf) {
    EXPECT_EQ(CountNodePathComponents(u"/a//b/"), 2u);
    EXPECT_EQ(GetNodePathComponent(u"/a//b/", 2), u"b");
    EXPECT_EQ(GetNodePathComponent(u"/a//b/", 3), u"");
    EXPECT_EQ(GetNodePathComponent(u"/a//b/", 0), u"");
    EXPECT_EQ(CountNodePathComponents(u"/"), 0u);
    struct Case {
        std::u16string path, parent, leaf;
    };
    // The parent is what stands before the last separator once a single closing slash is set
    // aside. Empty components are not collapsed here: "/a//b" has the parent "/a/". A path without
    // a leading slash, like "abc", yields neither parent nor leaf.
    for (const Case& c : std::initializer_list<Case>{{u"/SPS", u"", u"SPS"},
                                                     {u"/SPS/Machine/", u"/SPS", u"Machine"},
                                                     {u"/SPS/Machine/1/", u"/SPS/Machine", u"1"},
                                                     {u"/a//b", u"/a/", u"b"},
                                                     {u"abc", u"", u""},
                                                     {u"/", u"", u""}}) {
        EXPECT_EQ(GetParentNodePath(c.path), c.parent) << Narrow(c.path);
        EXPECT_EQ(GetNodeLeafName(c.path), c.leaf) << Narrow(c.path);
    }
}

TEST(NodePathsTest, AppendCompareAndAncestry) {
    struct Append {
        std::u16string path, component, result;
    };
    // One slash at the end of the path and one at the start of the component merge into the
    // joining separator. A second leading slash survives, so "/a" and "//b" give "/a//b". A
    // component that is empty or only "/" adds nothing.
    for (const Append& c : std::initializer_list<Append>{{u"/a", u"b", u"/a/b"},
                                                         {u"/a/", u"/b", u"/a/b"},
                                                         {u"", u"b", u"/b"},
                                                         {u"/a", u"/", u"/a"},
                                                         {u"/a", u"", u"/a"},
                                                         {u"/a", u"//b", u"/a//b"}}) {
        // AppendNodePath changes its first argument, so it works on a copy and the row stays
        // intact for the failure message.
        std::u16string path = c.path;
        AppendNodePath(path, c.component);
        EXPECT_EQ(path, c.result) << Narrow(c.path) << " + " << Narrow(c.component);
    }
    // Equality ignores case and one closing slash, but not two.
    EXPECT_TRUE(NodePathEquals(u"/SPS/machine", u"/sps/Machine/"));
    EXPECT_FALSE(NodePathEquals(u"/a", u"/a//"));
    EXPECT_TRUE(IsDescendantNodePath(u"/", u"/x"));
    EXPECT_TRUE(IsDescendantNodePath(u"/a/", u"/a/b"));
    // A node is not its own descendant, with or without the closing slash, and a shared prefix
    // counts only if it ends at a separator, which rules out "/ab".
    EXPECT_FALSE(IsDescendantNodePath(u"/a", u"/a/"));
    EXPECT_FALSE(IsDescendantNodePath(u"/a", u"/ab"));
    EXPECT_THROW(IsDescendantNodePath(u"", u"/a"), CNodePathError);
}

TEST(NodePathsTest, InstanceRuleAndAllUsersMapping) {
    struct Case {
        std::u16string path;
        bool valid;
    };
    // Below "/SPS/Machine" and "/SPS/User" a third component must start with a nonzero number:
    // "12abc" passes, "00" and "abc" do not. GroupMembers is exempt, and the lower-case row passes
    // because the rule matches its prefix by exact case.
    for (const Case& c : std::initializer_list<Case>{{u"/SPS/User", true},
                                                     {u"/SPS/Machine/1/Agent", true},
                                                     {u"/SPS/User/12abc/x", true},
                                                     {u"/SPS/Machine/0/x", false},
                                                     {u"/SPS/Machine/00/x", false},
                                                     {u"/SPS/User/abc/x", false},
                                                     {u"/SPS/Machine/GroupMembers/abc", true},
                                                     {u"/sps/machine/0/x", true},
                                                     {u"/OPS/0/x", true}}) {
        EXPECT_EQ(IsValidInstancePath(c.path), c.valid) << Narrow(c.path);
    }
    EXPECT_EQ(ToAllUsersPath(u"/SPS/User/Settings", u"u"), u"/SPS/AllUsers/u/Settings");
    EXPECT_EQ(ToAllUsersPath(u"/SPS/User/Settings", u""), u"/SPS/User/Settings");
}

// The range that stands for a subtree holds exactly the paths below the node,
// whatever its name holds ("_" and "%" are no wildcards here).
TEST(NodePathsTest, DescendantRangeHoldsExactlyTheSubtree) {
    std::u16string low;
    std::u16string high;
    DescendantRange(u"/a_b/", &low, &high);
    auto inRange = [&](std::u16string_view p) { return p > low && p < high; };
    EXPECT_TRUE(inRange(u"/a_b/c/"));
    // "!" sorts before "/", and "0" comes directly after it, so these names probe both edges of
    // the range.
    EXPECT_TRUE(inRange(u"/a_b/!/"));
    EXPECT_FALSE(inRange(u"/a_b/"));
    EXPECT_FALSE(inRange(u"/aXb/"));
    EXPECT_FALSE(inRange(u"/a_b0/"));
    EXPECT_FALSE(inRange(u"/a_bc/"));
}
