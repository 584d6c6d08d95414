// POSIX host: what the reports written whole need of a report's file and
// of its temporary. Names are opened through host_open_name, so the link
// rule and root's refusals hold here as for every other file.
#include "platform/host_posix.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Asked of the very file open as `fd`, through its name in /proc, not of
// a name that could lead elsewhere by now.
bool may_write_open_file(int fd)
{
    char own[40];
    snprintf(own, sizeof own, "/proc/self/fd/%d", fd);
    return faccessat(AT_FDCWD, own, W_OK, AT_EACCESS) == 0;
}

} // namespace

// The report is opened for writing, not emptied, only to be looked at: a
// file that could not be written in place is never replaced either.
ReportTarget host_look_at_report(const char *name, bool look_only, FileIdentity &identity)
{
    int fd = host_open_name(name, look_only ? O_RDONLY : O_WRONLY, 0, FOLLOW_OWNED_LINKS);
    if (fd < 0)
        return errno == ENOENT ? REPORT_MISSING : REPORT_REFUSED;
    if (look_only && !may_write_open_file(fd)) {
        close(fd);
        return REPORT_REFUSED;
    }
    // Only a regular file is ever written or replaced, whatever the open
    // let through.
    struct stat st;
    ReportTarget target = REPORT_REFUSED;
    if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && host_identity_of_file(fd, identity))
        target = st.st_nlink > 1 || st.st_uid != geteuid() || host_has_access_list(fd) ? REPORT_IN_PLACE
                                                                                        : REPORT_REPLACEABLE;
    close(fd);
    return target;
}

// Mode 0600 until the previous report's group and mode are copied, so the
// temporary is never more open than the report it replaces; a group that
// cannot be given leaves it unmade.
// A temporary that cannot be made for want of room is a report that
// cannot be written; for any other reason (rights, a read-only folder, a
// name too long, no locks) the report is written in place.
FileHandle host_create_report_temporary(const char *temporary, const char *like, bool &refused)
{
    refused = true;
    int fd = host_open_name(temporary, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, like ? 0600 : 0666,
                            FOLLOW_OWNED_LINKS);
    if (fd < 0) {
        refused = errno != ENOSPC && errno != EDQUOT && errno != EIO;
        return NO_FILE;
    }
    struct stat want, have;
    bool made = !like || (stat(like, &want) == 0 && fstat(fd, &have) == 0 &&
                          (have.st_gid == want.st_gid || fchown(fd, uid_t(-1), want.st_gid) == 0) &&
                          fchmod(fd, want.st_mode & 0777) == 0);
    if (made && host_lock_range(fd, 0, 0, false) == RANGE_LOCKED)
        return fd;
    close(fd);
    unlink(temporary);
    return NO_FILE;
}

bool host_is_leftover_temporary(const char *name)
{
    struct stat st;
    if (lstat(name, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != geteuid() || st.st_nlink != 1)
        return false;
    FileHandle file = host_open_entry(name);
    if (file == NO_FILE)
        return false;
    // The run that writes a temporary holds a write lock on all of it.
    bool in_use = host_lock_range(file, 0, 0, true) == RANGE_BUSY;
    host_close(file);
    return !in_use;
}

bool host_names_in_directory(const char *directory, std::vector<std::string> &names)
{
    names.clear();
    int fd = host_open_name(directory, O_RDONLY | O_DIRECTORY, 0, FOLLOW_ANY_LINK);
    DIR *listing = fd < 0 ? nullptr : fdopendir(fd);
    if (!listing) {
        if (fd >= 0)
            close(fd);
        return false;
    }
    while (const dirent *entry = readdir(listing))
        if (strcmp(entry->d_name, ".") != 0 && strcmp(entry->d_name, "..") != 0)
            names.emplace_back(entry->d_name);
    closedir(listing);
    return true;
}

bool host_entry_is_own_file(const char *name)
{
    struct stat st;
    return lstat(name, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == geteuid();
}

bool host_random_bytes(unsigned char *bytes, size_t count)
{
    while (count > 0) {
        ssize_t got = getrandom(bytes, count, 0);
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
            return false;
        bytes += got;
        count -= size_t(got);
    }
    return true;
}

bool host_locks_work_beside(const char *name)
{
    int fd = open(name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0)
        fd = open(host_directory_of(name).c_str(), O_RDONLY | O_DIRECTORY | O_NOCTTY | O_CLOEXEC);
    if (fd < 0)
        return true; // nothing to ask: the run finds out
    struct flock probe = {};
    probe.l_type = F_RDLCK;
    probe.l_whence = SEEK_SET;
    bool works = fcntl(fd, F_OFD_GETLK, &probe) == 0 || errno != ENOLCK;
    close(fd);
    return works;
}

bool host_put_report_in_place(const char *temporary, const char *final_name)
{
    return host_rename_replace(temporary, final_name);
}
