// The processing run. With /S the users file is held so that no other
// program has it open, the new users file is written under a temporary
// name, and only a complete, durable new file takes the users file's
// name, in the commit that also makes the backup: whatever stops the run
// before, the users file and its old backup stay as they were.
#include "run/run.h"

#include "config/config.h"
#include "levels/update_pass.h"
#include "reports/top_uploaders.h"
#include "users/user_record.h"

namespace {

const size_t LIST_BUFFER_SIZE = 8192;
char list_buffer[LIST_BUFFER_SIZE];  // the users-list stream's buffer
bool report_failed = false;         // a report could not be created or written whole

// The files of a /S run.
struct SecurityLevelsRun {
    std::string backup_name;
    FileHandle users;                  // the input, held
    GatheredWriter *writer;            // the new users file, until the commit
};

void stop_if_requested()
{
    if (proc_stop_requested())
        err_fatal("%s: Interrupted\n", "KV");
}

// Holds the users file and creates the new users file; nothing is
// changed before the users file is held, and a stop asked for until then
// changes nothing at all.
SecurityLevelsRun replace_users_file(const std::string &users_file_name)
{
    const char *users_name = users_file_name.c_str();
    std::string backup_name = make_backup_name(users_file_name);
    if (backup_name == users_file_name || file_is_same_entry(users_name, backup_name.c_str()))
        err_fatal("%s: %s can't be its own backup\n", "KV", users_name);
    ReplaceStatus status = REPLACE_OK;
    const char *lease_note = nullptr;
    FileHandle users = replace_hold(users_name, backup_name.c_str(), status, lease_note);
    stop_unless_replaced(status, users_name);
    if (lease_note)
        err_message("%s: Programs that do not lock %s are not kept out: %s\n", "KV", users_name, lease_note);
    stop_if_requested();
    GatheredWriter *writer = replace_begin(status);
    stop_unless_replaced(status, users_name);
    return SecurityLevelsRun{backup_name, users, writer};
}

// Puts the complete new users file in place of the previous one; the run
// is complete only when that succeeded. A commit that a stop signal
// ended is an interrupted run, not a write error.
void commit_new_users_file(const NewUsersFile &new_users)
{
    stop_if_requested();
    stop_unless_replaced(replace_commit(), new_users.name);
}

const char *progress_line(const RunOptions &options)
{
    if (options.security_levels && options.users_list)
        return "Updating users file and generating users list...\n";
    if (options.security_levels)
        return "Updating users file...\n";
    if (options.users_list)
        return "Generating users list...\n";
    return nullptr;
}

TextStream *open_users_list()
{
    const char *name = run_config.users_list_file_name.c_str();
    TextStream *list = text_open_write(name);
    if (!list) {
        err_message("%s: Can't create users-list file %s", "KV", name);
        report_failed = true;
        return nullptr;
    }
    text_set_buffer(list, list_buffer, LIST_BUFFER_SIZE);
    return list;
}

void close_users_list(TextStream *list)
{
    if (list && text_close(list) != 0) {
        err_message("%s: Error writing file %s\n", "KV", run_config.users_list_file_name.c_str());
        report_failed = true;
    }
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

void stop_for_full_table()
{
    err_fatal("%s: %s\n", "KV", HELD_TABLE_FULL);
}

void guard_against_reports(const char *name)
{
    if (!file_guard(name))
        stop_for_full_table();
}

void process_users_file(const char *config_path, const RunOptions &options)
{
    std::string users_file_name;
    read_config(config_path, users_file_name);
    stop_if_requested();
    guard_against_reports(config_path);
    // No report may overwrite the users file or its backup, whatever name
    // it is given. The run holds the users file; the backup it guards as
    // it stands once /S has tidied what an interrupted run left.
    UsersFile input{NO_FILE, users_file_name.c_str()};
    NewUsersFile new_users{nullptr, users_file_name.c_str()};
    SecurityLevelsRun levels_run{"", NO_FILE, nullptr};
    if (options.security_levels) {
        levels_run = replace_users_file(users_file_name);
        input = UsersFile{levels_run.users, levels_run.backup_name.c_str()};
        new_users.writer = levels_run.writer;
    } else {
        bool table_full = false;
        input.file = file_open_read(input.name, table_full);
        if (table_full)
            stop_for_full_table();
        if (input.file == NO_FILE)
            err_fatal("%s: Can't find file %s\n", "KV", input.name);
    }
    guard_against_reports(make_backup_name(users_file_name).c_str());
    if (run_ranks_top_uploaders(options)) {
        err_message("Scanning users file...\n");
        scan_top_uploaders(input);
    }
    if (options.top_uploaders && !write_top_uploaders(input, run_config.top_uploader_file_name.c_str()))
        report_failed = true;
    if (const char *line = progress_line(options))
        err_message("%s", line);
    TextStream *list = options.users_list ? open_users_list() : nullptr;
    if (options.security_levels || list)
        update_users(input, options.security_levels ? &new_users : nullptr, list);
    close_users_list(list);
    if (options.security_levels)
        commit_new_users_file(new_users);
    else
        file_close(input.file);
}
