// POSIX host: the primitives of binary files and of the replacement of
// the users file, text file opens, the clock, signals and process exit;
// POSIX calls only, and flock where there are no OFD locks (Linux's
// extras are in host_linux.cpp).
//
// Sharing modes are advisory locks that other lock-aware programs see:
// the held users file has a write lock on the whole file, a deny-none
// reader a read lock on one byte far past any record, which a whole-file
// write lock excludes and a board's record locks do not touch.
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
#include <unistd.h>

static_assert(sizeof(off_t) == 8, "file offsets must be 64-bit (_FILE_OFFSET_BITS=64)");
static_assert(sizeof(time_t) == 8, "the clock must be 64-bit (_TIME_BITS=64)");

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

// Every open by name goes through host_open_name: links as the link rule
// allows, FIFOs and devices refused before they are opened, never a block.
int open_by_name(const char *name, int flags, mode_t mode = 0)
{
    return host_open_name(name, flags, mode, FOLLOW_OWNED_LINKS);
}

bool same_inode(const struct stat &a, const struct stat &b)
{
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

bool is_regular_file(int fd)
{
    struct stat st;
    return fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
}

// Keeps only a regular file open.
int regular_only(int fd)
{
    if (fd >= 0 && !is_regular_file(fd)) {
        close(fd);
        return -1;
    }
    return fd;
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

std::string base_of(const std::string &path)
{
    size_t slash = path.find_last_of('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

extern "C" void note_stop_signal(int signal_number)
{
    stop_signal = signal_number;
}

} // namespace

std::string host_directory_of(const char *name)
{
    std::string path(name);
    size_t slash = path.find_last_of('/');
    if (slash == std::string::npos)
        return ".";
    if (slash == 0)
        return "/";
    return path.substr(0, slash);
}

bool file_is_same_entry(const char *name, const char *other)
{
    std::string real = host_final_name(name);
    struct stat target, entry, target_dir, entry_dir;
    if (stat(real.c_str(), &target) != 0 || lstat(other, &entry) != 0 ||
        stat(host_directory_of(real.c_str()).c_str(), &target_dir) != 0 ||
        stat(host_directory_of(other).c_str(), &entry_dir) != 0)
        return false;
    if (!same_inode(target, entry) || !same_inode(target_dir, entry_dir))
        return false;
    // One directory, one file: the same entry, unless the file has other
    // names there and the two spellings are not the same letters.
    return target.st_nlink == 1 || strcasecmp(base_of(real).c_str(), base_of(other).c_str()) == 0;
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

int host_take_turn_at_directory_of(const char *name, bool exclusive)
{
    int fd = open_by_name(host_directory_of(name).c_str(), O_RDONLY | O_DIRECTORY);
    for (int waited = 0; fd >= 0 && flock(fd, (exclusive ? LOCK_EX : LOCK_SH) | LOCK_NB) != 0; waited++) {
        if (waited == 2000) {
            close(fd);
            return -1;
        }
        host_sleep_ms(1);
    }
    return fd;
}

void host_end_turn(int turn)
{
    if (turn >= 0)
        close(turn);
}

// Neither open ever breaks another process's lease (another /S run's):
// the file is then as good as open already.
FileHandle host_open_for_hold(const char *name, bool &writable)
{
    writable = true;
    if (host_leased_by_another(name))
        return NO_FILE;
    int fd = open_by_name(name, O_RDWR);
    if (fd < 0 && (errno == EACCES || errno == EROFS || errno == EPERM)) {
        writable = false;
        fd = open_by_name(name, O_RDONLY);
    }
    fd = regular_only(fd);
    return fd < 0 ? NO_FILE : fd;
}

FileHandle host_open_entry(const char *name)
{
    int fd = regular_only(open_by_name(name, O_RDONLY | O_NOFOLLOW));
    return fd < 0 ? NO_FILE : fd;
}

FileHandle host_open_shared(const char *name)
{
    int turn = host_take_turn_at_directory_of(name, false);
    int fd = host_leased_by_another(name) ? -1 : regular_only(open_by_name(name, O_RDONLY));
    host_end_turn(turn);
    if (fd >= 0 && take_lock(fd, F_RDLCK, DENY_NONE_LOCK_OFFSET, 1) != 0) {
        close(fd);
        fd = -1;
    }
    if (fd < 0)
        return NO_FILE;
    host_advise_sequential(fd); // every pass reads it from start to end
    return fd;
}

FileHandle host_create_exclusive(const char *name)
{
    int fd = open_by_name(name, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW, 0600);
    return fd < 0 ? NO_FILE : fd;
}

bool host_lock_whole_file(FileHandle file, bool writable)
{
    return take_lock(file, writable ? F_WRLCK : F_RDLCK, 0, 0) == 0;
}

// Where the kernel has OFD locks, one question sees every record lock;
// elsewhere a board's record locks and another kv's whole-file lock are
// asked apart.
bool host_locked_by_another(FileHandle file)
{
    struct flock probe = {};
    probe.l_type = F_WRLCK;
    probe.l_whence = SEEK_SET;
#ifdef F_OFD_GETLK
    if (fcntl(file, F_OFD_GETLK, &probe) == 0)
        return probe.l_type != F_UNLCK;
    probe.l_type = F_WRLCK;
#endif
    if (fcntl(file, F_GETLK, &probe) == 0 && probe.l_type != F_UNLCK)
        return true;
    if (flock(file, LOCK_EX | LOCK_NB) != 0)
        return true;
    flock(file, LOCK_UN);
    return false;
}

EntryKind host_entry_kind(const char *name, FileIdentity &identity)
{
    struct stat st;
    if (lstat(name, &st) != 0)
        return errno == ENOENT ? ENTRY_NONE : ENTRY_OTHER;
    identity = FileIdentity{uint64_t(st.st_dev), uint64_t(st.st_ino)};
    if (S_ISLNK(st.st_mode))
        return ENTRY_LINK;
    return S_ISREG(st.st_mode) ? ENTRY_REGULAR : ENTRY_OTHER;
}

bool host_entry_owned_as(const char *name, FileHandle file)
{
    struct stat entry, owner;
    return lstat(name, &entry) == 0 && fstat(file, &owner) == 0 &&
           (entry.st_uid == owner.st_uid || entry.st_uid == geteuid());
}

LinkResult host_link(const char *existing, const char *new_name)
{
    if (link(existing, new_name) == 0)
        return LINK_MADE;
    // No hard links here (or none for this user): a copy does the same.
    if (errno == EXDEV || errno == EPERM || errno == EOPNOTSUPP || errno == ENOSYS || errno == EMLINK)
        return LINK_UNSUPPORTED;
    return LINK_FAILED;
}

// The owner and group first (a change of owner may clear the set-id
// bits), then the mode, then the extended attributes, the access list
// among them. A new file that cannot have the users file's owner and
// group would change who may write the board's file.
CopyResult host_copy_attributes(FileHandle original, FileHandle copy)
{
    struct stat want, have;
    if (fstat(original, &want) != 0 || fstat(copy, &have) != 0)
        return COPY_FAILED;
    if ((have.st_uid != want.st_uid || have.st_gid != want.st_gid) &&
        fchown(copy, want.st_uid, want.st_gid) != 0)
        return COPY_OWNER_REFUSED;
    if (fchmod(copy, want.st_mode & 07777) != 0 || !host_copy_extended_attributes(original, copy))
        return COPY_FAILED;
    return COPY_DONE;
}

bool host_sync(FileHandle file)
{
    return fsync(file) == 0;
}

bool host_sync_directory_of(const char *name)
{
    int fd = open_by_name(host_directory_of(name).c_str(), O_RDONLY | O_DIRECTORY);
    if (fd < 0)
        return false;
    bool synced = !fail_for_tests("dirsync") && fsync(fd) == 0;
    close(fd);
    return synced;
}

bool host_rename_replace(const char *from, const char *to)
{
    return rename(from, to) == 0;
}

bool host_replace_with_backup(const char *, const char *, const char *)
{
    return false;
}

bool host_has_replace_with_backup()
{
    return false;
}

bool host_unlink(const char *name)
{
    return unlink(name) == 0;
}

// Through the links the link rule lets it follow; the name itself when
// it cannot be resolved.
std::string host_final_name(const char *name)
{
    NamePlace place;
    std::string directory;
    if (!host_find_place(name, FOLLOW_OWNED_LINKS, true, place))
        return std::string(name);
    bool found = host_path_of_place(place, directory);
    host_release_place(place);
    return found ? (directory == "/" ? "" : directory) + "/" + place.base : std::string(name);
}

int host_close(FileHandle file)
{
    return close(file);
}

int host_seek(FileHandle file, int64_t offset)
{
    return lseek(file, off_t(offset), SEEK_SET) == off_t(offset) ? 0 : -1;
}

int64_t host_size(FileHandle file)
{
    struct stat st;
    return fstat(file, &st) == 0 ? int64_t(st.st_size) : -1;
}

int64_t host_read_some(FileHandle file, void *buffer, int64_t size, int64_t offset)
{
    ssize_t got;
    do
        got = offset < 0 ? read(file, buffer, size_t(size)) : pread(file, buffer, size_t(size), off_t(offset));
    while (got < 0 && errno == EINTR);
    return got;
}

bool host_write_all(FileHandle file, const void *bytes, int64_t size)
{
    return write_all(file, static_cast<const char *>(bytes), size_t(size));
}

FileHandle host_open_text_input(const char *name, bool check_link)
{
    int fd = host_open_name(name, O_RDONLY, 0, check_link ? FOLLOW_OWNED_LINKS : FOLLOW_ANY_LINK);
    return fd < 0 ? NO_FILE : fd;
}

FileHandle host_open_text_output(const char *name)
{
    FileIdentity identity{};
    // A held file is refused before it is opened: the open would break
    // the run's own lease.
    if (host_identity_of_name(name, identity) && is_held_identity(identity))
        return NO_FILE;
    int fd = open_by_name(name, O_WRONLY | O_CREAT, 0666);
    if (fd < 0)
        return NO_FILE;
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

void host_exit(int status)
{
    _exit(status);
}

bool file_slash_separates_directories()
{
    return true;
}

const char *file_directory_separators()
{
    return "/";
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
