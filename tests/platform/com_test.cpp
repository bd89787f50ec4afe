// COM task memory with its fault reports, SHStrDupW, bitmaps, and the byte layout of the
// credential-provider records.
#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "platform/credentialprovider.h"
#include "platform/kernel32.h"
#include "platform/ole32.h"
#include "platform/shlwapi.h"
#include "platform/sim/memory.h"
#include "platform/sim/machine.h"
#include "platform/wingdi.h"
#include "tests/support/cotaskmem_check.h"

namespace {

// Every test gives back what it took.
class ComMemory : public ::testing::Test {
protected:
    // The machine is reset first, so the check begins with no faults left by an earlier test.
    void SetUp() override
    {
        qvsim::reset();
        check_.emplace();
        start_ = check_->start();
    }
    // Ending the check is what reports leaked blocks and recorded faults. It has to come before
    // the machine's reset, which clears the fault list.
    void TearDown() override
    {
        check_.reset();
        qvsim::reset();
    }

    // Optional so that the check's life runs from SetUp to TearDown, between the two resets,
    // instead of matching the fixture object's life.
    std::optional<qvtest::CoTaskMemCheck> check_;
    // The allocation serial at which the test began. Passed to the list and report functions, it
    // limits them to the test's own blocks.
    std::uint64_t start_ = 0;
};

// The check tests of COM objects end with: a block left live and a free of a foreign pointer
// make it fail, with the report of the block.
TEST(CoTaskMemCheck, ReportsLiveBlocksAndFaultsAtTheEndOfItsScope)
{
    // Kept outside the inner scope so that the block can still be freed after the check has
    // complained about it.
    void* leaked = nullptr;
    int foreign = 0;
    ::testing::TestPartResultArray failures;
    {
        ::testing::ScopedFakeTestPartResultReporter reporter(
            ::testing::ScopedFakeTestPartResultReporter::INTERCEPT_ONLY_CURRENT_THREAD, &failures);
        // Declared after the reporter and so destroyed before it: the failures raised by the
        // check's destructor are still intercepted and land in `failures` instead of failing this
        // test.
        const qvtest::CoTaskMemCheck check;
        leaked = CoTaskMemAlloc(24);
        CoTaskMemFree(&foreign);
    }
    // One failure is for the live block and one for the foreign free. The block's report comes
    // first.
    ASSERT_EQ(failures.size(), 2);
    EXPECT_NE(std::string(failures.GetTestPartResult(0).message()).find("1 live CoTaskMem block:"),
              std::string::npos)
        << failures.GetTestPartResult(0).message();
    EXPECT_NE(std::string(failures.GetTestPartResult(0).message()).find("(24 bytes)"),
              std::string::npos);
    // Removes the leaked block and the recorded fault, so the second scope starts with neither.
    CoTaskMemFree(leaked);
    qvsim::clearCoTaskMemFaults();
    {
        // No reporter intercepts here, so a complaint from this check would fail the test itself.
        const qvtest::CoTaskMemCheck clean;  // passes
        CoTaskMemFree(CoTaskMemAlloc(1));
    }
}

TEST(CredentialProviderLayout, RecordsHaveTheWindowsX64Layout)
{
    EXPECT_EQ(sizeof(WCHAR), 2u);
    EXPECT_EQ(sizeof(DWORD), 4u);

    using Serialization = CREDENTIAL_PROVIDER_CREDENTIAL_SERIALIZATION;
    // The fields follow each other without padding, because a GUID needs only 4-byte alignment: 4
    // + 16 + 4 puts the pointer at 24, and its 8 bytes end the record at 32.
    EXPECT_EQ(sizeof(Serialization), 32u);
    EXPECT_EQ(offsetof(Serialization, ulAuthenticationPackage), 0u);
    EXPECT_EQ(offsetof(Serialization, clsidCredentialProvider), 4u);
    EXPECT_EQ(offsetof(Serialization, cbSerialization), 20u);
    EXPECT_EQ(offsetof(Serialization, rgbSerialization), 24u);

    using Descriptor = CREDENTIAL_PROVIDER_FIELD_DESCRIPTOR;
    // 4 + 4 + 8 + 16 = 32, again with no padding: the two 4-byte fields leave the label pointer
    // aligned at 8.
    EXPECT_EQ(sizeof(Descriptor), 32u);
    EXPECT_EQ(offsetof(Descriptor, dwFieldID), 0u);
    EXPECT_EQ(offsetof(Descriptor, cpft), 4u);
    EXPECT_EQ(offsetof(Descriptor, pszLabel), 8u);
    EXPECT_EQ(offsetof(Descriptor, guidFieldType), 16u);

    // A PROPERTYKEY is a 16-byte GUID and a 4-byte id. In BITMAP four LONGs and two WORDs end at
    // 20, and 4 bytes of padding bring the pointer to 24.
    EXPECT_EQ(sizeof(PROPERTYKEY), 20u);
    EXPECT_EQ(sizeof(BITMAP), 32u);
    EXPECT_EQ(offsetof(BITMAP, bmBits), 24u);
}

TEST(CredentialProviderLayout, InterfaceIdsAreDistinct)
{
    const IID* ids[] = {&IID_IUnknown,
                        &IID_IClassFactory,
                        &IID_IClassFactory2,
                        &IID_ICredentialProvider,
                        &IID_ICredentialProviderFilter,
                        &IID_ICredentialProviderSetUserArray,
                        &IID_ICredentialProviderUserArray,
                        &IID_ICredentialProviderUser,
                        &IID_ICredentialProviderCredential,
                        &IID_ICredentialProviderCredential2,
                        &IID_IConnectableCredentialProviderCredential,
                        &IID_ICredentialProviderCredentialWithFieldOptions,
                        &IID_ICredentialProviderEvents,
                        &IID_ICredentialProviderCredentialEvents,
                        &IID_ICredentialProviderCredentialEvents2,
                        &IID_IQueryContinue,
                        &IID_IQueryContinueWithStatus};
    // Compares each pair once, 17 * 16 / 2 = 136 pairs. Two equal ids would make a QueryInterface
    // that compares them answer for the wrong interface.
    for (std::size_t i = 0; i < std::size(ids); ++i)
        for (std::size_t j = i + 1; j < std::size(ids); ++j)
            EXPECT_FALSE(IsEqualIID(*ids[i], *ids[j])) << i << " and " << j;
    // Distinct ids could still be wrong ones, so IUnknown is also pinned to its well-known value.
    EXPECT_TRUE(IsEqualGUID(IID_IUnknown, IID{0, 0, 0, {0xC0, 0, 0, 0, 0, 0, 0, 0x46}}));
}

TEST_F(ComMemory, BlocksAreListedUntilFreed)
{
    void* first = CoTaskMemAlloc(16);
    // A request for zero bytes still gives a non-null block that is listed and has to be freed.
    void* second = CoTaskMemAlloc(0);
    ASSERT_NE(first, nullptr);
    ASSERT_NE(second, nullptr);

    const auto blocks = qvsim::liveCoTaskMemBlockList(start_);
    ASSERT_EQ(blocks.size(), 2u);
    EXPECT_EQ(blocks[0].address, first);
    EXPECT_EQ(blocks[0].size, 16u);
    EXPECT_EQ(blocks[1].address, second);
    EXPECT_EQ(blocks[1].size, 0u);
    // Blocks are listed in the order they were allocated. Serials grow with each allocation, so
    // the newest block carries the current serial.
    EXPECT_LT(blocks[0].serial, blocks[1].serial);
    EXPECT_EQ(blocks[1].serial, qvsim::coTaskMemSerial());

    const std::string report = qvsim::coTaskMemReport(start_);
    // rfind with position 0 can match only at the start, so this tests a prefix.
    EXPECT_EQ(report.rfind("2 live CoTaskMem blocks:", 0), 0u) << report;
    EXPECT_NE(report.find("(16 bytes)"), std::string::npos) << report;

    CoTaskMemFree(first);
    CoTaskMemFree(second);
    EXPECT_EQ(qvsim::coTaskMemReport(start_), "no live CoTaskMem blocks");
    EXPECT_TRUE(qvsim::coTaskMemFaults().empty());
}

TEST_F(ComMemory, FreesThatMatchNoLiveBlockAreReportedAndFreeNothing)
{
    void* block = CoTaskMemAlloc(8);
    CoTaskMemFree(block);
    CoTaskMemFree(block);  // twice

    // Comes from malloc. If CoTaskMemFree passed it on to the allocator, the std::free below would
    // free it a second time.
    void* foreign = std::malloc(8);
    CoTaskMemFree(foreign);  // never handed out: must not reach the allocator
    int onStack = 0;
    CoTaskMemFree(&onStack);
    CoTaskMemFree(nullptr);  // accepted, no report

    // One fault per bad free, in the order of the calls. The free of null adds none, which leaves
    // three.
    const auto faults = qvsim::coTaskMemFaults();
    ASSERT_EQ(faults.size(), 3u);
    EXPECT_EQ(faults[0].fault, qvsim::CoTaskMemFault::DoubleFree);
    EXPECT_EQ(faults[0].address, block);
    EXPECT_EQ(faults[1].fault, qvsim::CoTaskMemFault::ForeignPointer);
    EXPECT_EQ(faults[1].address, foreign);
    EXPECT_EQ(faults[2].fault, qvsim::CoTaskMemFault::ForeignPointer);
    std::free(foreign);  // still ours

    // The reset also keeps these deliberate faults from reaching the fixture's check, which would
    // otherwise fail in TearDown.
    qvsim::reset();
    EXPECT_TRUE(qvsim::coTaskMemFaults().empty());
}

TEST_F(ComMemory, AllocationFailureCanBeInjected)
{
    // The injected failure is used up by one call: the first allocation gives null and the next
    // one succeeds.
    qvsim::injectFailure("CoTaskMemAlloc", 0);
    EXPECT_EQ(CoTaskMemAlloc(4), nullptr);
    void* block = CoTaskMemAlloc(4);
    EXPECT_NE(block, nullptr);
    CoTaskMemFree(block);
}

TEST_F(ComMemory, StrDupCopiesIntoTaskMemory)
{
    LPWSTR copy = nullptr;
    ASSERT_EQ(SHStrDupW(u"Caf\u00e9", &copy), S_OK);
    EXPECT_EQ(std::u16string(copy), u"Caf\u00e9");
    ASSERT_EQ(qvsim::liveCoTaskMemBlockList(start_).size(), 1u);
    // Four characters and the terminator, two bytes each: 5 * 2 = 10.
    EXPECT_EQ(qvsim::liveCoTaskMemBlockList(start_)[0].size, 10u);
    CoTaskMemFree(copy);

    // An empty text still gets a block of its own, holding just the terminator, so the caller has
    // something to free.
    ASSERT_EQ(SHStrDupW(u"", &copy), S_OK);
    ASSERT_NE(copy, nullptr);
    EXPECT_EQ(copy[0], u'\0');
    CoTaskMemFree(copy);
}

TEST_F(ComMemory, StrDupFailures)
{
    EXPECT_EQ(SHStrDupW(u"x", nullptr), E_INVALIDARG);

    struct Case {
        const char* name;
        const WCHAR* source;
        const char* inject;  // the function made to fail, or null
        HRESULT expected;
    };
    const Case cases[] = {
        {"null source", nullptr, nullptr, E_INVALIDARG},
        {"allocation fails", u"x", "CoTaskMemAlloc", E_OUTOFMEMORY},
        {"injected result", u"x", "SHStrDupW", E_ACCESSDENIED},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Both injections carry E_ACCESSDENIED. It comes back only when SHStrDupW itself is made
        // to fail; a failed allocation inside it turns into E_OUTOFMEMORY whatever code was
        // injected.
        if (c.inject != nullptr)
            qvsim::injectFailure(c.inject, static_cast<std::uint32_t>(E_ACCESSDENIED));
        // A non-null start value, so that the null found afterwards proves the function clears the
        // output on failure.
        LPWSTR copy = reinterpret_cast<LPWSTR>(0x1);
        EXPECT_EQ(SHStrDupW(c.source, &copy), c.expected);
        EXPECT_EQ(copy, nullptr);
    }
}

TEST(Bitmaps, CarryTheirSizeAndPixels)
{
    qvsim::reset();
    const std::size_t before = qvsim::liveBitmaps();
    // Three by two pixels of four bytes, 24 bytes numbered 0 to 23, so that a shifted or swapped
    // byte shows in the comparison.
    std::vector<BYTE> pixels(3 * 2 * 4);
    for (std::size_t i = 0; i < pixels.size(); ++i) pixels[i] = static_cast<BYTE>(i);
    HBITMAP bitmap = CreateBitmap(3, 2, 1, 32, pixels.data());
    ASSERT_NE(bitmap, nullptr);
    EXPECT_EQ(qvsim::liveBitmaps(), before + 1);

    // Without a buffer the call answers with the size it needs. A buffer one byte too small, as in
    // the second call below, gives 0.
    EXPECT_EQ(GetObjectW(bitmap, 0, nullptr), static_cast<int>(sizeof(BITMAP)));
    BITMAP info{};
    EXPECT_EQ(GetObjectW(bitmap, sizeof info - 1, &info), 0);
    ASSERT_EQ(GetObjectW(bitmap, sizeof info, &info), static_cast<int>(sizeof(BITMAP)));
    EXPECT_EQ(info.bmWidth, 3);
    EXPECT_EQ(info.bmHeight, 2);
    // One row is 3 pixels * 4 bytes = 12 bytes.
    EXPECT_EQ(info.bmWidthBytes, 12);
    EXPECT_EQ(info.bmPlanes, 1);
    EXPECT_EQ(info.bmBitsPixel, 32);

    // Four bytes larger than the pixels: the call has to return 24, not 28, and leave the last
    // byte at 0xEE.
    std::vector<BYTE> read(pixels.size() + 4, 0xEE);
    EXPECT_EQ(GetBitmapBits(bitmap, static_cast<LONG>(read.size()), read.data()),
              static_cast<LONG>(pixels.size()));
    EXPECT_TRUE(std::equal(pixels.begin(), pixels.end(), read.begin()));
    EXPECT_EQ(read.back(), 0xEE);

    EXPECT_TRUE(DeleteObject(bitmap));
    // The handle died with the first delete, so deleting it again fails and the live count drops
    // by one, not two.
    EXPECT_FALSE(DeleteObject(bitmap));
    EXPECT_EQ(GetObjectW(bitmap, sizeof info, &info), 0);
    EXPECT_EQ(qvsim::liveBitmaps(), before);
}

TEST(Bitmaps, OnlyThirtyTwoBitBitmapsOfAPositiveSize)
{
    struct Case {
        int width, height;
        UINT planes, bits;
    };
    // Each case breaks one rule: zero width, negative height, two planes, 24 bits per pixel, and a
    // width of 32768.
    for (const Case& c : {Case{0, 1, 1, 32}, Case{1, -1, 1, 32}, Case{1, 1, 2, 32},
                          Case{1, 1, 1, 24}, Case{1 << 15, 1, 1, 32}}) {
        SCOPED_TRACE(std::to_string(c.width) + "x" + std::to_string(c.height));
        // Clears the thread's last error, so the code checked below comes from this call and not
        // from the previous case.
        SetLastError(0);
        EXPECT_EQ(CreateBitmap(c.width, c.height, c.planes, c.bits, nullptr), nullptr);
        EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
    }
}

}  // namespace
