// The proxy variables of the environment (the proxy-script lookup's and the
// embedded browser's) exist from the platform library's load on, before any
// thread can, so that no change adds one while another thread reads the
// environment: a change only replaces a value.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "platform/http/ProxyScript.h"

namespace {

TEST(ProxyScriptEnvironment, TheProxyVariablesExistFromTheLibrarysLoadAndAreOnlyReplaced) {
    for (const char* name :
         {"PX_CONFIG_ORDER", "http_proxy", "https_proxy", "no_proxy", "GIO_USE_PROXY_RESOLVER"}) {
        SCOPED_TRACE(name);
        const char* before = std::getenv(name);
        ASSERT_NE(before, nullptr);
        const std::string kept = before;
        EXPECT_TRUE(vxplat::SetProxyVariable(name, "changed"));
        EXPECT_STREQ(std::getenv(name), "changed");
        EXPECT_TRUE(vxplat::SetProxyVariable(name, kept));
    }
    // Any other variable would be added: it is refused.
    EXPECT_FALSE(vxplat::SetProxyVariable("VX_NOT_A_PROXY_VARIABLE", "x"));
    EXPECT_EQ(std::getenv("VX_NOT_A_PROXY_VARIABLE"), nullptr);
}

}  // namespace
