// What the POSIX host is like, and what it would allow, asked without
// changing anything: the error stream's line end and the queries kvcheck
// makes to foresee where a run would stop.
#include "platform/host_posix.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <pwd.h>
#include <string>
#include <strings.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

// Answers questions about files, directories, the user and the locale straight from the system,
// keeping no state between calls, so an answer may be out of date by the time a caller acts on it.
// Questions about writing, a read-only file system or free space go to the directory
// host_directory_of gives for a name, not to the file itself. Failures come back as false, -1, or
// text in the caller's own storage.
const bool HOST_ERROR_STREAM_CRLF = false;   // the host's own text mode: LF

void probe_file(const char *name, FileProbe &probe)
{
    probe = FileProbe{};
    struct stat st;
    if (stat(name, &st) != 0) {
        // ENOTDIR means a file stands where the path needs a directory, so the name cannot exist.
        // Other errors, such as EACCES, leave missing false: the file may be there.
        probe.missing = errno == ENOENT || errno == ENOTDIR;
        snprintf(probe.open_error, sizeof probe.open_error, "%s", strerror(errno));
        return;
    }
    probe.exists = true;
    probe.regular = S_ISREG(st.st_mode);
    probe.directory = S_ISDIR(st.st_mode);
    probe.size = probe.regular ? int64_t(st.st_size) : 0;
    probe.owner = unsigned(st.st_uid);
    probe.group = unsigned(st.st_gid);
    if (!probe.regular)
        return;
    // Opened as kv opens it, by the link rule; root's refusal is asked
    // for on its own (file_open_refusal).
    int fd = host_open_name(name, O_RDONLY, 0, FOLLOW_OWNED_LINKS);
    // Kept at once, since the lstat below may overwrite errno.
    int error = errno;
    if (fd < 0) {
        struct stat own;
        // ELOOP can also come from links in the directories of the path, so the name itself must
        // be a link too.
        probe.link_refused = error == ELOOP && lstat(name, &own) == 0 && S_ISLNK(own.st_mode);
        snprintf(probe.open_error, sizeof probe.open_error, "%s", strerror(error));
        return;
    }
    close(fd);
}

int64_t probe_read_start(const char *name, unsigned char *buffer, int64_t size)
{
    // O_NONBLOCK keeps a FIFO under this name from stalling the open; fstat then turns away what
    // is not a regular file, with -1.
    int fd = open(name, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    struct stat st;
    int64_t got = fd >= 0 && fstat(fd, &st) == 0 && S_ISREG(st.st_mode) ? host_read(fd, buffer, size) : -1;
    if (fd >= 0)
        close(fd);
    return got;
}

bool probe_may_write_directory_of(const char *name)
{
    // AT_EACCESS asks for the effective user, as a real open would; adding or renaming an entry
    // needs both write and search permission.
    return faccessat(AT_FDCWD, host_directory_of(name).c_str(), W_OK | X_OK, AT_EACCESS) == 0;
}

bool probe_read_only_file_system(const char *name)
{
    struct statvfs fs;
    return statvfs(host_directory_of(name).c_str(), &fs) == 0 && (fs.f_flag & ST_RDONLY) != 0;
}

bool probe_space_beside(const char *name, SpaceProbe &space)
{
    std::string directory = host_directory_of(name);
    struct statvfs fs;
    struct stat st;
    if (statvfs(directory.c_str(), &fs) != 0 || stat(directory.c_str(), &st) != 0)
        return false;
    // 1000 available blocks of 4096 bytes give 4096000. Equal st_dev values mean both names draw
    // on the same free space.
    space = SpaceProbe{uint64_t(st.st_dev), int64_t(fs.f_bavail) * int64_t(fs.f_frsize),
                       int64_t(fs.f_frsize ? fs.f_frsize : 4096)};
    return true;
}

bool probe_other_case(const char *name, char found[256])
{
    const char *slash = strrchr(name, '/');
    const char *base = slash ? slash + 1 : name;
    DIR *dir = opendir(host_directory_of(name).c_str());
    if (!dir)
        return false;
    bool any = false;
    while (dirent *entry = readdir(dir)) {
        // For "Users.dat", an entry "USERS.DAT" matches but "Users.dat" itself does not.
        if (strcasecmp(entry->d_name, base) == 0 && strcmp(entry->d_name, base) != 0) {
            snprintf(found, 256, "%s", entry->d_name);
            any = true;
            break;
        }
    }
    closedir(dir);
    return any;
}

void probe_current_directory(char directory[1024])
{
    if (!getcwd(directory, 1024))
        snprintf(directory, 1024, "%s", "(the current directory)");
}

bool probe_short_name(const char *, char[256])
{
    return false; // names here have no second, shorter spelling
}

unsigned probe_user()
{
    return unsigned(geteuid());
}

bool probe_is_root()
{
    return geteuid() == 0;
}

void probe_user_name(unsigned user, char name[64])
{
    const passwd *entry = getpwuid(uid_t(user));
    snprintf(name, 64, "%s", entry ? entry->pw_name : "");
}

bool out_is_utf8()
{
    const char *names[] = {"LC_ALL", "LC_CTYPE", "LANG"};
    for (const char *name : names) {
        const char *value = getenv(name);
        // An empty variable counts as unset. The first one with a value decides alone: LC_ALL=C
        // gives false even with LANG=en_US.UTF-8.
        if (!value || !*value)
            continue;
        std::string plain;
        // "en_US.UTF-8" becomes "en_us.utf8", so both spellings match.
        for (const char *p = value; *p; p++)
            if (*p != '-')
                plain += char(tolower((unsigned char)*p));
        return plain.find("utf8") != std::string::npos;
    }
    return false;
}
