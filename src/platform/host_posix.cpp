// POSIX host: DOS file services on top of open file description locks,
// the clock, signals and process exit.
//
// Sharing modes are advisory locks that other lock-aware programs see:
// deny-read-and-write is a write lock on the whole file, deny-none a read
// lock on one byte far past any record, which a whole-file write lock
// excludes and a board's record locks do not touch.
#include "platform/host.h"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <ctime>
#include <fcntl.h>
#include <string>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace {

const off_t DENY_NONE_LOCK_OFFSET = off_t(1) << 62;

volatile sig_atomic_t stop_signal = 0;

// Takes a lock without waiting: OFD locks where the kernel has them, BSD
// locks otherwise. 0 on success, -1 when another holder conflicts.
int take_lock(int fd, short type, off_t start, off_t length)
{
#ifdef F_OFD_SETLK
    struct flock lock = {};
    lock.l_type = type;
    lock.l_whence = SEEK_SET;
    lock.l_start = start;
    lock.l_len = length;
    if (fcntl(fd, F_OFD_SETLK, &lock) == 0)
        return 0;
    if (errno != EINVAL)
        return -1;
#else
    (void)start;
    (void)length;
#endif
    return flock(fd, (type == F_WRLCK ? LOCK_EX : LOCK_SH) | LOCK_NB);
}

// True when some other open file holds a lock anywhere on the file.
bool locked_by_another(int fd)
{
#ifdef F_OFD_GETLK
    struct flock probe = {};
    probe.l_type = F_WRLCK;
    probe.l_whence = SEEK_SET;
    if (fcntl(fd, F_OFD_GETLK, &probe) == 0)
        return probe.l_type != F_UNLCK;
#endif
    if (flock(fd, LOCK_EX | LOCK_NB) != 0)
        return true;
    flock(fd, LOCK_UN);
    return false;
}

int open_retrying(const char *name, int flags, mode_t mode = 0)
{
    int fd;
    do {
        fd = open(name, flags | O_CLOEXEC, mode);
    } while (fd < 0 && errno == EINTR);
    return fd;
}

// Opens a file for an exclusive whole-file lock: read and write where
// allowed, else read only with a read lock that still keeps writers out.
int open_denying_read_write(const char *name)
{
    int fd = open_retrying(name, O_RDWR);
    short type = F_WRLCK;
    if (fd < 0 && (errno == EACCES || errno == EROFS || errno == EPERM)) {
        fd = open_retrying(name, O_RDONLY);
        type = F_RDLCK;
    }
    if (fd < 0)
        return -1;
    if (take_lock(fd, type, 0, 0) != 0) {
        close(fd);
        errno = EACCES;
        return -1;
    }
    return fd;
}

bool is_regular_file(int fd)
{
    struct stat st;
    return fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
}

std::string directory_of(const char *name)
{
    std::string path(name);
    size_t slash = path.find_last_of('/');
    if (slash == std::string::npos)
        return ".";
    if (slash == 0)
        return "/";
    return path.substr(0, slash);
}

// rename that fails with EEXIST instead of replacing new_name.
int rename_no_replace(const char *old_name, const char *new_name)
{
#ifdef SYS_renameat2
    if (syscall(SYS_renameat2, AT_FDCWD, old_name, AT_FDCWD, new_name, 1 /* RENAME_NOREPLACE */) == 0)
        return 0;
    if (errno != EINVAL && errno != ENOSYS)
        return -1;
#endif
    // File systems without it: a hard link never replaces either.
    if (link(old_name, new_name) == 0)
        return unlink(old_name) == 0 ? 0 : -1;
    if (errno == EEXIST)
        return -1;
    if (access(new_name, F_OK) == 0) {
        errno = EEXIST;
        return -1;
    }
    return rename(old_name, new_name);
}

extern "C" void note_stop_signal(int signal_number)
{
    stop_signal = signal_number;
}

} // namespace

int plat_delete(const char *name)
{
    int fd = open_retrying(name, O_RDONLY | O_NOFOLLOW);
    if (fd < 0) {
        if (errno == ENOENT)
            return -1;
        return unlink(name);
    }
    bool locked = is_regular_file(fd) && locked_by_another(fd);
    int result = locked ? -1 : unlink(name);
    close(fd);
    return result;
}

int plat_rename(PlatFile held, const char *old_name, const char *new_name)
{
    (void)held; // the caller's exclusive lock already keeps others out
    return rename_no_replace(old_name, new_name);
}

int plat_link(const char *name, const char *new_name)
{
    return link(name, new_name);
}

PlatFile plat_create_new(const char *name)
{
    if (fail_for_tests("create"))
        return PLAT_NO_FILE;
    int fd = open_retrying(name, O_RDWR | O_CREAT | O_EXCL, 0666);
    if (fd < 0)
        return PLAT_NO_FILE;
    if (take_lock(fd, F_WRLCK, 0, 0) != 0) {
        close(fd);
        unlink(name);
        return PLAT_NO_FILE;
    }
    remember_held(fd);
    return fd;
}

PlatFile plat_open_read(const char *name, PlatShare share)
{
    int fd;
    if (share == SHARE_DENY_READ_WRITE) {
        fd = open_denying_read_write(name);
    } else {
        fd = open_retrying(name, O_RDONLY);
        if (fd >= 0 && is_regular_file(fd) && take_lock(fd, F_RDLCK, DENY_NONE_LOCK_OFFSET, 1) != 0) {
            close(fd);
            fd = -1;
        }
    }
    if (fd < 0)
        return PLAT_NO_FILE;
    if (!is_regular_file(fd)) {
        close(fd);
        return PLAT_NO_FILE;
    }
    remember_held(fd);
    return fd;
}

int plat_seek(PlatFile file, int64_t offset)
{
    return lseek(file, off_t(offset), SEEK_SET) == off_t(offset) ? 0 : -1;
}

long plat_read(PlatFile file, void *buffer, size_t size)
{
    if (is_held_file(file)) {
        hold_first_read_for_tests();
        if (fail_for_tests("read")) {
            errno = EIO;
            return -1;
        }
    }
    ssize_t got;
    do {
        got = read(file, buffer, size);
    } while (got < 0 && errno == EINTR);
    return long(got);
}

long plat_write(PlatFile file, const void *buffer, size_t size)
{
    if (is_held_file(file) && fail_for_tests("write")) {
        errno = ENOSPC;
        return -1;
    }
    const char *bytes = static_cast<const char *>(buffer);
    size_t done = 0;
    while (done < size) {
        ssize_t put = write(file, bytes + done, size - done);
        if (put < 0 && errno == EINTR)
            continue;
        if (put <= 0)
            return -1;
        done += size_t(put);
    }
    return long(size);
}

int plat_truncate(PlatFile file)
{
    return ftruncate(file, 0) == 0 && lseek(file, 0, SEEK_SET) == 0 ? 0 : -1;
}

int plat_sync(PlatFile file)
{
    if (fail_for_tests("sync"))
        return -1;
    return fsync(file);
}

int host_close(PlatFile file)
{
    return close(file);
}

int plat_sync_directory_of(const char *name)
{
    int fd = open_retrying(directory_of(name).c_str(), O_RDONLY | O_DIRECTORY);
    if (fd < 0)
        return -1;
    int result = fsync(fd);
    close(fd);
    return result;
}

bool host_identity_of_file(PlatFile file, FileIdentity &identity)
{
    struct stat st;
    if (fstat(file, &st) != 0)
        return false;
    identity = FileIdentity{uint64_t(st.st_dev), uint64_t(st.st_ino)};
    return true;
}

bool host_identity_of_name(const char *name, FileIdentity &identity)
{
    struct stat st;
    if (stat(name, &st) != 0)
        return false;
    identity = FileIdentity{uint64_t(st.st_dev), uint64_t(st.st_ino)};
    return true;
}

PlatFile host_open_text_input(const char *name)
{
    int fd = open_retrying(name, O_RDONLY);
    if (fd >= 0 && !is_regular_file(fd)) {
        close(fd);
        return PLAT_NO_FILE;
    }
    return fd < 0 ? PLAT_NO_FILE : fd;
}

PlatFile host_open_text_output(const char *name)
{
    int fd = open_retrying(name, O_WRONLY | O_CREAT, 0666);
    if (fd < 0)
        return PLAT_NO_FILE;
    struct stat st;
    FileIdentity identity{};
    if (fstat(fd, &st) != 0 || !host_identity_of_file(fd, identity) || is_held_identity(identity) ||
        (S_ISREG(st.st_mode) && ftruncate(fd, 0) != 0)) {
        close(fd);
        return PLAT_NO_FILE;
    }
    return fd;
}

void host_write_error_stream(const char *bytes, size_t size)
{
    while (size > 0) {
        ssize_t put = write(STDERR_FILENO, bytes, size);
        if (put < 0 && errno == EINTR)
            continue;
        if (put <= 0)
            return;
        bytes += put;
        size -= size_t(put);
    }
}

void host_exit(int status)
{
    _exit(status);
}

void plat_catch_stop_signals()
{
    struct sigaction action = {};
    action.sa_handler = note_stop_signal;
    sigemptyset(&action.sa_mask);
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
    sigaction(SIGHUP, &action, nullptr);
    // An error stream whose reader has gone must not kill a run halfway:
    // its writes then fail quietly instead.
    signal(SIGPIPE, SIG_IGN);
}

bool plat_stop_requested()
{
    return stop_signal != 0;
}

int32_t host_clock_seconds()
{
    return int32_t(time(nullptr));
}

bool host_local_time(int32_t seconds, struct tm &local)
{
    time_t when = seconds;
    return localtime_r(&when, &local) != nullptr;
}

void host_sleep_ms(long milliseconds)
{
    struct timespec pause = {milliseconds / 1000, (milliseconds % 1000) * 1000000L};
    while (nanosleep(&pause, &pause) != 0 && errno == EINTR) {
    }
}

bool host_file_exists(const char *name)
{
    return access(name, F_OK) == 0;
}
