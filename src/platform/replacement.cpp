// Changing the levels of the users file in place: the one sequence, on
// every host, that holds the users file, writes a durable backup copy,
// commits through a redo journal and writes only the level words that
// change. Beside each step: what a kill or a power cut there leaves, and
// what the next run makes of it. USERS.DAT and USERS.BAK stand for the
// users file and its backup; every other name goes beside the backup.
#include "platform/change_list.h"

#include <algorithm>
#include <cstring>

namespace {

const char *LOCK_SUFFIX = ".kv-lock";         // the run lock, never removed
const char *SNAPSHOT_SUFFIX = ".kv-snapshot"; // the backup copy until it is the backup
const char *JOURNAL_SUFFIX = ".kv-journal";   // the redo journal: its sync is the commit
const char *CHANGES_SUFFIX = ".kv-changes";   // the last committed run's change list
// The names an older kv left while it replaced the whole file.
const char *OLD_NEW_SUFFIX = ".kv-new";
const char *OLD_COPY_SUFFIX = ".kv-copy";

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
const int64_t LOCK_SPAN = int64_t(LOCK_RECORDS) * 152;
const int64_t LOCK_WAIT_MS = 3000;            // all waiting for locks in one run
const int64_t RECORD_WAIT_MS = 3000;          // ... and for single records of busy spans
const int64_t LONGEST_JOURNAL = int64_t(1) << 30;
const int64_t BEYOND_RECORDS = int64_t(1) << 30; // 1 GiB: past every record of 32,768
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
    std::string users_name;      // as the configuration names it
    std::string target;          // the users file's entry, links resolved
    std::string backup;
    std::string lock_name, snapshot_name, journal_name, changes_name;
    FileHandle snapshot;         // the backup copy, the passes' input
    FileIdentity snapshot_identity;
    bool snapshot_made;
    FileHandle journal;
    FileIdentity journal_identity;
    bool journal_made;
    std::vector<LevelChange> changes;
    // Records the copy took as they were on disk while a node held them
    // locked past every wait, in ascending order: their levels are left.
    std::vector<uint32_t> held_records;
    FileIdentity list_identity;  // an undo's: the list it puts back
    int64_t held_size;           // the users file's length when it was held
    int64_t waited_ms;           // of LOCK_WAIT_MS, recovery's waits included
    int64_t record_waited_ms;    // of RECORD_WAIT_MS, for records one by one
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

// Takes the lock of one record of a span that was busy, waiting for as
// long as what is left of the run's wait for single records allows.
RangeLock lock_record_within_wait(int64_t start, int64_t length, bool shared)
{
    int64_t began = host_monotonic_ms();
    RangeLock lock;
    while ((lock = host_lock_range(run.users, start, length, shared)) == RANGE_BUSY &&
           run.record_waited_ms + host_monotonic_ms() - began < RECORD_WAIT_MS)
        host_sleep_ms(1);
    run.record_waited_ms += host_monotonic_ms() - began;
    if (lock == RANGE_BUSY)
        run.record_waited_ms = RECORD_WAIT_MS;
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

// True when the file `name` holds the same bytes as the users file `users`.
bool same_bytes_as(FileHandle users, const std::string &name)
{
    FileHandle other = host_open_entry(name.c_str());
    if (other == NO_FILE)
        return false;
    char *ours = scratch.compare_ours, *theirs = scratch.compare_theirs;
    bool same = host_size(other) == host_size(users);
    for (int64_t at = 0; same;) {
        int64_t a = host_read_at(users, ours, sizeof scratch.compare_ours, at);
        int64_t b = host_read_at(other, theirs, sizeof scratch.compare_theirs, at);
        same = a == b && a >= 0 && memcmp(ours, theirs, size_t(a)) == 0;
        if (a <= 0)
            break;
        at += a;
    }
    host_close(other);
    return same;
}

// What an older kv, which replaced the whole file, left when it stopped:
// under USERS.BAK.kv-new the users file itself or a copy of the same
// bytes (it stopped before its swap) goes; any other file of kv's is the
// previous file of a swap that was not finished and takes the backup
// name; another account's file there never does. True for that previous
// file, of the users file open as `users`.
bool swap_left_previous_file(const InplaceRun &board, FileHandle users)
{
    std::string backup_link = board.backup + OLD_NEW_SUFFIX;
    FileIdentity identity{};
    if (host_entry_kind(backup_link.c_str(), identity) != ENTRY_REGULAR ||
        same_identity(identity, board.users_identity) || !host_entry_owned_as(backup_link.c_str(), users))
        return false;
    // A backup that is already a name of that file keeps it: a rename
    // between two names of one file leaves both.
    FileIdentity backup{};
    bool named_already = host_entry_kind(board.backup.c_str(), backup) == ENTRY_REGULAR && same_identity(backup, identity);
    return !named_already && !same_bytes_as(users, backup_link);
}

// The older kv's leftovers dealt with: the previous file of a swap takes
// the backup's name; USERS.BAK.kv-copy, USERS.DAT.kv-new and every other
// USERS.BAK.kv-new are removed. False when one cannot be dealt with.
bool tidy_swap_leftovers()
{
    std::string backup_link = run.backup + OLD_NEW_SUFFIX;
    if (!remove_stale(run.backup + OLD_COPY_SUFFIX))
        return false;
    FileIdentity identity{};
    EntryKind kind = host_entry_kind(backup_link.c_str(), identity);
    bool tidied = kind == ENTRY_NONE;
    if (swap_left_previous_file(run, run.users))
        tidied = host_rename_replace(backup_link.c_str(), run.backup.c_str());
    else if (kind == ENTRY_LINK || kind == ENTRY_REGULAR)
        tidied = host_unlink(backup_link.c_str());
    tidied = tidied && remove_stale(run.target + OLD_NEW_SUFFIX);
    return tidied && (kind == ENTRY_NONE || host_sync_directory_of(run.backup.c_str()));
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
        int64_t at = int64_t(change->record) * RECORD_BYTES;
        const unsigned char *record = at + RECORD_BYTES <= start + got ? span + (at - start) : nullptr;
        // A record the file held when the run began and no longer holds
        // was cut off meanwhile; one it never held is only kept.
        if (!record && at + RECORD_BYTES <= run.held_size) {
            outcome.records_gone++;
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
                                                   : host_write_in_place(run.users, word, 2, at + LEVEL_AT);
        if (put == IN_PLACE_FAILED)
            return false;
        if (put == IN_PLACE_GONE)
            outcome.records_gone++;
        else {
            words_stored[stored++] = at + LEVEL_AT;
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
        int64_t start = int64_t(change->record) * RECORD_BYTES;
        RangeLock lock = lock_record_within_wait(start, RECORD_BYTES, false);
        if (lock == RANGE_UNSUPPORTED)
            return false;
        if (lock == RANGE_BUSY) {
            outcome.locked_out++;
            continue;
        }
        bool written = write_locked_words(change, change + 1, start, RECORD_BYTES, recovering, outcome);
        host_unlock_range(run.users, start, RECORD_BYTES);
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
    int64_t start = int64_t(first->record) * RECORD_BYTES;
    int64_t length = (int64_t(last[-1].record) + 1) * RECORD_BYTES - start;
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

// The backup copy takes the backup's name; a journal becomes the change
// list of the committed run, one that has none leaves no list behind.
bool name_committed_files(bool journaled)
{
    if (!host_rename_replace(run.snapshot_name.c_str(), run.backup.c_str()))
        return false;
    bool named = true;
    if (journaled) {
        unsigned char kind[4];
        encode_change_kind(CHANGES_COMMITTED, kind);
        if (run.journal != NO_FILE)
            host_write_at(run.journal, kind, 4, CHANGE_KIND_OFFSET);
        named = host_rename_replace(run.journal_name.c_str(), run.changes_name.c_str());
    } else
        named = remove_stale(run.changes_name);
    return host_sync_directory_of(run.backup.c_str()) && named;
}

// A change list read a block of entries at a time, so that a list of any
// length is checked and read in little memory: open_change_list checks
// the whole file (header, size and checksum) and keeps it open; then
// next_listed_change hands out its entries in order, from the same open
// file, whatever comes to have the list's name meanwhile.
const int LIST_BLOCK_ENTRIES = 8192;
struct ListCursor {
    FileHandle file;
    uint32_t count;              // entries in the list
    uint32_t next;               // entries handed out
    uint32_t block_first;        // the entry list_block begins with
    uint32_t block_count;        // entries in list_block
};
ListCursor cursor = {NO_FILE, 0, 0, 0, 0};
unsigned char list_block[LIST_BLOCK_ENTRIES * CHANGE_ENTRY_SIZE];

void close_change_list()
{
    if (cursor.file != NO_FILE)
        host_close(cursor.file);
    cursor = ListCursor{NO_FILE, 0, 0, 0, 0};
}

// Reads the block of entries that begins with entry `first`: false when
// the read comes short.
bool read_list_block(uint32_t first)
{
    uint32_t entries = cursor.count - first < uint32_t(LIST_BLOCK_ENTRIES) ? cursor.count - first : LIST_BLOCK_ENTRIES;
    int64_t size = int64_t(entries) * CHANGE_ENTRY_SIZE;
    cursor.block_first = first;
    cursor.block_count = 0;
    if (host_read_at(cursor.file, list_block, size, CHANGE_LIST_HEADER_SIZE + int64_t(first) * CHANGE_ENTRY_SIZE) != size)
        return false;
    cursor.block_count = entries;
    return true;
}

// Opens the list `name` and checks it whole; true, with `header`, when
// it is a whole and valid list, which next_listed_change then reads.
bool open_change_list(const std::string &name, ChangeListHeader &header)
{
    close_change_list();
    cursor.file = host_open_entry(name.c_str());
    if (cursor.file == NO_FILE)
        return false;
    unsigned char head[CHANGE_LIST_HEADER_SIZE];
    int64_t size = host_size(cursor.file);
    bool whole = size > 0 && size < LONGEST_JOURNAL &&
                 host_read_at(cursor.file, head, CHANGE_LIST_HEADER_SIZE, 0) == CHANGE_LIST_HEADER_SIZE &&
                 decode_change_header(head, uint64_t(size), header);
    cursor.count = whole ? header.count : 0;
    uint64_t checksum = whole ? change_list_checksum_begin(head) : 0;
    for (uint32_t first = 0; whole && first < cursor.count; first += cursor.block_count) {
        whole = read_list_block(first);
        checksum = change_list_checksum_add(checksum, list_block, size_t(cursor.block_count) * CHANGE_ENTRY_SIZE);
    }
    if (!whole || !change_list_checksum_matches(head, checksum)) {
        close_change_list();
        return false;
    }
    cursor.block_first = cursor.block_count = 0;
    return true;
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
    decode_change_entry(list_block + size_t(cursor.next - cursor.block_first) * CHANGE_ENTRY_SIZE, change);
    cursor.next++;
    return true;
}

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

// What becomes of the journal beside the backup of `board`: an undo's is
// completed and a /S run's redone when it is kv's user's, written by no
// one else, whole and valid, and for this users file, and a /S run's only
// with its backup copy still there under its temporary name, kv's own
// too; any other is removed, for the reason given.
LeftoverFate journal_fate(const InplaceRun &board, ChangeListHeader &header, std::vector<LevelChange> &changes)
{
    if (!host_entry_private(board.journal_name.c_str()))
        return FATE_REMOVED_NOT_PRIVATE;
    if (!read_change_list(board.journal_name, header, changes) ||
        (header.kind != CHANGES_REDO_JOURNAL && header.kind != CHANGES_UNDO_JOURNAL))
        return FATE_REMOVED_DAMAGED;
    if (!same_identity(header.users, board.users_identity))
        return FATE_REMOVED_OTHER_USERS_FILE;
    if (header.kind == CHANGES_UNDO_JOURNAL)
        return FATE_UNDO_COMPLETED;
    FileIdentity snapshot{};
    bool copy_there = host_entry_kind(board.snapshot_name.c_str(), snapshot) == ENTRY_REGULAR &&
                      same_identity(snapshot, header.snapshot) && host_entry_private(board.snapshot_name.c_str());
    return copy_there ? FATE_REDONE : FATE_REMOVED_NO_COPY;
}


// U2 and U3 of an undo: the levels before by compare-and-set, the users
// file synced, then the journal renamed over the list it spends, which now
// tells a later undo that there is nothing left to put back. When records
// were locked past the wait the journal goes instead and the list stays,
// so that the next undo puts back what is left of it.
bool put_back_and_spend(const std::vector<LevelChange> &changes, bool recovering, InplaceOutcome &outcome)
{
    if (!write_levels(changes, recovering, outcome) || (!recovering && outcome.records_gone > 0))
        return false;
    bool named = outcome.locked_out > 0 ? host_unlink(run.journal_name.c_str())
                                        : host_rename_replace(run.journal_name.c_str(), run.changes_name.c_str());
    return named && host_sync_directory_of(run.backup.c_str());
}

// A journal left by a commit that stopped: redone whole, then named as a
// committed run's are; an undo's journal is completed. A journal that
// cannot be redone, or a backup copy without one, is a run that stopped
// before its commit: the names go and the old backup stays.
ReplaceStatus recover_interrupted_run()
{
    FileIdentity identity{};
    if (host_entry_kind(run.journal_name.c_str(), identity) == ENTRY_NONE)
        return remove_stale(run.snapshot_name) ? REPLACE_OK : REPLACE_CANT_ACCESS;
    ChangeListHeader header{};
    std::vector<LevelChange> changes;
    InplaceOutcome outcome{};
    run.journal = NO_FILE;
    LeftoverFate fate = journal_fate(run, header, changes);
    if (fate == FATE_UNDO_COMPLETED) {
        if (!put_back_and_spend(changes, true, outcome))
            return REPLACE_WRITE_ERROR;
        run.waited_ms = 0;
        return remove_stale(run.snapshot_name) ? REPLACE_OK : REPLACE_CANT_ACCESS;
    }
    if (fate != FATE_REDONE)
        return remove_stale(run.journal_name) && remove_stale(run.snapshot_name) &&
                       host_sync_directory_of(run.backup.c_str())
                   ? REPLACE_OK
                   : REPLACE_CANT_ACCESS;
    if (!write_levels(changes, true, outcome) || !name_committed_files(true))
        return REPLACE_WRITE_ERROR;
    return REPLACE_OK;
}

// Copies the `size` bytes at `at` of a span whose shared lock was busy
// past the run's wait, record by record under each record's own lock; a
// record still held after its own wait is copied as it is on disk and
// noted, so that its level is left alone.
ReplaceStatus copy_record_by_record(FileHandle copy, int64_t at, int64_t size)
{
    for (int64_t record = at; record < at + size; record += RECORD_BYTES) {
        int64_t length = at + size - record < RECORD_BYTES ? at + size - record : RECORD_BYTES;
        RangeLock lock = lock_record_within_wait(record, length, true);
        if (lock == RANGE_UNSUPPORTED)
            return REPLACE_CANT_ACCESS;
        if (lock == RANGE_BUSY && length == RECORD_BYTES)
            run.held_records.push_back(uint32_t(record / RECORD_BYTES));
        bool copied = !fail_for_tests("write") && host_copy_range(run.users, copy, record, length);
        if (lock == RANGE_LOCKED)
            host_unlock_range(run.users, record, length);
        if (!copied)
            return REPLACE_WRITE_ERROR;
    }
    return REPLACE_OK;
}

// Copies one lock span under its shared lock, or record by record when
// that lock is busy past the wait; a lock refused for any other reason
// stops the run.
ReplaceStatus copy_span(FileHandle copy, int64_t at, int64_t span)
{
    RangeLock lock = lock_within_wait(at, span, true);
    if (lock == RANGE_UNSUPPORTED)
        return REPLACE_CANT_ACCESS;
    if (lock == RANGE_BUSY)
        return copy_record_by_record(copy, at, span);
    bool copied = !fail_for_tests("write") && host_copy_range(run.users, copy, at, span);
    host_unlock_range(run.users, at, span);
    return copied ? REPLACE_OK : REPLACE_WRITE_ERROR;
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
    if (size == RECORD_BYTES)
        run.held_records.push_back(uint32_t(at / RECORD_BYTES));
    return host_read_past_locks(run.users, into, size, at);
}

// Copies one span of `size` bytes at `at` without a lock, through
// span_words (free until the words are written).
ReplaceStatus copy_span_unlocked(FileHandle copy, int64_t at, int64_t size)
{
    unsigned char *chunk = span_words;
    RangeRead read = host_read_range(run.users, chunk, size, at);
    for (int64_t record = at; read == RANGE_READ_LOCKED && record < at + size; record += RECORD_BYTES) {
        int64_t part = at + size - record < RECORD_BYTES ? at + size - record : RECORD_BYTES;
        if (!read_record_for_copy(record, part, chunk + (record - at)))
            return REPLACE_WRITE_ERROR;
    }
    if (read == RANGE_READ_FAILED || fail_for_tests("write") || !host_write_at(copy, chunk, size, at))
        return REPLACE_WRITE_ERROR;
    return REPLACE_OK;
}

// 4. The backup copy: the users file as it now stands, copied from the
//    held descriptor one lock span at a time under a shared lock of the
//    span's records (record by record where a node holds one past the
//    wait), so that a node's locked update is in it whole or not at all,
//    and sent on to the disk at once; the passes read it while it gets
//    there, and the commit syncs it before anything names it. Its length
//    is the users file's when the copy began: a record a node appends
//    meanwhile is neither copied nor changed; a file cut shorter meanwhile
//    stops the run.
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
        ReplaceStatus copied = host_record_locks_mandatory() ? copy_span_unlocked(copy, at, span) : copy_span(copy, at, span);
        if (copied == REPLACE_WRITE_ERROR && host_size(run.users) >= 0 && host_size(run.users) < size)
            return REPLACE_SHRANK_WHILE_COPIED;
        if (copied != REPLACE_OK)
            return copied;
        if (proc_stop_requested())
            return REPLACE_INTERRUPTED;
    }
    host_start_writeback(copy, 0, size);
    return REPLACE_OK;
}

// 5. The journal: every change, with the identities of the users file and
//    the backup copy, written, synced, and its directory synced.
bool write_journal(const ChangeListHeader &header)
{
    std::vector<unsigned char> bytes;
    encode_change_list(header, run.changes, bytes);
    run.journal = fail_for_tests("create") ? NO_FILE : host_create_exclusive(run.journal_name.c_str());
    if (run.journal == NO_FILE)
        return false;
    run.journal_made = host_identity_of_file(run.journal, run.journal_identity);
    remember_held(run.journal);
    return run.journal_made && !fail_for_tests("write") &&
           host_write_at(run.journal, bytes.data(), int64_t(bytes.size()), 0) && !fail_for_tests("sync") &&
           host_sync(run.journal) && host_sync_directory_of(run.journal_name.c_str());
}

// What the list beside the backup is for the users file of the run: a
// journal waiting comes first (an undo's is read into `changes`), then
// the list itself, which is checked whole and left open for
// next_listed_change (and its identity kept) when it can be put back. A
// journal that neither /S nor an undo would finish is one that stopped
// before its commit and changed nothing: with `tidy` it goes, as the next
// /S would remove it; otherwise it is passed over.
LastChanges look_at_last_changes(std::vector<LevelChange> &changes, bool tidy)
{
    FileIdentity identity{};
    ChangeListHeader header{};
    if (host_entry_kind(run.journal_name.c_str(), identity) != ENTRY_NONE) {
        LeftoverFate fate = journal_fate(run, header, changes);
        if (fate == FATE_UNDO_COMPLETED)
            return LAST_CHANGES_UNDO_PENDING;
        if (fate == FATE_REDONE)
            return LAST_CHANGES_JOURNAL_PENDING;
        if (tidy && !(remove_stale(run.journal_name) && host_sync_directory_of(run.backup.c_str())))
            return LAST_CHANGES_CANT_ACCESS;
    }
    changes.clear();
    EntryKind kind = host_entry_kind(run.changes_name.c_str(), run.list_identity);
    if (kind == ENTRY_NONE)
        return LAST_CHANGES_MISSING;
    if (!host_entry_private(run.changes_name.c_str()))
        return LAST_CHANGES_NOT_PRIVATE;
    if (!open_change_list(run.changes_name, header))
        return LAST_CHANGES_DAMAGED;
    LastChanges state = LAST_CHANGES_READY;
    if (!same_identity(header.users, run.users_identity))
        state = LAST_CHANGES_OTHER_USERS_FILE;
    // Under the list's name a redo journal's kind is a committed run's
    // whose kind word the commit did not get to write; an undo's is spent.
    else if (header.kind == CHANGES_UNDO_JOURNAL)
        state = LAST_CHANGES_SPENT;
    if (state != LAST_CHANGES_READY)
        close_change_list();
    return state;
}

// U1. The undo journal: the list's changes the other way round (from the
// level the run set to the level before), for this users file, naming
// the list it spends; written, synced, its directory synced.
bool write_undo_journal()
{
    for (LevelChange &change : run.changes)
        change = reversed_change(change);
    return write_journal(ChangeListHeader{CHANGES_UNDO_JOURNAL, run.users_identity, run.list_identity, 0});
}

// True when the name still leads to the held file now that no other /S
// can be replacing it, and a lock on a record can be had at all.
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
    uint16_t now = uint16_t(record[LEVEL_AT] | (record[LEVEL_AT + 1] << 8));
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
    return LevelChange{change.record, change.new_level, change.old_level};
}

const char *const INPLACE_SUFFIXES[INPLACE_SUFFIX_COUNT] = {LOCK_SUFFIX,    SNAPSHOT_SUFFIX, JOURNAL_SUFFIX,
                                                            CHANGES_SUFFIX, OLD_NEW_SUFFIX,  OLD_COPY_SUFFIX};

bool inplace_names_usable(const char *name, const char *backup_name, std::string &taken)
{
    std::vector<std::string> names = {backup_name, host_final_name(name) + OLD_NEW_SUFFIX};
    for (const char *suffix : INPLACE_SUFFIXES)
        names.push_back(backup_name + std::string(suffix));
    // Under the run lock's name anything but a directory is removed where
    // this user may; inplace_names_removable decides that name.
    std::string lock_name = backup_name + std::string(LOCK_SUFFIX);
    for (const std::string &candidate : names)
        if (candidate != lock_name && taken_by_other(candidate)) {
            taken = candidate;
            return false;
        }
    return true;
}

// The first of kv's names that holds an entry this user may not remove,
// as the commit would have to, or the run lock's name anything it may
// neither use nor remove; false, with it in `taken`.
bool inplace_names_removable(const char *name, const char *backup_name, std::string &taken)
{
    std::string backup = backup_name;
    std::vector<std::string> names = {backup, host_final_name(name) + OLD_NEW_SUFFIX};
    for (const char *suffix : INPLACE_SUFFIXES)
        names.push_back(backup + suffix);
    for (const std::string &candidate : names)
        if (not_removable(candidate, candidate == backup + LOCK_SUFFIX)) {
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
    HoldVerdict opened = host_look_at_hold(name);
    if (opened != HOLD_WOULD_BEGIN)
        return opened;
    // A name the run can neither use nor remove stops it before it takes
    // the run lock.
    if (!inplace_names_usable(name, backup_name, taken))
        return HOLD_NAME_TAKEN;
    if (!inplace_names_removable(name, backup_name, taken))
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
    std::vector<LevelChange> changes;
    LeftoverFate journal = journal_fate(board, header, changes);
    FileHandle users = host_open_shared(name);
    LeftoverFate swap_previous = users != NO_FILE && swap_left_previous_file(board, users) ? FATE_BECOMES_BACKUP : FATE_REMOVED;
    if (users != NO_FILE)
        host_close(users);
    std::string backup = backup_name;
    const Leftover candidates[] = {
        {board.journal_name, LEFTOVER_JOURNAL, journal},
        {board.snapshot_name, LEFTOVER_BACKUP_COPY, journal == FATE_REDONE ? FATE_BECOMES_BACKUP : FATE_REMOVED},
        {backup + OLD_NEW_SUFFIX, LEFTOVER_OLDER_KV, swap_previous},
        {backup + OLD_COPY_SUFFIX, LEFTOVER_OLDER_KV, FATE_REMOVED},
        {host_final_name(name) + OLD_NEW_SUFFIX, LEFTOVER_OLDER_KV, FATE_REMOVED}};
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
// 2. Recovery. What an interrupted run left is finished or removed (see
//    tidy_swap_leftovers and recover_interrupted_run). Kill or power cut:
//    the same leftovers, or fewer; a journal redone again gives the same
//    words.
// 3. The old backup stays as it is; it only has to be a name a rename can
//    replace (not a directory). Another program that has it open does not
//    stop the run.
// 4. The backup copy (write_snapshot). Kill or power cut: USERS.DAT and
//    USERS.BAK as they were; the next run removes the copy.
FileHandle inplace_begin(const char *name, const char *backup_name, ReplaceStatus &status)
{
    status = REPLACE_CANT_ACCESS;
    if (!hold_board(name, backup_name))
        return NO_FILE;
    if (proc_stop_requested())
        return status = REPLACE_INTERRUPTED, NO_FILE;
    if (!tidy_swap_leftovers())
        return NO_FILE;
    if ((status = recover_interrupted_run()) != REPLACE_OK)
        return NO_FILE;
    status = write_snapshot();
    return status == REPLACE_OK ? run.snapshot : NO_FILE;
}

// A record the copy took while a node held it keeps its level.
void inplace_note_change(int32_t record, int16_t old_level, int16_t new_level)
{
    if (std::binary_search(run.held_records.begin(), run.held_records.end(), uint32_t(record)))
        return;
    run.changes.push_back(LevelChange{uint32_t(record), old_level, new_level});
}

// 5. The commit: the backup copy is synced; the journal is written and
//    synced, and its directory (which holds the backup copy's name too). Kill or power cut before
//    its directory sync: as after 4, or a whole journal the next run
//    redoes; after it, the next run redoes the journal. From here on a
//    stop signal waits until the run has ended.
// 6. The level words are written in place, each by compare-and-set,
//    under a write lock of their span's records; the users file is synced.
//    Kill or power cut: each changed word holds the old or the new level
//    (a power cut may tear one between the two); the next run redoes the
//    journal.
// 7. The backup copy is renamed over USERS.BAK, the journal becomes
//    USERS.BAK.kv-changes, and the directory is synced. Kill or power cut:
//    USERS.DAT new; USERS.BAK the old backup or the copy, the next run
//    finishes the names. After: done.
// A run that changes no level writes no journal: its commit is step 7.
ReplaceStatus inplace_commit(InplaceOutcome &outcome)
{
    outcome = InplaceOutcome{};
    outcome.copied_while_held = long(run.held_records.size());
    if (proc_stop_requested())
        return REPLACE_INTERRUPTED;
    std::string taken;
    if (!host_may_replace(run.backup.c_str()))
        return REPLACE_BACKUP_HELD;
    if (!host_run_lock_still_named(run.lock_name.c_str()) ||
        !inplace_names_usable(run.users_name.c_str(), run.backup.c_str(), taken) ||
        !inplace_names_removable(run.users_name.c_str(), run.backup.c_str(), taken))
        return REPLACE_CANT_ACCESS;
    if (!users_file_still_named())
        return REPLACE_USERS_FILE_REPLACED;
    bool journaled = !run.changes.empty();
    ChangeListHeader journal{CHANGES_REDO_JOURNAL, run.users_identity, run.snapshot_identity, 0};
    if (fail_for_tests("sync") || !host_sync(run.snapshot) || (journaled && !write_journal(journal)))
        return REPLACE_WRITE_ERROR;
    run.committed = true;
    if (journaled && !write_levels(run.changes, false, outcome))
        return REPLACE_WRITE_ERROR;
    if (!users_file_still_named())
        return REPLACE_USERS_FILE_REPLACED;
    if (outcome.records_gone > 0)
        return REPLACE_WRITE_ERROR;
    return name_committed_files(journaled) ? REPLACE_OK : REPLACE_WRITE_ERROR;
}

// A run that stops before its commit removes what it made, while it still
// holds the run lock (so that no next run can have begun), and only files
// that are still its own.
void remove_temporary_files()
{
    if (run.committed)
        return;
    if (run.journal_made && is_own(run.journal_name, run.journal_identity))
        host_unlink(run.journal_name.c_str());
    if (run.snapshot_made && is_own(run.snapshot_name, run.snapshot_identity))
        host_unlink(run.snapshot_name.c_str());
    run.journal_made = run.snapshot_made = false;
}

// Putting back the levels of the last committed /S run, under the same
// hold, run lock, record locks and wait as /S:
// First, hold and recovery as /S's 1 and 2, except that a /S run's
// journal that the next /S would redo is left to it (the undo is
// refused), and an undo's journal is completed. Then:
// U1. The undo journal (write_undo_journal): its directory's sync is the
//     commit. Kill or power cut before: nothing has changed, the list
//     stands; after: the next kvundo or /S completes the undo.
// U2. Each word that still holds the level the run set gets the level
//     before, by compare-and-set under its span's write lock; the users
//     file is synced. Kill or power cut: each word the old level or the
//     one the run set (a power cut may tear one between the two).
// U3. The journal is renamed over the list, the directory synced. Kill or
//     power cut: the journal or the spent list is there; either way the
//     levels are put back, or are once the journal is completed. After
//     records locked past the wait, the journal is removed instead: the
//     list stands for the next undo, and the words put back hold the level
//     before, which it leaves as they are.
LastChanges undo_begin(const char *name, const char *backup_name, std::vector<LevelChange> &changes)
{
    if (!hold_board(name, backup_name))
        return LAST_CHANGES_CANT_ACCESS;
    LastChanges state = look_at_last_changes(changes, true);
    if (state == LAST_CHANGES_UNDO_PENDING) {
        InplaceOutcome outcome{};
        if (!put_back_and_spend(changes, true, outcome))
            return LAST_CHANGES_WRITE_ERROR;
        return LAST_CHANGES_UNDO_COMPLETED;
    }
    changes.clear();
    LevelChange change{};
    bool failed = false;
    while (state == LAST_CHANGES_READY && next_listed_change(change, failed))
        changes.push_back(change);
    if (failed)
        return LAST_CHANGES_DAMAGED;
    run.changes = changes;
    return state;
}

LastChanges undo_look(const char *name, const char *backup_name)
{
    run = InplaceRun{};
    name_files_beside(run, backup_name);
    if (!host_identity_of_name(name, run.users_identity))
        return LAST_CHANGES_CANT_ACCESS;
    bool no_locks = false;
    if (host_run_lock_held(run.lock_name.c_str(), no_locks))
        return LAST_CHANGES_RUN_UNDER_WAY;
    std::vector<LevelChange> journal;
    return look_at_last_changes(journal, false);
}

bool undo_look_next(LevelChange &change, bool &failed)
{
    return next_listed_change(change, failed);
}

ReplaceStatus undo_commit(InplaceOutcome &outcome)
{
    outcome = InplaceOutcome{};
    if (proc_stop_requested())
        return REPLACE_INTERRUPTED;
    if (!write_undo_journal())
        return REPLACE_WRITE_ERROR;
    run.committed = true;
    return put_back_and_spend(run.changes, false, outcome) ? REPLACE_OK : REPLACE_WRITE_ERROR;
}
