// The simulated machine's certificate stores and chain engine: their contents, the records of
// what the crypto functions handed out, the chain-check delay and the test controls.
#include "platform/sim/crypt.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <limits>
#include <map>
#include <mutex>
#include <optional>
#include <sstream>
#include <stdexcept>

#include "platform/sim/crypt_state.h"
#include "platform/sim/machine_state.h"

namespace qvsim::detail {

// Keeps the certificate lists, the chain-check delay and the handle records of the certificate
// functions in one CryptState behind one mutex. PEM or DER input is decoded by OpenSSL into shared
// Certificate objects, which own their X509 and which stores, contexts and chain elements refer to
// by shared pointer. Creating an object files a heap record under the address handed out; lookups
// copy facts out by that address, and freeing erases the record. The mutex is not recursive, so
// decoding, file reading and the creation of chain contexts happen before it is taken.
Certificate::~Certificate() { X509_free(x509); }

namespace {

// A certificate shared between threads: OpenSSL fills the cache of its decoded extensions on
// first use, so that is done before any other thread can see it.
std::shared_ptr<Certificate> shareable(X509* x509, const unsigned char* der, std::size_t size)
{
    // Purpose -1 selects no purpose to check; the call is made for its side effect, so its result
    // is dropped.
    X509_check_purpose(x509, -1, 0);
    auto certificate = std::make_shared<Certificate>();
    // Ownership of `x509` passes to the certificate here, so a caller must not free it after a
    // successful call.
    certificate->x509 = x509;
    // The bytes are copied, so the caller keeps its own buffer and may release it.
    certificate->der.assign(der, der + size);
    return certificate;
}

}  // namespace

CertificatePtr decodeCertificate(const BYTE* der, std::size_t size)
{
    // d2i_X509 takes its length as a long, so a larger size is refused before the cast could
    // change it.
    if (der == nullptr || size == 0 || size > static_cast<std::size_t>(std::numeric_limits<long>::max()))
        return nullptr;
    const unsigned char* cursor = der;
    X509* x509 = d2i_X509(nullptr, &cursor, static_cast<long>(size));
    if (x509 == nullptr) {
        // A failed decode leaves entries in this thread's OpenSSL error queue; they are cleared so
        // that later code does not take them for its own.
        ERR_clear_error();
        return nullptr;
    }
    // d2i_X509 has moved the cursor just past the certificate. With 1000 bytes of DER followed by
    // 24 others, cursor - der is 1000 and the 24 are dropped.
    return shareable(x509, der, static_cast<std::size_t>(cursor - der));
}

CertificatePtr decodeCertificate(const BYTE* der, std::size_t size,
                                 const std::optional<std::u16string>& keyContainer,
                                 const std::u16string& keyProvider)
{
    // The first decode refuses bad input and cuts off trailing bytes, so the second one works on
    // exactly one certificate.
    const CertificatePtr decoded = decodeCertificate(der, size);
    if (decoded == nullptr) return nullptr;
    // A fresh decoded form of its own, since the shared one is never changed.
    const unsigned char* cursor = decoded->der.data();
    X509* x509 = d2i_X509(nullptr, &cursor, static_cast<long>(decoded->der.size()));
    if (x509 == nullptr) return nullptr;
    auto certificate = shareable(x509, decoded->der.data(), decoded->der.size());
    // The key fields are filled while this function holds the only reference; the returned pointer
    // is to a const Certificate.
    certificate->keyContainer = keyContainer;
    certificate->keyProvider = keyProvider;
    return certificate;
}

namespace {

// The certificates of one PEM text; an empty list when it holds none or one does not decode.
CertificateList certificatesOfText(const std::string& text)
{
    CertificateList certificates;
    // The BIO reads straight from `text` without copying it, so `text` must outlive it. The cast
    // to int relies on the size check in certificatesFromPem.
    BIO* bio = BIO_new_mem_buf(text.data(), static_cast<int>(text.size()));
    if (bio == nullptr) return certificates;
    // Null means either the end of the text or a block that failed to decode; the error queue
    // tells them apart after the loop.
    while (X509* x509 = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)) {
        // With a null pointer i2d_X509 allocates the buffer itself, which is why OPENSSL_free
        // follows on both paths.
        unsigned char* der = nullptr;
        const int length = i2d_X509(x509, &der);
        if (length > 0) {
            certificates.push_back(shareable(x509, der, static_cast<std::size_t>(length)));
        } else {
            X509_free(x509);
        }
        OPENSSL_free(der);
    }
    // Only the end of the text ("no start line") may end the loop.
    const unsigned long error = ERR_peek_last_error();
    // The newest error is the one that ended the loop, so older entries in the queue do not
    // matter. Two good blocks followed by a damaged one end with another error, and the two good
    // ones are discarded as well.
    const bool atEnd = ERR_GET_LIB(error) == ERR_LIB_PEM && ERR_GET_REASON(error) == PEM_R_NO_START_LINE;
    ERR_clear_error();
    BIO_free(bio);
    if (!atEnd) certificates.clear();
    return certificates;
}

}  // namespace

CertificateList certificatesFromPem(const std::vector<std::string>& pemTexts)
{
    // No texts at all give an empty list without an exception, which is how a test asks for an
    // empty store.
    CertificateList all;
    for (const std::string& text : pemTexts) {
        if (text.size() > static_cast<std::size_t>(std::numeric_limits<int>::max()))
            throw std::invalid_argument("PEM text too long");
        CertificateList certificates = certificatesOfText(text);
        // An empty list stands for both failures: no certificate in the text, or one that did not
        // decode.
        if (certificates.empty()) throw std::invalid_argument("PEM text without a valid certificate");
        all.insert(all.end(), certificates.begin(), certificates.end());
    }
    return all;
}

namespace {

// ---- Store contents and the delay ---------------------------------------------------------------

struct CryptState {
    std::mutex mutex;  // guards everything below
    std::optional<CertificateList> systemBundle;  // read on first use, kept for the process
    // Unset means the system bundle applies; set but empty means a machine that trusts no root.
    std::optional<CertificateList> roots;         // set by a test instead of the bundle
    CertificateList intermediates;

    std::condition_variable delayChanged;
    std::int64_t delay = 0;         // nanoseconds of the steady clock
    // A waiter compares this with the value it saw at its start, so even setting the same delay
    // again ends its wait.
    std::uint64_t delayEpoch = 0;   // changes end the waits under way
    // Raised and lowered by waitForChainCheckDelay under the mutex. A reset leaves it alone, since
    // each waiter lowers it on its way out.
    std::size_t waiting = 0;

    // Handed out and not yet released. A reset keeps them: their holders still own them.
    struct ContextRecord {
        CERT_CONTEXT context{};
        std::vector<BYTE> der;  // what context.pbCertEncoded points to
        // The shared pointer in here keeps the certificate alive even after its store is closed or
        // replaced.
        ContextFacts facts;
        // Marks a context owned by a chain: freeContext refuses it and freeChain releases it.
        bool ofChain = false;
    };
    // The key is the address of the record's own `context` member. The unique_ptr keeps that
    // address fixed while the map changes.
    std::map<const CERT_CONTEXT*, std::unique_ptr<ContextRecord>> contexts;
    std::map<HCERTSTORE, std::unique_ptr<CertificateList>> stores;

    // The public structures point at members of this same record, so it must stay in place and its
    // vectors must not grow once newChain has linked them.
    struct ChainRecord {
        CERT_CHAIN_CONTEXT chain{};
        CERT_SIMPLE_CHAIN simple{};
        // rgpChain is an array of pointers; this member serves as that array with its single
        // entry.
        PCERT_SIMPLE_CHAIN simplePointer = nullptr;
        std::vector<CERT_CHAIN_ELEMENT> elements;
        std::vector<PCERT_CHAIN_ELEMENT> elementPointers;
        std::vector<ChainElementFacts> facts;
    };
    std::map<const CERT_CHAIN_CONTEXT*, std::unique_ptr<ChainRecord>> chains;
};

CryptState& state()
{
    static CryptState crypt;
    return crypt;
}

// The cached system bundle stays, as it does not depend on a test. The raised epoch makes waiting
// chain checks return instead of sitting out a delay that no longer exists.
const ResetHook resetCrypt([] {
    CryptState& crypt = state();
    {
        std::lock_guard lock(crypt.mutex);
        crypt.roots.reset();
        crypt.intermediates.clear();
        crypt.delay = 0;
        ++crypt.delayEpoch;
    }
    // Notified after the lock is released, so that woken waiters can take the mutex at once.
    crypt.delayChanged.notify_all();
});

CertificateList readSystemBundle()
{
    std::ifstream file(SYSTEM_CA_BUNDLE, std::ios::binary);
    std::ostringstream text;
    text << file.rdbuf();
    // A file that cannot be opened fails here. An empty one sets the failure flag of `text`, not
    // of `file`, and is reported below as having no certificates.
    if (!file) throw std::runtime_error(std::string("cannot read ") + SYSTEM_CA_BUNDLE);
    try {
        return certificatesFromPem({text.str()});
    } catch (const std::invalid_argument&) {
        // Turned into a runtime_error because the fault lies with the machine's file, not with an
        // argument of the caller.
        throw std::runtime_error(std::string("no certificates in ") + SYSTEM_CA_BUNDLE);
    }
}

}  // namespace

CertificateList rootCertificates()
{
    CryptState& crypt = state();
    {
        std::lock_guard lock(crypt.mutex);
        // A list set by a test wins over the bundle, so the bundle file is not read while one is
        // set.
        if (crypt.roots) return *crypt.roots;
        if (crypt.systemBundle) return *crypt.systemBundle;
    }
    // Read outside the lock; a concurrent first reader only does the same work.
    CertificateList bundle = readSystemBundle();
    // Both fields are looked at again, because another thread may have cached the bundle or a test
    // may have set roots during the read. If the read throws, nothing is cached and the next call
    // tries again.
    std::lock_guard lock(crypt.mutex);
    if (!crypt.systemBundle) crypt.systemBundle = std::move(bundle);
    return crypt.roots ? *crypt.roots : *crypt.systemBundle;
}

CertificateList intermediateCertificates()
{
    CryptState& crypt = state();
    std::lock_guard lock(crypt.mutex);
    // The copy shares the certificates but not the list, so a later replacement does not disturb a
    // caller still using it.
    return crypt.intermediates;
}

void waitForChainCheckDelay()
{
    CryptState& crypt = state();
    std::unique_lock lock(crypt.mutex);
    if (crypt.delay <= 0) return;
    const std::uint64_t epoch = crypt.delayEpoch;
    const std::int64_t start = machine().steady.now();
    // Saturates instead of overflowing: with a start 5 below the maximum and a delay of 10, the
    // end becomes the maximum.
    const std::int64_t end = start > std::numeric_limits<std::int64_t>::max() - crypt.delay
                                 ? std::numeric_limits<std::int64_t>::max()
                                 : start + crypt.delay;
    // Counted only after the start time was read, under the same lock. A test that sees this call
    // in chainChecksWaiting can therefore advance the clock and have the whole advance count.
    ++crypt.waiting;
    // The steady clock gives no notice when a test advances it: read it again at least every
    // 10 milliseconds of real time.
    constexpr std::int64_t pollNanoseconds = 10'000'000;
    while (crypt.delayEpoch == epoch) {
        const std::int64_t now = machine().steady.now();
        if (now >= end) break;
        // The mutex is released during the sleep, so tests can change the delay meanwhile. With 25
        // ms left it sleeps at most 10 ms; with 3 ms left, at most 3 ms.
        crypt.delayChanged.wait_for(lock,
                                    std::chrono::nanoseconds(std::min(end - now, pollNanoseconds)));
    }
    --crypt.waiting;
}

// ---- Records of what was handed out -------------------------------------------------------------

PCCERT_CONTEXT newContext(const CertificatePtr& certificate, HCERTSTORE store, std::size_t index,
                          bool ofChain)
{
    auto record = std::make_unique<CryptState::ContextRecord>();
    record->der = certificate->der;
    record->facts = {certificate, store, index};
    record->ofChain = ofChain;
    record->context.dwCertEncodingType = X509_ASN_ENCODING;
    record->context.pbCertEncoded = record->der.data();
    record->context.cbCertEncoded = static_cast<DWORD>(record->der.size());
    // No parsed form is offered here; the content is reached through the encoded bytes or through
    // findContext.
    record->context.pCertInfo = nullptr;
    record->context.hCertStore = store;
    // Taken before the record is moved into the map; moving the unique_ptr does not move the
    // record itself.
    const CERT_CONTEXT* context = &record->context;
    CryptState& crypt = state();
    std::lock_guard lock(crypt.mutex);
    crypt.contexts.emplace(context, std::move(record));
    return context;
}

bool findContext(PCCERT_CONTEXT context, ContextFacts& facts)
{
    CryptState& crypt = state();
    std::lock_guard lock(crypt.mutex);
    // The pointer is only compared as a key and not read through, so an unknown or null one simply
    // is not found and `facts` stays unchanged.
    const auto it = crypt.contexts.find(context);
    if (it == crypt.contexts.end()) return false;
    facts = it->second->facts;
    return true;
}

bool freeContext(PCCERT_CONTEXT context)
{
    std::unique_ptr<CryptState::ContextRecord> freed;  // destroyed outside the lock
    CryptState& crypt = state();
    std::lock_guard lock(crypt.mutex);
    const auto it = crypt.contexts.find(context);
    // Freeing a chain's context here would leave the chain element pointing at released memory.
    if (it == crypt.contexts.end() || it->second->ofChain) return false;
    freed = std::move(it->second);
    crypt.contexts.erase(it);
    return true;
}

HCERTSTORE newStore(CertificateList certificates)
{
    auto list = std::make_unique<CertificateList>(std::move(certificates));
    // The list's heap address is the handle, so two stores open at once differ even with equal or
    // empty contents.
    HCERTSTORE store = list.get();
    CryptState& crypt = state();
    std::lock_guard lock(crypt.mutex);
    crypt.stores.emplace(store, std::move(list));
    return store;
}

bool findStore(HCERTSTORE store, CertificateList& certificates)
{
    CryptState& crypt = state();
    std::lock_guard lock(crypt.mutex);
    const auto it = crypt.stores.find(store);
    if (it == crypt.stores.end()) return false;
    // A copy, so the caller can walk the certificates even if another thread closes the store.
    certificates = *it->second;
    return true;
}

bool closeStore(HCERTSTORE store)
{
    // Declared before the lock and so destroyed after it is released; certificates still used by
    // contexts survive.
    std::unique_ptr<CertificateList> closed;
    CryptState& crypt = state();
    std::lock_guard lock(crypt.mutex);
    const auto it = crypt.stores.find(store);
    if (it == crypt.stores.end()) return false;
    closed = std::move(it->second);
    crypt.stores.erase(it);
    return true;
}

PCCERT_CHAIN_CONTEXT newChain(const std::vector<ChainElementFacts>& elements)
{
    auto record = std::make_unique<CryptState::ChainRecord>();
    record->facts = elements;
    // Sized once before the loop, because the loop keeps the address of each element and growth
    // would invalidate them.
    record->elements.resize(elements.size());
    DWORD errors = CERT_TRUST_NO_ERROR;
    for (std::size_t i = 0; i < elements.size(); ++i) {
        CERT_CHAIN_ELEMENT& element = record->elements[i];
        element.cbSize = sizeof element;
        // newContext takes the mutex itself, so this loop has to run before the lock below.
        element.pCertContext = newContext(elements[i].certificate, nullptr, 0, true);
        element.TrustStatus = {elements[i].errorStatus, elements[i].infoStatus};
        record->elementPointers.push_back(&element);
        // The chain's error status is the union of its elements' bits: 0x1 on one and 0x20 on
        // another give 0x21. Info bits stay on the elements.
        errors |= elements[i].errorStatus;
    }
    record->simple.cbSize = sizeof record->simple;
    record->simple.TrustStatus = {errors, 0};
    record->simple.cElement = static_cast<DWORD>(elements.size());
    record->simple.rgpElement = record->elementPointers.data();
    record->simplePointer = &record->simple;
    record->chain.cbSize = sizeof record->chain;
    record->chain.TrustStatus = {errors, 0};
    record->chain.cChain = 1;
    record->chain.rgpChain = &record->simplePointer;
    const CERT_CHAIN_CONTEXT* chain = &record->chain;
    CryptState& crypt = state();
    std::lock_guard lock(crypt.mutex);
    crypt.chains.emplace(chain, std::move(record));
    return chain;
}

bool findChain(PCCERT_CHAIN_CONTEXT chain, std::vector<ChainElementFacts>& elements)
{
    CryptState& crypt = state();
    std::lock_guard lock(crypt.mutex);
    const auto it = crypt.chains.find(chain);
    if (it == crypt.chains.end()) return false;
    elements = it->second->facts;
    return true;
}

bool freeChain(PCCERT_CHAIN_CONTEXT chain)
{
    std::unique_ptr<CryptState::ChainRecord> freed;
    // Collects the element contexts so that they too are destroyed after the lock is released.
    std::vector<std::unique_ptr<CryptState::ContextRecord>> freedContexts;
    CryptState& crypt = state();
    std::lock_guard lock(crypt.mutex);
    const auto it = crypt.chains.find(chain);
    if (it == crypt.chains.end()) return false;
    freed = std::move(it->second);
    crypt.chains.erase(it);
    // The chain record is already out of the map but still alive in `freed`, so its elements can
    // be read to find their contexts.
    for (const CERT_CHAIN_ELEMENT& element : freed->elements) {
        const auto context = crypt.contexts.find(element.pCertContext);
        if (context == crypt.contexts.end()) continue;
        freedContexts.push_back(std::move(context->second));
        crypt.contexts.erase(context);
    }
    return true;
}

}  // namespace qvsim::detail

namespace qvsim {

using detail::state;

void setRootCertificates(const std::vector<std::string>& pemTexts)
{
    // Parsed before the lock and before any change, so an exception leaves the previous roots in
    // force.
    detail::CertificateList certificates = detail::certificatesFromPem(pemTexts);
    auto& crypt = state();
    std::lock_guard lock(crypt.mutex);
    crypt.roots = std::move(certificates);
}

void useSystemRootCertificates()
{
    auto& crypt = state();
    std::lock_guard lock(crypt.mutex);
    crypt.roots.reset();
}

void setIntermediateCertificates(const std::vector<std::string>& pemTexts)
{
    detail::CertificateList certificates = detail::certificatesFromPem(pemTexts);
    auto& crypt = state();
    std::lock_guard lock(crypt.mutex);
    crypt.intermediates = std::move(certificates);
}

void setChainCheckDelay(std::int64_t nanoseconds)
{
    auto& crypt = state();
    {
        std::lock_guard lock(crypt.mutex);
        // Negative delays count as none, so waitForChainCheckDelay returns at once.
        crypt.delay = nanoseconds > 0 ? nanoseconds : 0;
        ++crypt.delayEpoch;
    }
    crypt.delayChanged.notify_all();
}

std::size_t chainChecksWaiting()
{
    auto& crypt = state();
    std::lock_guard lock(crypt.mutex);
    return crypt.waiting;
}

CryptObjects liveCryptObjects()
{
    auto& crypt = state();
    std::lock_guard lock(crypt.mutex);
    // A live chain of three elements counts as one chain and three contexts.
    return {crypt.stores.size(), crypt.contexts.size(), crypt.chains.size()};
}

}  // namespace qvsim
