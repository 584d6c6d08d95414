// kvcheck's entry: its options, the checks they ask for, the warnings on
// standard error and the exit status (0 nothing to report, 1 kv would
// stop with an error, 2 warnings only).
#include "check/check.h"

#include "platform/platform.h"

#include <cstring>

namespace {

const char *USAGE = "Usage: kvcheck [configfile]              check the configuration, and show how kv reads it\n"
                    "       kvcheck --dry-run [configfile]    ... and list what kv configfile /S would change now\n"
                    "       kvcheck --changes OLD NEW [-c configfile]\n"
                    "                                         the level changes between two users files\n"
                    "       kvcheck --help | --version\n"
                    "configfile defaults to KV.CFG; names in it resolve against the current directory, as for kv.\n"
                    "Exit status: 0 nothing to report, 1 kv would stop with an error, 2 warnings only.\n";

enum Mode { CHECK, DRY_RUN, CHANGES };

struct Options {
    Mode mode = CHECK;
    const char *config = "KV.CFG";
    std::vector<const char *> files;     // OLD and NEW for --changes
};

[[noreturn]] void usage_error(const char *what)
{
    out_error(formatted("kvcheck: %s\n", what).c_str());
    out_error(USAGE);
    proc_exit(1);
}

Options parse_options(int count, char **arguments)
{
    Options options;
    bool config_given = false;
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
        } else if (!strcmp(a, "-c") || !strcmp(a, "--config")) {
            if (++i == count)
                usage_error("-c needs a configuration file");
            options.config = arguments[i];
            config_given = true;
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
    if (options.mode != CHANGES && !options.files.empty() && !config_given)
        options.config = options.files[0];
    return options;
}

int report_and_status(const CheckReport &report)
{
    for (const std::string &warning : report.warnings)
        out_error(formatted("kvcheck: warning: %s\n", warning.c_str()).c_str());
    if (!report.kv_error.empty()) {
        out_error(formatted("kvcheck: kv would stop: \"%s\"\n", report.kv_error.c_str()).c_str());
        return 1;
    }
    return report.warnings.empty() ? 0 : 2;
}

} // namespace

int main(int argc, char **argv)
{
    proc_start();
    Options options = parse_options(argc - 1, argv + 1);
    if (const char *reason = proc_run_as_board_owner(options.config)) {
        out_error(formatted("kvcheck: %s\n", reason).c_str());
        proc_exit(1);
    }
    CheckReport report;
    if (check_configuration(options.config, report)) {
        if (options.mode == DRY_RUN)
            list_dry_run(report);
        else if (options.mode == CHANGES)
            list_changes(options.files[0], options.files[1], report);
    }
    proc_exit(report_and_status(report));
}
