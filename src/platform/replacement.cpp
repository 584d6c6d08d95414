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
//        without its header)                       its header)               none                       removed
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
#include "platform/change_list.h"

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

// The kinds of entry `name` has that a run can neither use nor remove.
bool taken_by_other(const std::string &name)
{
    FileIdentity identity{};
    return host_entry_kind(name.c_str(), identity) == ENTRY_OTHER;
}

const int LOCK_RECORDS = 512;                 // records under one lock
const int64_t LOCK_SPAN = int64_t(LOCK_RECORDS) * 152;
const int64_t LOCK_WAIT_MS = 3000;            // all waiting for locks in one run
const int64_t LONGEST_JOURNAL = int64_t(1) << 30;
const int LEVEL_AT = 119;                     // the level word in a record
const int RECORD_BYTES = 152;
// The words of one lock span and the record beyond it, read and
// compared before any of them is written.
unsigned char span_words[LOCK_SPAN + RECORD_BYTES];

// The one /S run of the process and what it has made so far: a run that
// stops before its commit removes exactly these, and only while they are
// still its own.
struct InplaceRun {
    FileHandle users;            // held, read and write
    FileIdentity users_identity;
    std::string target;          // the users file's entry, links resolved
    std::string backup;
    std::string lock_name, snapshot_name, journal_name, changes_name, undo_name;
    FileHandle snapshot;         // the backup copy, the passes' input
    FileIdentity snapshot_identity;
    bool snapshot_made;
    FileHandle journal;
    FileIdentity journal_identity;
    std::string journal_made;    // the name the journal was created under, until committed
    std::vector<LevelChange> changes;
    bool names_checked;          // the changes carry name checks (not a version-1 file's)
    FileIdentity list_identity;  // an undo's: the list or the night's journal it puts back
    bool night_pending;          // an undo's: of a night whose journal is still pending
    NightCopy night_copy;        // ... and where that night's copy is
    int64_t waited_ms;           // of LOCK_WAIT_MS, recovery's waits included
    bool committed;              // from here on nothing is removed
};
InplaceRun run;

// Takes a record lock, waiting while another program holds it for as
// long as what is left of the run's wait allows.
RangeLock lock_within_wait(int64_t start, int64_t length, bool shared)
{
    int64_t began = host_monotonic_ms();
    RangeLock lock;
    while ((lock = host_lock_range(run.users, start, length, shared)) == RANGE_BUSY &&
           run.waited_ms + host_monotonic_ms() - began < LOCK_WAIT_MS)
        host_sleep_ms(1);
    run.waited_ms += host_monotonic_ms() - began;
    if (lock == RANGE_BUSY)
        run.waited_ms = LOCK_WAIT_MS;
    return lock;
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

// True when the word `now` is what a run that changes `old_level` to
// `new_level` may have left: either level, or, after a power cut, a word
// torn between them (the low byte of one and the high byte of the other).
bool word_of_change(uint16_t now, const LevelChange &change, bool torn_allowed)
{
    uint16_t was = uint16_t(change.old_level), will = uint16_t(change.new_level);
    if (now == was)
        return true;
    return torn_allowed && (now == uint16_t((was & 0xFF) | (will & 0xFF00)) || now == uint16_t((will & 0xFF) | (was & 0xFF00)));
}

// True when the record still holds the name the change was made for (or
// the change, from a version-1 file, carries no check).
bool holds_its_user(const unsigned char *record, const LevelChange &change)
{
    return !run.names_checked || record_name_check(record) == change.name_check;
}

// True when more than half of the records of `changes` hold another name
// than the one each was changed for, counted from 16 entries up: the file
// is another users file's, whatever identity it has. Version-1 changes
// carry no check and never count.
bool names_mostly_other(FileHandle users, const std::vector<LevelChange> &changes, bool checked)
{
    if (!checked || users == NO_FILE || changes.size() < 16)
        return false;
    size_t other = 0;
    unsigned char name[20];
    for (const LevelChange &change : changes)
        other += host_read_at(users, name, 20, int64_t(change.record) * RECORD_BYTES) != 20 ||
                 record_name_check(name) != change.name_check;
    return other * 2 > changes.size();
}

// Writes the new level of each change of one lock span, from `first` up to
// `last`, by compare-and-set: only a word that still holds the old level
// (or, in a recovery, a word torn between the two), in a record that
// still holds its user's name, is written.
bool write_span(const LevelChange *first, const LevelChange *last, bool recovering, InplaceOutcome &outcome)
{
    unsigned char *span = span_words;
    int64_t start = int64_t(first->record) * RECORD_BYTES;
    int64_t length = (int64_t(last[-1].record) + 1) * RECORD_BYTES - start;
    if (length > int64_t(sizeof span_words) || lock_within_wait(start, length, false) != RANGE_LOCKED) {
        outcome.locked_out += long(last - first);
        return true;
    }
    int64_t got = host_read_at(run.users, span, length, start);
    bool written = got >= 0;
    for (const LevelChange *change = first; written && change < last; change++) {
        int64_t at = int64_t(change->record) * RECORD_BYTES + LEVEL_AT;
        if (at + 2 > start + got) {
            outcome.changed_meanwhile++;
            continue;
        }
        if (!holds_its_user(span + (at - LEVEL_AT - start), *change)) {
            outcome.other_name++;
            continue;
        }
        uint16_t now = uint16_t(span[at - start] | (span[at - start + 1] << 8));
        if (now == uint16_t(change->new_level))
            continue;
        if (!word_of_change(now, *change, recovering)) {
            outcome.changed_meanwhile++;
            continue;
        }
        unsigned char word[2] = {(unsigned char)(uint16_t(change->new_level) & 0xFF),
                                 (unsigned char)(uint16_t(change->new_level) >> 8)};
        written = !fail_for_tests("write") && host_write_in_place(run.users, word, 2, at);
    }
    host_unlock_range(run.users, start, length);
    return written;
}

// Writes every change, one lock span of records at a time, and syncs the
// users file.
bool write_levels(const std::vector<LevelChange> &changes, bool recovering, InplaceOutcome &outcome)
{
    const LevelChange *end = changes.data() + changes.size();
    for (const LevelChange *first = changes.data(); first < end;) {
        const LevelChange *last = first + 1;
        while (last < end && last->record / LOCK_RECORDS == first->record / LOCK_RECORDS && last->record > last[-1].record)
            last++;
        if (!write_span(first, last, recovering, outcome))
            return false;
        first = last;
    }
    return !fail_for_tests("sync") && host_sync(run.users);
}

// Reads the change list or journal `name` whole; false unless it is a
// whole, valid list.
bool read_change_list(const std::string &name, ChangeListHeader &header, std::vector<LevelChange> &changes)
{
    FileHandle file = host_open_entry(name.c_str());
    if (file == NO_FILE)
        return false;
    int64_t size = host_size(file);
    std::vector<unsigned char> bytes(size_t(size > 0 && size < LONGEST_JOURNAL ? size : 0));
    bool read = !bytes.empty() && host_read_at(file, bytes.data(), size, 0) == size;
    host_close(file);
    return read && decode_change_list(bytes, header, changes);
}

// What becomes of the journal beside the backup of `board`, read with
// `users` (which may be NO_FILE): an undo's is completed and a /S run's
// redone when it is kv's user's, written by no one else, whole and valid,
// for this users file, and most of its records still hold their names; a
// /S run's is redone while its copy is there under its temporary name,
// and only renamed to the list once USERS.BAK is that copy. Any other is
// removed, for the reason given.
LeftoverFate journal_fate(const InplaceRun &board, FileHandle users, ChangeListHeader &header,
                          std::vector<LevelChange> &changes)
{
    if (!host_entry_private(board.journal_name.c_str()))
        return FATE_REMOVED_NOT_PRIVATE;
    if (!read_change_list(board.journal_name, header, changes) ||
        (header.kind != CHANGES_REDO_JOURNAL && header.kind != CHANGES_UNDO_JOURNAL))
        return FATE_REMOVED_DAMAGED;
    if (!same_identity(header.users, board.users_identity))
        return FATE_REMOVED_OTHER_USERS_FILE;
    if (names_mostly_other(users, changes, header.version != CHANGE_LIST_VERSION_1))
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
    std::vector<LevelChange> changes;
    return host_entry_private(run.changes_name.c_str()) && read_change_list(run.changes_name, header, changes) &&
           header.kind != CHANGES_UNDO_JOURNAL && same_identity(header.users, run.users_identity);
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
// list all the same: what stands there is the night before's.
bool put_back_and_spend(const std::vector<LevelChange> &changes, bool recovering, bool of_the_list,
                        InplaceOutcome &outcome)
{
    if (!write_levels(changes, recovering, outcome) || !remove_stale(run.snapshot_name))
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
ReplaceStatus recover_interrupted_run()
{
    FileIdentity identity{};
    if (!remove_stale(run.undo_name))
        return REPLACE_CANT_ACCESS;
    if (host_entry_kind(run.journal_name.c_str(), identity) == ENTRY_NONE)
        return remove_stale(run.snapshot_name) ? REPLACE_OK : REPLACE_CANT_ACCESS;
    ChangeListHeader header{};
    std::vector<LevelChange> changes;
    InplaceOutcome outcome{};
    run.journal = NO_FILE;
    LeftoverFate fate = journal_fate(run, run.users, header, changes);
    run.names_checked = header.version != CHANGE_LIST_VERSION_1;
    bool done = false;
    if (fate == FATE_UNDO_COMPLETED)
        done = put_back_and_spend(changes, true, is_the_list(header.snapshot), outcome);
    else if (fate == FATE_REDONE)
        done = write_levels(changes, true, outcome) && name_committed_files();
    else if (fate == FATE_FINISHED)
        done = host_rename_replace(run.journal_name.c_str(), run.changes_name.c_str()) &&
               remove_stale(run.snapshot_name) && host_sync_directory_of(run.backup.c_str());
    else if (!(remove_stale(run.journal_name) && remove_stale(run.snapshot_name) &&
               host_sync_directory_of(run.backup.c_str())))
        return REPLACE_CANT_ACCESS;
    else
        done = true;
    run.names_checked = true;
    if (fate == FATE_UNDO_COMPLETED)
        run.waited_ms = 0;
    return done ? REPLACE_OK : REPLACE_WRITE_ERROR;
}

// 4. The backup copy: the users file as it now stands, copied from the
//    held descriptor one lock span at a time under a shared lock of the
//    span's records, so that a node's locked update is in it whole or not
//    at all, and sent on to the disk at once; the passes read it while it
//    gets there, and the commit syncs it before anything names it. Its
//    length is the users file's when the copy began: a record a node
//    appends meanwhile is neither copied nor changed.
ReplaceStatus write_snapshot()
{
    FileHandle copy = fail_for_tests("create") ? NO_FILE : host_create_exclusive(run.snapshot_name.c_str());
    if (copy == NO_FILE)
        return REPLACE_CANT_ACCESS;
    run.snapshot = copy;
    run.snapshot_made = host_identity_of_file(copy, run.snapshot_identity);
    remember_held(copy);
    host_give_mode_and_group(run.users, copy);
    int64_t size = host_size(run.users);
    if (!run.snapshot_made || size < 0)
        return REPLACE_WRITE_ERROR;
    for (int64_t at = 0; at < size; at += LOCK_SPAN) {
        int64_t span = size - at < LOCK_SPAN ? size - at : LOCK_SPAN;
        RangeLock lock = lock_within_wait(at, span, true);
        if (lock == RANGE_UNSUPPORTED)
            return REPLACE_CANT_ACCESS;
        bool copied = !fail_for_tests("write") && host_copy_range(run.users, copy, at, span);
        if (lock == RANGE_LOCKED)
            host_unlock_range(run.users, at, span);
        if (!copied)
            return REPLACE_WRITE_ERROR;
        if (proc_stop_requested())
            return REPLACE_INTERRUPTED;
    }
    host_start_writeback(copy, 0, size);
    return REPLACE_OK;
}


// 5. The journal: every change, with the identities of the users file and
//    the backup copy, written under `name`, synced, and its directory
//    synced.
bool write_journal(const ChangeListHeader &header, const std::string &name)
{
    std::vector<unsigned char> bytes;
    encode_change_list(header, run.changes, bytes);
    run.journal = fail_for_tests("create") ? NO_FILE : host_create_exclusive(name.c_str());
    if (run.journal == NO_FILE)
        return false;
    if (!host_identity_of_file(run.journal, run.journal_identity))
        return false;
    run.journal_made = name;
    remember_held(run.journal);
    return !fail_for_tests("write") && host_write_at(run.journal, bytes.data(), int64_t(bytes.size()), 0) &&
           !fail_for_tests("sync") && host_sync(run.journal) && host_sync_directory_of(name.c_str());
}

// What the list beside the backup is for the users file of the run, read
// with `users`: a journal waiting comes first (an undo's to complete, or
// a committed night's, which an undo puts back before any older list),
// then the list itself, which is read into `changes` (and its identity
// kept) when it can be put back. A journal that neither /S nor an undo
// would finish is one that stopped before its commit and changed nothing:
// with `tidy` it goes, as the next /S would remove it; otherwise it is
// passed over.
LastChanges look_at_last_changes(std::vector<LevelChange> &changes, bool tidy, FileHandle users)
{
    FileIdentity identity{};
    ChangeListHeader header{};
    if (host_entry_kind(run.journal_name.c_str(), identity) != ENTRY_NONE) {
        LeftoverFate fate = journal_fate(run, users, header, changes);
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
        if (fate == FATE_REMOVED_OTHER_NAMES)
            return LAST_CHANGES_JOURNAL_OTHER_USERS_FILE;
        if (tidy && !(remove_stale(run.journal_name) && host_sync_directory_of(run.backup.c_str())))
            return LAST_CHANGES_CANT_ACCESS;
    }
    changes.clear();
    EntryKind kind = host_entry_kind(run.changes_name.c_str(), run.list_identity);
    if (kind == ENTRY_NONE)
        return LAST_CHANGES_MISSING;
    if (!host_entry_private(run.changes_name.c_str()))
        return LAST_CHANGES_NOT_PRIVATE;
    if (!read_change_list(run.changes_name, header, changes))
        return LAST_CHANGES_DAMAGED;
    run.names_checked = header.version != CHANGE_LIST_VERSION_1;
    if (!same_identity(header.users, run.users_identity) ||
        names_mostly_other(users, changes, run.names_checked))
        return LAST_CHANGES_OTHER_USERS_FILE;
    // Under the list's name a redo journal is a committed night's list
    // (as is a committed list of version 1); an undo's is spent.
    return header.kind == CHANGES_UNDO_JOURNAL ? LAST_CHANGES_SPENT : LAST_CHANGES_READY;
}

// U1 and U2. The undo journal: the changes the other way round (from the
// level the night set to the level before), for this users file, naming
// the list or the night's journal it puts back, in the format they came
// in; written under its temporary name and synced (U1), then renamed over
// the night's journal or into the free name (U2): that rename, and the
// directory's sync, is the commit.
bool write_undo_journal()
{
    for (LevelChange &change : run.changes) {
        int16_t level_set = change.new_level;
        change.new_level = change.old_level;
        change.old_level = level_set;
    }
    ChangeListHeader header{CHANGES_UNDO_JOURNAL, run.users_identity, run.list_identity, 0,
                            run.names_checked ? CHANGE_LIST_VERSION : CHANGE_LIST_VERSION_1};
    return write_journal(header, run.undo_name) && !fail_for_tests("rename") &&
           host_rename_replace(run.undo_name.c_str(), run.journal_name.c_str()) &&
           host_sync_directory_of(run.backup.c_str());
}

bool hold_is_sound(const char *name)
{
    FileIdentity named{};
    if (!host_identity_of_name(name, named) || !same_identity(named, run.users_identity))
        return false;
    RangeLock probe = host_lock_range(run.users, 0, 1, true);
    if (probe == RANGE_LOCKED)
        host_unlock_range(run.users, 0, 1);
    return probe != RANGE_UNSUPPORTED;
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

// 1. of a run or an undo: what inplace_hold_verdict foresees, then the
// users file held for reading and writing, the run lock taken and the
// hold found sound.
bool hold_board(const char *name, const char *backup_name)
{
    std::string taken;
    if (inplace_hold_verdict(name, backup_name, taken) != HOLD_WOULD_BEGIN)
        return false;
    FileHandle users = host_open_for_hold(name);
    if (users == NO_FILE)
        return false;
    remember_held(users);
    run = InplaceRun{};
    run.users = users;
    run.snapshot = run.journal = NO_FILE;
    run.names_checked = true;
    if (!host_identity_of_file(users, run.users_identity))
        return false;
    run.target = host_final_name(name);
    name_files_beside(run, backup_name);
    return host_take_run_lock(run.lock_name.c_str()) == RUN_LOCK_TAKEN && hold_is_sound(name);
}


} // namespace

const char *const INPLACE_SUFFIXES[INPLACE_SUFFIX_COUNT] = {LOCK_SUFFIX,    SNAPSHOT_SUFFIX, JOURNAL_SUFFIX,
                                                            CHANGES_SUFFIX, UNDO_SUFFIX,     OLD_NEW_SUFFIX,
                                                            OLD_COPY_SUFFIX};

bool inplace_names_usable(const char *backup_name, std::string &taken)
{
    std::vector<std::string> names = {backup_name};
    for (const char *suffix : {LOCK_SUFFIX, SNAPSHOT_SUFFIX, JOURNAL_SUFFIX, CHANGES_SUFFIX, UNDO_SUFFIX})
        names.push_back(backup_name + std::string(suffix));
    for (const std::string &candidate : names)
        if (taken_by_other(candidate)) {
            taken = candidate;
            return false;
        }
    return true;
}

HoldVerdict inplace_hold_verdict(const char *name, const char *backup_name, std::string &taken)
{
    HoldVerdict opened = host_look_at_hold(name);
    if (opened != HOLD_WOULD_BEGIN)
        return opened;
    // A name the run can neither use nor remove stops it before it takes
    // the run lock.
    if (!inplace_names_usable(backup_name, taken))
        return HOLD_NAME_TAKEN;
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
    std::vector<LevelChange> changes;
    FileHandle users = host_open_shared(name);
    LeftoverFate journal = journal_fate(board, users, header, changes);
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
// 4. The backup copy (write_snapshot). Kill or power cut: USERS.DAT and
//    USERS.BAK as they were; the next run removes the copy (S2).
FileHandle inplace_begin(const char *name, const char *backup_name, ReplaceStatus &status)
{
    status = REPLACE_CANT_ACCESS;
    if (!hold_board(name, backup_name))
        return NO_FILE;
    if (proc_stop_requested())
        return status = REPLACE_INTERRUPTED, NO_FILE;
    if ((status = recover_interrupted_run()) != REPLACE_OK)
        return NO_FILE;
    status = write_snapshot();
    return status == REPLACE_OK ? run.snapshot : NO_FILE;
}

void inplace_note_change(int32_t record, int16_t old_level, int16_t new_level, uint32_t name_check)
{
    run.changes.push_back(LevelChange{uint32_t(record), old_level, new_level, name_check});
}

// 5. The commit: the backup copy is synced; the journal is written and
//    synced, and its directory (which holds the backup copy's name too).
//    Kill or power cut before its directory sync: as after 4 (S2), or a
//    whole journal the next run redoes (S3); after it, the next run
//    redoes the journal (S3). From here on a stop signal waits until the
//    run has ended.
// 6. The level words are written in place, each by compare-and-set,
//    under a write lock of their span's records, only into a record that
//    still holds the name it was read with; the users file is synced.
//    Kill or power cut: each changed word holds the old or the new level
//    (a power cut may tear one between the two); the next run redoes the
//    journal (S3).
// 7. The backup copy is renamed over USERS.BAK, then the journal over
//    USERS.BAK.kv-changes, and the directory is synced. Kill, power cut or
//    an I/O error after the first rename: USERS.BAK is the copy, the next
//    run renames the journal (S4); before it: S3. After: done (S7).
// A run that changes no level writes no journal: its commit is step 7,
// which keeps a list that can still be undone and the backup with it.
ReplaceStatus inplace_commit(InplaceOutcome &outcome)
{
    outcome = InplaceOutcome{};
    if (proc_stop_requested())
        return REPLACE_INTERRUPTED;
    if (!host_may_replace(run.backup.c_str()))
        return REPLACE_CANT_ACCESS;
    bool journaled = !run.changes.empty();
    ChangeListHeader journal{CHANGES_REDO_JOURNAL, run.users_identity, run.snapshot_identity, 0, CHANGE_LIST_VERSION};
    if (fail_for_tests("sync") || !host_sync(run.snapshot) || (journaled && !write_journal(journal, run.journal_name)))
        return REPLACE_WRITE_ERROR;
    run.committed = true;
    // The run's own words go by compare-and-set alone, as it read them; a
    // redo and an undo check the names too.
    run.names_checked = false;
    if (journaled && !write_levels(run.changes, false, outcome))
        return REPLACE_WRITE_ERROR;
    return (journaled ? name_committed_files() : name_quiet_night_files()) ? REPLACE_OK : REPLACE_WRITE_ERROR;
}

// A run that stops before its commit removes what it made, while it still
// holds the run lock (so that no next run can have begun), and only files
// that are still its own.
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

// Putting back the levels of the last night, under the same hold, run
// lock, record locks and wait as /S: the night of a pending /S journal
// (S3, S4) if there is one, else the list (S7). First, hold and a
// recovery of its own: an undo journal that never committed goes (S8),
// one that did is completed (S9). Then:
// U1. The undo journal is written under USERS.BAK.kv-undo and synced.
//     Kill or power cut: nothing has changed (S8).
// U2. It is renamed over the night's journal (or to that free name) and
//     the directory synced: the commit. Kill or power cut before: as U1;
//     after: the next kvundo or /S completes the undo (S9).
// U3. Each word that holds the level the night set gets the level before,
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
LastChanges undo_begin(const char *name, const char *backup_name, std::vector<LevelChange> &changes)
{
    if (!hold_board(name, backup_name))
        return LAST_CHANGES_CANT_ACCESS;
    if (!remove_stale(run.undo_name))
        return LAST_CHANGES_CANT_ACCESS;
    LastChanges state = look_at_last_changes(changes, true, run.users);
    // With no journal left, a copy is one of a run that never committed.
    FileIdentity journal{};
    if (host_entry_kind(run.journal_name.c_str(), journal) == ENTRY_NONE &&
        !(remove_stale(run.snapshot_name) && host_sync_directory_of(run.backup.c_str())))
        return LAST_CHANGES_CANT_ACCESS;
    if (state == LAST_CHANGES_UNDO_PENDING) {
        InplaceOutcome outcome{};
        if (!put_back_and_spend(changes, true, is_the_list(run.list_identity), outcome))
            return LAST_CHANGES_WRITE_ERROR;
        return LAST_CHANGES_UNDO_COMPLETED;
    }
    run.changes = changes;
    return state;
}

LastChanges undo_look(const char *name, const char *backup_name, std::vector<LevelChange> &changes)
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
    LastChanges state = look_at_last_changes(changes, false, users);
    if (users != NO_FILE)
        host_close(users);
    return state;
}

bool undo_checks_names()
{
    return run.names_checked;
}

NightCopy undo_night_copy()
{
    return run.night_copy;
}

ReplaceStatus undo_commit(InplaceOutcome &outcome)
{
    outcome = InplaceOutcome{};
    if (proc_stop_requested())
        return REPLACE_INTERRUPTED;
    if (!write_undo_journal())
        return REPLACE_WRITE_ERROR;
    run.committed = true;
    return put_back_and_spend(run.changes, run.night_pending, !run.night_pending, outcome) ? REPLACE_OK
                                                                                          : REPLACE_WRITE_ERROR;
}
