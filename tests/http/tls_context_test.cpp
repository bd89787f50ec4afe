// The client's TLS context: security level, trust anchors from a path or from the Windows "ROOT"
// store, and handshakes on loopback that show which server certificates it accepts.
#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "http/tls_context.h"
#include "platform/sim/crypt.h"
#include "platform/sim/machine.h"
#include "runtime/exception.h"
#include "runtime/log.h"
#include "tests/http/tls_loopback.h"
#include "tests/support/stderr_capture.h"
#include "tests/support/steady_clock_driver.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_pki.h"

namespace {

using nc::http::impl::makeTlsClientContext;
using qvtest::LoopbackTlsServer;
using qvtest::TestPki;

// Builds client contexts and examines them from two sides: the settings and anchors OpenSSL
// reports, and the outcome of real handshakes with a loopback server. Trust can come from anchors
// inside the context or from the simulated Windows root store, so a test usually empties one to
// let the other decide. Captured log lines show which source was taken. A server handles one
// connection, so each handshake needs a new one, and the root certificates must be set before the
// step that reads them.
const TestPki& pki() { return TestPki::shared(); }

int anchorCount(boost::asio::ssl::context& context)
{
    // Counts what the store holds in memory now. OpenSSL reads a hashed folder only while
    // verifying, so its certificates do not show here beforehand.
    return sk_X509_OBJECT_num(X509_STORE_get0_objects(SSL_CTX_get_cert_store(context.native_handle())));
}

bool hasLine(const std::vector<qvtest::LogLine>& lines, const qvtest::LogLine& wanted)
{
    // The level and the whole text must match; only the indentation is ignored.
    const auto texts = qvtest::unindented(lines);
    return std::find(texts.begin(), texts.end(), wanted) != texts.end();
}

// The machine starts afresh and every log level is written; the steady clock is held, which
// nothing here waits on.
using TlsContextTest = qvtest::HeldSteadyClockTest;

TEST_F(TlsContextTest, SecurityLevelIsTwoWhenUnsetTheConfiguredOneUpToFiveElseTheDefault)
{
    // The default depends on the OpenSSL in use, so it is read from an untouched context instead
    // of being written down as a number.
    SSL_CTX* fresh = SSL_CTX_new(TLS_client_method());
    const int libraryDefault = SSL_CTX_get_security_level(fresh);
    SSL_CTX_free(fresh);
    // If the default were 6, the case that configures 6 could not tell an ignored value from an
    // applied one.
    ASSERT_NE(libraryDefault, 6);

    // Levels 0 to 5 are applied as given; 6 and -1 fall outside and leave the library's default.
    // Unset is a case of its own and gives 2, whatever that default is.
    const struct {
        std::optional<std::int32_t> configured;
        int expected;
    } cases[] = {{std::nullopt, 2}, {0, 0}, {5, 5}, {6, libraryDefault}, {-1, libraryDefault}};
    for (const auto& c : cases) {
        auto context = makeTlsClientContext(false, c.configured, pki().hashedCaFolder());
        EXPECT_EQ(SSL_CTX_get_security_level(context.native_handle()), c.expected)
            << (c.configured ? std::to_string(*c.configured) : "unset");
        // The same version as minimum and maximum pins the client to TLS 1.2.
        EXPECT_EQ(SSL_CTX_get_min_proto_version(context.native_handle()), TLS1_2_VERSION);
        EXPECT_EQ(SSL_CTX_get_max_proto_version(context.native_handle()), TLS1_2_VERSION);
        EXPECT_NE(SSL_CTX_get_options(context.native_handle()) & SSL_OP_NO_COMPRESSION, 0u);
        EXPECT_EQ(SSL_CTX_get_verify_mode(context.native_handle()),
                  SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT);
    }
}

// OpenSSL trusts the test CA; Windows does not, so only OpenSSL's verdict counts.
TEST_F(TlsContextTest, WeakServerKeyFailsAtTheDefaultLevelAndPassesAtLevelZero)
{
    qvsim::setRootCertificates({});
    // Unset means level 2, which asks for 112 bits of security; a 1024-bit RSA key gives about 80
    // and is refused. Level 0 asks for nothing. The loopback server itself runs at level 0, so the
    // refusal is the client's.
    const struct {
        std::optional<std::int32_t> level;
        bool accepted;
    } cases[] = {{std::nullopt, false}, {0, true}};
    for (const auto& c : cases) {
        auto context = makeTlsClientContext(false, c.level, pki().hashedCaFolder());
        LoopbackTlsServer server(pki().rsa1024());
        EXPECT_EQ(qvtest::handshakeSucceeds(context, server, "localhost"), c.accepted)
            << (c.level ? "level 0" : "unset");
    }
}

TEST_F(TlsContextTest, CaPathLoadsAHashedFolderOrABundleAndSkipsAnythingElse)
{
    qvtest::TempDir bundleOnly;
    // OpenSSL finds certificates in a folder by file names made from the subject's hash. Under the
    // plain name bundle.pem this valid certificate cannot be found, so the folder counts as having
    // none.
    std::filesystem::copy_file(pki().ca().certPath, bundleOnly.file("bundle.pem"));
    qvtest::TempDir empty;
    // Only the name is formed; nothing is created there, so this case is a path that does not
    // exist.
    const std::string missing = empty.file("missing");
    const struct {
        std::string path;
        bool loaded;
        qvtest::LogLine line;
    } cases[] = {
        {pki().hashedCaFolder(), true,
         {"XTRCE", "Found Certificate Dir \"" + pki().hashedCaFolder() +
                       "\", loading certificates ..."}},
        {pki().ca().certPath, true,
         {"XTRCE", "Found Certificate Bundle \"" + pki().ca().certPath +
                       "\", loading certificates ..."}},
        {bundleOnly.path(), false,
         {"XTRCE", "Dir \"" + bundleOnly.path() +
                       "\", seems not containing certificates, skipping ..."}},
        {missing, false,
         {"XTRCE", "Path \"" + missing + "\", has no certificates, skippng ..."}},
    };
    for (const auto& c : cases) {
        // A new context for each case, so that anchors loaded by one cannot help the next.
        boost::asio::ssl::context context(boost::asio::ssl::context::tlsv12_client);
        bool loaded = false;
        const auto lines = qvtest::logged(
            [&] { loaded = nc::http::impl::loadCertificatesFromPath(c.path, context); });
        EXPECT_EQ(loaded, c.loaded) << c.path;
        EXPECT_TRUE(hasLine(lines, c.line)) << c.path;

        // The client goes on without anchors and says so.
        const auto clientLines =
            qvtest::logged([&] { auto client = makeTlsClientContext(false, std::nullopt, c.path); });
        // The error line must appear exactly when loading returned false, so the two successful
        // paths also prove its absence.
        EXPECT_EQ(hasLine(clientLines, {"ERROR", "Failed trying to load certificates from path: \"" +
                                                     c.path + "\""}),
                  !c.loaded)
            << c.path;
    }
    // The return value alone would not show whether something was added before the folder was
    // skipped, so the store itself is counted.
    boost::asio::ssl::context skipped(boost::asio::ssl::context::tlsv12_client);
    nc::http::impl::loadCertificatesFromPath(bundleOnly.path(), skipped);
    EXPECT_EQ(anchorCount(skipped), 0);
}

TEST_F(TlsContextTest, AFileOpenSslRefusesFailsTheContext)
{
    qvtest::TempDir folder;
    { std::ofstream(folder.file("garbage.pem")) << "no certificate here\n"; }
    // A file that exists is handed to OpenSSL, and its error leaves as an exception. That differs
    // from a missing path or an unhashed folder, which are logged and passed over.
    EXPECT_THROW(makeTlsClientContext(false, std::nullopt, folder.file("garbage.pem")),
                 boost::system::system_error);
}

// OpenSSL has no anchors; Windows trusts the test CA and judges the name with the SSL policy. The
// server sends only its leaf.
TEST_F(TlsContextTest, WithoutAnchorsTheWindowsCheckDecidesForTheTargetHost)
{
    qvsim::setRootCertificates({pki().ca().pem});
    qvtest::TempDir empty;
    // The first two rows use one certificate under two hosts with opposite results, so the verdict
    // must depend on the host given to the check and not on the chain alone.
    const struct {
        const qvtest::TestCertificate* leaf;
        std::string host;
        bool accepted;
    } cases[] = {
        {&pki().localhostOnly(), "localhost", true},
        {&pki().localhostOnly(), "127.0.0.1", false},
        {&pki().server(), "127.0.0.1", true},
        {&pki().otherName(), "localhost", false},
        {&pki().expired(), "localhost", false},
        {&pki().clientOnly(), "localhost", false},
    };
    for (const auto& c : cases) {
        // The empty folder is skipped, which leaves the context without anchors: OpenSSL cannot
        // complete any of these chains by itself.
        auto context = makeTlsClientContext(false, std::nullopt, empty.path());
        LoopbackTlsServer server(*c.leaf);
        EXPECT_EQ(qvtest::handshakeSucceeds(context, server, c.host), c.accepted)
            << c.leaf->name << " as " << c.host;
    }
    // Each refusal alone: the Windows policy refuses the address, and so does the host check when
    // OpenSSL itself trusts the chain.
    EXPECT_FALSE(nc::http::impl::check_pem_certificate_internal("127.0.0.1", pki().localhostOnly().pem));
    qvsim::setRootCertificates({});
    // Here the trust is turned round: the hashed folder supplies the CA and Windows has no roots,
    // which leaves the name as the reason for the refusal.
    auto trusting = makeTlsClientContext(false, std::nullopt, pki().hashedCaFolder());
    LoopbackTlsServer server(pki().localhostOnly());
    EXPECT_FALSE(qvtest::handshakeSucceeds(trusting, server, "127.0.0.1"));
}

TEST_F(TlsContextTest, AllowSelfSignedForgivesOnlyAnUntrustedIssuer)
{
    // With no Windows roots and no anchors in the context, an accepted row can owe its success
    // only to the flag.
    qvsim::setRootCertificates({});
    // The refused rows have an unknown issuer too, but also a second defect, a date or a name, and
    // the flag must not cover that one.
    const struct {
        const qvtest::TestCertificate* leaf;
        std::string host;
        bool accepted;
    } cases[] = {
        {&pki().selfSigned(), "localhost", true},
        {&pki().server(), "localhost", true},
        {&pki().server(), "127.0.0.1", true},
        {&pki().expired(), "localhost", false},
        {&pki().otherName(), "localhost", false},
        {&pki().selfSigned(), "other.example", false},
    };
    for (const auto& c : cases) {
        std::optional<boost::asio::ssl::context> context;
        const auto lines = qvtest::logged(
            [&] { context.emplace(makeTlsClientContext(true, std::nullopt, "")); });
        EXPECT_TRUE(hasLine(lines, {"WARN", "allow_self_signed is set: server certificates from "
                                            "unknown or self-signed issuers are accepted"}));
        EXPECT_EQ(anchorCount(*context), 0);
        LoopbackTlsServer server(*c.leaf);
        // The flag goes in a second time because the check held by the connection takes its own
        // copy, apart from the one given to the context.
        EXPECT_EQ(qvtest::handshakeSucceeds(*context, server, c.host, true), c.accepted)
            << c.leaf->name << " as " << c.host;
    }
}

// The store is read once per process: this is the only test of the program that reads it through
// a context (ctest runs every test in its own process).
TEST_F(TlsContextTest, TrustsTheExportedRootStoreOnceEachAndLogsNoDuplicate)
{
    // The same CA twice: both copies are numbered in the log, hence the line for Cert# 2, yet the
    // context must end up with one anchor.
    qvsim::setRootCertificates({pki().ca().pem, pki().ca().pem});
    std::optional<boost::asio::ssl::context> context;
    const auto lines = qvtest::logged(
        [&] { context.emplace(makeTlsClientContext(false, std::nullopt, "")); });
    // An attempt to add the second copy that OpenSSL rejected would show up as a line naming this
    // function.
    for (const auto& line : lines)
        EXPECT_EQ(line.text.find("add_certificate_authority"), std::string::npos) << line.text;
    EXPECT_TRUE(hasLine(lines, {"XTRCE", "Cert#   2 Quorvane Test CA"}));
    EXPECT_EQ(anchorCount(*context), 1);

    qvsim::setRootCertificates({});  // Windows no longer helps: OpenSSL's anchors decide.
    LoopbackTlsServer server(pki().server());
    EXPECT_TRUE(qvtest::handshakeSucceeds(*context, server, "localhost"));
}

bool logsBundle(const std::vector<qvtest::LogLine>& lines, const std::string& path)
{
    // The line a bundle path produces. It is looked for on repeated use as well, where no new
    // context is made.
    return hasLine(lines,
                   {"XTRCE", "Found Certificate Bundle \"" + path + "\", loading certificates ..."});
}

// A bundle is parsed once per version of the file: the same file gives the same context, a file
// written to or replaced gives a new one with its new anchors, and every use logs as a new context
// would. A directory is read by OpenSSL as it verifies and gets a context of its own each time.
TEST_F(TlsContextTest, ABundleFileIsParsedOncePerVersionAndEveryUseLogsTheSame)
{
    qvsim::setRootCertificates({});  // OpenSSL's anchors alone decide.
    qvtest::TempDir folder;
    const std::string bundle = folder.file("anchors.pem");
    qvtest::writeFile(bundle, pki().ca().pem);

    std::optional<boost::asio::ssl::context> first, second;
    const auto firstLines =
        qvtest::logged([&] { first.emplace(makeTlsClientContext(false, std::nullopt, bundle)); });
    const auto secondLines =
        qvtest::logged([&] { second.emplace(makeTlsClientContext(false, std::nullopt, bundle)); });
    // Equal handles mean one shared SSL_CTX. Both contexts are still alive, so the equality cannot
    // come from a freed address being used again.
    EXPECT_EQ(first->native_handle(), second->native_handle());
    EXPECT_TRUE(logsBundle(firstLines, bundle));
    EXPECT_TRUE(logsBundle(secondLines, bundle));
    // The security level tells contexts apart as well: the same file at level 3 must not get the
    // context made with the level unset, or one client's setting would change another's.
    EXPECT_NE(makeTlsClientContext(false, 3, bundle).native_handle(), first->native_handle());
    EXPECT_EQ(SSL_CTX_get_security_level(makeTlsClientContext(false, 3, bundle).native_handle()), 3);
    {
        LoopbackTlsServer server(pki().server());
        // The handshake uses the second context, which shows that the shared one really carries
        // the bundle's anchors.
        EXPECT_TRUE(qvtest::handshakeSucceeds(*second, server, "localhost"));
    }

    // Written to in place, and then replaced by another file: each time the new anchors hold.
    qvtest::writeFile(bundle, pki().selfSigned().pem);
    auto rewritten = makeTlsClientContext(false, std::nullopt, bundle);
    // The first context is still held, so its address cannot be reused and a different handle
    // proves a new context.
    EXPECT_NE(rewritten.native_handle(), first->native_handle());
    // The replacement has the same text as the first version but arrives as another file through a
    // rename, so the change must be noticed without any write to the old file.
    qvtest::writeFile(folder.file("next.pem"), pki().ca().pem);
    std::filesystem::rename(folder.file("next.pem"), bundle);
    auto replaced = makeTlsClientContext(false, std::nullopt, bundle);
    // The two anchors swap roles: the rewritten bundle accepts selfSigned and refuses server, the
    // replaced one does the opposite. Old anchors left behind would turn a refusal into a success.
    const struct {
        boost::asio::ssl::context* context;
        const qvtest::TestCertificate* leaf;
        bool accepted;
    } cases[] = {
        {&rewritten, &pki().selfSigned(), true},
        {&rewritten, &pki().server(), false},
        {&replaced, &pki().server(), true},
        {&replaced, &pki().selfSigned(), false},
        {&*first, &pki().server(), true},  // a context handed out keeps its anchors
    };
    for (const auto& c : cases) {
        LoopbackTlsServer server(*c.leaf);
        EXPECT_EQ(qvtest::handshakeSucceeds(*c.context, server, "localhost"), c.accepted)
            << c.leaf->name;
    }

    // Both temporaries live until the end of the comparison, so different handles mean two
    // contexts at the same time.
    EXPECT_NE(makeTlsClientContext(false, std::nullopt, pki().hashedCaFolder()).native_handle(),
              makeTlsClientContext(false, std::nullopt, pki().hashedCaFolder()).native_handle());
}

// Clients on several threads at once make their contexts from one bundle: it is parsed once, and
// they all share it.
TEST_F(TlsContextTest, ClientsOnSeveralThreadsShareOneContextOfABundle)
{
    qvtest::TempDir folder;
    const std::string bundle = folder.file("anchors.pem");
    qvtest::writeFile(bundle, pki().ca().pem);
    constexpr int kThreads = 8;
    // Sized before the threads start: each thread writes only its own element and the vector never
    // reallocates, so no lock is needed.
    std::vector<SSL_CTX*> handles(kThreads);
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i)
        threads.emplace_back([&, i] {
            auto context = makeTlsClientContext(false, std::nullopt, bundle);
            handles[i] = context.native_handle();
        });
    // Joining first makes every handle visible to this thread before it is read.
    for (auto& thread : threads) thread.join();
    auto kept = makeTlsClientContext(false, std::nullopt, bundle);
    // The threads' own contexts are gone by now, so the handles are only compared as addresses and
    // never dereferenced.
    for (SSL_CTX* handle : handles) EXPECT_EQ(handle, kept.native_handle());
}

X509* decoded(const std::string& pem)
{
    // The BIO reads straight from the string without copying it, so pem must outlive the BIO. The
    // caller owns the returned certificate and frees it; text that is not a PEM certificate gives
    // null.
    BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
    X509* certificate = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
    BIO_free(bio);
    return certificate;
}

TEST_F(TlsContextTest, RootStoreIsExportedAsPemWithDisplayNamesInStoreOrder)
{
    qvsim::setRootCertificates({pki().ca().pem, pki().otherName().pem});
    std::vector<std::pair<std::string, std::string>> seen;
    nc::http::impl::iterate_over_root_ca_certificates_from_system(
        [&](const std::string& name, const std::string& pem) { seen.emplace_back(name, pem); });
    // Stops here on a wrong count, because the lines below index both elements.
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0].first, "Quorvane Test CA");
    EXPECT_EQ(seen[1].first, "other.example");
    const qvtest::TestCertificate* expected[] = {&pki().ca(), &pki().otherName()};
    for (std::size_t i = 0; i < seen.size(); ++i) {
        // The size reported by CryptBinaryToStringA includes the terminating NUL, which must not
        // remain in the exported string.
        EXPECT_EQ(seen[i].second.find('\0'), std::string::npos);
        X509* certificate = decoded(seen[i].second);
        ASSERT_NE(certificate, nullptr);
        // Compares the decoded certificates instead of the PEM texts, so differences in line
        // breaks do not matter.
        EXPECT_EQ(X509_cmp(certificate, expected[i]->x509), 0);
        X509_free(certificate);
    }
    EXPECT_EQ(qvsim::liveCryptObjects(), qvsim::CryptObjects{});
}

TEST_F(TlsContextTest, RootStoreFailuresThrowAndReleaseEverything)
{
    qvsim::setRootCertificates({pki().ca().pem, pki().otherName().pem});
    // Each certificate takes two CryptBinaryToStringA calls, first the length and then the data.
    // For two certificates that is len, data, len, data: skip 1 fails on the first one's data,
    // skip 3 on the second one's, after the first has been exported.
    const struct {
        const char* function;
        int skip;
        std::string message;
    } cases[] = {
        {"CertOpenSystemStoreW", 0,
         "load_root_certificates_from_system: CertOpenSystemStore() Failed! : GetLastError() : 5"},
        {"CryptBinaryToStringA", 0,
         "load_root_certificates_from_system: CryptBinaryToStringA(&len) Failed! : "
         "GetLastError() : 5"},
        {"CryptBinaryToStringA", 1,
         "load_root_certificates_from_system: CryptBinaryToStringA(&data) Failed! : "
         "GetLastError() : 5"},
        {"CryptBinaryToStringA", 3,
         "load_root_certificates_from_system: CryptBinaryToStringA(&data) Failed! : "
         "GetLastError() : 5"},
    };
    for (const auto& c : cases) {
        qvsim::injectFailure(c.function, 5, 1, c.skip);
        try {
            nc::http::impl::iterate_over_root_ca_certificates_from_system(
                [](const std::string&, const std::string&) {});
            // Reached only if nothing was thrown, which would otherwise pass unnoticed.
            ADD_FAILURE() << c.message;
        } catch (const nc::Exception& e) {
            EXPECT_EQ(e.getCode(), 1024);
            EXPECT_EQ(std::string(e.what()), c.message);
        }
        qvsim::clearFailure(c.function);
        // The exception leaves in the middle of the walk, so the open store and the current
        // certificate must be released on that way out too.
        EXPECT_EQ(qvsim::liveCryptObjects(), qvsim::CryptObjects{}) << c.message;
    }
}

}  // namespace
