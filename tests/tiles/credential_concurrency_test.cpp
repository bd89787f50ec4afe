// The tile base shared by threads: COM references taken and given back on several threads while
// the creator drops its share, LogonUI's sink replaced while other threads copy it, and the
// smart-card loading message shown and hidden while the tile lays itself out and LogonUI reads its
// fields, and the tile's user replaced while other threads read it. Also run under ThreadSanitizer.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "com/module_references.h"
#include "identity/windows_user/windows_user.h"
#include "platform/ole32.h"
#include "tests/support/corp_machine.h"
#include "tests/support/fake_sinks.h"
#include "tests/support/simulated_machine.h"
#include "tests/tiles/test_tile.h"
#include "tiles/field_ids.h"
#include "tiles/ui_template.h"

namespace {

using qvtest::TestTile;

constexpr int kThreads = 4;
constexpr int kRounds = 200;
// Enough overlapping layouts for ThreadSanitizer to see two unordered writes of one field.
constexpr int kLayoutRounds = 500;

using CredentialConcurrencyTest = qvtest::SimulatedMachineTest;

TEST_F(CredentialConcurrencyTest, TheLastReleaseOnAnyThreadDestroysTheTileOnce)
{
    const std::int32_t moduleCount = kestrov::moduleReferenceCount();
    std::atomic<int> destructions{0};
    {
        std::vector<std::thread> threads;
        {
            const auto tile = qvtest::makeTestTile();
            tile->onDestroy = [&] { ++destructions; };
            TestTile* raw = tile.get();
            // Each thread holds a reference of its own from before it starts.
            for (int t = 0; t < kThreads; ++t) {
                raw->AddRef();
                threads.emplace_back([raw] {
                    for (int i = 0; i < kRounds; ++i) {
                        raw->AddRef();
                        raw->Release();
                    }
                    raw->Release();
                });
            }
        }  // the creator's share goes while the threads run
        for (std::thread& thread : threads) thread.join();
    }
    EXPECT_EQ(destructions.load(), 1);
    EXPECT_EQ(kestrov::moduleReferenceCount(), moduleCount);
}

TEST_F(CredentialConcurrencyTest, SinkIsReplacedWhileOtherThreadsCopyIt)
{
    qvtest::RecordingTileEvents first;
    qvtest::RecordingTileEvents second;
    {
        const auto tile = qvtest::makeTestTile();
        std::atomic<bool> done{false};
        std::vector<std::thread> readers;
        for (int t = 0; t < kThreads; ++t)
            readers.emplace_back([&] {
                while (!done.load()) {
                    const auto sink = tile->currentEvents();
                    if (sink) {
                        EXPECT_TRUE(sink.get() == &first || sink.get() == &second);
                    }
                }
            });
        for (int i = 0; i < kRounds; ++i) {
            ASSERT_EQ(tile->Advise(i % 2 == 0 ? &first : &second), S_OK);
            if (i % 3 == 0) {
                ASSERT_EQ(tile->UnAdvise(), S_OK);
            }
        }
        done.store(true);
        for (std::thread& reader : readers) reader.join();
        EXPECT_EQ(first.references() + second.references(), 1);
    }
    // The tile's end gave back the sink it still held.
    EXPECT_EQ(first.references(), 0);
    EXPECT_EQ(second.references(), 0);
}

TEST_F(CredentialConcurrencyTest, TheLoadingMessageTogglesWhileTheTileLaysItselfOutAndIsRead)
{
    constexpr DWORD kSmartCard = toIndex(kestrov::FieldId::SmartCard);
    const auto tile = qvtest::makeTestTile();
    qvtest::TileSinkSession session(*tile);
    ASSERT_EQ(tile->Advise(&session.sink()), S_OK);
    std::atomic<int> ready{0};
    const auto startTogether = [&] {
        ++ready;
        while (ready.load() < 2) std::this_thread::yield();
    };
    // The provider's refresh thread shows and hides the message on every tile...
    std::thread provider([&] {
        startTogether();
        for (int i = 0; i < kLayoutRounds; ++i) {
            EXPECT_EQ(tile->showSmartcardLoadingMessage(), S_OK);
            EXPECT_EQ(tile->hideSmartcardLoadingMessage(), S_OK);
        }
    });
    // ...while LogonUI reads the field and the tile lays out screens on LogonUI's thread.
    std::thread logonUi([&] {
        startTogether();
        for (int i = 0; i < kLayoutRounds; ++i) {
            PWSTR text = nullptr;
            if (tile->GetStringValue(kSmartCard, &text) == S_OK) CoTaskMemFree(text);
            CREDENTIAL_PROVIDER_FIELD_STATE state{};
            CREDENTIAL_PROVIDER_FIELD_INTERACTIVE_STATE interactive{};
            EXPECT_EQ(tile->GetFieldState(kSmartCard, &state, &interactive), S_OK);
            EXPECT_EQ(tile->_showMessageScreenView("Please wait", u""), S_OK);
            EXPECT_EQ(tile->_applyTemplate(kestrov::ui_templates::kStatus, true), S_OK);
        }
    });
    provider.join();
    logonUi.join();
    // The field came through whole: shown once more, it holds just the message, visible.
    ASSERT_EQ(tile->showSmartcardLoadingMessage(), S_OK);
    const std::u16string shown = tile->field(kSmartCard).GetValue();
    EXPECT_NE(shown.find(u"Checking smart card status"), std::u16string::npos);
    EXPECT_EQ(shown.find(u"Checking smart card status"), shown.rfind(u"Checking smart card status"));
    EXPECT_NE(tile->field(kSmartCard).state, CPFS_HIDDEN);
    EXPECT_EQ(tile->UnAdvise(), S_OK);
}

TEST_F(CredentialConcurrencyTest, TheUserIsReplacedWhileOtherThreadsReadIt)
{
    qvtest::corp::setUp();
    const auto jdoe = std::make_shared<kestrov::User>(qvtest::corp::kJdoeSid);
    const auto tile = qvtest::makeTestTile(kestrov::SidMode::User);
    std::atomic<bool> done{false};
    std::vector<std::thread> readers;
    for (int t = 0; t < kThreads; ++t)
        readers.emplace_back([&] {
            while (!done.load()) {
                // Whatever the moment, a reader sees no user or a whole one.
                if (const auto seen = tile->getUser()) EXPECT_EQ(seen->sid, qvtest::corp::kJdoeSid);
                PWSTR sid = nullptr;
                const HRESULT hr = tile->GetUserSid(&sid);
                EXPECT_TRUE(hr == S_OK || hr == S_FALSE);
                CoTaskMemFree(sid);
            }
        });
    for (int i = 0; i < kRounds; ++i) tile->setUser(i % 2 == 0 ? jdoe : nullptr);
    done.store(true);
    for (std::thread& reader : readers) reader.join();
    EXPECT_EQ(tile->getUser(), nullptr);
}

}  // namespace
