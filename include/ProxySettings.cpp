/*
 * Keeps one set of proxy choices in memory and mirrors it to two settings keys, one for HTTP and
 * one for HTTPS. Load connects and opens both keys, then fills the fields from the HTTP key; Save
 * relies on those open keys, edits the values under both and then stores both. A switch that is
 * off is stored as an absent value, together with the texts that belong to it. A volatile flag
 * under a third key, reached through its own short-lived settings object, records that a save took
 * place.
 */
#include "include/ProxySettings.h"

#include <algorithm>
#include <new>

#include "platform/text/Format.h"
#include "platform/trace/Trace.h"

namespace {

const TraceSource kTrace = RegisterTraceSource("ProxySettings");

constexpr DWORD kMinPort = 1;
constexpr DWORD kMaxPort = 65535;

// The number the leading decimal digits give; 0 without any. Digits beyond
// what a DWORD holds leave it at its largest value, which no port has.
DWORD LeadingNumber(const std::u16string& text) {
    uint64_t number = 0;
    for (WCHAR c : text) {
        if (c < u'0' || c > u'9') {
            break;
        }
        // Clamped at every digit, so a long number cannot wrap round to a valid port: "4294967376"
        // would become 80 in 32 bits, but gives 4294967295 here. "8080x" gives 8080.
        number = std::min<uint64_t>(number * 10 + uint64_t(c - u'0'), UINT32_MAX);
    }
    return DWORD(number);
}

// A value that is already absent is deleted: a switch that was never on
// must not make every save fail.
HRESULT Delete(CSettingsUtils& key, const WCHAR* name) {
    const HRESULT hr = key.DeleteValue(name);
    return hr == VXSETTINGS_E_NOTFOUND ? S_OK : hr;
}

}  // namespace

CProxySettings::~CProxySettings() {
    m_http.Close();
    m_https.Close();
}

// The setters are built on this, so running out of memory reaches their callers as false, with the
// field still holding its old text, and not as an exception.
bool CProxySettings::Copy(const WCHAR* text, std::u16string& field) {
    try {
        field = text ? text : u"";
        return true;
    } catch (const std::bad_alloc&) {
        return false;
    }
}

HRESULT CProxySettings::Load() {
    // Any failure up to the opening of the second key returns before a field is touched. After
    // that nothing fails the load: the results of the single reads are not passed on.
    HRESULT hr = m_http.Init();
    if (FAILED(hr)) {
        TraceError(kTrace, u"Load: HTTP settings: 0x%08X", uint32_t(hr));
        return hr;
    }
    hr = m_https.Init();
    if (FAILED(hr)) {
        TraceError(kTrace, u"Load: HTTPS settings: 0x%08X", uint32_t(hr));
        return hr;
    }
    hr = m_http.OpenKey(kProxyHttpKey, true);
    if (FAILED(hr)) {
        TraceError(kTrace, u"Load: cannot open %s: 0x%08X", kProxyHttpKey, uint32_t(hr));
        return hr;
    }
    hr = m_https.OpenKey(kProxyHttpsKey, true);
    if (FAILED(hr)) {
        TraceError(kTrace, u"Load: cannot open %s: 0x%08X", kProxyHttpsKey, uint32_t(hr));
        return hr;
    }

    // Only the HTTP key is read: both keys hold the same values.
    m_http.GetBool(kProxyAutoDetect, m_autoDetect);
    m_http.GetBool(kProxyAutoConfigEnabled, m_autoConfigEnabled);
    m_http.GetString(kProxyAutoConfigUrl, m_autoConfigUrl);
    m_http.GetBool(kProxyManualEnabled, m_manualProxyEnabled);
    m_http.GetString(kProxyManualServer, m_server);
    DWORD port = 0;
    // A stored port outside 1 to 65535, such as 0 or 70000, is passed over and m_port stays as it
    // was.
    if (SUCCEEDED(m_http.GetDword(kProxyManualPort, port)) && port >= kMinPort &&
        port <= kMaxPort) {
        TryFormatW(m_port, u"%lu", uint32_t(port));
    }
    m_http.GetString(kProxyUserName, m_userName);
    m_http.GetString(kProxyPassword, m_password);
    // No switch for authentication is stored; it counts as on when a user name or a password is
    // found. This works because Save deletes both values when it is off.
    m_proxyAuthEnabled = !m_userName.empty() || !m_password.empty();

    m_loaded = true;
    return S_OK;
}

HRESULT CProxySettings::WriteBoth(const WCHAR* step, const WCHAR* name, bool on,
                                  const std::function<HRESULT(CSettingsUtils&)>& write) {
    // Both keys are attempted before either result is looked at, so a failure under HTTP does not
    // keep the change from HTTPS.
    const HRESULT http = on ? write(m_http) : Delete(m_http, name);
    const HRESULT https = on ? write(m_https) : Delete(m_https, name);
    if (FAILED(http)) {
        TraceError(kTrace, u"Save: %s of %s under HTTP: 0x%08X", step, name, uint32_t(http));
        return http;
    }
    if (FAILED(https)) {
        TraceError(kTrace, u"Save: %s of %s under HTTPS: 0x%08X", step, name, uint32_t(https));
        return https;
    }
    return S_OK;
}

HRESULT CProxySettings::Save() {
    const auto setTrue = [](const WCHAR* name) {
        return [name](CSettingsUtils& key) { return key.SetBool(name, true); };
    };
    // The returned function holds the text by reference, so it may only be given strings that
    // outlive the steps, as the members do; a temporary would dangle.
    const auto setText = [](const WCHAR* name, const std::u16string& text) {
        return [name, &text](CSettingsUtils& key) { return key.SetCString(name, text); };
    };
    // Text without leading digits gives 0, which Load does not take as a port.
    const DWORD port = LeadingNumber(m_port);
    const auto setPort = [port](CSettingsUtils& key) {
        return key.SetDword(kProxyManualPort, port);
    };

    // One row per stored value. "on" is the switch the value belongs to: with the manual proxy
    // off, its switch, server and port are all deleted, so no stale server is left behind.
    struct Step {
        const WCHAR* step;
        const WCHAR* name;
        bool on;
        std::function<HRESULT(CSettingsUtils&)> write;
    };
    const Step steps[] = {
        {u"auto-detect", kProxyAutoDetect, m_autoDetect, setTrue(kProxyAutoDetect)},
        {u"auto-config", kProxyAutoConfigEnabled, m_autoConfigEnabled,
         setTrue(kProxyAutoConfigEnabled)},
        {u"auto-config", kProxyAutoConfigUrl, m_autoConfigEnabled,
         setText(kProxyAutoConfigUrl, m_autoConfigUrl)},
        {u"manual proxy", kProxyManualEnabled, m_manualProxyEnabled, setTrue(kProxyManualEnabled)},
        {u"manual proxy", kProxyManualServer, m_manualProxyEnabled,
         setText(kProxyManualServer, m_server)},
        {u"manual proxy", kProxyManualPort, m_manualProxyEnabled, setPort},
        {u"authentication", kProxyUserName, m_proxyAuthEnabled,
         setText(kProxyUserName, m_userName)},
        {u"authentication", kProxyPassword, m_proxyAuthEnabled,
         setText(kProxyPassword, m_password)},
    };
    // The first failing row ends the save before either PutKey and before the flag is set.
    for (const Step& step : steps) {
        const HRESULT hr = WriteBoth(step.step, step.name, step.on, step.write);
        if (FAILED(hr)) {
            return hr;
        }
    }

    // Both keys are stored before the results are compared; when both fail, the HTTP result is the
    // one returned.
    const HRESULT http = m_http.PutKey(true);
    const HRESULT https = m_https.PutKey(true);
    if (FAILED(http) || FAILED(https)) {
        TraceError(kTrace, u"Save: cannot write the keys: HTTP 0x%08X, HTTPS 0x%08X",
                   uint32_t(http), uint32_t(https));
        return FAILED(http) ? http : https;
    }
    // Set last, so the flag is raised only after both keys hold the new values. Its own failure is
    // just traced, and the save still counts as successful.
    SetModifiedSinceReboot(true);
    return S_OK;
}

// Every failure answers false. The key is opened without being created, and its absence is traced
// only as verbose because it is an ordinary state when no change has been marked.
bool CProxySettings::IsModifiedSinceReboot() {
    CSettingsUtils settings;
    HRESULT hr = settings.Init();
    if (FAILED(hr)) {
        TraceError(kTrace, u"IsModifiedSinceReboot: no settings: 0x%08X", uint32_t(hr));
        return false;
    }
    hr = settings.OpenKey(kProxyStateKey, false);
    if (FAILED(hr)) {
        TraceVerbose(kTrace, u"IsModifiedSinceReboot: no %s: 0x%08X", kProxyStateKey, uint32_t(hr));
        return false;
    }
    bool modified = false;
    return SUCCEEDED(settings.GetBool(kProxyModifiedSinceReboot, modified)) && modified;
}

// Each step runs only if the one before succeeded, so hr ends as the first failure and a single
// trace covers them all. The key is created when missing.
void CProxySettings::SetModifiedSinceReboot(bool modified) {
    CSettingsUtils settings;
    HRESULT hr = settings.Init();
    if (SUCCEEDED(hr)) {
        hr = settings.OpenKey(kProxyStateKey, true);
    }
    if (SUCCEEDED(hr)) {
        hr = settings.SetBool(kProxyModifiedSinceReboot, modified);
    }
    if (SUCCEEDED(hr)) {
        hr = settings.PutKey(false);
    }
    if (FAILED(hr)) {
        TraceError(kTrace, u"SetModifiedSinceReboot(%d): 0x%08X", int(modified), uint32_t(hr));
    }
}
