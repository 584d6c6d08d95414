// /S never loses the users file: faults at chosen points, a kill at every
// system call, stop signals, a second run at the same time, closed
// standard streams, size limits, links, and reports named like the users
// file. After each, the users file holds the previous or the new bytes.
#include "support.h"

#include <algorithm>
#include <functional>
#include <fcntl.h>
#include <iostream>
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
const char *TEMPORARY = "USERS.DAT.kv-new";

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
    for (const char *name : {TEMPORARY, "USERS.BAK.kv-new", "USERS.BAK.kv-copy"})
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

// Names and counts of the system calls of a clean run, in trace order.
std::vector<std::pair<std::string, int>> system_calls(const std::string &log)
{
    std::vector<std::pair<std::string, int>> counts;
    std::istringstream lines(read_file(log));
    for (std::string line; std::getline(lines, line);) {
        // "PID  name(arguments) = result", the PID padded to a width
        size_t name = line.find_first_not_of(' ', line.find(' '));
        size_t paren = line.find('(', name);
        if (name == std::string::npos || paren == std::string::npos || line.compare(name, 3, "---") == 0 ||
            line.compare(name, 3, "+++") == 0)
            continue;
        std::string call = line.substr(name, paren - name);
        auto known = std::find_if(counts.begin(), counts.end(), [&](const auto &c) { return c.first == call; });
        if (known == counts.end())
            counts.push_back({call, 1});
        else
            known->second++;
    }
    return counts;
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
        if (c.status == 1)
            EXPECT_TRUE(nothing_changed(dir, before));
        else
            EXPECT_TRUE(same_bytes(users, read_file(dir / "USERS.BAK")));
    }
}

} // namespace

// KV_TEST_FAIL makes the nth read or write of the users file or the new
// users file, the creation of the new users file, or its sync fail.
TEST(Safety, FaultsLeaveTheUsersFileUntouched)
{
    struct Case {
        const char *what;
        int top_level;
        const char *fail;
        const char *error_stream;
    };
    std::vector<Case> cases = {
        {"full disk, first write", 0, "write:1", "Updating users file...\nKV: Error writing file USERS.DAT\n"},
        {"full disk, middle write", 0, "write:2", "Updating users file...\nKV: Error writing file USERS.DAT\n"},
        {"full disk, last write", 0, "write:3", "Updating users file...\nKV: Error writing file USERS.DAT\n"},
        {"full disk for good", 0, "write:1+", "Updating users file...\nKV: Error writing file USERS.DAT\n"},
        {"full disk when made durable", 0, "sync:1",
         "Updating users file...\nKV: Error writing file USERS.DAT\n"},
        {"I/O error reading in the scan", 60, "read:2",
         "Scanning users file...\nKV: Error reading file USERS.BAK\n"},
        {"I/O error reading in the update", 60, "read:6",
         "Scanning users file...\nUpdating users file...\nKV: Error reading file USERS.BAK\n"},
        {"new users file cannot be created", 0, "create:1", "KV: Error creating file USERS.DAT\n"},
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

TEST(Safety, InjectedSystemCallFaults)
{
    REQUIRE_STRACE();
    check_injected_faults(ONE_READ_OF_THE_CONFIGURATION, {
        {"ENOSPC on the middle write", TEMPORARY, "write", "error=ENOSPC:when=2", 1,
         "Updating users file and generating users list...\nKV: Error writing file USERS.DAT\n"},
        {"EIO on a read of the users file", "USERS.DAT", "read", "error=EIO:when=2", 1,
         "Updating users file and generating users list...\nKV: Error reading file USERS.BAK\n"},
        {"EIO on the sync", TEMPORARY, "fsync", "error=EIO:when=1", 1,
         "Updating users file and generating users list...\nKV: Error writing file USERS.DAT\n"},
        {"the commit's swap of names fails", TEMPORARY, "renameat2", "error=EIO:when=1", 1,
         "Updating users file and generating users list...\nKV: Error writing file USERS.DAT\n"},
        {"SIGTERM in the update pass", TEMPORARY, "write", "signal=SIGTERM:when=2", 1,
         "Updating users file and generating users list...\nKV: Interrupted\n"},
        {"SIGQUIT in the update pass", TEMPORARY, "write", "signal=SIGQUIT:when=2", 1,
         "Updating users file and generating users list...\nKV: Interrupted\n"},
        {"SIGHUP in the update pass", TEMPORARY, "write", "signal=SIGHUP:when=2", 1,
         "Updating users file and generating users list...\nKV: Interrupted\n"},
        {"the directory sync after the temporary backup name fails", ".", "fsync", "error=EIO:when=1", 1,
         "KV: Can't access file USERS.DAT\n"},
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
        {{"/S", "/U"}, "USERS.LST", "close",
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
    // Each system call of a clean /T /S /U run in turn: a kill right there,
    // then the next night's /S. The users file holds the previous or the
    // new bytes at every point, and the next run finishes the job.
    REQUIRE_STRACE();
    ScratchDir clean;
    std::string users = board_users(130); // two chunks
    std::string trailer = "A note from the sysop\r\n";
    std::string next = updated(users, 60);
    board(clean, users, 60, "TRAILER.TXT");
    write_file(clean / "TRAILER.TXT", trailer);
    std::string log = clean / "calls.log";
    ASSERT_EQ(run_kv(clean.path, {"/T", "/S", "/U"}, 545736600, {"strace", "-f", "-qq", "-o", log}).status, 0);
    ASSERT_TRUE(same_bytes(next, read_file(clean / "USERS.DAT")));
    int points = 0, killed = 0, before_commit = 0;
    for (const auto &call : system_calls(log)) {
        for (int when = 1; when <= call.second; when++, points++) {
            SCOPED_TRACE(call.first + " #" + std::to_string(when));
            ScratchDir dir;
            board(dir, users, 60, "TRAILER.TXT");
            write_file(dir / "TRAILER.TXT", trailer);
            write_file(dir / "USERS.BAK", "an older backup");
            std::string inject = call.first + ":signal=SIGKILL:when=" + std::to_string(when);
            KvResult r = run_kv(dir.path, {"/T", "/S", "/U"}, 545736600,
                                {"strace", "-f", "-qq", "-o", "/dev/null", "-e", "trace=" + call.first, "-e",
                                 "inject=" + inject});
            killed += r.status == 128 + 9;
            std::string left = read_file(dir / "USERS.DAT");
            ASSERT_TRUE(left == users || left == next) << same_bytes(users, left);
            // Killed before the commit: the old backup is the old backup.
            if (left == users) {
                ASSERT_EQ(read_file(dir / "USERS.BAK"), "an older backup");
            }
            before_commit += left == users;
            ASSERT_EQ(run_kv(dir.path, {"/S"}).status, 0);
            ASSERT_TRUE(same_bytes(next, read_file(dir / "USERS.DAT")));
            std::string backup = read_file(dir / "USERS.BAK");
            ASSERT_TRUE(backup == users || backup == next) << same_bytes(users, backup);
            ASSERT_FALSE(file_exists(dir / TEMPORARY));
        }
    }
    EXPECT_GT(points, 100);
    EXPECT_GT(killed, points / 2);
    EXPECT_GT(before_commit, killed / 2);
    std::cout << "[ crash sweep ] " << points << " crash points, " << killed << " runs killed, " << before_commit
              << " before the commit\n";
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
    EXPECT_TRUE(same_bytes("Updating users file...\nKV: Error writing file USERS.DAT\n", read_file(dir / "errors")));
    EXPECT_TRUE(nothing_changed(dir, before));
}

TEST(Safety, RealFullDisk)
{
    // A board on a file system too small for a second copy of the users file.
    REQUIRE_ROOT();
    REQUIRE_POSIX_KV();
    ScratchDir dir;
    std::string users = board_users(); // 45,600 bytes on a 64 KiB disk
    if (mount("tmpfs", dir.path.c_str(), "tmpfs", 0, "size=64k,mode=0700") != 0)
        GTEST_SKIP() << "cannot mount a tmpfs here";
    Snapshot before = board(dir, users);
    KvResult r = run_kv(dir.path, {"/S"});
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(same_bytes("Updating users file...\nKV: Error writing file USERS.DAT\n", r.error_stream));
    EXPECT_TRUE(nothing_changed(dir, before));
    EXPECT_EQ(files_in(dir.path), (std::vector<std::string>{"KV.CFG", "USERS.BAK", "USERS.DAT"}));
    umount(dir.path.c_str());
}

TEST(Safety, RealFullDiskForTheBackupCopy)
{
    // The users file is a link to another file system, so its temporary
    // backup name is a copy in the board directory, on a disk too small for
    // it: a full disk, said as one, and nothing changed on either side.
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
    EXPECT_EQ(files_in(dir.path), (std::vector<std::string>{"KV.CFG", "USERS.BAK", "USERS.DAT"}));
    EXPECT_EQ(files_in(elsewhere.path), (std::vector<std::string>{"USERS.DAT"}));
    umount(dir.path.c_str());
}

TEST(Safety, NewUsersFileKeepsModeOwnerAndGroup)
{
    // Root's run gives the new file the nodes' owner and group; a run by
    // the group's member, who owns the file and whose supplementary group
    // it is, keeps that group; a member who cannot give the new file the
    // owner stops with nothing changed.
    REQUIRE_ROOT();
    REQUIRE_POSIX_KV();
    ScratchGroup staff("g");
    ScratchUser owner("o", staff.name), member("m");
    ASSERT_TRUE(staff.made && owner.made && member.made);
    staff.add_member(member);
    std::string users = board_users();
    struct Case {
        const char *what;
        bool as_member;
        unsigned file_owner;
        int status;
        std::string error_stream;
    };
    std::vector<Case> cases = {
        {"as root", false, owner.uid, 0, "Updating users file...\nKV ran for 0 seconds.\n"},
        {"as the owner, in a supplementary group", true, member.uid, 0,
         "Updating users file...\nKV ran for 0 seconds.\n"},
        {"as a member who is not the owner", true, owner.uid, 1,
         "KV: Programs that do not lock USERS.DAT are not kept out: it belongs to another account\n"
         "KV: Can't give the new USERS.DAT the owner, group and rights of the old one\n"},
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
        EXPECT_EQ(r.status, c.status);
        EXPECT_TRUE(same_bytes(c.error_stream, r.error_stream));
        struct stat st;
        ASSERT_EQ(stat((dir / "USERS.DAT").c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, 0660u);
        EXPECT_EQ(st.st_gid, staff.gid);
        EXPECT_EQ(st.st_uid, c.file_owner);
        if (c.status == 0)
            EXPECT_TRUE(same_bytes(users, read_file(dir / "USERS.BAK")));
        else
            EXPECT_TRUE(nothing_changed(dir, before));
    }
}

TEST(Safety, NewUsersFileKeepsAccessList)
{
    // The nodes' account may write the users file through an access list
    // entry; after /S it still may, and a user attribute stays too.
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
    KvResult r = run_kv(dir.path, {"/S"});
    ASSERT_EQ(r.status, 0) << r.error_stream;
    std::string acl = dir / "acl.txt";
    ASSERT_EQ(system(("getfacl -cp '" + file + "' > '" + acl + "' 2>/dev/null && getfattr -n user.board --only-values '" +
                      file + "' >> '" + acl + "'").c_str()),
              0);
    std::string listed = read_file(acl);
    EXPECT_NE(listed.find("user:" + node.name + ":rw-"), std::string::npos) << listed;
    EXPECT_NE(listed.find("node7"), std::string::npos) << listed;
    EXPECT_TRUE(same_bytes(updated(users), read_file(file)));
}

TEST(Safety, SymbolicLinkUsersFile)
{
    // The link stays a link and its target gets the new records; the
    // backup is a second name of the target on its file system, and a
    // copy on another (/dev/shm is a file system of its own here).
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
        EXPECT_FALSE(file_exists(target + ".kv-new"));
        unlink(target.c_str());
    }
}

TEST(Safety, CopiedBackupWhereThereAreNoHardLinks)
{
    ScratchDir dir;
    std::string users = board_users();
    board(dir, users);
    KvResult r = run_kv(dir.path, {"/S"}, 545736600, {}, {"KV_TEST_FAIL=link:1"});
    EXPECT_EQ(r.status, 0);
    EXPECT_TRUE(same_bytes(users, read_file(dir / "USERS.BAK")));
    EXPECT_TRUE(same_bytes(updated(users), read_file(dir / "USERS.DAT")));
    EXPECT_EQ(files_in(dir.path), (std::vector<std::string>{"KV.CFG", "USERS.BAK", "USERS.DAT"}));
}

TEST(Safety, LeftoversOfAnInterruptedRun)
{
    // What a power cut or a SIGKILL at each step leaves, then a run that
    // stops on a missing trailer right after it has tidied up: leftovers
    // of a run that stopped before its commit go, the previous file of an
    // interrupted commit becomes the backup, and anything that is not a
    // regular file is left alone with nothing changed.
    REQUIRE_POSIX_KV();
    std::string previous = board_users(), next = updated(previous);
    const std::string STOPPED = "Scanning users file...\nKV: TRAILER.TXT not found!\n";
    const std::string CANT_ACCESS = "KV: Can't access file USERS.DAT\n";
    const std::string CANT_CREATE = "KV: Error creating file USERS.DAT\n";
    struct Case {
        const char *what;
        std::string users;                                  // under USERS.DAT
        std::function<void(const ScratchDir &)> leave;      // what the stop left
        std::string error_stream;
        std::string backup;                                 // USERS.BAK after
        std::vector<std::string> files;                     // beside KV.CFG, USERS.BAK, USERS.DAT
    };
    auto link_to = [](const ScratchDir &d, const char *from, const char *to) {
        ASSERT_EQ(link((d / from).c_str(), (d / to).c_str()), 0);
    };
    std::vector<Case> cases = {
        {"before the commit", previous,
         [&](const ScratchDir &d) {
             link_to(d, "USERS.DAT", "USERS.BAK.kv-new");
             write_file(d / TEMPORARY, "half a users file");
         },
         STOPPED, OLD_BACKUP, {}},
        {"before the commit, a copied backup", previous,
         [&](const ScratchDir &d) {
             write_file(d / "USERS.BAK.kv-new", previous);
             write_file(d / TEMPORARY, next);
         },
         STOPPED, OLD_BACKUP, {}},
        {"while a backup copy was written", previous,
         [&](const ScratchDir &d) { write_file(d / "USERS.BAK.kv-copy", previous.substr(0, 1000)); }, STOPPED,
         OLD_BACKUP, {}},
        {"right after the swap", next,
         [&](const ScratchDir &d) {
             write_file(d / TEMPORARY, previous);
             link_to(d, TEMPORARY, "USERS.BAK.kv-new");
         },
         STOPPED, previous, {}},
        {"right after the swap, a copied backup", next,
         [&](const ScratchDir &d) {
             write_file(d / TEMPORARY, previous);
             write_file(d / "USERS.BAK.kv-new", previous);
         },
         STOPPED, previous, {}},
        {"right after the swap, the old backup a second name of the previous file", next,
         [&](const ScratchDir &d) {
             write_file(d / TEMPORARY, previous);
             link_to(d, TEMPORARY, "USERS.BAK.kv-new");
             unlink((d / "USERS.BAK").c_str());
             link_to(d, TEMPORARY, "USERS.BAK");
         },
         STOPPED, previous, {}},
        {"before the backup name was given", next,
         [&](const ScratchDir &d) { write_file(d / "USERS.BAK.kv-new", previous); }, STOPPED, previous, {}},
        {"an old backup that is a second name of the users file", previous,
         [&](const ScratchDir &d) {
             unlink((d / "USERS.BAK").c_str());
             link_to(d, "USERS.DAT", "USERS.BAK");
         },
         STOPPED, previous, {}},
        {"a directory under the temporary name", previous,
         [&](const ScratchDir &d) { mkdir((d / TEMPORARY).c_str(), 0755); }, CANT_CREATE, OLD_BACKUP, {TEMPORARY}},
        {"a symbolic link under the temporary name", previous,
         [&](const ScratchDir &d) { ASSERT_EQ(symlink("USERS.DAT", (d / TEMPORARY).c_str()), 0); }, CANT_CREATE,
         OLD_BACKUP, {TEMPORARY}},
        {"a FIFO under the temporary name", previous,
         [&](const ScratchDir &d) { ASSERT_EQ(mkfifo((d / TEMPORARY).c_str(), 0644), 0); }, CANT_CREATE, OLD_BACKUP,
         {TEMPORARY}},
        {"a symbolic link under the temporary backup name", previous,
         [&](const ScratchDir &d) { ASSERT_EQ(symlink("USERS.DAT", (d / "USERS.BAK.kv-new").c_str()), 0); },
         CANT_ACCESS, OLD_BACKUP, {"USERS.BAK.kv-new"}},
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
        std::vector<std::string> files = {"KV.CFG", "USERS.BAK", "USERS.DAT"};
        if (c.error_stream == STOPPED)
            files.push_back("TOPTEN.TXT"); // begun before the trailer was missed
        files.insert(files.end(), c.files.begin(), c.files.end());
        std::sort(files.begin(), files.end());
        EXPECT_EQ(files_in(dir.path), files);
    }
}

TEST(Safety, LeftoverPlantedByAnotherUserIsNotTheBackup)
{
    // A member of the board's group puts a users file of his own under the
    // temporary backup name in the board directory, which is sticky, so he
    // can replace no file of the board's himself; a /S run that then stops
    // (here on a missing trailer; he could open the users file) must not
    // have made his file the backup, nor the next run.
    REQUIRE_ROOT();
    REQUIRE_POSIX_KV();
    ScratchGroup board_group("g");
    ScratchUser account("a"), member("m");
    ASSERT_TRUE(board_group.made && account.made && member.made);
    board_group.add_member(member);
    ScratchDir dir;
    std::string users = board_users();
    board(dir, users, 0, "TRAILER.TXT");
    std::string planted = make_users_file({TestUser{"MEMBER", "HERE", "01-01-87", 255, 9, 0, 1, 1}});
    write_file(dir / "USERS.BAK.kv-new", planted);
    ASSERT_EQ(chown((dir / "USERS.BAK.kv-new").c_str(), member.uid, member.gid), 0);
    for (const char *name : {"KV.CFG", "USERS.DAT", "USERS.BAK"})
        ASSERT_EQ(chown((dir / name).c_str(), account.uid, board_group.gid), 0);
    ASSERT_EQ(chown(dir.path.c_str(), account.uid, board_group.gid), 0);
    ASSERT_EQ(chmod(dir.path.c_str(), 03775), 0);
    KvResult stopped = run_kv(dir.path, {"/T", "/S"});
    EXPECT_EQ(stopped.status, 1);
    EXPECT_TRUE(same_bytes(OLD_BACKUP, read_file(dir / "USERS.BAK")));
    write_file(dir / "TRAILER.TXT", "");
    KvResult done = run_kv(dir.path, {"/T", "/S"});
    EXPECT_EQ(done.status, 0) << done.error_stream;
    EXPECT_TRUE(same_bytes(users, read_file(dir / "USERS.BAK")));
    EXPECT_FALSE(file_exists(dir / "USERS.BAK.kv-new"));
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
    EXPECT_EQ(files_in(dir.path), (std::vector<std::string>{"KV.CFG", "USERS.BAK", "USERS.DAT"}));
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
    // temporary backup name and a directory sync; the new file written and
    // synced; the swap of names and a directory sync; the previous file's
    // second name removed, the backup name given, a directory sync.
    REQUIRE_STRACE();
    ScratchDir dir;
    board(dir, board_users());
    std::string log = dir / "calls.log";
    KvResult r = run_kv(dir.path, {"/S"}, 545736600,
                        {"strace", "-f", "-qq", "-o", log, "-e", "trace=fsync,link,renameat2,rename,unlink,openat"});
    ASSERT_EQ(r.status, 0) << r.error_stream;
    std::string calls = read_file(log);
    std::string at = dir.path + "/";
    size_t create = calls.find("USERS.DAT.kv-new\", O_RDWR|O_CREAT|O_EXCL");
    ASSERT_NE(create, std::string::npos) << calls;
    std::string fd = calls.substr(calls.find("= ", create) + 2, calls.find('\n', create) - calls.find("= ", create) - 2);
    std::vector<std::string> steps = {
        "link(\"" + at + "USERS.DAT\", \"USERS.BAK.kv-new\")",
        "O_DIRECTORY",
        "fsync(",
        "USERS.DAT.kv-new\", O_RDWR|O_CREAT|O_EXCL",
        "fsync(" + fd + ")",
        "renameat2(AT_FDCWD, \"" + at + "USERS.DAT.kv-new\", AT_FDCWD, \"" + at + "USERS.DAT\", RENAME_EXCHANGE)",
        "O_DIRECTORY",
        "fsync(",
        "unlink(\"" + at + "USERS.DAT.kv-new\")",
        "rename(\"USERS.BAK.kv-new\", \"USERS.BAK\")",
        "O_DIRECTORY",
        "fsync(",
    };
    size_t from = 0;
    for (const std::string &step : steps) {
        size_t found = calls.find(step, from);
        ASSERT_NE(found, std::string::npos) << "no " << step << " after offset " << from << " in\n" << calls;
        from = found + step.size();
    }
}

TEST(Safety, ReportsNeverOverwriteTheUsersFile)
{
    struct Case {
        const char *what;
        std::vector<std::string> args;
        std::string list_name;
        std::string top_name;
        std::string error_stream;
    };
    std::vector<Case> cases = {
        {"users list named as the users file", {"/U"}, "USERS.DAT", "TOPTEN.TXT",
         "Generating users list...\nKV: Can't create users-list file USERS.DATKV ran for 0 seconds.\n"},
        {"same, with /S", {"/S", "/U"}, "USERS.DAT", "TOPTEN.TXT",
         "Updating users file and generating users list...\nKV: Can't create users-list file USERS.DAT"
         "KV ran for 0 seconds.\n"},
        {"users list named as the backup, with /S", {"/S", "/U"}, "./USERS.BAK", "TOPTEN.TXT",
         "Updating users file and generating users list...\nKV: Can't create users-list file ./USERS.BAK"
         "KV ran for 0 seconds.\n"},
        {"users list named as the new users file", {"/S", "/U"}, TEMPORARY, "TOPTEN.TXT",
         "Updating users file and generating users list...\nKV: Can't create users-list file USERS.DAT.kv-new"
         "KV ran for 0 seconds.\n"},
        {"top uploader file named as the users file", {"/T"}, "USERS.LST", "./USERS.DAT",
         "Scanning users file...\nKV: Can't create top uploader file ./USERS.DATKV ran for 0 seconds.\n"},
        {"top uploader file named as the old backup", {"/T"}, "USERS.LST", "USERS.BAK",
         "Scanning users file...\nKV: Can't create top uploader file USERS.BAKKV ran for 0 seconds.\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        ScratchDir dir;
        std::string users = board_users();
        write_file(dir / "KV.CFG", dos("USERS.DAT\n" + c.list_name + "\n10 90\n-1\n5 0 " + c.top_name + "\n"));
        write_file(dir / "USERS.DAT", users);
        write_file(dir / "USERS.BAK", users);
        KvResult r = run_kv(dir.path, c.args);
        EXPECT_EQ(r.status, 2);
        EXPECT_TRUE(same_bytes(c.error_stream, r.error_stream));
        EXPECT_TRUE(users_file_untouched(dir, users)); // no bracket: /S keeps every level
        EXPECT_TRUE(same_bytes(users, read_file(dir / "USERS.BAK")));
    }
}

TEST(Safety, SecondRunWhileSecurityLevelsRun)
{
    // Run A holds the users file and the new users file while its first
    // read is held up; every second run is refused meanwhile.
    struct Case {
        std::vector<std::string> args;
        std::string error_stream;
    };
    std::vector<Case> cases = {
        {{"/S"}, "KV: Can't access file USERS.DAT\n"},
        {{"/T"}, "KV: Can't find file USERS.DAT\n"},
        {{"/U"}, "KV: Can't find file USERS.DAT\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.args[0]);
        ScratchDir dir;
        std::string users = board_users();
        board(dir, users);
        KvProcess a = start_kv(dir.path, {"/S"}, 545736600, {}, {HOLD});
        ASSERT_TRUE(wait_for_error_text(a, "Updating users file...\n"));
        KvResult b = run_kv(dir.path, c.args);
        EXPECT_EQ(b.status, 1);
        EXPECT_TRUE(same_bytes(c.error_stream, b.error_stream));
        EXPECT_FALSE(file_exists(dir / "TOPTEN.TXT"));
        EXPECT_FALSE(file_exists(dir / "USERS.LST"));
        write_file(dir / "GO", "");
        KvResult done = finish_kv(a);
        EXPECT_EQ(done.status, 0);
        EXPECT_TRUE(same_bytes(users, read_file(dir / "USERS.BAK")));
        EXPECT_TRUE(same_bytes(updated(users), read_file(dir / "USERS.DAT")));
    }
}

TEST(Safety, KvcheckLeavesARunningRunAlone)
{
    // kvcheck run while /S holds the users file says kv would stop now,
    // and does not open the file: the run's lease stays whole and it commits.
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

TEST(Safety, KvcheckThatLooksAsARunStartsLeavesItAlone)
{
    // kvcheck finds no lease on the users file, and before it opens the
    // file for its look (strace holds it up there) a /S run opens and
    // leases it: kvcheck's open must not break that lease.
    REQUIRE_STRACE();
    REQUIRE_POSIX_KV();
    ScratchDir dir;
    std::string users = board_users();
    board(dir, users);
    std::string command = "cd '" + dir.path +
                          "' && (strace -qq -o /dev/null -P /proc/locks -e trace=close -e "
                          "inject=close:delay_enter=1000000:when=1 '" KVCHECK_BINARY "' -q; echo $? > kvcheck.done) "
                          ">/dev/null 2>&1 &";
    ASSERT_EQ(system(command.c_str()), 0);
    usleep(300000);
    KvProcess a = start_kv(dir.path, {"/S"}, 545736600, {}, {HOLD});
    ASSERT_TRUE(wait_for_error_text(a, "Updating users file...\n"));
    for (int waited = 0; waited < 500 && !file_exists(dir / "kvcheck.done"); waited++)
        usleep(10000);
    EXPECT_TRUE(file_exists(dir / "kvcheck.done"));
    write_file(dir / "GO", "");
    KvResult done = finish_kv(a);
    EXPECT_EQ(done.status, 0) << done.error_stream;
    EXPECT_TRUE(same_bytes(updated(users), read_file(dir / "USERS.DAT")));
}

TEST(Safety, SecurityLevelsWaitForNoReader)
{
    // A /T run is reading the users file: a /S run changes nothing, not
    // even the old backup.
    ScratchDir dir;
    std::string users = board_users();
    board(dir, users);
    write_file(dir / "USERS.BAK", "the previous backup");
    KvProcess a = start_kv(dir.path, {"/T"}, 545736600, {}, {HOLD});
    ASSERT_TRUE(wait_for_error_text(a, "Scanning users file...\n"));
    KvResult b = run_kv(dir.path, {"/S"});
    EXPECT_EQ(b.status, 1);
    EXPECT_TRUE(same_bytes("KV: Can't access file USERS.DAT\n", b.error_stream));
    write_file(dir / "GO", "");
    EXPECT_EQ(finish_kv(a).status, 0);
    EXPECT_TRUE(users_file_untouched(dir, users));
    EXPECT_EQ(read_file(dir / "USERS.BAK"), "the previous backup");
}

TEST(Safety, OldBackupHeldByAnotherProgram)
{
    // The old backup cannot be deleted while another program holds it, so
    // the users file cannot be given the backup name: nothing changes.
    REQUIRE_POSIX_KV();
    ScratchDir dir;
    std::string users = board_users();
    board(dir, users);
    write_file(dir / "USERS.BAK", "the previous backup");
    int fd = open((dir / "USERS.BAK").c_str(), O_RDONLY);
    ASSERT_TRUE(read_lock(fd));
    KvResult r = run_kv(dir.path, {"/S"});
    close(fd);
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(same_bytes("KV: Can't access file USERS.DAT\n", r.error_stream));
    EXPECT_TRUE(users_file_untouched(dir, users));
    EXPECT_EQ(read_file(dir / "USERS.BAK"), "the previous backup");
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
    // While a /S run holds its files, a program that is not kv cannot
    // read them: on Windows any program; on POSIX the users file is leased
    // (an open that would wait is refused, and the run then stops with
    // nothing changed), and the new file is locked.
    ScratchDir dir;
    Snapshot before = board(dir, board_users());
    KvProcess a = start_kv(dir.path, {"/S"}, 545736600, {}, {HOLD});
    ASSERT_TRUE(wait_for_error_text(a, "Updating users file...\n"));
    const char *wrapper = getenv("KV_EXE_WRAPPER");
    for (const char *name : {TEMPORARY, "USERS.DAT"}) {
        SCOPED_TRACE(name);
        if (wrapper && *wrapper) {
            std::string command = "cd '" + dir.path + "' && '" + wrapper + "' cmd /c type " + name + " >/dev/null 2>&1";
            EXPECT_NE(system(command.c_str()), 0); // a sharing violation
        } else if (std::string(name) == "USERS.DAT") {
            errno = 0;
            EXPECT_LT(open((dir / name).c_str(), O_RDONLY | O_NONBLOCK), 0);
            EXPECT_EQ(errno, EWOULDBLOCK);
        } else {
            int fd = open((dir / name).c_str(), O_RDONLY);
            ASSERT_GE(fd, 0);
            EXPECT_FALSE(read_lock(fd));
            close(fd);
        }
    }
    write_file(dir / "GO", "");
    KvResult done = finish_kv(a);
    if (wrapper && *wrapper) {
        EXPECT_EQ(done.status, 0);
    } else {
        EXPECT_EQ(done.status, 1);
        EXPECT_TRUE(same_bytes("Updating users file...\nKV: Another program opened USERS.DAT; nothing has been "
                               "changed\n",
                               done.error_stream));
        unlink((dir / "GO").c_str());
        EXPECT_TRUE(nothing_changed(dir, before));
    }
}

TEST(Safety, UsersFileOpenedByAnotherProgram)
{
    // Open before the run: the run is refused. Opened during the run: the
    // run stops before its commit, and the opener goes on with the
    // unchanged file, its write included.
    REQUIRE_POSIX_KV();
    ScratchDir dir;
    std::string users = board_users();
    Snapshot before = board(dir, users);
    int reader = open((dir / "USERS.DAT").c_str(), O_RDONLY);
    ASSERT_GE(reader, 0);
    KvResult refused = run_kv(dir.path, {"/S"});
    close(reader);
    EXPECT_EQ(refused.status, 1);
    EXPECT_TRUE(same_bytes("KV: Can't access file USERS.DAT\n", refused.error_stream));
    EXPECT_TRUE(nothing_changed(dir, before));

    KvProcess a = start_kv(dir.path, {"/S"}, 545736600, {}, {HOLD});
    ASSERT_TRUE(wait_for_error_text(a, "Updating users file...\n"));
    pid_t node = fork();
    if (node == 0) {
        int fd = open((dir / "USERS.DAT").c_str(), O_RDWR); // waits until the run lets go
        _exit(fd >= 0 && pwrite(fd, "NODE", 4, 0) == 4 ? 0 : 1);
    }
    usleep(50000);
    write_file(dir / "GO", "");
    KvResult stopped = finish_kv(a);
    int status = -1;
    waitpid(node, &status, 0);
    EXPECT_EQ(stopped.status, 1);
    EXPECT_TRUE(same_bytes("Updating users file...\nKV: Another program opened USERS.DAT; nothing has been changed\n",
                           stopped.error_stream));
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    unlink((dir / "GO").c_str());
    before.users.replace(0, 4, "NODE");
    EXPECT_TRUE(nothing_changed(dir, before));
}

TEST(Safety, ReadOnlyUsersFileIsHeldExclusively)
{
    // A users file its owner may only read: the first /S run holds it, a
    // second is refused and removes nothing; the first commits a complete
    // file that keeps the mode.
    REQUIRE_ROOT();
    REQUIRE_POSIX_KV();
    ScratchUser sysop("r");
    ASSERT_TRUE(sysop.made);
    ScratchDir dir;
    std::string users = board_users();
    board(dir, users);
    for (const char *name : {"", "USERS.DAT", "USERS.BAK", "KV.CFG"})
        ASSERT_EQ(chown((dir / name).c_str(), sysop.uid, sysop.gid), 0);
    ASSERT_EQ(chmod((dir / "USERS.DAT").c_str(), 0444), 0);
    KvProcess a = start_kv(dir.path, {"/S"}, 545736600, as_user(sysop), {HOLD});
    ASSERT_TRUE(wait_for_error_text(a, "Updating users file...\n"));
    KvResult b = run_kv(dir.path, {"/S"}, 545736600, as_user(sysop));
    EXPECT_EQ(b.status, 1);
    EXPECT_TRUE(same_bytes("KV: Can't access file USERS.DAT\n", b.error_stream));
    EXPECT_TRUE(file_exists(dir / TEMPORARY));
    write_file(dir / "GO", "");
    EXPECT_EQ(finish_kv(a).status, 0);
    EXPECT_TRUE(same_bytes(updated(users), read_file(dir / "USERS.DAT")));
    EXPECT_TRUE(same_bytes(users, read_file(dir / "USERS.BAK")));
    struct stat st;
    ASSERT_EQ(stat((dir / "USERS.DAT").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0444u);
}

TEST(Safety, CopyWhereTheFileSystemHasNoHardLinks)
{
    // Each error of link() that means "no hard link here" gives a synced
    // copy under the temporary backup name; any other error stops the run
    // with nothing changed.
    REQUIRE_STRACE();
    std::string users = board_users(), next = updated(users);
    for (const char *error : {"EXDEV", "EPERM", "EOPNOTSUPP", "ENOSYS", "EMLINK", "EIO"}) {
        SCOPED_TRACE(error);
        ScratchDir dir;
        Snapshot before = board(dir, users);
        KvResult r = run_kv(dir.path, {"/S"}, 545736600,
                            fault(dir, "USERS.DAT", "link", std::string("error=") + error + ":when=1"));
        if (std::string(error) == "EIO") {
            EXPECT_EQ(r.status, 1);
            EXPECT_TRUE(same_bytes("KV: Can't access file USERS.DAT\n", r.error_stream));
            EXPECT_TRUE(nothing_changed(dir, before));
            continue;
        }
        EXPECT_EQ(r.status, 0) << r.error_stream;
        EXPECT_TRUE(same_bytes(next, read_file(dir / "USERS.DAT")));
        EXPECT_TRUE(same_bytes(users, read_file(dir / "USERS.BAK")));
        EXPECT_NE(inode_of(dir / "USERS.BAK"), before.users_inode); // a copy, not a second name
        EXPECT_TRUE(no_temporaries(dir));
    }
}

TEST(Safety, CopiedBackupIsSyncedBeforeItIsNamed)
{
    // The copy is written under USERS.BAK.kv-copy, synced, and only then
    // given the temporary backup name by a rename that never replaces.
    REQUIRE_STRACE();
    ScratchDir dir;
    board(dir, board_users());
    std::string log = dir / "calls.log";
    KvResult r = run_kv(dir.path, {"/S"}, 545736600, {"strace", "-f", "-qq", "-o", log, "-e", "trace=fsync,renameat2,openat"},
                        {"KV_TEST_FAIL=link:1"});
    ASSERT_EQ(r.status, 0) << r.error_stream;
    std::string calls = read_file(log);
    size_t create = calls.find("USERS.BAK.kv-copy\", O_RDWR|O_CREAT|O_EXCL");
    ASSERT_NE(create, std::string::npos) << calls;
    std::string fd = calls.substr(calls.find("= ", create) + 2, calls.find('\n', create) - calls.find("= ", create) - 2);
    size_t sync = calls.find("fsync(" + fd + ")", create);
    size_t named = calls.find("renameat2(AT_FDCWD, \"USERS.BAK.kv-copy\", AT_FDCWD, \"USERS.BAK.kv-new\", RENAME_NOREPLACE)");
    EXPECT_NE(sync, std::string::npos) << calls;
    EXPECT_NE(named, std::string::npos) << calls;
    EXPECT_LT(sync, named);
}

TEST(Safety, WithoutRenameat2)
{
    // An older kernel: the names cannot be swapped, so the new file is
    // renamed over the users file; a copied backup is named by a link
    // that refuses an existing name. The result is the same.
    REQUIRE_STRACE();
    std::string users = board_users(), next = updated(users);
    for (const char *link_fault : {"", "KV_TEST_FAIL=link:1"}) {
        SCOPED_TRACE(*link_fault ? "a copied backup" : "a hard link");
        ScratchDir dir;
        board(dir, users);
        std::vector<std::string> environment;
        if (*link_fault)
            environment.push_back(link_fault);
        KvResult r = run_kv(dir.path, {"/S"}, 545736600,
                            {"strace", "-f", "-qq", "-o", "/dev/null", "-e", "inject=renameat2:error=ENOSYS"},
                            environment);
        EXPECT_EQ(r.status, 0) << r.error_stream;
        EXPECT_TRUE(same_bytes(next, read_file(dir / "USERS.DAT")));
        EXPECT_TRUE(same_bytes(users, read_file(dir / "USERS.BAK")));
        EXPECT_TRUE(no_temporaries(dir));
    }
}

TEST(Safety, DirectorySyncsAreChecked)
{
    // Before the commit, a directory that cannot be synced stops the run
    // with nothing changed. After the swap the new file has the users
    // file's name: the run says so and fails, and still makes the backup.
    REQUIRE_POSIX_KV(); // Windows has no directory to sync
    std::string users = board_users(), next = updated(users);
    ScratchDir before_commit;
    Snapshot before = board(before_commit, users);
    KvResult r = run_kv(before_commit.path, {"/S"}, 545736600, {}, {"KV_TEST_FAIL=dirsync:1"});
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(same_bytes("KV: Can't access file USERS.DAT\n", r.error_stream));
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
    // the old one: kv refuses rather than replace a file it does not hold.
    REQUIRE_STRACE();
    ScratchDir dir;
    std::string users = board_users();
    board(dir, users);
    KvProcess a = start_kv(dir.path, {"/S"}, 545736600,
                           {"strace", "-f", "-qq", "-o", "/dev/null", "-P", dir / "USERS.DAT", "-P", "USERS.DAT", "-e",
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
    // Something else under the new file's name by the time the run stops
    // is not the run's to remove.
    REQUIRE_POSIX_KV();
    ScratchDir dir;
    board(dir, board_users());
    KvProcess a = start_kv(dir.path, {"/S"}, 545736600, {}, {HOLD});
    ASSERT_TRUE(wait_for_error_text(a, "Updating users file...\n"));
    write_file(dir / "OTHER", "not this run's");
    ASSERT_EQ(rename((dir / "OTHER").c_str(), (dir / TEMPORARY).c_str()), 0);
    kill(a.pid, SIGTERM);
    write_file(dir / "GO", "");
    KvResult r = finish_kv(a);
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(same_bytes("Updating users file...\nKV: Interrupted\n", r.error_stream));
    EXPECT_EQ(read_file(dir / TEMPORARY), "not this run's");
    EXPECT_FALSE(file_exists(dir / "USERS.BAK.kv-new"));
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

TEST(Safety, PreviousFileOpenedRightAfterTheSwap)
{
    // A program that reaches the previous file just after the swap of
    // names (here through its other name, while the directory sync after
    // the swap is slowed down) gets it back under the users file's name,
    // and the run stops with nothing changed.
    REQUIRE_STRACE();
    ScratchDir dir;
    Snapshot before = board(dir, board_users());
    KvProcess a = start_kv(dir.path, {"/S"}, 545736600,
                           {"strace", "-f", "-qq", "-o", "/dev/null", "-e", "trace=fsync", "-e",
                            "inject=fsync:delay_exit=300000:when=3"});
    bool swapped = false;
    for (int waited = 0; waited < 400 && !swapped; waited++, usleep(5000))
        swapped = inode_of(dir / "USERS.DAT") != before.users_inode;
    ASSERT_TRUE(swapped);
    errno = 0;
    EXPECT_LT(open((dir / TEMPORARY).c_str(), O_RDONLY | O_NONBLOCK), 0); // the previous file, leased
    EXPECT_EQ(errno, EWOULDBLOCK);
    KvResult r = finish_kv(a);
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(same_bytes("Updating users file...\nKV: Another program opened USERS.DAT; nothing has been changed\n",
                           r.error_stream));
    EXPECT_TRUE(nothing_changed(dir, before));
}

TEST(Safety, HeldTemporaryIsNotRemoved)
{
    // A file under the new file's name that another process has open is
    // not taken for a stale one.
    REQUIRE_POSIX_KV();
    ScratchDir dir;
    Snapshot before = board(dir, board_users());
    write_file(dir / TEMPORARY, "somebody's file");
    int fd = open((dir / TEMPORARY).c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    KvResult r = run_kv(dir.path, {"/S"});
    close(fd);
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(same_bytes("KV: Error creating file USERS.DAT\n", r.error_stream));
    EXPECT_EQ(read_file(dir / TEMPORARY), "somebody's file");
    unlink((dir / TEMPORARY).c_str());
    EXPECT_TRUE(nothing_changed(dir, before));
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
        {"close of the users list", "USERS.LST", "close", "error=EIO:when=1+", 2,
         "Updating users file and generating users list...\nKV: Error writing file USERS.LST\nKV ran for 0 "
         "seconds.\n"},
    });
}
