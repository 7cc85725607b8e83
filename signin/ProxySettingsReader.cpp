/*
 * Loads the stored proxy settings and turns them into command-line switches for the browser
 * process. Automatic configuration and a manual server are handled independently, so both switches
 * can be appended together. The no-proxy switch is added only when neither is enabled.
 */
#include "signin/ProxySettingsReader.h"

#include "platform/text/Utf.h"
#include "platform/trace/Trace.h"

namespace {
const TraceSource kTrace = RegisterTraceSource("KXLogin.proxy");
}

HRESULT CProxySettingsReader::Load() {
    const HRESULT hr = m_settings.Load();
    if (FAILED(hr)) {
        TraceError(kTrace, u"CProxySettingsReader::Load: 0x%08X", uint32_t(hr));
        return hr;
    }
    m_loaded = true;
    return S_OK;
}

void CProxySettingsReader::AppendProxySwitches(vxweb::CommandLine& commandLine) const {
    // Follows the enabled flags, not the values: automatic configuration enabled with an empty
    // URL, and no manual proxy, appends no switch at all.
    bool chosen = false;
    if (GetAutoConfigEnabled()) {
        chosen = true;
        if (!GetAutoConfigUrl().empty()) {
            commandLine.AppendSwitchWithValue(vxweb::kSwitchProxyPacUrl,
                                              Utf16ToUtf8(GetAutoConfigUrl()).value_or(""));
        }
    }
    if (GetManualProxyEnabled()) {
        chosen = true;
        if (!GetManualProxyServer().empty()) {
            // Without a valid port the server stands alone: "host:" names no
            // proxy any browser can reach.
            std::u16string server = GetManualProxyServer();
            if (!GetManualProxyPort().empty()) {
                // Server "proxy" with port "8080" becomes "proxy:8080".
                server += u":" + GetManualProxyPort();
            }
            commandLine.AppendSwitchWithValue(vxweb::kSwitchProxyServer,
                                              Utf16ToUtf8(server).value_or(""));
        }
    }
    if (!chosen) {
        commandLine.AppendSwitch(vxweb::kSwitchNoProxyServer);
    }
}
