// MultiByteToWideChar / WideCharToMultiByte for UTF-8, as Windows behaves with flags 0 and with
// the strict flags.
#include <gtest/gtest.h>

#include <string>

#include "platform/kernel32.h"
#include "platform/sim/machine.h"

namespace {

// Checks UTF-8 to UTF-16 conversion and back through two helpers that follow the Win32 two-call
// pattern: a first call without a buffer returns the length, and a second fills a string of
// exactly that size and must report the same count. Explicit lengths are passed, so results carry
// no terminator. A refused conversion yields an empty string. The strict-flag and buffer tests
// call the API directly, because they look at the return value and the last error.
std::u16string multiByteToWide(const std::string& bytes, DWORD flags = 0)
{
    const int n = MultiByteToWideChar(CP_UTF8, flags, bytes.data(), static_cast<int>(bytes.size()),
                                      nullptr, 0);
    std::u16string out(static_cast<std::size_t>(n), u'\0');
    if (n > 0) {
        EXPECT_EQ(MultiByteToWideChar(CP_UTF8, flags, bytes.data(), static_cast<int>(bytes.size()),
                                      out.data(), n),
                  n);
    }
    return out;
}

std::string wideToMultiByte(const std::u16string& wide, DWORD flags = 0)
{
    const int n = WideCharToMultiByte(CP_UTF8, flags, wide.data(), static_cast<int>(wide.size()),
                                      nullptr, 0, nullptr, nullptr);
    std::string out(static_cast<std::size_t>(n), '\0');
    if (n > 0) {
        EXPECT_EQ(WideCharToMultiByte(CP_UTF8, flags, wide.data(), static_cast<int>(wide.size()),
                                      out.data(), n, nullptr, nullptr),
                  n);
    }
    return out;
}

TEST(TextConversion, Utf8ToUtf16ReplacesInvalidSequences)
{
    // The number of U+FFFD depends on where a sequence stops being possible. E2 82 could still
    // begin a character, so both bytes become one replacement and x survives. A0 can't follow ED,
    // nor 90 follow F4, so there each byte is replaced separately: three and four replacements.
    const struct {
        std::string in;
        std::u16string out;
    } cases[] = {
        {"abc", u"abc"},
        {"\xC3\xA9", u"\u00E9"},
        {"\xF0\x9F\x98\x80", u"\U0001F600"},
        {"\xFF", u"\uFFFD"},
        {"a\xC3", u"a\uFFFD"},                  // truncated sequence
        {"\xC0\xAF", u"\uFFFD\uFFFD"},          // overlong form: two invalid bytes
        {"\xED\xA0\x80", u"\uFFFD\uFFFD\uFFFD"},  // an encoded surrogate
        {"\xE2\x82x", u"\uFFFDx"},               // maximal subpart, then the next character
        {"\xF4\x90\x80\x80", u"\uFFFD\uFFFD\uFFFD\uFFFD"},  // above U+10FFFF
    };
    for (const auto& c : cases) EXPECT_EQ(multiByteToWide(c.in), c.out) << c.in;
}

TEST(TextConversion, Utf16ToUtf8ReplacesUnpairedSurrogates)
{
    EXPECT_EQ(wideToMultiByte(u"\u00E9\U0001F600"), "\xC3\xA9\xF0\x9F\x98\x80");
    EXPECT_EQ(wideToMultiByte(std::u16string(1, char16_t(0xD800))), "\xEF\xBF\xBD");
    // The expected literal is split because a hex escape takes in every hex digit after it, so an
    // a written directly behind \xBD would become part of the escape.
    EXPECT_EQ(wideToMultiByte(std::u16string{char16_t(0xDC00), u'a'}), "\xEF\xBF\xBD" "a");
}

TEST(TextConversion, StrictFlagsRefuseMalformedInput)
{
    SetLastError(0);
    EXPECT_EQ(MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, "\xFF", 1, nullptr, 0), 0);
    EXPECT_EQ(GetLastError(), ERROR_NO_UNICODE_TRANSLATION);
    // The array has no terminator, so the calls must pass the length 1 and not -1.
    const char16_t lone[] = {0xD800};
    EXPECT_EQ(WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, lone, 1, nullptr, 0, nullptr,
                                  nullptr),
              0);
    EXPECT_EQ(GetLastError(), ERROR_NO_UNICODE_TRANSLATION);
}

TEST(TextConversion, CountsAndBuffers)
{
    // -1 converts up to and including the terminator.
    EXPECT_EQ(MultiByteToWideChar(CP_UTF8, 0, "ab", -1, nullptr, 0), 3);
    // A count of 0 fails, as on Windows.
    SetLastError(0);
    EXPECT_EQ(MultiByteToWideChar(CP_UTF8, 0, "ab", 0, nullptr, 0), 0);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
    // A buffer that is too small.
    char16_t small[1];
    // Two code units are needed and one fits, so the answer is 0 and not a partial count.
    EXPECT_EQ(MultiByteToWideChar(CP_UTF8, 0, "ab", 2, small, 1), 0);
    EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
    // UTF-8 takes no default character.
    BOOL usedDefault = FALSE;
    EXPECT_EQ(WideCharToMultiByte(CP_UTF8, 0, u"a", 1, nullptr, 0, nullptr, &usedDefault), 0);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
}

}  // namespace
