// The command line and the environment as a board's script hands them over.
//
// Input: argument lines ('\n' between them), then a NUL byte and the
// environment's entries ('\n' between them). The program name comes first
// in every argument vector, as in main().
//
// Every argument goes through apply_argument, parse_number32/16 and
// parse_line_address; the vector through line_device_of and
// handle_help_request (into a memory stream, and into one too small for the
// text); the environment through environment_lookup; a DSZ log record made
// from the arguments through dszlog_line; the port's status line.
// Invariants: no crash or sanitizer report, plus what each contract says:
// a lenient number agrees with strtoll where strtoll can say; an upload
// directory ends in one '/'; a lookup answers with the value of an entry
// whose name holds the word; a line device is either understood or says why;
// the help request writes the usage or version text whole or answers 1 on
// a stream that cannot hold it, and writes nothing for any other command
// line; a DSZ line is one line of printable bytes ending in CR LF.
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "host/text.h"
#include "port/line_address.h"
#include "port/open_port.h"
#include "session/dszlog.h"
#include "session/logs.h"
#include "session/options.h"
#include "session/startup.h"
#include "session/usage.h"
#include "support/fuzz_line.h"

using namespace qtrak;
using fuzz::fail;

namespace {

std::vector<std::string> split_lines(std::string_view text) {
    std::vector<std::string> out;
    std::size_t from = 0;
    for (;;) {
        const std::size_t nl = text.find('\n', from);
        out.emplace_back(text.substr(from, nl == std::string_view::npos ? std::string_view::npos : nl - from));
        if (nl == std::string_view::npos) return out;
        from = nl + 1;
    }
}

void check_number(std::string_view text) {
    const std::int32_t n32 = parse_number32(text);
    const std::int16_t n16 = parse_number16(text);
    if (n16 != static_cast<std::int16_t>(static_cast<std::uint16_t>(n32))) fail("16-bit number differs");
    // Where the text is blanks, a sign and at most nine digits, strtoll
    // reads the same number.
    std::size_t i = 0;
    while (i < text.size() && (text[i] == ' ' || text[i] == '\t')) ++i;
    std::size_t j = i;
    if (j < text.size() && (text[j] == '+' || text[j] == '-')) ++j;
    std::size_t digits = 0;
    while (j + digits < text.size() && text[j + digits] >= '0' && text[j + digits] <= '9') ++digits;
    if (digits == 0 || digits > 9) return;
    const std::string plain(text.substr(i, j + digits - i));
    if (std::strtoll(plain.c_str(), nullptr, 10) != n32) fail("\"%s\" read as %d", plain.c_str(), n32);
}

void check_line_device(const std::string& device) {
    const LineAddress line = parse_line_address(device);
    if (!line.ok()) return;
    switch (line.kind) {
        case LineKind::tty:
            if (line.path != device || line.telnet) fail("tty path changed \"%s\"", device.c_str());
            break;
        case LineKind::fd:
            if (line.fd < 0 || device.compare(0, 3, "fd:") != 0) fail("bad descriptor from \"%s\"", device.c_str());
            break;
        case LineKind::stdio:
            if (device[0] != '-') fail("standard input and output from \"%s\"", device.c_str());
            break;
    }
    if (line.telnet && device.find(",telnet") == std::string::npos) fail("telnet out of nowhere");
}

void check_arguments(const std::vector<std::string>& args) {
    Session s;
    std::int16_t driver = DRIVER_UART;
    for (std::size_t i = 1; i < args.size(); ++i) {
        const std::string& arg = args[i];
        const OptionStep step = apply_argument(s, driver, arg);
        if (!is_option(arg) && step != OptionStep::next) fail("a non-option did something");
        if (!s.upload_dir.empty() && s.upload_dir.back() != '/') fail("upload dir without its '/'");
        if (driver < DRIVER_UART || driver > DRIVER_ARNET) fail("driver type %d", driver);
        check_number(option_value(arg));
        check_number(arg);
        check_line_device(arg);
    }
    // What the status line would say for the settings reached.
    const std::string status = status_line(s.port_index + 1, s.connect_rate,
                                           s.locked_rate != 0 ? s.locked_rate : s.connect_rate);
    if (status.empty()) fail("empty status line");
    driver_accepts_rate(driver, s.connect_rate);
}

void check_environment(const std::vector<std::string>& env, const std::vector<std::string>& args) {
    std::vector<std::string> names = {"COMDRV", "BRAXEN", "DSZLOG"};
    if (args.size() > 1) names.push_back(args[1]);
    for (const std::string& name : names) {
        const std::optional<std::string> value = environment_lookup(env, name);
        if (!value) continue;
        bool from_an_entry = false;
        for (const std::string& e : env) {
            const std::size_t eq = e.find('=');
            if (eq != std::string::npos && e.substr(eq + 1) == *value &&
                contains_ignoring_case(std::string_view(e).substr(0, eq), name)) {
                from_an_entry = true;
                break;
            }
        }
        if (!from_an_entry) fail("lookup of \"%s\" answered a value no entry has", name.c_str());
        driver_from_comdrv(*value);
        board_dir_from(*value);
    }
    if (const auto device = line_device_of(args, env)) check_line_device(*device);
}

void check_help(const std::vector<std::string>& args) {
    const bool asks = args.size() == 2 &&
                      (args[1] == "--help" || args[1] == "-h" || args[1] == "/?" || args[1] == "--version");
    char* text = nullptr;
    std::size_t length = 0;
    std::FILE* out = ::open_memstream(&text, &length);
    if (out == nullptr) fail("open_memstream failed");
    const std::optional<int> code = handle_help_request(args, out);
    std::fclose(out);
    const std::string written(text, length);
    std::free(text);
    if (code.has_value() != asks) fail("help request taken wrongly");
    if (!asks) {
        if (!written.empty()) fail("wrote text for an ordinary command line");
        return;
    }
    const std::string want = args[1] == "--version" ? version_text() : std::string(usage_text());
    if (*code != 0 || written != want) fail("help text wrong or exit %d", *code);

    // A stream that cannot take the whole text fails the request.
    char small[4];
    std::FILE* tight = ::fmemopen(small, sizeof small, "w");
    if (tight == nullptr) fail("fmemopen failed");
    std::setvbuf(tight, nullptr, _IONBF, 0);
    const std::optional<int> cut = handle_help_request(args, tight);
    std::fclose(tight);
    if (!cut || *cut != 1) fail("a cut help text reported success");
}

void check_dsz_line(const std::vector<std::string>& args) {
    DszRecord r;
    const char codes[] = {DSZ_RECEIVED, DSZ_SENT, DSZ_ERROR, DSZ_LOST_LINE, DSZ_SKIPPED};
    const auto number = [&](std::size_t i) { return i < args.size() ? parse_number32(args[i]) : 0; };
    r.code = codes[static_cast<std::uint32_t>(number(1)) % 5];
    r.bytes = std::int64_t{number(2)} * number(3);
    r.rate = number(4);
    r.cps = number(5);
    r.errors = number(6);
    r.block_size = number(7);
    r.name = args.back();
    const std::string line = dszlog_line(r);
    if (line.size() < 2 || line.compare(line.size() - 2, 2, "\r\n") != 0) fail("DSZ line without CR LF");
    for (std::size_t i = 0; i + 2 < line.size(); ++i) {
        const auto b = static_cast<unsigned char>(line[i]);
        if (b < 0x20 || b == 0x7F) fail("control byte %02X inside a DSZ line", b);
    }
    if (line[0] != r.code) fail("DSZ line starts with the wrong code");
    long long bytes = -1;
    if (std::sscanf(line.c_str() + 1, "%lld", &bytes) != 1 || bytes != (r.bytes < 0 ? 0 : r.bytes)) {
        fail("DSZ bytes field reads %lld", bytes);
    }
    // The transfer log's own line, for the same file.
    const std::string log = transfer_log_line('R', r.name, number(2), number(3));
    if (log.size() < 2 || log.compare(log.size() - 2, 2, "\r\n") != 0) fail("log line without CR LF");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    const std::size_t nul = input.find('\0');
    std::vector<std::string> args = {"qtrak"};
    for (std::string& a : split_lines(input.substr(0, nul))) args.push_back(std::move(a));
    std::vector<std::string> env;
    if (nul != std::string_view::npos) env = split_lines(input.substr(nul + 1));

    check_arguments(args);
    check_environment(env, args);
    check_help(args);
    check_dsz_line(args);
    return 0;
}
