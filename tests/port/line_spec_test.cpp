// Where the line is: the old forms read as before, ",telnet" after "-" and
// "fd:N", and a message for every malformed form.
#include "port/line_spec.h"

#include <gtest/gtest.h>

#include <ostream>
#include <string>

#include "port/stream_port.h"

namespace qtrak::test {
namespace {

// Runs texts through parse_line_spec and compares the resulting LineSpec with expected fields, or
// looks for the right error when the text is malformed. Rows of SpecCase cover accepted texts, and
// a list of plain strings covers refused ones. Two further tests look at the wording of the errors
// and at agreement with parse_fd_device. No test leaves anything behind for another, so they can
// run in any order.
struct SpecCase {
    const char* text;
    LineKind kind;
    const char* path;
    int fd;
    bool telnet;
};

// Lets GoogleTest name a failing row by its quoted text instead of dumping the struct's bytes; it
// is found through the namespace of SpecCase and must stay there.
void PrintTo(const SpecCase& c, std::ostream* os) { *os << '"' << c.text << '"'; }

class LineSpecTest : public ::testing::TestWithParam<SpecCase> {};

TEST_P(LineSpecTest, IsReadAs) {
    const SpecCase& c = GetParam();
    const LineSpec spec = parse_line_spec(c.text);
    // A refused text ends the test here with the parser's message, before fields are compared that
    // a refusal need not fill.
    ASSERT_TRUE(spec.ok()) << spec.error;
    EXPECT_EQ(spec.kind, c.kind);
    EXPECT_EQ(spec.path, c.path);
    EXPECT_EQ(spec.fd, c.fd);
    EXPECT_EQ(spec.telnet, c.telnet);
}

// The options are split off after "-" and "fd:N" but not after a tty path, which may itself hold
// commas: "/dev/serial/by-id/usb-x,y" stays one path. So "fd:5,telnet" gives descriptor 5 with
// telnet true, while "ttyS0,telnet" gives a path and telnet false.
INSTANTIATE_TEST_SUITE_P(
    Line, LineSpecTest,
    ::testing::Values(SpecCase{"/dev/ttyUSB0", LineKind::tty, "/dev/ttyUSB0", -1, false},
                      SpecCase{"/dev/serial/by-id/usb-x,y", LineKind::tty,
                               "/dev/serial/by-id/usb-x,y", -1, false},
                      SpecCase{"ttyS0,telnet", LineKind::tty, "ttyS0,telnet", -1, false},
                      SpecCase{"--", LineKind::tty, "--", -1, false},
                      SpecCase{"-", LineKind::stdio, "", -1, false},
                      SpecCase{"-,telnet", LineKind::stdio, "", -1, true},
                      SpecCase{"fd:5", LineKind::fd, "", 5, false},
                      SpecCase{"fd:5,telnet", LineKind::fd, "", 5, true},
                      SpecCase{"fd:0", LineKind::fd, "", 0, false},
                      SpecCase{"fd:007", LineKind::fd, "", 7, false},
                      SpecCase{"fd:2147483647", LineKind::fd, "", 2147483647, false},
                      SpecCase{"fd:3,telnet,telnet", LineKind::fd, "", 3, true}));

class MalformedSpecTest : public ::testing::TestWithParam<const char*> {};

// Quoting the whole input lets a user see which text was refused, so the check wants it
// unshortened and between quotation marks.
TEST_P(MalformedSpecTest, IsRefusedWithAMessageThatQuotesIt) {
    const std::string text = GetParam();
    const LineSpec spec = parse_line_spec(text);
    EXPECT_FALSE(spec.ok());
    EXPECT_NE(spec.error.find("\"" + text + "\""), std::string::npos) << spec.error;
}

// Signs, blanks and trailing letters around the number are refused, though common library
// conversions would take "+1", " 5" or the 5 of "5x". A trailing comma counts as an empty option
// and is refused as well.
INSTANTIATE_TEST_SUITE_P(Line, MalformedSpecTest,
                         ::testing::Values("", "fd:", "fd:x", "fd:-1", "fd:+1", "fd: 5", "fd:5x",
                                           "fd:2147483648", "fd:99999999999999999999", "fd:5,foo",
                                           "fd:5,", "fd:5,telnet,", "fd:,telnet", "fd:5,,telnet",
                                           "-,", "-,foo", "-,TELNET"));

// Matches fragments, so the rest of a message may be reworded; 9999999999 is all digits yet too
// large for an int, and must be reported as a range error and not as a bad number.
TEST(LineSpec, MessagesSayWhatIsWrong) {
    EXPECT_NE(parse_line_spec("fd:5,foo").error.find("unknown option \"foo\""), std::string::npos);
    EXPECT_NE(parse_line_spec("fd:").error.find("no descriptor number"), std::string::npos);
    EXPECT_NE(parse_line_spec("fd:x").error.find("decimal number"), std::string::npos);
    EXPECT_NE(parse_line_spec("fd:9999999999").error.find("out of range"), std::string::npos);
}

// Every form that parse_fd_device or the "-" test took reads the same; every
// other old text is still a tty path unless it begins like "fd:" or "-,".
TEST(LineSpec, OldFormsReadAsBefore) {
    for (const char* text : {"fd:0", "fd:3", "fd:10", "fd:0042", "fd:2147483647", "-",
                             "/dev/ttyS0", "/dev/pts/3", "COM1", "fd", "fdx:3", "-x", "--"}) {
        const LineSpec spec = parse_line_spec(text);
        ASSERT_TRUE(spec.ok()) << text << ": " << spec.error;
        int fd = -1;
        // The older parser decides which result is expected here. "fd" and "fdx:3" lack the exact
        // "fd:" beginning, and "-x" and "--" are more than a lone "-", so they must come out as
        // tty paths.
        if (parse_fd_device(text, fd)) {
            EXPECT_EQ(spec.kind, LineKind::fd) << text;
            EXPECT_EQ(spec.fd, fd) << text;
        } else if (std::string(text) == "-") {
            EXPECT_EQ(spec.kind, LineKind::stdio);
        } else {
            EXPECT_EQ(spec.kind, LineKind::tty) << text;
            EXPECT_EQ(spec.path, text);
        }
        EXPECT_FALSE(spec.telnet) << text;
    }
}

}  // namespace
}  // namespace qtrak::test
