// The processing run. With /S the users file is set aside under its
// backup name and a new users file is written in its place; if the run
// stops before the new file is complete, the previous records are put
// back under the users file's name and the backup keeps them too.
#include "run/run.h"

#include "config/config.h"
#include "levels/update_pass.h"
#include "reports/top_uploaders.h"
#include "reports/users_list.h"
#include "users/user_record.h"

namespace {

const size_t LIST_BUFFER_SIZE = 8192;
char list_buffer[LIST_BUFFER_SIZE];  // the users-list stream's buffer
bool report_failed = false;

// What a fatal stop of a /S run needs to put the users file back.
struct Replacement {
    std::string users_file_name;
    std::string backup_name;
    PlatFile backup;                 // the input, held deny-read-and-write
    PlatFile new_users;              // PLAT_NO_FILE until created
};
Replacement replacement;

// Copies the backup's bytes into `target` from its start; false on any
// failure.
bool copy_backup_into(PlatFile target)
{
    if (plat_seek(replacement.backup, 0) != 0 || plat_truncate(target) != 0)
        return false;
    RecordChunk &chunk = record_chunk;
    for (;;) {
        long got = plat_read(replacement.backup, chunk.bytes, CHUNK_SIZE);
        if (got < 0)
            return false;
        if (got == 0)
            return plat_sync(target) == 0;
        if (plat_write(target, chunk.bytes, size_t(got)) != got)
            return false;
    }
}

// Fatal-stop hook of a /S run: the previous records go back under the
// users file's name, as a copy of the backup or, where the disk has no
// room for one, as a second name of the backup itself.
void put_back_users_file()
{
    Replacement &r = replacement;
    const char *users_name = r.users_file_name.c_str();
    PlatFile target = r.new_users;
    if (target == PLAT_NO_FILE)
        target = plat_create_new(users_name);
    bool restored = target != PLAT_NO_FILE && copy_backup_into(target);
    if (target != PLAT_NO_FILE && plat_close(target) != 0)
        restored = false;
    if (!restored && target != PLAT_NO_FILE) {
        plat_delete(users_name);
        restored = plat_link(r.backup_name.c_str(), users_name) == 0;
    }
    plat_sync_directory_of(users_name);
    if (!restored)
        message("%s: Previous users file kept as %s\n", "KV", r.backup_name.c_str());
}

// Sets the users file aside under its backup name and creates the new,
// empty users file; both are then held in `replacement`.
void replace_users_file(const std::string &users_file_name)
{
    const char *users_name = users_file_name.c_str();
    std::string backup_name = make_backup_name(users_file_name);
    if (backup_name == users_file_name || plat_same_file(backup_name.c_str(), users_name))
        fatal("%s: %s can't be its own backup\n", "KV", users_name);
    PlatFile users = plat_open_read(users_name, SHARE_DENY_READ_WRITE);
    if (users == PLAT_NO_FILE)
        fatal("%s: Can't access file %s\n", "KV", users_name);
    plat_delete(backup_name.c_str());
    if (plat_rename(users, users_name, backup_name.c_str()) != 0)
        fatal("%s: Can't access file %s\n", "KV", users_name);
    replacement = Replacement{users_file_name, backup_name, users, PLAT_NO_FILE};
    set_fatal_hook(put_back_users_file);
    replacement.new_users = plat_create_new(users_name);
    if (replacement.new_users == PLAT_NO_FILE)
        fatal("%s: Error creating file %s\n", "KV", users_name);
    plat_sync_directory_of(users_name);
}

// Makes the new users file durable and closes it; the run is complete
// only when that succeeded. The backup is released after it.
void finish_new_users_file(const UsersFile &new_users)
{
    if (plat_stop_requested())
        fatal("%s: Interrupted\n", "KV");
    if (plat_sync(new_users.file) != 0)
        fatal("%s: Error writing file %s\n", "KV", new_users.name);
    if (plat_close(new_users.file) != 0) {
        replacement.new_users = PLAT_NO_FILE;
        plat_delete(new_users.name);
        fatal("%s: Error writing file %s\n", "KV", new_users.name);
    }
    set_fatal_hook(nullptr);
    plat_close(replacement.backup);
    plat_sync_directory_of(new_users.name);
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
        message("%s: Can't create users-list file %s", "KV", name);
        note_report_failure();
        return nullptr;
    }
    text_set_buffer(list, list_buffer, LIST_BUFFER_SIZE);
    return list;
}

void close_users_list(TextStream *list)
{
    if (list && text_close(list) != 0) {
        message("%s: Error writing file %s\n", "KV", run_config.users_list_file_name.c_str());
        note_report_failure();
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

void note_report_failure()
{
    report_failed = true;
}

int completed_run_status()
{
    return report_failed ? 2 : 0;
}

void process_users_file(const char *config_path, const RunOptions &options)
{
    std::string users_file_name;
    read_config(config_path, users_file_name);
    // No report may overwrite the users file or its backup, whatever name
    // it is given. The run holds both open with /S, the users file without.
    if (!options.security_levels)
        plat_guard_file(make_backup_name(users_file_name).c_str());
    UsersFile input{PLAT_NO_FILE, users_file_name.c_str()};
    UsersFile new_users{PLAT_NO_FILE, users_file_name.c_str()};
    if (options.security_levels) {
        replace_users_file(users_file_name);
        input = UsersFile{replacement.backup, replacement.backup_name.c_str()};
        new_users.file = replacement.new_users;
    } else {
        input.file = plat_open_read(input.name, SHARE_DENY_NONE);
        if (input.file == PLAT_NO_FILE)
            fatal("%s: Can't find file %s\n", "KV", input.name);
    }
    if (options.top_uploaders || (options.security_levels && run_config.top_uploader_level != 0)) {
        message("Scanning users file...\n");
        scan_top_uploaders(input);
    }
    if (options.top_uploaders)
        write_top_uploaders(input, run_config.top_uploader_file_name.c_str());
    if (const char *line = progress_line(options))
        message("%s", line);
    TextStream *list = options.users_list ? open_users_list() : nullptr;
    if (options.security_levels || list)
        update_users(input, options.security_levels ? &new_users : nullptr, list);
    close_users_list(list);
    if (options.security_levels)
        finish_new_users_file(new_users);
    else
        plat_close(input.file);
}
