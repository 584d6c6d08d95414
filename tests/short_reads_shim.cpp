// Loaded into kv with LD_PRELOAD by a test: every read of a regular file
// delivers at most KV_SHORT_READ bytes, and every write or in-kernel copy
// into one takes at most KV_SHORT_WRITE, as network and FUSE file systems
// may, so that the test sees whether kv takes a short read for the end or
// a short write for a whole one.
#include <cstdlib>
#include <dlfcn.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

namespace {

size_t cut(int fd, size_t count, const char *name = "KV_SHORT_READ")
{
    const char *setting = getenv(name);
    size_t limit = setting ? size_t(strtoul(setting, nullptr, 10)) : 0;
    struct stat st;
    if (limit > 0 && count > limit && fstat(fd, &st) == 0 && S_ISREG(st.st_mode))
        return limit;
    return count;
}

template <typename Call> Call next(const char *name)
{
    return reinterpret_cast<Call>(dlsym(RTLD_NEXT, name));
}

} // namespace

extern "C" {

ssize_t read(int fd, void *buffer, size_t count)
{
    static auto real = next<ssize_t (*)(int, void *, size_t)>("read");
    return real(fd, buffer, cut(fd, count));
}

ssize_t __read_chk(int fd, void *buffer, size_t count, size_t)
{
    return read(fd, buffer, count);
}

ssize_t pread(int fd, void *buffer, size_t count, off_t offset)
{
    static auto real = next<ssize_t (*)(int, void *, size_t, off_t)>("pread");
    return real(fd, buffer, cut(fd, count), offset);
}

ssize_t pread64(int fd, void *buffer, size_t count, off_t offset)
{
    return pread(fd, buffer, count, offset);
}

ssize_t write(int fd, const void *buffer, size_t count)
{
    static auto real = next<ssize_t (*)(int, const void *, size_t)>("write");
    return real(fd, buffer, cut(fd, count, "KV_SHORT_WRITE"));
}

ssize_t pwrite(int fd, const void *buffer, size_t count, off_t offset)
{
    static auto real = next<ssize_t (*)(int, const void *, size_t, off_t)>("pwrite");
    return real(fd, buffer, cut(fd, count, "KV_SHORT_WRITE"), offset);
}

ssize_t pwrite64(int fd, const void *buffer, size_t count, off_t offset)
{
    return pwrite(fd, buffer, count, offset);
}

ssize_t copy_file_range(int in, off_t *in_offset, int out, off_t *out_offset, size_t count, unsigned flags)
{
    static auto real = next<ssize_t (*)(int, off_t *, int, off_t *, size_t, unsigned)>("copy_file_range");
    return real(in, in_offset, out, out_offset, cut(out, count, "KV_SHORT_WRITE"), flags);
}

ssize_t __pread_chk(int fd, void *buffer, size_t count, off_t offset, size_t)
{
    return pread(fd, buffer, count, offset);
}

ssize_t __pread64_chk(int fd, void *buffer, size_t count, off_t offset, size_t)
{
    return pread(fd, buffer, count, offset);
}
}
