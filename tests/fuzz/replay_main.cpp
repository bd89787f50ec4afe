// Feeds files to a fuzz target's entry point as libFuzzer replays them, in a build without the
// fuzzer: each in a block of exactly its size, after LLVMFuzzerInitialize when the target has one.
// Every argument is a file or a folder whose regular files are all fed, in name order. A fault of
// the entry point ends the process through the sanitizers or its checks; an empty folder, a
// missing argument or a file that cannot be read fails the run too, so that no seed goes unplayed
// unnoticed.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);
extern "C" __attribute__((weak)) int LLVMFuzzerInitialize(int* argc, char*** argv);

namespace {

namespace fs = std::filesystem;

// The files an argument names; none when it names nothing readable.
std::vector<fs::path> inputsOf(const fs::path& argument)
{
    std::error_code error;
    if (fs::is_regular_file(argument, error)) return {argument};
    std::vector<fs::path> files;
    if (!fs::is_directory(argument, error)) return files;
    for (const fs::directory_entry& entry : fs::directory_iterator(argument, error))
        if (entry.is_regular_file(error)) files.push_back(entry.path());
    std::sort(files.begin(), files.end());
    return files;
}

bool feed(const fs::path& file)
{
    std::ifstream in(file, std::ios::binary);
    if (!in) return false;
    const std::vector<char> bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    if (in.bad()) return false;
    std::printf("replaying %s (%zu bytes)\n", file.c_str(), bytes.size());
    std::fflush(stdout);
    // A block of exactly the input's size, so that a read past its end is a sanitizer report.
    const std::unique_ptr<std::uint8_t[]> block(new std::uint8_t[bytes.size()]);
    std::copy(bytes.begin(), bytes.end(), block.get());
    LLVMFuzzerTestOneInput(block.get(), bytes.size());
    return true;
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s FILE_OR_FOLDER...\n", argv[0]);
        return 2;
    }
    const std::vector<std::string> arguments(argv + 1, argv + argc);
    if (LLVMFuzzerInitialize != nullptr) LLVMFuzzerInitialize(&argc, &argv);
    for (const std::string& argument : arguments) {
        const std::vector<fs::path> files = inputsOf(argument);
        if (files.empty()) {
            std::fprintf(stderr, "no input in %s\n", argument.c_str());
            return 1;
        }
        for (const fs::path& file : files) {
            if (!feed(file)) {
                std::fprintf(stderr, "cannot read %s\n", file.c_str());
                return 1;
            }
        }
        std::printf("replayed %zu input(s) of %s\n", files.size(), argument.c_str());
    }
    return 0;
}
