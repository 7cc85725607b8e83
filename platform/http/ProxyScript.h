// Proxy configuration scripts: fetched over HTTP(S) with the trust rules of
// every request here, evaluated by libproxy.
#pragma once

#include <optional>
#include <string>

namespace vxplat {

enum class ProxyScriptError { None, Download, Evaluate };

struct ProxyChoice {
    ProxyScriptError error = ProxyScriptError::None;
    std::string proxy;  // "host:port"; empty: direct
};

// The proxy that the script at scriptUrl names for url. limitMs bounds the
// script's download.
ProxyChoice ProxyFromScript(const std::string& scriptUrl, const std::string& url, long limitMs);

}  // namespace vxplat
