// The simulated machine's DPAPI-NG: protection descriptors, and secrets sealed with AES-256-GCM
// under the machine's own secret, bound to the rule and to the user the process runs as.
//
// A blob is: "QVNG", a version byte (1), the rule's length in bytes (16-bit little-endian), the
// rule as UTF-8, a 12-byte nonce, the 16-byte tag and the sealed bytes. The authenticated data is
// everything before the nonce, a NUL and the SID text of the process's user, so a blob made for
// another user, on another machine (another secret) or altered in any byte fails the tag.
#include <fcntl.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cstring>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "platform/kernel32.h"
#include "platform/sim/dpapi_ng.h"
#include "platform/sim/dpapi_ng_state.h"
#include "platform/sim/identity.h"
#include "platform/sim/machine.h"
#include "platform/sim/machine_state.h"
#include "platform/sim/text_case.h"
#include "platform/text.h"

// Serves the create, close, query, protect and unprotect calls of the simulated "ncrypt" library.
// The calls share one pattern: look for an injected failure first, then check arguments, do the
// work, and log the outcome in the mutex-guarded DpapiNgState. Protecting builds the header from
// an open descriptor's rule, fetches the machine's secret and seals straight into the caller's
// buffer. Unprotecting parses the header, rebuilds the same authenticated data and hands out
// plaintext only after the tag has matched. Descriptors are heap objects whose addresses are the
// handles, and the set of live addresses decides whether a handle may be dereferenced.
struct QvProtectionDescriptor {
    std::string rule;  // the rule's canonical text
};

namespace qvsim::detail {
namespace {

constexpr char kMagic[4] = {'Q', 'V', 'N', 'G'};
constexpr std::uint8_t kVersion = 1;
constexpr std::size_t kSecretBytes = 32;
constexpr std::size_t kNonceBytes = 12;
constexpr std::size_t kTagBytes = 16;
// The one rule that can be created or unprotected. unprotectSecret compares the blob's rule with
// this text exactly, so changing the spelling makes existing blobs unreadable.
constexpr const char* kLocalUserRule = "LOCAL=user";
constexpr const char* kSecretFile = "/.qvsim/dpapi-ng.secret";

using Secret = std::array<unsigned char, kSecretBytes>;

// Bytes of a secret, wiped when they go.
class WipedBytes {
public:
    // Copying is deleted so that no second buffer with the secret comes into being; the size is
    // fixed here, so the vector never reallocates and leaves an unwiped block behind.
    explicit WipedBytes(std::size_t size) : bytes_(size) {}
    ~WipedBytes() { OPENSSL_cleanse(bytes_.data(), bytes_.size()); }
    WipedBytes(const WipedBytes&) = delete;
    WipedBytes& operator=(const WipedBytes&) = delete;
    unsigned char* data() { return bytes_.data(); }
    std::size_t size() const { return bytes_.size(); }

private:
    std::vector<unsigned char> bytes_;
};

struct DpapiNgState {
    std::mutex mutex;  // guards everything below
    std::vector<ProtectionCall> calls;
    std::set<const QvProtectionDescriptor*> descriptors;
    std::optional<Secret> memorySecret;  // the machine's secret while no machine root is set
};

// A function-local static is built on first use, so the state exists even when another static
// initializer reaches for it first.
DpapiNgState& state()
{
    static DpapiNgState dpapiNg;
    return dpapiNg;
}

// With no machine root, dropping the memory secret means that blobs sealed before the reset no
// longer open, since the next use draws a new random one. The descriptors are left alone because
// their handles are still held by callers.
const ResetHook resetDpapiNg{[] {
    DpapiNgState& s = state();
    std::lock_guard lock(s.mutex);
    s.calls.clear();
    if (s.memorySecret) OPENSSL_cleanse(s.memorySecret->data(), kSecretBytes);
    s.memorySecret.reset();
}};

// Records the call and returns its status; a failed call also leaves its status as the thread's
// last error.
SECURITY_STATUS record(const char* function, std::string rule, DWORD flags, std::size_t bytes,
                       SECURITY_STATUS status)
{
    // A successful call leaves the thread's last error as it was. The function takes the mutex
    // itself, and std::mutex is not recursive, so no caller may hold it here.
    if (status != 0) SetLastError(static_cast<DWORD>(status));
    DpapiNgState& s = state();
    std::lock_guard lock(s.mutex);
    s.calls.push_back({function, std::move(rule), flags, bytes, status});
    return status;
}

// The rule's canonical text when the stand-in knows it, else nothing.
std::optional<std::string> canonicalRule(LPCWSTR rule)
{
    // Whatever spelling matched, the constant's own text is returned, so descriptors and blob
    // headers carry one form. The rule must not be null; createProtectionDescriptor checks that
    // first.
    const std::u16string wanted = qvplatform::toWide(kLocalUserRule);
    if (sameTextIgnoringCase(rule, wanted)) return std::string(kLocalUserRule);
    return std::nullopt;
}

// Only the address is looked up and nothing is dereferenced, so a null, stale or invented handle
// can be asked about.
bool isOpen(NCRYPT_DESCRIPTOR_HANDLE descriptor)
{
    DpapiNgState& s = state();
    std::lock_guard lock(s.mutex);
    return s.descriptors.count(descriptor) != 0;
}

NCRYPT_DESCRIPTOR_HANDLE openDescriptor(std::string rule)
{
    // The object belongs to the holder of the handle until closeProtectionDescriptor erases it
    // from the set and deletes it.
    auto* descriptor = new QvProtectionDescriptor{std::move(rule)};
    DpapiNgState& s = state();
    std::lock_guard lock(s.mutex);
    s.descriptors.insert(descriptor);
    return descriptor;
}

// ---- The machine's secret -----------------------------------------------------------------------

bool readSecret(const std::string& path, Secret& secret)
{
    const int file = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (file < 0) return false;
    const ssize_t got = ::read(file, secret.data(), secret.size());
    unsigned char extra = 0;
    // Tries to read a 33rd byte, so that a longer file is refused as well as a shorter one: only a
    // file of exactly 32 bytes gives 32 for the first read and 0 for this one.
    const ssize_t more = got == static_cast<ssize_t>(secret.size()) ? ::read(file, &extra, 1) : 0;
    ::close(file);
    return got == static_cast<ssize_t>(secret.size()) && more == 0;
}

// The secret in the file under the machine root, made there on first use. A new secret is
// written to a file of its own and linked into place, so that of processes racing to make one,
// exactly one wins and all read the same.
bool machineSecret(Secret& secret)
{
    const std::string root = machineRoot();
    if (root.empty()) {
        DpapiNgState& s = state();
        std::lock_guard lock(s.mutex);
        // The check and the creation happen under one lock, so threads that arrive together get
        // the same secret.
        if (!s.memorySecret) {
            Secret fresh{};
            if (RAND_bytes(fresh.data(), static_cast<int>(fresh.size())) != 1) return false;
            s.memorySecret = fresh;
            OPENSSL_cleanse(fresh.data(), fresh.size());
        }
        secret = *s.memorySecret;
        return true;
    }
    const std::string path = root + kSecretFile;
    if (readSecret(path, secret)) return true;

    ::mkdir((root + "/.qvsim").c_str(), 0700);
    Secret fresh{};
    if (RAND_bytes(fresh.data(), static_cast<int>(fresh.size())) != 1) return false;
    // The process id and the thread's hash keep concurrent makers from writing into each other's
    // draft.
    const std::string draft = path + "." + std::to_string(::getpid()) + "." +
                              std::to_string(std::hash<std::thread::id>{}(std::this_thread::get_id()));
    const int file = ::open(draft.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (file < 0) return false;
    const bool written = ::write(file, fresh.data(), fresh.size()) ==
                         static_cast<ssize_t>(fresh.size());
    // A link that fails because another process linked its secret first is no failure: the
    // secret read back below is then that one.
    ::close(file);
    OPENSSL_cleanse(fresh.data(), fresh.size());
    // Unlike a rename, link refuses to replace an existing file, so a secret that blobs already
    // depend on is never overwritten. A draft that was cut short is not linked at all.
    if (written) (void)::link(draft.c_str(), path.c_str());
    ::unlink(draft.c_str());
    // Reads the file instead of returning the fresh bytes, so the caller gets what was really
    // stored. This also succeeds when the own draft failed but another process has put its secret
    // in place.
    return readSecret(path, secret);
}

// ---- Sealing ------------------------------------------------------------------------------------

std::vector<unsigned char> header(const std::string& rule)
{
    std::vector<unsigned char> bytes(kMagic, kMagic + sizeof kMagic);
    bytes.push_back(kVersion);
    // Low byte first: the 10 bytes of "LOCAL=user" are stored as 0A 00, and the whole header is 4
    // + 1 + 2 + 10 = 17 bytes.
    bytes.push_back(static_cast<unsigned char>(rule.size() & 0xFF));
    bytes.push_back(static_cast<unsigned char>(rule.size() >> 8));
    bytes.insert(bytes.end(), rule.begin(), rule.end());
    return bytes;
}

// The SID is not stored in the blob but asked for anew on each call, so sealing and opening agree
// only when the process's user is the same both times.
std::vector<unsigned char> authenticatedData(const std::vector<unsigned char>& head)
{
    std::vector<unsigned char> data = head;
    data.push_back(0);
    const std::string sid = processUserSid();
    data.insert(data.end(), sid.begin(), sid.end());
    return data;
}

// Runs AES-256-GCM one way over `in` into `out` (the same size). Sealing writes `tag`, opening
// checks it; false on any failure.
bool gcm(bool seal, const Secret& key, const unsigned char* nonce,
         const std::vector<unsigned char>& aad, const unsigned char* in, std::size_t size,
         unsigned char* out, unsigned char* tag)
{
    EVP_CIPHER_CTX* context = EVP_CIPHER_CTX_new();
    if (context == nullptr) return false;
    int length = 0;
    // The cipher's default nonce length is 12 bytes, which is kNonceBytes, so no length has to be
    // set; another kNonceBytes would need that extra step.
    bool ok = (seal ? EVP_EncryptInit_ex(context, EVP_aes_256_gcm(), nullptr, key.data(), nonce)
                    : EVP_DecryptInit_ex(context, EVP_aes_256_gcm(), nullptr, key.data(), nonce)) ==
              1;
    // A null output pointer tells OpenSSL that these bytes are authenticated only, not encrypted.
    // They must go in before the data.
    ok = ok && (seal ? EVP_EncryptUpdate(context, nullptr, &length, aad.data(),
                                         static_cast<int>(aad.size()))
                     : EVP_DecryptUpdate(context, nullptr, &length, aad.data(),
                                         static_cast<int>(aad.size()))) == 1;
    // An empty secret skips this step, since its input pointer may be null; the tag then covers
    // the authenticated data alone.
    if (ok && size != 0)
        ok = (seal ? EVP_EncryptUpdate(context, out, &length, in, static_cast<int>(size))
                   : EVP_DecryptUpdate(context, out, &length, in, static_cast<int>(size))) == 1;
    // The tag exists only after the final step when sealing, but must be set before it when
    // opening, because the final step does the comparison. When opening, `out` already holds
    // unverified plaintext by then, so a caller must discard it on false.
    if (ok && seal) {
        ok = EVP_EncryptFinal_ex(context, out + size, &length) == 1 &&
             EVP_CIPHER_CTX_ctrl(context, EVP_CTRL_GCM_GET_TAG, kTagBytes, tag) == 1;
    } else if (ok) {
        ok = EVP_CIPHER_CTX_ctrl(context, EVP_CTRL_GCM_SET_TAG, kTagBytes, tag) == 1 &&
             EVP_DecryptFinal_ex(context, out + size, &length) == 1;
    }
    EVP_CIPHER_CTX_free(context);
    return ok;
}

// A buffer for the caller: from its allocator, or from LocalAlloc.
BYTE* allocateFor(const NCRYPT_ALLOC_PARA* memory, std::size_t bytes)
{
    // Asks for at least one byte, so that a null result means failure and not an empty secret.
    if (memory != nullptr) return static_cast<BYTE*>(memory->pfnAlloc(bytes != 0 ? bytes : 1));
    return static_cast<BYTE*>(LocalAlloc(LMEM_FIXED, bytes));
}

bool validAllocator(const NCRYPT_ALLOC_PARA* memory)
{
    // No allocator means LocalAlloc. A given one needs its free function too, because
    // protectSecret releases the buffer through it when sealing fails.
    return memory == nullptr || (memory->cbSize == sizeof(NCRYPT_ALLOC_PARA) &&
                                 memory->pfnAlloc != nullptr && memory->pfnFree != nullptr);
}

std::string ruleOf(NCRYPT_DESCRIPTOR_HANDLE descriptor)
{
    // The handle is dereferenced only once it is found open; for any other the log gets an empty
    // rule.
    return isOpen(descriptor) ? descriptor->rule : std::string();
}

}  // namespace

SECURITY_STATUS createProtectionDescriptor(LPCWSTR rule, DWORD flags,
                                           NCRYPT_DESCRIPTOR_HANDLE* descriptor)
{
    constexpr const char* kName = "NCryptCreateProtectionDescriptor";
    // Converted before any check so that refused calls are logged with the rule they asked for, a
    // null one as empty text.
    const std::string asked = rule != nullptr ? qvplatform::toUtf8(rule) : std::string();
    // An injected failure wins over the argument checks, so it is used up even by a call that
    // would have been refused anyway.
    if (const auto injected = takeFailure(kName))
        return record(kName, asked, flags, 0, static_cast<SECURITY_STATUS>(*injected));
    if (rule == nullptr || descriptor == nullptr)
        return record(kName, asked, flags, 0, NTE_INVALID_PARAMETER);
    if (flags != 0) return record(kName, asked, flags, 0, NTE_BAD_FLAGS);
    const auto canonical = canonicalRule(rule);
    if (!canonical) return record(kName, asked, flags, 0, NTE_NOT_SUPPORTED);
    *descriptor = openDescriptor(*canonical);
    return record(kName, asked, flags, 0, 0);
}

SECURITY_STATUS closeProtectionDescriptor(NCRYPT_DESCRIPTOR_HANDLE descriptor)
{
    constexpr const char* kName = "NCryptCloseProtectionDescriptor";
    // Taken before the descriptor is deleted, since the log entry at the end still needs it.
    const std::string rule = ruleOf(descriptor);
    // An injected failure returns before anything is released, so the descriptor stays open and
    // can be closed again.
    if (const auto injected = takeFailure(kName))
        return record(kName, rule, 0, 0, static_cast<SECURITY_STATUS>(*injected));
    {
        DpapiNgState& s = state();
        std::lock_guard lock(s.mutex);
        // The lookup and the erase share one lock, so of two closes of the same handle only one
        // gets as far as the delete.
        if (s.descriptors.count(descriptor) == 0) {
            // Logged by hand because record() would lock the mutex that is already held here.
            s.calls.push_back({kName, rule, 0, 0, NTE_INVALID_HANDLE});
            SetLastError(static_cast<DWORD>(NTE_INVALID_HANDLE));
            return NTE_INVALID_HANDLE;
        }
        s.descriptors.erase(descriptor);
    }
    delete descriptor;
    return record(kName, rule, 0, 0, 0);
}

SECURITY_STATUS getProtectionDescriptorInfo(NCRYPT_DESCRIPTOR_HANDLE descriptor,
                                            const NCRYPT_ALLOC_PARA* memory, DWORD infoType,
                                            void** info)
{
    constexpr const char* kName = "NCryptGetProtectionDescriptorInfo";
    const std::string rule = ruleOf(descriptor);
    if (const auto injected = takeFailure(kName))
        return record(kName, rule, infoType, 0, static_cast<SECURITY_STATUS>(*injected));
    if (!isOpen(descriptor)) return record(kName, rule, infoType, 0, NTE_INVALID_HANDLE);
    if (info == nullptr || !validAllocator(memory))
        return record(kName, rule, infoType, 0, NTE_INVALID_PARAMETER);
    if (infoType != NCRYPT_PROTECTION_INFO_TYPE_DESCRIPTOR_STRING)
        return record(kName, rule, infoType, 0, NTE_NOT_SUPPORTED);
    const std::u16string text = qvplatform::toWide(rule);
    // Includes the terminating NUL: "LOCAL=user" takes 11 characters, 22 bytes with a two-byte
    // WCHAR.
    const std::size_t bytes = (text.size() + 1) * sizeof(WCHAR);
    BYTE* out = allocateFor(memory, bytes);
    if (out == nullptr) return record(kName, rule, infoType, 0, NTE_NO_MEMORY);
    std::memcpy(out, text.c_str(), bytes);
    *info = out;
    return record(kName, rule, infoType, 0, 0);
}

SECURITY_STATUS protectSecret(NCRYPT_DESCRIPTOR_HANDLE descriptor, DWORD flags, const BYTE* data,
                              ULONG dataBytes, const NCRYPT_ALLOC_PARA* memory, HWND,
                              BYTE** blob, ULONG* blobBytes)
{
    constexpr const char* kName = "NCryptProtectSecret";
    const std::string rule = ruleOf(descriptor);
    auto done = [&](SECURITY_STATUS status) {
        return record(kName, rule, flags, dataBytes, status);
    };
    if (const auto injected = takeFailure(kName))
        return done(static_cast<SECURITY_STATUS>(*injected));
    if ((flags & ~NCRYPT_SILENT_FLAG) != 0) return done(NTE_BAD_FLAGS);
    if (!isOpen(descriptor)) return done(NTE_INVALID_HANDLE);
    // Null data is accepted only with a length of 0, which seals an empty secret.
    if ((data == nullptr && dataBytes != 0) || blob == nullptr || blobBytes == nullptr ||
        !validAllocator(memory))
        return done(NTE_INVALID_PARAMETER);

    const std::vector<unsigned char> head = header(rule);
    // For "LOCAL=user" this is 17 + 12 + 16 = 45 bytes plus the data, so a 5-byte secret gives a
    // 50-byte blob.
    const std::size_t total = head.size() + kNonceBytes + kTagBytes + dataBytes;
    Secret key{};
    const bool haveKey = machineSecret(key);
    // The buffer is requested only once the key is there, which lets the branch below tell a
    // missing secret (NTE_FAIL) from a refused allocation (NTE_NO_MEMORY).
    BYTE* out = haveKey ? allocateFor(memory, total) : nullptr;
    if (out == nullptr) {
        OPENSSL_cleanse(key.data(), key.size());
        return done(haveKey ? NTE_NO_MEMORY : NTE_FAIL);
    }
    std::memcpy(out, head.data(), head.size());
    unsigned char* nonce = out + head.size();
    unsigned char* tag = nonce + kNonceBytes;
    unsigned char* sealed = tag + kTagBytes;
    // Each blob gets a new random nonce, because GCM loses its protection when a nonce repeats
    // under the same key, and this key is shared by all blobs of the machine.
    const bool ok = RAND_bytes(nonce, kNonceBytes) == 1 &&
                    gcm(true, key, nonce, authenticatedData(head), data, dataBytes, sealed, tag);
    OPENSSL_cleanse(key.data(), key.size());
    // The buffer goes back the way it came, and the caller's `blob` and `blobBytes` are not
    // written.
    if (!ok) {
        OPENSSL_cleanse(out, total);
        if (memory != nullptr)
            memory->pfnFree(out);
        else
            LocalFree(out);
        return done(NTE_FAIL);
    }
    *blob = out;
    *blobBytes = static_cast<ULONG>(total);
    return done(0);
}

SECURITY_STATUS unprotectSecret(NCRYPT_DESCRIPTOR_HANDLE* descriptor, DWORD flags,
                                const BYTE* blob, ULONG blobBytes,
                                const NCRYPT_ALLOC_PARA* memory, HWND, BYTE** data,
                                ULONG* dataBytes)
{
    constexpr const char* kName = "NCryptUnprotectSecret";
    // The blob's rule, read only as far as the blob holds it.
    const std::size_t fixed = sizeof kMagic + 1 + 2;
    std::size_t ruleBytes = 0;
    // The order matters: the length is checked before the magic and version bytes are read.
    bool wellFormed = blob != nullptr && blobBytes >= fixed &&
                      std::memcmp(blob, kMagic, sizeof kMagic) == 0 &&
                      blob[sizeof kMagic] == kVersion;
    if (wellFormed) {
        ruleBytes = blob[5] | (std::size_t{blob[6]} << 8);
        // The subtraction cannot wrap, as blobBytes is at least 7 here. A 50-byte blob with a
        // 10-byte rule leaves 43, and 10 + 12 + 16 = 38 are needed; the remaining 5 are the sealed
        // bytes.
        wellFormed = blobBytes - fixed >= ruleBytes + kNonceBytes + kTagBytes;
    }
    std::string rule;
    // Parsed ahead of the failure injection and the checks so that the log names the blob's rule
    // even for a refused call.
    if (wellFormed) rule.assign(reinterpret_cast<const char*>(blob) + fixed, ruleBytes);
    auto done = [&](SECURITY_STATUS status) {
        return record(kName, rule, flags, blobBytes, status);
    };
    if (const auto injected = takeFailure(kName))
        return done(static_cast<SECURITY_STATUS>(*injected));
    if ((flags & ~NCRYPT_SILENT_FLAG) != 0) return done(NTE_BAD_FLAGS);
    if ((blob == nullptr && blobBytes != 0) || data == nullptr || dataBytes == nullptr ||
        !validAllocator(memory))
        return done(NTE_INVALID_PARAMETER);
    if (!wellFormed || rule != kLocalUserRule) return done(NTE_BAD_DATA);

    // Copied from the blob rather than rebuilt, so the tag is checked against the header bytes as
    // they arrived.
    const std::vector<unsigned char> head(blob, blob + fixed + ruleBytes);
    const BYTE* nonce = blob + head.size();
    std::array<unsigned char, kTagBytes> tag{};
    // gcm() takes a writable tag because sealing fills it in, while the blob is const, hence the
    // copy.
    std::memcpy(tag.data(), nonce + kNonceBytes, kTagBytes);
    const BYTE* sealed = nonce + kNonceBytes + kTagBytes;
    const std::size_t size = blobBytes - head.size() - kNonceBytes - kTagBytes;

    Secret key{};
    if (!machineSecret(key)) return done(NTE_FAIL);
    // Plaintext lands here first and is wiped on every way out, so a blob that fails its tag puts
    // nothing in the caller's memory. The extra bytes also keep the buffer non-empty when the
    // secret is.
    WipedBytes clear(size + 16);  // room for what the final step may write
    const bool ok = gcm(false, key, nonce, authenticatedData(head), sealed, size, clear.data(),
                        tag.data());
    OPENSSL_cleanse(key.data(), key.size());
    // A wrong user, a wrong secret and altered bytes all end here with the same status as a
    // malformed blob.
    if (!ok) return done(NTE_BAD_DATA);

    BYTE* out = allocateFor(memory, size);
    if (out == nullptr) return done(NTE_NO_MEMORY);
    if (size != 0) std::memcpy(out, clear.data(), size);
    // Opened last, after everything that can fail, so an error leaves no descriptor behind. A
    // caller that asks for one has to close it.
    if (descriptor != nullptr) *descriptor = openDescriptor(rule);
    *data = out;
    *dataBytes = static_cast<ULONG>(size);
    return done(0);
}

}  // namespace qvsim::detail

namespace qvsim {

// Returns a copy made under the lock, in the order the calls were logged.
std::vector<ProtectionCall> protectionCalls()
{
    detail::DpapiNgState& s = detail::state();
    std::lock_guard lock(s.mutex);
    return s.calls;
}

std::size_t openProtectionDescriptors()
{
    detail::DpapiNgState& s = detail::state();
    std::lock_guard lock(s.mutex);
    return s.descriptors.size();
}

}  // namespace qvsim
