// Changing the levels of the users file in place: the one sequence, on
// every host, that holds the users file, writes a durable backup copy,
// commits through a redo journal and writes only the level words that
// change. Beside each step: what a kill or a power cut there leaves, and
// what the next run makes of it. USERS.DAT and USERS.BAK stand for the
// users file and its backup; every other name goes beside the backup.
//
// The names of a run and the states a kill or a power cut can leave them
// in, with what the next /S, kvundo and kvcheck do with each. Steps are
// those of inplace_begin, inplace_commit and undo_begin below. "Copy" is
// USERS.BAK.kv-snapshot, "journal" USERS.BAK.kv-journal, "list"
// USERS.BAK.kv-changes, "undo journal" USERS.BAK.kv-undo, "lock"
// USERS.BAK.kv-lock. Every row is decided by identity: the journal names
// the users file and its copy by device and inode, and a file is the copy
// only while it is that inode, whatever its mode (a copy takes the users
// file's, 0644 or 0660).
//
//   row  state left                               /S                        kvundo                     kvcheck
//   S1   lock only (killed in 1-3)                 takes it                  takes it                   nothing left
//   S2   copy, no journal (4-5 before the          removes the copy          removes both, then undoes  "a backup copy of a
//        journal is whole; a journal file          (and a journal without    the list as if there were  run that stopped":
//        without its header: entries alone)        its header)               none                       removed
//   S3   whole journal, copy under its name       redoes the journal by     undoes the night from the  "redone", the copy
//        (5-6, and 7 before the first rename)      compare-and-set, then 7   journal (U1-U4), removes   "becomes the backup"
//                                                                            the copy, spends it
//   S4   whole journal, USERS.BAK is its copy     renames the journal to    undoes the night as S3;    "USERS.BAK is its
//        (7 after the first rename, an I/O         the list (the words are   USERS.BAK stays, it is     backup copy": made
//        error at the second)                      written and synced)       the file before the night  the list
//   S5   whole journal whose users file is        removes it; the night     refuses: "lists the        "it was written for
//        another, or more than half of whose       stays as the words show   changes of another users   another users file"
//        records (16 or more) hold other names     it; the copy goes         file"
//   S6   journal damaged or not kv's own          removes it and the copy   removes it, then as if     "removed without
//                                                                            there were none            redoing it"
//   S7   list of the last night, no journal       keeps it while its        undoes it (U1-U4)          says which night
//        (after 7; a later night that changes      nights change no level;                               kvundo would undo
//        no level keeps it and USERS.BAK)          replaces it otherwise
//   S8   undo journal at USERS.BAK.kv-undo        removes it                removes it, undoes again   removed
//        (U1 before its rename)
//   S9   undo journal as the journal (U2-U3)      completes the undo, then  completes the undo: "An    "an undo that stopped"
//                                                  its own night             interrupted kvundo..."
//   S10  undo journal as the list (after U4)      replaces it; a quiet      "put back already: nothing  "put back already"
//                                                  night removes it          to do"
//   S11  version-1 journal (the released kv)      redone by compare-and-set undoes it, one warning     as S3-S6
//                                                  alone                     that it cannot check names
//   S12  version-1 list                           as S7                     undoes it after one        as S7
//                                                                            warning line
//   S13  whole journal whose copy is gone         removes it; the night     undoes the night as S3     "the backup copy it
//        (neither name holds its identity)         stays as the words show                              was written with is
//                                                  it                                                   gone"
#include "commit/change_list.h"
#include "commit/commit.h"
#include "commit/journal_stream.h"
#include "platform/host.h"
#include "users/user_record.h"

#include <algorithm>
#include <cstring>

namespace {

const char *LOCK_SUFFIX = ".kv-lock";         // the run lock, never removed
const char *SNAPSHOT_SUFFIX = ".kv-snapshot"; // the backup copy until it is the backup
const char *JOURNAL_SUFFIX = ".kv-journal";   // the redo journal: its sync is the commit
const char *CHANGES_SUFFIX = ".kv-changes";   // the last committed run's change list
const char *UNDO_SUFFIX = ".kv-undo";         // an undo's journal until its rename commits it
// Names of a design that was never released; never adopted, only kept
// from being report names.
const char *OLD_NEW_SUFFIX = ".kv-new";
const char *OLD_COPY_SUFFIX = ".kv-copy";

// The backup and every name beside it that a run or an undo uses.
std::vector<std::string> names_a_run_uses(const std::string &backup)
{
    std::vector<std::string> names = {backup};
    for (const char *suffix : {LOCK_SUFFIX, SNAPSHOT_SUFFIX, JOURNAL_SUFFIX, CHANGES_SUFFIX, UNDO_SUFFIX})
        names.push_back(backup + suffix);
    return names;
}

// The kinds of entry `name` has that a run can neither use nor remove.
bool taken_by_other(const std::string &name)
{
    FileIdentity identity{};
    return host_entry_kind(name.c_str(), identity) == ENTRY_OTHER;
}

// A name the commit replaces or removes, or the run lock's, that holds
// an entry this user may not remove (another's, in a sticky directory).
bool not_removable(const std::string &name, bool lock_name)
{
    return lock_name ? !host_lock_name_usable(name.c_str()) : !host_entry_removable(name.c_str());
}

const int LOCK_RECORDS = 512;                 // records under one lock
const int64_t LOCK_SPAN = int64_t(LOCK_RECORDS) * RECORD_SIZE;
const int64_t LOCK_WAIT_MS = 3000;            // all waiting for locks in one run
const int64_t RECORD_WAIT_MS = 3000;          // ... and for single records of busy spans
const int64_t LONGEST_JOURNAL = int64_t(1) << 30;
const size_t LATE_CHANGES_MOST = 16384;       // the ranking's candidates at most
const int64_t BEYOND_RECORDS = int64_t(1) << 30; // 1 GiB: past every record of 32,768
// The words of one lock span and the record beyond it, read and
// compared before any of them is written.
unsigned char span_words[LOCK_SPAN + RECORD_SIZE];
// The spans the pass has read from the users file and not yet written to
// the backup copy: 4 spans, 304 KiB, written in one piece.
const int COPY_SPANS = 4;
unsigned char copy_buffer[COPY_SPANS * LOCK_SPAN];

// The one /S run of the process and what it has made so far: a run that
// stops before its commit removes exactly these, and only while they are
// still its own.
struct InplaceRun {
    FileHandle users;            // held, read and write
    FileIdentity users_identity;
    std::string users_name;      // as the configuration names it
    std::string target;          // the users file's entry, links resolved
    std::string backup;
    std::string lock_name, snapshot_name, journal_name, changes_name, undo_name;
    FileHandle snapshot;         // the backup copy, which the pass writes
    FileIdentity snapshot_identity;
    bool snapshot_made;
    FileHandle journal;
    FileIdentity journal_identity;
    std::string journal_made;    // the name the journal was created under, until committed
    bool journal_failed;         // the journal could not be created
    uint32_t listed;             // an undo's: entries of the list or journal it puts back
    // Records the copy took as they were on disk while a node held them
    // locked past every wait, in ascending order: their levels are left.
    std::vector<uint32_t> held_records;
    bool names_checked;          // the changes carry name checks (not a version-1 file's)
    FileIdentity list_identity;  // an undo's: the list or the night's journal it puts back
    bool night_pending;          // an undo's: of a night whose journal is still pending
    NightCopy night_copy;        // ... and where that night's copy is
    int64_t held_size;           // the users file's length when it was held
    int64_t copied_to;           // the pass has read the users file up to here
    int64_t buffered_at;         // ... and written the copy up to here
    int64_t waited_ms;           // of LOCK_WAIT_MS, recovery's waits included
    int64_t record_waited_ms;    // of RECORD_WAIT_MS, for records one by one
    bool committed;              // from here on nothing is removed
};
InplaceRun run;

// Takes a record lock, waiting while another program holds it for as
// long as what is left of `budget` allows; `waited` counts what the run
// has spent of it, and is spent whole by a lock still busy at its end.
RangeLock lock_spending(int64_t start, int64_t length, bool shared, int64_t &waited, int64_t budget)
{
    int64_t began = host_monotonic_ms();
    RangeLock lock;
    while ((lock = host_lock_range(run.users, start, length, shared)) == RANGE_BUSY &&
           waited + host_monotonic_ms() - began < budget)
        host_sleep_ms(1);
    waited += host_monotonic_ms() - began;
    if (lock == RANGE_BUSY)
        waited = budget;
    return lock;
}

// A span's lock, within the run's wait for spans.
RangeLock lock_within_wait(int64_t start, int64_t length, bool shared)
{
    return lock_spending(start, length, shared, run.waited_ms, LOCK_WAIT_MS);
}

// The lock of one record of a span that was busy, within the run's wait
// for single records.
RangeLock lock_record_within_wait(int64_t start, int64_t length, bool shared)
{
    return lock_spending(start, length, shared, run.record_waited_ms, RECORD_WAIT_MS);
}

bool is_own(const std::string &name, const FileIdentity &identity)
{
    FileIdentity now{};
    return host_entry_kind(name.c_str(), now) == ENTRY_REGULAR && same_identity(now, identity);
}

// Removes a regular file or a link left under a temporary name; true when
// the name is free.
bool remove_stale(const std::string &name)
{
    FileIdentity identity{};
    EntryKind kind = host_entry_kind(name.c_str(), identity);
    if (kind == ENTRY_NONE)
        return true;
    return kind != ENTRY_OTHER && host_unlink(name.c_str());
}

// True when the record still holds the name the change was made for (or
// the change, from a version-1 file, carries no check).
bool holds_its_user(const unsigned char *record, const LevelChange &change)
{
    return !run.names_checked || record_name_check(record) == change.name_check;
}

// Offsets of the words write_locked_words stored, for its check that
// the file still holds them.
int64_t words_stored[LOCK_RECORDS];

// Writes the new level of each change from `first` up to `last`, whose
// records lie in the locked `length` bytes at `start`, by compare-and-set:
// only a word that still holds the old level (or, in a recovery, a word
// torn between the two) is written. A record the file no longer holds is
// counted as gone and never written; so is a word stored past an end that
// a node cut meanwhile. False when a read or a write failed.
bool write_locked_words(const LevelChange *first, const LevelChange *last, int64_t start, int64_t length,
                        bool recovering, InplaceOutcome &outcome)
{
    unsigned char *span = span_words;
    int64_t got = host_read_at(run.users, span, length, start);
    if (got < 0)
        return false;
    int stored = 0;
    for (const LevelChange *change = first; change < last; change++) {
        int64_t at = int64_t(change->record) * RECORD_SIZE;
        const unsigned char *record = at + RECORD_SIZE <= start + got ? span + (at - start) : nullptr;
        // A record the file held when the run began and no longer holds
        // was cut off meanwhile; one it never held is only kept.
        if (!record && at + RECORD_SIZE <= run.held_size) {
            outcome.records_gone++;
            continue;
        }
        if (record && !holds_its_user(record, *change)) {
            outcome.other_name++;
            continue;
        }
        WordFate fate = level_word_fate(record, *change, recovering);
        if (fate != WORD_WRITTEN) {
            (fate == WORD_ALREADY_SET ? outcome.already_set : outcome.changed_meanwhile)++;
            continue;
        }
        unsigned char word[2] = {(unsigned char)(uint16_t(change->new_level) & 0xFF),
                                 (unsigned char)(uint16_t(change->new_level) >> 8)};
        InPlaceWrite put = fail_for_tests("write") ? IN_PLACE_FAILED
                                                   : host_write_in_place(run.users, word, 2, at + LEVEL_OFFSET);
        if (put == IN_PLACE_FAILED)
            return false;
        if (put == IN_PLACE_GONE)
            outcome.records_gone++;
        else {
            words_stored[stored++] = at + LEVEL_OFFSET;
            outcome.written++;
        }
    }
    int64_t size = stored > 0 ? host_size(run.users) : 0;
    for (int i = 0; i < stored; i++)
        outcome.records_gone += words_stored[i] + 2 > size;
    return true;
}

// The changes of a span whose lock was busy past the run's wait, record
// by record under each record's own lock: only a record still held after
// its own wait keeps its level.
bool write_record_by_record(const LevelChange *first, const LevelChange *last, bool recovering,
                            InplaceOutcome &outcome)
{
    for (const LevelChange *change = first; change < last; change++) {
        int64_t start = int64_t(change->record) * RECORD_SIZE;
        RangeLock lock = lock_record_within_wait(start, RECORD_SIZE, false);
        if (lock == RANGE_UNSUPPORTED)
            return false;
        if (lock == RANGE_BUSY) {
            outcome.locked_out++;
            continue;
        }
        bool written = write_locked_words(change, change + 1, start, RECORD_SIZE, recovering, outcome);
        host_unlock_range(run.users, start, RECORD_SIZE);
        if (!written)
            return false;
    }
    return true;
}

// Writes the changes of one lock span, from `first` up to `last`, under a
// write lock of their records, or record by record when that lock is
// busy past the wait. A lock refused for any other reason fails.
bool write_span(const LevelChange *first, const LevelChange *last, bool recovering, InplaceOutcome &outcome)
{
    int64_t start = int64_t(first->record) * RECORD_SIZE;
    int64_t length = (int64_t(last[-1].record) + 1) * RECORD_SIZE - start;
    // Where locks are mandatory a span lock would refuse the nodes' reads:
    // each record whose level changes is locked alone.
    if (length > int64_t(sizeof span_words) || host_record_locks_mandatory())
        return write_record_by_record(first, last, recovering, outcome);
    RangeLock lock = lock_within_wait(start, length, false);
    if (lock == RANGE_UNSUPPORTED)
        return false;
    if (lock == RANGE_BUSY)
        return write_record_by_record(first, last, recovering, outcome);
    bool written = write_locked_words(first, last, start, length, recovering, outcome);
    host_unlock_range(run.users, start, length);
    return written;
}

// A change list read a block of entries at a time, so that a list of any
// length is checked and read in little memory: open_change_list checks
// the whole file (header, size, checksum, records rising) and keeps it
// open; then next_listed_change hands out its entries in order, from the
// same open file, whatever comes to have the list's name meanwhile.
const int LIST_BLOCK_ENTRIES = 8192;
struct ListCursor {
    FileHandle file;
    bool owned;                  // opened by the cursor, and closed by it
    ChangeListCheck check;       // the list's layout
    uint32_t count;              // entries in the list
    uint32_t next;               // entries handed out
    uint32_t block_first;        // the entry list_block begins with
    uint32_t block_count;        // entries in list_block
};
ListCursor cursor = {NO_FILE, false, {}, 0, 0, 0, 0};
unsigned char list_block[LIST_BLOCK_ENTRIES * CHANGE_ENTRY_MOST_BYTES];

void close_change_list()
{
    if (cursor.file != NO_FILE && cursor.owned)
        host_close(cursor.file);
    cursor = ListCursor{NO_FILE, false, {}, 0, 0, 0, 0};
}

// Reads the block of entries that begins with entry `first`: false when
// the read comes short.
bool read_list_block(uint32_t first)
{
    uint32_t entries = cursor.count - first < uint32_t(LIST_BLOCK_ENTRIES) ? cursor.count - first : LIST_BLOCK_ENTRIES;
    int64_t size = int64_t(entries) * cursor.check.entry_size;
    cursor.block_first = first;
    cursor.block_count = 0;
    if (host_read_at(cursor.file, list_block, size, cursor.check.entries_at + int64_t(first) * cursor.check.entry_size) !=
        size)
        return false;
    cursor.block_count = entries;
    return true;
}

// Checks the list open as `file` whole; true, with `header`, when it is
// a whole and valid list, which next_listed_change then reads. The
// cursor closes `file` when it is `owned`. open_change_list opens the
// list `name` for it.
bool check_open_list(FileHandle file, bool owned, ChangeListHeader &header)
{
    close_change_list();
    cursor.file = file;
    cursor.owned = owned;
    if (cursor.file == NO_FILE)
        return false;
    unsigned char head[CHANGE_LIST_HEAD_BYTES];
    int64_t size = host_size(cursor.file);
    int64_t head_size = size < CHANGE_LIST_HEAD_BYTES ? size : CHANGE_LIST_HEAD_BYTES;
    bool whole = size > 0 && size < LONGEST_JOURNAL && host_read_at(cursor.file, head, head_size, 0) == head_size &&
                 change_list_check_begin(head, head_size, size, header, cursor.check);
    cursor.count = whole ? header.count : 0;
    for (uint32_t first = 0; whole && first < cursor.count; first += cursor.block_count) {
        whole = read_list_block(first);
        change_list_check_add(cursor.check, list_block, cursor.block_count);
    }
    unsigned char tail[CHANGE_LIST_HEAD_BYTES];
    int64_t tail_size = size - cursor.check.tail_at;
    whole = whole && tail_size >= 0 && tail_size <= int64_t(sizeof tail) &&
            host_read_at(cursor.file, tail, tail_size, cursor.check.tail_at) == tail_size &&
            change_list_check_end(cursor.check, tail, tail_size);
    if (!whole) {
        close_change_list();
        return false;
    }
    cursor.block_first = cursor.block_count = 0;
    return true;
}

bool open_change_list(const std::string &name, ChangeListHeader &header)
{
    return check_open_list(host_open_entry(name.c_str()), true, header);
}

// The next entry of the open list; false after the last one or when a
// block cannot be read (`failed`). The list is closed after its last.
bool next_listed_change(LevelChange &change, bool &failed)
{
    failed = false;
    if (cursor.file == NO_FILE || cursor.next >= cursor.count) {
        close_change_list();
        return false;
    }
    if (cursor.next >= cursor.block_first + cursor.block_count && !read_list_block(cursor.next)) {
        failed = true;
        close_change_list();
        return false;
    }
    decode_change_entry(cursor.check,
                        list_block + size_t(cursor.next - cursor.block_first) * size_t(cursor.check.entry_size), change);
    cursor.next++;
    return true;
}

// The changes of one lock span, read from the list: at most a span's
// records, since they rise.
LevelChange span_changes[LOCK_RECORDS];

// Writes every change of the list open at the cursor, as it reads them,
// one lock span of records at a time, and syncs the users file. The list
// was checked whole when it was opened: this is its second read.
bool write_listed_levels(bool recovering, InplaceOutcome &outcome)
{
    int held = 0;
    LevelChange change{};
    bool failed = false;
    while (next_listed_change(change, failed)) {
        if (held > 0 && change.record / LOCK_RECORDS != span_changes[0].record / LOCK_RECORDS) {
            if (!write_span(span_changes, span_changes + held, recovering, outcome))
                return close_change_list(), false;
            held = 0;
        }
        span_changes[held++] = change;
    }
    if (failed || (held > 0 && !write_span(span_changes, span_changes + held, recovering, outcome)))
        return false;
    return !fail_for_tests("sync") && host_sync(run.users);
}

// A lock span's worth of the users file read into span_words (free until
// the words are written), from `first`: the names of a list's records,
// which rise, come a span at a time rather than a read each.
struct RecordWindow {
    int64_t first;               // offset of the bytes held, -1 before a read
    int64_t got;                 // bytes held
};

// Record `record` of `users` up to its name's end, through the window;
// nullptr when the file does not hold that much of it.
const unsigned char *name_in_window(FileHandle users, uint32_t record, RecordWindow &window)
{
    const int64_t NAME_END = NAME_OFFSET + NAME_WIDTH;
    int64_t at = int64_t(record) * RECORD_SIZE;
    if (window.first < 0 || at < window.first || at + NAME_END > window.first + window.got) {
        window.first = at;
        window.got = host_read_at(users, span_words, LOCK_SPAN, at);
        window.got = window.got < 0 ? 0 : window.got;
    }
    return at + NAME_END <= window.first + window.got ? span_words + (at - window.first) : nullptr;
}

// True when more than half of the records of the list open at the cursor
// hold another name than the one each was changed for, counted from 16
// entries up: the list is another users file's, whatever identity it
// has. Version-1 entries (`checked` false) carry no check and never
// count. Read a block at a time; the cursor is left at the list's start.
bool listed_names_mostly_other(FileHandle users, bool checked)
{
    if (!checked || users == NO_FILE || cursor.count < 16)
        return false;
    uint32_t other = 0;
    RecordWindow window{-1, 0};
    LevelChange change{};
    for (uint32_t first = 0; first < cursor.count; first += cursor.block_count) {
        if (!read_list_block(first))
            break;                   // the rows' read fails and says so
        for (uint32_t i = 0; i < cursor.block_count; i++) {
            decode_change_entry(cursor.check, list_block + size_t(i) * size_t(cursor.check.entry_size), change);
            const unsigned char *name = name_in_window(users, change.record, window);
            other += !name || record_name_check(name) != change.name_check;
        }
    }
    cursor.block_first = cursor.block_count = 0;
    return uint64_t(other) * 2 > cursor.count;
}

// What becomes of the journal beside the backup of `board`, read with
// `users` (which may be NO_FILE): an undo's is completed and a /S run's
// redone when it is kv's user's, written by no one else, whole and valid,
// for this users file, and most of its records still hold their names; a
// /S run's is redone while its copy is there under its temporary name,
// and only renamed to the list once USERS.BAK is that copy. Any other is
// removed, for the reason given. The journal is checked whole a block at
// a time and, when it is whole, left open at the cursor for its entries.
LeftoverFate journal_fate(const InplaceRun &board, FileHandle users, ChangeListHeader &header)
{
    if (!host_entry_private(board.journal_name.c_str()))
        return FATE_REMOVED_NOT_PRIVATE;
    if (!open_change_list(board.journal_name, header))
        return FATE_REMOVED_DAMAGED;
    // The released kv wrote a committed run's kind into its journal (the
    // kind lay outside its checksum) before renaming it to the list: such
    // a journal is a committed night's, as a redo journal is.
    if (header.version == CHANGE_LIST_VERSION_1 && header.kind == CHANGES_COMMITTED)
        header.kind = CHANGES_REDO_JOURNAL;
    if (header.kind != CHANGES_REDO_JOURNAL && header.kind != CHANGES_UNDO_JOURNAL)
        return FATE_REMOVED_DAMAGED;
    if (!same_identity(header.users, board.users_identity))
        return FATE_REMOVED_OTHER_USERS_FILE;
    if (listed_names_mostly_other(users, header.version != CHANGE_LIST_VERSION_1))
        return FATE_REMOVED_OTHER_NAMES;
    if (header.kind == CHANGES_UNDO_JOURNAL)
        return FATE_UNDO_COMPLETED;
    FileIdentity named{};
    if (host_entry_kind(board.snapshot_name.c_str(), named) == ENTRY_REGULAR && same_identity(named, header.snapshot))
        return FATE_REDONE;
    if (host_entry_kind(board.backup.c_str(), named) == ENTRY_REGULAR && same_identity(named, header.snapshot))
        return FATE_FINISHED;
    return FATE_REMOVED_NO_COPY;
}

// True when the list beside the backup is the committed list of a night
// for this users file, which an undo could still put back.
bool list_still_undoes()
{
    ChangeListHeader header{};
    if (!host_entry_private(run.changes_name.c_str()) || !open_change_list(run.changes_name, header))
        return false;
    bool names_checked = run.names_checked;
    run.names_checked = header.version != CHANGE_LIST_VERSION_1;
    bool undoes = header.kind != CHANGES_UNDO_JOURNAL && same_identity(header.users, run.users_identity) &&
                  !listed_names_mostly_other(run.users, run.names_checked);
    run.names_checked = names_checked;
    close_change_list();
    return undoes;
}

// True when the file under the list's name is `identity`: an undo journal
// that names it puts back the list, not an interrupted night.
bool is_the_list(const FileIdentity &identity)
{
    FileIdentity named{};
    return host_entry_kind(run.changes_name.c_str(), named) == ENTRY_REGULAR && same_identity(named, identity);
}

// 7. of a run that changed levels: the backup copy takes the backup's
// name first; then the journal, by its rename alone, becomes the list.
bool name_committed_files()
{
    bool named = host_rename_replace(run.snapshot_name.c_str(), run.backup.c_str()) &&
                 host_rename_replace(run.journal_name.c_str(), run.changes_name.c_str());
    return host_sync_directory_of(run.backup.c_str()) && named;
}

// 7. of a run that changed no level. While the list of the last night
// that changed levels can still be put back, it stays, and so does the
// backup it was made against: the copy goes. Otherwise the copy takes
// the backup's name and a spent or foreign list goes.
bool name_quiet_night_files()
{
    bool named = list_still_undoes() ? host_unlink(run.snapshot_name.c_str())
                                     : host_rename_replace(run.snapshot_name.c_str(), run.backup.c_str()) &&
                                           remove_stale(run.changes_name);
    return host_sync_directory_of(run.backup.c_str()) && named;
}

// U3 and U4 of an undo: the levels before, by compare-and-set, the users
// file synced; the copy of an undone night removed while it is still
// under its temporary name (as USERS.BAK it is the file before that
// night, and stays); then the journal renamed over the list, which now
// tells a later undo that there is nothing left to put back. When an
// undo of the list (`of_the_list`) met records locked past the wait, its
// journal goes instead and the list stays, so that the next undo puts
// back what is left of it. An undo of an interrupted night spends the
// list all the same: what stands there is the night before's. Torn words
// are put back in a recovery and of an interrupted night (`torn_allowed`);
// records cut off meanwhile fail the undo (its journal kept) unless it
// is a recovery's, which passes over them. The words are read from the
// undo's journal, open and checked at the cursor.
bool put_back_and_spend(bool torn_allowed, bool recovering, bool of_the_list, InplaceOutcome &outcome)
{
    if (!write_listed_levels(torn_allowed, outcome) || (!recovering && outcome.records_gone > 0) ||
        !remove_stale(run.snapshot_name))
        return false;
    outcome.list_stays = of_the_list && outcome.locked_out > 0;
    bool named = outcome.list_stays ? host_unlink(run.journal_name.c_str())
                                    : host_rename_replace(run.journal_name.c_str(), run.changes_name.c_str());
    return named && host_sync_directory_of(run.backup.c_str());
}

// 2. Recovery, row by row of the table above: an undo that had not
// committed goes (S8); an undo's journal is completed (S9); a /S run's
// journal is redone and named (S3) or only named (S4); any other journal
// goes with the copy (S2, S5, S6). Version-1 journals are redone by
// compare-and-set alone (S11).
CommitStatus recover_interrupted_run()
{
    FileIdentity identity{};
    if (!remove_stale(run.undo_name))
        return COMMIT_CANT_ACCESS;
    if (host_entry_kind(run.journal_name.c_str(), identity) == ENTRY_NONE)
        return remove_stale(run.snapshot_name) ? COMMIT_OK : COMMIT_CANT_ACCESS;
    ChangeListHeader header{};
    InplaceOutcome outcome{};
    run.journal = NO_FILE;
    LeftoverFate fate = journal_fate(run, run.users, header);
    run.names_checked = header.version != CHANGE_LIST_VERSION_1;
    // Only a journal whose words are written stays open: where open files
    // cannot be renamed or removed, the others are let go first.
    if (fate != FATE_UNDO_COMPLETED && fate != FATE_REDONE)
        close_change_list();
    bool done = false;
    if (fate == FATE_UNDO_COMPLETED)
        done = put_back_and_spend(true, true, is_the_list(header.snapshot), outcome);
    else if (fate == FATE_REDONE)
        done = write_listed_levels(true, outcome) && name_committed_files();
    else if (fate == FATE_FINISHED)
        done = host_rename_replace(run.journal_name.c_str(), run.changes_name.c_str()) &&
               remove_stale(run.snapshot_name) && host_sync_directory_of(run.backup.c_str());
    else if (!(remove_stale(run.journal_name) && remove_stale(run.snapshot_name) &&
               host_sync_directory_of(run.backup.c_str())))
        return COMMIT_CANT_ACCESS;
    else
        done = true;
    close_change_list();
    run.names_checked = true;
    if (fate == FATE_UNDO_COMPLETED)
        run.waited_ms = 0;
    return done ? COMMIT_OK : COMMIT_WRITE_ERROR;
}

// Reads the `size` bytes at `at` of a span whose shared lock was busy
// past the run's wait into `into`, record by record under each record's
// own lock; a record still held after its own wait is read as it is on
// disk and noted, so that its level is left alone.
CommitStatus read_record_by_record(int64_t at, int64_t size, unsigned char *into)
{
    for (int64_t record = at; record < at + size; record += RECORD_SIZE) {
        int64_t length = at + size - record < RECORD_SIZE ? at + size - record : RECORD_SIZE;
        RangeLock lock = lock_record_within_wait(record, length, true);
        if (lock == RANGE_UNSUPPORTED)
            return COMMIT_CANT_ACCESS;
        if (lock == RANGE_BUSY && length == RECORD_SIZE)
            run.held_records.push_back(uint32_t(record / RECORD_SIZE));
        bool read = !fail_for_tests("read") && host_read_at(run.users, into + (record - at), length, record) == length;
        if (lock == RANGE_LOCKED)
            host_unlock_range(run.users, record, length);
        if (!read)
            return COMMIT_READ_ERROR;
    }
    return COMMIT_OK;
}

// Reads one lock span under its shared lock, or record by record when
// that lock is busy past the wait; a lock refused for any other reason
// stops the run.
CommitStatus read_span_locked(int64_t at, int64_t span, unsigned char *into)
{
    RangeLock lock = lock_within_wait(at, span, true);
    if (lock == RANGE_UNSUPPORTED)
        return COMMIT_CANT_ACCESS;
    if (lock == RANGE_BUSY)
        return read_record_by_record(at, span, into);
    bool read = !fail_for_tests("read") && host_read_at(run.users, into, span, at) == span;
    host_unlock_range(run.users, at, span);
    return read ? COMMIT_OK : COMMIT_READ_ERROR;
}

// ---- The copy where record locks are mandatory (Windows) -----------------
// There a node's record lock refuses the run's reads of that record, and
// a span lock of the run's would refuse the nodes' reads. So the copy
// locks nothing: it reads a span as it stands; a span that meets a lock
// is read record by record, each record read again while the run's wait
// for single records lasts, so that a node's locked update is in the copy
// whole or not at all. A record still locked after it is copied as it is
// on disk and noted, so that its level is left alone.

// Reads the record (or the partial record at the end) at `at` into `into`.
bool read_record_for_copy(int64_t at, int64_t size, unsigned char *into)
{
    int64_t began = host_monotonic_ms();
    RangeRead read;
    while ((read = host_read_range(run.users, into, size, at)) == RANGE_READ_LOCKED &&
           run.record_waited_ms + host_monotonic_ms() - began < RECORD_WAIT_MS)
        host_sleep_ms(1);
    run.record_waited_ms += host_monotonic_ms() - began;
    if (read != RANGE_READ_LOCKED)
        return read == RANGE_READ;
    run.record_waited_ms = RECORD_WAIT_MS;
    if (size == RECORD_SIZE)
        run.held_records.push_back(uint32_t(at / RECORD_SIZE));
    return host_read_past_locks(run.users, into, size, at);
}

// Reads one span of `size` bytes at `at` without a lock into `into`.
CommitStatus read_span_unlocked(int64_t at, int64_t size, unsigned char *into)
{
    RangeRead read = fail_for_tests("read") ? RANGE_READ_FAILED : host_read_range(run.users, into, size, at);
    for (int64_t record = at; read == RANGE_READ_LOCKED && record < at + size; record += RECORD_SIZE) {
        int64_t part = at + size - record < RECORD_SIZE ? at + size - record : RECORD_SIZE;
        if (!read_record_for_copy(record, part, into + (record - at)))
            return COMMIT_READ_ERROR;
    }
    return read == RANGE_READ_FAILED ? COMMIT_READ_ERROR : COMMIT_OK;
}

// The spans read and not yet written to the copy: one write of them all,
// at an offset and of a length that are whole pages (a span is 19 pages),
// and their write-back started, so that the commit's sync has little
// left to wait for.
CommitStatus write_copied_spans()
{
    int64_t size = run.copied_to - run.buffered_at;
    if (size == 0)
        return COMMIT_OK;
    if (fail_for_tests("write") || !host_write_at(run.snapshot, copy_buffer, size, run.buffered_at))
        return COMMIT_WRITE_ERROR;
    host_start_writeback(run.snapshot, run.buffered_at, size);
    run.buffered_at = run.copied_to;
    return COMMIT_OK;
}

// 4. The backup copy is created empty; the pass then fills it
//    (inplace_copy_next_span). Its length is the users file's when it
//    was held: a record a node appends meanwhile is neither copied nor
//    changed.
CommitStatus create_snapshot()
{
    FileHandle copy = fail_for_tests("create") ? NO_FILE : host_create_exclusive(run.snapshot_name.c_str());
    if (copy == NO_FILE)
        return COMMIT_CANT_ACCESS;
    run.snapshot = copy;
    run.snapshot_made = host_identity_of_file(copy, run.snapshot_identity);
    bool recorded = remember_held(copy);
    host_give_mode_and_group(run.users, copy);
    int64_t size = host_size(run.users);
    if (!run.snapshot_made || !recorded || size < 0)
        return COMMIT_WRITE_ERROR;
    run.held_size = size;            // the records the night can change
    run.copied_to = run.buffered_at = 0;
    return COMMIT_OK;
}


// The journal of step 5, created under `name` for `header` (a /S run's
// at its first change, in the pass): its entries stream in as they come;
// its header is left for seal_journal. Kill or power cut: a journal
// without its header, which no run redoes (S2).
bool create_journal(const std::string &name, const ChangeListHeader &header)
{
    run.journal = fail_for_tests("create") ? NO_FILE : host_create_exclusive(name.c_str());
    if (run.journal == NO_FILE)
        return false;
    if (!host_identity_of_file(run.journal, run.journal_identity))
        return false;
    run.journal_made = name;
    if (!remember_held(run.journal))
        return false;
    journal_begin(run.journal, header);
    return true;
}

// The journal made whole and durable: its header, written once all it
// relies on is durable, then the journal's sync and its directory's.
bool seal_journal()
{
    return journal_write_head() && !fail_for_tests("sync") && host_sync(run.journal) &&
           host_sync_directory_of(run.journal_made.c_str());
}

// What the list beside the backup is for the users file of the run, read
// with `users`: a journal waiting comes first (an undo's to complete, or
// a committed night's, which an undo puts back before any older list),
// then the list itself. The journal or the list that can be put back is
// checked whole and left open for next_listed_change (and its identity
// kept). A journal that neither /S nor an undo would finish is one that
// stopped before its commit and changed nothing: with `tidy` it goes, as
// the next /S would remove it; otherwise it is passed over.
LastChanges look_at_last_changes(bool tidy, FileHandle users)
{
    FileIdentity identity{};
    ChangeListHeader header{};
    if (host_entry_kind(run.journal_name.c_str(), identity) != ENTRY_NONE) {
        LeftoverFate fate = journal_fate(run, users, header);
        run.names_checked = header.version != CHANGE_LIST_VERSION_1;
        run.list_identity = fate == FATE_UNDO_COMPLETED ? header.snapshot : identity;
        if (fate == FATE_UNDO_COMPLETED)
            return LAST_CHANGES_UNDO_PENDING;
        // A whole journal of kv's own for this users file is a committed
        // night, its copy there or not: an older list is never reached.
        if (fate == FATE_REDONE || fate == FATE_FINISHED || fate == FATE_REMOVED_NO_COPY) {
            run.night_pending = true;
            run.night_copy = fate == FATE_REDONE     ? NIGHT_COPY_UNDER_ITS_NAME
                             : fate == FATE_FINISHED ? NIGHT_COPY_IS_THE_BACKUP
                                                     : NIGHT_COPY_GONE;
            return LAST_CHANGES_JOURNAL_PENDING;
        }
        close_change_list();
        if (fate == FATE_REMOVED_OTHER_NAMES)
            return LAST_CHANGES_JOURNAL_OTHER_USERS_FILE;
        if (tidy && !(remove_stale(run.journal_name) && host_sync_directory_of(run.backup.c_str())))
            return LAST_CHANGES_CANT_ACCESS;
    }
    EntryKind kind = host_entry_kind(run.changes_name.c_str(), run.list_identity);
    if (kind == ENTRY_NONE)
        return LAST_CHANGES_MISSING;
    if (!host_entry_private(run.changes_name.c_str()))
        return LAST_CHANGES_NOT_PRIVATE;
    if (!open_change_list(run.changes_name, header))
        return LAST_CHANGES_DAMAGED;
    run.names_checked = header.version != CHANGE_LIST_VERSION_1;
    LastChanges state = LAST_CHANGES_READY;
    if (!same_identity(header.users, run.users_identity) || listed_names_mostly_other(users, run.names_checked))
        state = LAST_CHANGES_OTHER_USERS_FILE;
    // Under the list's name a redo journal is a committed night's list
    // (as is a committed list of version 1); an undo's is spent.
    else if (header.kind == CHANGES_UNDO_JOURNAL)
        state = LAST_CHANGES_SPENT;
    if (state != LAST_CHANGES_READY)
        close_change_list();
    return state;
}

// U1 and U2. The undo journal: the changes of the list open at the
// cursor, as it reads them, the other way round (from the level the
// night set to the level before), for this users file, naming the list
// or the night's journal it puts back, in the format they came in;
// written under its temporary name and synced (U1), then renamed over
// the night's journal or into the free name (U2): that rename, and the
// directory's sync, is the commit.
bool write_undo_journal()
{
    ChangeListHeader header{CHANGES_UNDO_JOURNAL, run.users_identity, run.list_identity, run.listed,
                            run.names_checked ? CHANGE_LIST_VERSION : CHANGE_LIST_VERSION_1};
    if (!create_journal(run.undo_name, header))
        return false;
    LevelChange change{};
    bool failed = false;
    while (next_listed_change(change, failed))
        journal_add(reversed_change(change));
    return !failed && journal_count() == run.listed && journal_finish() && seal_journal() &&
           !fail_for_tests("rename") &&
           host_rename_replace(run.undo_name.c_str(), run.journal_name.c_str()) &&
           host_sync_directory_of(run.backup.c_str());
}

bool hold_is_sound(const char *name)
{
    FileIdentity named{};
    if (!host_identity_of_name(name, named) || !same_identity(named, run.users_identity))
        return false;
    // Where locks are mandatory the probe locks a byte no record holds, so
    // that it refuses no node's read or write.
    int64_t at = host_record_locks_mandatory() ? BEYOND_RECORDS : 0;
    RangeLock probe = host_lock_range(run.users, at, 1, true);
    if (probe == RANGE_LOCKED)
        host_unlock_range(run.users, at, 1);
    return probe != RANGE_UNSUPPORTED;
}

// True while the users file's name still leads to the file the run holds.
bool users_file_still_named()
{
    FileIdentity named{};
    return host_identity_of_name(run.users_name.c_str(), named) && same_identity(named, run.users_identity);
}

void name_files_beside(InplaceRun &board, const char *backup_name)
{
    board.backup = backup_name;
    board.lock_name = board.backup + LOCK_SUFFIX;
    board.snapshot_name = board.backup + SNAPSHOT_SUFFIX;
    board.journal_name = board.backup + JOURNAL_SUFFIX;
    board.changes_name = board.backup + CHANGES_SUFFIX;
    board.undo_name = board.backup + UNDO_SUFFIX;
}

// Removes what a /S run or an undo that did not reach its commit made,
// and only what is still its own; the platform calls it before it lets
// the held files go at the program's end.
void remove_temporary_files()
{
    if (run.committed)
        return;
    if (!run.journal_made.empty() && is_own(run.journal_made, run.journal_identity))
        host_unlink(run.journal_made.c_str());
    if (run.snapshot_made && is_own(run.snapshot_name, run.snapshot_identity))
        host_unlink(run.snapshot_name.c_str());
    run.journal_made.clear();
    run.snapshot_made = false;
}

// 1. of a run or an undo: what inplace_hold_verdict foresees, then the
// users file held for reading and writing, the run lock taken and the
// hold found sound.
bool hold_board(const char *name, const char *backup_name)
{
    file_at_close(remove_temporary_files);
    std::string taken;
    if (inplace_hold_verdict(name, backup_name, taken) != HOLD_WOULD_BEGIN)
        return false;
    FileHandle users = host_open_for_hold(name);
    if (users == NO_FILE)
        return false;
    if (!remember_held(users)) {
        host_close(users);
        return false;
    }
    run = InplaceRun{};
    run.users = users;
    run.snapshot = run.journal = NO_FILE;
    run.names_checked = true;
    if (!host_identity_of_file(users, run.users_identity))
        return false;
    run.held_size = host_size(users);
    run.users_name = name;
    run.target = host_final_name(name);
    name_files_beside(run, backup_name);
    return host_take_run_lock(run.lock_name.c_str()) == RUN_LOCK_TAKEN && hold_is_sound(name);
}


} // namespace

WordFate level_word_fate(const unsigned char *record, const LevelChange &change, bool torn_allowed)
{
    if (!record)
        return WORD_CHANGED_SINCE;
    uint16_t now = uint16_t(record[LEVEL_OFFSET] | (record[LEVEL_OFFSET + 1] << 8));
    uint16_t was = uint16_t(change.old_level), will = uint16_t(change.new_level);
    if (now == will)
        return WORD_ALREADY_SET;
    if (now == was)
        return WORD_WRITTEN;
    // After a power cut a word may be torn between the two levels: the low
    // byte of one and the high byte of the other.
    bool torn = now == uint16_t((was & 0xFF) | (will & 0xFF00)) || now == uint16_t((will & 0xFF) | (was & 0xFF00));
    return torn && torn_allowed ? WORD_WRITTEN : WORD_CHANGED_SINCE;
}

LevelChange reversed_change(const LevelChange &change)
{
    return LevelChange{change.record, change.new_level, change.old_level, change.name_check};
}

const char *const INPLACE_SUFFIXES[INPLACE_SUFFIX_COUNT] = {LOCK_SUFFIX,    SNAPSHOT_SUFFIX, JOURNAL_SUFFIX,
                                                            CHANGES_SUFFIX, UNDO_SUFFIX,     OLD_NEW_SUFFIX,
                                                            OLD_COPY_SUFFIX};

bool inplace_names_usable(const char *backup_name, std::string &taken)
{
    // Under the run lock's name anything but a directory is removed where
    // this user may; inplace_names_removable decides that name.
    std::string lock_name = backup_name + std::string(LOCK_SUFFIX);
    for (const std::string &candidate : names_a_run_uses(backup_name))
        if (candidate != lock_name && taken_by_other(candidate)) {
            taken = candidate;
            return false;
        }
    return true;
}

// The first of kv's names that holds an entry this user may not remove,
// as the commit would have to, or the run lock's name anything it may
// neither use nor remove; false, with it in `taken`.
bool inplace_names_removable(const char *backup_name, std::string &taken)
{
    std::string lock_name = backup_name + std::string(LOCK_SUFFIX);
    for (const std::string &candidate : names_a_run_uses(backup_name))
        if (not_removable(candidate, candidate == lock_name)) {
            taken = candidate;
            return false;
        }
    return true;
}

BackupVerdict inplace_backup_verdict(const char *name, const char *backup_name)
{
    FileIdentity users{}, backup{};
    if (!host_open_files_replaceable() && host_identity_of_name(name, users) &&
        host_identity_of_name(backup_name, backup) && same_identity(users, backup))
        return BACKUP_SECOND_NAME;
    return host_may_replace(backup_name) ? BACKUP_REPLACEABLE : BACKUP_HELD_ELSEWHERE;
}

HoldVerdict inplace_hold_verdict(const char *name, const char *backup_name, std::string &taken)
{
    switch (host_look_at_hold(name)) {
    case HOLD_ACCESS_READY:
        break;
    case HOLD_ACCESS_CANT_OPEN:
        return HOLD_CANT_OPEN;
    case HOLD_ACCESS_NOT_WRITABLE:
        return HOLD_NOT_WRITABLE;
    case HOLD_ACCESS_OPEN_ELSEWHERE:
        return HOLD_OPEN_ELSEWHERE;
    }
    // A name the run can neither use nor remove stops it before it takes
    // the run lock.
    if (!inplace_names_usable(backup_name, taken))
        return HOLD_NAME_TAKEN;
    if (!inplace_names_removable(backup_name, taken))
        return HOLD_NAME_NOT_REMOVABLE;
    bool no_locks = false;
    if (host_run_lock_held((backup_name + std::string(LOCK_SUFFIX)).c_str(), no_locks))
        return HOLD_RUN_UNDER_WAY;
    return no_locks ? HOLD_NO_LOCKS : HOLD_WOULD_BEGIN;
}

std::vector<Leftover> inplace_leftovers(const char *name, const char *backup_name)
{
    InplaceRun board{};
    name_files_beside(board, backup_name);
    host_identity_of_name(name, board.users_identity);
    ChangeListHeader header{};
    FileHandle users = host_open_shared(name);
    LeftoverFate journal = journal_fate(board, users, header);
    close_change_list();
    if (users != NO_FILE)
        host_close(users);
    const Leftover candidates[] = {
        {board.journal_name, LEFTOVER_JOURNAL, journal},
        {board.snapshot_name, LEFTOVER_BACKUP_COPY, journal == FATE_REDONE ? FATE_BECOMES_BACKUP : FATE_REMOVED},
        {board.undo_name, LEFTOVER_UNDO_JOURNAL, FATE_REMOVED}};
    std::vector<Leftover> found;
    for (const Leftover &candidate : candidates) {
        FileIdentity identity{};
        if (host_entry_kind(candidate.name.c_str(), identity) != ENTRY_NONE)
            found.push_back(candidate);
    }
    return found;
}

// 1. Hold. The users file is opened for reading and writing (a file this
//    user may not write is refused); then the run lock. Kill or power
//    cut: nothing has changed.
// 2. Recovery (recover_interrupted_run). What an interrupted run left is
//    finished or removed. Kill or power cut: the same leftovers, or
//    fewer; a journal redone again gives the same words.
// 3. The old backup stays as it is; it only has to be a name a rename can
//    replace (not a directory). Another program that has it open does not
//    stop the run.
// 4. The pass (inplace_copy_next_span): the backup copy is created, then
//    the users file is read one lock span at a time under a shared lock
//    of the span's records (record by record where a node holds one past
//    the wait), so that a node's locked update is in the copy whole or
//    not at all. The run's passes work on those bytes, and they are
//    appended to the copy and sent on to the disk at once. Where record
//    locks are mandatory (Windows) a span lock would refuse the nodes'
//    reads: the span is read without one, and a record a node holds
//    locked is copied as it is on disk. A file cut shorter meanwhile stops
//    the run. Kill or power cut: USERS.DAT and USERS.BAK as they were; the
//    next run removes the copy (S2).
FileHandle inplace_begin(const char *name, const char *backup_name, CommitStatus &status)
{
    status = COMMIT_CANT_ACCESS;
    if (!hold_board(name, backup_name))
        return NO_FILE;
    if (proc_stop_requested())
        return status = COMMIT_INTERRUPTED, NO_FILE;
    if ((status = recover_interrupted_run()) != COMMIT_OK)
        return NO_FILE;
    status = create_snapshot();
    return status == COMMIT_OK ? run.snapshot : NO_FILE;
}

bool inplace_copy_next_span(const unsigned char *&bytes, int64_t &count, CommitStatus &status)
{
    status = COMMIT_OK;
    if (run.copied_to >= run.held_size) {
        status = write_copied_spans();
        return false;
    }
    if (proc_stop_requested()) {
        status = COMMIT_INTERRUPTED;
        return false;
    }
    if (run.copied_to - run.buffered_at == int64_t(sizeof copy_buffer) && (status = write_copied_spans()) != COMMIT_OK)
        return false;
    int64_t at = run.copied_to;
    int64_t span = run.held_size - at < LOCK_SPAN ? run.held_size - at : LOCK_SPAN;
    unsigned char *into = copy_buffer + (at - run.buffered_at);
    status = host_record_locks_mandatory() ? read_span_unlocked(at, span, into) : read_span_locked(at, span, into);
    if (status == COMMIT_READ_ERROR && host_size(run.users) >= 0 && host_size(run.users) < run.held_size)
        status = COMMIT_SHRANK_WHILE_COPIED;
    if (status == COMMIT_OK && proc_stop_requested())
        status = COMMIT_INTERRUPTED;
    if (status != COMMIT_OK)
        return false;
    run.copied_to += span;
    bytes = into;
    count = span;
    return true;
}

void inplace_pass_done_for_tests()
{
    hold_first_read_for_tests();
}
namespace {

// A record the copy took while a node held it keeps its level.
bool copied_while_held(uint32_t record)
{
    return std::binary_search(run.held_records.begin(), run.held_records.end(), record);
}

// The journal the run's changes stream into, created at the first one, so
// that a run that changes no level makes none; false once it could not be
// created, which fails the commit.
bool journal_for_changes()
{
    if (run.journal_failed || run.journal != NO_FILE)
        return !run.journal_failed;
    ChangeListHeader header{CHANGES_REDO_JOURNAL, run.users_identity, run.snapshot_identity, 0, CHANGE_LIST_VERSION};
    run.journal_failed = !create_journal(run.journal_name, header);
    return !run.journal_failed;
}

void note_change(const LevelChange &change)
{
    if (!copied_while_held(change.record) && journal_for_changes())
        journal_add(change);
}

// The test build's stand-in for a pass that knows some levels only once
// it has read every record (late_changes_for_tests): every Nth change is
// held back and handed over late; with `drop`, the others are dropped
// first and noted again, as from a second read. Nothing in kv itself.
struct LateForTests {
    bool asked;
    int every;
    bool drop;
    std::vector<LevelChange> late, noted;
};
LateForTests late_for_tests = {false, 0, false, {}, {}};

bool held_back_for_tests(const LevelChange &change)
{
    LateForTests &t = late_for_tests;
    if (!t.asked) {
        t.asked = true;
        t.every = late_changes_for_tests(t.drop);
    }
    if (t.every <= 0)
        return false;
    if (change.record % uint32_t(t.every) == 0) {
        t.late.push_back(change);
        return true;
    }
    if (t.drop)
        t.noted.push_back(change);
    return false;
}

void hand_over_for_tests()
{
    LateForTests &t = late_for_tests;
    if (t.every <= 0)
        return;
    if (t.drop) {
        inplace_drop_changes();
        for (const LevelChange &change : t.noted)
            note_change(change);
    }
    inplace_note_late_changes(t.late.data(), t.late.size());
}

} // namespace

void inplace_note_change(int32_t record, int16_t old_level, int16_t new_level, uint32_t name_check)
{
    LevelChange change{uint32_t(record), old_level, new_level, name_check};
    if (!held_back_for_tests(change))
        note_change(change);
}

// The held records' rule holds for them too; more than the ranking ever
// keeps would not be journaled whole, and so fail the commit.
void inplace_note_late_changes(const LevelChange *changes, size_t count)
{
    if (count > LATE_CHANGES_MOST) {
        run.journal_failed = true;
        return;
    }
    std::vector<LevelChange> kept;
    kept.reserve(count);
    for (size_t i = 0; i < count; i++)
        if (!copied_while_held(changes[i].record))
            kept.push_back(changes[i]);
    if (!kept.empty() && journal_for_changes())
        journal_merge(kept.data(), kept.size());
}

void inplace_drop_changes()
{
    if (run.journal != NO_FILE && !run.journal_failed)
        journal_restart();
}

// 5. The commit. In the pass each change goes to the journal as it is
//    noted, in record order through a small buffer, and changes known
//    only after the pass are merged in at its end (journal_stream.cpp);
//    no header yet. Here what follows the entries is written, the backup
//    copy synced, and only then the journal's header; the journal is
//    synced, and its directory (which holds the backup copy's name too).
//    Kill or power cut before the header: a journal of entries alone, or
//    a torn header, no whole journal (S2); before the directory sync: S2,
//    or a whole journal the next run redoes (S3); after it, S3. From here
//    on a stop signal waits until the run has ended.
// 6. The journal is read back whole for its checksum and order; then,
//    read again a block at a time, the level words are written in place,
//    each by compare-and-set, under a write lock of their span's records,
//    only into a record that still holds the name it was read with; the
//    users file is synced. A journal that no longer reads back whole
//    fails the run with no word written; the next run removes it (S6).
//    Kill or power cut: each changed word holds the old or the new level
//    (a power cut may tear one between the two); the next run redoes the
//    journal (S3).
// 7. The backup copy is renamed over USERS.BAK, then the journal over
//    USERS.BAK.kv-changes, and the directory is synced. Kill, power cut or
//    an I/O error after the first rename: USERS.BAK is the copy, the next
//    run renames the journal (S4); before it: S3. After: done (S7).
// A run that changes no level writes no journal: its commit is step 7,
// which keeps a list that can still be undone and the backup with it.
CommitStatus inplace_commit(InplaceOutcome &outcome)
{
    hand_over_for_tests();
    outcome = InplaceOutcome{};
    outcome.copied_while_held = long(run.held_records.size());
    if (proc_stop_requested())
        return COMMIT_INTERRUPTED;
    std::string taken;
    if (!host_may_replace(run.backup.c_str()))
        return COMMIT_BACKUP_HELD;
    if (!host_run_lock_still_named(run.lock_name.c_str()) || !inplace_names_usable(run.backup.c_str(), taken) ||
        !inplace_names_removable(run.backup.c_str(), taken))
        return COMMIT_CANT_ACCESS;
    if (!users_file_still_named())
        return COMMIT_USERS_FILE_REPLACED;
    // A journal that failed is a night whose changes cannot be made: never
    // taken for one that changes nothing.
    bool journaled = run.journal_failed || (run.journal != NO_FILE && (journal_count() > 0 || journal_failed()));
    if (!journaled && run.journal != NO_FILE && !host_unlink(run.journal_made.c_str()))
        return COMMIT_WRITE_ERROR;   // every change noted was dropped and none noted again
    if ((journaled && (run.journal_failed || !journal_finish())) || fail_for_tests("sync") || !host_sync(run.snapshot) ||
        (journaled && !seal_journal()))
        return COMMIT_WRITE_ERROR;
    run.committed = true;
    // The run's own words go by compare-and-set alone, as it read them; a
    // redo and an undo check the names too. They are read back from the
    // journal, checked whole first.
    run.names_checked = false;
    ChangeListHeader header{};
    if (journaled && !(check_open_list(run.journal, false, header) && write_listed_levels(false, outcome)))
        return COMMIT_WRITE_ERROR;
    if (!users_file_still_named())
        return COMMIT_USERS_FILE_REPLACED;
    if (outcome.records_gone > 0)
        return COMMIT_WRITE_ERROR;
    return (journaled ? name_committed_files() : name_quiet_night_files()) ? COMMIT_OK : COMMIT_WRITE_ERROR;
}

// A run that stops before its commit removes what it made, while it still
// holds the run lock (so that no next run can have begun), and only files
// that are still its own.
// Putting back the levels of the last night, under the same hold, run
// lock, record locks and wait as /S: the night of a pending /S journal
// (S3, S4) if there is one, else the list (S7). First, hold and a
// recovery of its own: an undo journal that never committed goes (S8),
// one that did is completed (S9). Then:
// U1. The undo journal is written under USERS.BAK.kv-undo as the list
//     is read again, a block at a time, its header last, and synced.
//     Kill or power cut: nothing has changed (S8).
// U2. It is renamed over the night's journal (or to that free name) and
//     the directory synced: the commit. Kill or power cut before: as U1;
//     after: the next kvundo or /S completes the undo (S9).
// U3. The undo journal is read back whole, then again for the words:
//     each word that holds the level the night set gets the level before,
//     by compare-and-set under its span's write lock, in a record that
//     still holds its name; of an interrupted night, a word that holds
//     the level before or one torn between the two is put back too. The
//     users file is synced; the night's copy is removed while it is under
//     its temporary name. Kill or power cut: each word the old level or
//     the one the night set (a power cut may tear one); S9.
// U4. The journal is renamed over the list, the directory synced (S10).
//     Kill or power cut: the journal or the spent list is there; either
//     way the levels are put back, or are once the journal is completed.
//     After an undo of the list met records locked past the wait, the
//     journal is removed instead: the list stands for the next undo, and
//     the words put back hold the level before, which it leaves as they
//     are.
LastChanges undo_begin(const char *name, const char *backup_name, uint32_t &listed)
{
    listed = 0;
    if (!hold_board(name, backup_name))
        return LAST_CHANGES_CANT_ACCESS;
    if (!remove_stale(run.undo_name))
        return LAST_CHANGES_CANT_ACCESS;
    LastChanges state = look_at_last_changes(true, run.users);
    // With no journal left, a copy is one of a run that never committed.
    FileIdentity journal{};
    if (host_entry_kind(run.journal_name.c_str(), journal) == ENTRY_NONE &&
        !(remove_stale(run.snapshot_name) && host_sync_directory_of(run.backup.c_str())))
        return LAST_CHANGES_CANT_ACCESS;
    if (state == LAST_CHANGES_UNDO_PENDING) {
        InplaceOutcome outcome{};
        if (!put_back_and_spend(true, true, is_the_list(run.list_identity), outcome))
            return LAST_CHANGES_WRITE_ERROR;
        return LAST_CHANGES_UNDO_COMPLETED;
    }
    // The list or the night's journal stays open for undo_commit, which
    // reads it again as it writes the undo's journal.
    if (state == LAST_CHANGES_READY || state == LAST_CHANGES_JOURNAL_PENDING)
        listed = run.listed = cursor.count;
    else
        close_change_list();
    return state;
}

LastChanges undo_look(const char *name, const char *backup_name)
{
    run = InplaceRun{};
    run.names_checked = true;
    name_files_beside(run, backup_name);
    if (!host_identity_of_name(name, run.users_identity))
        return LAST_CHANGES_CANT_ACCESS;
    bool no_locks = false;
    if (host_run_lock_held(run.lock_name.c_str(), no_locks))
        return LAST_CHANGES_RUN_UNDER_WAY;
    FileHandle users = host_open_shared(name);
    LastChanges state = look_at_last_changes(false, users);
    if (users != NO_FILE)
        host_close(users);
    if (state != LAST_CHANGES_READY && state != LAST_CHANGES_JOURNAL_PENDING)
        close_change_list();
    return state;
}

bool undo_look_next(LevelChange &change, bool &failed)
{
    return next_listed_change(change, failed);
}

uint32_t undo_look_count()
{
    return cursor.file == NO_FILE ? 0 : cursor.count;
}

void undo_look_done()
{
    close_change_list();
}

bool undo_night_pending()
{
    return run.night_pending;
}

bool undo_checks_names()
{
    return run.names_checked;
}

NightCopy undo_night_copy()
{
    return run.night_copy;
}

CommitStatus undo_commit(InplaceOutcome &outcome)
{
    outcome = InplaceOutcome{};
    if (proc_stop_requested())
        return COMMIT_INTERRUPTED;
    if (!write_undo_journal())
        return COMMIT_WRITE_ERROR;
    run.committed = true;
    // The words come from the undo's journal as it stands under the
    // journal's name, checked whole before the first.
    ChangeListHeader header{};
    if (!check_open_list(run.journal, false, header))
        return COMMIT_WRITE_ERROR;
    return put_back_and_spend(run.night_pending, false, !run.night_pending, outcome) ? COMMIT_OK : COMMIT_WRITE_ERROR;
}
