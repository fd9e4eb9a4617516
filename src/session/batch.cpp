// Send batches: file specifications from the command line or a list file,
// each expanded by the directory search and offered file by file.
#include "session/batch.h"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <string_view>

#include "host/files.h"
#include "host/screen.h"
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

namespace {

// One specification's files; `matched` is set when the search found any.
BatchEnd send_spec(Run& run, const std::string& spec, bool& matched) {
    std::string prefix;
    const int has_prefix = dir_part(spec, prefix);
    DirSearch search;
    if (!search.first(spec)) return BatchEnd::all_offered;
    matched = true;
    do {
        const std::string path = has_prefix ? prefix + search.found().name : search.found().name;
        std::string name;
        name_part(path, name);
        if (offer_file(run, path, name) != BatchEnd::all_offered) return BatchEnd::session_ends;
    } while (search.next());
    return BatchEnd::all_offered;
}

}  // namespace

BatchEnd offer_file(Run& run, const std::string& path, const std::string& name) {
    Context ctx = run.context();
    const FileOutcome sent = send_file(ctx, path, name, run.far_end);
    log_outcome(run, sent, true, path);
    report_ending(run, sent, true);
    if (!batch_goes_on(sent) || !carrier_present(*run.port)) return BatchEnd::session_ends;
    return BatchEnd::all_offered;
}

BatchEnd send_one_spec(Run& run, const std::string& spec) {
    bool matched = false;
    return send_spec(run, spec, matched);
}

BatchEnd send_file_specs(Run& run, const std::vector<std::string>& args, std::size_t first) {
    bool matched = false;
    std::string specs;
    for (std::size_t i = first; i < args.size(); ++i) {
        if (send_spec(run, args[i], matched) != BatchEnd::all_offered) return BatchEnd::session_ends;
        specs += " " + args[i];
    }
    if (!matched && !specs.empty()) show(*run.screen, "no file matched%s\n", specs.c_str());
    return BatchEnd::all_offered;
}

BatchEnd send_list_file(Run& run, const std::string& arg) {
    std::string_view list_name = arg;
    if (list_name.starts_with('@')) list_name.remove_prefix(1);
    const std::string list_text(list_name);

    FoundFile found;
    std::string list_path;
    if (!find_named_file(list_name, found, list_path)) {
        // The search says only that no regular file answers; the host says
        // why the name does not.
        show(*run.screen, "list file %s: %s\n", list_text.c_str(),
             why_not_regular_file(list_text).c_str());
        return BatchEnd::no_list_file;
    }
    // A list that exists but cannot be read names no files: the batch is
    // empty, as for a list with no lines.
    std::ifstream list(list_path, std::ios::binary);
    if (!list.is_open()) {
        const int err = errno;
        show(*run.screen, "can't read list file %s: %s\n", list_path.c_str(), std::strerror(err));
        return BatchEnd::all_offered;
    }

    // Whole lines, however long: a host path is not cut to a DOS width.
    bool matched = false;
    bool named = false;
    std::string line;
    while (std::getline(list, line)) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (line.empty()) continue;
        named = true;
        if (send_spec(run, line, matched) != BatchEnd::all_offered) return BatchEnd::session_ends;
    }
    if (!named) {
        show(*run.screen, "list file %s names no file\n", list_path.c_str());
    } else if (!matched) {
        show(*run.screen, "no file matched the lines of %s\n", list_path.c_str());
    }
    return BatchEnd::all_offered;
}

}  // namespace qtrak
