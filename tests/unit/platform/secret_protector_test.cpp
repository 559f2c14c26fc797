/*
 * Seals a secret with a protector bound to one folder, then checks that the same protector opens
 * it while an altered text or a protector for another folder gives nullopt.
 */
#include "platform/platform.h"

#include <gtest/gtest.h>

#include "../core/temp_home.h"

using nimbrel::platform::SecretProtector;

TEST(SecretProtector, RoundTripsAndRejectsTamperingOrAForeignKey) {
    nimbrel::testing::TempHome home;
    std::filesystem::create_directories(home.root() / "a");
    std::filesystem::create_directories(home.root() / "b");
    SecretProtector a(home.root() / "a"), b(home.root() / "b");

    const std::string secret = "токен-with-unicode and spaces";
    std::string sealed = a.protect(secret);
    ASSERT_TRUE(SecretProtector::is_protected(sealed));
    EXPECT_EQ(sealed.find("токен"), std::string::npos);
    EXPECT_NE(a.protect(secret), sealed);  // fresh nonce each time
    EXPECT_EQ(a.unprotect(sealed), secret);

    std::string tampered = sealed;
    // An 'A' becomes 'B' and anything else becomes 'A', so the copy is sure to differ from sealed.
    tampered[tampered.size() - 3] = tampered[tampered.size() - 3] == 'A' ? 'B' : 'A';
    EXPECT_EQ(a.unprotect(tampered), std::nullopt);
    EXPECT_EQ(b.unprotect(sealed), std::nullopt);
    EXPECT_EQ(a.unprotect("nblsec1:not base64!"), std::nullopt);

    // Text without the marker passes through unchanged, and an empty secret is not sealed.
    EXPECT_EQ(a.unprotect("plain-value"), "plain-value");
    EXPECT_EQ(a.protect(""), "");
}
