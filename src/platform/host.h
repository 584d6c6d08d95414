// The host's lower primitives: what each host gives in its own files
// (host_posix*, host_linux, host_windows*) and the host-neutral pieces
// built on them: held files and whole reads, gathered output, the test
// points. The files of this folder share it, and the commit (commit/) and
// the reports written whole (output/) build on it.
#pragma once

#include "platform/platform.h"

#include <ctime>
#include <string>
#include <vector>

// Which file on disk an open file or a name is: the same identity means
// the same file, whatever names lead to it.
struct FileIdentity {
    uint64_t device;
    uint64_t index;
};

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
    bool (*finish)(FileHandle file, bool whole); // a writing stream's close
    char own_buffer[4096];
};

// Opens an existing regular file read-only, with no sharing asked; with
// `check_link`, a symbolic link only as FOLLOW_OWNED_LINKS allows.
FileHandle host_open_text_input(const char *name, bool check_link);

// Who besides this process's user and root can change the open `file`,
// or a symbolic link on the way to it from `name` (text_others_can_change).
bool host_others_can_change(FileHandle file, const char *name, char who[256]);

// Opens a regular file for writing, created when missing and otherwise
// kept as it is; refuses a symbolic link that the link rule does not allow.
FileHandle host_open_output(const char *name);
// Empties a file open for writing, its position at the start.
bool host_empty_file(FileHandle file);

// True where the error stream, in the host's text mode, ends its lines
// with CR LF; false where a line ends with LF alone.
extern const bool HOST_ERROR_STREAM_CRLF;

// Writes the bytes to the error stream, unbuffered.
void host_write_error_stream(const char *bytes, size_t size);

// Writes the bytes to standard output, or to standard error, with the
// host's own line ends; false, with the host's error code, when a write
// failed.
bool host_write_standard(bool to_error, const char *bytes, size_t size, int &error);
// The host's text for an error code of host_write_standard.
const char *host_error_text(int error);
// True when standard output (or standard error) is a console that shows
// code page 437 itself, so that its letters 0x80 to 0x9F may go out as
// they are; false for a file, a pipe, and on hosts without such consoles.
bool host_standard_shows_cp437(bool to_error);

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

// How an existing report can be replaced (the POSIX host follows the link
// rule, and refuses what text_open_write refuses). The caller has refused
// a held file by its name already. With `look_only` the file is not
// opened for writing: whether it could be is asked of the system.
enum ReportTarget {
    REPORT_MISSING,              // no file of that name yet
    REPORT_REPLACEABLE,          // this user's file with one name and no access list
    REPORT_IN_PLACE,             // other names, an access list, another owner
    REPORT_REFUSED               // held or guarded, not a regular file, not writable
};
// `identity` is the opened file's, for the caller's refusal of a held one.
ReportTarget host_look_at_report(const char *name, bool look_only, FileIdentity &identity);

// Creates the temporary `temporary` exclusively, never through a link,
// with the group and mode of the existing report `like` (nullptr: a new
// report's mode), and locks it. NO_FILE when it cannot be made so, with
// `refused` true when the host or this user's rights refuse it (the
// report is then written in place) and false when it failed (a full
// disk: the report is not written).
FileHandle host_create_report_temporary(const char *temporary, const char *like, bool &refused);

// True when `name` is a regular file of this process's user with one
// link that no other process holds: a report's temporary that a run left.
bool host_is_leftover_temporary(const char *name);

// The names of the entries of `directory` ("." and ".." left out); false
// when it cannot be read.
bool host_names_in_directory(const char *directory, std::vector<std::string> &names);

// True when the entry `name` (a final link not followed) is a regular file
// of this process's user (hosts without owners: a regular file).
bool host_entry_is_own_file(const char *name);

// `count` bytes from the system's random source; false when it has none.
bool host_random_bytes(unsigned char *bytes, size_t count);

// False when a record lock cannot be had on the file system that holds
// `name` (an existing file, or else its directory): NFS without its lock
// daemon, say. Looked at, no lock taken.
bool host_locks_work_beside(const char *name);

// Puts the complete temporary in the place of the report `final_name`,
// keeping what the host keeps of the previous report (Windows: its
// attributes and access list). False when the host refuses, as Windows
// does while another program has the report open.
bool host_put_report_in_place(const char *temporary, const char *final_name);

// True when the file has an access list beyond its mode bits.
bool host_has_access_list(FileHandle file);

// Text output gathered into large writes (gathered_output.cpp): a writing
// stream hands each flush of its buffer to gathered_write, and its close
// calls gathered_finish, which writes out the rest. The one gathering
// block is the stream's that took it first, until its close; other
// streams' flushes go straight to their files. False when a write of the
// stream's own bytes failed.
bool gathered_write(TextStream *stream, const char *bytes, size_t size);
bool gathered_finish(TextStream *stream);

bool host_identity_of_file(FileHandle file, FileIdentity &identity);
bool host_identity_of_name(const char *name, FileIdentity &identity);
bool same_identity(const FileIdentity &a, const FileIdentity &b);

// What file_is_same_entry asks of a name: the file it leads to (through
// every link with `follow`, else the entry itself where the host tells
// them apart), how many names that file has, the directory that holds
// the entry and the entry's last component.
struct EntryFacts {
    FileIdentity file;
    FileIdentity directory;
    uint64_t names;
    std::string base;
};
bool host_entry_facts(const char *name, bool follow, EntryFacts &facts);

// True while the table of text streams has no room for one more.
bool host_streams_full();

// The files the run holds (binary_files.cpp): recorded when opened
// through file_open_read or the in-place change; false, recording
// nothing, when the table is full.
bool remember_held(FileHandle file);
bool is_held_identity(const FileIdentity &identity);
// Runs what file_at_close set, first, then closes every held file.
void close_held_files();
// Sets what close_held_files runs first, while the files are still held:
// the removal of what a run that did not reach its commit made.
void file_at_close(void (*remove_unfinished)());

// ---- Primitives of the in-place change of the levels (commit/) ----------

// Opens an existing regular file for reading and writing; where the host
// has sharing modes, others may go on reading it but not writing. NO_FILE
// when it cannot be opened so (this user may not write it).
FileHandle host_open_for_hold(const char *name);
// What host_open_for_hold would make of `name` now, found without
// opening it for writing.
enum HoldAccess {
    HOLD_ACCESS_READY,           // it would be held
    HOLD_ACCESS_CANT_OPEN,       // missing, not a regular file, a link not followed, unreadable
    HOLD_ACCESS_NOT_WRITABLE,    // this user may not write it
    HOLD_ACCESS_OPEN_ELSEWHERE   // another program has it open so that it cannot be held
};
HoldAccess host_look_at_hold(const char *name);
// Opens an existing entry read-only without following a final link and
// without blocking; NO_FILE when it is not a regular file.
FileHandle host_open_entry(const char *name);
// Opens an existing regular file read-only, shared with every other program.
FileHandle host_open_shared(const char *name);
// Creates `name` exclusively for read and write, this user's alone.
FileHandle host_create_exclusive(const char *name);

// The run lock: opens the lock file `name` (created, this user's alone,
// when missing) and locks it so that no second /S run can lock it too.
// The lock lasts until the program ends. Where the host tells owners
// apart, the lock file must be this user's own regular file with one
// link: anything else under its name is removed first where this user
// may, and refused (RUN_LOCK_REFUSED) where it may not; once locked, the
// name must still lead to the file locked.
enum RunLockResult { RUN_LOCK_TAKEN, RUN_LOCK_BUSY, RUN_LOCK_UNSUPPORTED, RUN_LOCK_REFUSED };
RunLockResult host_take_run_lock(const char *name);
// True while the name `name` is still the entry of the run lock this
// process took: no one has removed or replaced it since.
bool host_run_lock_still_named(const char *name);
// What host_take_run_lock would make of the entry `name` as it stands:
// true when it is missing, the run lock's own kind of file, or an entry
// this user may remove.
bool host_lock_name_usable(const char *name);
// True when another process holds the run lock `name` now; looked at,
// never taken (kvcheck). `unsupported` tells that no such lock can be had.
bool host_run_lock_held(const char *name, bool &unsupported);

// A record lock of `length` bytes at `start`, as the board's nodes take
// them (an open-file lock, never one that a close elsewhere drops), tried
// once without waiting. Hosts without record locks grant every one.
// RANGE_UNSUPPORTED is every refusal but "another holds it": no such
// locks here, no room for one more, an I/O error.
enum RangeLock { RANGE_LOCKED, RANGE_BUSY, RANGE_UNSUPPORTED };
RangeLock host_lock_range(FileHandle file, int64_t start, int64_t length, bool shared);
void host_unlock_range(FileHandle file, int64_t start, int64_t length);

// True where a record lock is mandatory (Windows): a range another
// program locked refuses this process's reads and writes too, so /S
// locks no span while it copies and only the one record it writes.
bool host_record_locks_mandatory();
// One read of `size` bytes at `offset`, whole or not at all.
enum RangeRead { RANGE_READ, RANGE_READ_LOCKED, RANGE_READ_FAILED };
RangeRead host_read_range(FileHandle file, void *buffer, int64_t size, int64_t offset);
// Reads the bytes as they are on disk, through any other program's record
// lock; false when they cannot be read.
bool host_read_past_locks(FileHandle file, void *buffer, int64_t size, int64_t offset);

// What a name is, without following a final link.
enum EntryKind { ENTRY_NONE, ENTRY_REGULAR, ENTRY_LINK, ENTRY_OTHER };
EntryKind host_entry_kind(const char *name, FileIdentity &identity);

// True when the entry `name` (a final link not followed) belongs to this
// process's user or to the owner of `file`: what a run of kv itself can
// have left under a temporary name of that file.
bool host_entry_owned_as(const char *name, FileHandle file);

// True when the entry `name` is a regular file of this process's user
// that no one else may write.
bool host_entry_private(const char *name);

// True when this process's user may remove or replace the entry `name`
// (a final link not followed): it is missing, or its directory is
// writable and, when sticky, the entry or the directory is this user's.
bool host_entry_removable(const char *name);

// Writes all the bytes at `offset`; a short write is continued.
bool host_write_at(FileHandle file, const void *bytes, int64_t size, int64_t offset);
// Writes the bytes at `offset` straight into the file's pages where the
// host can map the file (no system call for each), else as host_write_at;
// host_sync then makes them durable with the rest of the file. It never
// extends the file: bytes the file no longer holds, or whose store the
// system refused (a page it could not give), are IN_PLACE_GONE.
enum InPlaceWrite { IN_PLACE_WRITTEN, IN_PLACE_GONE, IN_PLACE_FAILED };
InPlaceWrite host_write_in_place(FileHandle file, const void *bytes, int64_t size, int64_t offset);
// Copies the `size` bytes at `offset` of `from` to the same offset of
// `to` through a buffer of this process, on every host (binary_files.cpp).
bool host_copy_through_buffer(FileHandle from, FileHandle to, int64_t offset, int64_t size);

// Gives `copy` the mode and group of `original` where this user can
// (otherwise no group or other permissions) and its extended attributes,
// the access list among them, or none.
void host_give_mode_and_group(FileHandle original, FileHandle copy);
// Linux's extra: extended attributes; true where a host or file system
// has none.
bool host_copy_extended_attributes(FileHandle original, FileHandle copy);

// True when a rename can replace the file `name` now; false on a host
// where a file another program has open cannot be replaced and one has it.
bool host_may_replace(const char *name);
// True where a rename can replace a name of a file that is open (POSIX);
// false where it cannot (Windows), so that a backup that is a second name
// of the held users file can never be replaced.
bool host_open_files_replaceable();

// Tells the host that the file will be read from start to end.
void host_advise_sequential(FileHandle file);
// Starts writing the bytes at `offset` to the disk without waiting, so
// that a later sync has less to wait for.
void host_start_writeback(FileHandle file, int64_t offset, int64_t size);

bool host_sync(FileHandle file);
bool host_sync_directory_of(const char *name);
bool host_rename_replace(const char *from, const char *to);
bool host_unlink(const char *name);
// The name that `name` finally leads to, through any symbolic links.
std::string host_final_name(const char *name);

// The layer's large buffers, named in one place (binary_files.cpp): each
// is filled and finished with inside one call, and no call that uses one
// calls another that uses it.
struct ScratchBuffers {
    char copy[1 << 16];                   // host_copy_through_buffer
    char compare_ours[1 << 16];           // comparing two files' bytes
    char compare_theirs[1 << 16];
    char attribute_names[64 * 1024];      // copying extended attributes
    char attribute_value[64 * 1024];
};
extern ScratchBuffers scratch;

// Milliseconds of a clock that only goes forward.
int64_t host_monotonic_ms();

// Seconds since the epoch, and their local calendar time.
int64_t host_clock_seconds();
bool host_local_time(int64_t seconds, struct tm &local);

void host_sleep_ms(long milliseconds);
bool host_file_exists(const char *name);

// Test points (test_points.cpp), compiled only into the test build of kv
// (KV_TEST_HOOKS: kv-test, the suite, the fuzzers). In kv as installed
// they do nothing and cost nothing, and it reads none of their settings.
#ifdef KV_TEST_HOOKS

// Before the first read of a file opened through file_open_read (or
// after a /S run's pass, its copy made), waits until the file named by
// KV_TEST_HOLD_UNTIL exists: tests use it to hold a run in the middle
// while another starts.
void hold_first_read_for_tests();

// True when KV_TEST_FAIL asks this call of `op` to fail: read (a read of
// a binary file), write (of the backup copy, the journal or a level
// word), create (of the backup copy or the journal), sync (of any of
// them or the users file), dirsync (a directory's sync) and drop (the
// change from root to the board's account).
bool fail_for_tests(const char *op);

// True, with the second in `seconds`, when KV_TEST_CLOCK pins the clock.
bool pinned_clock_for_tests(int64_t &seconds);

// True, with it in `part`, when KV_TEST_PART gives the unique part of the
// reports' temporaries, so that a test can name them.
bool temporary_part_for_tests(std::string &part);

// N when KV_TEST_LATE_CHANGES is "N" or "N:drop" (then `drop` is true),
// else 0: the commit takes every Nth change the pass notes as one known
// only after the pass, as the ranking's candidates are.
int late_changes_for_tests(bool &drop);

// When KV_TEST_RECORD names a file, the host's changes to files are
// logged there, one line each, for a test that replays them as a power
// cut would have left them: "create INODE NAME", "write INODE OFFSET HEX",
// "sync INODE", "rename FROM TO", "unlink NAME" and "dirsync NAME".
void record_file_change_for_tests(const char *op, FileHandle file, int64_t offset, const void *bytes, int64_t size);
void record_name_change_for_tests(const char *op, const char *name, const char *other);

#else

inline void hold_first_read_for_tests() {}
inline bool fail_for_tests(const char *) { return false; }
inline bool pinned_clock_for_tests(int64_t &) { return false; }
inline bool temporary_part_for_tests(std::string &) { return false; }
inline int late_changes_for_tests(bool &) { return 0; }
inline void record_file_change_for_tests(const char *, FileHandle, int64_t, const void *, int64_t) {}
inline void record_name_change_for_tests(const char *, const char *, const char *) {}

#endif
