// What a test of the push notifier sets up for the runtime's push client: the
// eight channel numbers (1 to 8 in subscription order: file update, share
// update, file create, notification, service state, quota, endpoint, user),
// the push feed's address, and vxPush.dll of the build registered for the
// client's object id.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "include/SettingsAccess.h"
#include "include/tests/RegisteredStandIns.h"
#include "vxlib/Include/VorPush.h"
#include "vxlib/Source/vxPathExpansion.h"

#pragma GCC visibility push(hidden)

namespace pushtest {

// %VXROOT% for the registration, the fixture's own hook for the rest.
inline vxLib::CPathExpansion::TokenHook g_fixtureTokens = nullptr;
inline BOOL Tokens(const WCHAR* name, CStringW& value) {
    if (BuildOutputAsRuntimeRoot(name, value)) {
        return TRUE;
    }
    return g_fixtureTokens ? g_fixtureTokens(name, value) : FALSE;
}

// Needs a CStandInRuntime; leaves the combined token hook installed.
inline void SetUpPushClient(const std::string& pushPort) {
    CSettingsAccess settings;
    const char16_t* names[] = {u"FileUpdateChannel",   u"ShareUpdateChannel",
                               u"FileCreateChannel",   u"NotificationChannel",
                               u"ServiceStateChannel", u"QuotaChannel",
                               u"EndPointChannel",     u"UserChannel"};
    for (DWORD i = 0; i < 8; ++i) {
        ASSERT_EQ(settings.SetDword(u"WMB\\kx\\vepo_channels", names[i], i + 1, false), S_OK);
    }
    const std::u16string server = Utf8ToUtf16("127.0.0.1:" + pushPort).value_or(u"");
    ASSERT_EQ(settings.SetString(u"VxClient\\PushClient", u"Server", server, false), S_OK);
    g_fixtureTokens = vxLib::CPathExpansion::GetTokenHook();
    vxLib::CPathExpansion::SetTokenHook(&BuildOutputAsRuntimeRoot);
    ASSERT_TRUE(RegisterStandIn(CLSID_VorPushClient, "vxPush.dll"));
    vxLib::CPathExpansion::SetTokenHook(&Tokens);
}

}  // namespace pushtest

#pragma GCC visibility pop
