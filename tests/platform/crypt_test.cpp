// The crypto library's certificate functions: the export of the ROOT store, the base64
// conversions, the chain engine with the SSL policy, injected failures and release accounting.
#include <gtest/gtest.h>
#include <openssl/bio.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <iterator>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/kernel32.h"
#include "platform/sim/crypt.h"
#include "platform/sim/machine.h"
#include "platform/wincrypt.h"
#include "tests/platform/crypt_check.h"
#include "tests/support/test_pki.h"

namespace {

using qvtest::checkCertificate;
using qvtest::TestCertificate;
using qvtest::TestPki;

const TestPki& pki() { return TestPki::shared(); }

// Gives each test a freshly reset machine, and fails a test that leaves a store, context or chain
// open. The count is taken before the reset in TearDown, so that the reset cannot hide a leak.
class CryptTest : public ::testing::Test {
protected:
    void SetUp() override { qvsim::reset(); }
    void TearDown() override
    {
        EXPECT_EQ(qvsim::liveCryptObjects(), qvsim::CryptObjects{});
        qvsim::reset();
    }
};

// CryptBinaryToStringA ends its lines with CR LF where OpenSSL writes LF, so the texts are
// compared without the CRs.
std::string withoutCarriageReturns(std::string text)
{
    std::erase(text, '\r');
    return text;
}

// Widens char by char, which gives the right UTF-16 for ASCII only.
std::u16string wide(const std::string& ascii) { return std::u16string(ascii.begin(), ascii.end()); }

// ---- Export of the ROOT store -------------------------------------------------------------------

struct ExportedCertificate {
    std::string name;
    std::string pem;
    std::vector<BYTE> der;
};

// Reads a system store the way the TLS code exports the ROOT store.
std::vector<ExportedCertificate> exportStore(const char16_t* storeName)
{
    std::vector<ExportedCertificate> exported;
    HCERTSTORE store = CertOpenSystemStoreW(0, storeName);
    // Throws instead of returning an empty list, because an empty store is a valid result that
    // tests expect.
    if (store == nullptr) throw std::runtime_error("CertOpenSystemStoreW failed");
    PCCERT_CONTEXT context = nullptr;
    // Each call frees the context passed in, so the body must not free it. When the loop ends with
    // null, no context is left to release.
    while ((context = CertEnumCertificatesInStore(store, context)) != nullptr) {
        ExportedCertificate certificate;
        DWORD length = 0;
        // With a null buffer the length comes back with room for the NUL; the second call then
        // reports the characters written without it.
        EXPECT_TRUE(CryptBinaryToStringA(context->pbCertEncoded, context->cbCertEncoded,
                                         CRYPT_STRING_BASE64HEADER, nullptr, &length));
        std::string pem(length, '\0');
        EXPECT_TRUE(CryptBinaryToStringA(context->pbCertEncoded, context->cbCertEncoded,
                                         CRYPT_STRING_BASE64HEADER, pem.data(), &length));
        EXPECT_EQ(length, pem.size() - 1) << "the written length leaves out the NUL";
        pem.resize(length);
        certificate.pem = pem;
        // Unlike the base64 conversion, this function counts the NUL in both calls, so the two
        // results must be equal.
        const DWORD nameLength =
            CertGetNameStringA(context, CERT_NAME_SIMPLE_DISPLAY_TYPE, 0, nullptr, nullptr, 0);
        std::string name(nameLength, '\0');
        EXPECT_EQ(CertGetNameStringA(context, CERT_NAME_SIMPLE_DISPLAY_TYPE, 0, nullptr,
                                     name.data(), nameLength),
                  nameLength);
        // Going through c_str() drops the NUL that the buffer holds at its end.
        certificate.name = name.c_str();
        // Copied, because the next enumeration call frees the context that owns these bytes.
        certificate.der.assign(context->pbCertEncoded,
                               context->pbCertEncoded + context->cbCertEncoded);
        exported.push_back(std::move(certificate));
    }
    // The enumeration returns null both at its end and on failure; this code marks the end. It
    // must be read before CertCloseStore, which may set another.
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(CRYPT_E_NOT_FOUND));
    EXPECT_TRUE(CertCloseStore(store, 0));
    return exported;
}

TEST_F(CryptTest, TheRootStoreSetByATestIsExportedInOrderAsPemWithDisplayNames)
{
    // The second text holds two certificates, so this also shows that one text may be a bundle:
    // two texts give three entries, in the order written.
    qvsim::setRootCertificates({pki().ca().pem, pki().server().pem + pki().otherName().pem});

    const auto exported = exportStore(u"ROOT");

    const TestCertificate* expected[] = {&pki().ca(), &pki().server(), &pki().otherName()};
    const char* names[] = {"Quorvane Test CA", "localhost", "other.example"};
    ASSERT_EQ(exported.size(), std::size(expected));
    for (std::size_t i = 0; i < exported.size(); ++i) {
        EXPECT_EQ(exported[i].name, names[i]);
        EXPECT_EQ(exported[i].der, expected[i]->der);
        // CR LF line ends, else exactly OpenSSL's PEM form.
        EXPECT_EQ(withoutCarriageReturns(exported[i].pem), expected[i]->pem);
        // Equal counts show that line feeds do not go without a carriage return, which the
        // comparison above cannot see once the CRs are stripped.
        EXPECT_EQ(std::count(exported[i].pem.begin(), exported[i].pem.end(), '\r'),
                  std::count(exported[i].pem.begin(), exported[i].pem.end(), '\n'));
    }
}

TEST_F(CryptTest, TheSystemBundleIsExportedAndEveryEntryDecodes)
{
    // No roots are set here, so the store holds what the reset in SetUp leaves in it.
    const auto exported = exportStore(u"ROOT");

    ASSERT_FALSE(exported.empty());
    for (const ExportedCertificate& certificate : exported) {
        EXPECT_FALSE(certificate.name.empty());
        // The BIO reads from the string's own memory without a copy, so the string must stay
        // unchanged until BIO_free.
        BIO* bio = BIO_new_mem_buf(certificate.pem.data(), static_cast<int>(certificate.pem.size()));
        X509* x509 = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
        EXPECT_NE(x509, nullptr) << certificate.name;
        X509_free(x509);
        BIO_free(bio);
        DWORD size = 0;
        // The text goes back through the library's own decoder as well, which must give the very
        // bytes that the store held.
        ASSERT_TRUE(CryptStringToBinaryA(certificate.pem.c_str(), 0, CRYPT_STRING_BASE64_ANY,
                                         nullptr, &size, nullptr, nullptr));
        std::vector<BYTE> der(size);
        ASSERT_TRUE(CryptStringToBinaryA(certificate.pem.c_str(), 0, CRYPT_STRING_BASE64_ANY,
                                         der.data(), &size, nullptr, nullptr));
        EXPECT_EQ(der, certificate.der) << certificate.name;
    }
}

TEST_F(CryptTest, StoresAreOpenedByNameAndHoldASnapshot)
{
    qvsim::setRootCertificates({pki().ca().pem});
    qvsim::setIntermediateCertificates({pki().server().pem});

    HCERTSTORE root = CertOpenSystemStoreW(0, u"root");
    ASSERT_NE(root, nullptr) << "names are case-insensitive";
    // Empties the trusted list while root is open. The handle opened before still lists the CA,
    // while the next open of ROOT finds nothing.
    qvsim::setRootCertificates({});
    PCCERT_CONTEXT context = CertEnumCertificatesInStore(root, nullptr);
    ASSERT_NE(context, nullptr) << "an open store keeps what it held";
    EXPECT_EQ(context->hCertStore, root);
    EXPECT_TRUE(CertCloseStore(root, 0));
    // sizeof of the literal counts its NUL, as the function does: 16 characters and the NUL give
    // 17.
    EXPECT_EQ(CertGetNameStringA(context, CERT_NAME_SIMPLE_DISPLAY_TYPE, 0, nullptr, nullptr, 0),
              sizeof "Quorvane Test CA")
        << "a context outlives its store's handle";
    EXPECT_TRUE(CertFreeCertificateContext(context));

    EXPECT_EQ(exportStore(u"ROOT").size(), 0u);
    const auto intermediates = exportStore(u"CA");
    ASSERT_EQ(intermediates.size(), 1u);
    EXPECT_EQ(intermediates[0].der, pki().server().der);

    // Clears the error so that the code read next must come from the call. An unknown store name
    // is told apart from bad arguments, which are a nonzero first parameter or a null name.
    SetLastError(0);
    EXPECT_EQ(CertOpenSystemStoreW(0, u"MY"), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(CertOpenSystemStoreW(1, u"ROOT"), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
    EXPECT_EQ(CertOpenSystemStoreW(0, nullptr), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
}

TEST_F(CryptTest, TestControlsRefuseTextsWithoutCertificatesAndChangeNothing)
{
    qvsim::setRootCertificates({pki().ca().pem});
    // Half of the PEM text keeps the begin line but has lost the end line.
    const std::string truncated = pki().server().pem.substr(0, pki().server().pem.size() / 2);
    for (const std::string& text : {std::string(), std::string("no certificate"), truncated}) {
        // The good certificate stands first, so a setter that stored texts one by one would
        // already have changed the list when it met the bad one. The checks after the loop show
        // that the CA is still the sole root and that the intermediates are still empty.
        EXPECT_THROW(qvsim::setRootCertificates({pki().server().pem, text}), std::invalid_argument);
        EXPECT_THROW(qvsim::setIntermediateCertificates({text}), std::invalid_argument);
    }
    const auto exported = exportStore(u"ROOT");
    ASSERT_EQ(exported.size(), 1u);
    EXPECT_EQ(exported[0].der, pki().ca().der);
    EXPECT_EQ(exportStore(u"CA").size(), 0u);
}

TEST_F(CryptTest, HandlesThatAreUnknownOrReleasedAreRefused)
{
    const std::vector<BYTE>& der = pki().server().der;
    PCCERT_CONTEXT context =
        CertCreateCertificateContext(X509_ASN_ENCODING, der.data(), static_cast<DWORD>(der.size()));
    ASSERT_NE(context, nullptr);
    // A context made from bytes belongs to no store, unlike one that comes from an enumeration.
    EXPECT_EQ(context->hCertStore, nullptr);
    EXPECT_EQ(qvsim::liveCryptObjects().contexts, 1u);
    EXPECT_TRUE(CertFreeCertificateContext(context));
    // The pointer is no longer known after its release, so the second release fails with
    // E_INVALIDARG and the count of live objects stays right.
    EXPECT_FALSE(CertFreeCertificateContext(context));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(E_INVALIDARG));
    // Releasing null succeeds, for contexts here and for stores below, so cleanup code need not
    // test its handles first.
    EXPECT_TRUE(CertFreeCertificateContext(nullptr));

    HCERTSTORE store = CertOpenSystemStoreW(0, u"CA");
    ASSERT_NE(store, nullptr);
    EXPECT_TRUE(CertCloseStore(store, 0));
    EXPECT_FALSE(CertCloseStore(store, 0));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(E_INVALIDARG));
    // A closed store is refused with E_INVALIDARG and not with CRYPT_E_NOT_FOUND, so it cannot
    // pass for an empty one.
    EXPECT_EQ(CertEnumCertificatesInStore(store, nullptr), nullptr);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(E_INVALIDARG));
    EXPECT_TRUE(CertCloseStore(nullptr, 0));
}

TEST_F(CryptTest, EnumerationFreesThePreviousContextEvenFromAnotherStore)
{
    qvsim::setRootCertificates({pki().ca().pem, pki().server().pem});
    HCERTSTORE first = CertOpenSystemStoreW(0, u"ROOT");
    HCERTSTORE second = CertOpenSystemStoreW(0, u"ROOT");
    PCCERT_CONTEXT context = CertEnumCertificatesInStore(first, nullptr);
    ASSERT_NE(context, nullptr);
    EXPECT_EQ(qvsim::liveCryptObjects().contexts, 1u);
    // The context comes from the first store, so the second refuses it, but frees it all the same:
    // the live count goes from 1 to 0. A caller must not free a context after passing it on,
    // whatever the result.
    EXPECT_EQ(CertEnumCertificatesInStore(second, context), nullptr);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(E_INVALIDARG));
    EXPECT_EQ(qvsim::liveCryptObjects().contexts, 0u);
    EXPECT_EQ(qvsim::liveCryptObjects().stores, 2u);
    EXPECT_TRUE(CertCloseStore(first, 0));
    EXPECT_TRUE(CertCloseStore(second, 0));
}

TEST_F(CryptTest, CreatedContextsRefuseBytesThatAreNoCertificate)
{
    const std::vector<BYTE>& der = pki().server().der;
    const BYTE garbage[] = {0x30, 0x03, 0x02, 0x01};
    // Bytes that do not decode give CRYPT_E_ASN1_BADTAG, even when the size is 0 behind a valid
    // pointer. A null pointer with a size, or an encoding without X.509, is a bad argument and
    // gives E_INVALIDARG although the certificate's bytes may be good.
    struct Case {
        const char* what;
        DWORD encoding;
        const BYTE* bytes;
        DWORD size;
        DWORD error;
    } cases[] = {
        {"not DER", X509_ASN_ENCODING, garbage, sizeof garbage, static_cast<DWORD>(CRYPT_E_ASN1_BADTAG)},
        {"cut short", X509_ASN_ENCODING, der.data(), static_cast<DWORD>(der.size() - 1),
         static_cast<DWORD>(CRYPT_E_ASN1_BADTAG)},
        {"empty", X509_ASN_ENCODING, der.data(), 0, static_cast<DWORD>(CRYPT_E_ASN1_BADTAG)},
        {"no bytes", X509_ASN_ENCODING, nullptr, 10, static_cast<DWORD>(E_INVALIDARG)},
        {"PKCS #7 only", PKCS_7_ASN_ENCODING, der.data(), static_cast<DWORD>(der.size()),
         static_cast<DWORD>(E_INVALIDARG)},
    };
    for (const Case& c : cases) {
        SetLastError(0);
        EXPECT_EQ(CertCreateCertificateContext(c.encoding, c.bytes, c.size), nullptr) << c.what;
        EXPECT_EQ(GetLastError(), c.error) << c.what;
    }
}

TEST_F(CryptTest, DisplayNamesFollowTheBufferSize)
{
    const std::vector<BYTE>& der = pki().server().der;
    PCCERT_CONTEXT context =
        CertCreateCertificateContext(X509_ASN_ENCODING, der.data(), static_cast<DWORD>(der.size()));
    ASSERT_NE(context, nullptr);
    char buffer[32];
    // A size of 0 asks for the length even when a buffer is given: "localhost" has 9 characters,
    // and the NUL makes 10.
    EXPECT_EQ(CertGetNameStringA(context, CERT_NAME_SIMPLE_DISPLAY_TYPE, 0, nullptr, buffer, 0), 10u);
    // A short buffer gets a cut name with its NUL: 5 bytes hold "loca" and the NUL, and 5 is
    // returned. The result alone does not tell a cut name from a whole one.
    EXPECT_EQ(CertGetNameStringA(context, CERT_NAME_SIMPLE_DISPLAY_TYPE, 0, nullptr, buffer, 5), 5u);
    EXPECT_STREQ(buffer, "loca");
    // The issuer flag switches from the subject to the CA that signed: 16 characters and the NUL.
    EXPECT_EQ(CertGetNameStringA(context, CERT_NAME_SIMPLE_DISPLAY_TYPE, CERT_NAME_ISSUER_FLAG,
                                 nullptr, buffer, sizeof buffer),
              17u);
    EXPECT_STREQ(buffer, "Quorvane Test CA");
    // A name that cannot be given yields an empty string and the result 1, which is just the NUL.
    // An unknown name type and a null context are treated alike.
    EXPECT_EQ(CertGetNameStringA(context, 99, 0, nullptr, buffer, sizeof buffer), 1u);
    EXPECT_STREQ(buffer, "");
    EXPECT_EQ(CertGetNameStringA(nullptr, CERT_NAME_SIMPLE_DISPLAY_TYPE, 0, nullptr, buffer,
                                 sizeof buffer),
              1u);
    EXPECT_TRUE(CertFreeCertificateContext(context));
}

// ---- Base64 conversions -------------------------------------------------------------------------

TEST_F(CryptTest, BinaryToStringWritesLinesOf64AndNeedsRoomForTheNul)
{
    // 100 bytes make 34 groups of 4, so 136 characters: lines of 64, 64 and 8. With three CR LF
    // pairs that is 142, and 143 with the NUL. The header form adds 29 for its begin line and 27
    // for its end line, so it needs 199.
    std::vector<BYTE> bytes(100);
    for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<BYTE>(i * 7);
    for (const DWORD flags : {CRYPT_STRING_BASE64, CRYPT_STRING_BASE64HEADER}) {
        DWORD needed = 0;
        ASSERT_TRUE(CryptBinaryToStringA(bytes.data(), 100, flags, nullptr, &needed));
        // Filled with a letter so that a write by the failing call would show.
        std::string text(needed, 'x');
        // One less than needed has room for the characters but not for the NUL. The call must fail
        // and put the needed size into length, which the next call then uses as its buffer size.
        DWORD length = needed - 1;
        EXPECT_FALSE(CryptBinaryToStringA(bytes.data(), 100, flags, text.data(), &length));
        EXPECT_EQ(GetLastError(), ERROR_MORE_DATA);
        EXPECT_EQ(length, needed);
        EXPECT_EQ(text, std::string(needed, 'x')) << "nothing written to a short buffer";
        ASSERT_TRUE(CryptBinaryToStringA(bytes.data(), 100, flags, text.data(), &length));
        EXPECT_EQ(length, needed - 1);
        text.resize(length);
        // Python: base64.b64encode(bytes((i * 7) & 255 for i in range(100)))
        const std::string body =
            "AAcOFRwjKjE4P0ZNVFtiaXB3foWMk5qhqK+2vcTL0tng5+71/AMKERgfJi00O0JJ"
            "UFdeZWxzeoGIj5adpKuyucDHztXc4+rx+P8GDRQbIikwNz5FTFNaYWhvdn2Ei5KZ"
            "oKeutQ==";
        const std::string lines = body.substr(0, 64) + "\r\n" + body.substr(64, 64) + "\r\n" +
                                  body.substr(128) + "\r\n";
        EXPECT_EQ(text, flags == CRYPT_STRING_BASE64
                            ? lines
                            : "-----BEGIN CERTIFICATE-----\r\n" + lines +
                                  "-----END CERTIFICATE-----\r\n");
    }
    DWORD length = 0;
    // A format other than the two above is refused, even when only the size is asked for.
    EXPECT_FALSE(CryptBinaryToStringA(bytes.data(), 100, 3, nullptr, &length));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
}

TEST_F(CryptTest, BinaryAndStringConversionsRoundTripEveryLength)
{
    // The range covers all three remainders of division by 3, thus no, one and two padding
    // characters, and the step to a second line: 48 bytes fill 64 characters, 49 need more.
    for (DWORD size = 0; size <= 50; ++size) {
        std::vector<BYTE> bytes(size);
        // The subtraction wraps as unsigned arithmetic and the cast keeps the low byte: i = 20
        // gives 255 - 260, stored as 251.
        for (DWORD i = 0; i < size; ++i) bytes[i] = static_cast<BYTE>(255 - i * 13);
        DWORD length = 0;
        ASSERT_TRUE(CryptBinaryToStringA(bytes.data(), size, CRYPT_STRING_BASE64HEADER, nullptr, &length));
        std::string text(length, '\0');
        ASSERT_TRUE(CryptBinaryToStringA(bytes.data(), size, CRYPT_STRING_BASE64HEADER, text.data(), &length));
        // One byte more than needed, so decodedSize must come back smaller than it went in. It
        // also keeps data() from being null for size 0, which would turn the call into a size
        // query.
        std::vector<BYTE> decoded(size + 1);
        DWORD decodedSize = static_cast<DWORD>(decoded.size());
        const bool ok = CryptStringToBinaryA(text.c_str(), length, CRYPT_STRING_BASE64_ANY,
                                             decoded.data(), &decodedSize, nullptr, nullptr);
        // For no bytes the encoder writes the begin and end lines with nothing between them, and
        // the decoder refuses that text.
        if (size == 0) {
            EXPECT_FALSE(ok) << "a header around nothing is no encoding";
            continue;
        }
        ASSERT_TRUE(ok) << size;
        decoded.resize(decodedSize);
        EXPECT_EQ(decoded, bytes) << size;
    }
}

TEST_F(CryptTest, StringToBinaryFindsTheFormatAndRefusesWhatIsNone)
{
    // The accepted rows show what the decoder tolerates: text before a header, any label, blanks
    // inside the data and missing padding. The refused rows show its limits. "QUJDR" leaves a
    // single sextet, 6 bits that cannot make a byte, while "QUJDRA" leaves two, which give the "D"
    // of "ABCD".
    struct Case {
        const char* what;
        std::string text;
        DWORD length;  // 0: up to the NUL
        DWORD flags;
        // False means that the call must fail with ERROR_INVALID_DATA; bytes, skipped and format
        // are then not compared.
        bool ok;
        std::string bytes;
        // Characters before the begin line: "junk" and its line feed make 5.
        DWORD skipped;
        // The format that was found, not the one asked for: CRYPT_STRING_BASE64_ANY comes back as
        // the header form or as plain base64.
        DWORD format;
    } cases[] = {
        {"header after other text", "junk\n-----BEGIN CERTIFICATE-----\nQUJD\n-----END CERTIFICATE-----\n",
         0, CRYPT_STRING_BASE64_ANY, true, "ABC", 5, CRYPT_STRING_BASE64HEADER},
        {"any label", "-----BEGIN X-----\r\nQUJD\r\nRA==\r\n-----END X-----", 0,
         CRYPT_STRING_BASE64HEADER, true, "ABCD", 0, CRYPT_STRING_BASE64HEADER},
        {"plain base64 with blanks", " QU JD\tRA\r\n== ", 0, CRYPT_STRING_BASE64_ANY, true, "ABCD", 0,
         CRYPT_STRING_BASE64},
        {"without padding", "QUJDRA", 0, CRYPT_STRING_BASE64, true, "ABCD", 0, CRYPT_STRING_BASE64},
        {"length stops before junk", "QUJD!!!", 4, CRYPT_STRING_BASE64, true, "ABC", 0,
         CRYPT_STRING_BASE64},
        {"header wanted, none there", "QUJD", 0, CRYPT_STRING_BASE64HEADER, false, "", 0, 0},
        {"no end line", "-----BEGIN CERTIFICATE-----\nQUJD\n", 0, CRYPT_STRING_BASE64_ANY, false, "", 0, 0},
        {"bad character", "QU*D", 0, CRYPT_STRING_BASE64, false, "", 0, 0},
        {"data after padding", "QQ==QUJD", 0, CRYPT_STRING_BASE64, false, "", 0, 0},
        {"too much padding", "QUJ===", 0, CRYPT_STRING_BASE64, false, "", 0, 0},
        {"one sextet left", "QUJDR", 0, CRYPT_STRING_BASE64, false, "", 0, 0},
        {"only blanks", " \r\n", 0, CRYPT_STRING_BASE64, false, "", 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        DWORD size = 0;
        // 99 is a value that no case expects, so an output the function left unwritten would fail
        // the comparison.
        DWORD skipped = 99;
        DWORD format = 99;
        SetLastError(0);
        // The size query runs the full check of the text: each bad text is already refused here,
        // before any buffer exists.
        const bool ok = CryptStringToBinaryA(c.text.c_str(), c.length, c.flags, nullptr, &size,
                                             &skipped, &format);
        ASSERT_EQ(ok, c.ok);
        if (!ok) {
            EXPECT_EQ(GetLastError(), ERROR_INVALID_DATA);
            continue;
        }
        EXPECT_EQ(size, c.bytes.size());
        std::string bytes(size, '\0');
        ASSERT_TRUE(CryptStringToBinaryA(c.text.c_str(), c.length, c.flags,
                                         reinterpret_cast<BYTE*>(bytes.data()), &size, &skipped,
                                         &format));
        EXPECT_EQ(bytes, c.bytes);
        EXPECT_EQ(skipped, c.skipped);
        EXPECT_EQ(format, c.format);
    }
}

TEST_F(CryptTest, StringToBinaryReportsTheSizeItNeedsAndWritesNothingBeyondTheBuffer)
{
    // "QUJD" decodes to 3 bytes, but size offers 2. The call must report 3 and leave the buffer's
    // nines alone instead of writing the part that fits.
    BYTE buffer[4] = {9, 9, 9, 9};
    DWORD size = 2;
    EXPECT_FALSE(CryptStringToBinaryA("QUJD", 0, CRYPT_STRING_BASE64, buffer, &size, nullptr, nullptr));
    EXPECT_EQ(GetLastError(), ERROR_MORE_DATA);
    EXPECT_EQ(size, 3u);
    EXPECT_EQ(buffer[0], 9);
    // An unknown format and a null text are bad arguments, kept apart from ERROR_INVALID_DATA,
    // which is for a text that does not decode.
    EXPECT_FALSE(CryptStringToBinaryA("QUJD", 0, 7, buffer, &size, nullptr, nullptr));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
    EXPECT_FALSE(CryptStringToBinaryA(nullptr, 0, CRYPT_STRING_BASE64, buffer, &size, nullptr, nullptr));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
}

// ---- Chain engine and SSL policy ----------------------------------------------------------------

class CryptChainTest : public CryptTest {
protected:
    void SetUp() override
    {
        // The base class resets the machine, so it must run before the root is set.
        CryptTest::SetUp();
        qvsim::setRootCertificates({pki().ca().pem});
    }
};

TEST_F(CryptChainTest, TheSslPolicyJudgesTheCertificateAndTheServerName)
{
    // Names match without regard to case, and an address needs an entry of its own: the
    // certificate for localhost alone fails for 127.0.0.1. An empty server name is a mismatch and
    // does not switch the name check off. Errors are reported for element 0, the end certificate.
    struct Case {
        const TestCertificate& certificate;
        std::string server;
        HRESULT error;
        LONG element;  // the element the error is reported for
    } cases[] = {
        {pki().server(), "localhost", S_OK, -1},
        {pki().server(), "127.0.0.1", S_OK, -1},
        {pki().server(), "LOCALHOST", S_OK, -1},
        {pki().rsa1024(), "localhost", S_OK, -1},
        {pki().localhostOnly(), "localhost", S_OK, -1},
        {pki().localhostOnly(), "127.0.0.1", CERT_E_CN_NO_MATCH, 0},
        {pki().server(), "other.example", CERT_E_CN_NO_MATCH, 0},
        {pki().server(), "127.0.0.2", CERT_E_CN_NO_MATCH, 0},
        {pki().server(), "::1", CERT_E_CN_NO_MATCH, 0},
        {pki().server(), "", CERT_E_CN_NO_MATCH, 0},
        {pki().otherName(), "other.example", S_OK, -1},
        {pki().otherName(), "localhost", CERT_E_CN_NO_MATCH, 0},
        {pki().expired(), "localhost", CERT_E_EXPIRED, 0},
        {pki().clientOnly(), "localhost", CERT_E_WRONG_USAGE, 0},
        {pki().selfSigned(), "localhost", CERT_E_UNTRUSTEDROOT, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.certificate.name + " for \"" + c.server + "\"");
        const auto outcome = checkCertificate(c.certificate.pem, wide(c.server));
        // Tested along with the verdict, since a failed call would leave policyError at 0 and look
        // like S_OK.
        EXPECT_EQ(outcome.failedFunction, "");
        EXPECT_EQ(outcome.policyError, static_cast<DWORD>(c.error));
        EXPECT_EQ(outcome.elementIndex, c.element);
    }
}

TEST_F(CryptChainTest, TheVerdictFollowsWhatTheMachineTrusts)
{
    // CERT_E_CHAINING means that no issuer was found to complete the chain, CERT_E_UNTRUSTEDROOT
    // that it ends at a root nobody trusts. Making the CA known as an intermediate moves the
    // verdict from the first to the second. Trust in a certificate itself is enough for S_OK, but
    // does not excuse its expiry.
    struct Case {
        const char* what;
        std::vector<std::string> roots;  // empty: the system bundle
        std::vector<std::string> intermediates;
        const TestCertificate& certificate;
        HRESULT error;
    } cases[] = {
        {"test CA unknown", {}, {}, pki().server(), CERT_E_CHAINING},
        {"test CA known, not trusted", {}, {pki().ca().pem}, pki().server(), CERT_E_UNTRUSTEDROOT},
        {"test CA trusted with the system's", {pki().ca().pem}, {}, pki().server(), S_OK},
        {"server itself trusted", {pki().server().pem}, {}, pki().server(), S_OK},
        {"self-signed one trusted", {pki().selfSigned().pem}, {}, pki().selfSigned(), S_OK},
        {"trusted, but expired", {pki().expired().pem}, {}, pki().expired(), CERT_E_EXPIRED},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // SetUp has made the test CA a root, so the cases without it must put the system's list
        // back.
        if (c.roots.empty()) {
            qvsim::useSystemRootCertificates();
        } else {
            std::vector<std::string> roots = c.roots;
            // The system's anchors stay trusted beside the test's.
            std::ifstream bundle(qvsim::SYSTEM_CA_BUNDLE);
            // The whole bundle goes in as one text with many certificates.
            roots.emplace_back(std::istreambuf_iterator<char>(bundle), std::istreambuf_iterator<char>());
            qvsim::setRootCertificates(roots);
        }
        // Set for each case, also when empty, so that the CA from an earlier case does not stay
        // known.
        qvsim::setIntermediateCertificates(c.intermediates);
        EXPECT_EQ(checkCertificate(c.certificate.pem, u"localhost").policyError,
                  static_cast<DWORD>(c.error));
    }
}

TEST_F(CryptChainTest, TheChainListsItsElementsWithTheirStatus)
{
    const std::vector<BYTE>& der = pki().server().der;
    PCCERT_CONTEXT context =
        CertCreateCertificateContext(X509_ASN_ENCODING, der.data(), static_cast<DWORD>(der.size()));
    // No usage is requested here, and the null engine below stands for the default one.
    CERT_CHAIN_PARA para{};
    para.cbSize = sizeof para;
    PCCERT_CHAIN_CONTEXT chain = nullptr;
    ASSERT_TRUE(CertGetCertificateChain(nullptr, context, nullptr, nullptr, &para, 0, nullptr, &chain));
    ASSERT_EQ(chain->cChain, 1u);
    EXPECT_EQ(chain->TrustStatus.dwErrorStatus, CERT_TRUST_NO_ERROR);
    const CERT_SIMPLE_CHAIN& simple = *chain->rgpChain[0];
    // The end certificate comes first and the root last.
    ASSERT_EQ(simple.cElement, 2u);
    const PCCERT_CONTEXT end = simple.rgpElement[0]->pCertContext;
    const PCCERT_CONTEXT root = simple.rgpElement[1]->pCertContext;
    EXPECT_EQ(std::vector<BYTE>(end->pbCertEncoded, end->pbCertEncoded + end->cbCertEncoded), der);
    EXPECT_EQ(std::vector<BYTE>(root->pbCertEncoded, root->pbCertEncoded + root->cbCertEncoded),
              pki().ca().der);
    // Only the root signs itself, so the flag must be clear on element 0 and set on element 1.
    EXPECT_EQ(simple.rgpElement[0]->TrustStatus.dwInfoStatus & CERT_TRUST_IS_SELF_SIGNED, 0u);
    EXPECT_NE(simple.rgpElement[1]->TrustStatus.dwInfoStatus & CERT_TRUST_IS_SELF_SIGNED, 0u);
    // The numbers are stores, contexts and chains. The 3 contexts are the one made above and one
    // for each of the chain's two elements.
    EXPECT_EQ(qvsim::liveCryptObjects(), (qvsim::CryptObjects{0, 3, 1}));
    EXPECT_FALSE(CertFreeCertificateContext(end)) << "the chain owns its elements' contexts";

    // Frees the chain with its two element contexts; the context made by the test stays live and
    // needs a release of its own.
    CertFreeCertificateChain(chain);
    EXPECT_EQ(qvsim::liveCryptObjects(), (qvsim::CryptObjects{0, 1, 0}));
    EXPECT_TRUE(CertFreeCertificateContext(context));
}

TEST_F(CryptChainTest, TheChainIsJudgedAtTheMachinesTimeOrTheTimeGiven)
{
    // Ticks are 100 nanoseconds, so a day has 86,400 times 10,000,000 of them.
    constexpr std::int64_t ticksPerDay = 864'000'000'000;
    // Read before the clock is changed; the times below are all counted from this instant and not
    // from each other.
    const std::int64_t now = qvsim::systemTime();
    const auto fileTime = [](std::int64_t ticksSince1970) {
        // FILETIME counts from 1601, so the ticks between then and 1970 are added before the value
        // is split into its low and high 32 bits.
        const auto ticks = static_cast<std::uint64_t>(ticksSince1970 + 116'444'736'000'000'000);
        return FILETIME{static_cast<DWORD>(ticks), static_cast<DWORD>(ticks >> 32)};
    };

    // A certificate that is not valid yet gets the same code as one that has run out.
    qvsim::setSystemTime(now - 2 * ticksPerDay);
    EXPECT_EQ(checkCertificate(pki().server().pem, u"localhost").policyError,
              static_cast<DWORD>(CERT_E_EXPIRED))
        << "not yet valid on the machine's clock";
    qvsim::setSystemTime(now + 730 * ticksPerDay);
    EXPECT_EQ(checkCertificate(pki().server().pem, u"localhost").policyError,
              static_cast<DWORD>(CERT_E_EXPIRED));
    // The machine's clock still stands two years ahead, where the check has just failed, so only
    // the time passed in can make this one succeed.
    const FILETIME present = fileTime(now);
    EXPECT_TRUE(checkCertificate(pki().server().pem, u"localhost", &present).accepted())
        << "the time given counts, not the machine's";
    qvsim::useRealSystemTime();
    // The reverse: the machine is back at the present, and the time given lies past the
    // certificate's end.
    const FILETIME inTwoYears = fileTime(now + 730 * ticksPerDay);
    EXPECT_EQ(checkCertificate(pki().server().pem, u"localhost", &inTwoYears).policyError,
              static_cast<DWORD>(CERT_E_EXPIRED));

    // Makes the expired certificate itself a root, so that its dates alone decide. Ten days ago
    // lies within them.
    qvsim::setRootCertificates({pki().expired().pem});
    const FILETIME tenDaysAgo = fileTime(now - 10 * ticksPerDay);
    EXPECT_TRUE(checkCertificate(pki().expired().pem, u"localhost", &tenDaysAgo).accepted());
}

TEST_F(CryptChainTest, TheBasePolicyChecksNoName)
{
    // The certificate is for other.example, so the SSL policy would answer CERT_E_CN_NO_MATCH for
    // localhost. The base policy ignores the name but still judges the dates, as the next check
    // shows.
    EXPECT_TRUE(checkCertificate(pki().otherName().pem, u"localhost", nullptr, CERT_CHAIN_POLICY_BASE)
                    .accepted());
    EXPECT_EQ(checkCertificate(pki().expired().pem, u"localhost", nullptr, CERT_CHAIN_POLICY_BASE)
                  .policyError,
              static_cast<DWORD>(CERT_E_EXPIRED));
}

// A chain of the server certificate for server authentication, freed with the fixture.
class CryptPolicyParametersTest : public CryptChainTest {
protected:
    void SetUp() override
    {
        // Runs first, because the chain built below must find the test CA among the roots.
        CryptChainTest::SetUp();
        const std::vector<BYTE>& der = pki().otherName().der;
        context_ = CertCreateCertificateContext(X509_ASN_ENCODING, der.data(),
                                                static_cast<DWORD>(der.size()));
        para_.cbSize = sizeof para_;
        // Built with no requested usage and without the revocation flag that checkCertificate
        // passes.
        ASSERT_TRUE(CertGetCertificateChain(HCCE_LOCAL_MACHINE, context_, nullptr, nullptr, &para_,
                                            0, nullptr, &chain_));
    }
    void TearDown() override
    {
        // Both must be freed before the base class's TearDown, which expects that no object is
        // live.
        CertFreeCertificateChain(chain_);
        CertFreeCertificateContext(context_);
        CryptChainTest::TearDown();
    }

    // These start as null because TearDown also runs when SetUp has stopped at a failed assertion.
    PCCERT_CONTEXT context_ = nullptr;
    CERT_CHAIN_PARA para_{};
    PCCERT_CHAIN_CONTEXT chain_ = nullptr;
};

TEST_F(CryptPolicyParametersTest, ChecksThatWouldBeSkippedAreRefused)
{
    std::u16string server = u"localhost";  // a name the certificate does not carry
    // Each row asks for less than, or something other than, the full check of a server. The engine
    // must refuse the call itself with ERROR_NOT_SUPPORTED. Since the name does not match, an
    // engine that ignored the request or honoured it would return TRUE with some verdict instead.
    struct Case {
        const char* what;
        LPCSTR policy;
        DWORD flags;
        DWORD authType;
        DWORD checks;
        DWORD error;
    } cases[] = {
        {"policy flags", CERT_CHAIN_POLICY_SSL, 0x0F, AUTHTYPE_SERVER, 0, ERROR_NOT_SUPPORTED},
        {"skipped name check", CERT_CHAIN_POLICY_SSL, 0, AUTHTYPE_SERVER, 0x1000, ERROR_NOT_SUPPORTED},
        {"client authentication", CERT_CHAIN_POLICY_SSL, 0, AUTHTYPE_CLIENT, 0, ERROR_NOT_SUPPORTED},
        {"other policy", reinterpret_cast<LPCSTR>(static_cast<ULONG_PTR>(2)), 0, AUTHTYPE_SERVER, 0,
         ERROR_NOT_SUPPORTED},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        SSL_EXTRA_CERT_CHAIN_POLICY_PARA ssl{};
        ssl.cbSize = sizeof ssl;
        ssl.dwAuthType = c.authType;
        ssl.fdwChecks = c.checks;
        ssl.pwszServerName = server.data();
        CERT_CHAIN_POLICY_PARA para{sizeof para, c.flags, &ssl};
        CERT_CHAIN_POLICY_STATUS status{sizeof status, 0, 0, 0, nullptr};
        SetLastError(0);
        EXPECT_FALSE(CertVerifyCertificateChainPolicy(c.policy, chain_, &para, &status));
        EXPECT_EQ(GetLastError(), c.error);
    }
}

TEST_F(CryptPolicyParametersTest, ChainsAndUsagesTheEngineDoesNotKnowAreRefused)
{
    CERT_CHAIN_POLICY_STATUS status{sizeof status, 0, 0, 0, nullptr};
    // A live handle of the wrong kind: the pointer is valid memory, but it is not a chain the
    // engine handed out.
    const auto* unknownChain = reinterpret_cast<PCCERT_CHAIN_CONTEXT>(context_);
    EXPECT_FALSE(CertVerifyCertificateChainPolicy(CERT_CHAIN_POLICY_SSL, unknownChain, nullptr, &status));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(E_INVALIDARG));

    char clientAuth[] = "1.3.6.1.5.5.7.3.2";
    LPSTR usages[] = {clientAuth};
    // Changes are made to a copy, since the last call below needs the fixture's parameters as they
    // were.
    CERT_CHAIN_PARA para = para_;
    para.RequestedUsage.Usage = {1, usages};
    PCCERT_CHAIN_CONTEXT chain = nullptr;
    EXPECT_FALSE(CertGetCertificateChain(nullptr, context_, nullptr, nullptr, &para, 0, nullptr, &chain));
    EXPECT_EQ(GetLastError(), ERROR_NOT_SUPPORTED);
    // A refused call leaves the output null, so there is no chain to free.
    EXPECT_EQ(chain, nullptr);

    // One usage is announced but there is no array, which is a bad argument and not an unsupported
    // usage.
    para.RequestedUsage.Usage = {1, nullptr};
    EXPECT_FALSE(CertGetCertificateChain(nullptr, context_, nullptr, nullptr, &para, 0, nullptr, &chain));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(E_INVALIDARG));
    const auto* unknownContext = reinterpret_cast<PCCERT_CONTEXT>(chain_);
    EXPECT_FALSE(CertGetCertificateChain(nullptr, unknownContext, nullptr, nullptr, &para_, 0,
                                         nullptr, &chain));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(E_INVALIDARG));
}

TEST_F(CryptPolicyParametersTest, TheSslPolicyWithoutAServerNameChecksOnlyTheChain)
{
    // dwError starts at 1 and the two indexes at 0, so the values expected below must have been
    // written by the call.
    CERT_CHAIN_POLICY_STATUS status{sizeof status, 1, 0, 0, nullptr};
    // Without extra parameters there is no name to compare, so the certificate for other.example
    // passes on its chain alone.
    ASSERT_TRUE(CertVerifyCertificateChainPolicy(CERT_CHAIN_POLICY_SSL, chain_, nullptr, &status));
    EXPECT_EQ(status.dwError, 0u);
    EXPECT_EQ(status.lChainIndex, -1);
    EXPECT_EQ(status.lElementIndex, -1);
}

// ---- Injected failures --------------------------------------------------------------------------

TEST_F(CryptChainTest, InjectedFailuresMakeTheCheckFailWithTheirErrorAndLeakNothing)
{
    // In the order in which checkCertificate calls them, so each pass fails one step later with
    // more handles already open.
    const char* functions[] = {"CryptStringToBinaryA", "CertCreateCertificateContext",
                               "CertGetCertificateChain", "CertVerifyCertificateChainPolicy"};
    for (const char* function : functions) {
        SCOPED_TRACE(function);
        // The failure is used up by one call, which is why the second check in this pass succeeds
        // without a reset.
        qvsim::injectFailure(function, ERROR_NOT_ENOUGH_MEMORY);
        const auto outcome = checkCertificate(pki().server().pem, u"localhost");
        EXPECT_EQ(outcome.failedFunction, function);
        EXPECT_EQ(outcome.lastError, ERROR_NOT_ENOUGH_MEMORY);
        // Shows that each early exit of checkCertificate frees what it holds: for the policy call
        // that is both a chain and a context.
        EXPECT_EQ(qvsim::liveCryptObjects(), qvsim::CryptObjects{});
        EXPECT_TRUE(checkCertificate(pki().server().pem, u"localhost").accepted())
            << "one failure only";
    }
    // checkCertificate calls this function twice, first for the size and then for the bytes; this
    // failure is aimed at the second call.
    qvsim::injectFailure("CryptStringToBinaryA", ERROR_INVALID_DATA, 1, 1);
    const auto second = checkCertificate(pki().server().pem, u"localhost");
    EXPECT_EQ(second.failedFunction, "CryptStringToBinaryA") << "the call that fills the buffer";
}

TEST_F(CryptTest, InjectedFailuresOfTheExportLeaveNothingOpen)
{
    qvsim::setRootCertificates({pki().ca().pem, pki().server().pem});
    constexpr DWORD error = ERROR_ACCESS_DENIED;

    qvsim::injectFailure("CertOpenSystemStoreW", error);
    EXPECT_EQ(CertOpenSystemStoreW(0, u"ROOT"), nullptr);
    EXPECT_EQ(GetLastError(), error);

    // The injected failure is spent, so the same call now succeeds.
    HCERTSTORE store = CertOpenSystemStoreW(0, u"ROOT");
    ASSERT_NE(store, nullptr);
    PCCERT_CONTEXT context = CertEnumCertificatesInStore(store, nullptr);
    ASSERT_NE(context, nullptr);
    // Hits the size query, the first of the export's two conversion calls. The context stays live
    // and is passed to the enumeration below.
    qvsim::injectFailure("CryptBinaryToStringA", error);
    DWORD length = 0;
    EXPECT_FALSE(CryptBinaryToStringA(context->pbCertEncoded, context->cbCertEncoded,
                                      CRYPT_STRING_BASE64HEADER, nullptr, &length));
    EXPECT_EQ(GetLastError(), error);
    qvsim::injectFailure("CertEnumCertificatesInStore", error);
    EXPECT_EQ(CertEnumCertificatesInStore(store, context), nullptr);
    EXPECT_EQ(GetLastError(), error);
    // One store and no context: the test must not free the context again and has only the store
    // left to close.
    EXPECT_EQ(qvsim::liveCryptObjects(), (qvsim::CryptObjects{1, 0, 0}))
        << "the previous context is freed also when the enumeration fails";
    EXPECT_TRUE(CertCloseStore(store, 0));
}

}  // namespace

// ---- The test PKI itself ------------------------------------------------------------------------

namespace {

// OpenSSL's own verdict on a test certificate, with the CA found through the hashed folder.
int opensslVerdict(const TestCertificate& certificate)
{
    X509_STORE* store = X509_STORE_new();
    X509_STORE_CTX* context = X509_STORE_CTX_new();
    // Stays -1 if the store or the context cannot be set up. No OpenSSL verdict has this value, so
    // the failure cannot pass for X509_V_OK, which is 0.
    int error = -1;
    // No CA file is given, only a folder, in which OpenSSL looks up an issuer by the hash of its
    // subject name. A folder with wrongly named files would show as a missing issuer.
    if (X509_STORE_load_locations(store, nullptr, pki().hashedCaFolder().c_str()) == 1 &&
        X509_STORE_CTX_init(context, store, certificate.x509, nullptr) == 1) {
        // Without the purpose OpenSSL would not look at the usage, and the client-only certificate
        // would pass.
        X509_STORE_CTX_set_purpose(context, X509_PURPOSE_SSL_SERVER);
        // The return value is not needed, since the error read next is X509_V_OK on success and
        // the reason otherwise.
        X509_verify_cert(context);
        error = X509_STORE_CTX_get_error(context);
    }
    // The context refers to the store, so it goes first.
    X509_STORE_CTX_free(context);
    X509_STORE_free(store);
    return error;
}

}  // namespace

TEST(TestPki, OpensslFindsTheCaInTheHashedFolderAndJudgesTheVariants)
{
    // OpenSSL is a second judge beside the simulated engine: each variant must have the one fault
    // that the chain tests expect of it, and the valid ones must have none.
    EXPECT_EQ(opensslVerdict(pki().server()), X509_V_OK);
    EXPECT_EQ(opensslVerdict(pki().rsa1024()), X509_V_OK);
    EXPECT_EQ(opensslVerdict(pki().expired()), X509_V_ERR_CERT_HAS_EXPIRED);
    EXPECT_EQ(opensslVerdict(pki().clientOnly()), X509_V_ERR_INVALID_PURPOSE);
    EXPECT_EQ(opensslVerdict(pki().selfSigned()), X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT);
    // The files on disk must hold the same text as the strings in memory, so that code given a
    // path and code given the PEM text work with the same certificate and key.
    for (const TestCertificate* certificate : {&pki().ca(), &pki().server(), &pki().rsa1024()}) {
        std::ifstream pem(certificate->certPath);
        EXPECT_EQ(std::string(std::istreambuf_iterator<char>(pem), {}), certificate->pem);
        std::ifstream key(certificate->keyPath);
        EXPECT_EQ(std::string(std::istreambuf_iterator<char>(key), {}), certificate->keyPem);
    }
}
