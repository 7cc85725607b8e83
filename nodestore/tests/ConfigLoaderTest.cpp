// Settings kept in nodes: defaults, the initial node under the watched one,
// reading again on every change of the watched node, and reads that stop
// half-way.
#include <gtest/gtest.h>

#include "nodestore/Common/NotificationMgr.h"
#include "nodestore/tests/NodeStoreFixture.h"
#include "nodestore/utils/ConfigLoader.h"

using namespace Nimbol;

namespace {

constexpr char16_t kWatched[] = u"/SPS/Machine/1/Agent/Cfg";
constexpr char16_t kInitial[] = u"/OPS/Agent/Cfg";

}  // namespace

class ConfigLoaderTest : public nodestoretest::NodeStoreTest {
protected:
    void SetUp() override {
        NodeStoreTest::SetUp();
        m_loader = std::make_shared<CConfigLoader>(m_mgr.get());
        ASSERT_EQ(m_loader->AddValue(u"first", &m_first, 5000), S_OK);
        ASSERT_EQ(m_loader->AddValue(u"name", &m_name, u"fallback"), S_OK);
        ASSERT_EQ(m_loader->AddValue(u"last", &m_last, 1800000), S_OK);
    }
    void TearDown() override {
        m_loader->Stop();
        CNotificationMgr::GetInstance().Drain();
        m_loader.reset();
        NodeStoreTest::TearDown();
    }

    // Saves the values into the node and waits until the watchers heard it.
    template <class Fill>
    void Save(std::u16string_view path, Fill&& fill) {
        std::shared_ptr<CNode> node;
        ASSERT_EQ(m_mgr->GetNode(path, &node), S_OK);
        fill(*node);
        ASSERT_EQ(m_mgr->SaveNode(node), S_OK);
        CNotificationMgr::GetInstance().Drain();
    }

    struct Seen {
        uint32_t first;
        std::u16string name;
        uint32_t last;
        bool operator==(const Seen&) const = default;
    };
    Seen Values() {
        std::lock_guard guard(m_lock);
        return {m_first, m_name, m_last};
    }

    std::mutex m_lock;
    uint32_t m_first = 1;
    std::u16string m_name = u"unset";
    uint32_t m_last = 1;
    std::shared_ptr<CConfigLoader> m_loader;
};

// The watched node's values win over the initial node's, which win over the
// defaults; every change of the watched node reads all of its values again,
// until the loader stops.
TEST_F(ConfigLoaderTest, WatchedOverInitialOverDefaultsAndReloadOnChange) {
    Save(kInitial, [](CNode& node) {
        node.SetDwordValue(u"first", 7000);
        node.SetStringValue(u"name", u"product");
    });
    Save(kWatched, [](CNode& node) { node.SetStringValue(u"name", u"machine"); });
    ASSERT_EQ(m_loader->Start(kWatched, &m_lock, kInitial), S_OK);
    EXPECT_EQ(Values(), (Seen{7000, u"machine", 1800000}));

    Save(kWatched, [](CNode& node) {
        node.SetDwordValue(u"first", 0);
        node.SetDwordValue(u"last", 60000);
    });
    EXPECT_EQ(Values(), (Seen{0, u"machine", 60000}));
    Save(kInitial, [](CNode& node) { node.SetDwordValue(u"last", 1); });
    EXPECT_EQ(Values(), (Seen{0, u"machine", 60000})) << "only the watched node is followed";

    ASSERT_EQ(m_loader->Stop(), S_OK);
    Save(kWatched, [](CNode& node) { node.SetDwordValue(u"first", 42); });
    EXPECT_EQ(Values().first, 0u);
}

// Nodes that do not exist hold no values. A missing initial node does not
// keep the watched one from being read and followed; a missing watched node
// is reported, followed all the same, and read once it is made.
TEST_F(ConfigLoaderTest, MissingNodesHoldNoValues) {
    Save(kWatched, [](CNode& node) { node.SetDwordValue(u"last", 9); });
    ASSERT_EQ(m_loader->Start(kWatched, &m_lock, kInitial), S_OK);
    EXPECT_EQ(Values(), (Seen{5000, u"fallback", 9}));
    Save(kWatched, [](CNode& node) { node.SetDwordValue(u"first", 8); });
    EXPECT_EQ(Values(), (Seen{8, u"fallback", 9}));

    auto other = std::make_shared<CConfigLoader>(m_mgr.get());
    std::mutex lock;
    uint32_t value = 1;
    ASSERT_EQ(other->AddValue(u"first", &value, 5), S_OK);
    EXPECT_EQ(other->Start(u"/OPS/Agent/Later", &lock, u""), NB_E_PATH_NOT_FOUND);
    EXPECT_EQ(value, 5u);
    Save(u"/OPS/Agent/Later", [](CNode& node) { node.SetDwordValue(u"first", 6); });
    EXPECT_EQ(value, 6u);
    other->Stop();

    auto unwatched = std::make_shared<CConfigLoader>(m_mgr.get());
    ASSERT_EQ(unwatched->AddValue(u"first", &value, 3), S_OK);
    EXPECT_EQ(unwatched->Start(u"", &lock, kInitial), E_INVALIDARG);
    EXPECT_EQ(value, 3u) << "the defaults are written first";
    EXPECT_EQ(unwatched->Stop(), S_FALSE);
}

// A value of another type, or text longer than a read takes, ends the read:
// the values before it are taken, the one that failed and those after it
// keep what they had. A later change that reads cleanly takes them all.
TEST_F(ConfigLoaderTest, AReadStopsAtAValueItCannotTake) {
    struct Case {
        const char* what;
        std::u16string name;
    } cases[] = {
        {"text where a number belongs", u"0"},
        {"text of 260 characters", std::u16string(260, u'n')},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Save(kWatched, [&](CNode& node) {
            node.SetDwordValue(u"first", 11);
            if (c.name == u"0") {
                node.SetStringValue(u"name", u"ok");
                node.SetStringValue(u"last", u"not a number");
            } else {
                node.SetStringValue(u"name", c.name.c_str());
                node.SetDwordValue(u"last", 12);
            }
        });
        auto loader = std::make_shared<CConfigLoader>(m_mgr.get());
        uint32_t first = 0;
        std::u16string name;
        uint32_t last = 0;
        ASSERT_EQ(loader->AddValue(u"first", &first, 1), S_OK);
        ASSERT_EQ(loader->AddValue(u"name", &name, u"default"), S_OK);
        ASSERT_EQ(loader->AddValue(u"last", &last, 2), S_OK);
        std::mutex lock;
        EXPECT_EQ(loader->Start(kWatched, &lock, u""), E_UNEXPECTED);
        EXPECT_EQ(first, 11u);
        EXPECT_EQ(name, c.name == u"0" ? u"ok" : u"default");
        EXPECT_EQ(last, 2u);

        Save(kWatched, [](CNode& node) {
            node.SetStringValue(u"name", std::u16string(259, u'n').c_str());
            node.SetDwordValue(u"last", 13);
        });
        EXPECT_EQ(name, std::u16string(259, u'n'));
        EXPECT_EQ(last, 13u);
        loader->Stop();
        CNotificationMgr::GetInstance().Drain();
    }
}
