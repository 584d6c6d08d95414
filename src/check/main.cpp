// kvcheck's entry: its options, the checks they ask for, the warnings on
// standard error and the exit status (0 nothing to report, 1 kv would
// stop with an error, 4 the users file does not look like the board's,
// 3 /S would probably move users the sysop does not mean to, 2 warnings
// only, 64 a usage error, 74 its output could not be written).
#include "check/check.h"

#include "platform/platform.h"
#include "output/say.h"

#include <cstring>

namespace {

const int USAGE_ERROR = 64;      // as sysexits.h has it

const char *USAGE = "Usage: kvcheck [-q] [configfile]\n"
                    "         check the configuration, and show how kv reads it\n"
                    "       kvcheck [-q] --dry-run [configfile]\n"
                    "         foresee where kv configfile /T /S /U would stop, and list\n"
                    "         what its /S would change now\n"
                    "       kvcheck --changes OLD NEW [-c configfile]\n"
                    "         the level changes between two users files\n"
                    "       kvcheck --help | /? | --version\n"
                    "  -q, --quiet  print only warnings and the reason kv would stop\n"
                    "               (for a nightly job)\n"
                    "configfile defaults to KV.CFG; names in it resolve against the\n"
                    "current directory, as for kv.\n"
                    "Exit status: 0 nothing to report, 1 kv would stop with an error,\n"
                    "4 the users file does not look like the board's, 3 /S would\n"
                    "probably move users you do not mean to, 2 warnings\n"
                    "only, 64 a usage error, 74 its output could not be written.\n";

enum Mode { CHECK, DRY_RUN, CHANGES };

struct Options {
    Mode mode = CHECK;
    const char *config = "KV.CFG";
    bool config_given = false;
    std::vector<const char *> files;     // OLD and NEW for --changes
    bool quiet = false;                  // -q
};

// Ends kvcheck with `status`, or with OUTPUT_STATUS when a write of its
// output failed: a check whose result could not be read says nothing.
[[noreturn]] void finish(int status)
{
    out_finish("kvcheck", status);
}

[[noreturn]] void usage_error(const char *what)
{
    out_error(formatted("kvcheck: %s\n", what).c_str());
    out_error(USAGE);
    finish(USAGE_ERROR);
}

Options parse_options(int count, char **arguments)
{
    Options options;
    for (int i = 0; i < count; i++) {
        const char *a = arguments[i];
        if (!strcmp(a, "-h") || !strcmp(a, "--help") || !strcmp(a, "/?")) {
            out_print(USAGE);
            finish(0);
        } else if (!strcmp(a, "-V") || !strcmp(a, "--version")) {
            out_print("kvcheck 1.0, for KV 1.0\n");
            finish(0);
        } else if (!strcmp(a, "-n") || !strcmp(a, "--dry-run")) {
            options.mode = DRY_RUN;
        } else if (!strcmp(a, "--changes")) {
            options.mode = CHANGES;
        } else if (!strcmp(a, "-q") || !strcmp(a, "--quiet")) {
            options.quiet = true;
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

// The warnings, the stop and the status, highest first: 1 kv would stop,
// 4 the users file does not look like the board's, 3 /S would probably
// move users the sysop does not mean to (neither asked of --changes,
// which looks at a run already made), 2 warnings, 0.
int report_and_status(const CheckReport &report, const Options &options)
{
    for (const std::string &warning : report.warnings)
        out_error(formatted("kvcheck: warning: %s\n", warning.c_str()).c_str());
    if (!report.unreadable.empty()) {
        out_error(formatted("kvcheck: can't read %s\n", report.unreadable.c_str()).c_str());
        return 1;
    }
    if (!report.kv_error.empty()) {
        std::string reason = report.stop_reason.empty() ? "" : ": " + report.stop_reason;
        out_error(formatted("kvcheck: kv would stop: \"%s\"%s\n", report.kv_error.c_str(), reason.c_str()).c_str());
        return 1;
    }
    if (!report.not_users_file.empty() && options.mode != CHANGES) {
        out_error(formatted("kvcheck: the users file %s does not look like the board's users file (see the "
                            "warnings): the nightly job runs nothing; %s\n",
                            report.users_file.c_str(), report.not_users_file.c_str()).c_str());
        return 4;
    }
    if (report.moves_users_wrongly && options.mode != CHANGES) {
        out_error(formatted("kvcheck: /S would probably move users you do not mean to (see the warnings): the nightly "
                            "job runs only kv %s /T /U; mend the configuration, or run kv %s /S by hand\n",
                            options.config, options.config).c_str());
        return 3;
    }
    return report.warnings.empty() ? 0 : 2;
}

// The night's count, for the log of a nightly job: the one line of the
// dry run's table that -q keeps. On status 3 the job leaves every level.
void say_tonights_count(const CheckReport &report, int status)
{
    if (report.moving < 0 || (status != 0 && status != 2 && status != 3))
        return;
    if (status == 3)
        out_print(formatted("%ld of %ld users would move with /S; none move tonight\n", report.moving,
                            report.users_read).c_str());
    else
        out_print(formatted("%ld of %ld users move tonight\n", report.moving, report.users_read).c_str());
}

// Started as root, kvcheck looks as the account kv would run as: it says
// which.
void say_whom_it_checks_as(bool quiet)
{
    if (probe_user() == 0)
        print(quiet, "Checked as root: the board directory and the configuration's are root's, so kv started as root "
              "stays root.\n");
    else // not the caller: said even with -q, since every reason below is this account's
        out_print(formatted("Checked as %s, the owner of the board directory, whom kv started as root becomes.\n",
                            owner_name(probe_user()).c_str())
                      .c_str());
}

} // namespace

int main(int argc, char **argv)
{
    proc_start();
    say_program_faults();
    Options options = parse_options(argc - 1, argv + 1);
    CheckReport report;
    report.quiet = options.quiet;
    bool started_as_root = probe_is_root();
    BoardOwnerFacts owner;
    // --changes without a configuration: the directory of NEW, the users
    // file, is the board's, as the configuration's directory is for kv.
    const char *board_name = options.mode == CHANGES && !options.config_given ? options.files[1] : options.config;
    BoardOwnerResult stepped_down = proc_run_as_board_owner(board_name, owner);
    if (stepped_down != OWNER_TAKEN) {
        report.kv_error = owner_refusal_text(stepped_down, owner);
        report.stop_reason = "kvcheck, like kv, started as root, runs as the user who owns the board directory";
        finish(report_and_status(report, options));
    }
    if (started_as_root)
        say_whom_it_checks_as(options.quiet);
    if (options.mode == CHANGES) {
        if (!options.config_given || check_configuration(options.config, report))
            list_changes(options.files[0], options.files[1], options.config_given, report);
    } else if (check_configuration(options.config, report)) {
        foresee_stops(report);
        if (options.mode == DRY_RUN && report.kv_error.empty())
            list_dry_run(report);
    }
    int status = report_and_status(report, options);
    if (options.quiet && options.mode == DRY_RUN)
        say_tonights_count(report, status);
    finish(status);
}
