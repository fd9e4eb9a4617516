// Send batches: file specifications from the command line or a list file,
// each expanded by the directory search and offered file by file.
#include "session/batch.h"

#include <fstream>
#include <string_view>

#include "host/files.h"
#include "port/serial_port.h"
#include "protocol/sender.h"
#include "session/exit.h"
#include "session/logs.h"

namespace qtrak {

namespace {

// Exit code of a run whose list file is missing.
constexpr int EXIT_NO_LIST_FILE = 4;

bool is_separator(char c) { return c == '/' || c == '\\'; }

std::size_t after_last_separator(std::string_view path) {
    std::size_t cut = path.size();
    while (cut > 0 && !is_separator(path[cut - 1])) --cut;
    return cut;
}

}  // namespace

int dir_part(const std::string& spec, std::string& prefix) {
    const std::size_t cut = after_last_separator(spec);
    if (cut > 0) {
        prefix = spec.substr(0, cut);
        return 1;
    }
    if (has_drive(spec)) {
        prefix = spec.substr(0, 2);
        return 1;
    }
    return 0;
}

void name_part(const std::string& path, std::string& name) {
    const std::size_t cut = after_last_separator(path);
    if (cut > 0) {
        name = path.substr(cut);
    } else if (has_drive(path)) {
        name = path.substr(2);  // A:FILE.ZIP travels as FILE.ZIP
    } else {
        name = path;
    }
}

void send_one_spec(const std::string& spec) {
    std::string prefix;
    const int has_prefix = dir_part(spec, prefix);
    DirSearch search;
    if (!search.first(spec)) return;
    do {
        const std::string path = has_prefix ? prefix + search.found().name : search.found().name;
        std::string name;
        name_part(path, name);
        if (send_file(path, name) == 0) end_session();
        if (!carrier_present()) end_session();
    } while (search.next());
}

void send_file_specs(const std::vector<std::string>& args, std::size_t first) {
    for (std::size_t i = first; i < args.size(); ++i) send_one_spec(args[i]);
}

void send_list_file(const std::vector<std::string>& args, std::size_t index) {
    std::string_view list_name = args[index];
    if (list_name.starts_with('@')) list_name.remove_prefix(1);

    FoundFile found;
    std::string list_path;
    if (!find_named_file(list_name, found, list_path)) {
        close_current_port();
        exit_program(EXIT_NO_LIST_FILE);
    }
    // A list that exists but cannot be read names no files: the batch is
    // empty, as for a list with no lines.
    std::ifstream list(list_path, std::ios::binary);
    if (!list.is_open()) return;

    // Whole lines, however long: a host path is not cut to a DOS width.
    std::string line;
    while (std::getline(list, line)) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (line.empty()) continue;
        send_one_spec(line);
    }
}

}  // namespace qtrak
