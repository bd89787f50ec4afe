// The seam through which libfido2's device discovery finds the machine's USB security keys: the
// stand-in's fido_dev_info_manifest and fido_dev_open, bound before libfido2's by load order.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/sim/machine.h"
#include "platform/sim/security_keys.h"
#include "tests/platform/fido_seam_addresses.h"
#include "tests/platform/security_key_checks.h"

namespace {

using qvtest::Device;
using qvtest::hidPath;
using qvtest::usbKey;

// Checks that the manifest and open calls are answered by the simulated machine while other
// libfido2 calls still reach libfido2. Tests change the machine through qvsim (add, plug, unplug,
// inject a failure) and then look at it through the fido_* calls. A path from the manifest is what
// a later open takes, so one listing can be carried through to a handle. Paths that belong to no
// simulated key fall through to libfido2's own open, which is observed with recording I/O
// functions.
class SecurityKeySeam : public qvtest::SecurityKeyTest {};

// dladdr finds the loaded object that contains the address. The directory is cut off, so
// "/a/b/libx.so" gives "libx.so"; without a slash, find_last_of returns npos, npos + 1 wraps to 0
// and the whole name is kept. An empty result means that no object was found.
std::string libraryOf(const void* address)
{
    Dl_info info{};
    if (dladdr(address, &info) == 0 || info.dli_fname == nullptr) return "";
    const std::string path = info.dli_fname;
    return path.substr(path.find_last_of('/') + 1);
}

// The manifest of at most `size` devices: each one's path, manufacturer and product.
struct Listed {
    int result = 0;
    std::vector<std::string> paths;
    std::vector<std::string> texts;
};
Listed manifest(std::size_t size)
{
    // found starts at 0, so a failed manifest call that writes nothing leaves both vectors empty.
    // The strings belong to the list and are copied before it is freed. The free needs the same
    // size as the allocation, because the list does not carry its own length.
    Listed listed;
    fido_dev_info_t* list = fido_dev_info_new(size);
    std::size_t found = 0;
    listed.result = fido_dev_info_manifest(list, size, &found);
    for (std::size_t i = 0; i < found; ++i) {
        const fido_dev_info_t* info = fido_dev_info_ptr(list, i);
        listed.paths.push_back(fido_dev_info_path(info));
        listed.texts.push_back(std::string(fido_dev_info_manufacturer_string(info)) + "/" +
                               fido_dev_info_product_string(info));
    }
    fido_dev_info_free(&list, size);
    return listed;
}

TEST_F(SecurityKeySeam, TheProductsCallsBindToTheStandInFirst)
{
    EXPECT_EQ(libraryOf(qvtest::manifestAsLinked()), "libqvplatform.so");
    EXPECT_EQ(libraryOf(qvtest::openAsLinked()), "libqvplatform.so");
    EXPECT_EQ(libraryOf(qvtest::getAssertAsLinked()), "libfido2.so.1");
}

TEST_F(SecurityKeySeam, TheManifestListsPluggedUsbKeysInPlugOrder)
{
    // The names are added out of alphabetical order, so a manifest sorted by name would fail.
    for (const char* name : {"B", "A", "C"}) qvsim::addSecurityKey(usbKey(name));
    qvsim::SecurityKey card = usbKey("card");
    card.transport = qvsim::SecurityKeyTransport::Card;
    qvsim::addSecurityKey(card);
    qvsim::SecurityKey later = usbKey("later");
    later.plugged = false;
    later.manufacturer = "Maker";
    later.product = "Model 2";
    qvsim::addSecurityKey(later);

    Listed listed = manifest(8);
    EXPECT_EQ(listed.result, FIDO_OK);
    EXPECT_EQ(listed.paths, (std::vector<std::string>{hidPath("B"), hidPath("A"), hidPath("C")}));

    // A key that is plugged in again goes to the end: B, A, C becomes B, C, later, A. That puts
    // later at index 2 for the text check below.
    qvsim::unplugSecurityKey("A");
    qvsim::plugSecurityKey("later");
    qvsim::plugSecurityKey("A");
    listed = manifest(8);
    EXPECT_EQ(listed.paths, (std::vector<std::string>{hidPath("B"), hidPath("C"), hidPath("later"),
                                                      hidPath("A")}));
    ASSERT_EQ(listed.texts.size(), 4u);
    EXPECT_EQ(listed.texts[2], "Maker/Model 2");

    // No more than the list holds.
    EXPECT_EQ(manifest(2).paths, (std::vector<std::string>{hidPath("B"), hidPath("C")}));
}

TEST_F(SecurityKeySeam, ManifestEntriesOpenThroughTheProductsOpen)
{
    qvsim::addSecurityKey(usbKey("k"));
    fido_dev_info_t* list = fido_dev_info_new(1);
    std::size_t found = 0;
    ASSERT_EQ(fido_dev_info_manifest(list, 1, &found), FIDO_OK);
    ASSERT_EQ(found, 1u);
    {
        Device device;
        EXPECT_EQ(device.open(fido_dev_info_path(fido_dev_info_ptr(list, 0))), FIDO_OK);
        EXPECT_TRUE(fido_dev_is_fido2(device.get()));
        EXPECT_EQ(qvsim::openSecurityKeyHandles(), 1u);
    }
    fido_dev_info_free(&list, 1);
}

TEST_F(SecurityKeySeam, InjectedFailuresComeBackAsTheirCodes)
{
    qvsim::addSecurityKey(usbKey("k"));
    // An injected failure is used up by one call, so the second manifest succeeds.
    qvsim::injectFailure("fido_dev_info_manifest", static_cast<std::uint32_t>(FIDO_ERR_INTERNAL));
    EXPECT_EQ(manifest(4).result, FIDO_ERR_INTERNAL);
    EXPECT_EQ(manifest(4).result, FIDO_OK);

    qvsim::injectFailure("fido_dev_open", static_cast<std::uint32_t>(FIDO_ERR_RX));
    Device refused;
    EXPECT_EQ(refused.open(hidPath("k")), FIDO_ERR_RX);
    // A refused open must not leave a handle counted.
    EXPECT_EQ(qvsim::openSecurityKeyHandles(), 0u);
    Device opened;
    EXPECT_EQ(opened.open(hidPath("k")), FIDO_OK);
}

// Records the path libfido2's own open hands its I/O functions.
std::vector<std::string> openedPaths;
// Returning null makes libfido2's open fail once the path is recorded, hence the expected error in
// the test below.
void* recordingOpen(const char* path)
{
    openedPaths.emplace_back(path);
    return nullptr;
}
// libfido2 rejects a function table with a null member, so these three have to exist.
void recordingClose(void*) {}
int noRead(void*, unsigned char*, size_t, int) { return -1; }
int noWrite(void*, const unsigned char*, size_t) { return -1; }

TEST_F(SecurityKeySeam, AnotherPathGoesToLibfido2sOwnOpenUnchanged)
{
    // The vector is global and would otherwise keep paths from an earlier run in the same process.
    openedPaths.clear();
    const fido_dev_io_t recording{recordingOpen, recordingClose, noRead, noWrite};
    Device device;
    ASSERT_EQ(fido_dev_set_io_functions(device.get(), &recording), FIDO_OK);
    EXPECT_NE(device.open("/dev/hidraw-elsewhere"), FIDO_OK);
    EXPECT_EQ(openedPaths, std::vector<std::string>{"/dev/hidraw-elsewhere"});
    // A key's path gets the key's front end instead of what the device had.
    qvsim::addSecurityKey(usbKey("k"));
    Device key;
    ASSERT_EQ(fido_dev_set_io_functions(key.get(), &recording), FIDO_OK);
    EXPECT_EQ(key.open(hidPath("k")), FIDO_OK);
    // Still one path: the recording open was not called for the key.
    EXPECT_EQ(openedPaths.size(), 1u);
}

TEST_F(SecurityKeySeam, AnUnpluggedKeyIsGoneFromTheManifestAndCannotBeOpened)
{
    qvsim::addSecurityKey(usbKey("k"));
    qvsim::unplugSecurityKey("k");
    EXPECT_TRUE(manifest(4).paths.empty());
    Device device;
    EXPECT_NE(device.open(hidPath("k")), FIDO_OK);
    EXPECT_NE(device.open(hidPath("nobody")), FIDO_OK);
}

}  // namespace
