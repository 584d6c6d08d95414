// Replacing the users file: the one sequence, on every host, that holds
// the users file, writes its successor under a temporary name and puts
// the new file and the backup of the previous one in place only in the
// commit. Beside each step: what a power cut there leaves on disk, and
// what the next run makes of it.
#include "platform/host.h"

#include <cstring>

namespace {

const char *NEW_SUFFIX = ".kv-new";     // the new users file; also the previous
                                        // file's temporary backup name
const char *COPY_SUFFIX = ".kv-copy";   // a backup copy while it is written
const int64_t GATHER_SIZE = int64_t(512) * 1024;
// After the swap of names, a program that looked the users file name up
// just before it still reaches the previous file; the run waits this long
// for its open to show before the swap is final. With 10 ms, six busy
// nodes in the suite's simulator lost an update in about one run of 40;
// with 50 ms, none in 128.
const long SETTLE_MS = 50;

} // namespace

// The new users file is written in transfers of half a megabyte gathered
// from the chunks, each sent to the disk at once, so that the sync at the
// commit has little left to wait for.
struct GatheredWriter {
    FileHandle file;
    int64_t written;             // bytes sent to the file so far
    int64_t fill;                // bytes gathered, not yet sent
    char bytes[GATHER_SIZE];
};

namespace {

// The one replacement of a run, and what it has made so far: a run that
// stops removes exactly these, and only while they are still its own.
struct Replacement {
    FileHandle held;             // the users file, the run's input
    FileIdentity held_identity;
    bool leased;                 // no other program may have it open
    bool new_leased;             // nor the new file, from just before the commit
    std::string target;          // the users file's entry, links resolved
    std::string backup;          // the backup name
    std::string new_name;        // target + NEW_SUFFIX
    std::string backup_link;     // backup + NEW_SUFFIX: the previous file's name until the commit
    std::string copy_name;       // backup + COPY_SUFFIX
    FileHandle new_file;
    FileIdentity new_identity;
    FileIdentity link_identity;  // the users file, or a copy of it
    bool new_made;
    bool link_made;
    bool copy_made;
    FileIdentity copy_identity;
    bool committed;              // from here on nothing is removed
};
Replacement replacement;
GatheredWriter writer;

bool is_own(const std::string &name, const FileIdentity &identity)
{
    FileIdentity now{};
    return host_entry_kind(name.c_str(), now) == ENTRY_REGULAR && same_identity(now, identity);
}

// True when another program has the file open or locked; a file that
// cannot even be opened for a look counts as held.
bool held_by_another(const std::string &name)
{
    FileHandle file = host_open_entry(name.c_str());
    if (file == NO_FILE)
        return true;
    bool held = host_take_lease(file) == LEASE_FILE_IN_USE || host_locked_by_another(file);
    host_drop_lease(file);
    host_close(file);
    return held;
}

// Removes a regular file left under a temporary name, unless another
// program holds it; anything else there is left alone. True when the
// name is free.
bool remove_stale(const std::string &name)
{
    FileIdentity identity{};
    EntryKind kind = host_entry_kind(name.c_str(), identity);
    if (kind == ENTRY_NONE)
        return true;
    if (kind != ENTRY_REGULAR)
        return false;
    // A name of the held file itself is never opened: that would break
    // the run's own lease.
    if (!same_identity(identity, replacement.held_identity) && held_by_another(name))
        return false;
    return host_unlink(name.c_str());
}

// True when the file `name` holds the same bytes as the held users file.
bool same_bytes_as_held(const std::string &name)
{
    FileHandle other = host_open_entry(name.c_str());
    if (other == NO_FILE)
        return false;
    static char ours[1 << 16], theirs[1 << 16];
    bool same = host_size(other) == host_size(replacement.held);
    for (int64_t at = 0; same;) {
        int64_t a = host_read_at(replacement.held, ours, sizeof ours, at);
        int64_t b = host_read_at(other, theirs, sizeof theirs, at);
        same = a == b && a >= 0 && memcmp(ours, theirs, size_t(a)) == 0;
        if (a <= 0)
            break;
        at += a;
    }
    host_close(other);
    return same;
}

// Another program opened the file since it was leased. Once broken, a
// lease stays broken: whatever that program did meanwhile is unknown.
bool opened_by_another(FileHandle file)
{
    return host_lease_broken(file);
}

bool users_file_opened_meanwhile()
{
    return replacement.leased && opened_by_another(replacement.held);
}

// Leftovers of a run that stopped (power cut, SIGKILL). Under the
// temporary backup name: the users file itself (the run stopped before its
// commit) is removed; a copy of it with the same bytes likewise; any other
// file is the previous file of an interrupted commit and takes the backup
// name. A half-written copy is removed. False when something there cannot
// be dealt with.
bool tidy_leftovers()
{
    Replacement &r = replacement;
    if (!remove_stale(r.copy_name))
        return false;
    FileIdentity identity{};
    EntryKind kind = host_entry_kind(r.backup_link.c_str(), identity);
    if (kind == ENTRY_NONE)
        return true;
    if (kind != ENTRY_REGULAR)
        return false;
    if (same_identity(identity, r.held_identity))
        return host_unlink(r.backup_link.c_str()) && host_sync_directory_of(r.backup_link.c_str());
    // Another account's file there was put by that account, not left by a
    // commit: it never becomes the backup.
    if (!host_entry_owned_as(r.backup_link.c_str(), r.held))
        return remove_stale(r.backup_link) && host_sync_directory_of(r.backup_link.c_str());
    if (held_by_another(r.backup_link))
        return false;
    // A backup that is already a name of that file (an older kv's second
    // name) keeps it: a rename between two names of one file leaves both.
    FileIdentity backup{};
    bool named_already = host_entry_kind(r.backup.c_str(), backup) == ENTRY_REGULAR && same_identity(backup, identity);
    if (named_already || same_bytes_as_held(r.backup_link))
        return host_unlink(r.backup_link.c_str()) && host_sync_directory_of(r.backup_link.c_str());
    return host_rename_replace(r.backup_link.c_str(), r.backup.c_str()) &&
           host_sync_directory_of(r.backup.c_str());
}

// The old backup must be replaceable before anything changes: missing,
// a symbolic link (the link is replaced, not what it points to), a second
// name of the users file, or a regular file that no other program holds.
bool old_backup_replaceable()
{
    Replacement &r = replacement;
    FileIdentity identity{};
    EntryKind kind = host_entry_kind(r.backup.c_str(), identity);
    if (kind == ENTRY_NONE || kind == ENTRY_LINK)
        return true;
    if (kind != ENTRY_REGULAR)
        return false;
    if (same_identity(identity, r.held_identity))
        return !host_has_replace_with_backup() || host_unlink(r.backup.c_str());
    return !held_by_another(r.backup);
}

// Writes a synced copy of the held file under `copy_name` and gives it
// `name`, which it never replaces. A copy that cannot be written whole
// (a full disk) is a write error; one that cannot be made or named, a
// file that cannot be accessed.
ReplaceStatus copy_held_to(const std::string &name)
{
    Replacement &r = replacement;
    FileHandle copy = host_create_exclusive(r.copy_name.c_str());
    if (copy == NO_FILE)
        return REPLACE_CANT_ACCESS;
    r.copy_made = host_identity_of_file(copy, r.copy_identity);
    bool copied = r.copy_made && host_copy_attributes(r.held, copy) != COPY_FAILED;
    static char block[1 << 16];
    for (int64_t at = 0; copied;) {
        int64_t got = host_read_at(r.held, block, sizeof block, at);
        if (got <= 0) {
            copied = got == 0;
            break;
        }
        copied = host_write_all(copy, block, got);
        at += got;
    }
    copied = copied && host_sync(copy);
    copied = host_close(copy) == 0 && copied;
    if (!copied)
        return REPLACE_WRITE_ERROR;
    if (!host_rename_no_replace(r.copy_name.c_str(), name.c_str()))
        return REPLACE_CANT_ACCESS;
    r.copy_made = false;
    r.link_identity = r.copy_identity;
    return REPLACE_OK;
}

// The users file gets its temporary backup name: a hard link, or where
// the file system has none a synced copy put in place; then the directory
// is synced, so that no later step can reach the disk before it.
ReplaceStatus name_previous_file()
{
    Replacement &r = replacement;
    LinkResult linked = fail_for_tests("link") ? LINK_UNSUPPORTED : host_link(r.target.c_str(), r.backup_link.c_str());
    ReplaceStatus status = linked == LINK_FAILED      ? REPLACE_CANT_ACCESS
                           : linked == LINK_UNSUPPORTED ? copy_held_to(r.backup_link)
                                                        : REPLACE_OK;
    if (status != REPLACE_OK)
        return status;
    if (linked == LINK_MADE)
        r.link_identity = r.held_identity;
    r.link_made = true;
    return host_sync_directory_of(r.backup_link.c_str()) ? REPLACE_OK : REPLACE_CANT_ACCESS;
}

ReplaceStatus create_new_file()
{
    Replacement &r = replacement;
    if (fail_for_tests("create") || !remove_stale(r.new_name))
        return REPLACE_CANT_CREATE;
    r.new_file = host_create_exclusive(r.new_name.c_str());
    if (r.new_file == NO_FILE)
        return REPLACE_CANT_CREATE;
    r.new_made = host_identity_of_file(r.new_file, r.new_identity);
    if (r.new_made && !remember_held(r.new_file))
        return REPLACE_TABLE_FULL;
    if (!r.new_made || !host_lock_whole_file(r.new_file, true))
        return REPLACE_CANT_CREATE;
    if (host_copy_attributes(r.held, r.new_file) != COPY_DONE)
        return REPLACE_CANT_KEEP_OWNER;
    writer.file = r.new_file;
    writer.written = 0;
    writer.fill = 0;
    return REPLACE_OK;
}

bool send(const char *bytes, int64_t size)
{
    if (!host_write_all(writer.file, bytes, size))
        return false;
    host_start_writeback(writer.file, writer.written, size);
    writer.written += size;
    return true;
}

bool send_gathered()
{
    bool sent = writer.fill == 0 || send(writer.bytes, writer.fill);
    writer.fill = 0;
    return sent;
}

// After the new file has the users file's name: another program that
// opened the previous file meanwhile (it looked the name up just before)
// gets the previous file back under the name, unless somebody has opened
// the new file too.
bool previous_file_wanted()
{
    return replacement.leased && opened_by_another(replacement.held) &&
           !(replacement.new_leased && opened_by_another(replacement.new_file));
}

// Swaps the names back when the previous file is wanted; true when done.
bool swapped_back()
{
    Replacement &r = replacement;
    if (!previous_file_wanted() || host_exchange(r.new_name.c_str(), r.target.c_str()) != EXCHANGED)
        return false;
    r.committed = false;
    host_sync_directory_of(r.target.c_str());
    return true;
}

void release_files()
{
    file_close(replacement.new_file);
    file_close(replacement.held);
}

// The commit where the host has one call for it: the users file goes to
// the backup name and the new file takes its name.
ReplaceStatus commit_in_one_call()
{
    Replacement &r = replacement;
    release_files(); // the call opens both files itself
    if (!host_replace_with_backup(r.target.c_str(), r.new_name.c_str(), r.backup.c_str()))
        return REPLACE_WRITE_ERROR;
    r.committed = true;
    return REPLACE_OK;
}

} // namespace

// 1. Hold. The users file is opened once and leased before anything else,
//    then locked; from here on no other name of it is opened (a second
//    open would break the lease). Power cut: nothing has changed.
FileHandle replace_hold(const char *name, const char *backup_name, ReplaceStatus &status, const char *&lease_note)
{
    Replacement &r = replacement;
    lease_note = nullptr;
    status = REPLACE_CANT_ACCESS;
    bool writable = false;
    int turn = host_take_turn_at_directory_of(name, true);
    FileHandle held = host_open_for_hold(name, writable);
    LeaseResult lease = held == NO_FILE ? LEASE_UNSUPPORTED : host_take_lease(held);
    host_end_turn(turn);
    if (held == NO_FILE)
        return NO_FILE;
    FileIdentity opened{}, named{};
    // Exclusive, and still the file of that name: no run replaced it
    // between the open and the lock. A read lock alone would admit a
    // second run on a read-only file.
    if (lease == LEASE_FILE_IN_USE || !host_lock_whole_file(held, writable) || (!writable && lease != LEASE_TAKEN) ||
        !host_identity_of_file(held, opened) || !host_identity_of_name(name, named) ||
        !same_identity(opened, named)) {
        host_close(held);
        return NO_FILE;
    }
    if (lease == LEASE_NOT_OWNER)
        lease_note = "it belongs to another account";
    else if (lease == LEASE_UNSUPPORTED)
        lease_note = "its file system has no leases";
    if (!remember_held(held)) {
        host_close(held);
        status = REPLACE_TABLE_FULL;
        return NO_FILE;
    }
    r = Replacement{};
    r.held = held;
    r.held_identity = opened;
    r.leased = lease == LEASE_TAKEN;
    r.target = host_final_name(name);
    r.backup = backup_name;
    r.new_name = r.target + NEW_SUFFIX;
    r.backup_link = r.backup + NEW_SUFFIX;
    r.copy_name = r.backup + COPY_SUFFIX;
    r.new_file = NO_FILE;
    status = REPLACE_OK;
    return held;
}

// 2. Leftovers of an interrupted run are brought to a clean state (see
//    tidy_leftovers). Power cut: the same leftovers, or fewer.
// 3. The old backup is checked: nothing changes when it cannot be replaced.
// 4. The users file gets its temporary backup name, USERS.BAK.kv-new, and
//    the directory is synced. Power cut: the users file and the old backup
//    as they were; the next run removes the temporary name (the users file
//    itself, or a copy of the same bytes). Hosts that replace with a
//    backup in one call skip this step.
// 5. The new file, USERS.DAT.kv-new beside the file the users file name
//    leads to, is created exclusively with the users file's owner, group,
//    mode and extended attributes, and locked. Power cut: as after 4, and
//    a new file that the next run removes.
GatheredWriter *replace_begin(ReplaceStatus &status)
{
    status = REPLACE_CANT_ACCESS;
    if (!tidy_leftovers() || !old_backup_replaceable())
        return nullptr;
    if (!host_has_replace_with_backup() && (status = name_previous_file()) != REPLACE_OK)
        return nullptr;
    status = create_new_file();
    return status == REPLACE_OK ? &writer : nullptr;
}

// 6. Write. The first chunk goes straight to the disk, so that a full disk
//    or a file that cannot be written shows at once; later ones are
//    gathered. Between chunks a stop signal, and before each transfer to
//    the disk another program's open of the users file, stops the run.
//    Power cut: as after 5.
ReplaceStatus writer_put(GatheredWriter *w, const void *buffer, int64_t size)
{
    if (proc_stop_requested())
        return REPLACE_INTERRUPTED;
    bool sending = (w->written == 0 && w->fill == 0) || w->fill + size > GATHER_SIZE || size > GATHER_SIZE;
    if (sending && users_file_opened_meanwhile())
        return REPLACE_OPENED_MEANWHILE;
    if (fail_for_tests("write"))
        return REPLACE_WRITE_ERROR;
    const char *bytes = static_cast<const char *>(buffer);
    if (w->written == 0 && w->fill == 0)
        return send(bytes, size) ? REPLACE_OK : REPLACE_WRITE_ERROR;
    if (w->fill + size > GATHER_SIZE && !send_gathered())
        return REPLACE_WRITE_ERROR;
    if (size > GATHER_SIZE)
        return send(bytes, size) ? REPLACE_OK : REPLACE_WRITE_ERROR;
    memcpy(w->bytes + w->fill, bytes, size_t(size));
    w->fill += size;
    return REPLACE_OK;
}

// 7. The new file is made durable; the last look for a stop signal or
//    another program's open. Power cut: as after 5, the new file complete.
// 8. The commit: the new file and the users file swap names in one step,
//    and the directory is synced. Power cut: USERS.DAT holds the new file;
//    USERS.DAT.kv-new and USERS.BAK.kv-new both the previous one (or the
//    latter a copy of it); the next run removes the first and gives the
//    second the backup name. If another program opened the previous file
//    in the meantime, the names swap back and the run stops: as after 5.
//    Where names cannot be swapped, the new file is renamed over the users
//    file and there is no way back.
// 9. The previous file's second name goes and its temporary backup name
//    becomes USERS.BAK, replacing the old backup; the directory is synced.
//    Power cut between the two: USERS.DAT new, USERS.BAK.kv-new previous;
//    the next run gives it the backup name. After: done.
ReplaceStatus replace_commit()
{
    Replacement &r = replacement;
    if (!send_gathered() || fail_for_tests("sync") || !host_sync(r.new_file))
        return REPLACE_WRITE_ERROR;
    if (proc_stop_requested())
        return REPLACE_INTERRUPTED;
    if (host_has_replace_with_backup())
        return users_file_opened_meanwhile() ? REPLACE_OPENED_MEANWHILE : commit_in_one_call();
    if (r.leased) {
        LeaseResult lease = host_take_lease(r.new_file);
        if (lease == LEASE_FILE_IN_USE)
            return REPLACE_OPENED_MEANWHILE;
        r.new_leased = lease == LEASE_TAKEN;
    }
    if (users_file_opened_meanwhile())
        return REPLACE_OPENED_MEANWHILE;
    ExchangeResult swapped = host_exchange(r.new_name.c_str(), r.target.c_str());
    if (swapped == EXCHANGE_FAILED ||
        (swapped == EXCHANGE_UNSUPPORTED && !host_rename_replace(r.new_name.c_str(), r.target.c_str())))
        return REPLACE_WRITE_ERROR;
    r.committed = true;
    // Looked at at once, while hardly anybody can have reached the new
    // file yet, and once more after the directory sync and a wait.
    if (swapped == EXCHANGED && swapped_back())
        return REPLACE_OPENED_MEANWHILE;
    bool durable = host_sync_directory_of(r.target.c_str());
    if (r.leased)
        host_sleep_ms(SETTLE_MS);
    if (swapped == EXCHANGED && swapped_back())
        return REPLACE_OPENED_MEANWHILE;
    if (swapped == EXCHANGED)
        durable = host_unlink(r.new_name.c_str()) && durable;
    // A backup that is already a name of the previous file (an old run's
    // second name) keeps it; a rename between two names of one file would
    // leave both.
    FileIdentity backup{};
    if (host_entry_kind(r.backup.c_str(), backup) == ENTRY_REGULAR && same_identity(backup, r.link_identity))
        durable = host_unlink(r.backup_link.c_str()) && durable;
    else
        durable = host_rename_replace(r.backup_link.c_str(), r.backup.c_str()) && durable;
    durable = host_sync_directory_of(r.backup.c_str()) && durable;
    release_files();
    return durable ? REPLACE_OK : REPLACE_SYNC_AFTER_COMMIT;
}

// A run that stops before its commit removes what it made, while it still
// holds the users file (so that no next run can have begun), and only
// files that are still its own.
void remove_temporary_files()
{
    Replacement &r = replacement;
    if (r.committed)
        return;
    if (r.new_made && is_own(r.new_name, r.new_identity))
        host_unlink(r.new_name.c_str());
    if (r.link_made && is_own(r.backup_link, r.link_identity))
        host_unlink(r.backup_link.c_str());
    if (r.copy_made && is_own(r.copy_name, r.copy_identity))
        host_unlink(r.copy_name.c_str());
    r.new_made = r.link_made = r.copy_made = false;
}
