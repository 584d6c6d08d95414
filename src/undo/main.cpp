// kvundo: puts back the levels of the last /S run in every record that
// still holds the level the run set and the user it was set for, in
// place, while the board's nodes keep working; a night whose run was
// interrupted after its commit is the last one. A level changed since
// keeps its value and is counted.
// --dry-run shows what the run changed and what an undo would put back.
#include "check/check.h"
#include "commit/commit.h"
#include "config/config.h"
#include "output/say.h"
#include "run/run.h"

#include <cstring>

namespace {

const int USAGE_ERROR = 64;      // as sysexits.h has it

const char *USAGE = "Usage: kvundo [--dry-run] [configfile]\n"
                    "       kvundo --help | /? | --version\n"
                    "  puts back the level of every user that still has the level the last kv /S run set;\n"
                    "  a level changed since is kept\n"
                    "  -n, --dry-run  show what the last /S run changed and what kvundo would put back\n"
                    "configfile defaults to KV.CFG; names in it resolve against the current directory, as for kv.\n"
                    "Exit status: 0 done (or nothing left to put back), 1 refused or failed, 64 a usage error,\n"
                    "74 its output could not be written.\n";

struct Options {
    bool dry_run = false;
    const char *config = "KV.CFG";
};

[[noreturn]] void usage_error(const char *what)
{
    out_error(formatted("kvundo: %s\n", what).c_str());
    out_error(USAGE);
    out_finish("kvundo", USAGE_ERROR);
}

Options parse_options(int count, char **arguments)
{
    Options options;
    int files = 0;
    for (int i = 0; i < count; i++) {
        const char *a = arguments[i];
        if (!strcmp(a, "-h") || !strcmp(a, "--help") || !strcmp(a, "/?")) {
            out_print(USAGE);
            out_finish("kvundo", 0);
        } else if (!strcmp(a, "-V") || !strcmp(a, "--version")) {
            out_print("kvundo 1.0, for KV 1.0\n");
            out_finish("kvundo", 0);
        } else if (!strcmp(a, "-n") || !strcmp(a, "--dry-run")) {
            options.dry_run = true;
        } else if (a[0] == '-' && a[1] != '\0') {
            usage_error(formatted("unknown option %s", a).c_str());
        } else if (files++ == 0) {
            options.config = a;
        } else {
            usage_error("one configuration file at most");
        }
    }
    return options;
}

[[noreturn]] void refuse(const std::string &why)
{
    out_error(formatted("kvundo: %s\n", why.c_str()).c_str());
    out_finish("kvundo", 1);
}

// A list or journal of the released format carries no check of the
// records' names: one warning line says so.
void warn_unless_names_checked(const std::string &list)
{
    if (!undo_checks_names())
        out_error(formatted("kvundo: warning: %s was written by an earlier kv and holds no check of the users' "
                            "names: kvundo cannot check that each record still holds the user the night "
                            "changed\n",
                            list.c_str())
                      .c_str());
}

// Stops, with the reason, unless the list, or the journal of a night
// interrupted after its commit, can be put back; a spent list ends the
// program with status 0: the levels are back already.
void stop_unless_ready(LastChanges state, const std::string &users, const std::string &backup, bool dry_run)
{
    std::string list = backup + ".kv-changes";
    switch (state) {
    case LAST_CHANGES_READY:
        warn_unless_names_checked(list);
        return;
    case LAST_CHANGES_JOURNAL_PENDING:
        out_error(formatted("kvundo: The last /S run was interrupted after its commit (%s.kv-journal): kvundo puts "
                            "back the levels of that night\n",
                            backup.c_str())
                      .c_str());
        warn_unless_names_checked(backup + ".kv-journal");
        return;
    case LAST_CHANGES_SPENT:
        out_error("kvundo: The levels of the last /S run have been put back already: nothing to do\n");
        out_finish("kvundo", 0);
    case LAST_CHANGES_UNDO_COMPLETED:
        out_error("kvundo: An interrupted kvundo has been completed: the levels of the last /S run are put back\n");
        out_finish("kvundo", 0);
    case LAST_CHANGES_MISSING:
        refuse(formatted("No list of changes (%s): no /S run has changed a level of %s, or the last one "
                         "changed none",
                         list.c_str(), users.c_str()));
    case LAST_CHANGES_NOT_PRIVATE:
        refuse(formatted("%s is not this user's own file, or others can write it: not used", list.c_str()));
    case LAST_CHANGES_DAMAGED:
        refuse(formatted("%s is damaged (its size or checksum is wrong): not used", list.c_str()));
    case LAST_CHANGES_OTHER_USERS_FILE:
        refuse(formatted("%s lists the changes of another users file, not of %s", list.c_str(), users.c_str()));
    case LAST_CHANGES_JOURNAL_OTHER_USERS_FILE:
        refuse(formatted("%s.kv-journal lists the changes of another users file, not of %s", backup.c_str(),
                         users.c_str()));
    case LAST_CHANGES_UNDO_PENDING:
        refuse(dry_run ? "An interrupted kvundo's journal is pending: kvundo without --dry-run completes it"
                       : "An interrupted kvundo's journal is pending");
    case LAST_CHANGES_RUN_UNDER_WAY:
        refuse(formatted("A kv /S or kvundo run holds %s.kv-lock: look again when it has ended", backup.c_str()));
    case LAST_CHANGES_CANT_ACCESS:
        refuse(formatted("Can't access file %s", users.c_str()));
    case LAST_CHANGES_WRITE_ERROR:
        break;
    }
    refuse(formatted("Error writing file %s", users.c_str()));
}

// Of an interrupted night, what becomes of its backup copy: removed while
// it is under its temporary name, kept once it is USERS.BAK. Returns the
// file the night read, for the rows.
std::string say_what_becomes_of_the_copy(const std::string &backup)
{
    std::string copy = backup + ".kv-snapshot";
    switch (undo_night_copy()) {
    case NIGHT_COPY_UNDER_ITS_NAME:
        out_error(formatted("kvundo: The night's backup copy %s goes with the undo; %s stays as it is\n", copy.c_str(),
                            backup.c_str())
                      .c_str());
        return copy;
    case NIGHT_COPY_IS_THE_BACKUP:
        out_error(formatted("kvundo: %s is the night's backup copy, the users file before that night: it stays\n",
                            backup.c_str())
                      .c_str());
        return backup;
    case NIGHT_COPY_GONE:
        break;
    }
    out_error(formatted("kvundo: The night's backup copy is gone; %s stays as it is\n", backup.c_str()).c_str());
    return copy;
}

void show_what_would_be_put_back(const std::string &users, const std::string &backup)
{
    LastChanges state = undo_look(users.c_str(), backup.c_str());
    stop_unless_ready(state, users, backup, true);
    std::string read_by_the_night = state == LAST_CHANGES_JOURNAL_PENDING ? say_what_becomes_of_the_copy(backup) : backup;
    CheckReport report;
    list_put_back(read_by_the_night.c_str(), users.c_str(), report);
    for (const std::string &warning : report.warnings)
        out_error(formatted("kvundo: warning: %s\n", warning.c_str()).c_str());
    if (!report.kv_error.empty())
        refuse(report.kv_error);
}

void put_back(const std::string &users, const std::string &backup)
{
    std::vector<LevelChange> changes;
    stop_unless_ready(undo_begin(users.c_str(), backup.c_str(), changes), users, backup, false);
    InplaceOutcome outcome{};
    switch (undo_commit(outcome)) {
    case COMMIT_OK:
        break;
    case COMMIT_INTERRUPTED:
        refuse("Interrupted");
    default:
        refuse(formatted("Error writing file %s", users.c_str()));
    }
    // Counted by the rule of the dry run: the words written, the words
    // that held the level before already, and the levels kept.
    std::string already = outcome.already_set > 0 ? formatted(", %ld already back", outcome.already_set) : "";
    out_error(formatted("kvundo: %ld of %ld levels put back%s\n", outcome.written, long(changes.size()), already.c_str())
                  .c_str());
    if (outcome.changed_meanwhile + outcome.locked_out > 0)
        out_error(formatted("kvundo: Levels kept: %ld changed since the /S run, %ld in records locked past the "
                            "wait\n",
                            outcome.changed_meanwhile, outcome.locked_out)
                      .c_str());
    if (outcome.other_name > 0)
        out_error(formatted("kvundo: %ld in records that hold another name now\n", outcome.other_name).c_str());
    if (outcome.list_stays)
        out_error("kvundo: The list stays: kvundo again puts back the levels of the records that were locked\n");
}

} // namespace

int main(int argc, char **argv)
{
    proc_start();
    Options options = parse_options(argc - 1, argv + 1);
    BoardOwnerFacts owner;
    BoardOwnerResult stepped_down = proc_run_as_board_owner(options.config, owner);
    stop_unless_owner_taken(stepped_down, owner);
    std::string users;
    read_config(options.config, users);
    std::string backup = make_backup_name(users);
    if (options.dry_run)
        show_what_would_be_put_back(users, backup);
    else
        put_back(users, backup);
    out_finish("kvundo", 0);
}
