// A fresh directory for a test, removed with everything in it.
#pragma once

#include <string>

namespace qtrak::test {

// The working directory moves there while it lives when `enter` is set.
class TempDir {
public:
    explicit TempDir(bool enter = false);
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::string& path() const { return path_; }
    std::string file(const std::string& name) const { return path_ + "/" + name; }
    void write(const std::string& name, const std::string& content) const;
    std::string read(const std::string& name) const;
    bool exists(const std::string& name) const;

private:
    std::string path_;
    std::string previous_cwd_;
};

}  // namespace qtrak::test
