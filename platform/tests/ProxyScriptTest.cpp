// The proxy-script lookup names its script in the environment. The variables
// it sets exist from the platform library's load on, before any thread can,
// so that no lookup adds one while another thread reads the environment.
#include <gtest/gtest.h>

#include <cstdlib>

namespace {

TEST(ProxyScriptEnvironment, TheLookupsVariablesExistFromTheLibrarysLoad) {
    for (const char* name : {"PX_CONFIG_ORDER", "http_proxy", "https_proxy"}) {
        SCOPED_TRACE(name);
        EXPECT_NE(std::getenv(name), nullptr);
    }
}

}  // namespace
