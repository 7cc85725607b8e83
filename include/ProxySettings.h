// The user's proxy choices for the client's HTTP traffic, read from and
// written to "Connections\Proxy\HTTP" and "Connections\Proxy\HTTPS" of the
// runtime's settings store. Saving marks the volatile flag
// "ModifiedSinceReboot", which the service clears when it takes the change up.
// The password stays where the client's HTTP code reads it; the settings
// daemon lets only its writer and root read it back.
#pragma once

#include <functional>
#include <string>

#include "include/SettingsUtils.h"

#pragma GCC visibility push(hidden)

inline constexpr const WCHAR* kProxyHttpKey = u"Connections\\Proxy\\HTTP";
inline constexpr const WCHAR* kProxyHttpsKey = u"Connections\\Proxy\\HTTPS";
inline constexpr const WCHAR* kProxyStateKey = u"VOLATILE_DATA\\KX\\ProxyState";
inline constexpr const WCHAR* kProxyModifiedSinceReboot = u"ModifiedSinceReboot";

inline constexpr const WCHAR* kProxyAutoDetect = u"Auto_Detect_DHCP_Enabled";
inline constexpr const WCHAR* kProxyAutoConfigEnabled = u"Auto_Config_Enabled";
inline constexpr const WCHAR* kProxyAutoConfigUrl = u"Auto_Config_URL";
inline constexpr const WCHAR* kProxyManualEnabled = u"Manual_Proxy_Enabled";
inline constexpr const WCHAR* kProxyManualServer = u"Manual_Proxy_Server";
inline constexpr const WCHAR* kProxyManualPort = u"Manual_Proxy_Port";
inline constexpr const WCHAR* kProxyUserName = u"Username";
inline constexpr const WCHAR* kProxyPassword = u"Password";

class CProxySettings {
public:
    CProxySettings() = default;
    CProxySettings(const CProxySettings&) = delete;
    CProxySettings& operator=(const CProxySettings&) = delete;
    ~CProxySettings();

    bool GetAutoDetect() const { return m_autoDetect; }
    void SetAutoDetect(bool on) { m_autoDetect = on; }
    bool GetAutoConfigEnabled() const { return m_autoConfigEnabled; }
    void SetAutoConfigEnabled(bool on) { m_autoConfigEnabled = on; }
    const std::u16string& GetAutoConfigUrl() const { return m_autoConfigUrl; }
    bool SetAutoConfigUrl(const WCHAR* url) { return Copy(url, m_autoConfigUrl); }
    bool GetManualProxyEnabled() const { return m_manualProxyEnabled; }
    void SetManualProxyEnabled(bool on) { m_manualProxyEnabled = on; }
    const std::u16string& GetManualProxyServer() const { return m_server; }
    bool SetManualProxyServer(const WCHAR* server) { return Copy(server, m_server); }
    // Decimal digits, as shown to the user.
    const std::u16string& GetManualProxyPort() const { return m_port; }
    bool SetManualProxyPort(const WCHAR* port) { return Copy(port, m_port); }
    bool GetProxyAuthEnabled() const { return m_proxyAuthEnabled; }
    void SetProxyAuthEnabled(bool on) { m_proxyAuthEnabled = on; }
    const std::u16string& GetUserName() const { return m_userName; }
    bool SetUserName(const WCHAR* userName) { return Copy(userName, m_userName); }
    const std::u16string& GetPassword() const { return m_password; }
    bool SetPassword(const WCHAR* password) { return Copy(password, m_password); }

    // Connects, opens both keys (they stay open for Save) and reads the
    // HTTP key; values that cannot be read count as off or empty.
    HRESULT Load();
    // Writes every value to both keys and marks ModifiedSinceReboot; needs a
    // successful Load first (else VXSETTINGS_E_NOTOPEN).
    HRESULT Save();

    static bool IsModifiedSinceReboot();
    static void SetModifiedSinceReboot(bool modified);

private:
    // A null text copies as empty; false when the copy cannot be made.
    static bool Copy(const WCHAR* text, std::u16string& field);
    // Deletes name under both keys, or writes it with write; the first failure, HTTP first.
    HRESULT WriteBoth(const WCHAR* step, const WCHAR* name, bool on,
                      const std::function<HRESULT(CSettingsUtils&)>& write);

    CSettingsUtils m_http;
    CSettingsUtils m_https;
    bool m_loaded = false;
    bool m_autoDetect = false;
    bool m_autoConfigEnabled = false;
    std::u16string m_autoConfigUrl;
    bool m_manualProxyEnabled = false;
    std::u16string m_server;
    std::u16string m_port;
    bool m_proxyAuthEnabled = false;
    std::u16string m_userName;
    std::u16string m_password;
};

#pragma GCC visibility pop
