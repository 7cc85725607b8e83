// The manager's maintenance side: the force-binding setting, the removal of
// users marked for deletion, and the presence tests of the platform and of
// communication.
#include <gtest/gtest.h>

#include "nodestore/tests/NodeStoreFixture.h"
#include "platform/handles/Handles.h"

using namespace Nimbol;
using namespace nodestoretest;

using MaintenanceTest = nodestoretest::NodeStoreTest;

// The outputs form a chain: the default reads true, clearing hands back true, and setting hands
// back the false that clearing left.
TEST_F(MaintenanceTest, ForceBindingStartsAtOneAndGivesThePreviousValue) {
    // Both flags start at false, so a call that left its output alone could not pass for one that
    // reported true.
    bool value = false;
    bool previous = false;
    Put(u"/OPS/Framework");
    ASSERT_EQ(m_mgr->GetForceBinding(&value), S_OK);
    EXPECT_TRUE(value);
    // The default was written where the setting lives.
    std::shared_ptr<CNode> node;
    ASSERT_EQ(m_mgr->OpenNode(u"/OPS/Framework", &node), S_OK);
    // Starting from 0 means that the 1 expected below has to come from the node itself and not
    // from the initial value.
    uint32_t stored = 0;
    ASSERT_EQ(node->GetDwordValue(u"EnableForceBinding", &stored), S_OK);
    EXPECT_EQ(stored, 1u);

    ASSERT_EQ(m_mgr->ClearForceBinding(&previous), S_OK);
    EXPECT_TRUE(previous);
    ASSERT_EQ(m_mgr->GetForceBinding(&value), S_OK);
    EXPECT_FALSE(value);
    ASSERT_EQ(m_mgr->SetForceBinding(&previous, true), S_OK);
    EXPECT_FALSE(previous);
    // The value set before Reopen must still be read after it, so the setting has to outlive the
    // manager's current session.
    Reopen();
    ASSERT_EQ(m_mgr->GetForceBinding(&value), S_OK);
    EXPECT_TRUE(value);
}

// The list is a node whose value names are the user names. With two users on it, the test can tell
// the call for one user, which must leave bob alone, from the call with null, which works through
// what is left.
TEST_F(MaintenanceTest, AutoDeleteUsersRemovesTheMarkedUsersData) {
    EXPECT_EQ(m_mgr->AutoDeleteUsers(nullptr), S_OK) << "no list: nothing to do";
    Put(u"/SPS/AllUsers/ann/1/Settings", u"a");
    Put(u"/SPS/AllUsers/bob/1/Settings", u"b");
    std::shared_ptr<CNode> list;
    // GetNode also serves a path that this test has not written yet. OpenNode is used further
    // down, where the node must exist.
    ASSERT_EQ(m_mgr->GetNode(u"/OPS/Framework/AutoDeleteUsers", &list), S_OK);
    ASSERT_EQ(list->SetDwordValue(u"ann", 1), S_OK);
    ASSERT_EQ(list->SetDwordValue(u"bob", 1), S_OK);
    ASSERT_EQ(m_mgr->SaveNode(list), S_OK);
    std::shared_ptr<CNode> registration;
    ASSERT_EQ(m_mgr->GetNode(u"/OPS/Registration/User", &registration), S_OK);
    // The numbers 5 and 6 are not looked at later; what counts is which names remain.
    ASSERT_EQ(registration->SetDwordValue(u"ann", 5), S_OK);
    ASSERT_EQ(registration->SetDwordValue(u"bob", 6), S_OK);
    ASSERT_EQ(m_mgr->SaveNode(registration), S_OK);

    // Only the user asked for, in any letter case.
    const std::u16string ann = u"ANN";
    ASSERT_EQ(m_mgr->AutoDeleteUsers(&ann), S_OK);
    EXPECT_FALSE(Exists(u"/SPS/AllUsers/ann/1/Settings"));
    EXPECT_TRUE(Exists(u"/SPS/AllUsers/bob/1/Settings"));
    // The list is opened again because the deletion went through the manager, not through the node
    // object held here.
    ASSERT_EQ(m_mgr->OpenNode(u"/OPS/Framework/AutoDeleteUsers", &list), S_OK);
    EXPECT_EQ(list->EnumValues(), std::vector<std::u16string>{u"bob"});
    ASSERT_EQ(m_mgr->OpenNode(u"/OPS/Registration/User", &registration), S_OK);
    EXPECT_EQ(registration->EnumValues(), std::vector<std::u16string>{u"bob"});

    // Null stands for no particular user, so bob, the one entry left, goes now.
    ASSERT_EQ(m_mgr->AutoDeleteUsers(nullptr), S_OK);
    EXPECT_FALSE(Exists(u"/SPS/AllUsers/bob/1/Settings"));
    ASSERT_EQ(m_mgr->OpenNode(u"/OPS/Framework/AutoDeleteUsers", &list), S_OK);
    EXPECT_TRUE(list->EnumValues().empty());
}

TEST_F(MaintenanceTest, PresenceOfThePlatformAndOfCommunication) {
    // Starting from true makes sure that the false below was written by the call.
    bool inHost = true;
    ASSERT_EQ(m_mgr->IsInServiceHost(&inHost), S_OK);
    EXPECT_FALSE(inHost);
    // The mutex is created without being owned, so its mere existence under this name is what
    // counts. The handle must stay open until the check is done, because the name goes away with
    // its last handle.
    HANDLE presence = CreateMutexW(nullptr, FALSE, kPresenceMutexName);
    ASSERT_NE(presence, nullptr);
    ASSERT_EQ(m_mgr->IsInServiceHost(&inHost), S_OK);
    EXPECT_TRUE(inHost);
    CloseHandle(presence);

    // The caller's handle ends the wait unless communication is ready too.
    HANDLE cancel = CreateEventW(nullptr, TRUE, TRUE, nullptr);
    ASSERT_NE(cancel, nullptr);
    // With a timeout of 0 the result depends just on which handles are signaled at that moment.
    // The event is manual-reset, so it is still signaled for the last wait.
    EXPECT_EQ(m_mgr->WaitForCommPlugin(cancel, 0), NB_E_WAIT_CANCELLED);
    HANDLE never = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    EXPECT_EQ(m_mgr->WaitForCommPlugin(never, 0), NB_E_WAIT_TIMEOUT);
    HANDLE ready = CreateEventW(nullptr, TRUE, TRUE, kCommReadyEventName);
    ASSERT_NE(ready, nullptr);
    // Both the cancel event and the ready event are signaled here, and readiness wins: the result
    // is S_OK, not NB_E_WAIT_CANCELLED.
    EXPECT_EQ(m_mgr->WaitForCommPlugin(cancel, 0), S_OK);
    CloseHandle(ready);
    CloseHandle(never);
    CloseHandle(cancel);
}
