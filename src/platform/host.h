// The few host primitives that the host-neutral stream and message code of
// this folder is built on; each host implements them in its own file.
#pragma once

#include "platform/platform.h"

#include <ctime>
#include <string>

// A text stream: a binary file and its buffer.
struct TextStream {
    FileHandle file;
    bool writing;
    bool to_error_stream;        // the error stream itself, not a file
    bool at_end;                 // the end of the text has been met
    bool at_ctrl_z;              // ... at a Ctrl-Z, not at the file's end
    bool failed;                 // a read or a write failed
    char *buffer;                // own_buffer, or the caller's
    size_t size;
    size_t start;                // reading: next unread byte
    size_t fill;                 // bytes held in the buffer
    char own_buffer[4096];
};

// Opens an existing regular file read-only, with no sharing asked; with
// `check_link`, a symbolic link only as FOLLOW_OWNED_LINKS allows.
FileHandle host_open_text_input(const char *name, bool check_link);

// Opens a regular file for writing, created or emptied; refuses a held or
// guarded file, and a symbolic link that the link rule does not allow.
FileHandle host_open_text_output(const char *name);

// True where the error stream, in the host's text mode, ends its lines
// with CR LF; false where a line ends with LF alone.
extern const bool HOST_ERROR_STREAM_CRLF;

// ---- POSIX host only: names walked on directory descriptors
// (host_posix_open.cpp). Every file the POSIX host opens by name is opened
// through host_open_name; renames, links and removals of a name found by
// host_find_place are made relative to place.directory.

// Where a name leads: the directory (open O_PATH) that holds its last
// component, that component, and the component itself open O_PATH, or -1
// when there is no such entry.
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

// open(2) for every file kv opens, on the place host_find_place finds
// (O_NOFOLLOW in `flags`: the last component is never followed). The type
// is decided before any open that could have an effect: an existing name
// is looked at first (O_PATH) and must be a regular file, or a directory
// when `flags` has O_DIRECTORY, and is then opened through that very
// descriptor; with O_CREAT a missing name is created only as a new file
// (O_EXCL, O_NOFOLLOW). O_NOCTTY and O_CLOEXEC always; the open never
// blocks. Run as root (kv stayed root), it stops the program with status
// 1 and a message naming the directory, rather than open or create a
// file when the directory that holds the name, or the one that holds what
// the name leads to, is another user's or group- or world-writable. The
// descriptor, or -1 with errno set (ENXIO: a device, FIFO or socket;
// EISDIR; ELOOP: a link it may not follow).
int host_open_name(const char *name, int flags, unsigned mode, LinkRule links);

// Writes the bytes to the error stream, unbuffered.
void host_write_error_stream(const char *bytes, size_t size);

// Ends the process with the status.
[[noreturn]] void host_exit(int status);

int host_close(FileHandle file);
int host_seek(FileHandle file, int64_t offset);               // 0 or -1
long host_read(FileHandle file, void *buffer, size_t size);  // bytes, 0 at end, -1

// Serves the reads of `file` (the users file) from large blocks read
// ahead (read_ahead.cpp); closing the file ends it.
void read_ahead_for(FileHandle file);
void end_read_ahead(FileHandle file);

// Text output gathered into large writes (gathered_output.cpp): a writing
// stream hands each flush of its buffer to gathered_write, and its close
// calls gathered_finish, which writes out the rest. One file at a time;
// false when a write of the file's bytes failed.
bool gathered_write(FileHandle file, const char *bytes, size_t size);
bool gathered_finish(FileHandle file);

// Which file on disk an open file or a name is: the same identity means
// the same file, whatever names lead to it.
struct FileIdentity {
    uint64_t device;
    uint64_t index;
};
bool host_identity_of_file(FileHandle file, FileIdentity &identity);
bool host_identity_of_name(const char *name, FileIdentity &identity);

// The files the run holds (held_files.cpp): hosts record each file opened
// through file_open_read or file_create_replacement.
void remember_held(FileHandle file);
bool is_held_file(FileHandle file);
bool is_held_identity(const FileIdentity &identity);
void close_held_files();

// Files under temporary names that the program's end removes unless they
// were given their final name first (held_files.cpp). False when the list
// is full or the name longer than a path can be: the caller then must not
// keep the file.
bool remember_temporary(const char *name);
void forget_temporary(const char *name);
void remove_temporary_files();
int host_remove(const char *name);

// Seconds since the epoch, and their local calendar time.
int64_t host_clock_seconds();
bool host_local_time(int64_t seconds, struct tm &local);

void host_sleep_ms(long milliseconds);
bool host_file_exists(const char *name);

// Test points (test_points.cpp), compiled only into the test build of kv
// (KV_TEST_HOOKS: kv-test, the suite, the fuzzers). In kv as installed
// they do nothing and cost nothing, and it reads none of their settings.
#ifdef KV_TEST_HOOKS

// Before the first read of a file opened through file_open_read, waits
// until the file named by KV_TEST_HOLD_UNTIL exists: tests use it to hold
// a run in the middle while another starts.
void hold_first_read_for_tests();

// True when KV_TEST_FAIL asks this call of `op` (read, write, create,
// sync, link, drop) to fail; reads and writes count only on the files
// the run holds (the users file, its backup and the new users file).
bool fail_for_tests(const char *op);

// True, with the second in `seconds`, when KV_TEST_CLOCK pins the clock.
bool pinned_clock_for_tests(int64_t &seconds);

#else

inline void hold_first_read_for_tests() {}
inline bool fail_for_tests(const char *) { return false; }
inline bool pinned_clock_for_tests(int64_t &) { return false; }

#endif
