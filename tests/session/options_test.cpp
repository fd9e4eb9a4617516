/*
 * Pins down how command-line arguments and environment entries become settings. It goes from the
 * number parsers and the splitting of an option up to apply_argument, which changes a Session and
 * a driver number and returns what the walk should do next. The environment tests cover the choice
 * of driver, the board directory and the lookup by name. All of these are functions of their
 * arguments, so the tests need no fixture, and each is a table of inputs with expected results.
 */
#include "session/options.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <utility>
#include <vector>

namespace qtrak {
namespace {

// Parsing skips leading blanks and tabs, takes one sign and stops at the first character that is
// not a digit. No digits give 0, and bad input raises no error.
TEST(OptionNumbers, ReadTheWayTheBoardsScriptsWriteThem) {
    struct Case {
        const char* text;
        std::int32_t value;
    };
    // Numbers too large keep their low 32 bits: 99999999999 less 23 * 4294967296 is 1215752191.
    // The smallest value is written as a subtraction because 2147483648 does not fit in a 32-bit
    // int.
    const Case cases[] = {
        {"19200", 19200},
        {"  +12x", 12},
        {"-3", -3},
        {"", 0},
        {"\t7", 7},
        {" \t -42abc", -42},
        {"+", 0},
        {"-", 0},
        {"x5", 0},
        {"12 34", 12},
        {"1 2", 1},
        {"- 5", 0},  // no blanks between the sign and the digits
        {"007", 7},
        {"2147483647", 2147483647},
        {"2147483648", -2147483647 - 1},  // kept in 32 bits
        {"-2147483648", -2147483647 - 1},
        {"4294967296", 0},
        {"99999999999", 1215752191},
    };
    for (const Case& c : cases) {
        // The quotes make blanks and the empty string visible in a failure message.
        EXPECT_EQ(parse_number32(c.text), c.value) << '"' << c.text << '"';
    }
}

// The same reading, but just 16 bits are kept: 70000 - 65536 is 4464, and 32768 turns into -32768.
TEST(OptionNumbers, NodeAndPortNumbersAreKeptIn16Bits) {
    struct Case {
        const char* text;
        std::int16_t value;
    };
    const Case cases[] = {
        {"3", 3}, {"32767", 32767}, {"32768", -32768}, {"65536", 0},
        {"-1", -1}, {"70000", 4464}, {"", 0},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(parse_number16(c.text), c.value) << '"' << c.text << '"';
    }
}

// Either prefix marks an option, the letter is returned in upper case and the rest of the argument
// is the value, with its case unchanged. A bare prefix is still an option, with a zero letter and
// an empty value.
TEST(OptionSyntax, PrefixLetterAndGluedValue) {
    struct Case {
        const char* arg;
        bool option;
        char letter;
        const char* value;
    };
    const Case cases[] = {
        {"/B19200", true, 'B', "19200"},
        {"-b19200", true, 'B', "19200"},
        {"/r", true, 'R', ""},
        {"/", true, '\0', ""},
        {"-", true, '\0', ""},
        {"B19200", false, 'B', "19200"},
        {"", false, '\0', ""},
        {"/UC:\\UP\\", true, 'U', "C:\\UP\\"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(is_option(c.arg), c.option) << c.arg;
        // Letter and value are asked for only when the argument is an option, so those columns are
        // not checked in the rows marked false.
        if (c.option) {
            EXPECT_EQ(option_letter(c.arg), c.letter) << c.arg;
            EXPECT_EQ(option_value(c.arg), c.value) << c.arg;
        }
    }
}

// The settings a walk over `args` leaves, as text, for the fields a case
// names.
std::string field(const Session& s, std::int16_t driver, const std::string& name) {
    // Turns the settings into text so that one table can check numbers, flags and paths alike. The
    // driver comes in separately because it is kept outside the Session. Flags appear as 0 or 1.
    const std::map<std::string, std::string> all = {
        {"connect_rate", std::to_string(s.connect_rate)},
        {"locked_rate", std::to_string(s.locked_rate)},
        {"port_index", std::to_string(s.port_index)},
        {"node", std::to_string(s.node)},
        {"hold_rts_on_write", std::to_string(s.hold_rts_on_write)},
        {"keep_partial", std::to_string(s.keep_partial)},
        {"release_int2f", std::to_string(s.release_int2f)},
        {"release_desqview", std::to_string(s.release_desqview)},
        {"quick", std::to_string(s.quick)},
        {"all_completed", std::to_string(s.all_completed)},
        {"existing", std::to_string(static_cast<int>(s.existing))},
        {"upload_dir", s.upload_dir},
        {"driver", std::to_string(driver)},
    };
    auto it = all.find(name);
    // An unknown name gives a text that matches no expected value, so a misspelt field in the
    // table fails instead of passing unnoticed.
    return it == all.end() ? "<no field " + name + ">" : it->second;
}

// The arguments are applied in order, and expect lists just the fields that matter to the case.
struct WalkCase {
    const char* what;
    std::vector<std::string> args;
    std::vector<std::pair<std::string, std::string>> expect;
};

TEST(OptionEffects, EachOptionSetsItsSetting) {
    // Ports count from 1 outside and from 0 inside, so /P2 stores 1, while /P0 and a value without
    // digits store -1, meaning undefined. /D, /E and /T go by the first letter of the value, but
    // the long --existing takes a whole word in exact case. /U removes at most one trailing
    // separator and then adds a slash: "foo//" loses one, gets one back and stays as it was.
    const WalkCase cases[] = {
        {"/B sets the connect rate", {"/B19200"}, {{"connect_rate", "19200"}}},
        {"either prefix, either case", {"-b19200"}, {{"connect_rate", "19200"}}},
        {"blank before the number is skipped", {"/B 2400"}, {{"connect_rate", "2400"}}},
        {"/B without digits gives 0", {"/B19200", "/Bfast"}, {{"connect_rate", "0"}}},
        {"later value wins", {"/B19200", "/b2400"}, {{"connect_rate", "2400"}}},
        {"/L sets the locked rate", {"/L57600"}, {{"locked_rate", "57600"}, {"connect_rate", "0"}}},
        {"/P counts from 1", {"/P1"}, {{"port_index", "0"}}},
        {"-p2 is COM2", {"-p2"}, {{"port_index", "1"}}},
        {"/P0 leaves the port undefined", {"/P0"}, {{"port_index", "-1"}}},
        {"empty /P leaves the port undefined", {"/P"}, {{"port_index", "-1"}}},
        {"/P without digits leaves the port undefined", {"/Pcom1"}, {{"port_index", "-1"}}},
        {"/P then /P0 undefines it again", {"/P2", "/P0"}, {{"port_index", "-1"}}},
        {"/N sets the node", {"/n3"}, {{"node", "3"}}},
        {"empty /N is node 0", {"/N"}, {{"node", "0"}}},
        {"/F sets the RTS hold, value ignored", {"/fxyz"}, {{"hold_rts_on_write", "1"}}},
        {"/K clears keep_partial", {"-k"}, {{"keep_partial", "0"}}},
        {"/TW releases through INT 2Fh", {"/TW"}, {{"release_int2f", "1"}, {"release_desqview", "0"}}},
        {"/to releases through INT 2Fh", {"/to"}, {{"release_int2f", "1"}}},
        {"/TW and /TD together set both", {"/TW", "/td"}, {{"release_int2f", "1"}, {"release_desqview", "1"}}},
        {"/TX and /T change nothing", {"/TX", "/T"}, {{"release_int2f", "0"}, {"release_desqview", "0"}}},
        {"/DF is FOSSIL", {"/DF"}, {{"driver", "1"}}},
        {"/ds is StarGate", {"/ds"}, {{"driver", "2"}}},
        {"/DD is DigiBoard", {"/DD"}, {{"driver", "3"}}},
        {"/da is Arnet", {"/da"}, {{"driver", "4"}}},
        {"/D by its first letter only", {"/DSTARGATE"}, {{"driver", "2"}}},
        {"/D later wins", {"/DF", "/DA"}, {{"driver", "4"}}},
        {"/Dx leaves the driver", {"/DF", "/Dx"}, {{"driver", "1"}}},
        {"empty /D leaves the driver", {"/DA", "/D"}, {{"driver", "4"}}},
        {"/Q asks for quick mode", {"/Q"}, {{"quick", "1"}}},
        {"/q in lower case, any value ignored", {"/qx"}, {{"quick", "1"}}},
        {"quick mode is off by default", {"/B2400"}, {{"quick", "0"}}},
        {"/A asks for every file", {"/a"}, {{"all_completed", "1"}}},
        {"--all-completed is /A", {"--all-completed"}, {{"all_completed", "1"}}},
        {"every file is not asked for by default", {"/B2400"}, {{"all_completed", "0"}}},
        {"skip is the default", {"/B2400"}, {{"existing", "0"}}},
        {"/ER renames", {"/ER"}, {{"existing", "1"}}},
        {"/eo overwrites", {"/eo"}, {{"existing", "2"}}},
        {"/E by its first letter, /ES back to skip", {"/EOVERWRITE", "/Es"}, {{"existing", "0"}}},
        {"/Ex and /E leave it", {"/ER", "/Ex", "/E"}, {{"existing", "1"}}},
        {"--existing=rename", {"--existing=rename"}, {{"existing", "1"}}},
        {"--existing=overwrite then skip", {"--existing=overwrite", "--existing=skip"},
         {{"existing", "0"}}},
        {"--existing with an unknown word leaves it", {"/EO", "--existing=Rename", "--existing"},
         {{"existing", "2"}}},
        {"an unknown long option is ignored", {"--all", "--bogus=1", "--"},
         {{"all_completed", "0"}, {"connect_rate", "0"}, {"driver", "0"}}},
        {"/U appends a separator", {"/Ufoo"}, {{"upload_dir", "foo/"}}},
        {"/U drops a trailing /", {"/Ufoo/"}, {{"upload_dir", "foo/"}}},
        {"/U drops a trailing \\", {"/Ufoo\\"}, {{"upload_dir", "foo/"}}},
        {"/U drops only one separator", {"/Ufoo//"}, {{"upload_dir", "foo//"}}},
        {"/U of a DOS path", {"/UC:\\UP\\"}, {{"upload_dir", "C:\\UP/"}}},
        {"empty /U is the root", {"/U"}, {{"upload_dir", "/"}}},
        {"unknown letters are ignored with their value",
         {"/Z19200", "/J", "/X-1"},
         {{"connect_rate", "0"}, {"port_index", "-1"}, {"node", "-1"}, {"upload_dir", ""}}},
        {"non-options are ignored",
         {"B19200", "x/P1", "19200"},
         {{"connect_rate", "0"}, {"port_index", "-1"}}},
        {"a bare prefix is ignored", {"/", "-"}, {{"connect_rate", "0"}, {"driver", "0"}}},
    };
    for (const WalkCase& c : cases) {
        // Fresh settings for each row, so defaults can be checked and no row depends on the one
        // before. The driver is reset for the same reason.
        Session s;
        std::int16_t driver = DRIVER_UART;
        // The returned step is not looked at here; the next test covers it.
        for (const std::string& a : c.args) apply_argument(s, driver, a);
        for (const auto& [name, value] : c.expect) {
            EXPECT_EQ(field(s, driver, name), value) << c.what << ": " << name;
        }
    }
}

// The return value tells the caller what to do after the argument. /R and /S select a mode, /N
// asks for the node's setup, and the other arguments tried here, among them unknown letters and
// letters without a prefix, continue with the next one.
TEST(OptionEffects, WalkStepsForNodeReceiveAndSend) {
    struct Case {
        const char* arg;
        OptionStep step;
    };
    const Case cases[] = {
        {"/R", OptionStep::receive}, {"-r", OptionStep::receive}, {"/Rnow", OptionStep::receive},
        {"/S", OptionStep::send},    {"-s", OptionStep::send},    {"/N3", OptionStep::node_setup},
        {"-n", OptionStep::node_setup}, {"/B19200", OptionStep::next}, {"R", OptionStep::next},
        {"S", OptionStep::next},     {"/Z", OptionStep::next},
    };
    for (const Case& c : cases) {
        // Neither object is read afterwards; the call just needs somewhere to put its settings.
        Session s;
        std::int16_t driver = DRIVER_UART;
        EXPECT_EQ(apply_argument(s, driver, c.arg), c.step) << c.arg;
    }
}

// The value must begin with a known word, in either case, and whatever follows is ignored. A
// shortened word such as "FOSS", or a blank in front, falls back to the UART driver. For DigiBoard
// the four letters "DIGI" are enough.
TEST(Environment, ComdrvWordsByTheirBeginningInOrder) {
    struct Case {
        const char* value;
        std::int16_t driver;
    };
    const Case cases[] = {
        {"FOSSIL", DRIVER_FOSSIL},       {"fossil", DRIVER_FOSSIL},
        {"Fossil.sys", DRIVER_FOSSIL},   {"FOSS", DRIVER_UART},
        {"DIGI", DRIVER_DIGIBOARD},      {"DIGIBOARD", DRIVER_DIGIBOARD},
        {"digi", DRIVER_DIGIBOARD},      {"STARGATE", DRIVER_STARGATE},
        {"stargate2", DRIVER_STARGATE},  {"STAR", DRIVER_UART},
        {"ARNET", DRIVER_ARNET},         {"arnetx", DRIVER_ARNET},
        {"", DRIVER_UART},               {"UART", DRIVER_UART},
        {" FOSSIL", DRIVER_UART},        {"XFOSSIL", DRIVER_UART},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(driver_from_comdrv(c.value), c.driver) << '"' << c.value << '"';
    }
}

// A slash is added without looking at the end of the value, so "/bbs/" becomes "/bbs//". This
// differs from /U, which first drops one separator. An empty value becomes the root.
TEST(Environment, BoardDirGetsOneSeparatorWhateverItEndsIn) {
    EXPECT_EQ(board_dir_from("/bbs"), "/bbs/");
    EXPECT_EQ(board_dir_from("/bbs/"), "/bbs//");
    EXPECT_EQ(board_dir_from("C:\\BBS\\"), "C:\\BBS\\/");
    EXPECT_EQ(board_dir_from(""), "/");
}

// The wanted name may stand anywhere within an entry's name, and the first such entry answers,
// even when an exact match comes later.
TEST(Environment, LookupByNameContainmentInEnvironmentOrder) {
    // These lengths are there to catch a fixed-size buffer, which would cut a long value or lose
    // the entries after it.
    const std::string long_path = "PATH=" + std::string(200, 'p');
    const std::string long_colors = "LS_COLORS=" + std::string(3000, 'c');
    const std::string long_board = "/srv/" + std::string(300, 'b');
    struct Case {
        const char* what;
        std::vector<std::string> env;
        const char* name;
        // Tells an absent variable, which has no value, from one that is set to nothing, which has
        // an empty value.
        std::optional<std::string> value;
    };
    // An entry is split at its first equals sign, so "BRAXEN=a=b" yields "a=b". One without the
    // sign is passed over, even if its text is exactly the wanted name.
    const Case cases[] = {
        {"plain match", {"HOME=/root", "COMDRV=fossil"}, "COMDRV", "fossil"},
        {"name ignoring case", {"comdrv=x"}, "COMDRV", "x"},
        {"a name containing the wanted one answers", {"XCOMDRV=digi"}, "COMDRV", "digi"},
        {"the first containing entry wins", {"COMDRVX=a", "COMDRV=b"}, "COMDRV", "a"},
        {"a 200-character PATH before COMDRV does not hide it", {long_path, "COMDRV=fossil"},
         "COMDRV", "fossil"},
        {"a long LS_COLORS before BRAXEN does not hide it", {long_colors, "BRAXEN=/bbs"},
         "BRAXEN", "/bbs"},
        {"a long value is not cut", {"BRAXEN=" + long_board}, "BRAXEN", long_board},
        {"absent", {"PATH=/bin"}, "COMDRV", std::nullopt},
        {"only the name part is searched", {"X=COMDRV"}, "COMDRV", std::nullopt},
        {"an entry without '=' never answers", {"COMDRV", "COMDRV=y"}, "COMDRV", "y"},
        {"empty value", {"COMDRV="}, "COMDRV", ""},
        {"value keeps its own '='", {"BRAXEN=a=b"}, "BRAXEN", "a=b"},
        {"empty environment", {}, "BRAXEN", std::nullopt},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(environment_lookup(c.env, c.name), c.value) << c.what;
    }
}

}  // namespace
}  // namespace qtrak
