// Host services used by KV: DOS-style binary files with sharing modes, DOS
// text-mode streams, the error stream, the clock and process exit. Nothing
// outside this folder calls the operating system or the C library's files.
#pragma once

#include <cstddef>
#include <cstdint>

// ---- Binary files -------------------------------------------------------

typedef int FileHandle;            // an open file; NO_FILE when none
const FileHandle NO_FILE = -1;

enum FileShare {
    SHARE_DENY_NONE              // others may read and write meanwhile
};

// True when `other` is the very directory entry that `name` finally leads
// to (the same name, or a spelling the file system folds to it), not a
// second name of the same file.
bool file_is_same_entry(const char *name, const char *other);

// Opens an existing regular file read-only in binary mode with the given
// sharing. A sharing mode that cannot be had fails just as a missing file
// does.
FileHandle file_open_read(const char *name, FileShare share);

// Reads until `size` bytes are in or the file ends: the count (0 at the
// end), or -1. A short count means the end of the file, never less.
int64_t file_read(FileHandle file, void *buffer, int64_t size);
int64_t file_write(FileHandle file, const void *buffer, int64_t size); // size, or -1
int file_seek(FileHandle file, int64_t offset);                        // 0 or -1
int64_t file_size(FileHandle file);                                    // bytes, or -1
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
    REPLACE_INTERRUPTED          // a stop signal came: nothing changed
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
ReplaceStatus writer_put(GatheredWriter *writer, const void *bytes, int64_t size);

// Makes the new file durable and puts it and the backup in place.
ReplaceStatus replace_commit();

// Guards the file `name` as it now stands on disk (if it exists) against
// text_open_write, as if this process held it open.
void file_guard(const char *name);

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
    FOLLOW_OWNED_LINKS           // only links of this user, of root, or of
                                 // the owner of the directory holding them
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

// A line of a report built field by field and written in one piece, as
// "%s", "%-Ns" and "%Nd" would write its fields: text filled with spaces
// to `width`, numbers right-aligned in `width`, neither ever cut. A line
// that outgrows the buffer stops the program.
struct TextLine {
    char bytes[160];
    size_t length;
};
void line_start(TextLine &line);                 // an empty line
void line_put(TextLine &line, const char *text);
void line_put_blanks(TextLine &line, size_t count);
void line_put_left(TextLine &line, const char *text, size_t width);
void line_put_number(TextLine &line, long value, size_t width);
void text_write_line(TextStream *stream, const TextLine &line);

// True once a read of the stream has met the end of its text.
bool text_at_end(const TextStream *stream);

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

// For tools built on kv's code (kvcheck) and for tests: when set, gets the
// error stream's bytes in place of standard error. kv never sets it.
extern void (*err_hook)(const char *bytes, size_t size);

// Plain output for tools of today's hosts (kvcheck), not for kv: writes
// the text as it stands, with the host's own line ends, to standard
// output, or with out_error to standard error.
void out_print(const char *text);
void out_error(const char *text);

// ---- Process: start, stops and exit -------------------------------------------

// Writes out and closes every open text stream, closes every open file,
// removes files left under temporary names and ends the program.
[[noreturn]] void proc_exit(int status);

// For tests and fuzzing only: called in place of ending the process; it
// must not return (it may throw). The program never sets it.
extern void (*proc_exit_hook)(int status);

// When the program runs as root and the current directory, where the
// configuration's names resolve, belongs to another user: drops to that
// user and the directory's group for good, so that the run can do only
// what the board's owner could. nullptr when done or not needed, or the
// reason why it could not be done.
const char *proc_run_as_directory_owner();

// Sets the process up before any file is opened: standard streams that
// are closed are opened on the null device, the signals that ask the
// program to stop are caught (proc_stop_requested then tells that one
// arrived), and signals that would kill it in a write are ignored.
void proc_start();
bool proc_stop_requested();

// ---- Clock ---------------------------------------------------------------

int32_t clock_seconds();

// The local date of `seconds` as "Www Mmm dd hh:mm:ss yyyy\n" (26 bytes
// with the NUL).
void clock_local_date(int32_t seconds, char text[26]);
