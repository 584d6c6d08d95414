// Loaded into kv with LD_PRELOAD by a test: every read of a regular file
// delivers at most KV_SHORT_READ bytes, as network and FUSE file systems
// may, so that the test sees whether kv takes a short read for the end.
#include <cstdlib>
#include <dlfcn.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

namespace {

size_t cut(int fd, size_t count)
{
    const char *setting = getenv("KV_SHORT_READ");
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

ssize_t __pread_chk(int fd, void *buffer, size_t count, off_t offset, size_t)
{
    return pread(fd, buffer, count, offset);
}

ssize_t __pread64_chk(int fd, void *buffer, size_t count, off_t offset, size_t)
{
    return pread(fd, buffer, count, offset);
}
}
