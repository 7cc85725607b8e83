// Proxy configuration scripts: fetched over HTTP(S) with the trust rules of
// every request here, evaluated by libproxy.
#pragma once

#include <optional>
#include <string>

#include "platform/types/Export.h"

namespace vxplat {

enum class ProxyScriptError { None, Download, Evaluate };

struct ProxyChoice {
    ProxyScriptError error = ProxyScriptError::None;
    std::string proxy;  // "host:port"; empty: direct
};

// The proxy that the script at scriptUrl names for url. limitMs bounds the
// script's download.
ProxyChoice ProxyFromScript(const std::string& scriptUrl, const std::string& url, long limitMs);

// The proxy variables of the process environment (libproxy's and GIO's) are
// made while this library loads, before any thread of the process exists; a
// change later only replaces a value, which threads reading the environment
// meanwhile survive, where adding a variable may move the whole table. False
// for a variable that is not one of them.
VX_PLATFORM_API bool SetProxyVariable(const char* name, const std::string& value);

}  // namespace vxplat
