// /S on a board whose nodes and members get in its way: a node holding
// one record locked past the wait, record locks that fail, a users file
// cut short or saved by rename while the run works, stores into pages
// the system cannot give, and names of kv's that a member planted.
#include "support.h"

#include "commit/change_list.h"
#include "platform/host.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

const char *BRACKETS = "-2 15\r\n1 30\r\n3 40\r\n";
const char *JOURNAL = "USERS.BAK.kv-journal";
const char *SNAPSHOT = "USERS.BAK.kv-snapshot";
const char *HOLD = "KV_TEST_HOLD_UNTIL=GO";
const char *OLD_BACKUP = "the backup of the run before";

// `records` users at level 20 whom the brackets all move to 15: every
// record's level changes.
std::string all_change(int records)
{
    std::vector<TestUser> users;
    for (int i = 0; i < records; i++)
        users.push_back(TestUser{"USER " + std::to_string(i), "SOMEWHERE", "01-01-87", 20, 0, 0, i, i});
    return make_users_file(users);
}

void board(const ScratchDir &dir, const std::string &users)
{
    write_file(dir / "KV.CFG", board_config("USERS.DAT", 5, 0, "", BRACKETS));
    write_file(dir / "USERS.DAT", users);
    write_file(dir / "USERS.BAK", OLD_BACKUP);
}

// What a completed /S run makes of `users` on a quiet board.
std::string updated(const std::string &users)
{
    ScratchDir dir;
    board(dir, users);
    EXPECT_EQ(run_kv(dir.path, {"/S"}).status, 0);
    return read_file(dir / "USERS.DAT");
}

int levels_differing(const std::string &a, const std::string &b)
{
    int differ = 0;
    for (size_t at = 0; at + 152 <= a.size() && at + 152 <= b.size(); at += 152)
        differ += level_of(a, int(at / 152)) != level_of(b, int(at / 152));
    return differ;
}

#define REQUIRE_POSIX_KV()                                                                                             \
    do {                                                                                                               \
        if (getenv("KV_EXE") && *getenv("KV_EXE"))                                                                     \
            GTEST_SKIP() << "POSIX locks, processes and accounts";                                                     \
    } while (0)

#define REQUIRE_STRACE()                                                                                               \
    do {                                                                                                               \
        if (!have_strace())                                                                                            \
            GTEST_SKIP() << "strace cannot trace here";                                                                \
    } while (0)

// Waits up to five seconds for `test`; false if it never held.
template <typename Test> bool eventually(Test test)
{
    for (int i = 0; i < 5000; i++) {
        if (test())
            return true;
        usleep(1000);
    }
    return false;
}

} // namespace

TEST(NodeLocks, OnlyTheHeldRecordKeepsItsLevel)
{
    // A node holds one record's lock for the whole run, from before the
    // copy or from after it: the rest of its 512-record span is copied and
    // written record by record under their own locks, and only the held
    // record keeps its level, named in the count line.
    REQUIRE_POSIX_KV();
    struct Case {
        const char *what;
        bool before_copy;               // the node locks before the run starts
        std::string count_line;
    };
    const Case cases[] = {
        {"held through the copy", true,
         "KV: Levels left as they were: 0 changed by another program meanwhile, 0 in records locked past the wait, 1 "
         "records copied while a node held them locked, their levels left\n"},
        {"taken after the copy", false,
         "KV: Levels left as they were: 0 changed by another program meanwhile, 1 in records locked past the wait, 0 "
         "records copied while a node held them locked, their levels left\n"},
    };
    const int HELD = 700;               // in the second span, records 512 to 1023
    std::string users = all_change(1100), next = updated(users);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        ScratchDir dir;
        board(dir, users);
        int node = open((dir / "USERS.DAT").c_str(), O_RDWR);
        ASSERT_GE(node, 0);
        if (c.before_copy) {
            ASSERT_TRUE(record_lock(node, HELD, F_WRLCK, false));
        }
        KvProcess run = start_kv(dir.path, {"/S"}, 545736600, {}, {HOLD});
        ASSERT_TRUE(wait_for_error_text(run, "Updating users file...\n"));
        if (!c.before_copy) {
            ASSERT_TRUE(record_lock(node, HELD, F_WRLCK, false));
        }
        write_file(dir / "GO", "");
        KvResult r = finish_kv(run);
        close(node);
        EXPECT_EQ(r.status, 0) << r.error_stream;
        EXPECT_TRUE(same_bytes("Updating users file...\n" + c.count_line + "KV ran for 0 seconds.\n", r.error_stream));
        std::string left = read_file(dir / "USERS.DAT");
        std::string expected = next;
        expected.replace(size_t(HELD) * 152, 152, users.substr(size_t(HELD) * 152, 152));
        EXPECT_TRUE(same_bytes(expected, left));
        std::cout << "[ node locks ] " << c.what << ": " << levels_differing(left, next) << " of "
                  << levels_differing(users, next) << " changed levels left\n";
        // The next night, with the node gone, sets the held record's level.
        EXPECT_EQ(run_kv(dir.path, {"/S"}).status, 0);
        EXPECT_TRUE(same_bytes(next, read_file(dir / "USERS.DAT")));
    }
}

TEST(NodeLocks, ALockThatFailsIsNoBusyLock)
{
    // A record lock refused for any reason but "another holds it" (no
    // locks, no room for one more, an I/O error): in the copy the run stops
    // with nothing changed; in the words, after the commit, it keeps the
    // journal with "Error writing file", and the next /S finishes.
    REQUIRE_POSIX_KV();
    REQUIRE_STRACE();
    std::string users = all_change(1100), next = updated(users);
    // The users file's record locks in a clean run, in order: the hold's
    // probe (lock, unlock), three spans of the copy, three of the words.
    ScratchDir clean;
    board(clean, users);
    std::string log = clean / "calls.log";
    ASSERT_EQ(run_kv(clean.path, {"/S"}, 545736600,
                     {"strace", "-f", "-qq", "-o", log, "-P", clean / "USERS.DAT", "-e", "trace=fcntl"})
                  .status,
              0);
    std::string calls = read_file(log);
    int count = 0, copy_lock = 0, words_lock = 0;
    for (size_t at = calls.find("fcntl("); at != std::string::npos; at = calls.find("fcntl(", at + 1)) {
        count++;
        std::string line = calls.substr(at, calls.find('\n', at) - at);
        if (!copy_lock && line.find("F_RDLCK") != std::string::npos && line.find("l_start=77824") != std::string::npos)
            copy_lock = count;
        if (!words_lock && line.find("F_WRLCK") != std::string::npos && line.find("l_start=77824") != std::string::npos)
            words_lock = count;
    }
    ASSERT_GT(copy_lock, 0) << calls;
    ASSERT_GT(words_lock, copy_lock) << calls;
    for (const char *error : {"ENOLCK", "EIO", "ENOSPC", "EINVAL", "EDEADLK"}) {
        for (bool in_words : {false, true}) {
            SCOPED_TRACE(std::string(error) + (in_words ? " in the words" : " in the copy"));
            ScratchDir dir;
            board(dir, users);
            KvResult r = run_kv(dir.path, {"/S"}, 545736600,
                                fault(dir, "USERS.DAT", "fcntl",
                                      "error=" + std::string(error) +
                                          ":when=" + std::to_string(in_words ? words_lock : copy_lock)));
            EXPECT_EQ(r.status, 1);
            if (!in_words) {
                EXPECT_TRUE(same_bytes("KV: Can't access file USERS.DAT\n", r.error_stream));
                EXPECT_TRUE(same_bytes(users, read_file(dir / "USERS.DAT")));
                EXPECT_EQ(read_file(dir / "USERS.BAK"), OLD_BACKUP);
                EXPECT_FALSE(file_exists(dir / SNAPSHOT));
                EXPECT_FALSE(file_exists(dir / JOURNAL));
                continue;
            }
            EXPECT_TRUE(same_bytes("Updating users file...\nKV: Error writing file USERS.DAT\n", r.error_stream));
            EXPECT_TRUE(file_exists(dir / JOURNAL));
            EXPECT_NE(read_file(dir / "USERS.DAT"), next) << "the spans after the failed lock were written";
            KvResult again = run_kv(dir.path, {"/S"});
            EXPECT_EQ(again.status, 0) << again.error_stream;
            // As if the stopped run had completed and the next one then run:
            // that one changes no level, so the backup the list undoes stays.
            EXPECT_TRUE(same_bytes(next, read_file(dir / "USERS.DAT")));
            EXPECT_TRUE(same_bytes(users, read_file(dir / "USERS.BAK")));
        }
    }
}

TEST(LiveUsersFile, CutShortOrSavedByRenameWhileTheRunWorks)
{
    // Another program cuts the users file short, or saves a new one by
    // rename, while /S works: before the commit, after the copy, or during
    // the users file's sync after the words. No word goes past the end,
    // and no run says 0 for levels that did not reach the users file.
    REQUIRE_POSIX_KV();
    REQUIRE_STRACE();
    struct Case {
        const char *what;
        bool after_commit;              // during the sync after the words, else before the commit
        bool rename;                    // a new file saved by rename, else the file cut to 200 records
        std::string error_stream;
        bool journal_kept;
    };
    const std::string replaced = "KV: USERS.DAT was replaced by another file while /S ran\n";
    const Case cases[] = {
        {"cut before the commit", false, false, "KV: Error writing file USERS.DAT\n", true},
        {"saved by rename before the commit", false, true, replaced, false},
        {"saved by rename during the sync", true, true, replaced, true},
    };
    std::string users = all_change(1100), next = updated(users);
    std::string saved = all_change(50);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        ScratchDir dir;
        board(dir, users);
        std::vector<std::string> prefix, environment;
        if (c.after_commit)
            prefix = fault(dir, "USERS.DAT", "fsync", "delay_enter=1500000:when=1");
        else
            environment = {HOLD};
        KvProcess run = start_kv(dir.path, {"/S"}, 545736600, prefix, environment);
        if (c.after_commit) // the journal whole: the run has committed
            ASSERT_TRUE(eventually([&] { return change_list_kind(dir, JOURNAL) == CHANGES_REDO_JOURNAL; }));
        else
            ASSERT_TRUE(wait_for_error_text(run, "Updating users file...\n"));
        if (c.rename) {
            write_file(dir / "USERS.NEW", saved);
            ASSERT_EQ(rename((dir / "USERS.NEW").c_str(), (dir / "USERS.DAT").c_str()), 0);
        } else {
            ASSERT_EQ(truncate((dir / "USERS.DAT").c_str(), off_t(200) * 152), 0);
        }
        write_file(dir / "GO", "");
        KvResult r = finish_kv(run);
        EXPECT_EQ(r.status, 1);
        EXPECT_TRUE(same_bytes("Updating users file...\n" + c.error_stream, r.error_stream));
        std::string left = read_file(dir / "USERS.DAT");
        if (c.rename)
            EXPECT_TRUE(same_bytes(saved, left)) << "the saved file is the other program's";
        else
            EXPECT_TRUE(same_bytes(next.substr(0, size_t(200) * 152), left)) << "the records left, and no more";
        EXPECT_EQ(file_exists(dir / JOURNAL), c.journal_kept);
        EXPECT_EQ(read_file(dir / "USERS.BAK"), OLD_BACKUP);
        // The next night runs on the file as it now is.
        KvResult again = run_kv(dir.path, {"/S"});
        EXPECT_EQ(again.status, 0) << again.error_stream;
        EXPECT_TRUE(same_bytes(updated(left), read_file(dir / "USERS.DAT")));
    }
}

TEST(LiveUsersFile, UndoOfAFileCutShortWritesNoWordPastTheEnd)
{
    // A node cuts the users file short while kvundo syncs its journal,
    // just before the words: the records left get the level before, the
    // file does not grow back, and kvundo fails with the journal kept.
    REQUIRE_POSIX_KV();
    REQUIRE_STRACE();
    ScratchDir dir, out;
    std::string users = all_change(1100);
    board(dir, users);
    ASSERT_EQ(run_kv(dir.path, {"/S"}).status, 0);
    std::vector<std::string> command = fault(dir, JOURNAL, "fsync", "delay_enter=1500000:when=1");
    command.push_back(KVUNDO_BINARY);
    pid_t pid = fork();
    if (pid == 0) {
        std::vector<char *> argv;
        for (std::string &word : command)
            argv.push_back(word.data());
        argv.push_back(nullptr);
        int error = open((out / "errors").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        if (chdir(dir.path.c_str()) != 0 || error < 0 || dup2(error, 2) < 0)
            _exit(127);
        execvp(argv[0], argv.data());
        _exit(127);
    }
    ASSERT_GT(pid, 0);
    ASSERT_TRUE(eventually([&] { return file_exists(dir / JOURNAL); }));
    ASSERT_EQ(truncate((dir / "USERS.DAT").c_str(), off_t(100) * 152), 0);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << status;
    EXPECT_TRUE(same_bytes("kvundo: Error writing file USERS.DAT\n", read_file(out / "errors")));
    EXPECT_TRUE(same_bytes(users.substr(0, size_t(100) * 152), read_file(dir / "USERS.DAT")));
    EXPECT_TRUE(file_exists(dir / JOURNAL));
}

TEST(LiveUsersFile, ShrinksWhileItIsCopied)
{
    // A node cuts the file short while the second span is copied: the run
    // says so and stops with nothing changed.
    REQUIRE_POSIX_KV();
    REQUIRE_STRACE();
    ScratchDir dir;
    std::string users = all_change(1100);
    board(dir, users);
    KvProcess run = start_kv(dir.path, {"/S"}, 545736600,
                             fault(dir, "USERS.DAT", "pread64", "delay_enter=1500000:when=2"));
    // The copy is made as the pass begins; the second span's read waits.
    ASSERT_TRUE(eventually([&] { return file_exists(dir / SNAPSHOT); }));
    usleep(300 * 1000);
    ASSERT_EQ(truncate((dir / "USERS.DAT").c_str(), off_t(100) * 152), 0);
    KvResult r = finish_kv(run);
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(same_bytes("KV: USERS.DAT grew shorter while it was copied\n", r.error_stream));
    EXPECT_EQ(read_file(dir / "USERS.BAK"), OLD_BACKUP);
    EXPECT_FALSE(file_exists(dir / SNAPSHOT));
    EXPECT_EQ(read_file(dir / "USERS.DAT"), users.substr(0, size_t(100) * 152));
}

TEST(LiveUsersFile, StoresNeverGoPastTheEnd)
{
    // The words' stores, straight through the host: a word past the end
    // of the file is never written and the file never grows; a store into
    // a mapped page the file no longer holds raises SIGBUS, which the
    // guard turns into a word not written.
    REQUIRE_POSIX_KV();
    ScratchDir dir;
    std::string name = dir / "USERS.DAT";
    write_file(name, std::string(size_t(1) << 20, 'x'));
    int fd = open(name.c_str(), O_RDWR);
    ASSERT_GE(fd, 0);
    struct Case {
        const char *what;
        off_t cut_to;                   // the file's length before the store
        int64_t at;
        InPlaceWrite result;
    };
    const Case cases[] = {
        {"inside the file", 1 << 20, 100, IN_PLACE_WRITTEN},
        {"in a page the window holds, the file cut before it", 4096, 65536, IN_PLACE_GONE},
        {"past the end, no window", 4096, 1 << 20, IN_PLACE_GONE},
        {"inside what is left", 4096, 200, IN_PLACE_WRITTEN},
        {"the file emptied", 0, 300, IN_PLACE_GONE},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_EQ(ftruncate(fd, c.cut_to), 0);
        EXPECT_EQ(host_write_in_place(fd, "ab", 2, c.at), c.result);
        struct stat st;
        ASSERT_EQ(fstat(fd, &st), 0);
        EXPECT_EQ(st.st_size, c.cut_to) << "the file grew";
    }
    ASSERT_TRUE(host_sync(fd));
    close(fd);
    std::string left = read_file(name);
    EXPECT_EQ(left.size(), 0u);
}

TEST(RunLock, RemovedMidRunTheFirstRunStops)
{
    // The lock file is removed while a run is held after its copy; a
    // second /S then takes a new one and completes. The first must not
    // commit beside it: its lock file is no longer the name's entry.
    REQUIRE_POSIX_KV();
    ScratchDir dir;
    std::string users = all_change(300);
    board(dir, users);
    KvProcess first = start_kv(dir.path, {"/S"}, 545736600, {}, {HOLD});
    ASSERT_TRUE(wait_for_error_text(first, "Updating users file...\n"));
    ASSERT_EQ(unlink((dir / "USERS.BAK.kv-lock").c_str()), 0);
    KvResult second = run_kv(dir.path, {"/S"});
    EXPECT_EQ(second.status, 0) << second.error_stream;
    // A node puts a level back to what the first run read: a first run
    // that went on would write its stale level over it.
    int fd = open((dir / "USERS.DAT").c_str(), O_RDWR);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(pwrite(fd, "\x14\x00", 2, off_t(5) * 152 + 119), 2);
    close(fd);
    write_file(dir / "GO", "");
    KvResult r = finish_kv(first);
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(same_bytes("Updating users file...\nKV: Can't access file USERS.DAT\n", r.error_stream));
    EXPECT_EQ(level_of(read_file(dir / "USERS.DAT"), 5), 20);
    EXPECT_TRUE(same_bytes(users, read_file(dir / "USERS.BAK")));
    EXPECT_FALSE(file_exists(dir / SNAPSHOT));
    EXPECT_FALSE(file_exists(dir / JOURNAL));
}

namespace {

// A board of kv's in a directory its group can write: the account's own
// (2775), or root's and sticky (3775), where the account may remove only
// its own entries. The account is a member of the group, as is `member`.
struct PlantedBoard {
    const char *what;
    bool root_sticky;
};

void give_board(const ScratchDir &dir, const ScratchUser &account, const ScratchGroup &group, bool root_sticky)
{
    for (const char *name : {"KV.CFG", "USERS.DAT", "USERS.BAK"})
        ASSERT_EQ(chown((dir / name).c_str(), account.uid, group.gid), 0);
    ASSERT_EQ(chown(dir.path.c_str(), root_sticky ? 0 : account.uid, group.gid), 0);
    ASSERT_EQ(chmod(dir.path.c_str(), root_sticky ? 03775 : 02775), 0);
}

// What a member puts under a name: made by root here, then given to the
// member (a hard link of the users file stays the account's, as the
// users file is).
enum Plant { MEMBERS_FILE, LINK_TO_USERS_FILE, LINK_TO_MEMBERS_FILE, HARD_LINK_OF_USERS_FILE, MEMBERS_FIFO, MEMBERS_DIRECTORY };
const struct {
    Plant plant;
    const char *what;
} PLANTS[] = {
    {MEMBERS_FILE, "a member's file"},
    {LINK_TO_USERS_FILE, "a member's link to the users file"},
    {LINK_TO_MEMBERS_FILE, "a member's link to a file of his"},
    {HARD_LINK_OF_USERS_FILE, "a hard link of the users file"},
    {MEMBERS_FIFO, "a member's FIFO"},
    {MEMBERS_DIRECTORY, "a member's directory"},
};

void plant(const ScratchDir &dir, const std::string &name, Plant what, const ScratchUser &member)
{
    std::string path = dir / name;
    unlink(path.c_str());
    switch (what) {
    case MEMBERS_FILE: write_file(path, "the member's"); break;
    case LINK_TO_USERS_FILE: ASSERT_EQ(symlink("USERS.DAT", path.c_str()), 0); break;
    case LINK_TO_MEMBERS_FILE: ASSERT_EQ(symlink("MINE", path.c_str()), 0); break;
    case HARD_LINK_OF_USERS_FILE: ASSERT_EQ(link((dir / "USERS.DAT").c_str(), path.c_str()), 0); return;
    case MEMBERS_FIFO: ASSERT_EQ(mkfifo(path.c_str(), 0644), 0); break;
    case MEMBERS_DIRECTORY: ASSERT_EQ(mkdir(path.c_str(), 0755), 0); break;
    }
    ASSERT_EQ(lchown(path.c_str(), member.uid, member.gid), 0);
}

// kvcheck --dry-run as `user` in `dir`: its exit status.
int kvcheck_status_as(const ScratchUser &user, const ScratchDir &dir)
{
    ScratchDir out;
    std::string command = "cd '" + dir.path + "' && setpriv --reuid=" + std::to_string(user.uid) +
                          " --regid=" + std::to_string(user.gid) + " --init-groups -- '" KVCHECK_BINARY
                          "' --dry-run -q KV.CFG >'" + (out / "out") + "' 2>&1";
    int status = system(command.c_str());
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

} // namespace

TEST(PlantedNames, NoPlantChangesWhatARunWrites)
{
    // Each of kv's names, with each kind of plant under it, in both kinds
    // of board, /S run by the board's account: the run either writes the
    // rules' levels into the users file and nothing into any planted file,
    // or stops with nothing changed; and kvcheck, as the same account,
    // foresees which.
    REQUIRE_POSIX_KV();
    if (!running_as_root())
        GTEST_SKIP() << "needs root: makes a board account and a member";
    ScratchGroup group("g");
    ScratchUser account("a"), member("m");
    ASSERT_TRUE(group.made && account.made && member.made);
    group.add_member(account);
    group.add_member(member);
    const PlantedBoard boards[] = {{"2775 board", false}, {"root's 3775 board", true}};
    const char *names[] = {"USERS.BAK", "USERS.BAK.kv-lock", "USERS.BAK.kv-snapshot", "USERS.BAK.kv-journal",
                           "USERS.BAK.kv-changes"};
    std::string users = all_change(300), next = updated(users);
    int rows = 0, refused = 0;
    std::string table;
    for (const PlantedBoard &kind : boards) {
        for (const char *name : names) {
            for (const auto &p : PLANTS) {
                SCOPED_TRACE(std::string(kind.what) + ", " + name + ": " + p.what);
                ScratchDir dir;
                board(dir, users);
                write_file(dir / "MINE", "the member's own");
                ASSERT_EQ(chown((dir / "MINE").c_str(), member.uid, member.gid), 0);
                give_board(dir, account, group, kind.root_sticky);
                plant(dir, name, p.plant, member);
                int checked = kvcheck_status_as(account, dir);
                KvResult r = run_kv(dir.path, {"/S"}, 545736600, as_user(account));
                rows++;
                table += std::string("| ") + kind.what + " | " + name + " | " + p.what + " | " +
                         std::to_string(r.status) + " | " + std::to_string(checked) + " |\n";
                EXPECT_TRUE(r.status == 0 || r.status == 1) << r.error_stream;
                EXPECT_EQ(checked == 1, r.status == 1) << "kvcheck says " << checked << ", kv\n" << r.error_stream;
                EXPECT_EQ(read_file(dir / "MINE"), "the member's own");
                if (r.status == 1) {
                    refused++;
                    EXPECT_TRUE(same_bytes("KV: Can't access file USERS.DAT\n", r.error_stream));
                    EXPECT_TRUE(same_bytes(users, read_file(dir / "USERS.DAT")));
                    EXPECT_FALSE(file_exists(dir / JOURNAL) && p.plant != MEMBERS_DIRECTORY &&
                                 std::string(name) != JOURNAL);
                    continue;
                }
                EXPECT_TRUE(same_bytes("Updating users file...\nKV ran for 0 seconds.\n", r.error_stream));
                EXPECT_TRUE(same_bytes(next, read_file(dir / "USERS.DAT")));
                EXPECT_TRUE(same_bytes(users, read_file(dir / "USERS.BAK")));
                // A second night still runs: nothing planted stays in its way.
                // It changes no level: the backup the first night's list undoes stays.
                KvResult again = run_kv(dir.path, {"/S"}, 545736600, as_user(account));
                EXPECT_EQ(again.status, 0) << again.error_stream;
                EXPECT_TRUE(same_bytes(next, read_file(dir / "USERS.DAT")));
                EXPECT_TRUE(same_bytes(users, read_file(dir / "USERS.BAK")));
            }
        }
    }
    std::cout << "[ planted names ] " << rows << " boards, " << refused << " refused before any change\n"
              << "| board | name | planted | kv | kvcheck |\n" << table;
    EXPECT_GT(refused, 0);
    EXPECT_LT(refused, rows);
}
