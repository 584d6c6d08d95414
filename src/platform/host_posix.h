// What the POSIX host's files share beneath host.h: names walked on
// directory descriptors (host_posix_open.cpp). Only host_posix*.cpp and
// host_linux.cpp include it; the POSIX host is Linux.
#pragma once

#include "platform/host.h"

#include <string>
#include <vector>

// The files a run reads, holds and writes are opened through
// host_open_name; a few read-only looks that follow no final link, and
// every rename and removal, use the name as given.

// Where a name leads: the directory that holds its last component, that
// component, and the component itself, or -1 when there is no such
// entry; both open only to be looked at (O_PATH).
struct NamePlace {
    int directory;
    int last;
    std::string base;
};

// Walks `name` from the current directory (from "/" when absolute), one
// component at a time. A symbolic link, in the directories of the name
// or (with `follow_last`) as its last component, is followed only as
// `links` allows, decided on the descriptor of the directory that holds
// it: FOLLOW_OWNED_LINKS follows a link of this user or of root in a
// directory that no other user can write, and no other. False, with errno
// set (ELOOP for a link that may not be followed), when the walk cannot
// reach the last component's directory; a missing last component is not
// a failure. host_release_place closes what the place holds.
bool host_find_place(const char *name, LinkRule links, bool follow_last, NamePlace &place);
void host_release_place(NamePlace &place);

// The absolute path of the place's directory, for messages.
bool host_path_of_place(const NamePlace &place, std::string &path);

// The directory part of `name`: "." when it has none, "/" for a name
// at the root (host_posix.cpp).
std::string host_directory_of(const char *name);

// open(2) for every file kv opens, on the place host_find_place finds
// (O_NOFOLLOW in `flags`: the last component is never followed). The type
// is decided before any open that could have an effect: an existing name
// is looked at first and must be a regular file, or a directory
// when `flags` has O_DIRECTORY, and is then opened through that very
// descriptor; with O_CREAT a missing name is created only as a new file
// (O_EXCL, O_NOFOLLOW). O_NOCTTY and O_CLOEXEC always; the open never
// blocks. Run as root (kv stayed root), it fails with EACCES (and
// file_open_refusal names the directory), rather than open or create
// a file when the directory that holds the name, or the one that holds
// what the name leads to, is another user's or group- or world-writable. The
// descriptor, or -1 with errno set (ENXIO: a device, FIFO or socket;
// EISDIR; ELOOP: a link it may not follow).
int host_open_name(const char *name, int flags, unsigned mode, LinkRule links);

// The users and groups that a file's access list lets write it, beyond
// its owner, the whole list however long, with `owning_group_writes` for
// the file's own group. ACCESS_LIST_NONE when the file has none, so that
// its mode alone decides; ACCESS_LIST_UNREADABLE when it has one that
// cannot be read, which the caller counts as writable by others.
struct AccessWriter {
    bool group;                  // a group's entry, else a user's
    unsigned id;
};
enum AccessListResult { ACCESS_LIST_READ, ACCESS_LIST_NONE, ACCESS_LIST_UNREADABLE };
AccessListResult host_access_list_writers(FileHandle file, std::vector<AccessWriter> &writers,
                                          bool &owning_group_writes);
