#include "platform/http/ProxyScript.h"

#include <curl/curl.h>
#include <proxy.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <string_view>

namespace vxplat {

// Implemented beside the HTTP client: the named CA file joins the trust store.
CURLcode AddNamedCaFile(CURL* easy, void* sslContext, void* unused);

namespace {

constexpr size_t kScriptMaxBytes = 1024 * 1024;

size_t Collect(char* data, size_t size, size_t count, void* self) {
    auto& script = *static_cast<std::string*>(self);
    if (script.size() + size * count > kScriptMaxBytes)
        return 0;
    script.append(data, size * count);
    return size * count;
}

bool Download(const std::string& url, long limitMs, std::string& script) {
    CURL* easy = curl_easy_init();
    if (!easy)
        return false;
    curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
    curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(easy, CURLOPT_PROXY, "");
    curl_easy_setopt(easy, CURLOPT_HTTP_VERSION, CURL_HTTP_VERSION_1_1);
    curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(easy, CURLOPT_FAILONERROR, 1L);
    curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, limitMs);
    curl_easy_setopt(easy, CURLOPT_SSL_CTX_FUNCTION, &AddNamedCaFile);
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &Collect);
    curl_easy_setopt(easy, CURLOPT_WRITEDATA, &script);
    const CURLcode result = curl_easy_perform(easy);
    curl_easy_cleanup(easy);
    return result == CURLE_OK;
}

// libproxy takes its configuration from the environment only: the script's
// file is named there for the one lookup, under a lock, and the earlier value
// comes back after it. The embedded browser's network process takes its
// resolver and proxy from the environment it starts with. Adding a variable
// may move the environment's table while another thread reads it (the CA
// file's variable at a handshake), so these variables are made while the
// library loads, before any thread of the process exists, with values that
// change nothing, and later only ever replaced.
struct ProxyVariable {
    const char* name;
    const char* initial;
};
constexpr ProxyVariable kProxyVariables[] = {
    {"PX_CONFIG_ORDER", ""},
    {"http_proxy", ""},
    {"https_proxy", ""},
    {"no_proxy", ""},
    // GIO takes the desktop's resolver where the desktop has one, else falls
    // back to its usual choice, as without the variable.
    {"GIO_USE_PROXY_RESOLVER", "gnome"},
};

__attribute__((constructor)) void MakeProxyVariables() {
    for (const ProxyVariable& variable : kProxyVariables)
        setenv(variable.name, variable.initial, 0);
}

class ScopedVariable {
public:
    ScopedVariable(const char* name, const std::string& value) : m_name(name) {
        if (const char* old = std::getenv(name))
            m_old = old;
        SetProxyVariable(name, value);
    }
    ~ScopedVariable() { SetProxyVariable(m_name, m_old); }

private:
    const char* m_name;
    std::string m_old;
};

std::string FirstHttpProxy(char** proxies) {
    for (size_t i = 0; proxies && proxies[i]; ++i) {
        const std::string_view proxy = proxies[i];
        if (proxy.rfind("direct://", 0) == 0)
            return {};
        if (proxy.rfind("http://", 0) == 0)
            return std::string(proxy.substr(7, proxy.find('/', 7) - 7));
    }
    return {};
}

}  // namespace

bool SetProxyVariable(const char* name, const std::string& value) {
    for (const ProxyVariable& variable : kProxyVariables) {
        if (std::strcmp(variable.name, name) == 0)
            return setenv(name, value.c_str(), 1) == 0;
    }
    return false;
}

ProxyChoice ProxyFromScript(const std::string& scriptUrl, const std::string& url, long limitMs) {
    std::string script;
    if (!Download(scriptUrl, limitMs, script))
        return {ProxyScriptError::Download, {}};
    if (script.find("FindProxyForURL") == std::string::npos)
        return {ProxyScriptError::Evaluate, {}};

    std::string file = (std::filesystem::temp_directory_path() / "vx-proxy-XXXXXX.pac").string();
    const int fd = mkstemps(file.data(), 4);
    if (fd < 0)
        return {ProxyScriptError::Evaluate, {}};
    const bool written = write(fd, script.data(), script.size()) == ssize_t(script.size());
    close(fd);
    ProxyChoice choice;
    if (!written) {
        choice.error = ProxyScriptError::Evaluate;
    } else {
        static std::mutex lookupMutex;
        // One factory for the process: its modules load once. Each lookup
        // names a file of its own, so no earlier script is reused.
        static pxProxyFactory* factory = px_proxy_factory_new();
        std::lock_guard lock(lookupMutex);
        ScopedVariable order("PX_CONFIG_ORDER", "config_envvar");
        ScopedVariable http("http_proxy", "pac+file://" + file);
        ScopedVariable https("https_proxy", "pac+file://" + file);
        char** proxies = factory ? px_proxy_factory_get_proxies(factory, url.c_str()) : nullptr;
        if (!proxies)
            choice.error = ProxyScriptError::Evaluate;
        choice.proxy = FirstHttpProxy(proxies);
        if (proxies)
            px_proxy_factory_free_proxies(proxies);
    }
    unlink(file.c_str());
    return choice;
}

}  // namespace vxplat
