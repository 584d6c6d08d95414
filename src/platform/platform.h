// Host services used by KV: DOS-style binary files with sharing modes, the
// replacement of the users file, DOS text-mode streams, the error stream,
// process start, stops and exit, the clock and the probes kvcheck asks.
// Nothing outside this folder calls the operating system or the C
// library's files.
#pragma once

#include "platform/text_line.h"

#include <cstddef>
#include <cstdint>

// ---- Binary files -------------------------------------------------------

typedef int FileHandle;            // an open file; NO_FILE when none
const FileHandle NO_FILE = -1;

// True when `other` is the very directory entry that `name` finally leads
// to (the same name, or a spelling the file system folds to it), not a
// second name of the same file.
bool file_is_same_entry(const char *name, const char *other);

// Opens an existing regular file read-only in binary mode; other programs
// may read and write it meanwhile. NO_FILE when it cannot be opened, or,
// with `table_full` set, when the table of held files has no room for it.
FileHandle file_open_read(const char *name, bool &table_full);

// Reads until `size` bytes are in or the file ends: the count (0 at the
// end), or -1. A short count means the end of the file, never less.
int64_t file_read(FileHandle file, void *buffer, int64_t size);
int64_t file_write(FileHandle file, const void *buffer, int64_t size); // size, or -1
int file_seek(FileHandle file, int64_t offset);                        // 0 or -1
int file_close(FileHandle file);                                       // 0 or -1

// ---- Replacing the users file (replacement.cpp) ----------------------------
// A /S run holds the users file so that no other program has it open,
// writes the new file under a temporary name and, in the commit, puts it
// in place together with the backup of the previous one. Until the
// commit, whatever stops the run leaves the users file and its old backup
// as they were.

enum ReplaceStatus {
    REPLACE_OK,
    REPLACE_CANT_ACCESS,         // held by another program, or the old backup cannot be replaced
    REPLACE_CANT_CREATE,         // the new file cannot be created
    REPLACE_CANT_KEEP_OWNER,     // the new file cannot have the users file's owner, group or rights
    REPLACE_OPENED_MEANWHILE,    // another program opened the users file: nothing changed
    REPLACE_WRITE_ERROR,         // a write or a sync failed before the commit: nothing changed
    REPLACE_SYNC_AFTER_COMMIT,   // committed, but a directory could not be made durable
    REPLACE_INTERRUPTED,         // a stop signal came: nothing changed
    REPLACE_TABLE_FULL           // the table of held files is full: nothing changed
};

// Holds the users file `name`, to be replaced and to keep its previous
// file under `backup_name`; the held file is the run's input. On a host
// where other programs can be kept out only in part, `lease_note` gets
// the reason (else nullptr). NO_FILE, with `status`, on failure.
FileHandle replace_hold(const char *name, const char *backup_name, ReplaceStatus &status,
                        const char *&lease_note);

// The writer of the new users file: it gathers the chunks into large
// transfers, each sent to the disk as soon as it is written.
struct GatheredWriter;

// Brings what an interrupted run left to a clean state, checks that the
// old backup can be replaced and creates the new file; its writer, or
// nullptr with `status`.
GatheredWriter *replace_begin(ReplaceStatus &status);

// Writes the bytes to the new file. A stop signal, or another program's
// open of the users file, is met here too.
ReplaceStatus writer_put(GatheredWriter *w, const void *buffer, int64_t size);

// Makes the new file durable and puts it and the backup in place.
ReplaceStatus replace_commit();

// Guards the file `name` as it now stands on disk (if it exists) against
// text_open_write, as if this process held it open. False, with nothing
// guarded, when the table of held files is full.
bool file_guard(const char *name);

// True where "/" separates the directories of a path, so that a command
// line argument such as /srv/bbs/KV.CFG is a file name, not a switch.
bool file_slash_separates_directories();

// ---- Text streams --------------------------------------------------------
// DOS text mode: CR LF and a lone LF end a line, a lone CR is an ordinary
// byte, Ctrl-Z ends the text for good; on output each "\n" becomes CR LF.

struct TextStream;               // an open stream; its layout is the platform's

// Which symbolic links a name may lead through when a text file is opened.
enum LinkRule {
    FOLLOW_ANY_LINK,             // files the sysop names himself
    FOLLOW_OWNED_LINKS           // only links of this user or of root, in a
                                 // directory that no one else can write
};

// Open a regular file for reading; nullptr when it cannot be opened, is
// not a regular file, or is a link that `links` does not allow.
TextStream *text_open_read(const char *name, LinkRule links);

// True when both streams are open on the same file on disk.
bool text_same_file(TextStream *a, TextStream *b);

// Create or empty a regular file for writing. Refuses (nullptr) a file
// that this process holds open as a binary file or guards, so that a
// report never overwrites one, anything but a regular file, and a link
// that FOLLOW_OWNED_LINKS does not allow.
TextStream *text_open_write(const char *name);

// Gives a writing stream the caller's buffer, filled fully before each write.
void text_set_buffer(TextStream *stream, char *buffer, size_t size);

// Reads up to size-1 characters, through the next line end; stores a NUL.
// Returns the count stored: 0 when nothing was left to read.
size_t text_read_line(TextStream *stream, char *buffer, size_t size);

void text_printf(TextStream *stream, const char *format, ...)
    __attribute__((format(printf, 2, 3)));
void text_write(TextStream *stream, const char *text);

// Writes a report line of text_line.h in text mode.
void text_write_line(TextStream *stream, const TextLine &line);

// True once a read of the stream has met the end of its text.
bool text_at_end(const TextStream *stream);

// Before the first read: skips a UTF-8 byte-order mark (EF BB BF) that
// starts the file; true when there was one.
bool text_skip_byte_order_mark(TextStream *stream);

// After a Ctrl-Z ended the text: true when anything but further Ctrl-Zs,
// line ends, spaces and tabs follows it in the file.
bool text_has_text_after_ctrl_z(TextStream *stream);

// True once a read or a write of the stream has failed.
bool text_failed(const TextStream *stream);

// Writes out what the buffer holds and closes. 0 when every write of the
// stream succeeded, -1 otherwise.
int text_close(TextStream *stream);

// ---- Error stream ----------------------------------------------------------

// Writes to the error stream at once, in text mode.
void err_message(const char *format, ...) __attribute__((format(printf, 1, 2)));

// Writes the message as given and ends the program with status 1.
[[noreturn]] void err_fatal(const char *format, ...) __attribute__((format(printf, 1, 2)));

// Plain output for tools of today's hosts (kvcheck), not for kv: writes
// the text as it stands, with the host's own line ends, to standard
// output, or with out_error to standard error.
void out_print(const char *text);
void out_error(const char *text);

// True when the locale's character set (LC_ALL, LC_CTYPE or LANG) is UTF-8.
bool out_is_utf8();

// ---- Process: start, stops and exit -------------------------------------------

// Writes out and closes every open text stream, closes every open file,
// removes files left under temporary names and ends the program.
[[noreturn]] void proc_exit(int status);

// When the program runs as root: takes the identity of the board before
// any file but the configuration is opened. The owners of two directories
// decide, the one that holds the configuration file and the current one,
// where the configuration's names resolve: a user other than root who
// owns either or both is taken, for good, with that user's own groups
// from the user database. Both root's: the program stays root (and then
// opens nothing in a directory that others can write). nullptr when done
// or not needed, or the reason why the program must not go on.
const char *proc_run_as_board_owner(const char *config_name);

// Sets the process up before any file is opened: standard streams that
// are closed are opened on the null device, the signals that ask the
// program to stop are caught (proc_stop_requested then tells that one
// arrived), and signals that would kill it in a write are ignored.
void proc_start();
bool proc_stop_requested();

// ---- Clock ---------------------------------------------------------------

// Seconds since the epoch, 64-bit: right past 2038.
int64_t clock_seconds();

// The local date of `seconds` as "Www Mmm dd hh:mm:ss yyyy\n" (26 bytes
// with the NUL).
void clock_local_date(int64_t seconds, char text[26]);

// ---- Probes: what a run would meet, asked without changing anything ------
// For kvcheck, which foresees where a run of kv would stop. Each looks as
// this process now is (after proc_run_as_board_owner, as kv would be).

struct FileProbe {
    bool exists;                 // the name leads to something
    bool missing;                // ... nothing is there: no such file
    bool regular;                // ... to a regular file
    bool directory;              // ... to a directory
    int64_t size;                // bytes of a regular file
    unsigned owner, group;       // who owns it (0 where the host has no owners)
    char open_error[96];         // why it cannot be opened for reading; "" when it can
    bool locked_by_another;      // another program holds a lock on it now
    bool open_by_another;        // another program has it open now
    bool writable;               // this process may open it for writing
    bool no_lease;               // a write lease cannot be had on it at all
                                 // (another account's file, or a file
                                 // system without leases)
};
void probe_file(const char *name, FileProbe &probe);

// True when this process may create and remove files in the directory
// that holds `name`.
bool probe_may_write_directory_of(const char *name);

// Bytes free for this process in the directory that holds `name`; -1
// when the host cannot tell.
int64_t probe_free_bytes_beside(const char *name);

// A file beside `name` whose name differs from it in letter case alone,
// copied into `found`; false when there is none.
bool probe_other_case(const char *name, char found[256]);

// True when this process can give a file it creates the owner and group
// `owner` and `group`.
bool probe_may_give_owner(unsigned owner, unsigned group);

// True when a user other than root may create, remove or rename entries
// in the directory that holds `name` (its owner, or a group or others
// with write permission), so that a name there could be swapped; the
// directory's absolute name goes into `directory`.
bool probe_directory_open_to_others(const char *name, char directory[1024]);

// The current directory, where relative names resolve.
void probe_current_directory(char directory[1024]);

// This process's effective user, and a user's name ("" when unknown).
unsigned probe_user();
void probe_user_name(unsigned user, char name[64]);
