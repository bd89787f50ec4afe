// The built module libQuorvaneLogin.so as a host sees it: what its dynamic symbol table exports,
// the SQLCipher build behind its SQLite C interface, and a host process whose OpenSSL keeps its
// algorithms after the module has been attached and detached.
#include <dlfcn.h>
#include <elf.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <cstdint>
#include <cstring>
#include <fstream>
#include <iterator>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/sim/machine.h"
#include "platform/kernel32.h"
#include "platform/unknwn.h"
#include "tests/support/temp_dir.h"

namespace {

// The names a shared object defines in its dynamic symbol table, read from the file itself (only
// the parts needed: the module carries its debug information and is large).
std::set<std::string> definedDynamicSymbols(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    const auto read = [&](std::uint64_t offset, std::size_t size) {
        std::vector<char> bytes(size);
        in.seekg(static_cast<std::streamoff>(offset));
        if (!in.read(bytes.data(), static_cast<std::streamsize>(size)))
            throw std::runtime_error("truncated ELF file: " + path);
        return bytes;
    };
    Elf64_Ehdr header;
    std::memcpy(&header, read(0, sizeof header).data(), sizeof header);
    if (std::memcmp(header.e_ident, ELFMAG, SELFMAG) != 0 || header.e_ident[EI_CLASS] != ELFCLASS64)
        throw std::runtime_error("not a 64-bit ELF file: " + path);
    std::vector<Elf64_Shdr> sections(header.e_shnum);
    const std::vector<char> table = read(header.e_shoff, sections.size() * sizeof(Elf64_Shdr));
    std::memcpy(sections.data(), table.data(), table.size());

    std::set<std::string> names;
    for (const Elf64_Shdr& section : sections) {
        if (section.sh_type != SHT_DYNSYM) continue;
        const Elf64_Shdr& stringSection = sections.at(section.sh_link);
        std::vector<char> strings = read(stringSection.sh_offset, stringSection.sh_size);
        strings.push_back('\0');
        const std::vector<char> symbols = read(section.sh_offset, section.sh_size);
        for (std::size_t offset = 0; offset + sizeof(Elf64_Sym) <= symbols.size();
             offset += sizeof(Elf64_Sym)) {
            Elf64_Sym symbol;
            std::memcpy(&symbol, symbols.data() + offset, sizeof symbol);
            const unsigned binding = ELF64_ST_BIND(symbol.st_info);
            if (symbol.st_shndx == SHN_UNDEF || symbol.st_name >= strings.size()) continue;
            if (binding != STB_GLOBAL && binding != STB_WEAK) continue;
            names.insert(strings.data() + symbol.st_name);
        }
    }
    return names;
}

class ModuleLibrary : public ::testing::Test {
protected:
    void SetUp() override
    {
        qvsim::reset();
        qvsim::setMachineRoot(root_.path());
        handle_ = dlopen(QV_PRODUCT_MODULE, RTLD_NOW | RTLD_LOCAL);
        ASSERT_NE(handle_, nullptr) << dlerror();
    }
    void TearDown() override
    {
        if (handle_ != nullptr) dlclose(handle_);
        qvsim::reset();
    }

    template <typename Function>
    Function* symbol(const char* name)
    {
        return reinterpret_cast<Function*>(dlsym(handle_, name));
    }

    qvtest::TempDir root_;
    void* handle_ = nullptr;
};

TEST_F(ModuleLibrary, ExportsTheEntryPointsAndTheSqliteInterfaceOnly)
{
    const std::set<std::string> exported = definedDynamicSymbols(QV_PRODUCT_MODULE);
    for (const char* entry : {"DllMain", "DllGetClassObject", "DllCanUnloadNow"})
        EXPECT_TRUE(exported.contains(entry)) << entry;
    for (const char* function : {"sqlite3_open_v2", "sqlite3_prepare_v2", "sqlite3_step",
                                 "sqlite3_close_v2", "sqlite3_key", "sqlite3_rekey"})
        EXPECT_TRUE(exported.contains(function)) << function;

    std::vector<std::string> others;
    for (const std::string& name : exported)
        if (!name.starts_with("sqlite3_") && !name.starts_with("Dll")) others.push_back(name);
    EXPECT_TRUE(others.empty()) << "also exported: " << others.front() << " and "
                                << others.size() - 1 << " more";
}

// The exported interface is the module's own SQLCipher 4 build: a keyed database written through
// it is encrypted on disk and opens again only with its key.
TEST_F(ModuleLibrary, SqliteInterfaceIsTheModulesSqlcipherBuild)
{
    struct sqlite3;
    struct sqlite3_stmt;
    const auto open = symbol<int(const char*, sqlite3**, int, const char*)>("sqlite3_open_v2");
    const auto key = symbol<int(sqlite3*, const void*, int)>("sqlite3_key");
    const auto exec =
        symbol<int(sqlite3*, const char*, int (*)(void*, int, char**, char**), void*, char**)>(
            "sqlite3_exec");
    const auto close = symbol<int(sqlite3*)>("sqlite3_close_v2");
    const auto freeText = symbol<void(void*)>("sqlite3_free");
    ASSERT_TRUE(open && key && exec && close && freeText);

    constexpr int kReadWriteCreate = 0x00000002 | 0x00000004;
    const std::string path = root_.path() + "/keyed.db";
    const std::string secret = "module-test-key";
    std::string version;
    const auto firstColumn = [](void* out, int, char** values, char**) {
        *static_cast<std::string*>(out) = values[0] != nullptr ? values[0] : "";
        return 0;
    };

    sqlite3* db = nullptr;
    ASSERT_EQ(open(path.c_str(), &db, kReadWriteCreate, nullptr), 0);
    ASSERT_EQ(key(db, secret.data(), static_cast<int>(secret.size())), 0);
    ASSERT_EQ(exec(db, "CREATE TABLE t(v TEXT); INSERT INTO t VALUES('kept');", nullptr, nullptr,
                   nullptr),
              0);
    ASSERT_EQ(exec(db, "PRAGMA cipher_version;", firstColumn, &version, nullptr), 0);
    close(db);
    EXPECT_TRUE(version.starts_with("4.")) << version;

    std::ifstream file(path, std::ios::binary);
    const std::string bytes{std::istreambuf_iterator<char>(file), {}};
    EXPECT_FALSE(bytes.starts_with("SQLite format 3")) << "the database is not encrypted";

    for (const bool withKey : {false, true}) {
        std::string value;
        char* error = nullptr;
        ASSERT_EQ(open(path.c_str(), &db, kReadWriteCreate, nullptr), 0);
        if (withKey) key(db, secret.data(), static_cast<int>(secret.size()));
        const int result = exec(db, "SELECT v FROM t;", firstColumn, &value, &error);
        freeText(error);
        close(db);
        EXPECT_EQ(result == 0, withKey);
        EXPECT_EQ(value, withKey ? "kept" : "");
    }
}

// libcrypto is one copy shared by the host and the module: a host that never loaded an OpenSSL
// provider itself still finds its algorithms after the module has come and gone. Each test runs in
// a process of its own, and nothing in this one touched OpenSSL before.
TEST_F(ModuleLibrary, HostKeepsOpenSslAlgorithmsAfterTheModuleDetaches)
{
    const auto dllMain = symbol<BOOL(HINSTANCE, DWORD, LPVOID)>("DllMain");
    ASSERT_NE(dllMain, nullptr);
    const auto instance = static_cast<HINSTANCE>(handle_);
    ASSERT_EQ(dllMain(instance, DLL_PROCESS_ATTACH, nullptr), TRUE);
    ASSERT_EQ(dllMain(instance, DLL_PROCESS_DETACH, nullptr), TRUE);
    dlclose(handle_);
    handle_ = nullptr;

    EVP_MD* digest = EVP_MD_fetch(nullptr, "SHA256", nullptr);
    EXPECT_NE(digest, nullptr);
    EVP_MD_free(digest);
}

}  // namespace
