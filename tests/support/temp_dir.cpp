/*
 * Creates a uniquely named directory under the system's temporary path, reads and writes files in
 * it, and deletes the tree on destruction. previous_cwd_ is filled only if the constructor moved
 * the working directory, which tells the destructor whether to move back.
 */
#include "support/temp_dir.h"

#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>

namespace qtrak::test {

TempDir::TempDir(bool enter) {
    // A name of its own, made by create_directory, which fails on a name
    // that exists: what mkdtemp does, on every host.
    std::random_device seed;
    std::mt19937_64 pick(seed());
    const std::filesystem::path base = std::filesystem::temp_directory_path();
    // A taken name and a real error both lead to another try; after 100 failures path_ stays
    // empty.
    for (int attempt = 0; attempt < 100 && path_.empty(); ++attempt) {
        const std::filesystem::path dir = base / ("qtrak-test-" + std::to_string(pick() % 1'000'000'000));
        std::error_code ec;
        if (std::filesystem::create_directory(dir, ec)) path_ = dir.generic_string();
    }
    if (enter) {
        previous_cwd_ = std::filesystem::current_path().string();
        std::filesystem::current_path(path_);
    }
}

TempDir::~TempDir() {
    std::error_code ec;
    // Moves out before deleting, since some hosts refuse to remove the working directory; the
    // error_code forms keep the destructor from throwing.
    if (!previous_cwd_.empty()) std::filesystem::current_path(previous_cwd_, ec);
    if (!path_.empty()) std::filesystem::remove_all(path_, ec);
}

void TempDir::write(const std::string& name, const std::string& content) const {
    std::ofstream out(file(name), std::ios::binary);
    out << content;
}

std::string TempDir::read(const std::string& name) const {
    // A missing file reads as an empty string, just like an empty one.
    std::ifstream in(file(name), std::ios::binary);
    std::ostringstream all;
    all << in.rdbuf();
    return all.str();
}

bool TempDir::exists(const std::string& name) const {
    std::error_code ec;
    // Links are not followed, so a dangling link counts as existing.
    return std::filesystem::exists(std::filesystem::symlink_status(file(name), ec));
}

}  // namespace qtrak::test
