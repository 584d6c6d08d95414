// Linux's extras beneath the POSIX host: write leases, swapping two names
// and renaming without replacing (renameat2), early write-back, read
// advice and extended attributes. Elsewhere each has a POSIX fallback.
#include "platform/host.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <string>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#ifdef __linux__
#include <sys/sysmacros.h>
#include <sys/syscall.h>
#include <sys/xattr.h>
#endif

namespace {

#ifdef __linux__
const unsigned RENAME_NO_REPLACE = 1;   // RENAME_NOREPLACE
const unsigned RENAME_SWAP = 2;         // RENAME_EXCHANGE

// A lease break is signalled; the signal only has to be survived, for the
// run asks the lease itself whether it still stands.
extern "C" void note_lease_break(int) {}

void catch_lease_breaks()
{
    static bool caught = false;
    if (caught)
        return;
    caught = true;
    struct sigaction action = {};
    action.sa_handler = note_lease_break;
    action.sa_flags = SA_RESTART;
    sigemptyset(&action.sa_mask);
    sigaction(SIGIO, &action, nullptr);
}

int rename_with_flags(const char *from, const char *to, unsigned flags)
{
    return int(syscall(SYS_renameat2, AT_FDCWD, from, AT_FDCWD, to, flags));
}
#endif

} // namespace

// The kernel's table of locks and leases names each file as
// "major:minor:inode", the first two in hexadecimal.
bool host_leased_by_another(const char *name)
{
#ifdef __linux__
    struct stat st;
    if (stat(name, &st) != 0)
        return false;
    char file[64];
    snprintf(file, sizeof file, " %02x:%02x:%llu ", major(st.st_dev), minor(st.st_dev),
             (unsigned long long)st.st_ino);
    int fd = open("/proc/locks", O_RDONLY | O_CLOEXEC | O_NOCTTY);
    if (fd < 0)
        return false;
    std::string table;
    char block[4096];
    for (ssize_t got; (got = read(fd, block, sizeof block)) > 0 || (got < 0 && errno == EINTR);)
        if (got > 0)
            table.append(block, size_t(got));
    close(fd);
    for (size_t at = 0; at < table.size();) {
        size_t end = table.find('\n', at);
        std::string line = table.substr(at, end == std::string::npos ? std::string::npos : end - at);
        if (line.find(" LEASE ") != std::string::npos && line.find(file) != std::string::npos)
            return true;
        at = end == std::string::npos ? table.size() : end + 1;
    }
#else
    (void)name;
#endif
    return false;
}

LeaseResult host_take_lease(FileHandle file)
{
#ifdef __linux__
    catch_lease_breaks();
    if (fcntl(file, F_SETSIG, SIGIO) == 0 && fcntl(file, F_SETLEASE, F_WRLCK) == 0)
        return LEASE_TAKEN;
    if (errno == EAGAIN || errno == EBUSY)
        return LEASE_FILE_IN_USE;
    if (errno == EACCES || errno == EPERM)
        return LEASE_NOT_OWNER;
#else
    (void)file;
#endif
    return LEASE_UNSUPPORTED;
}

// A lease being broken reads as the lease it is to become.
bool host_lease_broken(FileHandle file)
{
#ifdef __linux__
    return fcntl(file, F_GETLEASE) != F_WRLCK;
#else
    (void)file;
    return false;
#endif
}

void host_drop_lease(FileHandle file)
{
#ifdef __linux__
    fcntl(file, F_SETLEASE, F_UNLCK);
#else
    (void)file;
#endif
}

// Without renameat2, a hard link refuses an existing name just as well;
// where there are no hard links, a look before the rename is the best
// that can be done.
bool host_rename_no_replace(const char *from, const char *to)
{
#ifdef __linux__
    if (rename_with_flags(from, to, RENAME_NO_REPLACE) == 0)
        return true;
    if (errno != EINVAL && errno != ENOSYS)
        return false;
#endif
    if (link(from, to) == 0) {
        unlink(from); // a name left over is removed as stale by the next run
        return true;
    }
    if (errno == EEXIST)
        return false;
    struct stat st;
    if (lstat(to, &st) == 0 || errno != ENOENT)
        return false;
    return rename(from, to) == 0;
}

ExchangeResult host_exchange(const char *a, const char *b)
{
#ifdef __linux__
    if (rename_with_flags(a, b, RENAME_SWAP) == 0)
        return EXCHANGED;
    if (errno != EINVAL && errno != ENOSYS)
        return EXCHANGE_FAILED;
#else
    (void)a;
    (void)b;
#endif
    return EXCHANGE_UNSUPPORTED;
}

void host_start_writeback(FileHandle file, int64_t offset, int64_t size)
{
#ifdef __linux__
    sync_file_range(file, off_t(offset), off_t(size), SYNC_FILE_RANGE_WRITE);
#else
    (void)file;
    (void)offset;
    (void)size;
#endif
}

void host_advise_sequential(FileHandle file)
{
#ifdef __linux__
    posix_fadvise(file, 0, 0, POSIX_FADV_SEQUENTIAL);
#else
    (void)file;
#endif
}

// Every extended attribute of `original`, the access list among them.
bool host_copy_extended_attributes(FileHandle original, FileHandle copy)
{
#ifdef __linux__
    static char names[64 * 1024], value[64 * 1024];
    ssize_t length = flistxattr(original, names, sizeof names);
    if (length < 0)
        return errno == ENOTSUP || errno == ENOSYS;
    for (ssize_t at = 0; at < length;) {
        const char *name = names + at;
        at += ssize_t(strlen(name)) + 1;
        ssize_t size = fgetxattr(original, name, value, sizeof value);
        if (size < 0 || fsetxattr(copy, name, value, size_t(size), 0) != 0)
            return false;
    }
#else
    (void)original;
    (void)copy;
#endif
    return true;
}

int host_access_list_writers(FileHandle file, AccessWriter writers[], int room, bool &owning_group_writes)
{
    int count = 0;
#ifdef __linux__
    unsigned char acl[4 + 8 * 64];
    ssize_t size = fgetxattr(file, "system.posix_acl_access", acl, sizeof acl);
    if (size < 4)
        return -1;
    // Entries of 8 bytes after a 4-byte version: tag, permissions (16 bits
    // each) and the id; the mask bounds every entry but the owner's.
    const unsigned USER = 0x02, GROUP_OBJECT = 0x04, GROUP = 0x08, MASK = 0x10, WRITE = 0x02;
    unsigned mask = WRITE;
    for (ssize_t at = 4; at + 8 <= size; at += 8)
        if ((acl[at] | acl[at + 1] << 8) == MASK)
            mask = acl[at + 2] | acl[at + 3] << 8;
    owning_group_writes = false;
    for (ssize_t at = 4; at + 8 <= size; at += 8) {
        unsigned tag = acl[at] | acl[at + 1] << 8, permissions = acl[at + 2] | acl[at + 3] << 8;
        unsigned id = unsigned(acl[at + 4] | acl[at + 5] << 8 | acl[at + 6] << 16 | unsigned(acl[at + 7]) << 24);
        if (!(permissions & mask & WRITE))
            continue;
        if (tag == GROUP_OBJECT)
            owning_group_writes = true;
        else if ((tag == USER || tag == GROUP) && count < room)
            writers[count++] = AccessWriter{tag == GROUP, id};
    }
#else
    (void)file;
    (void)writers;
    (void)room;
    (void)owning_group_writes;
    return -1;
#endif
    return count;
}
