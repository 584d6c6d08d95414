// POSIX host: the nightly job's log, opened by the job itself as the
// board's account, so that no link or name a member planted in the board
// directory takes the night's messages.
#include "platform/host_posix.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

bool proc_output_to_log(const char *name, std::string &why)
{
    // Appended to, never through a final link (O_NOFOLLOW), on the way
    // only the links kv's opens follow; a new log is this user's.
    int fd = host_open_name(name, O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW, 0644, FOLLOW_OWNED_LINKS);
    if (fd < 0) {
        why = errno == ELOOP ? "a symbolic link, not followed" : strerror(errno);
        return false;
    }
    // Another name of a file (a hard link to the users file) or another
    // user's file is no log of this account's.
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_nlink != 1 || st.st_uid != geteuid()) {
        close(fd);
        why = "not this user's own regular file with one name";
        return false;
    }
    bool moved = dup2(fd, STDOUT_FILENO) >= 0 && dup2(fd, STDERR_FILENO) >= 0;
    close(fd);
    if (!moved)
        why = strerror(errno);
    return moved;
}

void proc_run_program(char **arguments)
{
    execv(arguments[0], arguments);
    fprintf(stderr, "kv-log: can't run %s: %s\n", arguments[0], strerror(errno));
    _exit(127);
}
