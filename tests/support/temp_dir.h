// A temporary directory that is removed with everything in it when the object goes, and the
// whole-file reads and writes that tests do in such folders.
#pragma once

#include <string>

namespace qvtest {

// The whole content of the file at `path`; throws std::runtime_error when it cannot be read.
std::string readFile(const std::string& path);

// Replaces the file at `path` with `text`; throws std::runtime_error when it cannot be written.
void writeFile(const std::string& path, const std::string& text);

class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::string& path() const { return path_; }
    std::string file(const std::string& name) const { return path_ + "/" + name; }

    // Writes `text` into the file `name` of this folder and returns its path.
    std::string write(const std::string& name, const std::string& text) const;

private:
    std::string path_;
};

}  // namespace qvtest
