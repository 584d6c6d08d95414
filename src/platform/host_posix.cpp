// POSIX host: the primitives of binary files and of the in-place change
// of the levels, text file opens, the clock, signals and process exit;
// POSIX calls only (Linux's extras are in host_linux.cpp).
//
// Locks are open-file (OFD) fcntl locks, which the board's record locks
// see and which no close of another descriptor drops. Where a file system
// refuses them, /S does not run: classic fcntl locks vanish at any close of
// the file in the process, and flock locks are not seen by record locks.
#include "platform/host_posix.h"

#include <cerrno>
#include <csetjmp>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <string>
#include <strings.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

static_assert(sizeof(off_t) == 8, "file offsets must be 64-bit (_FILE_OFFSET_BITS=64)");
static_assert(sizeof(time_t) == 8, "the clock must be 64-bit (_TIME_BITS=64)");

namespace {

volatile sig_atomic_t stop_signal = 0;

// The window of the file whose pages host_write_in_place writes, shared
// with every other program that has the file open: a megabyte at a time,
// so that no more of the file than that is mapped at once.
const int64_t WINDOW_SIZE = 1 << 20;
struct MappedWindow {
    int fd = -1;
    char *pages = nullptr;
    int64_t start = 0, size = 0;
};
MappedWindow mapped;

void unmap_window()
{
    if (mapped.pages)
        munmap(mapped.pages, size_t(mapped.size));
    mapped = MappedWindow{};
}

// Maps the window of `fd` that holds the `size` bytes at `offset`, within
// the file as it now stands; false where it cannot be.
bool map_window(int fd, int64_t offset, int64_t size)
{
    if (mapped.fd == fd && mapped.pages && offset >= mapped.start && offset + size <= mapped.start + mapped.size)
        return true;
    unmap_window();
    struct stat st;
    int64_t start = offset - offset % WINDOW_SIZE;
    if (fstat(fd, &st) != 0 || offset < 0 || offset + size > int64_t(st.st_size) ||
        offset + size > start + WINDOW_SIZE)
        return false;
    int64_t length = int64_t(st.st_size) - start < WINDOW_SIZE ? int64_t(st.st_size) - start : WINDOW_SIZE;
    void *pages = mmap(nullptr, size_t(length), PROT_READ | PROT_WRITE, MAP_SHARED, fd, off_t(start));
    if (pages == MAP_FAILED)
        return false;
    mapped = MappedWindow{fd, static_cast<char *>(pages), start, length};
    return true;
}

// A store into a mapped page the system cannot give (the file was cut
// short beneath it, or its file system is full) raises SIGBUS: while a
// store is guarded the handler returns to the guard, at any other time
// the signal does what it always does.
sigjmp_buf store_fault;
volatile sig_atomic_t store_guarded = 0;

extern "C" void note_store_fault(int signal_number)
{
    if (store_guarded)
        siglongjmp(store_fault, 1);
    signal(signal_number, SIG_DFL);
    raise(signal_number);
}

void guard_stores()
{
    static bool installed = false;
    if (installed)
        return;
    struct sigaction action = {};
    action.sa_handler = note_store_fault;
    action.sa_flags = SA_NODEFER; // left by siglongjmp, the signal must not stay blocked
    sigemptyset(&action.sa_mask);
    installed = sigaction(SIGBUS, &action, nullptr) == 0;
}

// Copies the bytes into the mapped window; false when the store faulted.
bool guarded_store(char *to, const void *bytes, size_t size)
{
    guard_stores();
    if (sigsetjmp(store_fault, 0) != 0) {
        store_guarded = 0;
        return false;
    }
    store_guarded = 1;
    memcpy(to, bytes, size);
    store_guarded = 0;
    return true;
}

// The run lock this process holds, for host_run_lock_still_named.
int run_lock_fd = -1;

// True when `st` is a file the run lock may be: this user's own regular
// file with one link.
bool own_single_file(const struct stat &st)
{
    return S_ISREG(st.st_mode) && st.st_uid == geteuid() && st.st_nlink == 1;
}

// Takes an OFD lock without waiting: RANGE_BUSY when another holder
// conflicts, RANGE_UNSUPPORTED where the file system has none.
RangeLock take_lock(int fd, short type, off_t start, off_t length)
{
    struct flock lock = {};
    lock.l_type = type;
    lock.l_whence = SEEK_SET;
    lock.l_start = start;
    lock.l_len = length;
    if (fcntl(fd, F_OFD_SETLK, &lock) == 0)
        return RANGE_LOCKED;
    return errno == EAGAIN || errno == EACCES ? RANGE_BUSY : RANGE_UNSUPPORTED;
}

// Every open by name goes through host_open_name: links as the link rule
// allows, FIFOs and devices refused before they are opened, never a block.
int open_by_name(const char *name, int flags, mode_t mode = 0)
{
    return host_open_name(name, flags, mode, FOLLOW_OWNED_LINKS);
}

FileIdentity identity_of_stat(const struct stat &st)
{
    return FileIdentity{uint64_t(st.st_dev), uint64_t(st.st_ino)};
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

bool host_entry_facts(const char *name, bool follow, EntryFacts &facts)
{
    std::string real = follow ? host_final_name(name) : std::string(name);
    struct stat file, directory;
    if ((follow ? stat(real.c_str(), &file) : lstat(real.c_str(), &file)) != 0 ||
        stat(host_directory_of(real.c_str()).c_str(), &directory) != 0)
        return false;
    facts = EntryFacts{identity_of_stat(file), identity_of_stat(directory), uint64_t(file.st_nlink), base_of(real)};
    return true;
}

bool host_identity_of_file(FileHandle file, FileIdentity &identity)
{
    struct stat st;
    if (fstat(file, &st) != 0)
        return false;
    identity = identity_of_stat(st);
    return true;
}

bool host_identity_of_name(const char *name, FileIdentity &identity)
{
    struct stat st;
    if (stat(name, &st) != 0)
        return false;
    identity = identity_of_stat(st);
    return true;
}

FileHandle host_open_for_hold(const char *name)
{
    int fd = regular_only(open_by_name(name, O_RDWR));
    return fd < 0 ? NO_FILE : fd;
}

// Opened for reading by the same rule, and asked whether this user may
// write it (a read-only file system says no too).
HoldAccess host_look_at_hold(const char *name)
{
    int fd = regular_only(open_by_name(name, O_RDONLY));
    if (fd < 0)
        return HOLD_ACCESS_CANT_OPEN;
    close(fd);
    return faccessat(AT_FDCWD, name, W_OK, AT_EACCESS) == 0 ? HOLD_ACCESS_READY : HOLD_ACCESS_NOT_WRITABLE;
}

FileHandle host_open_entry(const char *name)
{
    int fd = regular_only(open_by_name(name, O_RDONLY | O_NOFOLLOW));
    return fd < 0 ? NO_FILE : fd;
}

FileHandle host_open_shared(const char *name)
{
    int fd = regular_only(open_by_name(name, O_RDONLY));
    if (fd < 0)
        return NO_FILE;
    host_advise_sequential(fd); // every pass reads it from start to end
    return fd;
}

FileHandle host_create_exclusive(const char *name)
{
    int fd = open_by_name(name, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW, 0600);
    if (fd < 0)
        return NO_FILE;
    FileIdentity identity{};
    if (host_identity_of_file(fd, identity))
        record_name_change_for_tests("create", std::to_string(identity.index).c_str(), name);
    return fd;
}

// The lock file is opened by the link rule, never through a final link,
// created this user's alone, and stays open, locked, until the program
// ends. Anything under its name that is not this user's own regular file
// with one link (a member's file or link, a second name of the users
// file) is removed first, so that the lock can reach no other file.
RunLockResult host_take_run_lock(const char *name)
{
    struct stat entry;
    if (lstat(name, &entry) == 0 && !own_single_file(entry) && !(host_lock_name_usable(name) && host_unlink(name)))
        return RUN_LOCK_REFUSED;
    int fd = regular_only(open_by_name(name, O_RDWR | O_CREAT | O_NOFOLLOW, 0600));
    struct stat opened;
    if (fd >= 0 && (fstat(fd, &opened) != 0 || !own_single_file(opened))) {
        close(fd);
        return RUN_LOCK_REFUSED;
    }
    if (fd < 0)
        return RUN_LOCK_BUSY;
    RangeLock lock = take_lock(fd, F_WRLCK, 0, 0);
    if (lock != RANGE_LOCKED) {
        close(fd);
        return lock == RANGE_BUSY ? RUN_LOCK_BUSY : RUN_LOCK_UNSUPPORTED;
    }
    remember_held(fd);
    run_lock_fd = fd;
    // Removed and made anew by another run meanwhile, it locks nothing.
    return host_run_lock_still_named(name) ? RUN_LOCK_TAKEN : RUN_LOCK_BUSY;
}

bool host_run_lock_still_named(const char *name)
{
    struct stat entry, held;
    return run_lock_fd >= 0 && lstat(name, &entry) == 0 && fstat(run_lock_fd, &held) == 0 &&
           entry.st_dev == held.st_dev && entry.st_ino == held.st_ino && own_single_file(held);
}

bool host_lock_name_usable(const char *name)
{
    struct stat entry;
    if (lstat(name, &entry) != 0)
        return errno == ENOENT;
    return own_single_file(entry) || (!S_ISDIR(entry.st_mode) && host_entry_removable(name));
}

bool host_run_lock_held(const char *name, bool &unsupported)
{
    unsupported = false;
    int fd = regular_only(open(name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (fd < 0)
        return false;
    bool held = false;
    struct flock probe = {};
    probe.l_type = F_WRLCK;
    probe.l_whence = SEEK_SET;
    if (fcntl(fd, F_OFD_GETLK, &probe) == 0)
        held = probe.l_type != F_UNLCK;
    else
        unsupported = true;
    close(fd);
    return held;
}

RangeLock host_lock_range(FileHandle file, int64_t start, int64_t length, bool shared)
{
    return take_lock(file, shared ? F_RDLCK : F_WRLCK, off_t(start), off_t(length));
}

void host_unlock_range(FileHandle file, int64_t start, int64_t length)
{
    take_lock(file, F_UNLCK, off_t(start), off_t(length));
}

EntryKind host_entry_kind(const char *name, FileIdentity &identity)
{
    struct stat st;
    if (lstat(name, &st) != 0)
        return errno == ENOENT ? ENTRY_NONE : ENTRY_OTHER;
    identity = identity_of_stat(st);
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

bool host_entry_private(const char *name)
{
    struct stat st;
    return lstat(name, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == geteuid() &&
           (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

bool host_entry_removable(const char *name)
{
    struct stat entry, directory;
    if (lstat(name, &entry) != 0)
        return errno == ENOENT;
    std::string place = host_directory_of(name);
    if (stat(place.c_str(), &directory) != 0 || faccessat(AT_FDCWD, place.c_str(), W_OK | X_OK, AT_EACCESS) != 0)
        return false;
    uid_t user = geteuid();
    return !(directory.st_mode & S_ISVTX) || user == 0 || entry.st_uid == user || directory.st_uid == user;
}

// Through the mapped window, which holds only what the file held when it
// was mapped; where the file cannot be mapped, written only while the
// file still holds the bytes.
InPlaceWrite host_write_in_place(FileHandle file, const void *bytes, int64_t size, int64_t offset)
{
    if (!map_window(file, offset, size)) {
        int64_t now = host_size(file);
        if (now < 0)
            return IN_PLACE_FAILED;
        if (offset < 0 || offset + size > now)
            return IN_PLACE_GONE;
        return host_write_at(file, bytes, size, offset) ? IN_PLACE_WRITTEN : IN_PLACE_FAILED;
    }
    record_file_change_for_tests("write", file, offset, bytes, size);
    if (guarded_store(mapped.pages + (offset - mapped.start), bytes, size_t(size)))
        return IN_PLACE_WRITTEN;
    unmap_window();
    return IN_PLACE_GONE;
}

bool host_write_at(FileHandle file, const void *bytes, int64_t size, int64_t offset)
{
    record_file_change_for_tests("write", file, offset, bytes, size);
    const char *at = static_cast<const char *>(bytes);
    while (size > 0) {
        ssize_t put = pwrite(file, at, size_t(size), off_t(offset));
        if (put < 0 && errno == EINTR)
            continue;
        if (put <= 0)
            return false;
        at += put;
        size -= put;
        offset += put;
    }
    return true;
}

// The group first (a change of group may clear the set-id bits), then
// the mode; without the group, the copy keeps the owner's bits alone.
void host_give_mode_and_group(FileHandle original, FileHandle copy)
{
    struct stat want, have;
    if (fstat(original, &want) != 0 || fstat(copy, &have) != 0)
        return;
    bool grouped = have.st_gid == want.st_gid || fchown(copy, uid_t(-1), want.st_gid) == 0;
    fchmod(copy, want.st_mode & (grouped ? 0777 : 0700));
    host_copy_extended_attributes(original, copy);
}

bool host_may_replace(const char *)
{
    return true;
}

bool host_open_files_replaceable()
{
    return true;
}

// Record locks here are advisory: they keep out only those who lock.
bool host_record_locks_mandatory()
{
    return false;
}

RangeRead host_read_range(FileHandle file, void *buffer, int64_t size, int64_t offset)
{
    return host_read_at(file, buffer, size, offset) == size ? RANGE_READ : RANGE_READ_FAILED;
}

bool host_read_past_locks(FileHandle file, void *buffer, int64_t size, int64_t offset)
{
    return host_read_at(file, buffer, size, offset) == size;
}

bool host_sync(FileHandle file)
{
    // Pages written through a window are the file's own: once it is
    // unmapped, the file's sync writes them with the rest.
    if (mapped.fd == file)
        unmap_window();
    int synced;
    do
        synced = fsync(file);
    while (synced != 0 && errno == EINTR);
    if (synced == 0)
        record_file_change_for_tests("sync", file, 0, nullptr, 0);
    return synced == 0;
}

bool host_sync_directory_of(const char *name)
{
    int fd = open_by_name(host_directory_of(name).c_str(), O_RDONLY | O_DIRECTORY);
    if (fd < 0)
        return false;
    bool synced = !fail_for_tests("dirsync") && fsync(fd) == 0;
    close(fd);
    if (synced)
        record_name_change_for_tests("dirsync", host_directory_of(name).c_str(), nullptr);
    return synced;
}

bool host_rename_replace(const char *from, const char *to)
{
    record_name_change_for_tests("rename", from, to);
    return rename(from, to) == 0;
}

bool host_unlink(const char *name)
{
    record_name_change_for_tests("unlink", name, nullptr);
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

FileHandle host_open_output(const char *name)
{
    int fd = open_by_name(name, O_WRONLY | O_CREAT, 0666);
    return fd < 0 ? NO_FILE : fd;
}

bool host_empty_file(FileHandle file)
{
    return ftruncate(file, 0) == 0;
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

// A name is its bytes here, whatever their encoding.
void file_names_in_utf8(bool) {}

const char *file_names_encoding()
{
    return "";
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

int64_t host_monotonic_ms()
{
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return int64_t(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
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

bool host_write_standard(bool to_error, const char *bytes, size_t size, int &error)
{
    bool written = write_all(to_error ? STDERR_FILENO : STDOUT_FILENO, bytes, size);
    error = written ? 0 : errno;
    return written;
}

const char *host_error_text(int error)
{
    return strerror(error);
}

// A terminal here takes what the locale says; no console shows code page
// 437 itself.
bool host_standard_shows_cp437(bool)
{
    return false;
}
