// kvcheck's entry: its options, the checks they ask for, the warnings on
// standard error and the exit status (0 nothing to report, 1 kv would
// stop with an error, 2 warnings only, 64 a usage error).
#include "check/check.h"

#include "platform/platform.h"

#include <cstring>

namespace {

const int USAGE_ERROR = 64;      // as sysexits.h has it

const char *USAGE = "Usage: kvcheck [-q] [configfile]         check the configuration, and show how kv reads it\n"
                    "       kvcheck [-q] --dry-run [configfile]\n"
                    "                                         ... foresee where kv configfile /T /S /U would stop,\n"
                    "                                         and list what its /S would change now\n"
                    "       kvcheck --changes OLD NEW [-c configfile]\n"
                    "                                         the level changes between two users files\n"
                    "       kvcheck --help | --version\n"
                    "  -q, --quiet   print only warnings and the reason kv would stop (for a nightly job)\n"
                    "configfile defaults to KV.CFG; names in it resolve against the current directory, as for kv.\n"
                    "Exit status: 0 nothing to report, 1 kv would stop with an error, 2 warnings only,\n"
                    "64 a usage error.\n";

enum Mode { CHECK, DRY_RUN, CHANGES };

struct Options {
    Mode mode = CHECK;
    const char *config = "KV.CFG";
    bool config_given = false;
    std::vector<const char *> files;     // OLD and NEW for --changes
};

[[noreturn]] void usage_error(const char *what)
{
    out_error(formatted("kvcheck: %s\n", what).c_str());
    out_error(USAGE);
    proc_exit(USAGE_ERROR);
}

Options parse_options(int count, char **arguments)
{
    Options options;
    for (int i = 0; i < count; i++) {
        const char *a = arguments[i];
        if (!strcmp(a, "-h") || !strcmp(a, "--help")) {
            out_print(USAGE);
            proc_exit(0);
        } else if (!strcmp(a, "-V") || !strcmp(a, "--version")) {
            out_print("kvcheck 1.0, for KV 1.0\n");
            proc_exit(0);
        } else if (!strcmp(a, "-n") || !strcmp(a, "--dry-run")) {
            options.mode = DRY_RUN;
        } else if (!strcmp(a, "--changes")) {
            options.mode = CHANGES;
        } else if (!strcmp(a, "-q") || !strcmp(a, "--quiet")) {
            quiet = true;
        } else if (!strcmp(a, "-c") || !strcmp(a, "--config")) {
            if (++i == count)
                usage_error("-c needs a configuration file");
            options.config = arguments[i];
            options.config_given = true;
        } else if (a[0] == '-' && a[1] != '\0') {
            usage_error(formatted("unknown option %s", a).c_str());
        } else {
            options.files.push_back(a);
        }
    }
    if (options.mode == CHANGES && options.files.size() != 2)
        usage_error("--changes needs two users files, OLD and NEW");
    if (options.mode != CHANGES && options.files.size() > 1)
        usage_error("one configuration file at most");
    if (options.mode != CHANGES && !options.files.empty() && !options.config_given)
        options.config = options.files[0];
    return options;
}

int report_and_status(const CheckReport &report)
{
    for (const std::string &warning : report.warnings)
        out_error(formatted("kvcheck: warning: %s\n", warning.c_str()).c_str());
    if (!report.kv_error.empty()) {
        std::string reason = report.stop_reason.empty() ? "" : ": " + report.stop_reason;
        out_error(formatted("kvcheck: kv would stop: \"%s\"%s\n", report.kv_error.c_str(), reason.c_str()).c_str());
        return 1;
    }
    return report.warnings.empty() ? 0 : 2;
}

} // namespace

int main(int argc, char **argv)
{
    proc_start();
    Options options = parse_options(argc - 1, argv + 1);
    CheckReport report;
    if (const char *reason = proc_run_as_board_owner(options.config)) {
        report.kv_error = formatted("KV: %s", reason);
        report.stop_reason = "kvcheck, like kv, started as root, runs as the user who owns the board directory";
        proc_exit(report_and_status(report));
    }
    if (options.mode == CHANGES) {
        if (!options.config_given || check_configuration(options.config, report))
            list_changes(options.files[0], options.files[1], options.config_given, report);
    } else if (check_configuration(options.config, report)) {
        foresee_stops(report);
        if (options.mode == DRY_RUN && report.kv_error.empty())
            list_dry_run(report);
    }
    proc_exit(report_and_status(report));
}
