// Every form of QTRAK_COM<n> that names something other than a tty path is
// told in all three places a user looks: --help, the manual page and the
// README. A form added to the parser and forgotten there fails here.
#include <gtest/gtest.h>

#include <fstream>
#include <ostream>
#include <sstream>
#include <string>

#include "port/line_address.h"
#include "session/usage.h"

namespace qtrak::test {
namespace {

struct LineForm {
    const char* documented;  // as the texts write it
    const char* instance;    // a value of that form
    LineKind kind;
    bool telnet;
};

void PrintTo(const LineForm& form, std::ostream* os) { *os << form.documented; }

std::string read_text(const std::string& path) {
    std::ifstream in(path);
    std::ostringstream all;
    all << in.rdbuf();
    return all.str();
}

// The page with roff's escaped minus signs and font changes made plain.
std::string plain_man_page() {
    const std::string text = read_text(std::string(QTRAK_MAN_DIR) + "/qtrak.1");
    std::string plain;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\\' && i + 1 < text.size() && text[i + 1] == '-') continue;
        plain += text[i];
    }
    return plain;
}

class LineFormDoc : public ::testing::TestWithParam<LineForm> {};

TEST_P(LineFormDoc, IsReadAsDocumentedAndToldInHelpManPageAndReadme) {
    const LineForm& form = GetParam();
    const LineAddress spec = parse_line_address(form.instance);
    ASSERT_TRUE(spec.ok()) << spec.error;
    EXPECT_EQ(spec.kind, form.kind);
    EXPECT_EQ(spec.telnet, form.telnet);

    EXPECT_NE(std::string(usage_text()).find(form.documented), std::string::npos) << "--help";
    // The page sets the N of fd:N in italics: .BI fd: N ,telnet
    std::string in_page = form.documented;
    if (form.kind == LineKind::fd) {
        in_page = std::string("fd: N") + (form.telnet ? " ,telnet" : "");
    }
    EXPECT_NE(plain_man_page().find(in_page), std::string::npos) << "man page: " << in_page;
    const std::string readme = read_text(std::string(QTRAK_SOURCE_DIR) + "/README.md");
    const std::string in_readme = std::string("`") + form.instance + "`";
    EXPECT_NE(readme.find(in_readme), std::string::npos) << "README: " << in_readme;
}

INSTANTIATE_TEST_SUITE_P(Forms, LineFormDoc,
                         ::testing::Values(LineForm{"-", "-", LineKind::stdio, false},
                                           LineForm{"-,telnet", "-,telnet", LineKind::stdio, true},
                                           LineForm{"fd:N", "fd:3", LineKind::fd, false},
                                           LineForm{"fd:N,telnet", "fd:3,telnet", LineKind::fd,
                                                    true}),
                         [](const auto& p) {
                             std::string name = std::string(p.param.kind == LineKind::fd ? "fd"
                                                                                         : "stdio") +
                                                (p.param.telnet ? "_telnet" : "");
                             return name;
                         });

}  // namespace
}  // namespace qtrak::test
