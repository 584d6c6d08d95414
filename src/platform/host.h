// What the files of this folder share beneath platform.h: the primitives
// each host gives in its own files (host_posix*, host_linux, host_windows*)
// and the host-neutral pieces built on them: held files and whole reads,
// gathered output, the replacement's primitives and the test points.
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
    bool gather_failed;          // a write of its gathered bytes failed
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
// through host_open_name; the replacement's renames, links and removals
// are made by name, on the path host_final_name found with host_find_place.

// Where a name leads: the directory that holds its last component, that
// component, and the component itself, or -1 when there is no such
// entry; both open only to be looked at (O_PATH on Linux).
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
int host_seek(FileHandle file, int64_t offset);                    // 0 or -1
int64_t host_size(FileHandle file);                                 // bytes, or -1
// One read of up to `size` bytes, at `offset`, or at the file's position
// when `offset` is -1: the count it delivered (0 at the end), -1 on failure.
int64_t host_read_some(FileHandle file, void *buffer, int64_t size, int64_t offset);
// Whole reads on every host (binary_files.cpp), from host_read_some:
// until `size` bytes are in or the file ends; the count, -1 on failure.
int64_t host_read(FileHandle file, void *buffer, int64_t size);
// ... the same at `offset`.
int64_t host_read_at(FileHandle file, void *buffer, int64_t size, int64_t offset);
bool host_write_all(FileHandle file, const void *bytes, int64_t size);

// Text output gathered into large writes (gathered_output.cpp): a writing
// stream hands each flush of its buffer to gathered_write, and its close
// calls gathered_finish, which writes out the rest. One stream's bytes at
// a time: another stream's writes out what the first had gathered. False
// when a write of the stream's bytes failed.
bool gathered_write(TextStream *stream, const char *bytes, size_t size);
bool gathered_finish(TextStream *stream);

// Which file on disk an open file or a name is: the same identity means
// the same file, whatever names lead to it.
struct FileIdentity {
    uint64_t device;
    uint64_t index;
};
bool host_identity_of_file(FileHandle file, FileIdentity &identity);
bool host_identity_of_name(const char *name, FileIdentity &identity);
bool same_identity(const FileIdentity &a, const FileIdentity &b);

// The files the run holds (binary_files.cpp): recorded when opened
// through file_open_read or the replacement. False when the table is full
// (or the file has no identity), with nothing recorded.
bool remember_held(FileHandle file);
bool is_held_identity(const FileIdentity &identity);
// Removes what a replacement that did not commit left, first, then
// closes every held file.
void close_held_files();

// Removes what a replacement that did not commit left (replacement.cpp),
// and only what is still its own.
void remove_temporary_files();

// ---- Primitives of the replacement of the users file (replacement.cpp) ----

// Opens an existing regular file once, read-write where allowed, else
// read-only (`writable` tells which); never blocks on a FIFO or a lease.
FileHandle host_open_for_hold(const char *name, bool &writable);
// Opens an existing entry read-only without following a final link and
// without blocking; NO_FILE when it is not a regular file.
FileHandle host_open_entry(const char *name);
// Opens an existing regular file read-only, shared, with a read lock on
// one byte far past any record that a whole-file write lock excludes.
FileHandle host_open_shared(const char *name);
// Creates `name` exclusively for read and write, this user's alone.
FileHandle host_create_exclusive(const char *name);

// A write lease: no other process may have the file open while it lasts,
// and any later open breaks it.
enum LeaseResult {
    LEASE_TAKEN,
    LEASE_FILE_IN_USE,           // another process has the file open
    LEASE_NOT_OWNER,             // the file is another account's
    LEASE_UNSUPPORTED            // no leases on this host or file system
};
LeaseResult host_take_lease(FileHandle file);
bool host_lease_broken(FileHandle file);      // another process opened it
void host_drop_lease(FileHandle file);
// A whole-file lock that excludes other lockers (a write lock; a read
// lock on a read-only file). False when another holder conflicts.
bool host_lock_whole_file(FileHandle file, bool writable);
bool host_locked_by_another(FileHandle file);

// What a name is, without following a final link.
enum EntryKind { ENTRY_NONE, ENTRY_REGULAR, ENTRY_LINK, ENTRY_OTHER };
EntryKind host_entry_kind(const char *name, FileIdentity &identity);

// True when the entry `name` (a final link not followed) belongs to this
// process's user or to the owner of `file`: what a run of kv itself can
// have left under a temporary name of that file.
bool host_entry_owned_as(const char *name, FileHandle file);

// A hard link. LINK_UNSUPPORTED where the file system or this user has
// none for the file: a copy then does the same.
enum LinkResult { LINK_MADE, LINK_UNSUPPORTED, LINK_FAILED };
LinkResult host_link(const char *existing, const char *new_name);

// Gives `copy` the owner, group, mode, access list and other extended
// attributes of `original`.
enum CopyResult { COPY_DONE, COPY_OWNER_REFUSED, COPY_FAILED };
CopyResult host_copy_attributes(FileHandle original, FileHandle copy);

// True when another process holds a lease on the file `name` leads to:
// opening it would break that lease, so kv does not.
bool host_leased_by_another(const char *name);

// Turns at the directory of `name` for a look in the table of leases
// and the open that follows it: shared for those that only look (a /T or
// /U run, kvcheck), exclusive for a /S run from its open to its lease, so
// that no look falls between the two and its open breaks the new lease.
// Waits two seconds at most, then goes on without; -1 when there is no
// turn to give back.
int host_take_turn_at_directory_of(const char *name, bool exclusive);
void host_end_turn(int turn);

// Tells the host that the file will be read from start to end.
void host_advise_sequential(FileHandle file);

// Linux's extra: extended attributes (the access list among them); true
// where a host or file system has none.
bool host_copy_extended_attributes(FileHandle original, FileHandle copy);

bool host_sync(FileHandle file);
bool host_sync_directory_of(const char *name);
void host_start_writeback(FileHandle file, int64_t offset, int64_t size);
bool host_rename_no_replace(const char *from, const char *to);
bool host_rename_replace(const char *from, const char *to);
// Swaps two names in one step. EXCHANGE_UNSUPPORTED where the host or
// the file system cannot.
enum ExchangeResult { EXCHANGED, EXCHANGE_UNSUPPORTED, EXCHANGE_FAILED };
ExchangeResult host_exchange(const char *a, const char *b);
// Puts `replacement` in the place of `target`, which keeps its previous
// file under `backup`, in one call; false where the host has no such call.
bool host_replace_with_backup(const char *target, const char *replacement, const char *backup);
bool host_has_replace_with_backup();
bool host_unlink(const char *name);
// The name that `name` finally leads to, through any symbolic links.
std::string host_final_name(const char *name);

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

// True when KV_TEST_FAIL asks this call of `op` to fail: read (a read of
// a binary file), write, create and sync (of the new users file),
// dirsync (a directory's sync), link (the backup's link) and drop (the
// change from root to the board's account).
bool fail_for_tests(const char *op);

// True, with the second in `seconds`, when KV_TEST_CLOCK pins the clock.
bool pinned_clock_for_tests(int64_t &seconds);

#else

inline void hold_first_read_for_tests() {}
inline bool fail_for_tests(const char *) { return false; }
inline bool pinned_clock_for_tests(int64_t &) { return false; }

#endif
