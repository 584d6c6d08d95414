// Where a run of `kv KV.CFG /T /S /U` would stop, foreseen before it starts:
// each stop in the order the run would meet it, with kv's own message, the
// system's reason and the directory the names resolve in.
#include "check/check.h"

#include "config/config.h"
#include "platform/platform.h"
#include "run/run.h"

#include <cstring>

namespace {

std::string current_directory()
{
    char directory[1024];
    probe_current_directory(directory);
    return directory;
}

// Who this process runs as, for a reason: "kv, running as bbs,".
std::string running_as()
{
    char name[64];
    probe_user_name(probe_user(), name);
    return name[0] ? formatted("kv, running as %s,", name) : std::string("kv");
}

std::string owner_name(unsigned user)
{
    char name[64];
    probe_user_name(user, name);
    return name[0] ? std::string(name) : formatted("user %u", user);
}

void stop(CheckReport &report, const std::string &message, const std::string &reason)
{
    report.kv_error = message;
    report.stop_reason = reason + formatted(" (names resolve in %s)", current_directory().c_str());
}

std::string uncreatable_because(const std::string &name);

// Why a file that kv opens for reading cannot be; "" when it can.
std::string unreadable_because(const char *name, const FileProbe &file)
{
    if (!file.exists) {
        char other[256];
        if (probe_other_case(name, other))
            return formatted("there is no %s, but there is %s: names that differ in letter case are different files here",
                             name, other);
        if (file.missing && strchr(name, '\\') && file_slash_separates_directories())
            return formatted("there is no %s: a DOS name? Here a backslash is part of a file's name and / separates "
                             "directories",
                             name);
        return file.missing ? formatted("there is no %s", name) : formatted("%s cannot be reached: %s", name, file.open_error);
    }
    if (file.directory)
        return formatted("%s is a directory", name);
    if (!file.regular)
        return formatted("%s is not a regular file", name);
    if (file.open_error[0] && file.owner == probe_user())
        return formatted("%s cannot read %s (%s): its permissions keep even its owner from reading it",
                         running_as().c_str(), name, file.open_error);
    if (file.open_error[0])
        return formatted("%s cannot read %s (%s), which belongs to %s", running_as().c_str(), name, file.open_error,
                         owner_name(file.owner).c_str());
    return "";
}

// The users file as /S holds it: readable, and no other program's now.
bool users_file_can_be_held(const std::string &users, CheckReport &report)
{
    FileProbe file;
    probe_file(users.c_str(), file);
    std::string message = formatted("KV: Can't access file %s", users.c_str());
    std::string reason = unreadable_because(users.c_str(), file);
    if (reason.empty() && file.locked_by_another)
        reason = formatted("another program holds a lock on %s now (a board node, or another kv)", users.c_str());
    else if (reason.empty() && file.open_by_another)
        reason = formatted("another program has %s open now: /S replaces it only when no one else has it open",
                           users.c_str());
    else if (reason.empty() && !file.writable && file.no_lease)
        reason = formatted("%s cannot write %s and can take no lease on it (another account's file, or a file system "
                           "without leases): /S holds a read-only users file only under a lease",
                           running_as().c_str(), users.c_str());
    if (!reason.empty()) {
        stop(report, message, reason);
        return false;
    }
    if (!probe_may_give_owner(file.owner, file.group)) {
        stop(report, formatted("KV: Can't give the new %s the owner, group and rights of the old one", users.c_str()),
             formatted("%s cannot give the new %s the owner and group of the present one (owner %s): make the "
                       "board's account its owner", running_as().c_str(), users.c_str(), owner_name(file.owner).c_str()));
        return false;
    }
    if (file.no_lease)
        report.warnings.push_back(formatted(
            "kv can take no lease on %s (another account's file, or a file system without leases): /S would "
            "then keep out only programs that lock it, and a board node that writes it without a lock while /S "
            "runs loses that update", users.c_str()));
    return true;
}

// The backup name and the files /S creates beside the users file.
bool backup_can_be_made(const std::string &users, CheckReport &report)
{
    std::string backup = make_backup_name(users);
    std::string message = formatted("KV: Can't access file %s", users.c_str());
    FileProbe file;
    probe_file(backup.c_str(), file);
    if (file.directory) {
        stop(report, message, formatted("the backup name %s is a directory", backup.c_str()));
        return false;
    }
    if (file.locked_by_another) {
        stop(report, message, formatted("another program holds the backup %s now", backup.c_str()));
        return false;
    }
    if (!probe_may_write_directory_of(backup.c_str())) {
        stop(report, message,
             formatted("%s cannot create or remove files where %s goes, for the backup %s and the new users file",
                       running_as().c_str(), users.c_str(), backup.c_str()));
        return false;
    }
    return true;
}

// The name /S writes the new users file under, beside the users file: a
// file left there by a killed run is removed, anything else stops /S.
// A users file that is a link has it beside the file it leads to, which
// is not looked at here.
bool new_users_file_can_be_made(const std::string &users, CheckReport &report)
{
    bool is_a_link = !file_is_same_entry(users.c_str(), users.c_str());
    std::string temporary = users + ".kv-new";
    FileProbe file;
    probe_file(temporary.c_str(), file);
    if (is_a_link || !file.exists || file.regular)
        return true;
    stop(report, formatted("KV: Error creating file %s", users.c_str()),
         formatted("%s, the name /S writes the new users file under, is %s: remove it", temporary.c_str(),
                   file.directory ? "a directory" : "not a regular file"));
    return false;
}

// The trailer, which /T reads once it has created the top uploader file.
bool trailer_can_be_read(CheckReport &report)
{
    const std::string &trailer = run_config.trailer_file_name;
    if (trailer.empty() || !uncreatable_because(run_config.top_uploader_file_name).empty())
        return true;
    // A trailer named as the top uploader file is there once /T has
    // created that file, and reads as empty.
    if (same_name(trailer, run_config.top_uploader_file_name))
        return true;
    if (TextStream *file = text_open_read(trailer.c_str(), FOLLOW_OWNED_LINKS)) {
        text_close(file);
        return true;
    }
    FileProbe probe;
    probe_file(trailer.c_str(), probe);
    std::string reason = unreadable_because(trailer.c_str(), probe);
    if (reason.empty())
        reason = formatted("%s is a symbolic link kv does not follow: it follows only links of its own user or root, in a "
                           "directory no other user can write",
                           trailer.c_str());
    stop(report, formatted("KV: %s not found!", trailer.c_str()), "/T copies the trailer: " + reason);
    return false;
}

bool room_for_new_users_file(const std::string &users, CheckReport &report)
{
    FileProbe file;
    probe_file(users.c_str(), file);
    int64_t free_bytes = probe_free_bytes_beside(users.c_str());
    if (free_bytes < 0 || free_bytes >= file.size)
        return true;
    stop(report, formatted("KV: Error writing file %s", users.c_str()),
         formatted("/S writes a new copy of %s, %lld bytes, where %lld bytes are free", users.c_str(),
                   (long long)file.size, (long long)free_bytes));
    return false;
}

// Why kv could not create the report `name`; "" when it could.
std::string uncreatable_because(const std::string &name)
{
    FileProbe file;
    probe_file(name.c_str(), file);
    std::string users = checked_users_file();
    if (name == users || name == make_backup_name(users))
        return "it is named as the users file or its backup";
    if (file.directory)
        return "it is a directory";
    if (file.exists && !file.regular)
        return "it is not a regular file";
    // kv follows a report's link on the same terms as the trailer's.
    if (file.exists && !file.open_error[0]) {
        TextStream *stream = text_open_read(name.c_str(), FOLLOW_OWNED_LINKS);
        if (!stream)
            return "it is a symbolic link kv does not follow: it follows only links of its own user or root, in a directory "
                   "no other user can write";
        text_close(stream);
    }
    if (file.exists && file.regular && !file.writable)
        return running_as() + " may not write it";
    if (!file.exists && !probe_may_write_directory_of(name.c_str())) {
        size_t slash = name.find_last_of(file_directory_separators());
        FileProbe directory = {};
        if (slash != std::string::npos && slash > 0)
            probe_file(name.substr(0, slash).c_str(), directory);
        if (slash != std::string::npos && slash > 0 && !directory.directory)
            return formatted("its directory %s is not there", name.substr(0, slash).c_str());
        return running_as() + " cannot create files in its directory";
    }
    return "";
}

// A report kv cannot create: kv says so and goes on without it (status 2).
void check_report_file(CheckReport &report, const std::string &name, const char *message)
{
    std::string reason = uncreatable_because(name);
    // A report named as the users file or its backup is warned of with the settings.
    const std::string &users = checked_users_file();
    bool warned_already = name == users || name == make_backup_name(users);
    if (!reason.empty() && !warned_already)
        report.warnings.push_back(formatted("kv would say \"%s%s\" and go on without it: %s", message, name.c_str(),
                                            reason.c_str()));
}

// kv that stays root (in a directory of root's) refuses every file whose
// directory another user can write, where a name could be swapped for a
// link to a file of root's. The message is the one kv gives for it.
const char *ROOT_REFUSES = "KV: Users other than root can write to %s; kv run as root opens no file there";

bool root_may_use_files(CheckReport &report)
{
    if (probe_user() != 0)
        return true;
    const RunConfig &c = run_config;
    const std::string &users = checked_users_file();
    for (const std::string &name : {users, c.trailer_file_name, c.top_uploader_file_name, c.users_list_file_name}) {
        char directory[1024];
        if (name.empty() || !probe_directory_open_to_others(name.c_str(), directory))
            continue;
        stop(report, formatted(ROOT_REFUSES, directory),
             formatted("kv runs as root here, and the directory of %s can be written by another user: run kv in "
                       "the board's own directory, as its account", name.c_str()));
        return false;
    }
    return true;
}

} // namespace

void foresee_stops(CheckReport &report)
{
    const std::string &users = checked_users_file();
    if (make_backup_name(users) == users || file_is_same_entry(users.c_str(), make_backup_name(users).c_str())) {
        stop(report, formatted("KV: %s can't be its own backup", users.c_str()),
             "its name already ends in .BAK, which /S gives the previous users file: rename it");
        return;
    }
    if (!users_file_can_be_held(users, report) || !root_may_use_files(report) || !backup_can_be_made(users, report) ||
        !new_users_file_can_be_made(users, report) || !trailer_can_be_read(report) ||
        !room_for_new_users_file(users, report))
        return;
    check_report_file(report, run_config.top_uploader_file_name, "KV: Can't create top uploader file ");
    check_report_file(report, run_config.users_list_file_name, "KV: Can't create users-list file ");
}
