// /S never loses the users file: faults at chosen points, a kill at every
// system call, stop signals, a second run at the same time, closed
// standard streams, size limits, links, leftovers of interrupted runs and
// reports named like the users file. After each, every level word of the
// users file holds the previous or the new level, and the next /S
// finishes the job.
#include "support.h"

#include "commit/change_list.h"

#include <algorithm>
#include <functional>
#include <fcntl.h>
#include <iostream>
#include <map>
#include <memory>
#include <sstream>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <csignal>
#include <unistd.h>

namespace {

const char *BRACKETS = "-2 15\r\n1 30\r\n3 40\r\n";
const char *TEMPORARY = "USERS.DAT.kv-new"; // a name of a design never released
const char *UNDO_JOURNAL = "USERS.BAK.kv-undo";
const char *SNAPSHOT = "USERS.BAK.kv-snapshot";
const char *JOURNAL = "USERS.BAK.kv-journal";
const char *CHANGES = "USERS.BAK.kv-changes";
const char *RUN_LOCK = "USERS.BAK.kv-lock";

// Holds a run before its first read of the users file until the test
// creates the file GO.
const char *HOLD = "KV_TEST_HOLD_UNTIL=GO";

// `records` users with varied counts; 300 make three chunks (19,456 +
// 19,456 + 6,688 bytes).
std::string board_users(int records = 300)
{
    std::vector<TestUser> users;
    for (int i = 0; i < records; i++)
        users.push_back(TestUser{"USER " + std::to_string(i), "SOMEWHERE", "01-01-87", 20, i % 9, i % 4, i, i});
    return make_users_file(users);
}

const char *OLD_BACKUP = "the backup of the run before";

// A board of `records` users on which one level in `every` changes, from
// `changing` to 15: the others already have the level their ratio gives.
std::string few_changes(int records, int changing = 20, int every = 13)
{
    std::vector<TestUser> users;
    for (int i = 0; i < records; i++)
        users.push_back(TestUser{"USER " + std::to_string(i), "SOMEWHERE", "01-01-87", i % every == 0 ? changing : 15,
                                 0, 0, i, i});
    return make_users_file(users);
}

// True when every whole record of `left` is the record of `before` or of
// `after`, and differs from `before` in its level word alone: no record
// torn, no other byte written.
::testing::AssertionResult every_record_old_or_new(const std::string &before, const std::string &after,
                                                   const std::string &left)
{
    if (left.size() != before.size())
        return ::testing::AssertionFailure() << "the users file has " << left.size() << " bytes";
    for (size_t at = 0; at + 152 <= left.size(); at += 152) {
        std::string record = left.substr(at, 152);
        if (record != before.substr(at, 152) && record != after.substr(at, 152))
            return ::testing::AssertionFailure() << "record " << at / 152 << " is neither the old nor the new one";
    }
    return ::testing::AssertionSuccess();
}

// Makes the board the account's, in a sticky directory that its group
// can write (3775), as a board whose group's members may add files.
void give_board_to(const ScratchDir &dir, const ScratchUser &account, const ScratchGroup &group)
{
    for (const char *name : {"KV.CFG", "USERS.DAT", "USERS.BAK"})
        ASSERT_EQ(chown((dir / name).c_str(), account.uid, group.gid), 0);
    ASSERT_EQ(chown(dir.path.c_str(), account.uid, group.gid), 0);
    ASSERT_EQ(chmod(dir.path.c_str(), 03775), 0);
}

// The users file and its old backup as they stand, bytes and inodes.
struct Snapshot {
    std::string users, backup;
    ino_t users_inode = 0, backup_inode = 0;
};

ino_t inode_of(const std::string &path)
{
    struct stat st;
    return lstat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

Snapshot snapshot(const ScratchDir &dir)
{
    return Snapshot{read_file(dir / "USERS.DAT"), read_file(dir / "USERS.BAK"), inode_of(dir / "USERS.DAT"),
                    inode_of(dir / "USERS.BAK")};
}

// A board with its configuration, users file and the backup of an
// earlier run; what it holds before the run.
Snapshot board(const ScratchDir &dir, const std::string &users, int top_level = 0, const std::string &trailer = "")
{
    write_file(dir / "KV.CFG", board_config("USERS.DAT", 5, top_level, trailer, BRACKETS));
    write_file(dir / "USERS.DAT", users);
    write_file(dir / "USERS.BAK", OLD_BACKUP);
    return snapshot(dir);
}

// What a completed /S run makes of `users` on the same board.
std::string updated(const std::string &users, int top_level = 0)
{
    ScratchDir dir;
    board(dir, users, top_level);
    EXPECT_EQ(run_kv(dir.path, {"/S"}).status, 0);
    return read_file(dir / "USERS.DAT");
}

// No file is left under a temporary name.
::testing::AssertionResult no_temporaries(const ScratchDir &dir)
{
    for (const char *name : {SNAPSHOT, JOURNAL, UNDO_JOURNAL})
        if (file_exists(dir / name))
            return ::testing::AssertionFailure() << name << " is left";
    return ::testing::AssertionSuccess();
}

::testing::AssertionResult users_file_untouched(const ScratchDir &dir, const std::string &users)
{
    ::testing::AssertionResult users_file = same_bytes(users, read_file(dir / "USERS.DAT"));
    if (!users_file)
        return users_file << "\n(in the users file)";
    return no_temporaries(dir);
}

// A run that failed: the users file and the old backup byte for byte and
// inode for inode as they were, nothing left under a temporary name.
::testing::AssertionResult nothing_changed(const ScratchDir &dir, const Snapshot &before)
{
    Snapshot now = snapshot(dir);
    ::testing::AssertionResult users = same_bytes(before.users, now.users);
    if (!users)
        return users << "\n(in the users file)";
    ::testing::AssertionResult backup = same_bytes(before.backup, now.backup);
    if (!backup)
        return backup << "\n(in the backup)";
    if (now.users_inode != before.users_inode || now.backup_inode != before.backup_inode)
        return ::testing::AssertionFailure() << "another file under the users file's or the backup's name";
    return no_temporaries(dir);
}

#define REQUIRE_STRACE()                                                                                               \
    do {                                                                                                               \
        if (!have_strace())                                                                                            \
            GTEST_SKIP() << "strace cannot trace here";                                                                \
    } while (0)

#define REQUIRE_POSIX_KV()                                                                                             \
    do {                                                                                                               \
        if (getenv("KV_EXE") && *getenv("KV_EXE"))                                                                     \
            GTEST_SKIP() << "POSIX processes and signals";                                                             \
    } while (0)

#define REQUIRE_ROOT()                                                                                                 \
    do {                                                                                                               \
        if (!running_as_root())                                                                                        \
            GTEST_SKIP() << "needs root: makes users and groups, or mounts a file system";                             \
    } while (0)

// Takes an fcntl read lock on the whole file, as a lock-aware program
// reading it would; true when it was granted.
bool read_lock(int fd)
{
    struct flock lock = {};
    lock.l_type = F_RDLCK;
    lock.l_whence = SEEK_SET;
    return fcntl(fd, F_OFD_SETLK, &lock) == 0;
}

// A system call of kv's on one file, made by strace to fail or to bring
// a signal, and what kv then says and ends with.
struct InjectedFault {
    const char *what;
    const char *file;
    const char *syscall;
    const char *inject;
    int status;
    const char *error_stream;
};

// The board for a run with a fault: as board() makes it, or with a
// configuration longer than one read of it and a users list already there.
enum FaultBoard { ONE_READ_OF_THE_CONFIGURATION, LONG_CONFIGURATION_AND_A_USERS_LIST };

// Runs /S /U with each fault: the status and the error stream are the
// case's; a run that stops (status 1) changed nothing, and an incomplete
// one (status 2) still left the backup of the users file.
void check_injected_faults(FaultBoard kind, const std::vector<InjectedFault> &cases)
{
    for (const InjectedFault &c : cases) {
        SCOPED_TRACE(c.what);
        ScratchDir dir;
        std::string users = board_users();
        Snapshot before = board(dir, users);
        if (kind == LONG_CONFIGURATION_AND_A_USERS_LIST) {
            std::string config = read_file(dir / "KV.CFG");
            for (int i = 0; i < 80; i++) // longer than one buffer of the reader
                config += "; a comment to make the configuration longer than one read of it\r\n";
            write_file(dir / "KV.CFG", config);
            write_file(dir / "USERS.LST", "");
        }
        KvResult r = run_kv(dir.path, {"/S", "/U"}, 545736600, fault(dir, c.file, c.syscall, c.inject));
        EXPECT_EQ(r.status, c.status);
        EXPECT_TRUE(same_bytes(c.error_stream, r.error_stream));
        if (c.status == 1) {
            EXPECT_TRUE(nothing_changed(dir, before));
        } else {
            EXPECT_TRUE(same_bytes(users, read_file(dir / "USERS.BAK")));
        }
        if (c.status == 0) {
            EXPECT_TRUE(same_bytes(updated(users), read_file(dir / "USERS.DAT")));
        }
    }
}

} // namespace

// KV_TEST_FAIL makes the nth read or write of the users file or the new
// users file, the creation of the new users file, or its sync fail.
// KV_TEST_FAIL makes the nth write, creation or sync of the backup copy or
// the journal, or the nth read of the backup copy, fail: before the
// journal is durable nothing has changed.
TEST(Safety, FaultsLeaveTheUsersFileUntouched)
{
    struct Case {
        const char *what;
        int top_level;
        const char *fail;
        const char *error_stream;
    };
    std::vector<Case> cases = {
        {"full disk in the backup copy", 0, "write:1", "KV: Error writing file USERS.DAT\n"},
        {"full disk in the journal", 0, "write:2", "Updating users file...\nKV: Error writing file USERS.DAT\n"},
        {"full disk at the journal's header", 0, "write:3", "Updating users file...\nKV: Error writing file USERS.DAT\n"},
        {"full disk for good", 0, "write:1+", "KV: Error writing file USERS.DAT\n"},
        {"the backup copy cannot be made durable", 0, "sync:1",
         "Updating users file...\nKV: Error writing file USERS.DAT\n"},
        {"the journal cannot be made durable", 0, "sync:2",
         "Updating users file...\nKV: Error writing file USERS.DAT\n"},
        {"I/O error reading in the pass", 60, "read:1", "KV: Error reading file USERS.DAT\n"},
        {"backup copy cannot be created", 0, "create:1", "KV: Can't access file USERS.DAT\n"},
        {"journal cannot be created", 0, "create:2", "Updating users file...\nKV: Error writing file USERS.DAT\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        ScratchDir dir;
        std::string users = board_users();
        Snapshot before = board(dir, users, c.top_level);
        KvResult r = run_kv(dir.path, {"/S"}, 545736600, {}, {std::string("KV_TEST_FAIL=") + c.fail});
        EXPECT_EQ(r.status, 1);
        EXPECT_TRUE(same_bytes(c.error_stream, r.error_stream));
        EXPECT_TRUE(nothing_changed(dir, before));
    }
}

// After the journal is durable a failed write of a level word, of the
// users file's sync, or of the backup copy's rename ends the run with a
// write error and the journal kept: the next /S finishes the first run's
// work, and the board is as if it had completed.
TEST(Safety, FaultsAfterTheCommitAreFinishedByTheNextRun)
{
    std::string users = board_users(), next = updated(users);
    struct Case {
        const char *what;
        std::vector<std::string> wrapper;
        std::vector<std::string> environment;
    };
    std::vector<Case> cases = {
        {"the first level word", {}, {"KV_TEST_FAIL=write:4"}},
        {"a later level word", {}, {"KV_TEST_FAIL=write:41"}},
        {"the users file's sync", {}, {"KV_TEST_FAIL=sync:3"}},
    };
    if (have_strace())
        cases.push_back({"the backup copy's rename",
                         {"strace", "-f", "-qq", "-o", "/dev/null", "-e", "trace=rename,renameat,renameat2", "-e",
                          "inject=rename,renameat,renameat2:error=EIO:when=1"},
                         {}});
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        ScratchDir dir;
        board(dir, users);
        KvResult r = run_kv(dir.path, {"/S"}, 545736600, c.wrapper, c.environment);
        EXPECT_EQ(r.status, 1);
        EXPECT_TRUE(same_bytes("Updating users file...\nKV: Error writing file USERS.DAT\n", r.error_stream));
        EXPECT_TRUE(file_exists(dir / JOURNAL));
        EXPECT_EQ(read_file(dir / "USERS.BAK"), OLD_BACKUP);
        KvResult again = run_kv(dir.path, {"/S"});
        EXPECT_EQ(again.status, 0) << again.error_stream;
        EXPECT_TRUE(same_bytes(next, read_file(dir / "USERS.DAT")));
        // The interrupted night completed; the quiet night after it keeps
        // its list and the backup from before it, so that it can be undone.
        EXPECT_TRUE(same_bytes(users, read_file(dir / "USERS.BAK")));
        EXPECT_EQ(change_list_kind(dir, CHANGES), uint32_t(CHANGES_REDO_JOURNAL));
        EXPECT_TRUE(no_temporaries(dir));
    }
}

TEST(Safety, InjectedSystemCallFaults)
{
    REQUIRE_STRACE();
    check_injected_faults(ONE_READ_OF_THE_CONFIGURATION, {
        {"ENOSPC on the backup copy", SNAPSHOT, "pwrite64", "error=ENOSPC:when=1", 1,
         "KV: Error writing file USERS.DAT\n"},
        {"EIO on a read of the users file in the pass", "USERS.DAT", "pread64", "error=EIO:when=1", 1,
         "KV: Error reading file USERS.DAT\n"},
        {"EIO on the journal's write", JOURNAL, "pwrite64", "error=EIO:when=1", 1,
         "Updating users file and generating users list...\nKV: Error writing file USERS.DAT\n"},
        {"EIO on the journal's sync", JOURNAL, "fsync", "error=EIO:when=1", 1,
         "Updating users file and generating users list...\nKV: Error writing file USERS.DAT\n"},
        // The directory's first sync puts the users list in place; its second commits.
        {"EIO on the directory sync that commits", ".", "fsync", "error=EIO:when=2", 1,
         "Updating users file and generating users list...\nKV: Error writing file USERS.DAT\n"},
        {"SIGTERM in the pass", "USERS.DAT", "pread64", "signal=SIGTERM:when=1", 1, "KV: Interrupted\n"},
        {"SIGQUIT in the pass", "USERS.DAT", "pread64", "signal=SIGQUIT:when=1", 1, "KV: Interrupted\n"},
        {"SIGHUP in the pass", "USERS.DAT", "pread64", "signal=SIGHUP:when=1", 1, "KV: Interrupted\n"},
        // From the journal's sync on, a stop signal waits for the run's end.
        {"SIGTERM at the users file's sync, after its level words", "USERS.DAT", "fsync", "signal=SIGTERM:when=1", 0,
         "Updating users file and generating users list...\nKV ran for 0 seconds.\n"},
    });
}

TEST(Safety, StopSignalsBeforeAnythingChanged)
{
    // A stop during the configuration read, while the users file is being
    // opened, while the trailer is copied or while the users list is
    // closed changes nothing, not even the old backup; one during a /T or
    // /U run stops it with the users file as it was.
    REQUIRE_STRACE();
    struct Case {
        std::vector<std::string> args;
        const char *file;
        const char *syscall;
        const char *error_stream;
    };
    std::vector<Case> cases = {
        {{"/S"}, "KV.CFG", "read", "KV: Interrupted\n"},
        {{"/S"}, "USERS.DAT", "openat", "KV: Interrupted\n"},
        {{"/T", "/S"}, "TRAILER.TXT", "read", "Scanning users file...\nKV: Interrupted\n"},
        {{"/S", "/U"}, "USERS.LST.kvtest.kv-part", "close",
         "Updating users file and generating users list...\nKV: Interrupted\n"},
        {{"/T"}, "USERS.DAT", "read", "Scanning users file...\nKV: Interrupted\n"},
        {{"/U"}, "USERS.DAT", "read", "Generating users list...\nKV: Interrupted\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.file) + " " + c.syscall);
        ScratchDir dir;
        Snapshot before = board(dir, board_users(), 0, "TRAILER.TXT");
        write_file(dir / "TRAILER.TXT", "A note from the sysop\r\n");
        KvResult r = run_kv(dir.path, c.args, 545736600, fault(dir, c.file, c.syscall, "signal=SIGINT:when=1"));
        EXPECT_EQ(r.status, 1);
        EXPECT_TRUE(same_bytes(c.error_stream, r.error_stream));
        EXPECT_TRUE(nothing_changed(dir, before));
    }
}

TEST(Safety, MissingTrailerWithSecurityLevels)
{
    ScratchDir dir;
    std::string users = board_users();
    Snapshot before = board(dir, users, 0, "TRAILER.TXT");
    KvResult r = run_kv(dir.path, {"/T", "/S"});
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(same_bytes("Scanning users file...\nKV: TRAILER.TXT not found!\n", r.error_stream));
    EXPECT_TRUE(nothing_changed(dir, before));
}

TEST(Safety, KillAtEverySystemCall)
{
    // Each system call of a clean /T /S /U run in turn, on a board where
    // ten levels change, with a users file of mode 0644 and of 0660: a
    // kill right there, then, by turns, the next night's /S or kvundo.
    // After the kill every record holds its old or its new level and
    // nothing else has changed; USERS.BAK is the old backup until the
    // journal is durable, and the night's copy or the old backup after.
    // After the next /S the board is as if the killed run had completed
    // and a quiet night run after it, which keeps the night's backup and
    // list; after kvundo the board is as before the killed night, and the
    // next kvundo finds nothing left to put back. A third sweep's run hands
    // every third change over after the pass, and first drops the others
    // and notes them again, so that the journal's late merge is killed too.
    REQUIRE_STRACE();
    // Ten levels change, in three spans of records that the commit locks
    // and writes one after another.
    std::string users = few_changes(1100, 20, 110);
    std::string trailer = "A note from the sysop\r\n";
    std::string next = updated(users);
    int changed = 0;
    for (size_t at = 0; at < users.size(); at += 152)
        changed += users.substr(at, 152) != next.substr(at, 152);
    ASSERT_EQ(changed, 10);
    struct Sweep {
        mode_t mode;
        std::vector<std::string> environment;
    };
    for (const Sweep &sweep : {Sweep{0644, {}}, Sweep{0660, {}}, Sweep{0644, {"KV_TEST_LATE_CHANGES=3:drop"}}}) {
        mode_t mode = sweep.mode;
        ScratchDir clean;
        board(clean, users, 0, "TRAILER.TXT");
        write_file(clean / "TRAILER.TXT", trailer);
        std::string log = clean / "calls.log";
        ASSERT_EQ(run_kv(clean.path, {"/T", "/S", "/U"}, 545736600, {"strace", "-f", "-qq", "-o", log},
                         sweep.environment)
                      .status,
                  0);
        ASSERT_TRUE(same_bytes(next, read_file(clean / "USERS.DAT")));
        int points = 0, killed = 0, before_commit = 0, torn_between = 0, undone = 0, finished_by_s = 0;
        int without_header = 0;
        for (const auto &call : system_calls(log)) {
            for (int when = 1; when <= call.second; when++, points++) {
                SCOPED_TRACE(call.first + " #" + std::to_string(when) + ", mode " + std::to_string(mode) +
                             (sweep.environment.empty() ? "" : ", late changes"));
                ScratchDir dir;
                board(dir, users, 0, "TRAILER.TXT");
                ASSERT_EQ(chmod((dir / "USERS.DAT").c_str(), mode), 0);
                write_file(dir / "TRAILER.TXT", trailer);
                write_file(dir / "USERS.BAK", "an older backup");
                std::string inject = call.first + ":signal=SIGKILL:when=" + std::to_string(when);
                KvResult r = run_kv(dir.path, {"/T", "/S", "/U"}, 545736600,
                                    {"strace", "-f", "-qq", "-o", "/dev/null", "-e", "trace=" + call.first, "-e",
                                     "inject=" + inject},
                                    sweep.environment);
                killed += r.status == 128 + 9;
                std::string left = read_file(dir / "USERS.DAT");
                ASSERT_TRUE(every_record_old_or_new(users, next, left));
                // Committed: a whole journal, or the list it became. The
                // entries are written as the pass goes and the header
                // last: a journal of entries alone is no commit.
                bool committed = change_list_kind(dir, JOURNAL) == CHANGES_REDO_JOURNAL ||
                                 change_list_kind(dir, CHANGES) == CHANGES_REDO_JOURNAL;
                without_header += !committed && read_file(dir / JOURNAL).size() > 0;
                std::string backup = read_file(dir / "USERS.BAK");
                ASSERT_TRUE(committed || left == users);
                if (!committed)
                    ASSERT_EQ(backup, "an older backup");
                else
                    ASSERT_TRUE(backup == "an older backup" || backup == users);
                before_commit += !committed;
                torn_between += left != users && left != next;
                if (points % 2 == 0) {
                    finished_by_s++;
                    KvResult s = run_kv(dir.path, {"/S"});
                    ASSERT_EQ(s.status, 0) << s.error_stream;
                    ASSERT_TRUE(same_bytes(next, read_file(dir / "USERS.DAT")));
                    ASSERT_TRUE(same_bytes(users, read_file(dir / "USERS.BAK")));
                    ASSERT_EQ(change_list_kind(dir, CHANGES), uint32_t(CHANGES_REDO_JOURNAL));
                } else {
                    undone++;
                    KvResult u = run_kvundo(dir.path, {});
                    ASSERT_EQ(u.status, committed ? 0 : 1) << u.error_stream;
                    ASSERT_TRUE(same_bytes(users, read_file(dir / "USERS.DAT")));
                    ASSERT_TRUE(read_file(dir / "USERS.BAK") == backup);
                    KvResult again = run_kvundo(dir.path, {});
                    if (committed)
                        ASSERT_EQ(again.error_stream, "kvundo: The levels of the last /S run have been put back "
                                                      "already: nothing to do\n");
                    else
                        ASSERT_EQ(again.status, 1) << again.error_stream;
                }
                ASSERT_TRUE(no_temporaries(dir));
            }
        }
        EXPECT_GT(points, 100);
        EXPECT_GT(killed, points / 2);
        EXPECT_GT(before_commit, killed / 2);
        EXPECT_GT(torn_between, 0);
        EXPECT_GT(without_header, 0);
        std::cout << "[ crash sweep, mode " << std::oct << mode << std::dec
                  << (sweep.environment.empty() ? "" : ", late changes") << " ] " << points << " crash points, "
                  << killed << " runs killed, " << before_commit << " before the commit (" << without_header
                  << " with entries but no header), " << torn_between << " with some levels written; "
                  << finished_by_s << " followed by /S, " << undone << " by kvundo\n";
    }
}

TEST(Safety, ClosedStandardStreams)
{
    // Job runners may start kv with 0, 1 or 2 closed: no users file may
    // ever be given one of those descriptors.
    REQUIRE_POSIX_KV();
    std::string users = board_users();
    std::string next = updated(users);
    for (const char *redirect : {"2>&-", "1>&-", "0<&-", "0<&- 1>&- 2>&-"}) {
        SCOPED_TRACE(redirect);
        ScratchDir dir;
        board(dir, users);
        std::string command =
            "cd '" + dir.path + "' && KV_TEST_CLOCK=1 '" KV_BINARY "' /S " + redirect + "; echo $? > status";
        ASSERT_EQ(system(command.c_str()), 0);
        EXPECT_EQ(read_file(dir / "status"), "0\n");
        EXPECT_TRUE(same_bytes(users, read_file(dir / "USERS.BAK")));
        EXPECT_TRUE(same_bytes(next, read_file(dir / "USERS.DAT")));
    }
}

TEST(Safety, FileSizeLimit)
{
    REQUIRE_POSIX_KV();
    ScratchDir dir;
    std::string users = board_users();
    Snapshot before = board(dir, users);
    std::string command = "cd '" + dir.path + "' && (ulimit -f 20; KV_TEST_CLOCK=1 exec '" KV_BINARY
                          "' /S) 2>errors; echo $? > status";
    ASSERT_EQ(system(command.c_str()), 0);
    EXPECT_EQ(read_file(dir / "status"), "1\n");
    EXPECT_TRUE(same_bytes("KV: Error writing file USERS.DAT\n", read_file(dir / "errors")));
    EXPECT_TRUE(nothing_changed(dir, before));
}

TEST(Safety, RealFullDisk)
{
    // A board on a file system too small for the backup copy.
    REQUIRE_ROOT();
    REQUIRE_POSIX_KV();
    ScratchDir dir;
    std::string users = board_users(); // 45,600 bytes on a 64 KiB disk
    if (mount("tmpfs", dir.path.c_str(), "tmpfs", 0, "size=64k,mode=0700") != 0)
        GTEST_SKIP() << "cannot mount a tmpfs here";
    Snapshot before = board(dir, users);
    KvResult r = run_kv(dir.path, {"/S"});
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(same_bytes("KV: Error writing file USERS.DAT\n", r.error_stream));
    EXPECT_TRUE(nothing_changed(dir, before));
    EXPECT_EQ(files_in(dir.path), (std::vector<std::string>{"KV.CFG", "USERS.BAK", RUN_LOCK, "USERS.DAT"}));
    umount(dir.path.c_str());
}

TEST(Safety, RealFullDiskForTheBackupCopy)
{
    // The users file is a link to another file system, and the backup copy
    // goes in the board directory, on a disk too small for it: a full
    // disk, said as one, and nothing changed on either side.
    REQUIRE_ROOT();
    REQUIRE_POSIX_KV();
    ScratchDir dir, elsewhere;
    std::string users = board_users(); // 45,600 bytes; the board's disk has 16 KiB
    if (mount("tmpfs", dir.path.c_str(), "tmpfs", 0, "size=16k,mode=0700") != 0)
        GTEST_SKIP() << "cannot mount a tmpfs here";
    write_file(dir / "KV.CFG", board_config("USERS.DAT", 5, 0, "", BRACKETS));
    write_file(dir / "USERS.BAK", OLD_BACKUP);
    write_file(elsewhere / "USERS.DAT", users);
    ASSERT_EQ(symlink((elsewhere / "USERS.DAT").c_str(), (dir / "USERS.DAT").c_str()), 0);
    ino_t users_inode = inode_of(elsewhere / "USERS.DAT"), backup_inode = inode_of(dir / "USERS.BAK");
    KvResult r = run_kv(dir.path, {"/S"});
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(same_bytes("KV: Error writing file USERS.DAT\n", r.error_stream));
    EXPECT_TRUE(same_bytes(users, read_file(elsewhere / "USERS.DAT")));
    EXPECT_EQ(inode_of(elsewhere / "USERS.DAT"), users_inode);
    EXPECT_TRUE(same_bytes(OLD_BACKUP, read_file(dir / "USERS.BAK")));
    EXPECT_EQ(inode_of(dir / "USERS.BAK"), backup_inode);
    EXPECT_EQ(files_in(dir.path), (std::vector<std::string>{"KV.CFG", "USERS.BAK", RUN_LOCK, "USERS.DAT"}));
    EXPECT_EQ(files_in(elsewhere.path), (std::vector<std::string>{"USERS.DAT"}));
    umount(dir.path.c_str());
}

TEST(Safety, UsersFileKeepsModeOwnerAndGroup)
{
    // The users file is the same file after /S, whoever runs it: root, its
    // owner, or a member of its group who may write it. The backup copy
    // gets its mode and group where the runner can give them.
    REQUIRE_ROOT();
    REQUIRE_POSIX_KV();
    ScratchGroup staff("g");
    ScratchUser owner("o", staff.name), member("m");
    ASSERT_TRUE(staff.made && owner.made && member.made);
    staff.add_member(member);
    std::string users = board_users(), next = updated(users);
    struct Case {
        const char *what;
        bool as_member;
        unsigned file_owner;
    };
    std::vector<Case> cases = {
        {"as root", false, owner.uid},
        {"as the owner, in a supplementary group", true, member.uid},
        {"as a member of the group who is not the owner", true, owner.uid},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        ScratchDir dir;
        Snapshot before = board(dir, users);
        ASSERT_EQ(chown((dir / "USERS.DAT").c_str(), c.file_owner, staff.gid), 0);
        ASSERT_EQ(chmod((dir / "USERS.DAT").c_str(), 0660), 0);
        // Root works only in a directory that no one else can write.
        ASSERT_EQ(chmod(dir.path.c_str(), c.as_member ? 0775 : 0755), 0);
        ASSERT_EQ(chown(dir.path.c_str(), c.as_member ? member.uid : 0, staff.gid), 0);
        ASSERT_EQ(chown((dir / "USERS.BAK").c_str(), c.as_member ? member.uid : 0, staff.gid), 0);
        KvResult r = run_kv(dir.path, {"/S"}, 545736600, c.as_member ? as_user(member) : std::vector<std::string>{});
        EXPECT_EQ(r.status, 0) << r.error_stream;
        EXPECT_TRUE(same_bytes("Updating users file...\nKV ran for 0 seconds.\n", r.error_stream));
        struct stat st;
        ASSERT_EQ(stat((dir / "USERS.DAT").c_str(), &st), 0);
        EXPECT_EQ(st.st_ino, before.users_inode);
        EXPECT_EQ(st.st_mode & 07777, 0660u);
        EXPECT_EQ(st.st_gid, staff.gid);
        EXPECT_EQ(st.st_uid, c.file_owner);
        EXPECT_TRUE(same_bytes(next, read_file(dir / "USERS.DAT")));
        EXPECT_TRUE(same_bytes(users, read_file(dir / "USERS.BAK")));
        ASSERT_EQ(stat((dir / "USERS.BAK").c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, 0660u);
        EXPECT_EQ(st.st_gid, staff.gid);
    }
}

TEST(Safety, UsersFileKeepsAccessList)
{
    // The nodes' account may write the users file through an access list
    // entry; after /S it still may (the file is the same), a user
    // attribute stays too, and the backup is no more open than the users
    // file: the same access list, or none.
    REQUIRE_ROOT();
    REQUIRE_POSIX_KV();
    ScratchUser node("n");
    ASSERT_TRUE(node.made);
    ScratchDir dir;
    std::string users = board_users();
    board(dir, users);
    std::string file = dir / "USERS.DAT";
    if (system(("setfacl -m u:" + node.name + ":rw '" + file + "' 2>/dev/null").c_str()) != 0 ||
        system(("setfattr -n user.board -v node7 '" + file + "' 2>/dev/null").c_str()) != 0)
        GTEST_SKIP() << "no setfacl/setfattr, or no access lists on this file system";
    ino_t inode = inode_of(file);
    KvResult r = run_kv(dir.path, {"/S"});
    ASSERT_EQ(r.status, 0) << r.error_stream;
    EXPECT_EQ(inode_of(file), inode);
    std::string acl = dir / "acl.txt", backup_acl = dir / "backup-acl.txt";
    ASSERT_EQ(system(("getfacl -cp '" + file + "' > '" + acl + "' 2>/dev/null && getfattr -n user.board --only-values '" +
                      file + "' >> '" + acl + "'").c_str()),
              0);
    std::string listed = read_file(acl);
    EXPECT_NE(listed.find("user:" + node.name + ":rw-"), std::string::npos) << listed;
    EXPECT_NE(listed.find("node7"), std::string::npos) << listed;
    ASSERT_EQ(system(("getfacl -cp '" + (dir / "USERS.BAK") + "' > '" + backup_acl + "' 2>/dev/null").c_str()), 0);
    std::string backup_listed = read_file(backup_acl);
    EXPECT_TRUE(backup_listed == listed.substr(0, backup_listed.size()) ||
                backup_listed.find("user:" + node.name) == std::string::npos)
        << backup_listed;
    EXPECT_TRUE(same_bytes(updated(users), read_file(file)));
}

TEST(Safety, SymbolicLinkUsersFile)
{
    // The link stays a link and its target gets the new levels; the
    // backup copy is made beside the link, whether the target is on the
    // same file system or on another (/dev/shm is one of its own here).
    REQUIRE_POSIX_KV();
    std::string users = board_users();
    std::string next = updated(users);
    std::vector<std::pair<std::string, std::string>> targets = {{"same file system", "data/USERS.DAT"}};
    std::unique_ptr<ScratchDir> elsewhere;
    if (access("/dev/shm", W_OK) == 0) {
        elsewhere = std::make_unique<ScratchDir>("/dev/shm");
        targets.push_back({"another file system", *elsewhere / "USERS.DAT"});
    }
    for (const auto &t : targets) {
        SCOPED_TRACE(t.first);
        ScratchDir dir;
        board(dir, "");
        mkdir((dir / "data").c_str(), 0755);
        std::string target = t.second[0] == '/' ? t.second : dir / t.second;
        write_file(target, users);
        unlink((dir / "USERS.DAT").c_str());
        ASSERT_EQ(symlink(target.c_str(), (dir / "USERS.DAT").c_str()), 0);
        KvResult r = run_kv(dir.path, {"/S"});
        EXPECT_EQ(r.status, 0) << r.error_stream;
        struct stat st;
        ASSERT_EQ(lstat((dir / "USERS.DAT").c_str(), &st), 0);
        EXPECT_TRUE(S_ISLNK(st.st_mode));
        EXPECT_TRUE(same_bytes(next, read_file(target)));
        EXPECT_TRUE(same_bytes(users, read_file(dir / "USERS.BAK")));
        EXPECT_TRUE(no_temporaries(dir));
        unlink(target.c_str());
    }
}

TEST(Safety, NamesOfAnUnreleasedDesignAreNeverAdopted)
{
    // Files under the names of a design that replaced the whole users
    // file (USERS.DAT.kv-new, USERS.BAK.kv-new, USERS.BAK.kv-copy), made
    // by hand as it would have left them, links and copies of the users
    // file among them: a first in-place run, stopped on a missing trailer
    // right after its recovery, and the next, complete one, neither adopt
    // nor remove any of them; USERS.BAK stays the old backup until a run's
    // own commit. An old backup that is a directory stops the run.
    REQUIRE_POSIX_KV();
    std::string previous = board_users(), next = updated(previous);
    const std::string STOPPED = "Scanning users file...\nKV: TRAILER.TXT not found!\n";
    const std::string CANT_ACCESS = "KV: Can't access file USERS.DAT\n";
    const char *OLD_NEW = "USERS.BAK.kv-new", *OLD_COPY = "USERS.BAK.kv-copy";
    struct Case {
        const char *what;
        std::string users;                                  // under USERS.DAT
        std::function<void(const ScratchDir &)> leave;      // what was left
        std::string error_stream;
        std::string backup;                                 // USERS.BAK after
        std::vector<std::string> files;                     // beside KV.CFG, USERS.BAK, USERS.DAT
    };
    auto link_to = [](const ScratchDir &d, const char *from, const char *to) {
        ASSERT_EQ(link((d / from).c_str(), (d / to).c_str()), 0);
    };
    std::vector<Case> cases = {
        {"a second name of the users file and half a new file", previous,
         [&](const ScratchDir &d) {
             link_to(d, "USERS.DAT", OLD_NEW);
             write_file(d / TEMPORARY, "half a users file");
         },
         STOPPED, OLD_BACKUP, {OLD_NEW, TEMPORARY}},
        {"a copy of the users file and a new file", previous,
         [&](const ScratchDir &d) {
             write_file(d / OLD_NEW, previous);
             write_file(d / TEMPORARY, next);
         },
         STOPPED, OLD_BACKUP, {OLD_NEW, TEMPORARY}},
        {"half a backup copy", previous,
         [&](const ScratchDir &d) { write_file(d / OLD_COPY, previous.substr(0, 1000)); }, STOPPED, OLD_BACKUP,
         {OLD_COPY}},
        {"a previous users file with a second name", next,
         [&](const ScratchDir &d) {
             write_file(d / TEMPORARY, previous);
             link_to(d, TEMPORARY, OLD_NEW);
         },
         STOPPED, OLD_BACKUP, {OLD_NEW, TEMPORARY}},
        {"a previous users file, the old backup a second name of it", next,
         [&](const ScratchDir &d) {
             write_file(d / TEMPORARY, previous);
             link_to(d, TEMPORARY, OLD_NEW);
             unlink((d / "USERS.BAK").c_str());
             link_to(d, TEMPORARY, "USERS.BAK");
         },
         STOPPED, previous, {OLD_NEW, TEMPORARY}},
        {"a previous users file alone", next, [&](const ScratchDir &d) { write_file(d / OLD_NEW, previous); },
         STOPPED, OLD_BACKUP, {OLD_NEW}},
        {"an old backup that is a second name of the users file", previous,
         [&](const ScratchDir &d) {
             unlink((d / "USERS.BAK").c_str());
             link_to(d, "USERS.DAT", "USERS.BAK");
         },
         STOPPED, previous, {}},
        {"a directory", previous, [&](const ScratchDir &d) { mkdir((d / TEMPORARY).c_str(), 0755); }, STOPPED,
         OLD_BACKUP, {TEMPORARY}},
        {"a symbolic link", previous,
         [&](const ScratchDir &d) { ASSERT_EQ(symlink("USERS.DAT", (d / TEMPORARY).c_str()), 0); }, STOPPED,
         OLD_BACKUP, {TEMPORARY}},
        {"a FIFO", previous, [&](const ScratchDir &d) { ASSERT_EQ(mkfifo((d / TEMPORARY).c_str(), 0644), 0); },
         STOPPED, OLD_BACKUP, {TEMPORARY}},
        {"a symbolic link beside the backup", previous,
         [&](const ScratchDir &d) { ASSERT_EQ(symlink("USERS.DAT", (d / OLD_NEW).c_str()), 0); }, STOPPED,
         OLD_BACKUP, {OLD_NEW}},
        {"an old backup that is a directory", previous,
         [&](const ScratchDir &d) {
             unlink((d / "USERS.BAK").c_str());
             mkdir((d / "USERS.BAK").c_str(), 0755);
         },
         CANT_ACCESS, "", {}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        ScratchDir dir;
        board(dir, c.users, 0, "TRAILER.TXT");
        c.leave(dir);
        KvResult r = run_kv(dir.path, {"/T", "/S"});
        EXPECT_EQ(r.status, 1);
        EXPECT_TRUE(same_bytes(c.error_stream, r.error_stream));
        EXPECT_TRUE(same_bytes(c.users, read_file(dir / "USERS.DAT")));
        EXPECT_TRUE(same_bytes(c.backup, read_file(dir / "USERS.BAK")));
        // A name the run can neither use nor remove stops it before it
        // takes the run lock, so that it leaves nothing behind.
        std::vector<std::string> files = {"KV.CFG", "USERS.BAK", "USERS.DAT"};
        if (c.error_stream == STOPPED) {
            files.push_back(RUN_LOCK);
            files.push_back("TOPTEN.TXT"); // begun before the trailer was missed
        }
        files.insert(files.end(), c.files.begin(), c.files.end());
        std::sort(files.begin(), files.end());
        EXPECT_EQ(files_in(dir.path), files);
        if (c.error_stream != STOPPED)
            continue;
        write_file(dir / "TRAILER.TXT", "");
        KvResult done = run_kv(dir.path, {"/T", "/S"});
        EXPECT_EQ(done.status, 0) << done.error_stream;
        EXPECT_TRUE(same_bytes(updated(c.users), read_file(dir / "USERS.DAT")));
        EXPECT_TRUE(same_bytes(c.users, read_file(dir / "USERS.BAK")));
        EXPECT_TRUE(no_temporaries(dir));
        for (const std::string &name : c.files) {
            struct stat st;
            EXPECT_EQ(lstat((dir / name).c_str(), &st), 0) << name;
        }
    }
}

TEST(Safety, PlantedLeftoversAreNeverAdopted)
{
    // A member of the board's group puts files of his own under the names
    // an interrupted run leaves, in the board directory, which is sticky,
    // so he can replace no file of the board's himself: a users file
    // under an older kv's temporary backup name, or a backup copy with a
    // whole, valid journal for this very users file that would make his
    // copy the backup and write his levels. A /S run that then stops
    // (here on a missing trailer) must have adopted neither, nor the next
    // run: the old backup stays until a run's own commit, and the levels
    // are the rules' own.
    REQUIRE_ROOT();
    REQUIRE_POSIX_KV();
    ScratchGroup board_group("g");
    ScratchUser account("a"), member("m");
    ASSERT_TRUE(board_group.made && account.made && member.made);
    board_group.add_member(member);
    std::string users = board_users();
    auto plant_journal = [&](const ScratchDir &dir) {
        write_file(dir / SNAPSHOT, "the member's backup");
        struct stat users_st, copy_st;
        EXPECT_EQ(stat((dir / "USERS.DAT").c_str(), &users_st), 0);
        EXPECT_EQ(stat((dir / SNAPSHOT).c_str(), &copy_st), 0);
        ChangeListHeader header{CHANGES_REDO_JOURNAL, FileIdentity{users_st.st_dev, users_st.st_ino},
                                FileIdentity{copy_st.st_dev, copy_st.st_ino}, 0, 0};
        std::vector<LevelChange> changes =
            with_name_checks({{0, 15, 255, 0}, {1, 15, 255, 0}}, read_file(dir / "USERS.DAT"));
        std::vector<unsigned char> bytes;
        encode_change_list(header, changes, bytes);
        write_file(dir / JOURNAL, std::string(bytes.begin(), bytes.end()));
        return std::vector<std::string>{SNAPSHOT, JOURNAL};
    };
    auto plant_swap_leftover = [&](const ScratchDir &dir) {
        write_file(dir / "USERS.BAK.kv-new", make_users_file({TestUser{"MEMBER", "HERE", "01-01-87", 255, 9, 0, 1, 1}}));
        return std::vector<std::string>{"USERS.BAK.kv-new"};
    };
    for (const auto &plant : {std::function<std::vector<std::string>(const ScratchDir &)>(plant_swap_leftover),
                              std::function<std::vector<std::string>(const ScratchDir &)>(plant_journal)}) {
        ScratchDir dir;
        board(dir, users, 0, "TRAILER.TXT");
        std::vector<std::string> planted = plant(dir);
        SCOPED_TRACE(planted.back());
        for (const std::string &name : planted) {
            ASSERT_EQ(chown((dir / name).c_str(), member.uid, member.gid), 0);
            ASSERT_EQ(chmod((dir / name).c_str(), 0600), 0);
        }
        give_board_to(dir, account, board_group);
        KvResult stopped = run_kv(dir.path, {"/T", "/S"});
        EXPECT_EQ(stopped.status, 1);
        EXPECT_TRUE(same_bytes(users, read_file(dir / "USERS.DAT")));
        EXPECT_TRUE(same_bytes(OLD_BACKUP, read_file(dir / "USERS.BAK")));
        EXPECT_TRUE(no_temporaries(dir));
        write_file(dir / "TRAILER.TXT", "");
        KvResult done = run_kv(dir.path, {"/T", "/S"});
        EXPECT_EQ(done.status, 0) << done.error_stream;
        EXPECT_TRUE(same_bytes(updated(users), read_file(dir / "USERS.DAT")));
        EXPECT_TRUE(same_bytes(users, read_file(dir / "USERS.BAK")));
    }
}

TEST(Safety, JournalRecovery)
{
    // A journal left by a power cut after its commit, made by hand: every
    // word it lists that holds the old level, the new one or a mix of
    // their bytes gets the new level, a word another program changed since
    // keeps its value, and the backup copy becomes the backup. A journal
    // that is torn, for another users file, writable by others, or whose
    // backup copy is gone is a run that never committed: its names go and
    // the old backup stays.
    REQUIRE_POSIX_KV();
    // From -1 to 15 both bytes of the word change: 0xFFFF to 0x000F.
    std::string users = few_changes(300, -1), next = updated(users);
    std::vector<LevelChange> changes;
    for (int record = 0; record < 300; record += 13)
        changes.push_back(LevelChange{uint32_t(record), -1, 15, 0});
    changes = with_name_checks(changes, users);
    auto level_at = [](std::string &file, int record, uint16_t word) {
        file[size_t(record) * 152 + 119] = char(word & 0xFF);
        file[size_t(record) * 152 + 120] = char(word >> 8);
    };
    // On disk after the cut: record 0 old, 13 new, 26 and 52 torn each
    // way, 39 changed by a node to 77.
    std::string left = users;
    level_at(left, 13, 15);
    level_at(left, 26, 0xFF0F);
    level_at(left, 52, 0x00FF);
    level_at(left, 39, 77);
    std::string finished = next;
    level_at(finished, 39, 77);
    struct Case {
        const char *what;
        std::function<void(const ScratchDir &, std::vector<unsigned char> &)> spoil;
        bool redone;
    };
    std::vector<Case> cases = {
        {"a whole journal", [](const ScratchDir &, std::vector<unsigned char> &) {}, true},
        {"a torn journal", [](const ScratchDir &, std::vector<unsigned char> &b) { b.resize(b.size() - 3); }, false},
        {"a changed byte", [](const ScratchDir &, std::vector<unsigned char> &b) { b[70] ^= 1; }, false},
        {"another users file", [](const ScratchDir &, std::vector<unsigned char> &) {}, false},
        {"a backup copy gone",
         [](const ScratchDir &d, std::vector<unsigned char> &) { unlink((d / SNAPSHOT).c_str()); }, false},
        {"a journal others may write",
         [](const ScratchDir &d, std::vector<unsigned char> &) { chmod((d / JOURNAL).c_str(), 0662); }, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        ScratchDir dir;
        board(dir, left, 0, "TRAILER.TXT");
        write_file(dir / SNAPSHOT, users);
        struct stat users_st, copy_st;
        ASSERT_EQ(stat((dir / "USERS.DAT").c_str(), &users_st), 0);
        ASSERT_EQ(stat((dir / SNAPSHOT).c_str(), &copy_st), 0);
        bool other_file = std::string(c.what) == "another users file";
        ChangeListHeader header{CHANGES_REDO_JOURNAL, FileIdentity{users_st.st_dev, users_st.st_ino + other_file},
                                FileIdentity{copy_st.st_dev, copy_st.st_ino}, 0, 0};
        std::vector<unsigned char> bytes;
        encode_change_list(header, changes, bytes);
        chmod((dir / SNAPSHOT).c_str(), 0600);
        c.spoil(dir, bytes);
        write_file(dir / JOURNAL, std::string(bytes.begin(), bytes.end()));
        if (std::string(c.what) != "a journal others may write")
            chmod((dir / JOURNAL).c_str(), 0600);
        else
            chmod((dir / JOURNAL).c_str(), 0662);
        // The run stops on the missing trailer right after its recovery.
        KvResult r = run_kv(dir.path, {"/T", "/S"});
        EXPECT_EQ(r.status, 1);
        EXPECT_TRUE(same_bytes(c.redone ? finished : left, read_file(dir / "USERS.DAT")));
        EXPECT_TRUE(same_bytes(c.redone ? users : OLD_BACKUP, read_file(dir / "USERS.BAK")));
        EXPECT_TRUE(no_temporaries(dir));
        EXPECT_EQ(file_exists(dir / CHANGES), c.redone);
    }
}

TEST(Safety, OldBackupThatIsASecondNameOfTheUsersFile)
{
    // What an older kv left after a failed run: the backup name is a hard
    // link to the users file. It is an old backup like any other.
    REQUIRE_POSIX_KV();
    ScratchDir dir;
    std::string users = board_users();
    board(dir, users);
    unlink((dir / "USERS.BAK").c_str());
    ASSERT_EQ(link((dir / "USERS.DAT").c_str(), (dir / "USERS.BAK").c_str()), 0);
    ASSERT_EQ(run_kv(dir.path, {"/S"}).status, 0);
    EXPECT_TRUE(same_bytes(users, read_file(dir / "USERS.BAK")));
    EXPECT_TRUE(same_bytes(updated(users), read_file(dir / "USERS.DAT")));
    EXPECT_EQ(files_in(dir.path), (std::vector<std::string>{"KV.CFG", "USERS.BAK", CHANGES, RUN_LOCK, "USERS.DAT"}));
}

TEST(Safety, OldBackupThatIsASymbolicLink)
{
    // The link is replaced by the backup; the file it pointed to is not
    // touched.
    REQUIRE_POSIX_KV();
    ScratchDir dir;
    std::string users = board_users();
    board(dir, users);
    write_file(dir / "ELSEWHERE", "not a backup");
    unlink((dir / "USERS.BAK").c_str());
    ASSERT_EQ(symlink("ELSEWHERE", (dir / "USERS.BAK").c_str()), 0);
    ASSERT_EQ(run_kv(dir.path, {"/S"}).status, 0);
    struct stat st;
    ASSERT_EQ(lstat((dir / "USERS.BAK").c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_TRUE(same_bytes(users, read_file(dir / "USERS.BAK")));
    EXPECT_EQ(read_file(dir / "ELSEWHERE"), "not a backup");
}

TEST(Safety, CommitOrder)
{
    // The order of a /S run, each step durable before the next: the
    // journal's entries, and what follows them, written as the pass goes;
    // the backup copy synced; only then the journal's header, the
    // journal's sync and its directory's (the commit); the journal read
    // back whole through its own descriptor, then read again as the level
    // words are written into the users file's mapped pages; the users file synced; the copy named as
    // the backup, the journal as the change list, and a directory sync.
    REQUIRE_STRACE();
    ScratchDir dir;
    board(dir, board_users());
    std::string log = dir / "calls.log";
    KvResult r = run_kv(dir.path, {"/S"}, 545736600,
                        {"strace", "-f", "-qq", "-o", log, "-e",
                         "trace=fsync,mmap,munmap,rename,renameat,renameat2,unlink,openat,pwrite64,pread64"});
    ASSERT_EQ(r.status, 0) << r.error_stream;
    std::string calls = read_file(log);
    auto descriptor_made = [&](const std::string &name) {
        size_t create = calls.find(name + "\", O_RDWR|O_CREAT|O_EXCL");
        if (create == std::string::npos)
            return std::string("none");
        size_t result = calls.find("= ", create) + 2;
        return calls.substr(result, calls.find('\n', create) - result);
    };
    std::string copy = descriptor_made(SNAPSHOT), journal = descriptor_made(JOURNAL);
    // The entries' bytes, from the list the journal became.
    size_t list_size = read_file(dir / CHANGES).size();
    ASSERT_GT(list_size, size_t(change_list_size(1)));
    std::string entries = std::to_string(list_size - 56), tail_at = std::to_string(list_size - 8);
    std::string entries_read = ", " + entries + ", 48) = " + entries;
    std::string header_write = "pwrite64(" + journal + ", \"KVLEVELS";
    std::string words = "PROT_READ|PROT_WRITE, MAP_SHARED"; // the users file's own pages
    std::vector<std::string> steps = {
        SNAPSHOT + std::string("\", O_RDWR|O_CREAT|O_EXCL"),
        JOURNAL + std::string("\", O_RDWR|O_CREAT|O_EXCL"),
        "pwrite64(" + copy + ",", // the pass's copy, whole
        "pwrite64(" + journal + ", ",
        ", " + std::to_string(list_size - 48) + ", 48) = ", // the entries and the tail, no header
        "fsync(" + copy + ")",
        header_write,
        ", 48, 0) = 48",
        "fsync(" + journal + ")",
        "O_DIRECTORY",
        "fsync(",
        "pread64(" + journal + ", \"KVLEVELS", // read back whole for its checksum and order
        "pread64(" + journal + ", ",
        entries_read,
        "pread64(" + journal + ", ",
        ", 8, " + tail_at + ") = 8",
        "pread64(" + journal + ", ",        // read again for the words
        entries_read,
        words,
        "munmap(",
        "fsync(",
        "\"USERS.BAK.kv-snapshot\", ",
        "\"USERS.BAK\")",
        "\"USERS.BAK.kv-journal\", ",
        "\"USERS.BAK.kv-changes\")",
        "O_DIRECTORY",
        "fsync(",
    };
    size_t from = 0;
    for (const std::string &step : steps) {
        size_t found = calls.find(step, from);
        ASSERT_NE(found, std::string::npos) << "no " << step << " after offset " << from << " in\n" << calls;
        from = found + step.size();
    }
    // Nothing comes earlier than the order says: the header after the
    // copy's sync, the first word after the journal's directory sync.
    size_t copy_synced = calls.find("fsync(" + copy + ")");
    size_t committed = calls.find("fsync(", calls.find("O_DIRECTORY", calls.find("fsync(" + journal + ")")));
    EXPECT_GT(calls.find(header_write), copy_synced);
    EXPECT_GT(calls.find(words), committed);
    EXPECT_EQ(calls.find("pwrite64(" + journal + ", ", calls.find(header_write) + 1), std::string::npos)
        << "no write of the journal after its header";
    // Nothing is unlinked in a run that commits.
    EXPECT_EQ(calls.find("unlink("), std::string::npos) << calls;
}

TEST(Safety, ReportsNeverOverwriteTheUsersFile)
{
    // A report named as the users file, its backup or one of the files
    // /S keeps beside the backup is refused, by name as well as by what
    // the name leads to, with a backup there or none yet.
    struct Case {
        const char *what;
        std::vector<std::string> args;
        std::string list_name;
        std::string top_name;
        bool backup_there;
        std::string error_stream;
    };
    const std::string LIST_REFUSED = "Updating users file and generating users list...\nKV: Can't create users-list file ";
    std::vector<Case> cases = {
        {"users list named as the users file", {"/U"}, "USERS.DAT", "TOPTEN.TXT", true,
         "Generating users list...\nKV: Can't create users-list file USERS.DATKV ran for 0 seconds.\n"},
        {"same, with /S", {"/S", "/U"}, "USERS.DAT", "TOPTEN.TXT", true, LIST_REFUSED + "USERS.DATKV ran for 0 seconds.\n"},
        {"users list named as the backup, with /S", {"/S", "/U"}, "./USERS.BAK", "TOPTEN.TXT", true,
         LIST_REFUSED + "./USERS.BAKKV ran for 0 seconds.\n"},
        {"users list named as the backup, none yet", {"/S", "/U"}, "USERS.BAK", "TOPTEN.TXT", false,
         LIST_REFUSED + "USERS.BAKKV ran for 0 seconds.\n"},
        {"users list named as an older kv's new users file", {"/S", "/U"}, TEMPORARY, "TOPTEN.TXT", true,
         LIST_REFUSED + "USERS.DAT.kv-newKV ran for 0 seconds.\n"},
        {"users list named as the backup copy", {"/S", "/U"}, SNAPSHOT, "TOPTEN.TXT", false,
         LIST_REFUSED + SNAPSHOT + "KV ran for 0 seconds.\n"},
        {"users list named as the journal", {"/S", "/U"}, JOURNAL, "TOPTEN.TXT", true,
         LIST_REFUSED + JOURNAL + "KV ran for 0 seconds.\n"},
        {"users list named as the change list", {"/S", "/U"}, CHANGES, "TOPTEN.TXT", true,
         LIST_REFUSED + CHANGES + "KV ran for 0 seconds.\n"},
        {"users list named as the run lock", {"/S", "/U"}, RUN_LOCK, "TOPTEN.TXT", false,
         LIST_REFUSED + RUN_LOCK + "KV ran for 0 seconds.\n"},
        {"top uploader file named as the users file", {"/T"}, "USERS.LST", "./USERS.DAT", true,
         "Scanning users file...\nKV: Can't create top uploader file ./USERS.DATKV ran for 0 seconds.\n"},
        {"top uploader file named as the old backup", {"/T"}, "USERS.LST", "USERS.BAK", true,
         "Scanning users file...\nKV: Can't create top uploader file USERS.BAKKV ran for 0 seconds.\n"},
        {"top uploader file named as the backup, none yet, with /S", {"/T", "/S"}, "USERS.LST", "USERS.BAK", false,
         "Scanning users file...\nKV: Can't create top uploader file USERS.BAKUpdating users file...\n"
         "KV ran for 0 seconds.\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        ScratchDir dir;
        std::string users = board_users();
        write_file(dir / "KV.CFG", dos("USERS.DAT\n" + c.list_name + "\n10 90\n-1\n5 0 " + c.top_name + "\n"));
        write_file(dir / "USERS.DAT", users);
        if (c.backup_there)
            write_file(dir / "USERS.BAK", users);
        KvResult r = run_kv(dir.path, c.args);
        EXPECT_EQ(r.status, 2);
        EXPECT_TRUE(same_bytes(c.error_stream, r.error_stream));
        EXPECT_TRUE(users_file_untouched(dir, users)); // no bracket: /S keeps every level
        if (c.backup_there || c.args.size() > 1) {
            EXPECT_TRUE(same_bytes(users, read_file(dir / "USERS.BAK")));
        }
    }
}

TEST(Safety, SecondRunWhileSecurityLevelsRun)
{
    // Run A holds the run lock while its first read is held up: a second
    // /S is refused and changes nothing; /T and /U read the users file as
    // a node would, and complete.
    struct Case {
        std::vector<std::string> args;
        int status;
        std::string error_stream;
    };
    std::vector<Case> cases = {
        {{"/S"}, 1, "KV: Can't access file USERS.DAT\n"},
        {{"/T"}, 0, "Scanning users file...\nKV ran for 0 seconds.\n"},
        {{"/U"}, 0, "Generating users list...\nKV ran for 0 seconds.\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.args[0]);
        ScratchDir dir;
        std::string users = board_users();
        board(dir, users);
        KvProcess a = start_kv(dir.path, {"/S"}, 545736600, {}, {HOLD});
        ASSERT_TRUE(wait_for_error_text(a, "Updating users file...\n"));
        KvResult b = run_kv(dir.path, c.args);
        EXPECT_EQ(b.status, c.status);
        EXPECT_TRUE(same_bytes(c.error_stream, b.error_stream));
        EXPECT_EQ(file_exists(dir / "TOPTEN.TXT"), c.args[0] == "/T");
        EXPECT_EQ(file_exists(dir / "USERS.LST"), c.args[0] == "/U");
        write_file(dir / "GO", "");
        KvResult done = finish_kv(a);
        EXPECT_EQ(done.status, 0);
        EXPECT_TRUE(same_bytes(users, read_file(dir / "USERS.BAK")));
        EXPECT_TRUE(same_bytes(updated(users), read_file(dir / "USERS.DAT")));
    }
}

TEST(Safety, KvcheckLeavesARunningRunAlone)
{
    // kvcheck run while /S holds its run lock says kv would stop now; it
    // only looks at the lock, and the run commits.
    REQUIRE_POSIX_KV();
    ScratchDir dir;
    std::string users = board_users();
    board(dir, users);
    KvProcess a = start_kv(dir.path, {"/S"}, 545736600, {}, {HOLD});
    ASSERT_TRUE(wait_for_error_text(a, "Updating users file...\n"));
    KvResult check = run_kvcheck(dir.path, {"--dry-run", "-q"});
    EXPECT_EQ(check.status, 1);
    EXPECT_NE(check.error_stream.find("\"KV: Can't access file USERS.DAT\""), std::string::npos) << check.error_stream;
    write_file(dir / "GO", "");
    KvResult done = finish_kv(a);
    EXPECT_EQ(done.status, 0) << done.error_stream;
    EXPECT_TRUE(same_bytes(updated(users), read_file(dir / "USERS.DAT")));
}

TEST(Safety, SecurityLevelsWaitForNoReader)
{
    // A /T run is reading the users file: a /S run goes on and commits,
    // and the reader completes.
    ScratchDir dir;
    std::string users = board_users();
    board(dir, users);
    write_file(dir / "USERS.BAK", "the previous backup");
    KvProcess a = start_kv(dir.path, {"/T"}, 545736600, {}, {HOLD});
    ASSERT_TRUE(wait_for_error_text(a, "Scanning users file...\n"));
    KvResult b = run_kv(dir.path, {"/S"});
    EXPECT_EQ(b.status, 0);
    EXPECT_TRUE(same_bytes("Updating users file...\nKV ran for 0 seconds.\n", b.error_stream));
    write_file(dir / "GO", "");
    EXPECT_EQ(finish_kv(a).status, 0);
    EXPECT_TRUE(same_bytes(updated(users), read_file(dir / "USERS.DAT")));
    EXPECT_TRUE(same_bytes(users, read_file(dir / "USERS.BAK")));
}

TEST(Safety, OldBackupHeldByAnotherProgram)
{
    // Another program has the old backup open and locked: on POSIX the
    // backup copy is renamed over it all the same, and that program keeps
    // the file it opened.
    REQUIRE_POSIX_KV();
    ScratchDir dir;
    std::string users = board_users();
    board(dir, users);
    write_file(dir / "USERS.BAK", "the previous backup");
    int fd = open((dir / "USERS.BAK").c_str(), O_RDONLY);
    ASSERT_TRUE(read_lock(fd));
    KvResult r = run_kv(dir.path, {"/S"});
    char kept[19] = {};
    EXPECT_EQ(pread(fd, kept, sizeof kept, 0), 19);
    close(fd);
    EXPECT_EQ(r.status, 0) << r.error_stream;
    EXPECT_EQ(std::string(kept, sizeof kept), "the previous backup");
    EXPECT_TRUE(same_bytes(users, read_file(dir / "USERS.BAK")));
    EXPECT_TRUE(same_bytes(updated(users), read_file(dir / "USERS.DAT")));
}

TEST(Safety, ErrorStreamWithoutReader)
{
    // A nightly job whose log reader is gone: the run must not die halfway.
    REQUIRE_POSIX_KV();
    ScratchDir dir;
    std::string users = board_users();
    board(dir, users);
    std::string command = "cd '" + dir.path + "' && (sleep 0.3; KV_TEST_CLOCK=1 '" KV_BINARY "' /S; echo $? > status) 2>&1 | true";
    ASSERT_EQ(system(command.c_str()), 0);
    EXPECT_EQ(read_file(dir / "status"), "0\n");
    EXPECT_TRUE(same_bytes(users, read_file(dir / "USERS.BAK")));
    EXPECT_TRUE(same_bytes(updated(users), read_file(dir / "USERS.DAT")));
}

TEST(Safety, OtherProgramsAreKeptOut)
{
    // While a /S run holds the users file, other programs on POSIX may
    // still open it, read it and write it under their record locks; the
    // run lock keeps a second /S out, and the run commits. (On Windows
    // the users file is shared for reading only; Wine's tools tell too
    // little about sharing modes for a test to look.)
    ScratchDir dir;
    std::string users = board_users();
    board(dir, users);
    KvProcess a = start_kv(dir.path, {"/S"}, 545736600, {}, {HOLD});
    ASSERT_TRUE(wait_for_error_text(a, "Updating users file...\n"));
    const char *wrapper = getenv("KV_EXE_WRAPPER");
    if (!wrapper || !*wrapper) {
        int fd = open((dir / "USERS.DAT").c_str(), O_RDWR);
        ASSERT_GE(fd, 0);
        struct flock lock = {};
        lock.l_type = F_WRLCK;
        lock.l_whence = SEEK_SET;
        lock.l_start = off_t(152) * 7;
        lock.l_len = 152;
        EXPECT_EQ(fcntl(fd, F_SETLK, &lock), 0);
        close(fd);
        int run_lock = open((dir / RUN_LOCK).c_str(), O_RDWR);
        ASSERT_GE(run_lock, 0);
        EXPECT_FALSE(read_lock(run_lock));
        close(run_lock);
    }
    write_file(dir / "GO", "");
    KvResult done = finish_kv(a);
    EXPECT_EQ(done.status, 0) << done.error_stream;
    EXPECT_TRUE(same_bytes(updated(users), read_file(dir / "USERS.DAT")));
}

TEST(Safety, UsersFileOpenedByAnotherProgram)
{
    // A node that keeps the users file open before and through the run,
    // and writes a record's name while the run is held up: /S commits,
    // and the users file has both the node's bytes and the new levels.
    REQUIRE_POSIX_KV();
    ScratchDir dir;
    std::string users = board_users();
    board(dir, users);
    int node = open((dir / "USERS.DAT").c_str(), O_RDWR);
    ASSERT_GE(node, 0);
    KvProcess a = start_kv(dir.path, {"/S"}, 545736600, {}, {HOLD});
    ASSERT_TRUE(wait_for_error_text(a, "Updating users file...\n"));
    ASSERT_EQ(pwrite(node, "NODE", 4, off_t(152) * 3), 4);
    write_file(dir / "GO", "");
    KvResult done = finish_kv(a);
    close(node);
    EXPECT_EQ(done.status, 0) << done.error_stream;
    std::string expected = updated(users);
    expected.replace(size_t(152) * 3, 4, "NODE");
    EXPECT_TRUE(same_bytes(expected, read_file(dir / "USERS.DAT")));
    EXPECT_TRUE(same_bytes(users, read_file(dir / "USERS.BAK"))); // the copy made before the node's write
}

TEST(Safety, ReadOnlyUsersFileIsRefused)
{
    // A users file its owner may only read is a sysop's "do not change":
    // /S is refused with nothing changed, and kvcheck says why.
    REQUIRE_ROOT();
    REQUIRE_POSIX_KV();
    ScratchUser sysop("r");
    ASSERT_TRUE(sysop.made);
    ScratchDir dir;
    std::string users = board_users();
    Snapshot before = board(dir, users);
    for (const char *name : {"", "USERS.DAT", "USERS.BAK", "KV.CFG"})
        ASSERT_EQ(chown((dir / name).c_str(), sysop.uid, sysop.gid), 0);
    ASSERT_EQ(chmod((dir / "USERS.DAT").c_str(), 0444), 0);
    KvResult r = run_kv(dir.path, {"/S"}, 545736600, as_user(sysop));
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(same_bytes("KV: Can't access file USERS.DAT\n", r.error_stream));
    EXPECT_TRUE(nothing_changed(dir, before));
    EXPECT_FALSE(file_exists(dir / RUN_LOCK));
    KvResult check = run_kvcheck(dir.path, {"-q"}); // as the board's owner, as kv
    EXPECT_EQ(check.status, 1);
    EXPECT_NE(check.error_stream.find("cannot write USERS.DAT"), std::string::npos) << check.error_stream;
}

TEST(Safety, DirectorySyncsAreChecked)
{
    // The journal's directory that cannot be synced stops the run with
    // nothing changed. After the level words, the last sync's failure is
    // said and the run fails, with the levels and the backup in place.
    REQUIRE_POSIX_KV(); // Windows has no directory to sync
    std::string users = board_users(), next = updated(users);
    ScratchDir before_commit;
    Snapshot before = board(before_commit, users);
    KvResult r = run_kv(before_commit.path, {"/S"}, 545736600, {}, {"KV_TEST_FAIL=dirsync:1"});
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(same_bytes("Updating users file...\nKV: Error writing file USERS.DAT\n", r.error_stream));
    EXPECT_TRUE(nothing_changed(before_commit, before));

    ScratchDir after_commit;
    board(after_commit, users);
    r = run_kv(after_commit.path, {"/S"}, 545736600, {}, {"KV_TEST_FAIL=dirsync:2"});
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(same_bytes("Updating users file...\nKV: Error writing file USERS.DAT\n", r.error_stream));
    EXPECT_TRUE(same_bytes(next, read_file(after_commit / "USERS.DAT")));
    EXPECT_TRUE(same_bytes(users, read_file(after_commit / "USERS.BAK")));
    EXPECT_TRUE(no_temporaries(after_commit));
}

TEST(Safety, UsersFileReplacedBetweenOpenAndLock)
{
    // Another program renames a new file over USERS.DAT after kv opened
    // the old one (while kv waits for its run lock): kv refuses rather
    // than change a file that no longer has the name.
    REQUIRE_STRACE();
    ScratchDir dir;
    std::string users = board_users();
    board(dir, users);
    KvProcess a = start_kv(dir.path, {"/S"}, 545736600,
                           {"strace", "-f", "-qq", "-o", "/dev/null", "-P", dir / RUN_LOCK, "-P", RUN_LOCK, "-e",
                            "trace=fcntl", "-e", "inject=fcntl:delay_enter=300000:when=1"});
    usleep(150000);
    write_file(dir / "OTHER", "a file put there meanwhile");
    ASSERT_EQ(rename((dir / "OTHER").c_str(), (dir / "USERS.DAT").c_str()), 0);
    KvResult r = finish_kv(a);
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(same_bytes("KV: Can't access file USERS.DAT\n", r.error_stream));
    EXPECT_EQ(read_file(dir / "USERS.DAT"), "a file put there meanwhile");
    EXPECT_EQ(read_file(dir / "USERS.BAK"), OLD_BACKUP);
    EXPECT_TRUE(no_temporaries(dir));
}

TEST(Safety, StoppedRunRemovesOnlyItsOwnTemporary)
{
    // Something else under the backup copy's name by the time the run
    // stops is not the run's to remove.
    REQUIRE_POSIX_KV();
    ScratchDir dir;
    board(dir, board_users());
    KvProcess a = start_kv(dir.path, {"/S"}, 545736600, {}, {HOLD});
    ASSERT_TRUE(wait_for_error_text(a, "Updating users file...\n"));
    write_file(dir / "OTHER", "not this run's");
    ASSERT_EQ(rename((dir / "OTHER").c_str(), (dir / SNAPSHOT).c_str()), 0);
    kill(a.pid, SIGTERM);
    write_file(dir / "GO", "");
    KvResult r = finish_kv(a);
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(same_bytes("Updating users file...\nKV: Interrupted\n", r.error_stream));
    EXPECT_EQ(read_file(dir / SNAPSHOT), "not this run's");
    EXPECT_FALSE(file_exists(dir / JOURNAL));
}

TEST(Safety, UsersFileThatIsAFifo)
{
    // Refused at once, never waited on.
    REQUIRE_POSIX_KV();
    struct Case {
        std::vector<std::string> args;
        const char *error_stream;
    };
    for (const Case &c : std::vector<Case>{{{"/U"}, "KV: Can't find file USERS.DAT\n"},
                                           {{"/S"}, "KV: Can't access file USERS.DAT\n"}}) {
        SCOPED_TRACE(c.args[0]);
        ScratchDir dir;
        board(dir, "");
        unlink((dir / "USERS.DAT").c_str());
        ASSERT_EQ(mkfifo((dir / "USERS.DAT").c_str(), 0644), 0);
        KvResult r = run_kv(dir.path, c.args);
        EXPECT_EQ(r.status, 1);
        EXPECT_TRUE(same_bytes(c.error_stream, r.error_stream));
        EXPECT_EQ(read_file(dir / "USERS.BAK"), OLD_BACKUP);
    }
}

TEST(Safety, ReadErrorsOfTheConfigurationAndCloseErrorsOfAReport)
{
    // A configuration that cannot be read, on its first or a later read,
    // stops the run with nothing changed; a report whose close() fails is
    // an incomplete report (status 2).
    REQUIRE_STRACE();
    check_injected_faults(LONG_CONFIGURATION_AND_A_USERS_LIST, {
        {"first read of the configuration", "KV.CFG", "read", "error=EIO:when=1", 1, "KV: Error reading file KV.CFG\n"},
        {"later read of the configuration", "KV.CFG", "read", "error=EIO:when=2", 1, "KV: Error reading file KV.CFG\n"},
        // Every close of the list fails, its looks by name (O_PATH) among them.
        {"close of the users list", "USERS.LST.kvtest.kv-part", "close", "error=EIO:when=1+", 2,
         "Updating users file and generating users list...\nKV: Error writing file USERS.LST\nKV ran for 0 "
         "seconds.\n"},
    });
}

namespace {

// The board as a recorded run changed it: each file by inode, with what
// it holds now and what a power cut would leave of it (its bytes at its
// last sync, and any few of the writes since), and the names now, as of
// the last directory sync, and the name changes since, which a power cut
// keeps as a prefix.
struct RecordedWrite {
    std::string inode;
    size_t offset;
    std::string bytes;
};
struct RecordedFile {
    std::string now, durable;
};
struct RecordedBoard {
    std::map<std::string, RecordedFile> files;
    std::map<std::string, std::string> names, durable_names;
    std::vector<std::string> name_changes;       // log lines since the last directory sync
    std::vector<RecordedWrite> unsynced;         // writes since their file's last sync
    // Level words written since their file's last sync that cross a
    // 512-byte sector: inode and offset.
    std::vector<std::pair<std::string, long>> torn_candidates;
};

std::string base_name(const std::string &name)
{
    size_t slash = name.rfind('/');
    return slash == std::string::npos ? name : name.substr(slash + 1);
}

void put_at(std::string &file, size_t offset, const std::string &bytes)
{
    if (file.size() < offset + bytes.size())
        file.resize(offset + bytes.size(), '\0');
    file.replace(offset, bytes.size(), bytes);
}

std::string unhex(const std::string &hex)
{
    std::string bytes;
    for (size_t i = 0; i + 1 < hex.size(); i += 2)
        bytes += char(std::stoi(hex.substr(i, 2), nullptr, 16));
    return bytes;
}

// Applies a create, rename or unlink line of the log to `names`.
void change_name(std::map<std::string, std::string> &names, const std::string &line)
{
    std::istringstream in(line);
    std::string op, a, b;
    in >> op >> a >> b;
    if (op == "create") {
        names[base_name(b)] = a;
    } else if (op == "rename") {
        names[base_name(b)] = names[base_name(a)];
        names.erase(base_name(a));
    } else if (op == "unlink") {
        names.erase(base_name(a));
    }
}

// One line of the log (see record_file_change_for_tests).
void replay(RecordedBoard &board, const std::string &line)
{
    std::istringstream in(line);
    std::string op, a, b;
    in >> op >> a;
    if (op == "create") {
        board.files[a] = RecordedFile{};
    } else if (op == "write") {
        long offset = 0;
        in >> offset >> b;
        std::string bytes = unhex(b);
        put_at(board.files[a].now, size_t(offset), bytes);
        board.unsynced.push_back(RecordedWrite{a, size_t(offset), bytes});
        if (bytes.size() == 2 && offset % 512 == 511)
            board.torn_candidates.push_back({a, offset});
    } else if (op == "sync") {
        board.files[a].durable = board.files[a].now;
        auto &torn = board.torn_candidates;
        torn.erase(std::remove_if(torn.begin(), torn.end(), [&](const auto &t) { return t.first == a; }), torn.end());
        auto &writes = board.unsynced;
        writes.erase(std::remove_if(writes.begin(), writes.end(), [&](const RecordedWrite &w) { return w.inode == a; }),
                     writes.end());
    } else if (op == "dirsync") {
        board.durable_names = board.names;
        board.name_changes.clear();
    }
    if (op == "create" || op == "rename" || op == "unlink") {
        change_name(board.names, line);
        board.name_changes.push_back(line);
    }
}

// One state a power cut can leave: the first `renames` name changes since
// the last directory sync, the unsynced writes of `writes` (indexes into
// the board's), and, with `torn` 1 or 2, one byte (the low or the high) of
// each level word written since across a sector; with `torn_head`, the
// first half alone of a journal's header written since.
struct CutState {
    size_t renames;
    std::vector<size_t> writes;
    int torn;
    bool torn_head = false;
};

// A write of a change list's header: at its start, its magic first.
bool writes_a_header(const RecordedWrite &write)
{
    return write.offset == 0 && write.bytes.compare(0, 8, "KVLEVELS") == 0;
}

// Writes what a power cut leaves of `board` into `dir`, each users file,
// backup and copy of mode `mode`. A journal's identities of the recorded
// files are mapped to the files made here.
void leave_after_power_cut(const RecordedBoard &board, const CutState &cut, const ScratchDir &dir, mode_t mode = 0644)
{
    std::map<std::string, std::string> names = board.durable_names;
    for (size_t i = 0; i < cut.renames; i++)
        change_name(names, board.name_changes[i]);
    std::map<std::string, FileIdentity> made;
    for (const auto &entry : names) {
        std::string bytes = board.files.at(entry.second).durable;
        for (size_t w : cut.writes)
            if (board.unsynced[w].inode == entry.second)
                put_at(bytes, board.unsynced[w].offset, board.unsynced[w].bytes);
        for (const auto &word : board.torn_candidates)
            if (cut.torn && word.first == entry.second)
                put_at(bytes, size_t(word.second + cut.torn - 1),
                       board.files.at(entry.second).now.substr(word.second + cut.torn - 1, 1));
        for (const RecordedWrite &write : board.unsynced)
            if (cut.torn_head && write.inode == entry.second && writes_a_header(write))
                put_at(bytes, 0, write.bytes.substr(0, write.bytes.size() / 2));
        // A second name of a file is a hard link of the first.
        bool linked = false;
        for (const auto &other : names)
            if (other.first < entry.first && other.second == entry.second) {
                ASSERT_EQ(link((dir / other.first).c_str(), (dir / entry.first).c_str()), 0);
                linked = true;
                break;
            }
        if (!linked)
            write_file(dir / entry.first, bytes);
        if (entry.first.find("USERS.BAK.kv-") == std::string::npos || entry.first == SNAPSHOT)
            chmod((dir / entry.first).c_str(), mode);
        else
            chmod((dir / entry.first).c_str(), 0600);
        struct stat st;
        ASSERT_EQ(stat((dir / entry.first).c_str(), &st), 0);
        made[entry.second] = FileIdentity{uint64_t(st.st_dev), uint64_t(st.st_ino)};
    }
    for (const char *name : {JOURNAL, CHANGES}) {
        ChangeListHeader header{};
        std::vector<LevelChange> changes;
        if (!decode_list_file(dir / name, header, changes))
            continue;
        for (FileIdentity *identity : {&header.users, &header.snapshot}) {
            auto found = made.find(std::to_string(identity->index));
            if (found != made.end())
                *identity = found->second;
        }
        std::vector<unsigned char> bytes;
        encode_change_list(header, changes, bytes);
        write_file(dir / name, std::string(bytes.begin(), bytes.end()));
    }
}

// Every subset of at most three of the `count` unsynced writes.
std::vector<std::vector<size_t>> few_of(size_t count)
{
    std::vector<std::vector<size_t>> subsets = {{}};
    for (size_t a = 0; a < count; a++) {
        subsets.push_back({a});
        for (size_t b = a + 1; b < count; b++) {
            subsets.push_back({a, b});
            for (size_t c = b + 1; c < count; c++)
                subsets.push_back({a, b, c});
        }
    }
    return subsets;
}

// True when `left` differs from `before` only in level words, each of
// which holds the old level, the new one or a mix of their bytes.
::testing::AssertionResult levels_old_new_or_torn(const std::string &before, const std::string &after,
                                                  const std::string &left)
{
    if (left.size() != before.size())
        return ::testing::AssertionFailure() << "the users file has " << left.size() << " bytes";
    for (size_t at = 0; at + 152 <= left.size(); at += 152)
        for (size_t i = 0; i < 152; i++) {
            char now = left[at + i];
            bool level_byte = i == 119 || i == 120;
            if (now != before[at + i] && !(level_byte && now == after[at + i]))
                return ::testing::AssertionFailure() << "record " << at / 152 << " byte " << i;
        }
    return ::testing::AssertionSuccess();
}

// The files `names` of `dir` as a recorded run starts from them.
RecordedBoard recorded_board(const ScratchDir &dir, std::initializer_list<const char *> names)
{
    RecordedBoard start;
    for (const char *name : names) {
        std::string inode = std::to_string(inode_of(dir / name));
        start.files[inode] = RecordedFile{read_file(dir / name), read_file(dir / name)};
        start.names[name] = start.durable_names[name] = inode;
    }
    return start;
}

// What a power cut left, a state at a time.
struct PowerCuts {
    size_t changes = 0;          // lines of the log
    int states = 0, committed = 0, torn = 0, partly_renamed = 0, some_writes = 0;
    int torn_heads = 0;          // a journal's header half written
    int without_header = 0;      // a journal with bytes but not whole: entries without their header
};

// Replays the log of a run on `start` a change at a time; after each
// prefix, leaves what a power cut would in a scratch directory: each
// prefix of the name changes since the last directory sync, with each
// subset of up to three of the writes since their file's last sync, or
// with a level word torn each way where one can be; and hands it to
// `check`, which tells whether the run had committed. Stops at the first
// state that fails.
PowerCuts each_power_cut(const RecordedBoard &start, const std::string &log,
                         const std::function<bool(const ScratchDir &)> &check, mode_t mode = 0644)
{
    std::vector<std::string> lines;
    std::istringstream text(read_file(log));
    for (std::string line; std::getline(text, line);)
        lines.push_back(line);
    PowerCuts cuts;
    cuts.changes = lines.size();
    RecordedBoard board_now = start;
    for (size_t prefix = 0; prefix <= lines.size(); prefix++) {
        if (prefix > 0)
            replay(board_now, lines[prefix - 1]);
        std::vector<CutState> states;
        for (size_t renames = 0; renames <= board_now.name_changes.size(); renames++) {
            for (const std::vector<size_t> &writes : few_of(board_now.unsynced.size()))
                states.push_back(CutState{renames, writes, 0});
            for (int torn = 1; torn <= (board_now.torn_candidates.empty() ? 0 : 2); torn++)
                states.push_back(CutState{renames, {}, torn});
            if (std::any_of(board_now.unsynced.begin(), board_now.unsynced.end(), writes_a_header))
                states.push_back(CutState{renames, {}, 0, true});
        }
        for (const CutState &cut : states) {
            SCOPED_TRACE("after " + std::to_string(prefix) + " changes, " + std::to_string(cut.renames) +
                         " name changes since the directory's sync, " + std::to_string(cut.writes.size()) +
                         " unsynced writes" + (cut.torn ? ", a word torn" : "") +
                         (cut.torn_head ? ", a journal's header torn" : ""));
            ScratchDir dir;
            leave_after_power_cut(board_now, cut, dir, mode);
            cuts.torn_heads += cut.torn_head;
            cuts.without_header += !read_file(dir / JOURNAL).empty() && change_list_kind(dir, JOURNAL) == 0;
            cuts.states++;
            cuts.committed += check(dir);
            cuts.torn += cut.torn > 0;
            cuts.partly_renamed += cut.renames > 0 && cut.renames < board_now.name_changes.size();
            cuts.some_writes += !cut.writes.empty();
            if (::testing::Test::HasFailure())
                return cuts;
        }
    }
    return cuts;
}

// The replay met more than `changes` changes, more than `committed`
// states after the commit and a torn word; the figures, for the log.
void expect_cuts_on_every_side(const PowerCuts &cuts, const char *what, size_t changes, int committed)
{
    EXPECT_GT(cuts.changes, changes);
    EXPECT_GT(cuts.committed, committed);
    EXPECT_GT(cuts.torn, 0);
    std::cout << "[ " << what << " ] " << cuts.changes << " changes logged, " << cuts.states << " states, "
              << cuts.committed << " after the commit, " << cuts.torn << " with a torn word, " << cuts.partly_renamed
              << " with some of the names changed since the directory's sync, " << cuts.some_writes
              << " with some unsynced writes, " << cuts.without_header << " with a journal not whole, "
              << cuts.torn_heads << " with its header torn\n";
}

} // namespace

TEST(Safety, PowerCutAfterEveryRecordedChange)
{
    // The platform layer logs every change of a clean /S run; after each
    // prefix of the log, a power cut keeps what was synced (file bytes at
    // their last sync, names at their directory's last sync), any prefix
    // of the renames since and any few of the writes since, and may tear
    // a level word that crosses a sector; with a users file of 0644 and
    // of 0660. Each state left holds whole records with old, new or torn
    // levels and the old backup or the copy. By turns the next /S makes
    // the board as if the cut night had completed (its backup and list
    // kept by the quiet night after it), or kvundo makes it as before the
    // night, and the next kvundo finds nothing left to put back.
    // A third run hands every third change over after the pass, drops the
    // others and notes them again, so that the journal's late merge is
    // cut too.
    REQUIRE_POSIX_KV();
    std::vector<TestUser> people;
    for (int i = 0; i < 130; i++) // record 43's level word crosses a sector
        people.push_back(TestUser{"USER " + std::to_string(i), "SOMEWHERE", "01-01-87",
                                  i % 13 == 0 || i == 43 ? -1 : 15, 0, 0, i, i}); // -1 to 15: both bytes change
    std::string users = make_users_file(people), next = updated(users);
    const std::string OLDER = "an older backup";
    struct Variant {
        mode_t mode;
        std::string late;        // KV_TEST_LATE_CHANGES, or none
    };
    for (const Variant &variant : {Variant{0644, ""}, Variant{0660, ""}, Variant{0644, "3:drop"}}) {
        mode_t mode = variant.mode;
        SCOPED_TRACE("mode " + std::to_string(mode) + (variant.late.empty() ? "" : ", late changes"));
        ScratchDir recorded;
        board(recorded, users);
        write_file(recorded / "USERS.BAK", OLDER);
        RecordedBoard start = recorded_board(recorded, {"KV.CFG", "USERS.DAT", "USERS.BAK"});
        std::string log = recorded / "changes.log";
        std::vector<std::string> environment = {"KV_TEST_RECORD=" + log};
        if (!variant.late.empty())
            environment.push_back("KV_TEST_LATE_CHANGES=" + variant.late);
        ASSERT_EQ(run_kv(recorded.path, {"/S"}, 545736600, {}, environment).status, 0);
        ASSERT_TRUE(same_bytes(next, read_file(recorded / "USERS.DAT")));
        int state = 0;
        PowerCuts cuts = each_power_cut(
            start, log,
            [&](const ScratchDir &dir) {
                std::string left = read_file(dir / "USERS.DAT"), backup = read_file(dir / "USERS.BAK");
                EXPECT_TRUE(levels_old_new_or_torn(users, next, left));
                EXPECT_TRUE(backup == OLDER || backup == users);
                std::string journal = read_file(dir / JOURNAL);
                std::vector<unsigned char> bytes(journal.begin(), journal.end());
                ChangeListHeader header{};
                std::vector<LevelChange> changes;
                bool committed = decode_change_list(bytes, header, changes) ||
                                 change_list_kind(dir, CHANGES) == CHANGES_REDO_JOURNAL;
                EXPECT_TRUE(committed || backup == OLDER);
                EXPECT_TRUE(committed || same_bytes(users, left)); // no word before the commit
                if (state++ % 2 == 0) {
                    KvResult r = run_kv(dir.path, {"/S"});
                    EXPECT_EQ(r.status, 0) << r.error_stream;
                    EXPECT_TRUE(same_bytes(next, read_file(dir / "USERS.DAT")));
                    // Either the cut night completes and the quiet night after
                    // it keeps its backup and list, or the next night is the
                    // first to commit.
                    EXPECT_TRUE(same_bytes(users, read_file(dir / "USERS.BAK")));
                    EXPECT_EQ(change_list_kind(dir, CHANGES), uint32_t(CHANGES_REDO_JOURNAL));
                } else {
                    KvResult u = run_kvundo(dir.path, {});
                    EXPECT_EQ(u.status, committed ? 0 : 1) << u.error_stream;
                    EXPECT_TRUE(same_bytes(users, read_file(dir / "USERS.DAT")));
                    EXPECT_EQ(read_file(dir / "USERS.BAK"), backup);
                    KvResult again = run_kvundo(dir.path, {});
                    if (committed) {
                        EXPECT_EQ(again.error_stream, "kvundo: The levels of the last /S run have been put back "
                                                      "already: nothing to do\n");
                    }
                }
                EXPECT_TRUE(no_temporaries(dir));
                return committed;
            },
            mode);
        expect_cuts_on_every_side(cuts,
                                  !variant.late.empty() ? "power cuts, late changes"
                                  : mode == 0644        ? "power cuts, 0644"
                                                        : "power cuts, 0660",
                                  15, 5);
        EXPECT_GT(cuts.partly_renamed, 0);
        EXPECT_GT(cuts.some_writes, 0);
        EXPECT_GT(cuts.without_header, 0);
        EXPECT_GT(cuts.torn_heads, 0);
    }
}

namespace {

const std::string NIGHT_BACKUP = "the backup of the night before";

// A board after a night whose /S changed the levels of eleven records
// (-1 to 15: both bytes of each word; record 43's crosses a sector) and a
// day after it: record 13's level moved by hand to 77, records 5 and 26
// called again. The users file as the day left it; in `undone`, what an
// undo makes of it.
// The records whose level the night changes: in three lock spans of
// records, so that a kill can fall between two spans' words; record 43's
// level word crosses a sector.
bool changed_by_the_night(int record)
{
    return (record % 13 == 0 && record < 130) || record == 43 || record == 600 || record == 1050;
}

std::string night_and_day(const ScratchDir &dir, std::string &undone, mode_t mode = 0644)
{
    const int RECORDS = 1100;
    std::vector<TestUser> people;
    for (int i = 0; i < RECORDS; i++)
        people.push_back(TestUser{"USER " + std::to_string(i), "SOMEWHERE", "01-01-87", changed_by_the_night(i) ? -1 : 15,
                                  0, 0, i, i});
    std::string users = make_users_file(people);
    write_file(dir / "KV.CFG", board_config("USERS.DAT", 5, 0, "TRAILER.TXT", BRACKETS));
    write_file(dir / "TRAILER.TXT", "A note from the sysop\r\n");
    write_file(dir / "USERS.DAT", users);
    EXPECT_EQ(chmod((dir / "USERS.DAT").c_str(), mode), 0);
    write_file(dir / "USERS.BAK", NIGHT_BACKUP);
    EXPECT_EQ(run_kv(dir.path, {"/S"}).status, 0);
    std::string day = read_file(dir / "USERS.DAT");
    day[13 * 152 + 119] = 77;
    day[13 * 152 + 120] = 0;
    day[5 * 152 + 121]++;
    day[26 * 152 + 121]++;
    write_file(dir / "USERS.DAT", day); // the same inode: write_file truncates and writes
    undone = day;
    for (int i = 0; i < RECORDS; i++)
        if (changed_by_the_night(i) && i != 13)
            undone.replace(size_t(i) * 152 + 119, 2, "\xFF\xFF");
    return day;
}

} // namespace

TEST(Safety, UndoKilledAtEverySystemCall)
{
    // Each system call of a clean kvundo in turn, with a users file of
    // 0644 and of 0660: a kill there. After it
    // every record holds the level of the day or the undone one, nothing
    // else has changed, and USERS.BAK is as it was. Then, by turns, the
    // next kvundo completes the undo, or the next /S (stopped by a missing
    // trailer just after its recovery) completes an undo whose journal was
    // committed and leaves the levels alone otherwise.
    REQUIRE_STRACE();
    ScratchDir clean;
    std::string undone;
    std::string day = night_and_day(clean, undone);
    std::string log = clean / "calls.log";
    KvResult first = run_kvundo(clean.path, {}, {"strace", "-f", "-qq", "-o", log});
    ASSERT_EQ(first.status, 0) << first.error_stream;
    ASSERT_TRUE(same_bytes(undone, read_file(clean / "USERS.DAT")));
    EXPECT_EQ(first.error_stream, "kvundo: 12 of 13 levels put back\n"
                                  "kvundo: Levels kept: 1 changed since the /S run, 0 in records locked past the wait\n");
    for (mode_t mode : {mode_t(0644), mode_t(0660)}) {
        int points = 0, killed = 0, committed_states = 0, partly = 0;
        for (const auto &call : system_calls(log)) {
            for (int when = 1; when <= call.second; when++, points++) {
                SCOPED_TRACE(call.first + " #" + std::to_string(when) + ", mode " + std::to_string(mode));
                ScratchDir dir;
                std::string undone_here;
                ASSERT_EQ(night_and_day(dir, undone_here, mode), day);
                std::string backup = read_file(dir / "USERS.BAK");
                std::string inject = call.first + ":signal=SIGKILL:when=" + std::to_string(when);
                KvResult r = run_kvundo(dir.path, {},
                                        {"strace", "-f", "-qq", "-o", "/dev/null", "-e", "trace=" + call.first, "-e",
                                         "inject=" + inject});
                killed += r.status == 128 + 9;
                std::string left = read_file(dir / "USERS.DAT");
                ASSERT_TRUE(every_record_old_or_new(day, undone, left));
                ASSERT_TRUE(read_file(dir / "USERS.BAK") == backup);
                bool committed = change_list_kind(dir, JOURNAL) == CHANGES_UNDO_JOURNAL ||
                                 change_list_kind(dir, CHANGES) == CHANGES_UNDO_JOURNAL;
                ASSERT_TRUE(committed || same_bytes(day, left));
                committed_states += committed;
                partly += left != day && left != undone;
                if (points % 2 == 1) {
                    unlink((dir / "TRAILER.TXT").c_str());
                    KvResult s = run_kv(dir.path, {"/T", "/S"});
                    ASSERT_EQ(s.status, 1) << s.error_stream;
                    ASSERT_TRUE(same_bytes(committed ? undone : day, read_file(dir / "USERS.DAT")));
                    ASSERT_FALSE(file_exists(dir / JOURNAL));
                }
                bool pending = change_list_kind(dir, JOURNAL) == CHANGES_UNDO_JOURNAL;
                KvResult next = run_kvundo(dir.path, {});
                ASSERT_EQ(next.status, 0) << next.error_stream;
                ASSERT_TRUE(!pending || next.error_stream == "kvundo: An interrupted kvundo has been completed: the "
                                                             "levels of the last /S run are put back\n")
                    << next.error_stream;
                ASSERT_TRUE(same_bytes(undone, read_file(dir / "USERS.DAT")));
                ASSERT_EQ(change_list_kind(dir, CHANGES), uint32_t(CHANGES_UNDO_JOURNAL));
                ASSERT_TRUE(no_temporaries(dir));
            }
        }
        EXPECT_GT(points, 50);
        EXPECT_GT(killed, points / 2);
        EXPECT_GT(committed_states, 0);
        EXPECT_GT(partly, 0);
        std::cout << "[ undo crash sweep, mode " << std::oct << mode << std::dec << " ] " << points << " crash points, " << killed << " runs killed, "
                  << committed_states << " after the commit, " << partly << " with some levels put back\n";
    }
}

TEST(Safety, UndoPowerCutAfterEveryRecordedChange)
{
    // The changes of a clean kvundo, logged; after each prefix a power cut
    // keeps what was synced and may tear a level word across a sector.
    // Each state holds the day's levels, the undone ones or torn words
    // between them, and USERS.BAK as it was. By turns the next /S
    // completes a committed undo (and touches nothing otherwise) or not;
    // then kvundo leaves exactly what the clean run did.
    REQUIRE_POSIX_KV();
    ScratchDir recorded;
    std::string undone;
    std::string day = night_and_day(recorded, undone);
    std::string night_backup = read_file(recorded / "USERS.BAK");
    RecordedBoard start =
        recorded_board(recorded, {"KV.CFG", "TRAILER.TXT", "USERS.DAT", "USERS.BAK", CHANGES, RUN_LOCK});
    std::string log = recorded / "changes.log";
    ASSERT_EQ(run_kvundo(recorded.path, {}, {}, {"KV_TEST_RECORD=" + log}).status, 0);
    ASSERT_TRUE(same_bytes(undone, read_file(recorded / "USERS.DAT")));
    int state = 0;
    PowerCuts cuts = each_power_cut(start, log, [&](const ScratchDir &dir) {
        std::string left = read_file(dir / "USERS.DAT");
        EXPECT_TRUE(levels_old_new_or_torn(day, undone, left));
        EXPECT_TRUE(read_file(dir / "USERS.BAK") == night_backup);
        bool committed =
            change_list_kind(dir, JOURNAL) == CHANGES_UNDO_JOURNAL || change_list_kind(dir, CHANGES) == CHANGES_UNDO_JOURNAL;
        EXPECT_TRUE(committed || same_bytes(day, left)); // no word before the commit
        if (state++ % 2 == 1) {
            // /S, stopped by a missing trailer right after its recovery.
            unlink((dir / "TRAILER.TXT").c_str());
            EXPECT_EQ(run_kv(dir.path, {"/T", "/S"}).status, 1);
            EXPECT_TRUE(same_bytes(committed ? undone : day, read_file(dir / "USERS.DAT")));
        }
        KvResult r = run_kvundo(dir.path, {});
        EXPECT_EQ(r.status, 0) << r.error_stream;
        EXPECT_TRUE(same_bytes(undone, read_file(dir / "USERS.DAT")));
        EXPECT_EQ(change_list_kind(dir, CHANGES), uint32_t(CHANGES_UNDO_JOURNAL));
        EXPECT_TRUE(no_temporaries(dir));
        return committed;
    });
    expect_cuts_on_every_side(cuts, "undo power cuts", 8, 3);
}

TEST(Safety, UndoOfAnInterruptedNightPowerCutAfterEveryRecordedChange)
{
    // A /S killed at its first finishing rename leaves a whole journal and
    // its copy; the changes of the kvundo that puts that night back are
    // logged, and after each prefix a power cut keeps what was synced, any
    // prefix of the renames since the directory's sync, any three or fewer
    // unsynced writes, or a torn word. Each state holds the night's
    // levels, the ones before or torn words between, and the old backup.
    // By turns kvundo, or a /S stopped right after its recovery and then
    // kvundo, leaves the levels before the night, a spent list, and the
    // next kvundo finds nothing left to put back.
    REQUIRE_STRACE();
    std::vector<TestUser> people;
    for (int i = 0; i < 130; i++) // record 43's level word crosses a sector
        people.push_back(TestUser{"USER " + std::to_string(i), "SOMEWHERE", "01-01-87",
                                  i % 13 == 0 || i == 43 ? -1 : 15, 0, 0, i, i});
    std::string users = make_users_file(people), next = updated(users);
    const std::string OLDER = "an older backup";
    ScratchDir recorded;
    board(recorded, users, 0, "TRAILER.TXT");
    write_file(recorded / "TRAILER.TXT", "");
    write_file(recorded / "USERS.BAK", OLDER);
    KvResult killed = run_kv(recorded.path, {"/S"}, 545736600,
                             {"strace", "-f", "-qq", "-o", "/dev/null", "-e", "trace=rename,renameat,renameat2", "-e",
                              "inject=rename,renameat,renameat2:signal=SIGKILL:when=1"});
    ASSERT_EQ(killed.status, 128 + 9) << killed.error_stream;
    ASSERT_TRUE(same_bytes(next, read_file(recorded / "USERS.DAT")));
    RecordedBoard start = recorded_board(
        recorded, {"KV.CFG", "TRAILER.TXT", "USERS.DAT", "USERS.BAK", JOURNAL, SNAPSHOT, RUN_LOCK});
    std::string log = recorded / "changes.log";
    KvResult undo = run_kvundo(recorded.path, {}, {}, {"KV_TEST_RECORD=" + log});
    ASSERT_EQ(undo.status, 0) << undo.error_stream;
    ASSERT_TRUE(same_bytes(users, read_file(recorded / "USERS.DAT")));
    int state = 0;
    PowerCuts cuts = each_power_cut(start, log, [&](const ScratchDir &dir) {
        std::string left = read_file(dir / "USERS.DAT");
        EXPECT_TRUE(levels_old_new_or_torn(next, users, left));
        EXPECT_EQ(read_file(dir / "USERS.BAK"), OLDER);
        bool committed =
            change_list_kind(dir, JOURNAL) == CHANGES_UNDO_JOURNAL || change_list_kind(dir, CHANGES) == CHANGES_UNDO_JOURNAL;
        EXPECT_TRUE(committed || same_bytes(next, left)); // no word before the commit
        if (state++ % 2 == 1) {
            unlink((dir / "TRAILER.TXT").c_str());
            EXPECT_EQ(run_kv(dir.path, {"/T", "/S"}).status, 1);
            // A committed undo completed, or the night redone and named.
            EXPECT_TRUE(same_bytes(committed ? users : next, read_file(dir / "USERS.DAT")));
            EXPECT_FALSE(file_exists(dir / JOURNAL));
        }
        KvResult r = run_kvundo(dir.path, {});
        EXPECT_EQ(r.status, 0) << r.error_stream;
        EXPECT_TRUE(same_bytes(users, read_file(dir / "USERS.DAT")));
        EXPECT_EQ(change_list_kind(dir, CHANGES), uint32_t(CHANGES_UNDO_JOURNAL));
        EXPECT_TRUE(no_temporaries(dir));
        KvResult again = run_kvundo(dir.path, {});
        EXPECT_EQ(again.error_stream, "kvundo: The levels of the last /S run have been put back already: nothing "
                                      "to do\n");
        return committed;
    });
    expect_cuts_on_every_side(cuts, "undo of an interrupted night, power cuts", 8, 3);
}
