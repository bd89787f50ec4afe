// The simulated DPAPI-NG, through the "ncrypt" library as the module loads it: the one rule it
// knows, blobs that come back only on the same machine root for the same user and unaltered,
// flags, the calls it records, the descriptors it counts, injected failures, and the buffers it
// hands out.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "platform/kernel32.h"
#include "platform/ncrypt_protect.h"
#include "platform/sim/dpapi_ng.h"
#include "platform/sim/identity.h"
#include "platform/sim/machine.h"
#include "platform/sim/memory.h"
#include "tests/support/temp_dir.h"

namespace {

using Bytes = std::vector<BYTE>;

// The two accounts differ only in their last number, 1105 against 1106, so a blob refused to the
// second is refused although every other part of the identity agrees.
constexpr const char* kAlice = "S-1-5-21-1004336348-1177238915-682003330-1105";
constexpr const char* kBob = "S-1-5-21-1004336348-1177238915-682003330-1106";

// The five functions, looked up in the library by its bare name.
struct Ncrypt {
    // A failed dlopen leaves the handle and all five pointers null and reports nothing here. The
    // fixture's SetUp checks the handle before a test body runs, so the tests may call through the
    // pointers.
    Ncrypt() : handle(dlopen("libncrypt.so", RTLD_NOW))
    {
        if (handle == nullptr) return;
        create = get<NCryptCreateProtectionDescriptorFunction>("NCryptCreateProtectionDescriptor");
        close = get<NCryptCloseProtectionDescriptorFunction>("NCryptCloseProtectionDescriptor");
        info = get<NCryptGetProtectionDescriptorInfoFunction>("NCryptGetProtectionDescriptorInfo");
        protect = get<NCryptProtectSecretFunction>("NCryptProtectSecret");
        unprotect = get<NCryptUnprotectSecretFunction>("NCryptUnprotectSecret");
    }
    ~Ncrypt()
    {
        if (handle != nullptr) dlclose(handle);
    }
    // Each dlopen is paired with one dlclose. A copy would release a reference that it never took,
    // so copying is ruled out.
    Ncrypt(const Ncrypt&) = delete;
    Ncrypt& operator=(const Ncrypt&) = delete;

    // The cast from dlsym's void pointer is unchecked: F has to be the exact signature of the
    // function called `name`. A name that the library lacks gives null.
    template <typename F>
    F get(const char* name) const
    {
        return reinterpret_cast<F>(dlsym(handle, name));
    }

    void* handle;
    NCryptCreateProtectionDescriptorFunction create = nullptr;
    NCryptCloseProtectionDescriptorFunction close = nullptr;
    NCryptGetProtectionDescriptorInfoFunction info = nullptr;
    NCryptProtectSecretFunction protect = nullptr;
    NCryptUnprotectSecretFunction unprotect = nullptr;
};

Bytes bytesOf(const std::string& text) { return Bytes(text.begin(), text.end()); }

// An empty needle counts as not contained. std::search finds an empty range at the very start, so
// without this test the empty secret would seem to be inside its own blob.
bool contains(const Bytes& haystack, const Bytes& needle)
{
    return !needle.empty() &&
           std::search(haystack.begin(), haystack.end(), needle.begin(), needle.end()) !=
               haystack.end();
}

// The library is opened when the fixture is constructed, ahead of SetUp, and closed after
// TearDown. Members are destroyed in reverse order, so it is closed before the temporary root
// goes. Both helpers free what they get, which lets TearDown treat a changed count as a leak of
// the test itself.
class DpapiNgTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The reset comes first because it also clears the machine root; the other way round the
        // test would run without one.
        qvsim::reset();
        qvsim::setMachineRoot(root_.path());
        ASSERT_NE(ncrypt_.handle, nullptr) << dlerror();
        // The counts are taken as a baseline, so TearDown compares against what was there before
        // the test and not against zero.
        localBlocks_ = qvsim::liveLocalMemoryBlocks();
        descriptors_ = qvsim::openProtectionDescriptors();
    }
    void TearDown() override
    {
        // Both counts are read ahead of the reset, so they show the state the test itself left
        // behind.
        EXPECT_EQ(qvsim::openProtectionDescriptors(), descriptors_) << "a descriptor stays open";
        EXPECT_EQ(qvsim::liveLocalMemoryBlocks(), localBlocks_) << "a LocalFree is missing";
        qvsim::reset();
    }

    // The caller owns the descriptor and has to close it, or TearDown reports it. gtest's ASSERT
    // macros need a void function, so a failure here is only noted and null is returned.
    NCRYPT_DESCRIPTOR_HANDLE localUser()
    {
        NCRYPT_DESCRIPTOR_HANDLE descriptor = nullptr;
        EXPECT_EQ(ncrypt_.create(u"LOCAL=user", 0, &descriptor), 0);
        return descriptor;
    }

    // The blob of `secret` under "LOCAL=user" as the library hands it out, copied; the
    // library's buffer is freed.
    Bytes protect(const Bytes& secret, DWORD flags = 0)
    {
        NCRYPT_DESCRIPTOR_HANDLE descriptor = localUser();
        BYTE* blob = nullptr;
        ULONG size = 0;
        // The status is kept and judged after the close, so a failed protection leaves no
        // descriptor open. The order create, protect, close is also what the test of recorded
        // calls counts on.
        const SECURITY_STATUS status =
            ncrypt_.protect(descriptor, flags, secret.data(), static_cast<ULONG>(secret.size()),
                            nullptr, nullptr, &blob, &size);
        EXPECT_EQ(ncrypt_.close(descriptor), 0);
        EXPECT_EQ(status, 0);
        // On failure there is no buffer to copy, so the caller gets an empty blob and the test
        // goes on.
        if (status != 0) return {};
        Bytes copy(blob, blob + size);
        // LocalFree answers null when it has freed the block, and the block itself when it could
        // not.
        EXPECT_EQ(LocalFree(blob), nullptr);
        return copy;
    }

    // The status of unprotecting `blob`; `secret` gets what came back.
    SECURITY_STATUS unprotect(const Bytes& blob, Bytes* secret = nullptr, DWORD flags = 0)
    {
        BYTE* data = nullptr;
        ULONG size = 0;
        // The first null says that the blob's descriptor is not wanted. The null allocator makes
        // the library use LocalAlloc, which is why the result goes to LocalFree below.
        const SECURITY_STATUS status = ncrypt_.unprotect(
            nullptr, flags, blob.data(), static_cast<ULONG>(blob.size()), nullptr, nullptr,
            &data, &size);
        if (status == 0) {
            // assign replaces the old contents, so an empty secret leaves the caller's vector
            // empty, whatever it held before.
            if (secret != nullptr) secret->assign(data, data + size);
            EXPECT_EQ(LocalFree(data), nullptr);
        } else {
            EXPECT_EQ(data, nullptr) << "a failed call hands out nothing";
        }
        return status;
    }

    qvtest::TempDir root_;
    Ncrypt ncrypt_;

private:
    std::size_t localBlocks_ = 0;
    std::size_t descriptors_ = 0;
};

TEST_F(DpapiNgTest, SecretsOfAnySizeComeBackAndTheBlobNeverHoldsThem)
{
    // The text Pa55w0rd with a zero after each character, 16 bytes. The loop looks in the blob for
    // this form and for the plain 8-byte form.
    const Bytes password = {'P', 0, 'a', 0, '5', 0, '5', 0, 'w', 0, '0', 0, 'r', 0, 'd', 0};
    Bytes large(4000);
    // The cast keeps the low byte: i = 37 gives 259, stored as 3. As 7 is odd, the pattern takes
    // all 256 byte values before it repeats.
    for (std::size_t i = 0; i < large.size(); ++i) large[i] = static_cast<BYTE>(i * 7);
    for (const Bytes& secret : {Bytes{}, bytesOf("12345"), password, large}) {
        SCOPED_TRACE(secret.size());
        const Bytes blob = protect(secret);
        // Strictly greater, so even the empty secret must yield a blob that is not empty.
        ASSERT_GT(blob.size(), secret.size());
        EXPECT_FALSE(contains(blob, secret));
        EXPECT_FALSE(contains(blob, bytesOf("Pa55w0rd")));
        // The stray byte shows that unprotecting really replaced the contents; for the empty
        // secret an untouched empty vector would pass unnoticed.
        Bytes back = {0xEE};
        EXPECT_EQ(unprotect(blob, &back), 0);
        EXPECT_EQ(back, secret);
    }
    // Two protections of one secret differ: a fresh nonce each time.
    EXPECT_NE(protect(password), protect(password));
}

TEST_F(DpapiNgTest, OnlyTheRuleLocalUserIsKnown)
{
    // Case does not matter when the rule is given, but the query below returns the one spelling
    // LOCAL=user for both.
    for (const char16_t* rule : {u"LOCAL=user", u"local=USER"}) {
        NCRYPT_DESCRIPTOR_HANDLE descriptor = nullptr;
        ASSERT_EQ(ncrypt_.create(rule, 0, &descriptor), 0);
        EXPECT_EQ(qvsim::openProtectionDescriptors(), 1u);

        void* info = nullptr;
        ASSERT_EQ(ncrypt_.info(descriptor, nullptr, NCRYPT_PROTECTION_INFO_TYPE_DESCRIPTOR_STRING,
                               &info),
                  0);
        EXPECT_EQ(std::u16string(static_cast<const char16_t*>(info)), u"LOCAL=user");
        LocalFree(info);
        EXPECT_EQ(ncrypt_.close(descriptor), 0);
        // The handle value is used again on purpose: a closed descriptor has to be recognised as
        // such and refused with a status.
        EXPECT_EQ(ncrypt_.close(descriptor), NTE_INVALID_HANDLE) << "closed already";
    }
    // The last two entries show that the whole text must match: a repeated clause or one trailing
    // space is enough for a refusal.
    for (const char16_t* rule :
         {u"LOCAL=machine", u"SID=S-1-5-18", u"", u"LOCAL=user AND LOCAL=user", u"LOCAL=user "}) {
        NCRYPT_DESCRIPTOR_HANDLE descriptor = nullptr;
        EXPECT_NE(ncrypt_.create(rule, 0, &descriptor), 0);
        EXPECT_EQ(descriptor, nullptr);
    }
    NCRYPT_DESCRIPTOR_HANDLE descriptor = nullptr;
    EXPECT_EQ(ncrypt_.create(nullptr, 0, &descriptor), NTE_INVALID_PARAMETER);
    EXPECT_EQ(ncrypt_.create(u"LOCAL=user", 0, nullptr), NTE_INVALID_PARAMETER);
    EXPECT_EQ(qvsim::openProtectionDescriptors(), 0u);
}

TEST_F(DpapiNgTest, ABlobUnprotectsOnlyUnalteredOnTheSameMachineRootForTheSameUser)
{
    // The user is set before the blob is made, because protection ties the blob to whoever the
    // process is at that moment.
    qvsim::setProcessUserSid(kAlice);
    const Bytes secret = bytesOf("Pa55w0rd");
    const Bytes blob = protect(secret);

    // Any byte changed, or any byte missing at the end.
    for (std::size_t i = 0; i < blob.size(); ++i) {
        Bytes altered = blob;
        // Flipping the lowest bit changes a byte whatever its value, and each round starts from a
        // fresh copy, so exactly one byte is wrong at a time.
        altered[i] ^= 0x01;
        EXPECT_EQ(unprotect(altered), NTE_BAD_DATA) << "byte " << i;
    }
    // Starts at size 0, so an empty blob must also be answered with NTE_BAD_DATA, like every other
    // truncation.
    for (std::size_t size = 0; size < blob.size(); ++size)
        EXPECT_EQ(unprotect(Bytes(blob.begin(), blob.begin() + size)), NTE_BAD_DATA) << size;
    Bytes longer = blob;
    longer.push_back(0);
    EXPECT_EQ(unprotect(longer), NTE_BAD_DATA);

    qvsim::setProcessUserSid(kBob);
    // Cleared first, so the value read below can only have been set by the failing call. On
    // failure the helper makes no LocalFree call that could come between.
    SetLastError(0);
    EXPECT_EQ(unprotect(blob), NTE_BAD_DATA) << "another user";
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(NTE_BAD_DATA)) << "the status is the last error";
    qvsim::setProcessUserSid(kAlice);

    // This root lives to the end of the test, and by then the machine root points back to the
    // fixture's directory.
    const qvtest::TempDir otherRoot;
    qvsim::setMachineRoot(otherRoot.path());
    EXPECT_EQ(unprotect(blob), NTE_BAD_DATA) << "another machine root";

    // The secret lives in a file under the root: the machine keeps it across resets (and
    // processes).
    qvsim::reset();
    // The reset dropped both the root and the user, so both are set again before the old blob can
    // open.
    qvsim::setMachineRoot(root_.path());
    qvsim::setProcessUserSid(kAlice);
    EXPECT_TRUE(std::filesystem::is_regular_file(root_.path() + "/.qvsim/dpapi-ng.secret"));
    Bytes back;
    EXPECT_EQ(unprotect(blob, &back), 0);
    EXPECT_EQ(back, secret);
}

TEST_F(DpapiNgTest, WithoutAMachineRootTheSecretLivesInTheProcess)
{
    qvsim::reset();
    // Guards the premise: with a root still set, the test would pass without ever using the secret
    // held in the process.
    ASSERT_EQ(qvsim::machineRoot(), "");
    const Bytes blob = protect(bytesOf("12345"));
    Bytes back;
    EXPECT_EQ(unprotect(blob, &back), 0);
    EXPECT_EQ(back, bytesOf("12345"));
    qvsim::setMachineRoot(root_.path());
    EXPECT_EQ(unprotect(blob), NTE_BAD_DATA) << "the root's secret is another one";
}

TEST_F(DpapiNgTest, UnknownFlagsAreRefused)
{
    NCRYPT_DESCRIPTOR_HANDLE descriptor = nullptr;
    EXPECT_EQ(ncrypt_.create(u"LOCAL=user", 0x1, &descriptor), NTE_BAD_FLAGS);
    EXPECT_EQ(descriptor, nullptr);

    // The descriptor is valid and so are the other arguments, so the flags are the only ground for
    // the refusals that follow.
    descriptor = localUser();
    const Bytes secret = bytesOf("x");
    BYTE* blob = nullptr;
    ULONG size = 0;
    for (const DWORD flags : {DWORD{0x1}, DWORD{0x20}, DWORD{0x80000040}})
        EXPECT_EQ(ncrypt_.protect(descriptor, flags, secret.data(), 1, nullptr, nullptr, &blob,
                                  &size),
                  NTE_BAD_FLAGS)
            << flags;
    EXPECT_EQ(blob, nullptr);
    ncrypt_.close(descriptor);

    const Bytes sealed = protect(secret, NCRYPT_SILENT_FLAG);
    // The blob is good, as the next call proves, so this refusal is due to the flag alone.
    EXPECT_EQ(unprotect(sealed, nullptr, 0x1), NTE_BAD_FLAGS);
    EXPECT_EQ(unprotect(sealed, nullptr, NCRYPT_SILENT_FLAG), 0);
}

TEST_F(DpapiNgTest, EveryCallIsRecordedWithItsRuleFlagsAndBytes)
{
    // The helper makes three library calls (create, protect, close). With one unprotect and one
    // refused create that makes the five records, in that order.
    const Bytes blob = protect(bytesOf("0123456789abcdef"), NCRYPT_SILENT_FLAG);
    EXPECT_EQ(unprotect(blob, nullptr, NCRYPT_SILENT_FLAG), 0);
    NCRYPT_DESCRIPTOR_HANDLE refused = nullptr;
    ncrypt_.create(u"LOCAL=machine", 0, &refused);

    const std::vector<qvsim::ProtectionCall> calls = qvsim::protectionCalls();
    ASSERT_EQ(calls.size(), 5u);
    EXPECT_EQ(calls[0].function, "NCryptCreateProtectionDescriptor");
    EXPECT_EQ(calls[0].rule, "LOCAL=user");
    EXPECT_EQ(calls[0].flags, 0u);
    EXPECT_EQ(calls[1].function, "NCryptProtectSecret");
    EXPECT_EQ(calls[1].rule, "LOCAL=user");
    EXPECT_EQ(calls[1].flags, NCRYPT_SILENT_FLAG);
    EXPECT_EQ(calls[1].bytes, 16u);
    EXPECT_EQ(calls[2].function, "NCryptCloseProtectionDescriptor");
    EXPECT_EQ(calls[3].function, "NCryptUnprotectSecret");
    // No descriptor was passed to this call, so the recorded rule has to come from the blob.
    EXPECT_EQ(calls[3].rule, "LOCAL=user");
    EXPECT_EQ(calls[3].flags, NCRYPT_SILENT_FLAG);
    // The recorded size is that of the input: 16 for the secret above, the whole blob here.
    EXPECT_EQ(calls[3].bytes, blob.size());
    EXPECT_EQ(calls[3].status, 0);
    EXPECT_EQ(calls[4].rule, "LOCAL=machine");
    // A refused call is recorded as well, with the rule that was asked for.
    EXPECT_NE(calls[4].status, 0);

    qvsim::reset();
    EXPECT_TRUE(qvsim::protectionCalls().empty());
    qvsim::setMachineRoot(root_.path());
}

TEST_F(DpapiNgTest, AnInjectedFailureIsTheStatusOfThatCall)
{
    // Blob and descriptor are made before a failure is injected, so each failure meets the call it
    // is meant for.
    const Bytes blob = protect(bytesOf("secret"));
    NCRYPT_DESCRIPTOR_HANDLE descriptor = localUser();
    void* info = nullptr;
    BYTE* out = nullptr;
    ULONG size = 0;

    // Failures are keyed by the exported function name and used up by the next call of that
    // function.
    qvsim::injectFailure("NCryptCreateProtectionDescriptor", NTE_FAIL);
    NCRYPT_DESCRIPTOR_HANDLE second = nullptr;
    EXPECT_EQ(ncrypt_.create(u"LOCAL=user", 0, &second), NTE_FAIL);
    EXPECT_EQ(second, nullptr);

    qvsim::injectFailure("NCryptGetProtectionDescriptorInfo", NTE_FAIL);
    EXPECT_EQ(ncrypt_.info(descriptor, nullptr, NCRYPT_PROTECTION_INFO_TYPE_DESCRIPTOR_STRING,
                           &info),
              NTE_FAIL);

    qvsim::injectFailure("NCryptProtectSecret", NTE_BAD_DATA);
    EXPECT_EQ(ncrypt_.protect(descriptor, 0, blob.data(), 1, nullptr, nullptr, &out, &size),
              NTE_BAD_DATA);

    qvsim::injectFailure("NCryptUnprotectSecret", NTE_NO_MEMORY);
    EXPECT_EQ(unprotect(blob), NTE_NO_MEMORY);
    EXPECT_EQ(unprotect(blob), 0) << "once";

    qvsim::injectFailure("NCryptCloseProtectionDescriptor", NTE_FAIL);
    EXPECT_EQ(ncrypt_.close(descriptor), NTE_FAIL);
    // The handle survives the failed close, so the second close must succeed, and TearDown's count
    // depends on it.
    EXPECT_EQ(qvsim::openProtectionDescriptors(), 1u) << "a failed close closes nothing";
    EXPECT_EQ(ncrypt_.close(descriptor), 0);
    EXPECT_EQ(info, nullptr);
    EXPECT_EQ(out, nullptr);
}

// A caller's allocator gets the buffers; LocalAlloc none. Unprotect can hand the blob's rule
// back as a new descriptor.
int allocations = 0;
// Together with countedFree this keeps `allocations` at the number of blocks still held, not the
// number ever made.
LPVOID countedAlloc(SIZE_T bytes)
{
    ++allocations;
    return std::malloc(bytes);
}
void countedFree(LPVOID block)
{
    --allocations;
    std::free(block);
}

TEST_F(DpapiNgTest, TheCallersAllocatorAndTheBlobsDescriptor)
{
    // The first field must be the size of the structure itself; the last part of this test shows a
    // wrong size being refused.
    const NCRYPT_ALLOC_PARA memory{sizeof(NCRYPT_ALLOC_PARA), countedAlloc, countedFree};
    NCRYPT_DESCRIPTOR_HANDLE descriptor = localUser();
    const Bytes secret = bytesOf("abc");
    BYTE* blob = nullptr;
    ULONG blobSize = 0;
    ASSERT_EQ(ncrypt_.protect(descriptor, 0, secret.data(), 3, &memory, nullptr, &blob, &blobSize),
              0);
    EXPECT_EQ(allocations, 1);
    ncrypt_.close(descriptor);

    NCRYPT_DESCRIPTOR_HANDLE blobsRule = nullptr;
    BYTE* data = nullptr;
    ULONG size = 0;
    ASSERT_EQ(ncrypt_.unprotect(&blobsRule, 0, blob, blobSize, &memory, nullptr, &data, &size), 0);
    // Two blocks, the blob and the secret: the descriptor handed back does not come from the
    // caller's allocator.
    EXPECT_EQ(allocations, 2);
    EXPECT_EQ(Bytes(data, data + size), secret);
    void* info = nullptr;
    ASSERT_EQ(ncrypt_.info(blobsRule, &memory, NCRYPT_PROTECTION_INFO_TYPE_DESCRIPTOR_STRING, &info),
              0);
    EXPECT_EQ(std::u16string(static_cast<const char16_t*>(info)), u"LOCAL=user");
    // The rule text was the third block. Three frees bring the count from 3 to 0, which the check
    // below confirms.
    countedFree(info);
    countedFree(data);
    countedFree(blob);
    EXPECT_EQ(ncrypt_.close(blobsRule), 0);
    EXPECT_EQ(allocations, 0);

    // Two function pointers and a size field take more than 8 bytes, so this value cannot be right
    // for the structure.
    const NCRYPT_ALLOC_PARA wrongSize{8, countedAlloc, countedFree};
    descriptor = localUser();
    EXPECT_EQ(ncrypt_.protect(descriptor, 0, secret.data(), 3, &wrongSize, nullptr, &blob,
                              &blobSize),
              NTE_INVALID_PARAMETER);
    ncrypt_.close(descriptor);
}

TEST_F(DpapiNgTest, ThePlatformLibraryExportsNoneOfTheFiveNames)
{
    // Asks which loaded file LocalAlloc lives in, so the test needs no fixed path for the platform
    // library. dladdr returns 0 on failure.
    Dl_info self{};
    ASSERT_NE(dladdr(reinterpret_cast<void*>(&LocalAlloc), &self), 0);
    // With RTLD_NOLOAD dlopen gives a handle only if the library is loaded already. It still takes
    // a reference, which the dlclose at the end gives back.
    void* platform = dlopen(self.dli_fname, RTLD_NOW | RTLD_NOLOAD);
    ASSERT_NE(platform, nullptr);
    for (const char* name : {"NCryptCreateProtectionDescriptor", "NCryptCloseProtectionDescriptor",
                             "NCryptGetProtectionDescriptorInfo", "NCryptProtectSecret",
                             "NCryptUnprotectSecret"}) {
        // dlsym on a handle also searches that library's dependencies, so none of those may export
        // the names either.
        EXPECT_EQ(dlsym(platform, name), nullptr) << name;
        EXPECT_NE(dlsym(ncrypt_.handle, name), nullptr) << name;
    }
    EXPECT_NE(dlsym(platform, "NCryptOpenStorageProvider"), nullptr)
        << "the smart-card key storage stays in the platform library";
    dlclose(platform);
}

// Threads that protect at once on a new machine root make one secret between them: every blob
// unprotects afterwards.
TEST_F(DpapiNgTest, ConcurrentFirstProtectionsShareOneSecret)
{
    constexpr int kThreads = 8;
    // Sized before the threads start: each thread writes only its own element, so the vector needs
    // no lock.
    std::vector<Bytes> blobs(kThreads);
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i)
        threads.emplace_back([&, i] { blobs[i] = protect(bytesOf("secret " + std::to_string(i))); });
    // All threads must be done before the blobs are read and before TearDown compares its counts.
    for (std::thread& thread : threads) thread.join();
    for (int i = 0; i < kThreads; ++i) {
        Bytes back;
        EXPECT_EQ(unprotect(blobs[i], &back), 0) << i;
        EXPECT_EQ(back, bytesOf("secret " + std::to_string(i)));
    }
}

}  // namespace
