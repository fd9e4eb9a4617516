// The manual page's recipes for Synchronet, Mystic, ENiGMA½ and WWIV, run
// the way each board runs an external protocol: the command line from the
// board's configuration with its placeholders expanded, the caller's telnet
// connection handed over as the board hands it (a socket at a numbered
// descriptor, the socket as standard input and output, or a pty the board
// relays, undoing and doing the escaping itself or passing the bytes as
// they are), the board's reaction when the caller hangs up, and the board's
// way of deciding which files went through (a DSZ log, or the exit code and
// whatever appeared in the upload directory). The caller is another qtrak
// on a telnet connection, as a terminal program runs it. Each case checks
// that the board credits no file that did not arrive whole, and every file
// that did in a clean call.
#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "host/files.h"
#include "support/board.h"
#include "support/e2e.h"
#include "support/process.h"
#include "support/temp_dir.h"

namespace qtrak::test {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// How the board learns which files went through.
enum class Credit {
    dszlog,     // the DSZ log's line for each file
    exit_code,  // exit 0: every queued download, and every file in the upload directory
    dir_scan,   // downloads as exit_code; uploads: whatever file is in the upload directory
};

// What the board does to the protocol when the caller hangs up.
enum class OnHangup {
    signals,  // SIGHUP, then SIGTERM five seconds later
    nothing,  // no signal; a pty stays open
};

struct Board {
    const char* name;
    Handoff handoff;
    bool escapes;  // on a pty: the board undoes and does the telnet escaping
    OnHangup on_hangup;
    Credit credit;
    // The configuration's command lines for a batch download (qtrak sends)
    // and a batch upload (qtrak receives), as the manual page gives them;
    // for ENiGMA½ the argument lists of `sendArgs` and `recvArgs`, run by
    // its `sendCmd`/`recvCmd` env.
    const char* download;
    const char* upload;
    bool argument_lists;
};

const Board SYNCHRONET{"Synchronet",
                       Handoff::socket_at,
                       false,
                       OnHangup::signals,
                       Credit::dszlog,
                       "env QTRAK_COM1=fd:%h,telnet qtrak /B115200 /P1 /S @%f",
                       "env QTRAK_COM1=fd:%h,telnet qtrak /B115200 /P1 /U%g /R",
                       false};
// Without the socket flag: a raw pty, the board's own telnet layer.
const Board SYNCHRONET_PTY{"SynchronetPty",
                           Handoff::pty,
                           true,
                           OnHangup::signals,
                           Credit::dszlog,
                           "env QTRAK_COM1=- qtrak /B115200 /P1 /S @%f",
                           "env QTRAK_COM1=- qtrak /B115200 /P1 /U%g /R",
                           false};
const Board MYSTIC{"Mystic",
                   Handoff::socket_on_stdio,
                   false,
                   OnHangup::nothing,
                   Credit::exit_code,
                   "env QTRAK_COM1=-,telnet qtrak /B115200 /P1 /A /S @%3",
                   "env QTRAK_COM1=-,telnet qtrak /B115200 /P1 /A /U%3 /R",
                   false};
const Board ENIGMA{"Enigma",
                   Handoff::pty,
                   false,
                   OnHangup::nothing,
                   Credit::dir_scan,
                   R"([ "QTRAK_COM1=-,telnet", "qtrak", "/B115200", "/P1", "/A", "/S", "{filePaths}" ])",
                   R"([ "QTRAK_COM1=-,telnet", "QTRAK_LOG=", "qtrak", "/B115200", "/P1", "/A", "/K",
                        "/U{uploadDir}", "/R" ])",
                   true};
const Board WWIV{"Wwiv",
                 Handoff::socket_at,
                 false,
                 OnHangup::nothing,
                 Credit::dszlog,
                 "env QTRAK_COM1=fd:%H,telnet qtrak /B115200 /P1 /S @%3",
                 "env QTRAK_COM1=fd:%H,telnet QTRAK_LOG= qtrak /B115200 /P1 /R",
                 false};

enum class Direction { download, upload };  // as the caller sees it

enum class Scenario {
    clean,
    far_end_holds_one,  // the caller already holds one file of the batch
    hangup,             // the caller's connection ends in the middle of a file
};

struct Case {
    const Board* board;
    Direction direction;
    Scenario scenario;
};

std::string case_name(const Case& c) {
    std::string name = std::string(c.board->name) +
                       (c.direction == Direction::download ? "Download" : "Upload");
    switch (c.scenario) {
        case Scenario::clean: break;
        case Scenario::far_end_holds_one: name += "FarEndHoldsOne"; break;
        case Scenario::hangup: name += "CallerHangsUp"; break;
    }
    return name;
}

void PrintTo(const Case& c, std::ostream* os) { *os << case_name(c); }

constexpr int SOCKET_NUMBER = 9;         // the board's descriptor for the node's socket
constexpr int SIGTERM_AFTER_MS = 5000;   // a hung-up protocol's time before SIGTERM
constexpr int RUN_MS = 60'000;           // bound on a call, only against a hang
// A caller who hangs up while the board sends no signal and keeps the pty:
// qtrak has only its own time-outs to go by.
constexpr int UNTOLD_HANGUP_RUN_MS = 150'000;
constexpr long CUT_AFTER = 200'000;      // bytes of the file's direction before the hang-up
constexpr std::size_t BIG_SIZE = 1'000'000;

std::string ff_heavy() {
    // Mostly 0xFF, with the telnet commands it could be mistaken for.
    std::string iac(40'000, '\xff');
    for (std::size_t i = 0; i < 4000; i += 5) iac.replace(i, 5, "\xff\xfa\x01\xff\xf0");
    iac += std::string("\xff\xff\r\n\r\0\xff", 7);
    return iac;
}

// The batch: name and content.
std::vector<std::pair<std::string, std::string>> batch_for(Scenario scenario) {
    if (scenario == Scenario::hangup) return {{"BIG.BIN", random_bytes(BIG_SIZE, 61)}};
    return {{"A.BIN", random_bytes(100'000, 62)}, {"FF.BIN", ff_heavy()}};
}

// The quoted words of an argument list written as [ "a", "b" ].
std::vector<std::string> quoted_words(const std::string& list) {
    std::vector<std::string> words;
    std::size_t at = 0;
    while ((at = list.find('"', at)) != std::string::npos) {
        const std::size_t end = list.find('"', at + 1);
        if (end == std::string::npos) break;
        words.push_back(list.substr(at + 1, end - at - 1));
        at = end + 1;
    }
    return words;
}

// The names the board takes as transferred, after its own rule.
std::set<std::string> credited(const Board& board, Direction direction, int exit_code,
                               const std::string& dszlog, const std::vector<std::string>& queued,
                               const std::string& upload_dir) {
    std::set<std::string> present;
    if (direction == Direction::upload) {
        for (const auto& entry : fs::directory_iterator(upload_dir)) {
            if (entry.is_regular_file()) present.insert(entry.path().filename().string());
        }
    }
    std::set<std::string> names;
    if (board.credit == Credit::dszlog) {
        // code bytes rate bps cps cps errors errors flows blocksize name serial
        std::istringstream lines(read_file(dszlog));
        std::string line;
        while (std::getline(lines, line)) {
            std::istringstream words(line);
            std::vector<std::string> w;
            std::string word;
            while (words >> word) w.push_back(word);
            if (w.size() < 12) continue;
            const std::string& code = w[0];
            const bool failed = code == "E" || code == "L" || code == "s" || w[1] == "0";
            const std::string name = fs::path(w[10]).filename().string();
            if (failed) continue;
            if (direction == Direction::download || present.count(name)) names.insert(name);
        }
        return names;
    }
    if (direction == Direction::download) {
        if (exit_code == 0) names.insert(queued.begin(), queued.end());
        return names;
    }
    if (board.credit == Credit::dir_scan || exit_code == 0) return present;
    return names;
}

std::string file_list(const std::vector<std::string>& paths) {
    std::string text;
    for (const std::string& p : paths) text += p + "\n";
    return text;
}

class BoardRecipeE2E : public ::testing::TestWithParam<Case> {};

TEST_P(BoardRecipeE2E, TheBoardCreditsExactlyTheFilesThatArrivedWhole) {
    const Case& c = GetParam();
    const Board& board = *c.board;
    const bool downloading = c.direction == Direction::download;
    TempDir dir;
    for (const char* sub : {"board/files", "board/node1", "board/temp", "caller/up", "caller/down"}) {
        fs::create_directories(dir.file(sub));
    }
    const std::string files_dir = dir.file("board/files");
    const std::string upload_dir = dir.file("board/temp");
    const std::string dszlog = dir.file("board/node1/PROTOCOL.LOG");
    const std::string list = dir.file("board/node1/FILES.LST");

    const auto batch = batch_for(c.scenario);
    std::vector<std::string> queued;
    std::vector<std::string> queued_paths;
    for (const auto& [name, content] : batch) {
        write_file((downloading ? files_dir : dir.file("caller/up")) + "/" + name, content);
        queued.push_back(name);
        queued_paths.push_back(files_dir + "/" + name);
    }
    std::set<std::string> held_before;
    if (c.scenario == Scenario::far_end_holds_one) {
        write_file(dir.file("caller/down/FF.BIN"), batch[1].second);
        held_before.insert("FF.BIN");
    }
    if (downloading) write_file(list, file_list(queued_paths));

    // The board's command line, its placeholders filled in.
    const std::string recipe = downloading ? board.download : board.upload;
    std::vector<std::string> argv;
    std::string cwd = dir.file("board");
    if (board.argument_lists) {
        argv.push_back("env");
        for (const std::string& word : quoted_words(recipe)) {
            if (word == "{filePaths}") {
                argv.insert(argv.end(), queued_paths.begin(), queued_paths.end());
            } else {
                argv.push_back(expand(word, {{"{uploadDir}", upload_dir}}));
            }
        }
        // node-pty runs an upload in the upload directory.
        if (!downloading) cwd = upload_dir;
    } else {
        const std::string number = std::to_string(SOCKET_NUMBER);
        argv = split_words(expand(recipe, {{"%h", number},
                                           {"%H", number},
                                           {"%f", list},
                                           {"%g", upload_dir + "/"},
                                           {"%0", "1"},
                                           {"%3", downloading ? list : upload_dir + "/"}}));
        if (&board == &SYNCHRONET || &board == &SYNCHRONET_PTY) cwd = dir.file("board/node1");
        // WWIV is taken to run a batch upload in its batch directory.
        if (&board == &WWIV && !downloading) cwd = upload_dir;
    }

    // The caller's call: caller <-> network <-> board.
    Fd caller_end, net_caller, net_board, board_end;
    ASSERT_TRUE(tcp_pair(caller_end, net_caller));
    ASSERT_TRUE(tcp_pair(net_board, board_end));

    Launch protocol;
    protocol.argv = argv;
    protocol.cwd = cwd;
    protocol.path_first = fs::path(qtrak_bin()).parent_path().string();
    protocol.handoff = board.handoff;
    protocol.socket = board_end.get();
    protocol.socket_number = SOCKET_NUMBER;
    protocol.log = board.handoff == Handoff::pty && !board.escapes ? "" : dir.file("board.log");
    if (board.credit == Credit::dszlog) protocol.env.push_back("DSZLOG=" + dszlog);
    protocol.pty_mode = board.escapes ? raw_pty_mode() : node_pty_mode();

    Launch caller;
    caller.argv = {qtrak_bin(), "/B115200", "/P1"};
    if (downloading) {
        caller.argv.insert(caller.argv.end(), {"/Udown", "/R"});
        caller.cwd = dir.file("caller");
    } else {
        caller.argv.push_back("/S");
        caller.argv.insert(caller.argv.end(), queued.begin(), queued.end());
        caller.cwd = dir.file("caller/up");
    }
    caller.env = {"QTRAK_COM1=fd:3,telnet"};
    caller.handoff = Handoff::socket_at;
    caller.socket = caller_end.get();
    caller.socket_number = 3;
    caller.log = dir.file("caller.screen");

    // The network hangs up once the file's direction has carried CUT_AFTER bytes.
    Relay::Side from_caller{net_caller.get(), nullptr, -1};
    Relay::Side from_board{net_board.get(), nullptr, -1};
    if (c.scenario == Scenario::hangup) (downloading ? from_board : from_caller).cut_after = CUT_AFTER;
    Relay network(std::move(from_caller), std::move(from_board), true);

    Child driver = launch(protocol);
    ASSERT_GT(driver.pid, 0);
    std::unique_ptr<Relay> board_relay;
    if (board.handoff == Handoff::pty) {
        board_relay = std::make_unique<Relay>(
            Relay::Side{board_end.get(), board.escapes ? telnet_unescaper() : pass_through(), -1},
            Relay::Side{driver.master.get(), board.escapes ? telnet_escaper() : pass_through(), -1},
            false);
    }
    Child far = launch(caller);
    ASSERT_GT(far.pid, 0);

    // The call runs; the board reacts to a hang-up as it does.
    const int bound = c.scenario == Scenario::hangup && board.on_hangup == OnHangup::nothing &&
                              board.handoff == Handoff::pty
                          ? UNTOLD_HANGUP_RUN_MS
                          : RUN_MS;
    const auto give_up = Clock::now() + std::chrono::milliseconds(bound);
    int driver_code = -1;
    int caller_code = -1;
    bool hung_up = false;
    Clock::time_point hung_up_at;
    bool sigterm_sent = false;
    while ((driver_code < 0 || caller_code < 0) && Clock::now() < give_up) {
        if (driver_code < 0) driver_code = wait_exit(driver.pid, 0);
        if (caller_code < 0) caller_code = wait_exit(far.pid, 0);
        if (!hung_up && network.cut()) {
            hung_up = true;
            hung_up_at = Clock::now();
            if (board.on_hangup == OnHangup::signals && driver_code < 0) ::kill(driver.pid, SIGHUP);
        }
        if (hung_up && board.on_hangup == OnHangup::signals && driver_code < 0 && !sigterm_sent &&
            Clock::now() - hung_up_at > std::chrono::milliseconds(SIGTERM_AFTER_MS)) {
            ::kill(driver.pid, SIGTERM);
            sigterm_sent = true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    const double after_hangup_s =
        hung_up ? std::chrono::duration<double>(Clock::now() - hung_up_at).count() : 0;
    if (driver_code < 0) stop_group(driver.pid);
    if (caller_code < 0) stop_group(far.pid);
    board_relay.reset();

    const std::string context =
        std::string("\n--- recipe: ") + recipe + "\n--- board log: " + read_file(dir.file("board.log")) +
        "\n--- DSZLOG: " + read_file(dszlog) + "\n--- caller: " + read_file(dir.file("caller.screen"));
    ASSERT_GE(driver_code, 0) << "the protocol still ran after " << bound << " ms" << context;
    ASSERT_GE(caller_code, 0) << "the caller still ran after " << bound << " ms" << context;

    // What arrived whole in this call.
    const std::string arrived_dir = downloading ? dir.file("caller/down") : upload_dir;
    std::set<std::string> whole;
    for (const auto& [name, content] : batch) {
        if (!held_before.count(name) && read_file(arrived_dir + "/" + name) == content) {
            whole.insert(name);
        }
    }
    const std::set<std::string> credit =
        credited(board, c.direction, driver_code, dszlog, queued, upload_dir);
    for (const std::string& name : credit) {
        EXPECT_TRUE(whole.count(name)) << "credited but not received whole: " << name << context;
    }

    switch (c.scenario) {
        case Scenario::clean:
            EXPECT_EQ(driver_code, 0) << context;
            EXPECT_EQ(caller_code, 0) << context;
            EXPECT_EQ(whole.size(), batch.size()) << context;
            EXPECT_EQ(credit, whole) << context;
            break;
        case Scenario::far_end_holds_one:
            EXPECT_EQ(whole, std::set<std::string>{"A.BIN"}) << context;
            EXPECT_EQ(credit.count("FF.BIN"), 0u) << context;
            break;
        case Scenario::hangup: {
            ASSERT_TRUE(hung_up) << context;
            EXPECT_EQ(driver_code, 1) << "exit status (128 + n: killed by signal n)" << context;
            EXPECT_TRUE(credit.empty()) << context;
            if (board.on_hangup == OnHangup::signals) {
                EXPECT_FALSE(sigterm_sent) << "still running " << SIGTERM_AFTER_MS
                                           << " ms after SIGHUP" << context;
            } else if (board.handoff != Handoff::pty) {
                // The socket's end is the protocol's own news of the hang-up.
                EXPECT_LT(after_hangup_s, 5.0) << context;
            }
            if (!downloading) {
                const std::string part = upload_dir + "/BIG.BIN";
                if (board.credit == Credit::dir_scan) {
                    // A fresh directory for every upload: no later call can
                    // resume, and a part left there would be credited.
                    EXPECT_FALSE(fs::exists(part)) << context;
                } else {
                    ASSERT_TRUE(fs::exists(part)) << "kept for a later resume" << context;
                    const std::string got = read_file(part);
                    EXPECT_GT(got.size(), 0u) << context;
                    EXPECT_TRUE(batch[0].second.compare(0, got.size(), got) == 0)
                        << "the part is a prefix of the file" << context;
                    EXPECT_EQ(File::open_read(part).stamp(),
                              File::open_read(dir.file("caller/up/BIG.BIN")).stamp())
                        << "stamped for a later resume" << context;
                }
            }
            break;
        }
    }
}

std::vector<Case> all_cases() {
    std::vector<Case> cases;
    for (const Board* board : {&SYNCHRONET, &SYNCHRONET_PTY, &MYSTIC, &ENIGMA, &WWIV}) {
        for (const Direction d : {Direction::download, Direction::upload}) {
            cases.push_back({board, d, Scenario::clean});
            // Downloads only: an upload's far end is the caller's sender.
            if (d == Direction::download) cases.push_back({board, d, Scenario::far_end_holds_one});
            // A board that keeps the pty and sends nothing leaves qtrak to
            // its time-outs; only its upload shows something more (the part
            // must not stay for the board to credit).
            const bool untold = board->on_hangup == OnHangup::nothing && board->handoff == Handoff::pty;
            if (!untold || d == Direction::upload) cases.push_back({board, d, Scenario::hangup});
        }
    }
    return cases;
}

INSTANTIATE_TEST_SUITE_P(Recipes, BoardRecipeE2E, ::testing::ValuesIn(all_cases()),
                         [](const auto& param) { return case_name(param.param); });

// ---- the manual page gives exactly the recipes run above ----

std::string plain_man_page() {
    std::ifstream in(std::string(QTRAK_MAN_DIR) + "/qtrak.1");
    std::ostringstream all;
    all << in.rdbuf();
    const std::string text = all.str();
    std::string plain;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\\' && i + 1 < text.size() && text[i + 1] == '-') continue;
        plain += text[i];
    }
    return plain;
}

TEST(BoardRecipes, TheManualPageGivesTheRecipesTheTestsRun) {
    const std::string page = plain_man_page();
    ASSERT_FALSE(page.empty());
    for (const Board* board : {&SYNCHRONET, &SYNCHRONET_PTY, &MYSTIC, &WWIV}) {
        EXPECT_NE(page.find(board->download), std::string::npos) << board->name << ": " << board->download;
        EXPECT_NE(page.find(board->upload), std::string::npos) << board->name << ": " << board->upload;
    }
    for (const char* line : {"sendCmd: env", "recvCmd: env", "processIACs: false"}) {
        EXPECT_NE(page.find(line), std::string::npos) << "ENiGMA: " << line;
    }
    // The argument lists, however the page breaks their lines.
    for (const auto& [key, list] : {std::pair{"sendArgs: [", ENIGMA.download},
                                    std::pair{"recvArgs: [", ENIGMA.upload}}) {
        const std::size_t at = page.find(key);
        ASSERT_NE(at, std::string::npos) << "ENiGMA: " << key;
        const std::size_t end = page.find(']', at);
        EXPECT_EQ(quoted_words(page.substr(at, end - at)), quoted_words(list)) << key;
    }
}

}  // namespace
}  // namespace qtrak::test
