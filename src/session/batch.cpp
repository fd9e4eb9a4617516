// Send batches: file specifications from the command line or a list file,
// each expanded by the directory search and offered file by file.
#include "session/batch.h"

#include <fstream>
#include <string_view>

#include "host/files.h"
#include "host/text.h"
#include "port/serial_port.h"
#include "protocol/sender.h"
#include "session/logs.h"

namespace qtrak {

int dir_part(const std::string& spec, std::string& prefix) {
    const std::size_t cut = spec.size() - bare_name(spec).size();
    if (cut == 0) return 0;
    prefix = spec.substr(0, cut);
    return 1;
}

void name_part(const std::string& path, std::string& name) { name = bare_name(path); }

BatchEnd send_one_spec(Run& run, const std::string& spec) {
    std::string prefix;
    const int has_prefix = dir_part(spec, prefix);
    DirSearch search;
    if (!search.first(spec)) return BatchEnd::all_offered;
    do {
        const std::string path = has_prefix ? prefix + search.found().name : search.found().name;
        std::string name;
        name_part(path, name);
        Context ctx = run.context();
        const FileOutcome sent = send_file(ctx, path, name);
        log_outcome(run, sent, true);
        if (!batch_goes_on(sent)) return BatchEnd::session_ends;
        if (!carrier_present(*run.port)) return BatchEnd::session_ends;
    } while (search.next());
    return BatchEnd::all_offered;
}

BatchEnd send_file_specs(Run& run, const std::vector<std::string>& args, std::size_t first) {
    for (std::size_t i = first; i < args.size(); ++i) {
        if (send_one_spec(run, args[i]) != BatchEnd::all_offered) return BatchEnd::session_ends;
    }
    return BatchEnd::all_offered;
}

BatchEnd send_list_file(Run& run, const std::string& arg) {
    std::string_view list_name = arg;
    if (list_name.starts_with('@')) list_name.remove_prefix(1);

    FoundFile found;
    std::string list_path;
    if (!find_named_file(list_name, found, list_path)) return BatchEnd::no_list_file;
    // A list that exists but cannot be read names no files: the batch is
    // empty, as for a list with no lines.
    std::ifstream list(list_path, std::ios::binary);
    if (!list.is_open()) return BatchEnd::all_offered;

    // Whole lines, however long: a host path is not cut to a DOS width.
    std::string line;
    while (std::getline(list, line)) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (line.empty()) continue;
        if (send_one_spec(run, line) != BatchEnd::all_offered) return BatchEnd::session_ends;
    }
    return BatchEnd::all_offered;
}

}  // namespace qtrak
