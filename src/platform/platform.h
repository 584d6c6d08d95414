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
    SHARE_DENY_NONE,             // others may read and write meanwhile
    SHARE_DENY_READ_WRITE        // no other program may open the file
};

// Deletes a file by name. Fails (-1) when it is missing or another
// process holds a lock on it; 0 on success.
int file_delete(const char *name);

// True when `other` is the very directory entry that `name` finally leads
// to (the same name, or a spelling the file system folds to it), not a
// second name of the same file.
bool file_is_same_entry(const char *name, const char *other);

// Gives the held file `name` the further name `new_name`, never replacing
// an existing one and durably: a hard link where the file system has
// them, otherwise a synced copy of `held` put in place under the name.
// 0 on success, -1 on failure.
int file_add_name(FileHandle held, const char *name, const char *new_name);

// Creates the file that will replace `name`, which this process holds:
// a new file under a temporary name beside the file that `name` leads
// to, with its mode and, where the host allows, its owner and group, held
// with SHARE_DENY_READ_WRITE. A stale one from an interrupted run is
// removed first. Unless committed, the program's end removes it.
// NO_FILE on failure.
FileHandle file_create_replacement(FileHandle held, const char *name);

// Makes the replacement durable, gives it the name of the file it
// replaces in one atomic step, makes that durable too and closes both
// files. 0 on success; on failure the replaced file is as it was.
int file_commit_replacement(FileHandle held, FileHandle replacement);

// Opens an existing file read-only in binary mode with the given sharing.
// A sharing mode that cannot be had fails just as a missing file does.
FileHandle file_open_read(const char *name, FileShare share);

int file_seek(FileHandle file, int64_t offset);                 // 0 or -1
long file_read(FileHandle file, void *buffer, size_t size);     // bytes, 0 at end, -1
long file_write(FileHandle file, const void *buffer, size_t size); // size, or -1
int64_t file_size(FileHandle file);                             // bytes, or -1
int file_close(FileHandle file);                                // 0 or -1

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

int32_t clock_seconds();

// The local date of `seconds` as "Www Mmm dd hh:mm:ss yyyy\n" (26 bytes
// with the NUL).
void clock_local_date(int32_t seconds, char text[26]);
