// The tile base shared by threads: COM references taken and given back on several threads while
// the creator drops its share, LogonUI's sink replaced while other threads copy it, and the
// smart-card loading message shown and hidden while the tile lays itself out and LogonUI reads its
// fields, the fields reset while LogonUI reads every kind of them, and the tile's user replaced
// while other threads read it. Also run under ThreadSanitizer.
#include <gtest/gtest.h>

#include <atomic>
#include <cstddef>
#include <string>
#include <thread>
#include <vector>

#include "com/module_references.h"
#include "identity/windows_user/windows_user.h"
#include "platform/ole32.h"
#include "platform/wingdi.h"
#include "tests/support/corp_machine.h"
#include "tests/support/fake_sinks.h"
#include "tests/support/simulated_machine.h"
#include "tests/tiles/test_tile.h"
#include "tiles/field_descriptors.h"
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

// A reset (SetSelected of the "Other user" tile, the end of an attempt, the change-password
// tile's restart) returns the fields to their first state while LogonUI reads them on another of
// its threads: every kind of field read stays whole, and a read sees a field's value and states
// either before the reset or after it.
TEST_F(CredentialConcurrencyTest, TheFieldsAreResetWhileLogonUIReadsEveryKindOfThem)
{
    using kestrov::FieldId;
    constexpr DWORD kStatus = toIndex(FieldId::Status);
    constexpr DWORD kPassword = toIndex(FieldId::Password);
    constexpr DWORD kTopWarning = toIndex(FieldId::TopWarning);
    constexpr DWORD kMethods = toIndex(FieldId::SecondFactorMethods);
    constexpr DWORD kDontAskAgain = toIndex(FieldId::SuggestFirstLoginDontAskAgain);
    constexpr DWORD kImage = toIndex(FieldId::Image);
    constexpr DWORD kSubmit = toIndex(FieldId::Submit);
    const std::u16string typed = u"Typed-Passw0rd";
    const auto tile = qvtest::makeTestTile();
    qvtest::TileSinkSession session(*tile);
    ASSERT_EQ(tile->Advise(&session.sink()), S_OK);
    std::atomic<int> ready{0};
    std::atomic<bool> done{false};
    const auto startTogether = [&] {
        ++ready;
        while (ready.load() < 2) std::this_thread::yield();
    };
    // LogonUI's thread fills a field of every kind and resets the tile, again and again...
    std::thread resetting([&] {
        startTogether();
        for (int i = 0; i < kLayoutRounds; ++i) {
            EXPECT_EQ(tile->_showMessageScreenView("Please wait", u""), S_OK);
            EXPECT_EQ(tile->SetStringValue(kPassword, reinterpret_cast<LPCWSTR>(typed.c_str())),
                      S_OK);
            EXPECT_EQ(tile->_showFieldMessage(kTopWarning, 108, u""), S_OK);
            EXPECT_EQ(tile->_appendFieldComboBoxItem(kMethods, u"SMS"), S_OK);
            EXPECT_EQ(tile->SetCheckboxValueInternal(kDontAskAgain, TRUE, u"Don't ask again."),
                      S_OK);
            EXPECT_EQ(tile->setFieldState(kPassword, CPFS_DISPLAY_IN_SELECTED_TILE,
                                          CPFIS_FOCUSED, true),
                      S_OK);
            EXPECT_EQ(tile->initializeUI(true), S_OK);
        }
        done.store(true);
    });
    // ...while another of its threads reads every kind of field.
    std::thread reading([&] {
        startTogether();
        std::size_t reads = 0;
        while (!done.load() || reads == 0) {
            for (DWORD id = 0; id < kestrov::FIELD_COUNT; ++id) {
                CREDENTIAL_PROVIDER_FIELD_STATE state{};
                CREDENTIAL_PROVIDER_FIELD_INTERACTIVE_STATE interactive{};
                EXPECT_EQ(tile->GetFieldState(id, &state, &interactive), S_OK);
                // The pair one setter or one reset left.
                if (id == kPassword && state == CPFS_HIDDEN) {
                    EXPECT_EQ(interactive, CPFIS_NONE);
                }
                CREDENTIAL_PROVIDER_CREDENTIAL_FIELD_OPTIONS options{};
                EXPECT_EQ(tile->GetFieldOptions(id, &options), S_OK);
                switch (kestrov::FIELD_DESCRIPTORS[id].cpft) {
                case CPFT_COMBOBOX: {
                    DWORD count = 0;
                    DWORD selected = 0;
                    EXPECT_EQ(tile->GetComboBoxValueCount(id, &count, &selected), S_OK);
                    PWSTR item = nullptr;
                    // The list may have been emptied since it was counted: an error, no value.
                    if (count > 0 && tile->GetComboBoxValueAt(id, 0, &item) == S_OK) {
                        EXPECT_EQ(std::u16string(reinterpret_cast<const char16_t*>(item)),
                                  u"SMS");
                        CoTaskMemFree(item);
                    }
                    break;
                }
                case CPFT_CHECKBOX: {
                    BOOL checked = FALSE;
                    PWSTR label = nullptr;
                    ASSERT_EQ(tile->GetCheckboxValue(id, &checked, &label), S_OK);
                    const std::u16string text(reinterpret_cast<const char16_t*>(label));
                    CoTaskMemFree(label);
                    // The label with its own check mark.
                    EXPECT_EQ(text.empty(), checked == FALSE) << "checked " << checked;
                    break;
                }
                case CPFT_TILE_IMAGE: {
                    HBITMAP bitmap = nullptr;
                    if (tile->GetBitmapValue(id, &bitmap) == S_OK) DeleteObject(bitmap);
                    break;
                }
                case CPFT_SUBMIT_BUTTON: {
                    DWORD adjacent = 0;
                    EXPECT_EQ(tile->GetSubmitButtonValue(id, &adjacent), S_OK);
                    break;
                }
                default: {
                    PWSTR text = nullptr;
                    ASSERT_EQ(tile->GetStringValue(id, &text), S_OK) << "field " << id;
                    const std::u16string value(reinterpret_cast<const char16_t*>(text));
                    CoTaskMemFree(text);
                    if (id == kPassword) {
                        EXPECT_TRUE(value.empty() || value == typed);
                    }
                    break;
                }
                }
            }
            ++reads;
        }
    });
    resetting.join();
    reading.join();
    // The last reset left every field as a new tile has it, but the layout's and the Title.
    for (DWORD id = 0; id < kestrov::FIELD_COUNT; ++id) {
        if (id == toIndex(FieldId::Title) || id == kImage || id == kStatus || id == kSubmit)
            continue;
        SCOPED_TRACE(id);
        EXPECT_EQ(tile->field(id).state, CPFS_HIDDEN);
        EXPECT_EQ(tile->field(id).interactiveState, CPFIS_NONE);
    }
    EXPECT_EQ(tile->field(kPassword).GetSize(), 0u);
    EXPECT_EQ(tile->field(kMethods).GetSize(), 0u);
    EXPECT_EQ(tile->field(kTopWarning).GetSize(), 0u);
    EXPECT_EQ(tile->field(kDontAskAgain).GetSize(), 0u);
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
