// The layers look only down: host, port, protocol, session, then main.cpp.
// A file that includes a header of a layer above its own brings back the
// cycles that made two ends in one process impossible.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

namespace qtrak::test {
namespace {

namespace fs = std::filesystem;

const std::map<std::string, int> RANK = {{"host", 0}, {"port", 1}, {"protocol", 2}, {"session", 3}};

// The layer of a file under src/ (main.cpp stands above them all), or -1.
int rank_of(const fs::path& relative) {
    const std::string top = relative.begin()->string();
    if (top == "main.cpp") return 4;
    auto it = RANK.find(top);
    return it == RANK.end() ? -1 : it->second;
}

// The directory of a project header the line includes ("port" for
// #include "port/clock.h"), or "" when it includes none.
std::string included_dir(const std::string& line) {
    std::size_t i = line.find_first_not_of(" \t");
    if (i == std::string::npos || line[i] != '#') return "";
    i = line.find_first_not_of(" \t", i + 1);
    if (i == std::string::npos || line.compare(i, 7, "include") != 0) return "";
    i = line.find_first_not_of(" \t", i + 7);
    if (i == std::string::npos || line[i] != '"') return "";
    const std::size_t slash = line.find('/', i + 1);
    const std::size_t quote = line.find('"', i + 1);
    if (slash == std::string::npos || quote == std::string::npos || slash > quote) return "";
    return line.substr(i + 1, slash - i - 1);
}

// Every include of a project header that reaches above the file's layer.
std::vector<std::string> upward_includes(const fs::path& src) {
    std::vector<std::string> found;
    for (const auto& entry : fs::recursive_directory_iterator(src)) {
        if (!entry.is_regular_file()) continue;
        const fs::path relative = fs::relative(entry.path(), src);
        const int own = rank_of(relative);
        if (own < 0) {
            found.push_back(relative.generic_string() + ": not in a layer");
            continue;
        }
        std::ifstream in(entry.path());
        std::string line;
        int number = 0;
        while (std::getline(in, line)) {
            ++number;
            const std::string dir = included_dir(line);
            if (dir.empty()) continue;
            auto it = RANK.find(dir);
            if (it == RANK.end() || it->second > own) {
                found.push_back(relative.generic_string() + ":" + std::to_string(number) + ": " + line);
            }
        }
    }
    return found;
}

TEST(Layering, NoFileIncludesAHeaderOfALayerAboveItsOwn) {
    const std::vector<std::string> upward = upward_includes(fs::path(QTRAK_SOURCE_DIR) / "src");
    for (const std::string& u : upward) ADD_FAILURE() << u;
}

TEST(Layering, TheCheckSeesAnUpwardInclude) {
    const fs::path dir = fs::temp_directory_path() / "qtrak-layering-check";
    fs::remove_all(dir);
    fs::create_directories(dir / "port");
    fs::create_directories(dir / "session");
    std::ofstream(dir / "port" / "clock.cpp") << "#include \"port/clock.h\"\n#include \"host/screen.h\"\n";
    std::ofstream(dir / "session" / "run.h") << "#include \"protocol/context.h\"\n";
    EXPECT_TRUE(upward_includes(dir).empty());
    std::ofstream(dir / "port" / "bad.cpp") << "#include <vector>\n  #include \"session/run.h\"\n";
    const auto upward = upward_includes(dir);
    ASSERT_EQ(upward.size(), 1u);
    EXPECT_NE(upward[0].find("port/bad.cpp:2"), std::string::npos) << upward[0];
    fs::remove_all(dir);
}

}  // namespace
}  // namespace qtrak::test
