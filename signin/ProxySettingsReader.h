// The proxy the user chose in the client's own settings, as the embedded
// browser starts with it: switches for the browser process, and the stored
// credentials for a proxy's challenge.
#pragma once

#include <string>

#include "include/ProxySettings.h"
#include "runtime/webkit/Browser.h"

#pragma GCC visibility push(hidden)

class CProxySettingsReader {
public:
    // Opens "Connections\Proxy\HTTP" and "...\HTTPS" (with create) and reads
    // the HTTP key. A failure leaves every value at its default.
    HRESULT Load();
    bool IsLoaded() const { return m_loaded; }

    bool GetAutoDetect() const { return m_settings.GetAutoDetect(); }
    bool GetAutoConfigEnabled() const { return m_settings.GetAutoConfigEnabled(); }
    const std::u16string& GetAutoConfigUrl() const { return m_settings.GetAutoConfigUrl(); }
    bool GetManualProxyEnabled() const { return m_settings.GetManualProxyEnabled(); }
    const std::u16string& GetManualProxyServer() const { return m_settings.GetManualProxyServer(); }
    // Decimal text of a port from 1 to 65535; empty otherwise.
    const std::u16string& GetManualProxyPort() const { return m_settings.GetManualProxyPort(); }
    const std::u16string& GetUserName() const { return m_settings.GetUserName(); }
    const std::u16string& GetPassword() const { return m_settings.GetPassword(); }
    bool HasCredentials() const { return !GetUserName().empty() || !GetPassword().empty(); }

    // The browser process's proxy switches from these values.
    void AppendProxySwitches(vxweb::CommandLine& commandLine) const;

private:
    CProxySettings m_settings;
    bool m_loaded = false;
};

#pragma GCC visibility pop
