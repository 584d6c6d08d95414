// The commit of a /S run and the undo: the in-place change of the level
// words through a redo journal, the list each night keeps, and the
// verdicts recovery itself calls and kvcheck asks (the hold, each
// leftover's fate). Files and locks come from the platform; the record
// layout from users/.
#pragma once

#include "platform/platform.h"

#include <cstdint>
#include <string>
#include <vector>

// ---- Changing the levels in place (level_commit.cpp) ---------------------
// A /S run writes the new level words into the users file itself, the one
// file the board's nodes keep open. It holds the file, keeps a second /S
// out with a run lock, writes a durable backup copy from the one pass that
// reads the file, and commits through a redo journal: whatever stops the run, the
// next /S finds the board as it was or finishes what the journal lists.

enum CommitStatus {
    COMMIT_OK,
    COMMIT_CANT_ACCESS,         // not writable, another /S runs, no record locks here,
                                 // or a leftover that cannot be dealt with
    COMMIT_WRITE_ERROR,         // a write or a sync failed, a record lock failed, or
                                 // records the commit writes were no longer in the file
    COMMIT_INTERRUPTED,         // a stop signal came before the commit: nothing changed
    COMMIT_USERS_FILE_REPLACED, // the users file's name no longer leads to the held file
    COMMIT_SHRANK_WHILE_COPIED, // the users file was cut short during the copy
    COMMIT_BACKUP_HELD,         // the backup cannot be replaced now: nothing changed
    COMMIT_READ_ERROR           // the users file could not be read for the copy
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
// what an interrupted run left and creates the backup copy, which it
// returns, empty; inplace_copy_next_span fills it. NO_FILE, with
// `status`, on failure.
FileHandle inplace_begin(const char *name, const char *backup_name, CommitStatus &status);

// The pass over the held users file: reads its next lock span under the
// span's lock, appends it to the backup copy and gives its bytes (valid
// until the next call). False after the last span, with the copy whole
// (COMMIT_OK), or when the span could not be read or copied (`status`).
// Records the copy took while a node held them are known before their
// span's bytes are given.
bool inplace_copy_next_span(const unsigned char *&bytes, int64_t &count, CommitStatus &status);

// Between the pass and what follows it: where the test build holds a run
// whose copy is made, as a test asks (it does nothing in kv as installed).
void inplace_pass_done_for_tests();

// Notes that record `record` goes from `old_level` (as the backup copy
// has it) to `new_level`; called in rising record order. The change goes
// to the journal as it comes, unless the copy took the record while a
// node held it, whose level is left.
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

// Changes whose level was known only after the pass, in rising record
// order, none of them noted before: merged into the noted ones in record
// order. Called at most once, after the last inplace_note_change and
// before inplace_commit; `count` is at most 16,384.
struct LevelChange;
void inplace_note_late_changes(const LevelChange *changes, size_t count);

// Forgets every change noted so far, so that all can be noted again, in
// rising order, from a second read.
void inplace_drop_changes();

// Writes the journal, the level words, and puts the backup copy in place.
CommitStatus inplace_commit(InplaceOutcome &outcome);

// ---- Putting back the levels of the last /S run (level_commit.cpp) -----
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

// Holds the users file `name` as /S does, takes the run lock, and checks
// the last committed run's list (LAST_CHANGES_READY) or an interrupted
// night's journal whole, a block at a time, keeping it open for
// undo_commit; `listed` is how many entries it holds. An interrupted undo
// is completed instead.
LastChanges undo_begin(const char *name, const char *backup_name, uint32_t &listed);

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
CommitStatus undo_commit(InplaceOutcome &outcome);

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

