// MultiByteToWideChar and WideCharToMultiByte for UTF-8, with Windows' replacement rules.
#include <string>

#include "platform/kernel32.h"
#include "platform/sim/machine.h"
#include "platform/sim/utf8.h"
#include "platform/text.h"

namespace {

// Takes the place of malformed input when a conversion is not strict. It lies below 0x10000, so it
// becomes one UTF-16 unit, or the three bytes EF BF BD in UTF-8.
constexpr char32_t kReplacement = 0xFFFD;

// Decodes one code point at s[i]; invalid input yields U+FFFD and consumes the maximal subpart
// of the ill-formed sequence (at least one byte). Sets `valid` to false for invalid input.
char32_t decodeUtf8(const unsigned char* s, std::size_t n, std::size_t& i, bool& valid)
{
    // Read without a bounds check, so the caller must pass i < n; the loop condition in decodeAll
    // keeps that rule.
    const unsigned char b0 = s[i];
    valid = true;
    if (b0 < 0x80) {
        ++i;
        return b0;
    }
    int length = 0;
    char32_t cp = 0;
    unsigned char lo = 0x80, hi = 0xBF;  // allowed range of the second byte
    if (b0 >= 0xC2 && b0 <= 0xDF) {
        length = 2;
        cp = b0 & 0x1F;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
        length = 3;
        cp = b0 & 0x0F;
        if (b0 == 0xE0) lo = 0xA0;  // no overlong forms
        if (b0 == 0xED) hi = 0x9F;  // no surrogates
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
        length = 4;
        cp = b0 & 0x07;
        // A smaller second byte would encode a value below 0x10000, which belongs in three bytes.
        if (b0 == 0xF0) lo = 0x90;
        if (b0 == 0xF4) hi = 0x8F;  // nothing above U+10FFFF
    } else {
        // Bytes 80 to BF only continue a sequence, C0 and C1 could only start overlong forms, and
        // F5 to FF would exceed U+10FFFF. One byte is consumed, so decoding still moves forward.
        ++i;
        valid = false;
        return kReplacement;
    }
    std::size_t j = i + 1;
    for (int k = 1; k < length; ++k, ++j) {
        // The narrowed range applies to the second byte alone; later bytes take the full 80 to BF.
        const unsigned char lower = (k == 1) ? lo : 0x80;
        const unsigned char upper = (k == 1) ? hi : 0xBF;
        if (j >= n || s[j] < lower || s[j] > upper) {
            // Stops at the offending byte without consuming it, so it is decoded afresh as a
            // possible start. E2 82 41 gives one U+FFFD and then 'A', while E0 80 80 gives three
            // U+FFFD, because 80 is already out of range after E0.
            i = j;
            valid = false;
            return kReplacement;
        }
        // Each continuation byte adds six bits. For E2 82 AC, cp goes from 0x02 to 0x82 to 0x20AC.
        cp = (cp << 6) | (s[j] & 0x3F);
    }
    i = j;
    return cp;
}

// CP_ACP is accepted as another name for UTF-8, so both code pages give the same results.
bool supportedCodePage(UINT codePage) { return codePage == CP_UTF8 || codePage == CP_ACP; }

// Decodes UTF-8; false when `strict` and the input is malformed.
bool decodeAll(const unsigned char* bytes, std::size_t n, bool strict, std::u16string& out)
{
    // The loop has no step of its own: decodeUtf8 advances i by at least one byte on every call,
    // which is what makes it end.
    for (std::size_t i = 0; i < n;) {
        bool valid = true;
        const char32_t cp = decodeUtf8(bytes, n, i, valid);
        // Units decoded before the error stay in `out`, so a caller that gets false must not take
        // it for a full result.
        if (!valid && strict) return false;
        if (cp >= 0x10000) {
            // Splits the 20 bits above 0x10000 into two halves of ten. U+1F600 leaves 0xF600,
            // which gives D83D and DE00.
            out.push_back(static_cast<char16_t>(0xD800 + ((cp - 0x10000) >> 10)));
            out.push_back(static_cast<char16_t>(0xDC00 + ((cp - 0x10000) & 0x3FF)));
        } else {
            out.push_back(static_cast<char16_t>(cp));
        }
    }
    return true;
}

// Encodes UTF-16 as UTF-8; false when `strict` and a surrogate is unpaired.
bool encodeAll(const WCHAR* wide, std::size_t n, bool strict, std::string& out)
{
    for (std::size_t i = 0; i < n; ++i) {
        char32_t cp = wide[i];
        // The i + 1 < n test comes before the next unit is read, so a high surrogate at the end of
        // the input falls through to the unpaired case.
        if (cp >= 0xD800 && cp <= 0xDBFF && i + 1 < n && wide[i + 1] >= 0xDC00 &&
            wide[i + 1] <= 0xDFFF) {
            // Reverses the split made in decodeAll: D83D DE00 gives 0x10000 + 0xF400 + 0x200 =
            // 0x1F600. The extra ++i then skips the low half, which would otherwise count as
            // unpaired.
            cp = 0x10000 + ((cp - 0xD800) << 10) + (wide[i + 1] - 0xDC00);
            ++i;
        } else if (cp >= 0xD800 && cp <= 0xDFFF) {
            if (strict) return false;
            cp = kReplacement;
        }
        if (cp < 0x80) {
            out.push_back(static_cast<char>(cp));
        } else if (cp < 0x800) {
            out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
            out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
        } else if (cp < 0x10000) {
            out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
            out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
        } else {
            // U+1F600 becomes F0 9F 98 80: three bits in the lead byte, then six in each of the
            // others.
            out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
            out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
        }
    }
    return true;
}

// Copies a converted result out as the Windows functions do: the needed size when `capacity`
// is 0, else the result if it fits.
template <typename Text, typename Unit>
int deliver(const Text& result, Unit* target, int capacity)
{
    // Both callers return the size as an int, so a larger result could not be reported correctly.
    if (result.size() > 0x7FFFFFFF) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    // Comes before any use of `target`, which may be null when only the size is asked for.
    if (capacity == 0) return static_cast<int>(result.size());
    // A result that does not fit is refused whole; nothing is cut off or partly written.
    if (result.size() > static_cast<std::size_t>(capacity)) {
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return 0;
    }
    // No terminator is added here. The output has one only if the input count covered it.
    result.copy(target, result.size());
    return static_cast<int>(result.size());
}

}  // namespace

extern "C" int MultiByteToWideChar(UINT codePage, DWORD flags, const char* multiByte,
                                   int multiByteCount, WCHAR* wide, int wideCount)
{
    // A failure set up by a test is taken before the arguments are checked, so it decides the
    // error even when they are invalid too.
    if (auto error = qvsim::takeFailure("MultiByteToWideChar")) {
        SetLastError(*error);
        return 0;
    }
    // Of the negative counts only -1 is accepted. A null target is allowed only with a wideCount
    // of 0, the size query.
    if (!supportedCodePage(codePage) || multiByte == nullptr || multiByteCount == 0 ||
        multiByteCount < -1 || wideCount < 0 || (wideCount > 0 && wide == nullptr) ||
        (flags & ~MB_ERR_INVALID_CHARS) != 0) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    // With -1 the terminator is converted and counted as well: "ab" gives 3, but 2 when the count
    // is passed as 2.
    const std::size_t n = multiByteCount == -1 ? std::char_traits<char>::length(multiByte) + 1
                                               : static_cast<std::size_t>(multiByteCount);
    std::u16string out;
    // The text is converted into a local string first, so an error halfway leaves the caller's
    // buffer untouched.
    if (!decodeAll(reinterpret_cast<const unsigned char*>(multiByte), n,
                   (flags & MB_ERR_INVALID_CHARS) != 0, out)) {
        SetLastError(ERROR_NO_UNICODE_TRANSLATION);
        return 0;
    }
    return deliver(out, wide, wideCount);
}

extern "C" int WideCharToMultiByte(UINT codePage, DWORD flags, const WCHAR* wide, int wideCount,
                                   char* multiByte, int multiByteCount, const char* defaultChar,
                                   BOOL* usedDefaultChar)
{
    if (auto error = qvsim::takeFailure("WideCharToMultiByte")) {
        SetLastError(*error);
        return 0;
    }
    // UTF-8 has no default character: Windows refuses one for this code page.
    if (!supportedCodePage(codePage) || wide == nullptr || wideCount == 0 || wideCount < -1 ||
        multiByteCount < 0 || (multiByteCount > 0 && multiByte == nullptr) ||
        defaultChar != nullptr || usedDefaultChar != nullptr ||
        (flags & ~WC_ERR_INVALID_CHARS) != 0) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    // As in MultiByteToWideChar, -1 includes the terminator in both the output and the returned
    // size.
    const std::size_t n = wideCount == -1 ? std::char_traits<char16_t>::length(wide) + 1
                                          : static_cast<std::size_t>(wideCount);
    std::string out;
    if (!encodeAll(wide, n, (flags & WC_ERR_INVALID_CHARS) != 0, out)) {
        SetLastError(ERROR_NO_UNICODE_TRANSLATION);
        return 0;
    }
    return deliver(out, multiByte, multiByteCount);
}

namespace qvplatform {

// A null text gives an empty string. Unpaired surrogates become U+FFFD instead of failing, which
// is why the result of encodeAll can be ignored.
std::string toUtf8(const WCHAR* text)
{
    std::string out;
    if (text != nullptr) encodeAll(text, std::char_traits<char16_t>::length(text), false, out);
    return out;
}

// Goes by the string's size, so embedded zero units are kept, unlike in the pointer overload,
// which stops at the first.
std::string toUtf8(const std::u16string& text)
{
    std::string out;
    encodeAll(text.data(), text.size(), false, out);
    return out;
}

std::u16string toWide(const std::string& text)
{
    std::u16string out;
    qvsim::detail::utf8ToUtf16(text, out, false);
    return out;
}

}  // namespace qvplatform

namespace qvsim::detail {

// Gives other files access to decodeAll. It appends to `out` without clearing it, and after a
// strict failure `out` still holds what was decoded before the error.
bool utf8ToUtf16(std::string_view utf8, std::u16string& out, bool strict)
{
    return decodeAll(reinterpret_cast<const unsigned char*>(utf8.data()), utf8.size(), strict, out);
}

}  // namespace qvsim::detail
