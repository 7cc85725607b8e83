// Proxy settings against the runtime's settings store: what Load reads (the
// HTTP key only, ports in range), what Save writes and deletes under both
// keys, and the volatile flag that a save sets.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "include/ProxySettings.h"
#include "include/tests/RealSettingsStore.h"
#include "runtime/ipc/tests/ChildProcess.h"
#include "platform/text/Format.h"

namespace {

// Every test gets a fixture of its own, and with it a store that starts empty. Put and Dump reach
// the keys through CSettingsUtils and not through CProxySettings, so a mistake in the class cannot
// hide itself by being made in both reading and writing.
class ProxySettingsTest : public testing::Test {
protected:
    // A fatal failure in SetUp makes gtest skip the test body, so no test runs against a daemon
    // that did not start.
    void SetUp() override { ASSERT_TRUE(m_store.Ok()); }

    // Writes values straight into one of the keys.
    static void Put(const WCHAR* key, const std::function<void(CSettingsUtils&)>& write) {
        // The ASSERTs need this function to return void, and they leave only this function: after
        // a failure here the test is marked as failed but goes on. The results of the setters that
        // the callback calls are not looked at.
        CSettingsUtils settings;
        ASSERT_EQ(settings.Init(), S_OK);
        ASSERT_EQ(settings.OpenKey(key, true), S_OK);
        write(settings);
        ASSERT_EQ(settings.PutKey(false), S_OK);
    }
    // What a key holds, one line per value the proxy settings use; "-" for absent.
    static std::u16string Dump(const WCHAR* key) {
        CSettingsUtils settings;
        // Opening with true also works for a key that was never written, so such a key dumps as
        // eight dashes and not as <no key>. SaveWithoutLoadWritesNothing relies on this.
        if (FAILED(settings.Init()) || FAILED(settings.OpenKey(key, true))) {
            return u"<no key>";
        }
        std::u16string out;
        // The expected strings in the tests depend on this order, the numbers first and then the
        // texts. A space follows each value, the last one too, so every expected string ends in a
        // space.
        for (const WCHAR* name :
             {kProxyAutoDetect, kProxyAutoConfigEnabled, kProxyManualEnabled, kProxyManualPort}) {
            DWORD value = 0;
            // The switches are read as numbers like the port, so a stored true shows as 1.
            out +=
                SUCCEEDED(settings.GetDword(name, value)) ? FormatW(u"%lu", uint32_t(value)) : u"-";
            out += u" ";
        }
        for (const WCHAR* name :
             {kProxyAutoConfigUrl, kProxyManualServer, kProxyUserName, kProxyPassword}) {
            std::u16string text;
            // The brackets keep a stored empty text, [], apart from an absent one, which is a bare
            // dash.
            out += SUCCEEDED(settings.GetString(name, text)) ? u"[" + text + u"]" : u"-";
            out += u" ";
        }
        return out;
    }

    // Held for the whole test, since the daemon stops when its last holder goes.
    CRealSettingsStore m_store;
};

TEST_F(ProxySettingsTest, LoadReadsTheHttpKeyOnly) {
    CProxySettings fresh;
    EXPECT_FALSE(fresh.GetAutoDetect() || fresh.GetAutoConfigEnabled() ||
                 fresh.GetManualProxyEnabled() || fresh.GetProxyAuthEnabled());
    EXPECT_TRUE(fresh.GetManualProxyServer().empty() && fresh.GetManualProxyPort().empty());

    Put(kProxyHttpKey, [](CSettingsUtils& key) {
        key.SetBool(kProxyAutoConfigEnabled, true);
        key.SetCString(kProxyAutoConfigUrl, u"http://wpad/proxy.pac");
        key.SetBool(kProxyManualEnabled, true);
        key.SetCString(kProxyManualServer, u"proxy.example");
        key.SetDword(kProxyManualPort, 3128);
        key.SetCString(kProxyUserName, u"ann");
    });
    // The HTTPS key gets values that differ from the HTTP ones or are missing there, so reading
    // any of them by mistake would show below as auto-detect on, the other server or a password.
    Put(kProxyHttpsKey, [](CSettingsUtils& key) {
        key.SetBool(kProxyAutoDetect, true);
        key.SetCString(kProxyManualServer, u"other.example");
        key.SetCString(kProxyPassword, u"only-under-https");
    });
    CProxySettings proxy;
    ASSERT_EQ(proxy.Load(), S_OK);
    EXPECT_FALSE(proxy.GetAutoDetect());
    EXPECT_TRUE(proxy.GetAutoConfigEnabled());
    EXPECT_EQ(proxy.GetAutoConfigUrl(), u"http://wpad/proxy.pac");
    EXPECT_TRUE(proxy.GetManualProxyEnabled());
    EXPECT_EQ(proxy.GetManualProxyServer(), u"proxy.example");
    // The port is stored as a number but the class holds it as text, so 3128 comes back as the
    // string.
    EXPECT_EQ(proxy.GetManualProxyPort(), u"3128");
    EXPECT_EQ(proxy.GetUserName(), u"ann");
    EXPECT_EQ(proxy.GetPassword(), u"");
    // A user name alone turns authentication on.
    EXPECT_TRUE(proxy.GetProxyAuthEnabled());
}

// A stored port replaces the field only when it lies between 1 and 65535. Otherwise Load still
// succeeds and the field keeps what it held: a stored 65536 leaves "81" alone, while 65535 turns
// "9" into "65535".
TEST_F(ProxySettingsTest, LoadTakesOnlyPortsInRange) {
    struct Case {
        DWORD stored;  // 0xFFFFFFFF: no value
        const char16_t* before;
        const char16_t* after;
    };
    const Case cases[] = {
        {0, u"", u""},          {70000, u"", u""},       {0, u"8080", u"8080"},
        {65536, u"81", u"81"},  {1, u"", u"1"},          {65535, u"9", u"65535"},
        {443, u"8080", u"443"}, {0xFFFFFFFFu, u"", u""}, {0xFFFFFFFFu, u"3128", u"3128"},
    };
    for (const Case& c : cases) {
        Put(kProxyHttpKey, [&](CSettingsUtils& key) {
            if (c.stored == 0xFFFFFFFFu) {
                // All cases share one store, so the port of the case before is still there.
                // Without the delete, the first case with no value would load 443 where it expects
                // an empty text.
                key.DeleteValue(kProxyManualPort);
            } else {
                key.SetDword(kProxyManualPort, c.stored);
            }
        });
        CProxySettings proxy;
        // Set before Load, so that a port that Load passes over can be told from one that it
        // clears.
        ASSERT_TRUE(proxy.SetManualProxyPort(c.before));
        ASSERT_EQ(proxy.Load(), S_OK);
        EXPECT_EQ(proxy.GetManualProxyPort(), c.after) << c.stored;
    }
}

TEST_F(ProxySettingsTest, SaveWritesBothKeysAndDeletesWhatIsOff) {
    CProxySettings proxy;
    // Save fails on an object that was never loaded, even when the store is empty and there is
    // nothing to read.
    ASSERT_EQ(proxy.Load(), S_OK);
    proxy.SetAutoDetect(true);
    proxy.SetAutoConfigEnabled(true);
    ASSERT_TRUE(proxy.SetAutoConfigUrl(u"http://wpad/p.pac"));
    proxy.SetManualProxyEnabled(true);
    ASSERT_TRUE(proxy.SetManualProxyServer(u"proxy.example"));
    ASSERT_TRUE(proxy.SetManualProxyPort(u"8080x"));  // the leading digits count
    proxy.SetProxyAuthEnabled(true);
    ASSERT_TRUE(proxy.SetUserName(u"ann"));
    ASSERT_TRUE(proxy.SetPassword(u"s3cret"));
    ASSERT_EQ(proxy.Save(), S_OK);
    const std::u16string all = u"1 1 1 8080 [http://wpad/p.pac] [proxy.example] [ann] [s3cret] ";
    EXPECT_EQ(Dump(kProxyHttpKey), all);
    EXPECT_EQ(Dump(kProxyHttpsKey), all);

    // A port without digits is stored as 0.
    ASSERT_TRUE(proxy.SetManualProxyPort(u"abc"));
    ASSERT_EQ(proxy.Save(), S_OK);
    // Manual proxy is still on, so the port is written as 0 and not deleted. A later Load would
    // pass over that 0, being out of range, and keep its own field.
    EXPECT_EQ(Dump(kProxyHttpsKey), u"1 1 1 0 [http://wpad/p.pac] [proxy.example] [ann] [s3cret] ");

    // Switches off: their values go under both keys, whatever the fields hold.
    proxy.SetAutoDetect(false);
    proxy.SetAutoConfigEnabled(false);
    proxy.SetManualProxyEnabled(false);
    proxy.SetProxyAuthEnabled(false);
    ASSERT_EQ(proxy.Save(), S_OK);
    // Four switches remove eight values. Authentication has no stored switch among them: it goes
    // by the user name and password, which is why both disappear when it is turned off.
    EXPECT_EQ(Dump(kProxyHttpKey), u"- - - - - - - - ");
    EXPECT_EQ(Dump(kProxyHttpsKey), u"- - - - - - - - ");

    // A second load sees what was saved.
    proxy.SetManualProxyEnabled(true);
    ASSERT_TRUE(proxy.SetManualProxyPort(u"3128"));
    ASSERT_EQ(proxy.Save(), S_OK);
    CProxySettings reloaded;
    ASSERT_EQ(reloaded.Load(), S_OK);
    EXPECT_TRUE(reloaded.GetManualProxyEnabled());
    EXPECT_EQ(reloaded.GetManualProxyPort(), u"3128");
    // Turning authentication off deleted the user name, so the new object finds nothing that would
    // turn it on, although the saving object may still hold the name in its field.
    EXPECT_FALSE(reloaded.GetProxyAuthEnabled());
}

// The refused save must leave no trace: neither a value under the key nor the modified flag, which
// would announce a change that did not happen.
TEST_F(ProxySettingsTest, SaveWithoutLoadWritesNothing) {
    CProxySettings proxy;
    proxy.SetAutoDetect(true);
    EXPECT_EQ(proxy.Save(), VXSETTINGS_E_NOTOPEN);
    EXPECT_EQ(Dump(kProxyHttpKey), u"- - - - - - - - ");
    EXPECT_FALSE(CProxySettings::IsModifiedSinceReboot());
}

TEST_F(ProxySettingsTest, SaveMarksTheSettingsModifiedUntilCleared) {
    // The flag is read and cleared through static calls, so it belongs to no single CProxySettings
    // object. Loading alone must not set it.
    EXPECT_FALSE(CProxySettings::IsModifiedSinceReboot());
    CProxySettings proxy;
    ASSERT_EQ(proxy.Load(), S_OK);
    EXPECT_FALSE(CProxySettings::IsModifiedSinceReboot());
    // Every switch off on a fresh store: deleting values that were never
    // written is no failure.
    ASSERT_EQ(proxy.Save(), S_OK);
    EXPECT_TRUE(CProxySettings::IsModifiedSinceReboot());
    // The service clears it when it takes the change up.
    CProxySettings::SetModifiedSinceReboot(false);
    EXPECT_FALSE(CProxySettings::IsModifiedSinceReboot());
}

TEST_F(ProxySettingsTest, ThePasswordIsReadOnlyByItsWriterAndRoot) {
    CProxySettings proxy;
    ASSERT_EQ(proxy.Load(), S_OK);
    proxy.SetProxyAuthEnabled(true);
    ASSERT_TRUE(proxy.SetUserName(u"ann"));
    ASSERT_TRUE(proxy.SetPassword(u"s3cret"));
    ASSERT_EQ(proxy.Save(), S_OK);
    // Another user of the machine sees the user name, never the password.
    for (const char* key : {"Connections\\Proxy\\HTTP", "Connections\\Proxy\\HTTPS"}) {
        // The user name is read first to show that the peer reaches the key at all. The failing
        // password read then tells of that one value's protection and not of a missing key or
        // daemon. Both keys are tried because Save writes the password under each.
        ipctest::CChildProcess name("settings_peer", {"getstr", key, "Username"}, "vxtest2");
        EXPECT_EQ(name.Line(), "status=0 value=ann") << key;
        ipctest::CChildProcess password("settings_peer", {"getstr", key, "Password"}, "vxtest2");
        EXPECT_EQ(password.Line(), "status=5 value=") << key;
    }
    // The restriction must not shut out the user who saved the password, so a new object in this
    // process still reads it.
    CProxySettings reloaded;
    ASSERT_EQ(reloaded.Load(), S_OK);
    EXPECT_EQ(reloaded.GetPassword(), u"s3cret");
}

}  // namespace
