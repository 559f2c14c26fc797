// The engine's trust store: the system's roots load (the ROOT store on Windows, OpenSSL's default paths
// elsewhere), and an extra bundle that cannot be read is said so.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "engine/tls_context.h"
#include "platform/env.h"

namespace {

using nimbrel::engine::TlsContext;
using nimbrel::platform::set_env;

TEST(TlsContext, LoadsTheSystemRootsAndReportsAnUnreadableBundle) {
    struct Case {
        const char* name;
        std::optional<std::string> bundle;
        std::string warning;
    };
    for (const Case& c :
         {Case{"system roots only", std::nullopt, ""},
          Case{"missing extra bundle", std::string("no-such-folder/no-such-ca.pem"), "NBL_CA_BUNDLE not loaded"}}) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(set_env("NBL_CA_BUNDLE", c.bundle));
        TlsContext ctx;
        EXPECT_NE(ctx.get(), nullptr);
        EXPECT_EQ(ctx.warning(), c.warning);
    }
    set_env("NBL_CA_BUNDLE", std::nullopt);
}

}  // namespace
