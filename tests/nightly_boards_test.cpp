// The nightly job on boards that went wrong after a good night: one table
// of boards, each run through kv-nightly as installed. A users file that
// does not look like the board's (emptied, cut short, shrunk, or no users
// records at all) runs nothing: every file stays as it was. A level out of
// reach runs the reports alone. A last line without a line end is read.
#include "support.h"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <map>

namespace {

// Users of every ratio: uploads 0 to 8 over one download.
std::vector<TestUser> users_of(int count)
{
    std::vector<TestUser> users;
    for (int i = 0; i < count; i++)
        users.push_back(TestUser{"USER " + std::to_string(i), "TOWN", "04-18-87", 20, i % 9, 1, 0, 1});
    return users;
}

const std::string FIXED = "USERS.DAT\r\nUSERS.LST\r\n10 90\r\n25\r\n5 60 TOPTEN.TXT\r\n";
const std::string BRACKETS = "-2 20\r\n1 30\r\n3 40\r\n";

std::string records(const std::string &file, size_t from, size_t count)
{
    return file.substr(from * 152, count * 152);
}

// Every file of the board, by name.
std::map<std::string, std::string> files_of(const std::string &dir)
{
    std::map<std::string, std::string> files;
    for (const std::string &name : files_in(dir))
        files[name] = read_file(dir + "/" + name);
    return files;
}

ino_t inode_of(const std::string &path)
{
    struct stat s = {};
    return stat(path.c_str(), &s) == 0 ? s.st_ino : 0;
}

// The records whose level differs between two users files of one board.
long levels_changed(const std::string &before, const std::string &after)
{
    long changed = 0;
    for (size_t at = 0; at + 152 <= before.size() && at + 152 <= after.size(); at += 152)
        changed += before.compare(at + 119, 2, after, at + 119, 2) != 0;
    return changed;
}

struct Board {
    const char *what;
    int users;                      // on the good night before
    std::string config;             // KV.CFG for tonight
    // Makes tonight's users file of the one the good night left and its backup.
    std::string (*damage)(const std::string &users, const std::string &backup);
    int status;                     // the job's, which is kvcheck's unless kv ran /S
    const char *reason;             // in kvcheck's warnings
};

std::string as_left(const std::string &users, const std::string &)
{
    return users;
}

} // namespace

TEST(NightlyBoards, NoDamagedUsersFileIsBackedUpNorReported)
{
    InstalledNightly nightly;
    ASSERT_TRUE(nightly.installed);
    const std::string notepad = FIXED + BRACKETS + "5 50";
    std::vector<Board> boards = {
        {"emptied", 200, FIXED + BRACKETS, [](const std::string &, const std::string &) { return std::string(); }, 4,
         "the users file USERS.DAT is empty"},
        {"cut: a prefix of the backup", 200, FIXED + BRACKETS,
         [](const std::string &, const std::string &backup) { return records(backup, 0, 180); }, 4,
         "the users file USERS.DAT has been cut short: its 27360 bytes are the first 27360 of the 30400 of its backup "
         "USERS.BAK"},
        {"cut at 87 % with a partial record", 200, FIXED + BRACKETS,
         [](const std::string &users, const std::string &) { return users.substr(0, users.size() * 87 / 100 + 76); }, 4,
         "the users file USERS.DAT has been cut short: it ends in a partial record and holds 26524 bytes, its backup "
         "USERS.BAK 30400"},
        {"cut to its first 100 records", 200, FIXED + BRACKETS,
         [](const std::string &users, const std::string &) { return records(users, 0, 100); }, 4,
         "the users file USERS.DAT holds 100 records, fewer than three quarters of the 200 of its backup USERS.BAK"},
        {"purged by a third", 200, FIXED + BRACKETS,
         [](const std::string &users, const std::string &) {
             std::string kept;
             for (size_t k = 0; k < 200; k++)
                 if (k % 3 != 1)
                     kept += records(users, k, 1);
             return kept;
         },
         4, "the users file USERS.DAT holds 133 records, fewer than three quarters of the 200 of its backup USERS.BAK"},
        {"data lines 1 and 2 swapped", 200, "USERS.LST\r\nUSERS.DAT\r\n10 90\r\n25\r\n5 60 TOPTEN.TXT\r\n" + BRACKETS,
         as_left, 4, "the users file USERS.LST does not look like a file of 152-byte users records"},
        {"records of 160 bytes", 200, FIXED + BRACKETS,
         [](const std::string &users, const std::string &) {
             std::string grown;
             for (size_t k = 0; k < 200; k++)
                 grown += records(users, k, 1) + std::string(8, '\0');
             return grown;
         },
         4, "the users file USERS.DAT does not look like a file of 152-byte users records"},
        {"a board of 10 users that deletes one", 10, FIXED + BRACKETS,
         [](const std::string &users, const std::string &) { return records(users, 0, 4) + records(users, 5, 5); },
         0, ""},
        {"a bracket of level 300", 200, FIXED + "-2 20\r\n1 30\r\n3 300\r\n", as_left, 3,
         "KV.CFG line 8: \"3 300\": users given level 300 are out of reach: it is not a level from 0 to 255; if you "
         "mean it, run that night's kv KV.CFG /S by hand"},
        {"a bracket of a protected level", 200, FIXED + "-2 20\r\n1 25\r\n3 40\r\n", as_left, 3,
         "KV.CFG line 7: \"1 25\": users given level 25 keep it for good"},
        {"a protected top-uploader level", 200, "USERS.DAT\r\nUSERS.LST\r\n10 90\r\n25\r\n5 25 TOPTEN.TXT\r\n" + BRACKETS,
         as_left, 3, "KV.CFG line 5: \"5 25 TOPTEN.TXT\": top uploaders get level 25, which kv never changes"},
        {"a bracket of level 120", 200, FIXED + "-2 20\r\n1 30\r\n3 120\r\n", as_left, 3,
         "KV.CFG line 8: \"3 120\": users given level 120 keep it for good"},
        {"Notepad's last line, without a line end", 200, notepad, as_left, 0, ""},
    };
    for (const Board &board : boards) {
        SCOPED_TRACE(board.what);
        ScratchDir dir, logs;
        // The good night before: a sound board, /S run, its backup made.
        write_file(dir / "KV.CFG", FIXED + BRACKETS);
        write_file(dir / "USERS.DAT", make_users_file(users_of(board.users)));
        ASSERT_EQ(nightly.run(dir.path, logs / "before"), 0) << read_file(logs / "before");
        ASSERT_TRUE(file_exists(dir / "USERS.BAK"));
        write_file(dir / "KV.CFG", board.config);
        write_file(dir / "USERS.DAT", board.damage(read_file(dir / "USERS.DAT"), read_file(dir / "USERS.BAK")));
        std::map<std::string, std::string> before = files_of(dir.path);
        ino_t users_inode = inode_of(dir / "USERS.DAT"), backup_inode = inode_of(dir / "USERS.BAK");

        int status = nightly.run(dir.path, logs / "LOG");
        std::string log = read_file(logs / "LOG");
        EXPECT_EQ(status, board.status) << log;
        if (*board.reason) {
            EXPECT_NE(log.find(std::string("kvcheck: warning: ") + board.reason), std::string::npos) << log;
        }
        if (board.status == 4) {
            // Nothing ran: every file as it was, the users file and its
            // backup the same files, and the log says why in one line.
            EXPECT_EQ(files_of(dir.path), before) << log;
            EXPECT_EQ(inode_of(dir / "USERS.DAT"), users_inode);
            EXPECT_EQ(inode_of(dir / "USERS.BAK"), backup_inode);
            EXPECT_NE(log.find("kvcheck: the users file "), std::string::npos) << log;
            EXPECT_NE(log.find(" does not look like the board's users file (see the warnings): the nightly job runs "
                               "nothing; check "),
                      std::string::npos)
                << log;
            // /S by hand is advised only for a shrink a purge may have made.
            bool shrunk = board.reason == std::string("the users file USERS.DAT holds 100 records, fewer than three "
                                                      "quarters of the 200 of its backup USERS.BAK") ||
                          std::string(board.what) == "purged by a third";
            EXPECT_EQ(log.find("/S by hand") != std::string::npos, shrunk) << log;
            if (shrunk) {
                EXPECT_NE(log.find("if it was a purge you meant, run kv KV.CFG /S by hand once\n"), std::string::npos)
                    << log;
            }
            EXPECT_NE(log.find("kv-nightly: nothing run tonight (kvcheck status 4)"), std::string::npos) << log;
            EXPECT_EQ(log.find("users move tonight"), std::string::npos) << log;
        } else if (board.status == 3) {
            // The reports alone, from the users file; no level changed.
            EXPECT_TRUE(same_bytes(before["USERS.DAT"], read_file(dir / "USERS.DAT")));
            EXPECT_TRUE(same_bytes(before["USERS.BAK"], read_file(dir / "USERS.BAK")));
            EXPECT_NE(log.find("kv-nightly: no /S tonight (kvcheck status 3)"), std::string::npos) << log;
            EXPECT_NE(read_file(dir / "TOPTEN.TXT").find("USER 8 "), std::string::npos);
            EXPECT_NE(read_file(dir / "USERS.LST").find("USER 199"), std::string::npos);
            EXPECT_NE(log.find("users would move with /S; none move tonight\n"), std::string::npos) << log;
        } else {
            // /S ran: the backup is tonight's users file as it was, and the
            // log counted the users it moved.
            std::string users = read_file(dir / "USERS.DAT");
            EXPECT_TRUE(same_bytes(before["USERS.DAT"], read_file(dir / "USERS.BAK")));
            long moved = levels_changed(before["USERS.DAT"], users);
            std::string count = std::to_string(moved) + " of " + std::to_string(before["USERS.DAT"].size() / 152) +
                                " users move tonight\n";
            EXPECT_NE(log.find(count), std::string::npos) << count << log;
        }
    }
}

TEST(NightlyBoards, NotepadsLastLineIsReadByKvAndTheDryRunAlike)
{
    // The last bracket, "5 50", without a line end: the users with 5 to 7
    // uploads over one download get 50 (those with 8, the top uploaders,
    // get 60).
    ScratchDir dir;
    write_file(dir / "KV.CFG", FIXED + BRACKETS + "5 50");
    write_file(dir / "USERS.DAT", make_users_file(users_of(90)));
    KvResult check = run_kvcheck(dir.path, {"--dry-run"});
    EXPECT_EQ(check.status, 0) << check.error_stream;
    EXPECT_NE(check.output_stream.find("5 or more                  level 50"), std::string::npos) << check.output_stream;
    KvResult quiet = run_kvcheck(dir.path, {"-q", "--dry-run"});
    EXPECT_EQ(quiet.status, 0) << quiet.error_stream;
    KvResult run = run_kv(dir.path, {"KV.CFG", "/S"});
    ASSERT_EQ(run.status, 0) << run.error_stream;
    std::string after = read_file(dir / "USERS.DAT");
    long at_50 = 0, moved = 0;
    for (int k = 0; k < 90; k++) {
        SCOPED_TRACE(k);
        int level = level_of(after, k);
        at_50 += level == 50;
        if (level == 20)
            continue;
        // Each change kv made is a row of the dry run's table.
        moved++;
        char row[80];
        snprintf(row, sizeof row, "  %7d  %-20s %6d %6d ", k + 1, ("USER " + std::to_string(k)).c_str(), 20, level);
        EXPECT_NE(check.output_stream.find(row), std::string::npos) << row << "\n" << check.output_stream;
    }
    EXPECT_EQ(at_50, 30);
    EXPECT_NE(check.output_stream.find("  20 -> 50: 30 users\n"), std::string::npos) << check.output_stream;
    EXPECT_NE(quiet.output_stream.find(std::to_string(moved) + " of 90 users move tonight\n"), std::string::npos)
        << quiet.output_stream;
}

TEST(NightlyBoards, StatusFourComesAfterAStopAndNeverWithChanges)
{
    ScratchDir dir;
    write_file(dir / "KV.CFG", FIXED + BRACKETS);
    write_file(dir / "USERS.BAK", make_users_file(users_of(30)));
    write_file(dir / "USERS.DAT", "");
    // --changes looks at a run already made: the lengths differ, no more.
    KvResult changes = run_kvcheck(dir.path, {"--changes", "USERS.BAK", "USERS.DAT", "-c", "KV.CFG"});
    EXPECT_EQ(changes.status, 2) << changes.error_stream;
    EXPECT_EQ(changes.error_stream.find("does not look like the board's users file"), std::string::npos)
        << changes.error_stream;
    KvResult check = run_kvcheck(dir.path, {"-q", "--dry-run"});
    EXPECT_EQ(check.status, 4) << check.error_stream;
    // A stop of kv's goes first: a trailer that is not there.
    write_file(dir / "KV.CFG", "USERS.DAT\r\nUSERS.LST\r\n10 90\r\n25\r\n5 60 TOPTEN.TXT NOTE.TXT\r\n" + BRACKETS);
    check = run_kvcheck(dir.path, {"-q", "--dry-run"});
    EXPECT_EQ(check.status, 1) << check.error_stream;
}
