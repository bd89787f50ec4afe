// The RSA key pairs test processes share through a folder: one key per role and size, generated
// once even when several ask at once, a file that does not hold such a key replaced, and a new key
// each time where no folder is named.
#include <gtest/gtest.h>

#include <openssl/evp.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/temp_dir.h"
#include "tools/testcerts/certificate_maker.h"

namespace {

using Key = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;

Key key(unsigned bits, const std::string& role) { return {qvtestcerts::rsaKey(bits, role), EVP_PKEY_free}; }

bool same(const Key& a, const Key& b) { return EVP_PKEY_eq(a.get(), b.get()) == 1; }

// Names a folder in the variable for the test's life and puts back what ctest set.
class KeptKeys : public testing::Test {
protected:
    void SetUp() override
    {
        if (const char* value = std::getenv(qvtestcerts::kKeyFolderVariable)) saved_ = value;
        point(folder_.path());
    }
    void TearDown() override
    {
        if (saved_) {
            setenv(qvtestcerts::kKeyFolderVariable, saved_->c_str(), 1);
        } else {
            unsetenv(qvtestcerts::kKeyFolderVariable);
        }
    }
    static void point(const std::string& folder)
    {
        setenv(qvtestcerts::kKeyFolderVariable, folder.c_str(), 1);
    }

    qvtest::TempDir folder_;
    std::optional<std::string> saved_;
};

TEST_F(KeptKeys, OneKeyPerRoleAndSizeKeptInAFileOnlyItsOwnerReads)
{
    const Key first = key(1024, "ca");
    EXPECT_TRUE(same(first, key(1024, "ca")));
    EXPECT_FALSE(same(first, key(1024, "leaf")));
    const Key larger = key(2048, "ca");
    EXPECT_EQ(EVP_PKEY_get_bits(larger.get()), 2048);
    EXPECT_FALSE(same(first, larger));

    struct stat status = {};
    ASSERT_EQ(stat(folder_.file("ca-1024.pem").c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 0777, 0600u);
}

TEST_F(KeptKeys, AskedAtOnceTheKeyIsGeneratedOnce)
{
    std::vector<Key> keys;
    for (int i = 0; i < 4; ++i) keys.emplace_back(nullptr, EVP_PKEY_free);
    std::vector<std::thread> askers;
    for (Key& slot : keys) askers.emplace_back([&slot] { slot = key(1024, "shared"); });
    for (std::thread& asker : askers) asker.join();
    for (const Key& other : keys) EXPECT_TRUE(same(keys[0], other));
}

TEST_F(KeptKeys, AFileWithoutSuchAKeyIsReplaced)
{
    const struct {
        const char* what;
        std::string content;
    } cases[] = {
        {"not a key", "garbage"},
        {"half a PEM file", "-----BEGIN PRIVATE KEY-----\nMIIE\n"},
    };
    for (const auto& c : cases) {
        qvtest::writeFile(folder_.file("role-1024.pem"), c.content);
        const Key made = key(1024, "role");
        ASSERT_NE(made, nullptr) << c.what;
        EXPECT_TRUE(same(made, key(1024, "role"))) << c.what;
    }
    // A key of another size under the name is not taken for this one.
    const Key small = key(1024, "sized");
    std::rename(folder_.file("sized-1024.pem").c_str(), folder_.file("sized-2048.pem").c_str());
    EXPECT_EQ(EVP_PKEY_get_bits(key(2048, "sized").get()), 2048);
}

TEST_F(KeptKeys, WithoutAFolderEveryCallMakesANewKey)
{
    unsetenv(qvtestcerts::kKeyFolderVariable);
    EXPECT_FALSE(same(key(1024, "ca"), key(1024, "ca")));
}

}  // namespace
