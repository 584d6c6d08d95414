// The host's primitives as the other folders call them: DOS-style binary
// files with sharing modes, DOS text-mode streams, the error stream,
// process start, stops and exit, the clock and the probes kvcheck asks.
// A call returns a result; the layers above decide what it means and say
// kv's messages. Nothing outside this folder calls the operating system
// or the C library's files.
#pragma once


#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// ---- Binary files -------------------------------------------------------

typedef int FileHandle;            // an open file; NO_FILE when none
const FileHandle NO_FILE = -1;

// True when `other` is the very directory entry that `name` finally leads
// to (the same name, or a spelling the file system folds to it), not a
// second name of the same file.
bool file_is_same_entry(const char *name, const char *other);

// Opens an existing regular file read-only in binary mode, shared: others
// may read and write it meanwhile.
FileHandle file_open_read(const char *name);

// Reads until `size` bytes are in or the file ends: the count (0 at the
// end), or -1. A short count means the end of the file, never less.
int64_t file_read(FileHandle file, void *buffer, int64_t size);
int64_t file_write(FileHandle file, const void *buffer, int64_t size); // size, or -1
int file_seek(FileHandle file, int64_t offset);                        // 0 or -1
int file_close(FileHandle file);                                       // 0 or -1

// ---- Refusals -------------------------------------------------------------
// What the host layer declines for the run's safety, returned to the
// caller, who says why and stops. Nothing is kept: each open that would
// be refused fails on its own.

enum Refusal {
    REFUSED_NOTHING,
    REFUSED_OTHERS_CAN_WRITE,       // root, staying root, met a directory another user
                                    // can write: `place` is that directory
    REFUSED_OTHERS_CAN_WRITE_NAME,  // ... whose own name the host cannot tell:
                                    // `place` is the name being opened
    REFUSED_TABLE_FULL              // the table of held files or guarded names is full
};
struct RefusalResult {
    Refusal kind = REFUSED_NOTHING;
    char place[1024] = "";
};

// What the opens would refuse of the file `name` now (root's refusal of a
// directory others can write), decided as they decide it; nothing is
// opened.
RefusalResult file_open_refusal(const char *name);

// REFUSED_TABLE_FULL while the table of held files or that of text
// streams has no room, so that a further open fails for want of it.
RefusalResult file_tables_refusal();

// Names given to the file calls from now on are UTF-8 (`utf8`), or in the
// host's own encoding: on Windows the ANSI code page, where UTF-8 names
// go to the system's wide-character calls; elsewhere names are bytes and
// the two are one. The configuration's reading decides it, once a run.
void file_names_in_utf8(bool utf8);
// The encoding the file calls take names in now, for a person to read:
// "UTF-8" or "the ANSI code page" on Windows; "" where names are bytes.
const char *file_names_encoding();

// True where "/" separates the directories of a path, so that a command
// line argument such as /srv/bbs/KV.CFG is a file name, not a switch.
bool file_slash_separates_directories();

// The characters that separate the directories of a path: "/", and on a
// DOS-style host "\\" as well.
const char *file_directory_separators();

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

// Who besides this process's user and root can change the file that
// `stream` reads, opened by `name`, or a symbolic link on the way to it:
// another owner, a group with a member but the owner, every user, or an
// entry of its access list. False when no one can; else true, with `who`
// saying who, for a message.
bool text_others_can_change(TextStream *stream, const char *name, char who[256]);

// Makes a writing stream of `file`, which text_close ends with `finish`:
// told whether every write succeeded, it closes the file and is true when
// the text reached its place whole.
TextStream *text_stream_for_writing(FileHandle file, bool (*finish)(FileHandle file, bool whole));


// Gives a writing stream the caller's buffer, filled fully before each write.
void text_set_buffer(TextStream *stream, char *buffer, size_t size);

// Reads up to size-1 characters, through the next line end; stores a NUL.
// Returns the count stored: 0 when nothing was left to read.
size_t text_read_line(TextStream *stream, char *buffer, size_t size);

void text_printf(TextStream *stream, const char *format, ...)
    __attribute__((format(printf, 2, 3)));
void text_write(TextStream *stream, const char *text);

// Writes `length` bytes as they are, in text mode.
void text_write_bytes(TextStream *stream, const char *bytes, size_t length);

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

// Writes out what the buffer holds and closes; a report then takes its
// final name. 0 when every write of the stream succeeded (and a report is
// in place whole), -1 otherwise (the previous report stays).
int text_close(TextStream *stream);

// ---- Error stream ----------------------------------------------------------

// Writes to the error stream at once, in text mode.
void err_message(const char *format, ...) __attribute__((format(printf, 1, 2)));

// As err_message, with the arguments already gathered.
void err_vmessage(const char *format, va_list args);

// A fault of the program itself: writes the message and its line end to
// the error stream and aborts.
[[noreturn]] void stop_loudly(const char *message);

// Sets what a formatted write runs on a conversion it does not know (a
// fault of the program); `stop` should not return. Without one, or when
// it returns, the write aborts.
void text_at_bad_format(void (*stop)());

// Writes the message as given and ends the program with status 1.
[[noreturn]] void err_fatal(const char *format, ...) __attribute__((format(printf, 1, 2)));

// Which bytes of a text show as '?', so that no name or text from a file
// can send a terminal an escape sequence or overwrite a line: control
// bytes and DEL; a byte 0x80 to 0x9F (C1 controls, 0x9B a CSI on an 8-bit
// terminal) where it is not part of a valid UTF-8 sequence on a UTF-8
// locale, and always elsewhere; a UTF-8 C1 control as one '?'.
enum ShowMode {
    SHOW_ON_ERROR_STREAM,        // kv's: every control byte but LF
    SHOW_ON_TERMINAL,            // kvcheck's and kvundo's: CR too
    SHOW_ON_CP437_CONSOLE        // ... on a code page 437 console, which shows 0x80 to
                                 // 0x9F as the letters they are there (Ç ü é ...)
};
std::string text_shown(const char *text, size_t length, ShowMode mode);

// Plain output for tools of today's hosts (kvcheck), not for kv: writes
// the text, its bytes shown as SHOW_ON_TERMINAL has them, with the host's
// own line ends, to standard output, or with out_error to standard error.
void out_print(const char *text);
void out_error(const char *text);

// The system's reason for the first write of out_print or out_error that
// failed; nullptr while none has.
const char *out_failure();

// The one way kvcheck and kvundo end: with `status`, or, when a write of
// their output failed, with OUTPUT_STATUS after a line naming `program`
// and the reason. A result that could not be read says nothing.
const int OUTPUT_STATUS = 74;    // EX_IOERR, as sysexits.h has it
[[noreturn]] void out_finish(const char *program, int status);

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
// opens nothing in a directory that others can write). OWNER_TAKEN when
// done or not needed, or why the program must not go on, with the facts
// its message names.
enum BoardOwnerResult {
    OWNER_TAKEN,
    OWNER_UNKNOWN,               // the current directory could not be looked at
    OWNER_NOT_IN_DATABASE,       // the owner has no entry in the user database
    OWNER_CANT_BE_TAKEN,         // the identity change failed, or root stayed in reach
    OWNERS_DIFFER                // the two directories belong to different users
};
struct BoardOwnerFacts {
    unsigned user = 0;               // the account taken, or the one that could not be
    unsigned config_owner = 0;       // owner of the directory that holds the configuration
    unsigned here_owner = 0;         // ... of the current directory
    std::string config_directory;    // that directory, as an absolute path
    std::string here;                // the current directory
};
BoardOwnerResult proc_run_as_board_owner(const char *config_name, BoardOwnerFacts &facts);

// The nightly job's log (POSIX hosts): points standard output and standard
// error at the log `name`, appended to, opened as this process now is,
// never through a final link, and only when it is this user's own
// regular file with one name (created so when missing); false, with
// `why`, otherwise. proc_run_program then runs the job in this process.
bool proc_output_to_log(const char *name, std::string &why);
[[noreturn]] void proc_run_program(char **arguments);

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
    bool open_by_another;        // another program has it open denying others
                                 // reading (hosts with sharing modes)
    bool link_refused;           // ... a link kv's opens do not follow (FOLLOW_OWNED_LINKS)
};
void probe_file(const char *name, FileProbe &probe);

// Reads the first bytes of the regular file `name`, at most `size`, as a
// reader that keeps no lock would: the count, or -1 when it cannot be
// read.
int64_t probe_read_start(const char *name, unsigned char *buffer, int64_t size);

// True when this process may create and remove files in the directory
// that holds `name`.
bool probe_may_write_directory_of(const char *name);

// True when the directory that holds `name` is on a file system mounted
// read-only (as a service's protected system is).
bool probe_read_only_file_system(const char *name);

// The file system of the directory that holds `name`: which one it is,
// the bytes free for this process and the unit it hands space out in.
// False when the host cannot tell.
struct SpaceProbe {
    uint64_t device;
    int64_t free_bytes;
    int64_t block;
};
bool probe_space_beside(const char *name, SpaceProbe &space);

// A file beside `name` whose name differs from it in letter case alone,
// copied into `found`; false when there is none.
bool probe_other_case(const char *name, char found[256]);

// The current directory, where relative names resolve.
void probe_current_directory(char directory[1024]);

// The short form of `name` (each part as its 8.3 alias, as dir /x shows
// it), with no space in it, copied into `found`; false where the host has
// no such form for the name.
bool probe_short_name(const char *name, char found[256]);

// This process's effective user, and a user's name ("" when unknown).
unsigned probe_user();
void probe_user_name(unsigned user, char name[64]);
// True when this process runs as root, which kv steps down from; Windows
// has no root.
bool probe_is_root();
