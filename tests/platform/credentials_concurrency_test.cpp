// Threads that protect credentials at once on a fresh machine root all end up with the one
// machine secret: whichever thread makes the secret's file first wins, and every text protected
// by any of them unprotects afterwards.
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "platform/sim/credential_protection_state.h"
#include "platform/sim/machine.h"
#include "platform/wincred.h"
#include "tests/support/temp_dir.h"

namespace {

TEST(CredentialsConcurrency, ThreadsMakingTheMachineSecretAtOnceShareOne)
{
    qvsim::reset();
    qvtest::TempDir root;
    qvsim::setMachineRoot(root.path());
    constexpr int threads = 8;
    std::vector<std::u16string> texts(threads);
    std::vector<std::thread> workers;
    for (int i = 0; i < threads; ++i) {
        workers.emplace_back([i, &texts] {
            std::u16string clear = u"secret-" + std::u16string(1, static_cast<char16_t>(u'a' + i));
            DWORD chars = 200;
            std::u16string out(chars, u'\0');
            if (CredProtectW(FALSE, clear.data(), static_cast<DWORD>(clear.size() + 1), out.data(),
                             &chars, nullptr))
                texts[i] = out.substr(0, chars - 1);
        });
    }
    for (auto& worker : workers) worker.join();

    for (int i = 0; i < threads; ++i) {
        std::u16string clear;
        ASSERT_FALSE(texts[i].empty()) << i;
        EXPECT_EQ(qvsim::detail::unprotectCredential(texts[i], clear),
                  qvsim::detail::CredentialText::Unprotected)
            << i;
        EXPECT_EQ(clear, u"secret-" + std::u16string(1, static_cast<char16_t>(u'a' + i)));
    }
    qvsim::reset();
}

}  // namespace
