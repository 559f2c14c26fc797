#include <gtest/gtest.h>

#include "platform/platform.h"
#include "win32_test_support.h"

using nimbrel::platform::SecretProtector;
using namespace nimbrel::testing;

namespace {
constexpr std::string_view kMarker = "nblsec1:";
}

TEST(Win32SecretProtector, SealsWithTheUsersDataProtectionAndOpensAgain) {
    SecretProtector protector("unused on Windows");
    const std::string cases[] = {"t", "eyJhbGciOiJIUzI1NiJ9.payload.signature", "пароль с пробелом",
                                 std::string("nul\0inside", 10), std::string(5000, 'x')};
    for (const auto& plain : cases) {
        SCOPED_TRACE(plain.substr(0, 40));
        std::string sealed = protector.protect(plain);
        ASSERT_TRUE(SecretProtector::is_protected(sealed));
        if (plain.size() > 8) {
            EXPECT_EQ(sealed.find(plain), std::string::npos);
        }
        EXPECT_EQ(protector.unprotect(sealed), plain);
        // The stored text is a real DPAPI blob for this user: the system opens it without our code.
        auto blob = base64_decode(sealed.substr(kMarker.size()));
        ASSERT_TRUE(blob);
        EXPECT_EQ(system_unprotect(*blob), plain);
    }
    EXPECT_EQ(protector.protect(""), "");
}

TEST(Win32SecretProtector, PlainValuesFromOlderFilesAreReadAsTheyAre) {
    SecretProtector protector("unused on Windows");
    for (std::string plain : {"", "plain-token", "nblsec-not-quite"})
        EXPECT_EQ(protector.unprotect(plain), plain);
}

TEST(Win32SecretProtector, ValuesThatDoNotOpenFailWithoutAResult) {
    SecretProtector protector("unused on Windows");
    auto good = system_protect("secret-token");
    ASSERT_TRUE(good);
    // Sealed under a key this reader does not hold: the optional entropy is a second secret bound into it.
    auto foreign = system_protect("secret-token", "another key");
    ASSERT_TRUE(foreign);
    std::string tampered = *good;
    tampered.back() = static_cast<char>(tampered.back() ^ 0x5A);  // inside the blob's signature
    struct Case {
        const char* what;
        std::string stored;
    } cases[] = {
        {"foreign key", std::string(kMarker) + base64_encode(*foreign)},
        {"tampered", std::string(kMarker) + base64_encode(tampered)},
        {"truncated", std::string(kMarker) + base64_encode(good->substr(0, good->size() / 2))},
        {"not base64", std::string(kMarker) + "%%%%"},
        {"marker only", std::string(kMarker)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(protector.unprotect(c.stored), std::nullopt);
    }
    // The untouched blob opens, so the failures above come from the damage, not from the encoding.
    EXPECT_EQ(protector.unprotect(std::string(kMarker) + base64_encode(*good)), "secret-token");
}
