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
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <string>
#include <strings.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

static_assert(sizeof(off_t) == 8, "file offsets must be 64-bit (_FILE_OFFSET_BITS=64)");
static_assert(sizeof(time_t) == 8, "the clock must be 64-bit (_TIME_BITS=64)");

namespace {

const off_t DENY_NONE_LOCK_OFFSET = off_t(1) << 62;
const char *TEMPORARY_SUFFIX = ".kv-new";   // beside the file it will become

volatile sig_atomic_t stop_signal = 0;

// The new users file while it is written under its temporary name.
struct Replacement {
    int file;
    std::string temporary;
    std::string target;                    // the file it replaces, links resolved
    off_t written;                         // bytes written to the file so far
};
Replacement replacement = {-1, "", "", 0};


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

// Every open by name goes through host_open_name: links as the link rule
// allows, FIFOs and devices refused before they are opened, never a block.
int open_retrying(const char *name, int flags, mode_t mode = 0)
{
    return host_open_name(name, flags, mode, FOLLOW_OWNED_LINKS);
}

bool same_inode(const struct stat &a, const struct stat &b)
{
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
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
    // Locked, and still the file of that name: no run replaced it between
    // the open and the lock.
    struct stat opened, named;
    if (take_lock(fd, type, 0, 0) != 0 || fstat(fd, &opened) != 0 || stat(name, &named) != 0 ||
        !same_inode(opened, named)) {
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

bool write_all(int fd, const char *bytes, size_t size)
{
    while (size > 0) {
        ssize_t put = write(fd, bytes, size);
        if (put < 0 && errno == EINTR)
            continue;
        if (put <= 0)
            return false;
        bytes += put;
        size -= size_t(put);
    }
    return true;
}

// The new users file is written in transfers of half a megabyte,
// gathered from the chunks, and each goes to the disk as soon as it is
// written, so that the sync at the commit has little left to wait for.
const size_t GATHER_SIZE = 512 * 1024;
char gathered[GATHER_SIZE];
size_t gathered_fill = 0;

bool write_to_replacement(const char *bytes, size_t size)
{
    if (!write_all(replacement.file, bytes, size))
        return false;
    sync_file_range(replacement.file, replacement.written, off_t(size), SYNC_FILE_RANGE_WRITE);
    replacement.written += off_t(size);
    return true;
}

bool write_gathered()
{
    bool written = gathered_fill == 0 || write_to_replacement(gathered, gathered_fill);
    gathered_fill = 0;
    return written;
}

// The first chunk goes straight to the disk, so that a full disk or a
// file that cannot be written shows at once; later ones are gathered.
bool gather(const char *bytes, size_t size)
{
    if (replacement.written == 0 && gathered_fill == 0)
        return write_to_replacement(bytes, size);
    if (gathered_fill + size > GATHER_SIZE && !write_gathered())
        return false;
    if (size > GATHER_SIZE)
        return write_to_replacement(bytes, size);
    memcpy(gathered + gathered_fill, bytes, size);
    gathered_fill += size;
    return true;
}

// rename() that fails instead of replacing an existing new_name.
int rename_no_replace(const char *old_name, const char *new_name)
{
#ifdef SYS_renameat2
    if (syscall(SYS_renameat2, AT_FDCWD, old_name, AT_FDCWD, new_name, 1 /* RENAME_NOREPLACE */) == 0)
        return 0;
    if (errno != EINVAL && errno != ENOSYS)
        return -1;
#endif
    struct stat st;
    if (lstat(new_name, &st) == 0) {
        errno = EEXIST;
        return -1;
    }
    return rename(old_name, new_name);
}

// The name that `name` finally leads to, through the links the link rule
// lets it follow; the name itself when it cannot be resolved.
std::string final_name(const char *name)
{
    NamePlace place;
    std::string directory;
    if (!host_find_place(name, FOLLOW_OWNED_LINKS, true, place))
        return std::string(name);
    bool found = host_path_of_place(place, directory);
    host_release_place(place);
    return found ? (directory == "/" ? "" : directory) + "/" + place.base : std::string(name);
}

std::string base_of(const std::string &path)
{
    size_t slash = path.find_last_of('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

void sync_directory(const std::string &directory)
{
    int fd = open_retrying(directory.c_str(), O_RDONLY | O_DIRECTORY);
    if (fd >= 0) {
        fsync(fd);
        close(fd);
    }
}

// Creates `name` exclusively, for this user only until it is given its
// final mode. A regular file already there can only be what an
// interrupted run left (the caller holds the file it belongs to): it is
// removed, once.
int create_temporary(const std::string &name)
{
    const char *path = name.c_str();
    for (int attempt = 0; attempt < 2; attempt++) {
        int fd = open_retrying(path, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW, 0600);
        if (fd >= 0 && remember_temporary(path))
            return fd;
        if (fd >= 0) {
            close(fd);
            unlink(path);
            return -1;
        }
        struct stat st;
        if (errno != EEXIST || lstat(path, &st) != 0 || !S_ISREG(st.st_mode) || unlink(path) != 0)
            return -1;
    }
    return -1;
}

// Gives `copy` the mode of `original` and, as far as this user may, its
// owner and group. False only when the mode cannot be set.
bool copy_owner_and_mode(int original, int copy)
{
    struct stat st;
    if (fstat(original, &st) != 0)
        return false;
    if (fchown(copy, st.st_uid, st.st_gid) != 0 && fchown(copy, uid_t(-1), st.st_gid) != 0) {
        // Neither owner nor group can be passed on: the new file stays this user's.
    }
    return fchmod(copy, st.st_mode & 07777) == 0;
}

// Writes a synced copy of `held` under a temporary name and renames it to
// `new_name`, which it never replaces. 0 on success.
int copy_under_new_name(int held, const char *new_name)
{
    std::string temporary = std::string(new_name) + TEMPORARY_SUFFIX;
    int out = create_temporary(temporary);
    if (out < 0)
        return -1;
    bool copied = copy_owner_and_mode(held, out);
    static char block[1 << 16];
    for (off_t at = 0; copied;) {
        ssize_t got = pread(held, block, sizeof block, at);
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0) {
            copied = got == 0;
            break;
        }
        copied = write_all(out, block, size_t(got));
        at += got;
    }
    copied = copied && fsync(out) == 0;
    copied = close(out) == 0 && copied;
    copied = copied && rename_no_replace(temporary.c_str(), new_name) == 0;
    if (!copied)
        unlink(temporary.c_str());
    forget_temporary(temporary.c_str());
    return copied ? 0 : -1;
}

extern "C" void note_stop_signal(int signal_number)
{
    stop_signal = signal_number;
}

} // namespace

int file_delete(const char *name)
{
    int fd = open_retrying(name, O_RDONLY | O_NOFOLLOW);
    if (fd < 0) {
        if (errno == ENOENT)
            return -1;
        return unlink(name);
    }
    // A second name of a file this run holds (left by an interrupted run)
    // can have no other locker: this run's own lock excludes them all.
    FileIdentity identity{};
    bool own = host_identity_of_file(fd, identity) && is_held_identity(identity);
    bool locked = !own && is_regular_file(fd) && locked_by_another(fd);
    int result = locked ? -1 : unlink(name);
    close(fd);
    return result;
}

bool file_is_same_entry(const char *name, const char *other)
{
    std::string real = final_name(name);
    struct stat target, entry, target_dir, entry_dir;
    if (stat(real.c_str(), &target) != 0 || lstat(other, &entry) != 0 ||
        stat(directory_of(real.c_str()).c_str(), &target_dir) != 0 ||
        stat(directory_of(other).c_str(), &entry_dir) != 0)
        return false;
    if (!same_inode(target, entry) || !same_inode(target_dir, entry_dir))
        return false;
    // One directory, one file: the same entry, unless the file has other
    // names there and the two spellings are not the same letters.
    return target.st_nlink == 1 || strcasecmp(base_of(real).c_str(), base_of(other).c_str()) == 0;
}

int file_add_name(FileHandle held, const char *name, const char *new_name)
{
    std::string real = final_name(name);
    int linked = fail_for_tests("link") ? (errno = EPERM, -1) : link(real.c_str(), new_name);
    if (linked != 0) {
        // No hard links here (or none for this user): a copy does the same.
        if (errno != EXDEV && errno != EPERM && errno != EOPNOTSUPP && errno != ENOSYS && errno != EMLINK)
            return -1;
        if (copy_under_new_name(held, new_name) != 0)
            return -1;
    }
    sync_directory(directory_of(new_name));
    return 0;
}

FileHandle file_create_replacement(FileHandle held, const char *name)
{
    if (fail_for_tests("create"))
        return NO_FILE;
    std::string target = final_name(name);
    std::string temporary = target + TEMPORARY_SUFFIX;
    int fd = create_temporary(temporary);
    if (fd < 0)
        return NO_FILE;
    if (take_lock(fd, F_WRLCK, 0, 0) != 0 || !copy_owner_and_mode(held, fd)) {
        close(fd);
        remove_temporary_files();
        return NO_FILE;
    }
    replacement = Replacement{fd, temporary, target, 0};
    gathered_fill = 0;
    remember_held(fd);
    return fd;
}

int file_commit_replacement(FileHandle held, FileHandle file)
{
    // Both stay open, and locked, until the new file has its name. A stop
    // asked for while the last bytes went to the disk still stops the run.
    if (file != replacement.file || !write_gathered() || fail_for_tests("sync") || fsync(file) != 0 ||
        stop_signal)
        return -1;
    if (rename(replacement.temporary.c_str(), replacement.target.c_str()) != 0)
        return -1;
    forget_temporary(replacement.temporary.c_str());
    sync_directory(directory_of(replacement.target.c_str()));
    file_close(file);
    file_close(held);
    return 0;
}

FileHandle file_open_read(const char *name, FileShare share)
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
        return NO_FILE;
    if (!is_regular_file(fd)) {
        close(fd);
        return NO_FILE;
    }
    posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL); // every pass reads it from start to end
    remember_held(fd);
    read_ahead_for(fd);
    return fd;
}

int host_seek(FileHandle file, int64_t offset)
{
    return lseek(file, off_t(offset), SEEK_SET) == off_t(offset) ? 0 : -1;
}

long host_read(FileHandle file, void *buffer, size_t size)
{
    ssize_t got;
    do {
        got = read(file, buffer, size);
    } while (got < 0 && errno == EINTR);
    return long(got);
}

long file_write(FileHandle file, const void *buffer, size_t size)
{
    if (is_held_file(file) && fail_for_tests("write")) {
        errno = ENOSPC;
        return -1;
    }
    const char *bytes = static_cast<const char *>(buffer);
    bool written = file == replacement.file ? gather(bytes, size) : write_all(file, bytes, size);
    return written ? long(size) : -1;
}

int64_t file_size(FileHandle file)
{
    struct stat st;
    return fstat(file, &st) == 0 ? int64_t(st.st_size) : -1;
}

// Whatever way a file is closed, its number may be given to the next file
// opened: nothing of this one may stay attached to it.
int host_close(FileHandle file)
{
    end_read_ahead(file);
    if (file == replacement.file) {
        replacement = Replacement{-1, "", "", 0};
        gathered_fill = 0;
    }
    return close(file);
}

bool host_identity_of_file(FileHandle file, FileIdentity &identity)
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

FileHandle host_open_text_input(const char *name, bool check_link)
{
    int fd = host_open_name(name, O_RDONLY, 0, check_link ? FOLLOW_OWNED_LINKS : FOLLOW_ANY_LINK);
    return fd < 0 ? NO_FILE : fd;
}

FileHandle host_open_text_output(const char *name)
{
    int fd = open_retrying(name, O_WRONLY | O_CREAT, 0666);
    if (fd < 0)
        return NO_FILE;
    FileIdentity identity{};
    if (!host_identity_of_file(fd, identity) || is_held_identity(identity) || ftruncate(fd, 0) != 0) {
        close(fd);
        return NO_FILE;
    }
    return fd;
}

void host_write_error_stream(const char *bytes, size_t size)
{
    write_all(STDERR_FILENO, bytes, size);
}

int host_remove(const char *name)
{
    return unlink(name);
}

void host_exit(int status)
{
    _exit(status);
}

bool file_slash_separates_directories()
{
    return true;
}

void proc_start()
{
    // A descriptor 0, 1 or 2 left closed would be given to the first file
    // opened, and the error stream would then write into it.
    for (int fd = 0; fd <= 2; fd++)
        if (fcntl(fd, F_GETFD) < 0 && errno == EBADF && open("/dev/null", O_RDWR) != fd)
            _exit(1);
    // Stop signals only set a flag, which the run looks at between steps;
    // without SA_RESTART they also end a blocking call.
    struct sigaction action = {};
    action.sa_handler = note_stop_signal;
    sigemptyset(&action.sa_mask);
    for (int signal_number : {SIGINT, SIGTERM, SIGHUP, SIGQUIT})
        sigaction(signal_number, &action, nullptr);
    // An error stream whose reader has gone, or a file size limit, must not
    // kill a run halfway: the write fails instead and the run stops cleanly.
    signal(SIGPIPE, SIG_IGN);
    signal(SIGXFSZ, SIG_IGN);
}

bool proc_stop_requested()
{
    return stop_signal != 0;
}

int64_t host_clock_seconds()
{
    return int64_t(time(nullptr));
}

bool host_local_time(int64_t seconds, struct tm &local)
{
    time_t when = time_t(seconds);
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

void out_print(const char *text)
{
    write_all(STDOUT_FILENO, text, strlen(text));
}

void out_error(const char *text)
{
    write_all(STDERR_FILENO, text, strlen(text));
}
