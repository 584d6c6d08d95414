// The run's table: each precondition and step with its check, its act and
// the message it stops with. The passes' acts are thin: the work is the
// passes' own.
#include "run/steps.h"

#include "config/config.h"
#include "levels/update_pass.h"
#include "output/report_output.h"
#include "output/say.h"
#include "reports/top_uploaders.h"
#include "reports/users_list.h"

namespace {

const StepStop NO_STOP{};

StepStop stop_if_requested()
{
    return proc_stop_requested() ? StepStop{MSG_INTERRUPTED, "", ""} : NO_STOP;
}

// A failed open: for want of room in a table of files, or as the
// entry's own stop says.
StepStop failed_open(const StepStop &otherwise)
{
    StepStop full = refusal_stop(file_tables_refusal());
    return full.message != MSG_COUNT ? full : otherwise;
}

// ---- When an entry applies ----

bool always(const RunState &)
{
    return true;
}

bool with_s(const RunState &run)
{
    return run.options.security_levels != 0;
}

bool without_s(const RunState &run)
{
    return run.options.security_levels == 0;
}

bool with_u(const RunState &run)
{
    return run.options.users_list != 0;
}

bool ranks_top_uploaders(const RunState &run)
{
    return run_ranks_top_uploaders(run.options);
}

bool with_t_or_u(const RunState &run)
{
    return run.options.top_uploaders || run.options.users_list;
}

// The pass reads the records for any switch.
bool reads_records(const RunState &run)
{
    return run.options.security_levels || run_ranks_top_uploaders(run.options) || run.options.users_list;
}

// ---- The names an entry opens ----

std::vector<std::string> report_names()
{
    return {run_config.top_uploader_file_name, run_config.users_list_file_name};
}

std::vector<std::string> users_and_backup(const RunState &run)
{
    return {run.users_file_name, run.backup_name};
}

std::vector<std::string> users_file(const RunState &run)
{
    return {run.users_file_name};
}

// The reports the run writes, opened before the pass.
std::vector<std::string> reports_of_the_run(const RunState &run)
{
    std::vector<std::string> names;
    if (run.options.top_uploaders)
        names = {run_config.top_uploader_file_name, run_config.trailer_file_name};
    if (run.options.users_list)
        names.push_back(run_config.users_list_file_name);
    return names;
}

std::vector<std::string> none(const RunState &)
{
    return {};
}

// ---- Checks: asked without changing anything ----

// A users file whose backup name is its own name: the backup would be
// the users file itself.
StepStop own_backup(const RunState &run)
{
    const std::string &users = run.users_file_name;
    if (run.backup_name == users || file_is_same_entry(users.c_str(), run.backup_name.c_str()))
        return {MSG_OWN_BACKUP, users, ""};
    return NO_STOP;
}

// The backup as the commit's rename would find it.
StepStop backup_replaceable(const RunState &run)
{
    switch (inplace_backup_verdict(run.users_file_name.c_str(), run.backup_name.c_str())) {
    case BACKUP_REPLACEABLE:
        break;
    case BACKUP_HELD_ELSEWHERE:
        return {MSG_CANT_ACCESS, run.backup_name, ""};
    case BACKUP_SECOND_NAME:
        return {MSG_BACKUP_SECOND_NAME, run.backup_name, run.users_file_name};
    }
    return NO_STOP;
}

// ---- Acts: kv's ----

StepStop read_configuration(RunState &run)
{
    read_config(run.config_path, run.users_file_name);
    run.backup_name = make_backup_name(run.users_file_name);
    return stop_if_requested();
}

StepStop remove_report_leftovers(RunState &)
{
    // A temporary the host refuses to look at is not removed.
    for (const std::string &name : report_names())
        text_remove_leftover_temporary(name.c_str());
    return NO_STOP;
}

// Holds the users file and creates the backup copy, which the pass fills
// and a second read of the changes reads; nothing is changed before the
// users file is held, and a stop asked for until the commit changes
// nothing at all.
StepStop hold_users_file(RunState &run)
{
    CommitStatus status = COMMIT_OK;
    FileHandle copy = inplace_begin(run.users_file_name.c_str(), run.backup_name.c_str(), status);
    if (status != COMMIT_OK)
        return failed_open(commit_stop(status, run.users_file_name));
    run.input = UsersFile{copy, run.backup_name.c_str()};
    return NO_STOP;
}

StepStop open_users_file(RunState &run)
{
    run.input = UsersFile{file_open_read(run.users_file_name.c_str()), run.users_file_name.c_str()};
    if (run.input.file == NO_FILE)
        return failed_open({MSG_CANT_FIND, run.users_file_name, ""});
    return NO_STOP;
}

StepStop guard_files(RunState &run)
{
    return refusal_stop(guard_files_of_the_run(run.config_path, run.users_file_name, run.backup_name));
}

// The pass reads every record once, and the reports are written from
// it; what is said of them is said in the order the run has always had.
// Without the hold that is as they are opened, before the users file is
// read. With it the pass's copy comes first: the reports are opened
// quietly before the pass, and one that could not be is opened again
// where its message has its place.
bool held(const RunState &run)
{
    return run.options.security_levels != 0;
}

// A run without /S or /T says its progress line before it reads.
bool progress_first(const RunState &run)
{
    return !held(run) && !run.options.top_uploaders;
}

TextStream *open_quietly(const char *name)
{
    return text_open_write(name);
}

// Whether the trailer of the top uploader file open as `bulletin` is there
// (or is no file of its own): a missing one stops the run once the
// bulletin is put in place, before any users list is even opened.
bool trailer_found(TextStream *bulletin)
{
    if (run_config.trailer_file_name.empty() || !bulletin)
        return true;
    TrailerFound found;
    TextStream *trailer = open_trailer(run_config.trailer_file_name.c_str(), bulletin,
                                       run_config.top_uploader_file_name.c_str(), found);
    if (trailer)
        text_close(trailer);
    return found != TRAILER_MISSING;
}

// Says that the ranking begins, and opens the top uploader file where
// that was not done before.
StepStop say_scanning(RunState &run)
{
    if (run_ranks_top_uploaders(run.options))
        kv_say(MSG_SCANNING);
    if (!run.options.top_uploaders || run.bulletin)
        return NO_STOP;
    RefusalResult refused;
    run.bulletin = open_top_uploaders(run_config.top_uploader_file_name.c_str(), refused);
    if (!run.bulletin)
        run.report_failed = true;
    return refusal_stop(refused);
}

StepStop say_progress_line(const RunState &run)
{
    const RunOptions &options = run.options;
    if (options.security_levels && options.users_list)
        kv_say(MSG_UPDATING_AND_GENERATING);
    else if (options.security_levels)
        kv_say(MSG_UPDATING);
    else if (options.users_list)
        kv_say(MSG_GENERATING);
    return NO_STOP;
}

StepStop open_users_list(RunState &run)
{
    const char *name = run_config.users_list_file_name.c_str();
    run.list = text_open_write(name);
    if (StepStop full = refusal_stop(file_tables_refusal()); !run.list && full.message != MSG_COUNT)
        return full;
    if (!run.list) {
        kv_say(MSG_CANT_CREATE_USERS_LIST, name);
        run.report_failed = true;
        return NO_STOP;
    }
    text_set_buffer(run.list, run.list_buffer, sizeof run.list_buffer);
    return NO_STOP;
}

StepStop open_reports(RunState &run)
{
    const char *bulletin_name = run_config.top_uploader_file_name.c_str();
    if (!held(run)) {
        if (StepStop stop = say_scanning(run); stop.message != MSG_COUNT)
            return stop;
    } else if (run.options.top_uploaders) {
        run.bulletin = open_quietly(bulletin_name);
    }
    // The users list must not take the bulletin's name.
    if (run.bulletin && !file_guard_name(bulletin_name))
        return refusal_stop(RefusalResult{REFUSED_TABLE_FULL, ""});
    if (progress_first(run)) {
        say_progress_line(run);
        return open_users_list(run);
    }
    if (run.options.users_list && trailer_found(run.bulletin) &&
        (run.list = open_quietly(run_config.users_list_file_name.c_str())))
        text_set_buffer(run.list, run.list_buffer, sizeof run.list_buffer);
    return NO_STOP;
}

StepStop pass(RunState &run)
{
    if (run.list)
        write_list_header(run.list);
    CommitStatus status =
        run_the_pass(run.input, held(run), PassWork{held(run), run_ranks_top_uploaders(run.options), run.list});
    if (status != COMMIT_OK)
        return commit_stop(status, run.users_file_name);
    if (run.list)
        write_list_trailer(run.list);
    return NO_STOP;
}

StepStop write_top_uploader_file(RunState &run)
{
    if (held(run))
        if (StepStop stop = say_scanning(run); stop.message != MSG_COUNT)
            return stop;
    if (!run.bulletin)
        return NO_STOP;
    RefusalResult refused;
    if (!write_top_uploaders(run.bulletin, run_config.top_uploader_file_name.c_str(), refused))
        run.report_failed = true;
    run.bulletin = nullptr;
    return refusal_stop(refused);
}

// The progress line, where it comes after the pass, and a users list that
// could not be opened before it, written then from a second read.
StepStop say_progress_and_list(RunState &run)
{
    if (progress_first(run))
        return NO_STOP;
    say_progress_line(run);
    if (held(run))
        inplace_pass_done_for_tests();
    if (!run.options.users_list || run.list)
        return NO_STOP;
    if (StepStop stop = open_users_list(run); stop.message != MSG_COUNT || !run.list)
        return stop;
    write_list_header(run.list);
    write_list_lines(run.input, run.list);
    write_list_trailer(run.list);
    return NO_STOP;
}

// After the reports, as the journal has always come after them: the
// changes of the records whose level waited for the whole ranking.
StepStop note_waiting(RunState &run)
{
    note_waiting_changes(run.input);
    return NO_STOP;
}

StepStop close_users_list(RunState &run)
{
    if (!run.list)
        return NO_STOP;
    bool whole = text_close(run.list) == 0;
    run.list = nullptr;
    // A stop while the list was put in place left the previous one.
    if (StepStop stop = stop_if_requested(); stop.message != MSG_COUNT)
        return stop;
    if (!whole) {
        kv_say(MSG_ERROR_WRITING, run_config.users_list_file_name.c_str());
        run.report_failed = true;
    }
    return NO_STOP;
}

// Writes the new levels into the users file; the run is complete only
// when that succeeded. Levels that another program changed or kept
// locked are said in one line.
StepStop commit_new_levels(RunState &run)
{
    InplaceOutcome outcome{};
    CommitStatus status = inplace_commit(outcome);
    if (status == COMMIT_BACKUP_HELD)
        return {MSG_CANT_ACCESS, run.backup_name, ""};
    if (status != COMMIT_OK)
        return commit_stop(status, run.users_file_name);
    if (outcome.changed_meanwhile > 0 || outcome.locked_out > 0 || outcome.copied_while_held > 0)
        kv_say(MSG_LEVELS_LEFT, outcome.changed_meanwhile, outcome.locked_out, outcome.copied_while_held);
    return NO_STOP;
}

StepStop close_input(RunState &run)
{
    file_close(run.input.file);
    run.input.file = NO_FILE;
    return NO_STOP;
}

} // namespace

const RunStep RUN_STEPS[STEP_COUNT] = {
    {STEP_CONFIGURATION, "read the configuration", always, nullptr, read_configuration, none, MSG_COUNT},
    {STEP_REPORT_LEFTOVERS, "remove the reports' leftover temporaries", always, nullptr, remove_report_leftovers,
     none, MSG_COUNT},
    {STEP_OWN_BACKUP, "the backup is not the users file", with_s, own_backup, nullptr, none, MSG_OWN_BACKUP},
    {STEP_BACKUP_REPLACEABLE, "the backup can be replaced", with_s, backup_replaceable, nullptr, none,
     MSG_CANT_ACCESS},
    {STEP_HOLD_USERS_FILE, "hold the users file and create its copy", with_s, nullptr, hold_users_file, users_and_backup,
     MSG_CANT_ACCESS},
    {STEP_OPEN_USERS_FILE, "open the users file", without_s, nullptr, open_users_file, users_file, MSG_CANT_FIND},
    {STEP_GUARD_FILES, "guard the run's files against the reports", always, nullptr, guard_files, none, MSG_COUNT},
    {STEP_OPEN_REPORTS, "open the reports", with_t_or_u, nullptr, open_reports, reports_of_the_run, MSG_COUNT},
    {STEP_PASS, "read every record once: the copy, the levels, the ranking, the list", reads_records, nullptr, pass,
     none, MSG_ERROR_READING},
    {STEP_TOP_UPLOADER_FILE, "say the ranking and write the top uploader file", ranks_top_uploaders, nullptr,
     write_top_uploader_file, none, MSG_TRAILER_NOT_FOUND},
    {STEP_PROGRESS_LINE, "say the progress line; a users list not open yet is opened and written", always, nullptr,
     say_progress_and_list, none, MSG_COUNT},
    {STEP_CLOSE_USERS_LIST, "put the users list in place", with_u, nullptr, close_users_list, none, MSG_COUNT},
    {STEP_WAITING_CHANGES, "note the changes that waited for the whole ranking", with_s, nullptr, note_waiting, none,
     MSG_COUNT},
    {STEP_COMMIT, "commit the new levels", with_s, backup_replaceable, commit_new_levels, none, MSG_CANT_ACCESS},
    {STEP_CLOSE_INPUT, "close the users file", without_s, nullptr, close_input, none, MSG_COUNT},
};

StepStop refusal_stop(const RefusalResult &refusal)
{
    switch (refusal.kind) {
    case REFUSED_NOTHING:
        break;
    case REFUSED_OTHERS_CAN_WRITE:
        return {MSG_ROOT_REFUSES_DIRECTORY, refusal.place, ""};
    case REFUSED_OTHERS_CAN_WRITE_NAME:
        return {MSG_ROOT_REFUSES_DIRECTORY_OF, refusal.place, ""};
    case REFUSED_TABLE_FULL:
        return {MSG_TABLE_FULL, refusal.place, ""};
    }
    return NO_STOP;
}

StepStop commit_stop(CommitStatus status, const std::string &name)
{
    switch (status) {
    case COMMIT_OK:
        return NO_STOP;
    case COMMIT_CANT_ACCESS:
        return {MSG_CANT_ACCESS, name, ""};
    case COMMIT_INTERRUPTED:
        return {MSG_INTERRUPTED, "", ""};
    case COMMIT_USERS_FILE_REPLACED:
        return {MSG_USERS_FILE_REPLACED, name, ""};
    case COMMIT_SHRANK_WHILE_COPIED:
        return {MSG_SHRANK_WHILE_COPIED, name, ""};
    case COMMIT_READ_ERROR:
        return {MSG_ERROR_READING, name, ""};
    case COMMIT_WRITE_ERROR:
    case COMMIT_BACKUP_HELD: // the commit names the backup
        break;
    }
    return {MSG_ERROR_WRITING, name, ""};
}

std::string stop_text(const StepStop &stop)
{
    return kv_message_text(stop.message, stop.first.c_str(), stop.second.c_str());
}
