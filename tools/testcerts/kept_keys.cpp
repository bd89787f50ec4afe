// rsaKey(): RSA key pairs generated once and kept in a folder that test processes share.
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <openssl/evp.h>
#include <openssl/pem.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <string>

#include "tools/testcerts/certificate_maker.h"

namespace qvtestcerts {
namespace {

[[noreturn]] void failed(const std::string& what, const std::string& path)
{
    throw std::runtime_error("kept test keys: " + what + " " + path + ": " + std::strerror(errno));
}

// Holds an exclusive lock on "<folder>/.lock" for its life, so that one process at a time looks
// for a missing key and generates it.
class FolderLock {
public:
    explicit FolderLock(const std::string& folder)
    {
        const std::string path = folder + "/.lock";
        fd_ = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
        if (fd_ < 0) failed("cannot open", path);
        while (::flock(fd_, LOCK_EX) != 0) {
            if (errno != EINTR) {
                ::close(fd_);
                failed("cannot lock", path);
            }
        }
    }
    ~FolderLock() { ::close(fd_); }
    FolderLock(const FolderLock&) = delete;
    FolderLock& operator=(const FolderLock&) = delete;

private:
    int fd_ = -1;
};

// The key in `path` when the file holds an RSA key of `bits` bits; null otherwise.
EVP_PKEY* readKey(const std::string& path, unsigned bits)
{
    FILE* file = std::fopen(path.c_str(), "re");
    if (file == nullptr) return nullptr;
    EVP_PKEY* key = PEM_read_PrivateKey(file, nullptr, nullptr, nullptr);
    std::fclose(file);
    if (key != nullptr && (EVP_PKEY_get_base_id(key) != EVP_PKEY_RSA ||
                           EVP_PKEY_get_bits(key) != static_cast<int>(bits))) {
        EVP_PKEY_free(key);
        return nullptr;
    }
    return key;
}

// Writes the key beside `path` and renames it into place, so that a reader never sees half a file.
void writeKey(const std::string& path, EVP_PKEY* key)
{
    const std::string partial = path + ".partial";
    const int fd = ::open(partial.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) failed("cannot create", partial);
    FILE* file = ::fdopen(fd, "w");
    if (file == nullptr) {
        ::close(fd);
        failed("cannot open", partial);
    }
    const bool written = PEM_write_PrivateKey(file, key, nullptr, nullptr, 0, nullptr, nullptr) == 1;
    if (std::fclose(file) != 0 || !written) failed("cannot write", partial);
    if (std::rename(partial.c_str(), path.c_str()) != 0) failed("cannot rename", partial);
}

}  // namespace

EVP_PKEY* rsaKey(unsigned bits, const std::string& role)
{
    const char* folder = std::getenv(kKeyFolderVariable);
    if (folder == nullptr || *folder == '\0') return newRsaKey(bits);
    std::filesystem::create_directories(folder);
    const std::string path = std::string(folder) + "/" + role + "-" + std::to_string(bits) + ".pem";
    // A file in place is whole (it was renamed there), so it is read without the lock.
    if (EVP_PKEY* key = readKey(path, bits)) return key;
    const FolderLock lock(folder);
    if (EVP_PKEY* key = readKey(path, bits)) return key;
    EVP_PKEY* key = newRsaKey(bits);
    try {
        writeKey(path, key);
    } catch (...) {
        EVP_PKEY_free(key);
        throw;
    }
    return key;
}

}  // namespace qvtestcerts
