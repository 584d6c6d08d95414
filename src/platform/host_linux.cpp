// Linux's own calls beneath the POSIX host: early write-back, read
// advice, extended attributes and the access list they hold. Built on
// Linux alone.
#include "platform/host_posix.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include <sys/xattr.h>

void host_start_writeback(FileHandle file, int64_t offset, int64_t size)
{
    sync_file_range(file, off_t(offset), off_t(size), SYNC_FILE_RANGE_WRITE);
}

void host_advise_sequential(FileHandle file)
{
    posix_fadvise(file, 0, 0, POSIX_FADV_SEQUENTIAL);
}

// Every extended attribute of `original`, the access list among them.
bool host_copy_extended_attributes(FileHandle original, FileHandle copy)
{
    char *names = scratch.attribute_names, *value = scratch.attribute_value;
    ssize_t length = flistxattr(original, names, sizeof scratch.attribute_names);
    if (length < 0)
        return errno == ENOTSUP || errno == ENOSYS;
    for (ssize_t at = 0; at < length;) {
        const char *name = names + at;
        at += ssize_t(strlen(name)) + 1;
        ssize_t size = fgetxattr(original, name, value, sizeof scratch.attribute_value);
        if (size < 0 || fsetxattr(copy, name, value, size_t(size), 0) != 0)
            return false;
    }
    return true;
}

// An access list shows as the attribute that holds it.
bool host_has_access_list(FileHandle file)
{
    return fgetxattr(file, "system.posix_acl_access", nullptr, 0) > 0;
}

namespace {

// The access list's attribute whole, however many entries it holds: its
// size is asked first, and asked again should the list grow between.
AccessListResult read_access_list(FileHandle file, std::vector<unsigned char> &acl)
{
    for (int attempt = 0; attempt < 8; attempt++) {
        ssize_t size = fgetxattr(file, "system.posix_acl_access", nullptr, 0);
        if (size < 0)
            return errno == ENODATA || errno == ENOTSUP || errno == ENOSYS ? ACCESS_LIST_NONE
                                                                            : ACCESS_LIST_UNREADABLE;
        acl.resize(size_t(size) + 1);
        size = fgetxattr(file, "system.posix_acl_access", acl.data(), acl.size());
        if (size >= 0) {
            acl.resize(size_t(size));
            return ACCESS_LIST_READ;
        }
        if (errno != ERANGE)
            return errno == ENODATA ? ACCESS_LIST_NONE : ACCESS_LIST_UNREADABLE;
    }
    return ACCESS_LIST_UNREADABLE;
}

} // namespace

AccessListResult host_access_list_writers(FileHandle file, std::vector<AccessWriter> &writers,
                                          bool &owning_group_writes)
{
    writers.clear();
    std::vector<unsigned char> acl;
    AccessListResult read = read_access_list(file, acl);
    if (read != ACCESS_LIST_READ)
        return read;
    // A version of 4 bytes, then entries of 8 bytes: tag, permissions (16
    // bits each) and the id; the mask bounds every entry but the owner's.
    ssize_t size = ssize_t(acl.size());
    if (size < 4 || (size - 4) % 8 != 0)
        return ACCESS_LIST_UNREADABLE;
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
        else if (tag == USER || tag == GROUP)
            writers.push_back(AccessWriter{tag == GROUP, id});
    }
    return ACCESS_LIST_READ;
}
