// Secure buffers wipe their contents before the memory goes back; this program replaces the
// array allocation functions to look at blocks as they are released.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <new>
#include <vector>

#include "platform/kernel32.h"
#include "platform/sim/machine.h"
#include <cstring>
#include "runtime/secure_buffer.h"
#include "runtime/text_conversion.h"

namespace {

// While set, receives every array block just before it is freed.
thread_local std::vector<std::vector<unsigned char>>* releasedBlocks = nullptr;
// Number of bytes copied from each block. The plain form of delete[] gets no size, so the test
// must state it, and it must not exceed the size of any block released while watching.
thread_local std::size_t watchedSize = 0;

// Copies the bytes while the block still belongs to the program, as reading them after free would
// be undefined. The vectors take their memory from plain operator new, not the array form, so
// recording does not call back into the functions below.
void inspect(void* block)
{
    if (releasedBlocks == nullptr || block == nullptr) return;
    const auto* bytes = static_cast<const unsigned char*>(block);
    releasedBlocks->emplace_back(bytes, bytes + watchedSize);
}

}  // namespace

void* operator new[](std::size_t size)
{
    // malloc may return null for zero bytes, which would look like a lack of memory here, so at
    // least one byte is requested.
    if (void* block = std::malloc(size != 0 ? size : 1)) return block;
    throw std::bad_alloc();
}
void operator delete[](void* block) noexcept
{
    inspect(block);
    std::free(block);
}
// The compiler may call either the sized or the plain form, so both are replaced and both record
// the block. They free with std::free to match the malloc above.
void operator delete[](void* block, std::size_t) noexcept
{
    inspect(block);
    std::free(block);
}

namespace {

// The first `size` bytes of every array block released while `body` runs.
template <typename F>
std::vector<std::vector<unsigned char>> released(std::size_t size, F body)
{
    std::vector<std::vector<unsigned char>> blocks;
    watchedSize = size;
    // Watching covers just the run of the body, so blocks released while a test prepares its data
    // do not count.
    releasedBlocks = &blocks;
    body();
    releasedBlocks = nullptr;
    return blocks;
}

bool allZero(const std::vector<unsigned char>& bytes)
{
    return std::all_of(bytes.begin(), bytes.end(), [](unsigned char b) { return b == 0; });
}

TEST(SecureBuffer, DestructionWipesTheBlock)
{
    auto* buffer = new nc::SecureBuffer("12345", 5);
    // The object itself goes through plain delete and is not recorded, so the one block seen is
    // the buffer's storage.
    const auto blocks = released(5, [&] { delete buffer; });
    ASSERT_EQ(blocks.size(), 1u);
    EXPECT_TRUE(allZero(blocks[0]));

    EXPECT_TRUE(released(1, [] { nc::SecureBuffer empty; }).empty()) << "nothing to release";
}

TEST(SecureBuffer, ResizeKeepsThePrefixAndWipesTheOldBlock)
{
    nc::SecureBuffer buffer("abcde", 5);
    const std::uint8_t* before = buffer.data();
    // Shrinking allocates a new block too instead of cutting the old one short, so the tail "de"
    // does not linger in memory. Watching 5 bytes covers the whole old text.
    const auto blocks = released(5, [&] { buffer.resize(3); });
    ASSERT_EQ(blocks.size(), 1u);
    EXPECT_TRUE(allZero(blocks[0]));
    EXPECT_EQ(buffer.size(), 3u);
    EXPECT_STREQ(buffer.c_str(), "abc");
    EXPECT_NE(buffer.data(), before);

    const std::uint8_t* same = buffer.data();
    buffer.resize(3);
    EXPECT_EQ(buffer.data(), same) << "resizing to the same size does nothing";

    buffer.resize(6);
    // The length is given on both sides because a plain C string comparison would stop at the
    // first zero and miss the three added bytes.
    EXPECT_EQ(std::string(buffer.c_str(), 6), std::string("abc\0\0\0", 6));
}

TEST(SecureBuffer, CopyAndMove)
{
    nc::SecureBuffer a("secret", 6);
    nc::SecureBuffer b = a;
    // A copy has its own storage, so wiping one buffer leaves the other intact.
    EXPECT_NE(a.data(), b.data());
    EXPECT_EQ(b.view(), "secret");
    nc::SecureBuffer c;
    c = std::move(a);
    EXPECT_EQ(c.view(), "secret");
    // The move hands the block over and leaves the source without storage and with size zero, so
    // its destructor has nothing to wipe or free.
    EXPECT_EQ(a.data(), nullptr);
    EXPECT_EQ(a.size(), 0u);
    // c still owns the block that held "secret" in a, and assigning b has to wipe those 6 bytes
    // before letting the block go.
    const auto blocks = released(6, [&] { c = b; });
    ASSERT_EQ(blocks.size(), 1u);
    EXPECT_TRUE(allZero(blocks[0])) << "the replaced contents are wiped";
}

TEST(SecureWString, EmptyStringHandsOutATerminator)
{
    nc::SecureWString empty;
    // Unlike an empty SecureBuffer, whose data is null, an empty wide string gives a pointer to a
    // terminator, so callers can pass it on without a null check.
    WCHAR* data = empty.data();
    ASSERT_NE(data, nullptr);
    EXPECT_EQ(data[0], 0);
    EXPECT_EQ(empty.length(), 0u);

    nc::SecureWString text;
    text.assign(u"pin");
    EXPECT_EQ(text.view(), u"pin");
    // "pin" takes 3 characters of 2 bytes each, so 6 bytes cover the replaced text.
    const auto blocks = released(6, [&] { text.assign(u"other"); });
    ASSERT_EQ(blocks.size(), 1u);
    EXPECT_TRUE(allZero(blocks[0]));
    EXPECT_EQ(nc::SecureWString(3, u'x').view(), u"xxx");
}

TEST(SecureWString, ResizeKeepsTheCommonPrefixZeroFillsAndWipesTheOldBlock)
{
    nc::SecureWString text(u"secret", 6);
    const WCHAR* before = text.c_str();
    // The watched size is in bytes, not characters: 6 characters are 12 bytes, leaving out the
    // terminator.
    const auto shrink = released(6 * sizeof(WCHAR), [&] { text.resize(3); });
    ASSERT_EQ(shrink.size(), 1u);
    EXPECT_TRUE(allZero(shrink[0])) << "the old block is wiped before it is freed";
    EXPECT_EQ(text.length(), 3u);
    EXPECT_EQ(text.view(), u"sec");
    EXPECT_EQ(text.c_str()[3], 0) << "NUL-terminated at the new length";
    EXPECT_NE(text.c_str(), before);

    // Growing replaces the block as well, so the 3 characters left from the shrink are wiped in
    // their turn.
    const auto grow = released(3 * sizeof(WCHAR), [&] { text.resize(7); });
    ASSERT_EQ(grow.size(), 1u);
    EXPECT_TRUE(allZero(grow[0]));
    EXPECT_EQ(text.length(), 7u);
    EXPECT_EQ(text.view(), std::u16string_view(u"sec\0\0\0\0", 7)) << "the rest is zero-filled";
    EXPECT_EQ(text.c_str()[7], 0);

    const WCHAR* same = text.c_str();
    EXPECT_TRUE(released(1, [&] { text.resize(7); }).empty());
    EXPECT_EQ(text.c_str(), same) << "resizing to the same length does nothing";

    text.resize(0);
    EXPECT_TRUE(text.empty());
    EXPECT_EQ(text.c_str()[0], 0);
}

TEST(SecureWString, ResizeOfAStringWithoutStorage)
{
    nc::SecureWString none;
    // Without earlier storage there is no old block, and the four new characters are zeros
    // followed by the terminator.
    EXPECT_TRUE(released(1, [&] { none.resize(4); }).empty()) << "nothing to release";
    EXPECT_EQ(none.view(), std::u16string_view(u"\0\0\0\0", 4));
    EXPECT_EQ(none.c_str()[4], 0);

    nc::SecureWString zero;
    zero.resize(0);
    EXPECT_TRUE(zero.empty());
    ASSERT_NE(zero.data(), nullptr);
    EXPECT_EQ(zero.data()[0], 0);
}

TEST(TextConversion, Conversions)
{
    EXPECT_EQ(nc::utf8ToWide("\xC3\xA9", 2), u"\u00E9");
    // A byte that cannot occur in UTF-8 becomes the replacement character instead of failing the
    // conversion.
    EXPECT_EQ(nc::utf8ToWide("\xFF", 1), u"\uFFFD");
    EXPECT_EQ(nc::utf8ToWide(nullptr, 3), u"");
    EXPECT_EQ(nc::utf8ToWide("abc", 0), u"");
    EXPECT_EQ(nc::wideToUtf8(u"\u00E9"), "\xC3\xA9");
    // A surrogate without its partner has no UTF-8 form. The three expected bytes are U+FFFD.
    EXPECT_EQ(nc::wideToUtf8(std::u16string(1, char16_t(0xD800))), "\xEF\xBF\xBD");

    EXPECT_EQ(nc::utf8ToWideSecure("p\xC3\xA9", 3).view(), u"p\u00E9");
    EXPECT_EQ(nc::wideToUtf8Secure(u"p\u00E9", 2).view(), "p\xC3\xA9");
    const nc::SecureBuffer none = nc::wideToUtf8Secure(nullptr, 4);
    EXPECT_EQ(none.data(), nullptr);
    EXPECT_EQ(nc::wideToUtf8Secure(u"x", 0).data(), nullptr);
    EXPECT_TRUE(nc::utf8ToWideSecure(nullptr, 1).empty());
}

TEST(TextConversion, FailedConversionGivesAnEmptyResult)
{
    // The size probe succeeds, the conversion itself fails.
    qvsim::injectFailure("WideCharToMultiByte", ERROR_INVALID_PARAMETER, 1, 1);
    // The output block is allocated after the probe and may be partly filled when the conversion
    // fails, so it has to be wiped although the caller gets nothing. The 4 bytes match the size of
    // the converted "abcd".
    const auto blocks = released(4, [] {
        const nc::SecureBuffer result = nc::wideToUtf8Secure(u"abcd", 4);
        EXPECT_EQ(result.data(), nullptr);
    });
    ASSERT_EQ(blocks.size(), 1u) << "the output block is released";
    EXPECT_TRUE(allZero(blocks[0]));
    qvsim::injectFailure("MultiByteToWideChar", ERROR_INVALID_PARAMETER, 1, 1);
    EXPECT_TRUE(nc::utf8ToWideSecure("abcd", 4).empty());
    // This test has no fixture to clean up, so it clears the injected failures itself.
    qvsim::reset();
}

TEST(RandomWString, CountAndRange)
{
    // Both bounds are inclusive: 33 is '!' and 126 is '~'. The call with 48 twice therefore has
    // one possible character, '0'.
    const nc::SecureWString password = nc::randomWString(25, 33, 126);
    ASSERT_EQ(password.length(), 25u);
    for (WCHAR c : password.view()) {
        EXPECT_GE(c, u'!');
        EXPECT_LE(c, u'~');
    }
    EXPECT_TRUE(nc::randomWString(0, 33, 126).empty());
    EXPECT_EQ(nc::randomWString(4, 48, 48).view(), u"0000");
    // With 94 possible characters in 25 places, two equal results by chance are practically
    // excluded.
    EXPECT_NE(nc::randomWString(25, 33, 126).view(), nc::randomWString(25, 33, 126).view());
}

TEST(WipingGuards, ClearTheirBuffers)
{
    auto* block = static_cast<BYTE*>(LocalAlloc(LMEM_FIXED, 4));
    std::memcpy(block, "abcd", 4);
    DWORD size = 4;
    {
        // The guard gets the addresses of both variables, so on leaving the block it can also
        // reset the caller's pointer and size and no stale pointer remains.
        nc::win::LocalFreeGuard guard(&block, &size);
    }
    EXPECT_EQ(block, nullptr);
    EXPECT_EQ(size, 0u);

    char secret[] = "abcd";
    void* pointer = secret;
    {
        nc::SecureZeroGuard guard(&pointer, 4);
        guard.release();
        secret[0] = 'z';  // released once: the destructor does not wipe again
    }
    // The three zeros show that release itself wiped the text, and the surviving 'z' that the
    // destructor left it alone.
    EXPECT_EQ(std::string(secret, 4), std::string("z\0\0\0", 4));

    char16_t password[] = u"pw";
    {
        // The length counts characters, not bytes: 2 covers both letters of the password.
        nc::WideZeroGuard guard(password, 2);
    }
    EXPECT_EQ(password[0], 0);
    EXPECT_EQ(password[1], 0);
}

}  // namespace
