// Linux's extras beneath the POSIX host: copies inside the kernel
// (copy_file_range), early write-back, read advice and extended
// attributes. Elsewhere each
// has a POSIX fallback.
#include "platform/host.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <vector>
#include <sys/stat.h>
#include <unistd.h>

#ifdef __linux__
#include <sys/xattr.h>
#endif

// A copy that copy_file_range cannot make (another file system, an old
// kernel) goes on through the buffer from where it stopped; a short copy
// is continued.
bool host_copy_range(FileHandle from, FileHandle to, int64_t offset, int64_t size)
{
#ifdef KV_TEST_HOOKS
    // What the kernel copies is logged as the write it amounts to.
    std::vector<char> logged(size_t(size > 0 ? size : 0));
    if (size > 0 && host_read_at(from, logged.data(), size, offset) == size)
        record_file_change_for_tests("write", to, offset, logged.data(), size);
#endif
#ifdef __linux__
    static bool in_kernel = true;
    while (in_kernel && size > 0) {
        loff_t in = loff_t(offset), out = loff_t(offset);
        ssize_t copied = copy_file_range(from, &in, to, &out, size_t(size), 0);
        if (copied < 0 && errno == EINTR)
            continue;
        if (copied < 0 && (errno == EXDEV || errno == EINVAL || errno == ENOSYS || errno == EOPNOTSUPP ||
                           errno == EBADF || errno == ETXTBSY))
            in_kernel = false;
        else if (copied <= 0)
            return false;
        else {
            offset += copied;
            size -= copied;
        }
    }
#endif
    return host_copy_through_buffer(from, to, offset, size);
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
