// The services beside the sync: acting for a request's caller, and the
// error-event reporter.
#include <gtest/gtest.h>
#include <unistd.h>

#include "nodestore/sync/SmallConstObject.h"

using namespace Nimbol;

TEST(SyncServicesTest, ImpersonationAndErrorEvents) {
    CRpcImpersonation outside;
    EXPECT_TRUE(outside.Impersonate());
    EXPECT_FALSE(outside.IsImpersonating());
    outside.Revert();
    SetRpcCaller(::geteuid(), ::getegid());
    CRpcImpersonation self;
    EXPECT_TRUE(self.Impersonate());
    EXPECT_FALSE(self.IsImpersonating());
    ClearRpcCaller();

    const char16_t* names[] = {u"E", u"S"};
    const char16_t* values[] = {u"0x80004005", u"context"};
    EXPECT_EQ(ReportErrorEvent(9202, 3, 2, names, values), S_OK);  // no reporter: nothing
    std::vector<std::u16string> seen;
    SetErrorEventSink([&](uint32_t id, uint32_t, const std::vector<std::u16string>& n,
                          const std::vector<std::u16string>& v) {
        seen.push_back(std::u16string(1, char16_t(u'0' + id % 10)) + n[1] + v[1]);
        return HRESULT(0x80004005u);
    });
    EXPECT_EQ(ReportErrorEvent(9202, 3, 2, names, values), HRESULT(0x80004005u));
    SetErrorEventSink(nullptr);
    EXPECT_EQ(seen, std::vector<std::u16string>{u"2Scontext"});
}
