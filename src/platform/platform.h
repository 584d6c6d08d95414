// Host services used by KV: DOS-style binary files with sharing modes, the
// in-place change of the levels, DOS text-mode streams, the error stream,
// process start, stops and exit, the clock and the probes kvcheck asks.
// Nothing outside this folder calls the operating system or the C
// library's files.
#pragma once

#include "platform/text_line.h"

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
// What the host layer declined for the run's safety, kept until cleared.
// While one is kept every further open fails as well, so that nothing
// more is done on its account; the caller says why and stops.

enum Refusal {
    REFUSED_NOTHING,
    REFUSED_OTHERS_CAN_WRITE,       // root, staying root, met a directory another user
                                    // can write: `place` is that directory
    REFUSED_OTHERS_CAN_WRITE_NAME,  // ... whose own name the host cannot tell:
                                    // `place` is the name being opened
    REFUSED_TABLE_FULL              // the table of held files or guarded names is full
};
struct RefusalResult {
    Refusal kind;
    char place[1024];
};
const RefusalResult &file_refusal();
void file_clear_refusal();

// ---- Changing the levels in place (replacement.cpp) ----------------------
// A /S run writes the new level words into the users file itself, the one
// file the board's nodes keep open. It holds the file, keeps a second /S
// out with a run lock, writes a durable backup copy that the passes then
// read, and commits through a redo journal: whatever stops the run, the
// next /S finds the board as it was or finishes what the journal lists.

enum ReplaceStatus {
    REPLACE_OK,
    REPLACE_CANT_ACCESS,         // not writable, another /S runs, no record locks here,
                                 // or a leftover that cannot be dealt with
    REPLACE_WRITE_ERROR,         // a write or a sync failed, a record lock failed, or
                                 // records the commit writes were no longer in the file
    REPLACE_INTERRUPTED,         // a stop signal came before the commit: nothing changed
    REPLACE_USERS_FILE_REPLACED, // the users file's name no longer leads to the held file
    REPLACE_SHRANK_WHILE_COPIED, // the users file was cut short during the copy
    REPLACE_BACKUP_HELD          // the backup cannot be replaced now: nothing changed
};

// The names a /S run or an undo keeps beside the backup, and two of a
// design never released, which no report may take either.
const int INPLACE_SUFFIX_COUNT = 7;
extern const char *const INPLACE_SUFFIXES[INPLACE_SUFFIX_COUNT];

// Decides, without acting, whether the names a /S run uses beside the
// backup `backup_name` can be had: the backup and every name beside it
// that a run uses, each missing, a link or a regular file, which the run
// can use or remove. False, with
// the first that is anything else (a directory, a FIFO) in `taken`.
bool inplace_names_usable(const char *backup_name, std::string &taken);

// The same names looked at as the commit will replace or remove them:
// false, with the first in `taken`, when one holds an entry this user may
// not remove (another's, in a sticky directory), or the run lock's name
// anything but this user's own file with one link that it may not remove.
bool inplace_names_removable(const char *backup_name, std::string &taken);

// Whether a /S run or an undo could hold the users file `name` now:
// opened for reading and writing, the names beside the backup usable
// (`taken` says which is not), no other run holding the run lock, and
// open-file locks where it lies. Decided as the hold decides, without
// opening anything for writing or taking a lock; the hold itself asks it
// first.
enum HoldVerdict {
    HOLD_WOULD_BEGIN,
    HOLD_CANT_OPEN,              // missing, not a regular file, a link kv does not follow, unreadable
    HOLD_NOT_WRITABLE,           // this user may not write it
    HOLD_OPEN_ELSEWHERE,         // another program has it open so that it cannot be held
    HOLD_NAME_TAKEN,             // a name a run uses beside the backup, or the backup, is neither
                                 // missing, a link nor a regular file
    HOLD_NAME_NOT_REMOVABLE,     // ... is another's entry this user may not remove or
                                 // replace (a sticky directory), or under the run lock's
                                 // name anything but this user's own file with one link
    HOLD_RUN_UNDER_WAY,          // another /S or undo holds the run lock
    HOLD_NO_LOCKS                // the run lock's file system has no open-file locks
};
HoldVerdict inplace_hold_verdict(const char *name, const char *backup_name, std::string &taken);

// Whether the commit's rename could replace the backup `backup_name` of
// the users file `name` now: asked before the hold and again at the
// commit, without acting.
enum BackupVerdict {
    BACKUP_REPLACEABLE,          // missing, or a file no other program has open
    BACKUP_HELD_ELSEWHERE,       // another program has it open, and this host refuses the rename
    BACKUP_SECOND_NAME           // a second name of the users file, which stays open all along
};
BackupVerdict inplace_backup_verdict(const char *name, const char *backup_name);

// What stopped /S runs and undos left beside the backup of the users
// file `name`, which the next /S finishes or removes: each existing name with its kind and what the next /S does
// with it, decided by the recovery's own tests. Decides without acting.
enum LeftoverKind {
    LEFTOVER_JOURNAL,            // a commit that stopped: redone when whole and kv's own
    LEFTOVER_BACKUP_COPY,        // a run that stopped before its commit, or the journal's copy
    LEFTOVER_UNDO_JOURNAL        // an undo's journal that stopped before its commit
};
enum LeftoverFate {
    FATE_REDONE,                 // a journal whose levels the next /S writes
    FATE_FINISHED,               // a journal whose levels are written: it becomes the list
    FATE_UNDO_COMPLETED,         // an undo's journal, which the next /S or undo completes
    FATE_BECOMES_BACKUP,         // takes the backup's name
    FATE_REMOVED,                // removed: no journal to redo goes with it
    FATE_REMOVED_NOT_PRIVATE,    // removed: not kv's user's alone, or not a regular file
    FATE_REMOVED_DAMAGED,        // removed: no whole, valid journal
    FATE_REMOVED_OTHER_USERS_FILE, // removed: written for another users file
    FATE_REMOVED_NO_COPY,        // removed: the backup copy it was written with is gone
    FATE_REMOVED_OTHER_NAMES     // removed: most of its records hold other names now
};
struct Leftover {
    std::string name;
    LeftoverKind kind;
    LeftoverFate fate;
};
std::vector<Leftover> inplace_leftovers(const char *name, const char *backup_name);

// Holds the users file `name`, takes the run lock, finishes or removes
// what an interrupted run left and writes the backup copy, which it
// returns as the run's input. NO_FILE, with `status`, on failure.
FileHandle inplace_begin(const char *name, const char *backup_name, ReplaceStatus &status);

// Notes that record `record` goes from `old_level` (as the backup copy
// has it) to `new_level`.
void inplace_note_change(int32_t record, int16_t old_level, int16_t new_level, uint32_t name_check);

// What the commit could not do: levels another program changed meanwhile
// (kept as they are), levels in records another program kept locked
// past the run's wait, records the backup copy took while a node held
// them locked (their levels left alone), and records the users file no
// longer held, or whose word the system would not store, when their
// level was written (the run then fails).
struct InplaceOutcome {
    long changed_meanwhile;
    long locked_out;
    long written;                // words written
    long already_set;            // words that held the new level already
    long copied_while_held;
    long records_gone;
    long other_name;             // in records that hold another user's name now: not written
    bool list_stays;             // an undo's: records were locked, the list stands for the next
};

// Writes the journal, the level words, and puts the backup copy in place.
ReplaceStatus inplace_commit(InplaceOutcome &outcome);

// ---- Putting back the levels of the last /S run (replacement.cpp) ------
// Every /S run that changes a level keeps the list of its changes beside
// the backup until the next /S; an undo writes the level before back
// into each record that still holds the level the run set.

// One level word that a run changes: the record, the level before and
// the level the run writes.
struct LevelChange {
    uint32_t record;
    int16_t old_level;
    int16_t new_level;
    uint32_t name_check;         // record_name_check of the record the level is in
};

// What a run's compare-and-set does with the level word of one record
// for a change from `old_level` to `new_level`; the one rule by which /S,
// kvundo and kvundo's dry run decide and count.
enum WordFate {
    WORD_WRITTEN,                // holds the old level (or, in a recovery, a word
                                 // torn between the two): the new level is written
    WORD_ALREADY_SET,            // holds the new level already: nothing to write
    WORD_CHANGED_SINCE,          // holds another level, or the record is not whole
                                 // in the users file: kept as it is
    WORD_FATE_COUNT
};
// `record` is the record as the users file holds it now, nullptr when
// the file no longer holds it whole.
WordFate level_word_fate(const unsigned char *record, const LevelChange &change, bool torn_allowed);

// The same change the other way round: from the level the run set back
// to the level before, as an undo writes it.
LevelChange reversed_change(const LevelChange &change);

// The check of the record a level belongs to: a 32-bit hash of the name's
// bytes up to its first NUL, or of all 20 bytes when there is none.
uint32_t record_name_check(const unsigned char *record);

enum LastChanges {
    LAST_CHANGES_READY,              // a committed run's list for this users file
    LAST_CHANGES_MISSING,            // no list: no run has changed a level here
    LAST_CHANGES_SPENT,              // its levels have been put back already
    LAST_CHANGES_NOT_PRIVATE,        // not this user's own, or others can write it
    LAST_CHANGES_DAMAGED,            // not a whole list: its checksum or size is wrong
    LAST_CHANGES_OTHER_USERS_FILE,   // made for another users file
    LAST_CHANGES_JOURNAL_PENDING,    // an interrupted night's journal: its night is the one to undo
    LAST_CHANGES_JOURNAL_OTHER_USERS_FILE, // ... whose records mostly hold other names now
    LAST_CHANGES_UNDO_PENDING,       // an interrupted undo's journal (undo_look only)
    LAST_CHANGES_UNDO_COMPLETED,     // ... which undo_begin has now completed
    LAST_CHANGES_CANT_ACCESS,        // the users file cannot be held, or another run holds the lock
    LAST_CHANGES_RUN_UNDER_WAY,      // another run holds the lock (undo_look only)
    LAST_CHANGES_WRITE_ERROR         // completing an interrupted undo failed
};

// Holds the users file `name` as /S does, takes the run lock, and reads
// the last committed run's list into `changes` (LAST_CHANGES_READY); an
// interrupted undo is completed instead.
LastChanges undo_begin(const char *name, const char *backup_name, std::vector<LevelChange> &changes);

// The same list, looked at without holding or changing anything (the run
// lock is looked at, never taken), and checked whole without being kept:
// when it is ready, undo_look_next reads its entries one at a time, in
// the list's order.
LastChanges undo_look(const char *name, const char *backup_name);

// After undo_look found the list ready, or a night's journal pending: the
// next entry of that list or journal; false after the
// last one, or when the list can no longer be read (`failed`).
bool undo_look_next(LevelChange &change, bool &failed);

// After undo_look: how many entries that list or journal holds (0 when
// none is ready); undo_look_done lets it go without reading them.
uint32_t undo_look_count();
void undo_look_done();

// After undo_begin: puts back the level before in every record that still
// holds the level the run set, through an undo journal, and spends the
// list. `outcome` counts the levels kept.
ReplaceStatus undo_commit(InplaceOutcome &outcome);

// After undo_begin or undo_look: false when the list or journal is of
// version 1, whose entries carry no check of their records' names.
bool undo_checks_names();

// After undo_begin or undo_look: true when what is put back is a night
// interrupted after its commit, whose words may be torn.
bool undo_night_pending();

// After undo_begin or undo_look found an interrupted night
// (LAST_CHANGES_JOURNAL_PENDING): where that night's backup copy is.
enum NightCopy {
    NIGHT_COPY_UNDER_ITS_NAME,   // still the backup name followed by .kv-snapshot: the undo removes it
    NIGHT_COPY_IS_THE_BACKUP,    // renamed over the backup already: it stays
    NIGHT_COPY_GONE              // under neither name
};
NightCopy undo_night_copy();

// Guards the name `name` (which need not exist) against text_open_write,
// whatever file comes to have it.
void file_guard_name(const char *name);

// Guards the file `name` as it now stands on disk (if it exists) against
// text_open_write, as if this process held it open.
void file_guard(const char *name);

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

// Opens a report for writing. Refuses (nullptr) a file that this process
// holds open as a binary file or guards, so that a report never
// overwrites one, anything but a regular file, a link that
// FOLLOW_OWNED_LINKS does not allow, a file with a NUL byte in its first
// 4,096 bytes (no report holds one) and a name of a report's temporary.
// The report is written under a temporary name beside the file and takes
// its place only when text_close finds it whole; where it cannot be
// replaced so, the file itself is emptied and written.
TextStream *text_open_write(const char *name);

// What text_open_write would make of the report `name` now, decided as it
// decides but without opening anything for writing.
enum ReportVerdict {
    REPORT_WOULD_OPEN,           // it would be written (where its directory lets it)
    REPORT_GUARDED,              // a file the run holds or guards (users file, backup, trailer ...)
    REPORT_TEMPORARY_NAME,       // a name of a report's temporary
    REPORT_UNWRITABLE,           // not a regular file, a link kv does not follow, not writable
    REPORT_BINARY_DATA           // a NUL byte in its first 4,096 bytes
};
ReportVerdict text_report_verdict(const char *name);

// True when `name` would lead to the report being written on `report`,
// which has no file of its own yet (another spelling of its name); with
// no `report` yet, to the report a run would write as `report_name`.
bool text_is_report_name(TextStream *report, const char *report_name, const char *name);

// A report is written under its name with this suffix, beside it, until
// it is complete; no report is written under such a name.
extern const char *const REPORT_TEMPORARY_SUFFIX;
bool text_is_temporary_name(const char *name);   // ends in it, in any letter case

// True when the existing file `name` holds a NUL byte in its first 4,096
// bytes, as far as they can be read: no report does, so text_open_write
// writes no report over it.
bool file_holds_binary_data(const char *name);

// Removes the temporaries that runs stopped by a kill or a power cut left
// beside the report `report_name`, found by their pattern: only regular
// files of this user with one link, and none another run is writing.
void text_remove_leftover_temporary(const char *report_name);

// The temporaries stopped runs left beside the report `report_name` (its
// name, a unique part, the suffix), none when there are none; for each,
// `removable` tells that the next run removes it (as
// text_remove_leftover_temporary would). Decides without acting.
std::vector<std::string> text_leftover_temporaries(const char *report_name, std::vector<bool> &removable);

// True when a run would write the report `name` in place because no
// temporary can be created or locked beside it (a folder this user may
// not add to, a file system without record locks), though the report
// itself can be written.
bool text_report_lacks_temporary(const char *name);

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

// Writes out what the buffer holds and closes; a report then takes its
// final name. 0 when every write of the stream succeeded (and a report is
// in place whole), -1 otherwise (the previous report stays).
int text_close(TextStream *stream);

// ---- Error stream ----------------------------------------------------------

// Writes to the error stream at once, in text mode.
void err_message(const char *format, ...) __attribute__((format(printf, 1, 2)));

// As err_message, with the arguments already gathered.
void err_vmessage(const char *format, va_list args);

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

// True when opening the file `name` would be refused as kv's opens refuse
// it (root's refusal of a directory others can write): the refusal is
// then kept, for file_refusal, until file_clear_refusal. Nothing is opened.
bool probe_open_refused(const char *name);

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
