// POSIX host: what the reports written whole need of a report's file and
// of its temporary. Names are opened through host_open_name, so the link
// rule and root's refusals hold here as for every other file.
#include "platform/host_posix.h"

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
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
FileHandle host_create_report_temporary(const char *temporary, const char *like, bool &refused)
{
    refused = true;
    int fd = host_open_name(temporary, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, like ? 0600 : 0666,
                            FOLLOW_OWNED_LINKS);
    if (fd < 0) {
        refused = errno == EACCES || errno == EPERM || errno == EROFS || errno == EEXIST || errno == ELOOP;
        return NO_FILE;
    }
    struct stat want, have;
    bool made = !like || (stat(like, &want) == 0 && fstat(fd, &have) == 0 &&
                          (have.st_gid == want.st_gid || fchown(fd, uid_t(-1), want.st_gid) == 0) &&
                          fchmod(fd, want.st_mode & 0777) == 0);
    refused = !made;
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

bool host_put_report_in_place(const char *temporary, const char *final_name)
{
    return host_rename_replace(temporary, final_name);
}
