// The processing run. With /S the users file is held, and one pass reads
// it span by span under its locks, makes the durable backup copy from
// those bytes and does all the run's work on them; the commit writes the
// levels that change into the users file itself: whatever stops the run
// before its commit, the users file and its old backup stay as they were.
// Without /S the same pass reads the users file, without a hold.
#include "run/run.h"

#include "commit/commit.h"
#include "config/config.h"
#include "levels/update_pass.h"
#include "output/report_output.h"
#include "reports/users_list.h"
#include "reports/top_uploaders.h"
#include "users/user_record.h"
#include "output/say.h"

namespace {

const size_t LIST_BUFFER_SIZE = 8192;
char list_buffer[LIST_BUFFER_SIZE];  // the users-list stream's buffer
bool report_failed = false;         // a report could not be created or written whole

void stop_if_requested()
{
    if (proc_stop_requested())
        kv_stop(MSG_INTERRUPTED);
}

// Stops the run, naming the backup, when the commit could not replace it:
// looked at before anything is changed, and again at the commit.
void stop_unless_backup_replaceable(const char *users_name, const char *backup_name)
{
    switch (inplace_backup_verdict(users_name, backup_name)) {
    case BACKUP_REPLACEABLE:
        return;
    case BACKUP_HELD_ELSEWHERE:
        kv_stop(MSG_CANT_ACCESS, backup_name);
    case BACKUP_SECOND_NAME:
        kv_stop(MSG_BACKUP_SECOND_NAME, backup_name, users_name);
    }
}

// Holds the users file and creates the backup copy, which the pass fills
// and a second read of the changes reads; nothing is changed before the
// users file is held, and a stop asked for until the commit changes
// nothing at all.
FileHandle hold_users_file(const std::string &users_file_name, const std::string &backup_name)
{
    const char *users_name = users_file_name.c_str();
    if (backup_name == users_file_name || file_is_same_entry(users_name, backup_name.c_str()))
        kv_stop(MSG_OWN_BACKUP, users_name);
    stop_unless_backup_replaceable(users_name, backup_name.c_str());
    CommitStatus status = COMMIT_OK;
    FileHandle snapshot = inplace_begin(users_name, backup_name.c_str(), status);
    stop_unless_committed(status, users_name);
    return snapshot;
}

// Writes the new levels into the users file; the run is complete only
// when that succeeded. Levels that another program changed or kept
// locked are said in one line.
void commit_new_levels(const char *users_name, const char *backup_name)
{
    InplaceOutcome outcome{};
    CommitStatus status = inplace_commit(outcome);
    if (status == COMMIT_BACKUP_HELD)
        kv_stop(MSG_CANT_ACCESS, backup_name);
    stop_unless_committed(status, users_name);
    if (outcome.changed_meanwhile > 0 || outcome.locked_out > 0 || outcome.copied_while_held > 0)
        kv_say(MSG_LEVELS_LEFT, outcome.changed_meanwhile, outcome.locked_out, outcome.copied_while_held);
}

} // namespace

void guard_files_of_the_run(const char *config_path, const std::string &users_file_name,
                            const std::string &backup_name)
{
    file_guard(config_path);
    // The trailer as the run finds it is the sysop's text: no report is
    // ever written over it.
    if (!run_config.trailer_file_name.empty())
        file_guard(run_config.trailer_file_name.c_str());
    file_guard_name(users_file_name.c_str());
    file_guard_name(backup_name.c_str());
    file_guard(backup_name.c_str());
    // No report may be written under a name that /S keeps or tidies.
    for (const char *suffix : INPLACE_SUFFIXES) {
        file_guard_name((backup_name + suffix).c_str());
        file_guard((backup_name + suffix).c_str());
    }
    file_guard_name((users_file_name + ".kv-new").c_str());
}

namespace {

KvMessage progress_line(const RunOptions &options)
{
    if (options.security_levels && options.users_list)
        return MSG_UPDATING_AND_GENERATING;
    if (options.security_levels)
        return MSG_UPDATING;
    if (options.users_list)
        return MSG_GENERATING;
    return MSG_COUNT;
}

TextStream *open_users_list()
{
    const char *name = run_config.users_list_file_name.c_str();
    TextStream *list = text_open_write(name);
    if (!list) {
        stop_if_refused();
        kv_say(MSG_CANT_CREATE_USERS_LIST, name);
        report_failed = true;
        return nullptr;
    }
    text_set_buffer(list, list_buffer, LIST_BUFFER_SIZE);
    return list;
}

// A report opened before the pass, which writes the users list and must
// find the top uploader file open: nothing is said, and a report that
// cannot be opened now is opened again where the run says what its
// opening says.
TextStream *open_quietly(const char *name)
{
    TextStream *report = text_open_write(name);
    if (!report)
        file_clear_refusal();
    return report;
}

// Whether the trailer of a top uploader file open as `bulletin` is there
// (or is no file of its own): a missing one stops the run after the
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
// that could not be done before.
TextStream *say_scanning(const RunOptions &options, TextStream *bulletin)
{
    if (run_ranks_top_uploaders(options))
        kv_say(MSG_SCANNING);
    if (options.top_uploaders && !bulletin && !(bulletin = open_top_uploaders(run_config.top_uploader_file_name.c_str())))
        report_failed = true;
    return bulletin;
}

// Says the progress line, and opens the users list where that could not
// be done before.
TextStream *say_progress(const RunOptions &options, TextStream *list)
{
    if (KvMessage line = progress_line(options); line != MSG_COUNT)
        kv_say(line);
    if (options.users_list && !list)
        list = open_users_list();
    return list;
}

void close_users_list(TextStream *list)
{
    if (!list)
        return;
    bool whole = text_close(list) == 0;
    stop_if_requested(); // a stop while the list was put in place left the previous one
    if (!whole) {
        kv_say(MSG_ERROR_WRITING, run_config.users_list_file_name.c_str());
        report_failed = true;
    }
}

// The pass and the reports, each said and written in its place. The top
// uploader file and the users list are open before the pass. What is said
// of them is said in the order the run's work has always had: without the
// hold as they are opened, before the users file is read; with it, after
// the pass, whose copy's failures come first.
void pass_and_reports(const RunOptions &options, const UsersFile &input, const char *users_name)
{
    bool held = options.security_levels != 0;
    bool progress_first = !held && !options.top_uploaders;
    const char *bulletin_name = run_config.top_uploader_file_name.c_str();
    TextStream *bulletin = nullptr;
    if (!held)
        bulletin = say_scanning(options, nullptr);
    else if (options.top_uploaders)
        bulletin = open_quietly(bulletin_name);
    if (bulletin)
        file_guard_name(bulletin_name); // the users list must not take its name
    TextStream *list = nullptr;
    if (progress_first)
        list = say_progress(options, nullptr);
    else if (options.users_list && trailer_found(bulletin) &&
             (list = open_quietly(run_config.users_list_file_name.c_str())))
        text_set_buffer(list, list_buffer, LIST_BUFFER_SIZE);
    if (list)
        write_list_header(list);
    run_the_pass(input, users_name, held, PassWork{held, run_ranks_top_uploaders(options), list});
    if (list)
        write_list_trailer(list);
    if (held)
        bulletin = say_scanning(options, bulletin);
    if (bulletin && !write_top_uploaders(bulletin, bulletin_name))
        report_failed = true;
    if (!progress_first) {
        TextStream *listed = list;
        if ((list = say_progress(options, list)) && !listed) {
            write_list_header(list);
            write_list_lines(input, list);
            write_list_trailer(list);
        }
    }
    if (held) {
        inplace_pass_done_for_tests();
        note_waiting_changes(input);
    }
    close_users_list(list);
}

} // namespace

std::string make_backup_name(const std::string &users_file_name)
{
    std::string name = users_file_name;
    size_t mark = name.find_last_of(".\\/");
    if (mark != std::string::npos && name[mark] == '.')
        name.erase(mark);
    return name + ".BAK";
}

bool run_ranks_top_uploaders(const RunOptions &options)
{
    return options.top_uploaders || (options.security_levels && run_config.top_uploader_level != 0);
}

int completed_run_status()
{
    return report_failed ? 2 : 0;
}

void process_users_file(const char *config_path, const RunOptions &options)
{
    std::string users_file_name;
    read_config(config_path, users_file_name);
    stop_if_requested();
    std::string backup_name = make_backup_name(users_file_name);
    text_remove_leftover_temporary(run_config.top_uploader_file_name.c_str());
    stop_if_refused();
    text_remove_leftover_temporary(run_config.users_list_file_name.c_str());
    stop_if_refused();
    UsersFile input{NO_FILE, users_file_name.c_str()};
    if (options.security_levels) {
        input = UsersFile{hold_users_file(users_file_name, backup_name), backup_name.c_str()};
    } else {
        input.file = file_open_read(input.name);
        stop_if_refused();
        if (input.file == NO_FILE)
            kv_stop(MSG_CANT_FIND, input.name);
    }
    guard_files_of_the_run(config_path, users_file_name, backup_name);
    stop_if_refused();
    pass_and_reports(options, input, users_file_name.c_str());
    if (options.security_levels)
        commit_new_levels(users_file_name.c_str(), backup_name.c_str());
    else
        file_close(input.file);
}
