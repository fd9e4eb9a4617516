/*
 * Checks the answers to help and version requests by calling the handler with a stream of the
 * test's own and by running the built program. usage_text() is the common reference: both must
 * print it unchanged, and the qtrak manual page must cover the options and variables extracted
 * from it. An option added to the usage text therefore fails here until the page has an entry for
 * it. The qtrak-line page is held against that program's own help output in the same way.
 */
#include "session/usage.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <optional>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "support/process.h"

#ifndef QTRAK_BIN
#define QTRAK_BIN "qtrak"
#endif
#ifndef QTRAK_LINE_BIN
// Left empty, this makes the test of the qtrak-line page skip itself instead of failing.
#define QTRAK_LINE_BIN ""
#endif
#ifndef QTRAK_MAN_DIR
// A relative path, so without a definition from the build the pages are looked up from the
// directory the tests run in.
#define QTRAK_MAN_DIR "man"
#endif

namespace qtrak {
namespace {

using test::ProgramRun;
using test::run_qtrak;

const std::string VERSION_LINE = std::string("qtrak ") + QTRAK_VERSION + "\n";

// A stream that keeps what was written to it, so a test sees exactly what
// went to the stream it handed over.
class MemoryStream {
public:
    // The stream keeps the addresses of data_ and size_ and writes to them later, so the object
    // must stay where it is; that is why copying is deleted.
    MemoryStream() : file_(open_memstream(&data_, &size_)) {}
    ~MemoryStream() {
        // Closing comes first because it can still update data_. The buffer belongs to the caller
        // of open_memstream() and has to be freed separately afterwards.
        if (file_ != nullptr) std::fclose(file_);
        std::free(data_);
    }
    MemoryStream(const MemoryStream&) = delete;
    MemoryStream& operator=(const MemoryStream&) = delete;

    std::FILE* file() { return file_; }
    std::string text() {
        // The buffer pointer and size are current only after a flush or a close, so without this
        // the text could be missing or short.
        std::fflush(file_);
        return data_ == nullptr ? std::string() : std::string(data_, size_);
    }

private:
    char* data_ = nullptr;
    std::size_t size_ = 0;
    // Declared last so that data_ and size_ have their initial values before open_memstream()
    // receives their addresses; members are initialised in order of declaration.
    std::FILE* file_;
};

TEST(HelpRequest, AnsweredOnlyWhenItIsTheOneArgument) {
    const std::string usage(usage_text());
    struct Case {
        std::vector<std::string> args;  // after the program name
        // nullopt means that the arguments are no help request and the run goes on as usual; in
        // that case nothing may have been written either.
        std::optional<int> code;
        std::string out;
    };
    const Case cases[] = {
        {{"--help"}, 0, usage},
        {{"-h"}, 0, usage},
        {{"/?"}, 0, usage},
        {{"--version"}, 0, VERSION_LINE},
        // With anything else they are ordinary arguments: a board's command
        // line, or a batch that sends a file of that name.
        {{}, std::nullopt, ""},
        {{"--help", "/R"}, std::nullopt, ""},
        {{"/B19200", "-h"}, std::nullopt, ""},
        {{"/B19200", "/P1", "/S", "--help"}, std::nullopt, ""},
        {{"--version", "--help"}, std::nullopt, ""},
        {{"/?", "/?"}, std::nullopt, ""},
        // Near spellings alone are not requests.
        {{"--HELP"}, std::nullopt, ""},
        {{"--helpme"}, std::nullopt, ""},
        {{"-help"}, std::nullopt, ""},
        {{"-v"}, std::nullopt, ""},
        {{"--version=1"}, std::nullopt, ""},
        {{"/"}, std::nullopt, ""},
        {{""}, std::nullopt, ""},
    };
    for (const Case& c : cases) {
        std::vector<std::string> args = {"qtrak"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        // Each argument is quoted in the failure text, so that an empty argument remains visible.
        std::string shown;
        for (const auto& a : c.args) shown += " '" + a + "'";
        MemoryStream out;
        EXPECT_EQ(handle_help_request(args, out.file()), c.code) << shown;
        EXPECT_EQ(out.text(), c.out) << shown;
    }
}

// Writes to /dev/full fail for lack of space, but buffering can delay the error until the flush. A
// result of 1 therefore requires the handler to notice a failure that comes late.
TEST(HelpRequest, TextThatCannotBeWrittenFailsTheRequest) {
    std::FILE* full = std::fopen("/dev/full", "w");
    ASSERT_NE(full, nullptr);
    EXPECT_EQ(handle_help_request({"qtrak", "--help"}, full), 1);
    std::fclose(full);
}

TEST(HelpRequest, UsageCoversOptionsEnvironmentAndExitCodes) {
    const std::string usage(usage_text());
    ASSERT_EQ(usage.rfind("usage: qtrak ", 0), 0u);
    ASSERT_EQ(usage.back(), '\n');
    for (const char* word : {"/B", "/L", "/P", "/D", "/U", "/N", "/K", "/F", "/T", "/Q", "/R", "/S",
                             "@listfile", "QTRAK_COM", "fd:N", "COMDRV", "BRAXEN"}) {
        EXPECT_NE(usage.find(word), std::string::npos) << word;
    }
    // The spaces on both sides make the digit stand alone, so the 1 in 19200 does not pass for
    // exit code 1.
    for (const char* code : {"  0  ", "  1  ", "  4  ", "  5  ", "  6  ", "  9  "}) {
        EXPECT_NE(usage.find(code), std::string::npos) << "exit code" << code;
    }
    const std::size_t examples = usage.find("\nExamples:\n");
    ASSERT_NE(examples, std::string::npos);
    // The search starts at the examples heading, so the options list further up cannot satisfy it.
    // The receive example must end with /R, while /S must have something after it.
    EXPECT_NE(usage.find(" /R\n", examples), std::string::npos) << "a receive example";
    EXPECT_NE(usage.find(" /S ", examples), std::string::npos) << "a send example";
    // Fits an 80-column terminal.
    std::istringstream lines(usage);
    std::string line;
    while (std::getline(lines, line)) EXPECT_LE(line.size(), 80u) << line;
}

// ---- the manual pages against what the programs say they take ----

// The page's text with roff's escaped minus signs made plain.
std::string man_page(const std::string& name) {
    // A page that cannot be opened yields an empty string, which the callers test for before they
    // look anything up.
    std::ifstream in(std::string(QTRAK_MAN_DIR) + "/" + name);
    std::ostringstream all;
    all << in.rdbuf();
    std::string text = all.str();
    std::string plain;
    for (std::size_t i = 0; i < text.size(); ++i) {
        // Skips just the backslash; the minus sign is added on the next round, so "\-\-help"
        // becomes "--help". Other escapes stay as they are.
        if (text[i] == '\\' && i + 1 < text.size() && text[i + 1] == '-') continue;
        plain += text[i];
    }
    return plain;
}

// Collects the first capture group of each match, so the pattern must contain one. Being a set,
// the result holds a repeated option once.
std::set<std::string> matches(const std::string& text, const std::regex& pattern) {
    std::set<std::string> found;
    for (auto it = std::sregex_iterator(text.begin(), text.end(), pattern);
         it != std::sregex_iterator(); ++it) {
        found.insert((*it)[1].str());
    }
    return found;
}

TEST(ManPages, QtrakPageDescribesEveryOptionTheUsageLists) {
    const std::string page = man_page("qtrak.1");
    ASSERT_FALSE(page.empty()) << "no qtrak.1 in " << QTRAK_MAN_DIR;
    const std::string usage(usage_text());
    const auto options = matches(usage, std::regex("\n  (/[A-Z])"));
    // A lower bound on the count keeps the loop below from passing on an empty set if the layout
    // of the usage text stops fitting the pattern.
    ASSERT_GE(options.size(), 11u);
    // Each option has an entry of its own in the options list.
    for (const std::string& o : options) {
        // The name must open an entry directly after .TP; a mention in running text is not enough.
        // Both macros are accepted because .BI also sets an argument in italics after the bold
        // name.
        const bool entry = page.find("\n.TP\n.B " + o) != std::string::npos ||
                           page.find("\n.TP\n.BI " + o) != std::string::npos;
        EXPECT_TRUE(entry) << o;
    }
    for (const std::string& variable : matches(usage, std::regex("\n  ([A-Z][A-Z_]+)"))) {
        EXPECT_NE(page.find(variable), std::string::npos) << variable;
    }
}

TEST(ManPages, QtrakLinePageDescribesEveryOptionItsHelpLists) {
    if (std::string(QTRAK_LINE_BIN).empty()) GTEST_SKIP() << "qtrak-line not built";
    const std::string page = man_page("qtrak-line.1");
    ASSERT_FALSE(page.empty()) << "no qtrak-line.1 in " << QTRAK_MAN_DIR;
    // popen() goes through a shell, so the quotes keep a path with spaces in one piece.
    std::FILE* help = ::popen((std::string("'") + QTRAK_LINE_BIN + "' --help").c_str(), "r");
    ASSERT_NE(help, nullptr);
    std::string text;
    char buf[4096];
    std::size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, help)) > 0) text.append(buf, n);
    // A zero status means that the program ran and exited with 0, so the text read above is its
    // help and not the remains of a failed start.
    ASSERT_EQ(::pclose(help), 0);
    // Takes short and long options that follow a space or a comma, so " -h,--help" gives both. A
    // hyphen inside a word follows a letter and is not matched.
    const auto options = matches(text, std::regex("[ ,](--?[a-z][a-z-]*)"));
    ASSERT_GE(options.size(), 15u) << text;
    for (const std::string& o : options) EXPECT_NE(page.find(o), std::string::npos) << o;
}

// ---- the built program ----

TEST(HelpProgram, LoneRequestPrintsOnStdoutBeforeAnythingElse) {
    struct Case {
        std::vector<std::string> args;
        std::string out;
    };
    const Case cases[] = {
        {{"--help"}, std::string(usage_text())},
        {{"--version"}, VERSION_LINE},
    };
    for (const Case& c : cases) {
        const ProgramRun r = run_qtrak(c.args);
        // Exactly the text: no banner, no screen set-up around it.
        EXPECT_EQ(r.code, 0) << c.args[0];
        EXPECT_EQ(r.out, c.out) << c.args[0];
        EXPECT_EQ(r.err, "") << c.args[0];
    }
}

TEST(HelpProgram, RequestWithOtherArgumentsRunsAsBefore) {
    // --help is ignored as an unknown option; /R without a rate ends with 6.
    const ProgramRun r = run_qtrak({"--help", "/R"});
    EXPECT_EQ(r.code, 6);
    EXPECT_NE(r.out.find("No Baud Rate Defined"), std::string::npos) << r.out;
    // Ending with 6 is not enough by itself: the usage text must also be absent, which shows that
    // the request was not answered on the way.
    EXPECT_EQ(r.out.find("usage:"), std::string::npos) << r.out;
}

}  // namespace
}  // namespace qtrak
