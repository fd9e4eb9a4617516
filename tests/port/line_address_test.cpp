// Where the line is: tty paths, "-" and "fd:N", ",telnet" after the last
// two, and a message for every malformed form.
#include "port/line_address.h"

#include <gtest/gtest.h>

#include <ostream>
#include <string>

#include "port/stream_port.h"
#include "support/param_name.h"

namespace qtrak::test {
namespace {

// Feeds texts to parse_line_address and checks the kind, path, descriptor number and telnet flag
// it hands back, or the error it reports. Well-formed texts run as rows of text and expected
// fields; malformed ones run through a second suite that needs the text alone, as a refused text
// is judged by its message. The last test puts parse_line_address next to parse_fd_device, so that
// a difference between the two on plain descriptors shows up. The tests share no state.
struct AddressCase {
    const char* text;
    LineKind kind;
    const char* path;
    int fd;
    bool telnet;
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// AddressCase; without it a failing row would print as the raw bytes of the struct.
void PrintTo(const AddressCase& c, std::ostream* os) { *os << '"' << c.text << '"'; }

class LineAddressTest : public ::testing::TestWithParam<AddressCase> {};

TEST_P(LineAddressTest, IsReadAs) {
    const AddressCase& c = GetParam();
    const LineAddress address = parse_line_address(c.text);
    // Stops on a refusal and shows the parser's error; the field checks below make sense for an
    // accepted text.
    ASSERT_TRUE(address.ok()) << address.error;
    EXPECT_EQ(address.kind, c.kind);
    EXPECT_EQ(address.path, c.path);
    EXPECT_EQ(address.fd, c.fd);
    EXPECT_EQ(address.telnet, c.telnet);
}

// Fields that a kind does not use have fixed values: an empty path for stdio and fd, and -1 as
// descriptor for tty and stdio. A comma in a tty path is part of the path, so "ttyS0,telnet" comes
// back whole with telnet false. Leading zeros are allowed, and naming telnet twice is the same as
// once.
INSTANTIATE_TEST_SUITE_P(
    Line, LineAddressTest,
    ::testing::Values(AddressCase{"/dev/ttyUSB0", LineKind::tty, "/dev/ttyUSB0", -1, false},
                      AddressCase{"/dev/serial/by-id/usb-x,y", LineKind::tty,
                                  "/dev/serial/by-id/usb-x,y", -1, false},
                      AddressCase{"ttyS0,telnet", LineKind::tty, "ttyS0,telnet", -1, false},
                      AddressCase{"--", LineKind::tty, "--", -1, false},
                      AddressCase{"-", LineKind::stdio, "", -1, false},
                      AddressCase{"-,telnet", LineKind::stdio, "", -1, true},
                      AddressCase{"fd:5", LineKind::fd, "", 5, false},
                      AddressCase{"fd:5,telnet", LineKind::fd, "", 5, true},
                      AddressCase{"fd:0", LineKind::fd, "", 0, false},
                      AddressCase{"fd:007", LineKind::fd, "", 7, false},
                      AddressCase{"fd:2147483647", LineKind::fd, "", 2147483647, false},
                      AddressCase{"fd:3,telnet,telnet", LineKind::fd, "", 3, true}),
    [](const auto& p) { return param_name(p.index, p.param.text); });

class MalformedAddressTest : public ::testing::TestWithParam<const char*> {};

// The search includes the quotation marks, so even the empty text must appear in its message, as a
// pair of quotes.
TEST_P(MalformedAddressTest, IsRefusedWithAMessageThatQuotesIt) {
    const std::string text = GetParam();
    const LineAddress address = parse_line_address(text);
    EXPECT_FALSE(address.ok());
    EXPECT_NE(address.error.find("\"" + text + "\""), std::string::npos) << address.error;
}

// 2147483648 is one above the largest 32-bit int, and the twenty-digit number does not fit in 64
// bits either, so neither may wrap into a valid descriptor. An empty option is refused wherever it
// stands, and option names are case-sensitive.
INSTANTIATE_TEST_SUITE_P(Line, MalformedAddressTest,
                         ::testing::Values("", "fd:", "fd:x", "fd:-1", "fd:+1", "fd: 5", "fd:5x",
                                           "fd:2147483648", "fd:99999999999999999999", "fd:5,foo",
                                           "fd:5,", "fd:5,telnet,", "fd:,telnet", "fd:5,,telnet",
                                           "-,", "-,foo", "-,TELNET"),
                         [](const auto& p) { return param_name(p.index, p.param); });

TEST(LineAddress, MessagesSayWhatIsWrong) {
    EXPECT_NE(parse_line_address("fd:5,foo").error.find("unknown option \"foo\""), std::string::npos);
    EXPECT_NE(parse_line_address("fd:").error.find("no descriptor number"), std::string::npos);
    EXPECT_NE(parse_line_address("fd:x").error.find("decimal number"), std::string::npos);
    EXPECT_NE(parse_line_address("fd:9999999999").error.find("out of range"), std::string::npos);
}

// A descriptor reads as parse_fd_device reads it, "-" is standard input and
// output, and any other text is a tty path unless it begins like "fd:" or
// "-,".
TEST(LineAddress, DescriptorsReadAsTheStreamPortReadsThem) {
    for (const char* text : {"fd:0", "fd:3", "fd:10", "fd:0042", "fd:2147483647", "-",
                             "/dev/ttyS0", "/dev/pts/3", "COM1", "fd", "fdx:3", "-x", "--"}) {
        const LineAddress address = parse_line_address(text);
        ASSERT_TRUE(address.ok()) << text << ": " << address.error;
        int fd = -1;
        // parse_fd_device picks the branch and supplies the expected number, so this list needs no
        // expected values of its own.
        if (parse_fd_device(text, fd)) {
            EXPECT_EQ(address.kind, LineKind::fd) << text;
            EXPECT_EQ(address.fd, fd) << text;
        } else if (std::string(text) == "-") {
            EXPECT_EQ(address.kind, LineKind::stdio);
        } else {
            EXPECT_EQ(address.kind, LineKind::tty) << text;
            EXPECT_EQ(address.path, text);
        }
        EXPECT_FALSE(address.telnet) << text;
    }
}

}  // namespace
}  // namespace qtrak::test
