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

// Puts back the levels a /S run changed, or with the dry-run switch only reports on them. main
// reads the switches, takes on the board owner's account, reads the configuration and derives the
// backup name, from which the list, journal and lock names are built. Both branches first obtain a
// LastChanges state and pass it through stop_unless_ready, which comes back only for
// LAST_CHANGES_READY, so the code after it can rely on the filled list of changes. Failures end
// the program where they are found, and no function here hands an error back to its caller.
const int USAGE_ERROR = 64;      // as sysexits.h has it

const char *USAGE = "Usage: kvundo [--dry-run] [configfile]\n"
                    "       kvundo --help | /? | --version\n"
                    "  puts back the level of every user that still has the level the last kv /S run set;\n"
                    "  a level changed since is kept\n"
                    "  -n, --dry-run  show what the last /S run changed and what kvundo would put back\n"
                    "configfile defaults to KV.CFG; names in it resolve against the current directory, as for kv.\n"
                    "Exit status: 0 done (or nothing left to put back), 1 refused or failed, 64 a usage error,\n"
                    "74 its output could not be written.\n";

// config points either at the literal or into argv; both last as long as the program, so nothing
// is copied or freed.
struct Options {
    bool dry_run = false;
    const char *config = "KV.CFG";
};

[[noreturn]] void usage_error(const std::string &line)
{
    out_error(line.c_str());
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
            usage_error(kv_message_line(MSG_UNDO_UNKNOWN_OPTION, a));
        } else if (files++ == 0) {
            options.config = a;
        } else {
            usage_error(kv_message_line(MSG_UNDO_CONFIGS_AT_MOST_ONE));
        }
    }
    return options;
}

// Says the message's line and ends the run with status 1.
[[noreturn]] void refuse(const std::string &line)
{
    out_error(line.c_str());
    out_finish("kvundo", 1);
}

// A list or journal of the released format carries no check of the
// records' names: one warning line says so.
void warn_unless_names_checked(const std::string &list)
{
    if (!undo_checks_names())
        out_error(kv_message_line(MSG_UNDO_NAMES_UNCHECKED, list.c_str()).c_str());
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
        out_error(kv_message_line(MSG_UNDO_NIGHT_INTERRUPTED, (backup + ".kv-journal").c_str()).c_str());
        warn_unless_names_checked(backup + ".kv-journal");
        return;
    case LAST_CHANGES_SPENT:
        out_error(kv_message_line(MSG_UNDO_PUT_BACK_ALREADY).c_str());
        out_finish("kvundo", 0);
    case LAST_CHANGES_UNDO_COMPLETED:
        out_error(kv_message_line(MSG_UNDO_COMPLETED).c_str());
        out_finish("kvundo", 0);
    case LAST_CHANGES_MISSING:
        refuse(kv_message_line(MSG_UNDO_NO_LIST, list.c_str(), users.c_str()));
    case LAST_CHANGES_NOT_PRIVATE:
        refuse(kv_message_line(MSG_UNDO_LIST_NOT_PRIVATE, list.c_str()));
    case LAST_CHANGES_DAMAGED:
        refuse(kv_message_line(MSG_UNDO_LIST_DAMAGED, list.c_str()));
    case LAST_CHANGES_OTHER_USERS_FILE:
        refuse(kv_message_line(MSG_UNDO_OTHER_USERS_FILE, list.c_str(), users.c_str()));
    case LAST_CHANGES_JOURNAL_OTHER_USERS_FILE:
        refuse(kv_message_line(MSG_UNDO_OTHER_USERS_FILE, (backup + ".kv-journal").c_str(), users.c_str()));
    case LAST_CHANGES_UNDO_PENDING:
        refuse(kv_message_line(dry_run ? MSG_UNDO_JOURNAL_PENDING_DRY : MSG_UNDO_JOURNAL_PENDING));
    case LAST_CHANGES_RUN_UNDER_WAY:
        refuse(kv_message_line(MSG_UNDO_RUN_UNDER_WAY, (backup + ".kv-lock").c_str()));
    case LAST_CHANGES_CANT_ACCESS:
        refuse(kv_message_line(MSG_UNDO_CANT_ACCESS, users.c_str()));
    case LAST_CHANGES_WRITE_ERROR:
        break;
    }
    refuse(kv_message_line(MSG_UNDO_ERROR_WRITING, users.c_str()));
}

// Of an interrupted night, what becomes of its backup copy: removed while
// it is under its temporary name, kept once it is USERS.BAK. Returns the
// file the night read, for the rows.
std::string say_what_becomes_of_the_copy(const std::string &backup)
{
    std::string copy = backup + ".kv-snapshot";
    switch (undo_night_copy()) {
    case NIGHT_COPY_UNDER_ITS_NAME:
        out_error(kv_message_line(MSG_UNDO_COPY_GOES, copy.c_str(), backup.c_str()).c_str());
        return copy;
    case NIGHT_COPY_IS_THE_BACKUP:
        out_error(kv_message_line(MSG_UNDO_COPY_IS_BACKUP, backup.c_str()).c_str());
        return backup;
    case NIGHT_COPY_GONE:
        break;
    }
    out_error(kv_message_line(MSG_UNDO_COPY_GONE, backup.c_str()).c_str());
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
        out_error(kv_message_line(MSG_UNDO_WARNING, warning.c_str()).c_str());
    if (!report.kv_error.empty())
        refuse(kv_message_line(MSG_UNDO_REFUSED, report.kv_error.c_str()));
}

void put_back(const std::string &users, const std::string &backup)
{
    uint32_t listed = 0;
    stop_unless_ready(undo_begin(users.c_str(), backup.c_str(), listed), users, backup, false);
    InplaceOutcome outcome{};
    switch (undo_commit(outcome)) {
    case COMMIT_OK:
        break;
    case COMMIT_INTERRUPTED:
        refuse(kv_message_line(MSG_UNDO_INTERRUPTED));
    default:
        refuse(kv_message_line(MSG_UNDO_ERROR_WRITING, users.c_str()));
    }
    // Counted by the rule of the dry run: the words written, the words
    // that held the level before already, and the levels kept.
    if (outcome.already_set > 0)
        out_error(
            kv_message_line(MSG_UNDO_PUT_BACK_SOME_BEFORE, outcome.written, long(listed), outcome.already_set).c_str());
    else
        out_error(kv_message_line(MSG_UNDO_PUT_BACK, outcome.written, long(listed)).c_str());
    if (outcome.changed_meanwhile + outcome.locked_out > 0)
        out_error(kv_message_line(MSG_UNDO_LEVELS_KEPT, outcome.changed_meanwhile, outcome.locked_out).c_str());
    if (outcome.other_name > 0)
        out_error(kv_message_line(MSG_UNDO_OTHER_NAME, outcome.other_name).c_str());
    if (outcome.list_stays)
        out_error(kv_message_line(MSG_UNDO_LIST_STAYS).c_str());
}

} // namespace

int main(int argc, char **argv)
{
    proc_start();
    say_program_faults();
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
