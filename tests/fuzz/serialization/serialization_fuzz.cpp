// The serializations a logon arrives with (what a Remote Desktop client sent, handed on by
// LogonUI): a provider in the logon or unlock scenario is given the bytes through SetSerialization
// and, as a filter, through UpdateRemoteCredential. Under them run the readers of the Kerberos
// interactive logon (its user, found in the user cache, and its password, decrypted when the
// client protected it) and of the certificate logon (its PIN and its card's CSP information).
//
// The machine is QV-WKS01 joined to CORP with its accounts (tests/support/corp_machine.h), the
// domain account CORP\alice besides, and smart cards enabled.
//
// Input: one byte of options (bits 0-1: how many card readers are connected, 0 to 3; bit 2: the
// unlock scenario rather than logon), then the serialization's bytes, handed over in a block of
// exactly their size.
//
// Checked besides the sanitizers: fewer than four bytes are refused as invalid and record nothing;
// a certificate logon kept for the card tiles is a copy of exactly the bytes received; only a
// certificate logon marks a smart-card logon, only an interactive logon gives a remote user;
// UpdateRemoteCredential hands an exact copy, addressed to this provider, for exactly the two
// submit types it re-addresses and nothing for the others; and once the provider is released no
// COM task memory is left and none was freed twice.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>

#include "com/provider_clsid.h"
#include "platform/credentialprovider.h"
#include "platform/kerberos_logon.h"
#include "platform/ole32.h"
#include "platform/sim/domain_accounts.h"
#include "platform/sim/machine.h"
#include "platform/sim/memory.h"
#include "platform/sim/smartcard.h"
#include "provider/provider.h"
#include "runtime/log.h"
#include "tests/fuzz/fuzz_check.h"
#include "tests/support/corp_machine.h"
#include "tools/qvconf/qvconf.h"

namespace {

constexpr std::uint8_t kReaderCountMask = 0x03;
constexpr std::uint8_t kUnlock = 0x04;
constexpr ULONG kNegotiatePackage = 0x1F2E;
constexpr GUID kSenderClsid = {
    0x3A7C19E2, 0x54D0, 0x4B8F, {0x9E, 0x21, 0x6C, 0x0B, 0x7D, 0x45, 0xA3, 0x18}};

std::string machineRoot;

void removeMachineRoot()
{
    std::error_code ignored;
    std::filesystem::remove_all(machineRoot, ignored);
}

// Readers "QV Reader 0" .. "QV Reader <count - 1>" connected, and no other.
void connectReaders(int count)
{
    static int connected = 0;
    for (; connected < count; ++connected)
        qvsim::plugInSmartCardReader({"QV Reader " + std::to_string(connected), 0x20});
    for (; connected > count; --connected)
        qvsim::unplugSmartCardReader("QV Reader " + std::to_string(connected - 1));
}

kestrov::Provider* newProvider()
{
    void* object = nullptr;
    QV_FUZZ_CHECK(kestrov::Provider::CreateInstance(IID_ICredentialProvider, &object) == S_OK);
    return static_cast<kestrov::Provider*>(static_cast<ICredentialProvider*>(object));
}

int submitType(const std::uint8_t* bytes, std::size_t size)
{
    if (size < 4) return -1;
    std::uint32_t type = 0;
    std::memcpy(&type, bytes, sizeof type);
    return static_cast<int>(type);
}

void checkUpdateRemoteCredential(ICredentialProviderFilter& filter,
                                 const CREDENTIAL_PROVIDER_CREDENTIAL_SERIALIZATION& in)
{
    CREDENTIAL_PROVIDER_CREDENTIAL_SERIALIZATION out{};
    const HRESULT result = filter.UpdateRemoteCredential(&in, &out);
    const int type = submitType(in.rgbSerialization, in.cbSerialization);
    if (in.cbSerialization < 4) {
        QV_FUZZ_CHECK(result == E_INVALIDARG);
    } else {
        QV_FUZZ_CHECK(result == S_OK);
    }
    if (type != KerbInteractiveLogon && type != KerbCertificateLogon) {
        QV_FUZZ_CHECK(out.rgbSerialization == nullptr && out.cbSerialization == 0);
        return;
    }
    QV_FUZZ_CHECK(out.rgbSerialization != nullptr && out.rgbSerialization != in.rgbSerialization);
    QV_FUZZ_CHECK(out.cbSerialization == in.cbSerialization);
    QV_FUZZ_CHECK(std::memcmp(out.rgbSerialization, in.rgbSerialization, in.cbSerialization) == 0);
    QV_FUZZ_CHECK(out.ulAuthenticationPackage == in.ulAuthenticationPackage);
    QV_FUZZ_CHECK(IsEqualGUID(out.clsidCredentialProvider, kestrov::GetProviderClsid()));
    CoTaskMemFree(out.rgbSerialization);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    char folder[] = "/tmp/qvfuzz-serialization-XXXXXX";
    if (mkdtemp(folder) == nullptr) std::abort();
    machineRoot = folder;
    std::atexit(removeMachineRoot);

    nc::logging::exchangeLevel(nc::logging::OFF);
    qvsim::reset();
    qvsim::setMachineRoot(machineRoot);
    qvconf::writeConfiguration(
        R"({"conf_version": 12, "version": "v2", "platform": "windows",)"
        R"( "apis": [{"id": "api-1", "secret": "0a1b2c3d", "host": "https://127.0.0.1:1/r"}],)"
        R"( "multiple_user": false, "access_level": 0,)"
        R"( "smartcard_authentication_enabled": true, "enabled_on_uac": true})",
        0);
    qvtest::corp::setUp();
    qvsim::addDomainAccount({"CORP", "alice", "alice@corp.example.com",
                             "S-1-5-21-1004336348-1177238915-682003330-1121",
                             "CN=alice,CN=Users,DC=corp,DC=example,DC=com", "Pa55w0rd"});
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size == 0) return 0;
    const std::uint8_t options = data[0];
    connectReaders(options & kReaderCountMask);
    const std::size_t length = size - 1;
    const std::unique_ptr<BYTE[]> block(new BYTE[length]);
    if (length > 0) std::memcpy(block.get(), data + 1, length);
    const int type = submitType(block.get(), length);

    CREDENTIAL_PROVIDER_CREDENTIAL_SERIALIZATION serialization{};
    serialization.ulAuthenticationPackage = kNegotiatePackage;
    serialization.clsidCredentialProvider = kSenderClsid;
    serialization.rgbSerialization = block.get();
    serialization.cbSerialization = static_cast<ULONG>(length);

    const std::uint64_t memoryBefore = qvsim::coTaskMemSerial();
    const std::size_t faultsBefore = qvsim::coTaskMemFaults().size();
    {
        kestrov::Provider* provider = newProvider();
        QV_FUZZ_CHECK(provider->SetUsageScenario(
                          (options & kUnlock) != 0 ? CPUS_UNLOCK_WORKSTATION : CPUS_LOGON, 0) == S_OK);
        const HRESULT result = provider->SetSerialization(&serialization);
        const kestrov::SerializationIntake intake = provider->serializationIntakeForTest();
        if (length < 4) {
            QV_FUZZ_CHECK(result == E_INVALIDARG);
            QV_FUZZ_CHECK(!intake.serializationReceived);
        } else {
            QV_FUZZ_CHECK(intake.serializationReceived);
        }
        QV_FUZZ_CHECK(!intake.rdpSmartCardLogon || type == KerbCertificateLogon);
        QV_FUZZ_CHECK(intake.remoteUser == nullptr || type == KerbInteractiveLogon);
        const CREDENTIAL_PROVIDER_CREDENTIAL_SERIALIZATION& kept = intake.serialization;
        if (kept.rgbSerialization != nullptr) {
            QV_FUZZ_CHECK(type == KerbCertificateLogon);
            QV_FUZZ_CHECK(kept.rgbSerialization != block.get());
            QV_FUZZ_CHECK(kept.cbSerialization == length);
            QV_FUZZ_CHECK(std::memcmp(kept.rgbSerialization, block.get(), length) == 0);
        }

        void* filter = nullptr;
        QV_FUZZ_CHECK(provider->QueryInterface(IID_ICredentialProviderFilter, &filter) == S_OK);
        checkUpdateRemoteCredential(*static_cast<ICredentialProviderFilter*>(filter), serialization);
        static_cast<ICredentialProviderFilter*>(filter)->Release();
        provider->Release();
    }
    QV_FUZZ_CHECK(qvsim::liveCoTaskMemBlockList(memoryBefore).empty());
    QV_FUZZ_CHECK(qvsim::coTaskMemFaults().size() == faultsBefore);
    return 0;
}
