// A look into freed memory: the program this is linked into gets global allocation functions of
// its own (every operator new and delete over malloc and free, each block headed by its size), and
// while a FreedBlockScan is open, every block its thread frees through operator delete is searched
// for the watched byte strings before it goes back. Link it into one test program only: it
// replaces the allocation functions of the whole process.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace qvtest {

class FreedBlockScan {
public:
    // A watched byte string found in a freed block.
    struct Finding {
        std::size_t needle;     // index into the watched strings
        std::size_t blockSize;  // bytes the block was allocated with
    };

    // Opens the scan on the calling thread with copies of `needles` (at most 8, of 1 to 256
    // bytes each). Only one scan is open at a time. Frees on other threads are not looked at.
    // With `printStacks` (under AddressSanitizer) each finding prints the stack that freed it.
    explicit FreedBlockScan(const std::vector<std::string>& needles, bool printStacks = true);
    ~FreedBlockScan();
    FreedBlockScan(const FreedBlockScan&) = delete;
    FreedBlockScan& operator=(const FreedBlockScan&) = delete;

    // Ends the scan (the destructor does it too); what it found stays readable.
    void close();

    // What the scan found (the first 64 findings) and how many blocks it looked into.
    std::vector<Finding> findings() const;
    std::size_t blocksScanned() const;
};

// The UTF-16LE bytes of an ASCII text.
std::string utf16Bytes(const std::string& ascii);

}  // namespace qvtest
