// What a member of the board's group can no longer do: write a
// configuration through a long access list or a link of his on the way,
// steer the nightly log, take a report's temporary name in advance; a
// report with no temporary to be had is written in place; and the room
// a run needs is forecast by the changes it makes.
#include "support.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

const char *const WHY_ROOT = "runs kv as root in the directory of a scratch board account, with a scratch member";

bool holds(const std::string &text, const std::string &part)
{
    return text.find(part) != std::string::npos;
}

void give(const std::string &path, const ScratchUser &user)
{
    EXPECT_EQ(lchown(path.c_str(), user.uid, user.gid), 0) << path;
}

// A board in a 2775 directory of the board's account, whose group the
// member belongs to, as a board's users often do.
struct MembersBoard {
    ScratchUser account{"b"};
    ScratchUser member{"m", account.made ? account.name : ""};
    ScratchDir dir;
    std::string users = make_users_file(THREE_USERS);
    bool made = account.made && member.made;
    MembersBoard()
    {
        if (!made)
            return;
        write_file(dir / "KV.CFG", board_config("USERS.DAT", 5, 0, "", "-2 15\r\n1 30\r\n"));
        write_file(dir / "USERS.DAT", users);
        for (const std::string &path : {dir / "KV.CFG", dir / "USERS.DAT", dir.path})
            give(path, account);
        EXPECT_EQ(chmod(dir.path.c_str(), 02775), 0);
    }
    // A file or link of the member's in the board.
    void plant_file(const std::string &name, const std::string &bytes) const
    {
        write_file(dir / name, bytes);
        give(dir / name, member);
    }
    void plant_link(const std::string &target, const std::string &name) const
    {
        ASSERT_EQ(symlink(target.c_str(), (dir / name).c_str()), 0);
        give(dir / name, member);
    }
};

// Runs a shell command, its standard error kept in `error`; its status.
int shell(const std::string &command, std::string &error)
{
    ScratchDir scratch;
    int status = system((command + " 2>" + (scratch / "error")).c_str());
    error = read_file(scratch / "error");
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128;
}

std::string in_quotes(const std::string &text)
{
    return "'" + text + "'";
}

} // namespace

TEST(Members, TheWholeAccessListIsRead)
{
    // KV.CFG with N read-only entries and one that lets the member write:
    // kv and kvcheck refuse it whatever N; a list that cannot be read
    // counts as others'.
    REQUIRE_ROOT_AND_POSIX(WHY_ROOT);
    MembersBoard board;
    ASSERT_TRUE(board.made);
    std::string config = board.dir / "KV.CFG";
    std::string refusal = "KV: KV.CFG can be changed by " + board.member.name +
                          ", by its access list, not only by kv's user or root\n";
    for (int entries : {10, 64, 65, 200}) {
        SCOPED_TRACE(std::to_string(entries) + " read-only entries");
        std::string acl;
        for (int i = 0; i < entries; i++)
            acl += "u:" + std::to_string(70000 + i) + ":r,";
        std::string error;
        ASSERT_EQ(shell("setfacl -b " + in_quotes(config) + " && setfacl -m " + acl + "u:" + board.member.name + ":rw " +
                            in_quotes(config),
                        error),
                  0)
            << error;
        KvResult r = run_kv(board.dir.path, {"/U"});
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.error_stream, refusal);
        KvResult check = run_kvcheck(board.dir.path, {"-q"});
        EXPECT_EQ(check.status, 1);
        EXPECT_TRUE(holds(check.error_stream, refusal.substr(0, refusal.size() - 1))) << check.error_stream;
        EXPECT_FALSE(file_exists(board.dir / "USERS.LST"));
    }
    std::string error;
    ASSERT_EQ(shell("setfacl -b " + in_quotes(config), error), 0) << error;
    if (have_strace()) {
        SCOPED_TRACE("an access list that cannot be read");
        KvResult r = run_kv(board.dir.path, {"/U"}, 545736600, fault(board.dir, "KV.CFG", "fgetxattr", "error=EIO"));
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.error_stream, "KV: KV.CFG can be changed by whoever its access list names (kv cannot read the "
                                  "list), not only by kv's user or root\n");
    }
    EXPECT_EQ(run_kv(board.dir.path, {"/U"}).status, 0); // the list gone, kv reads it
}

TEST(Members, EveryLinkOnTheWayIsJudged)
{
    // The configuration in a folder of the account's; links to the folder
    // or the file, the account's or the member's, alone or in a chain.
    REQUIRE_ROOT_AND_POSIX(WHY_ROOT);
    MembersBoard board;
    ASSERT_TRUE(board.made);
    ASSERT_EQ(mkdir((board.dir / "real").c_str(), 0755), 0);
    give(board.dir / "real", board.account);
    ASSERT_EQ(rename((board.dir / "KV.CFG").c_str(), (board.dir / "real/KV.CFG").c_str()), 0);
    board.plant_link("real", "cfg");
    ASSERT_EQ(symlink("real", (board.dir / "mine").c_str()), 0);
    give(board.dir / "mine", board.account);
    ASSERT_EQ(symlink("cfg", (board.dir / "chain").c_str()), 0);
    give(board.dir / "chain", board.account);
    board.plant_link("real/KV.CFG", "KV.LNK");
    struct Case {
        const char *what;
        std::string config;
        std::string refused_by;    // "" when kv reads it
    };
    std::vector<Case> cases = {
        {"the account's link to the folder", "mine/KV.CFG", ""},
        {"the member's link to the folder", "cfg/KV.CFG", "the link cfg's owner, " + board.member.name},
        {"the account's link to the member's link to the folder", "chain/KV.CFG",
         "the link cfg's owner, " + board.member.name},
        {"the member's link to the file", "KV.LNK", "the link KV.LNK's owner, " + board.member.name},
        {"through . and ..", "./real/../cfg/./KV.CFG", "the link real/../cfg's owner, " + board.member.name},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        unlink((board.dir / "USERS.LST").c_str());
        KvResult r = run_kv(board.dir.path, {c.config, "/U"});
        KvResult check = run_kvcheck(board.dir.path, {"-q", c.config});
        if (c.refused_by.empty()) {
            EXPECT_EQ(r.status, 0) << r.error_stream;
            EXPECT_NE(check.status, 1) << check.error_stream;
            continue;
        }
        std::string refusal = "KV: " + c.config + " can be changed by " + c.refused_by + ", not only by kv's user or root";
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.error_stream, refusal + "\n");
        EXPECT_EQ(check.status, 1);
        EXPECT_TRUE(holds(check.error_stream, refusal)) << check.error_stream;
        EXPECT_FALSE(file_exists(board.dir / "USERS.LST"));
    }
}

TEST(Members, TheNightlyLogIsTheBoardAccountsOwn)
{
    // kv-nightly --log kv.log, from root's crontab and from the account's:
    // a link or a hard link the member made under kv.log, or a file of his
    // there, gets no line, and the users file stays as it was.
    REQUIRE_ROOT_AND_POSIX(WHY_ROOT);
    MembersBoard board;
    ASSERT_TRUE(board.made);
    ScratchDir prefix;
    for (const char *folder : {"bin", "libexec", "libexec/kv"})
        ASSERT_EQ(mkdir((prefix / folder).c_str(), 0755), 0);
    // Copies, not links: the board's account runs them, and the build may
    // lie in a directory only its owner can enter (a 0700 home).
    const std::pair<std::string, std::string> programs[] = {
        {std::string(KV_SOURCE_DIR) + "/systemd/kv-nightly", "libexec/kv/kv-nightly"},
        {KV_LOG_BINARY, "libexec/kv/kv-log"},
        {KV_BINARY, "bin/kv"},
        {KVCHECK_BINARY, "bin/kvcheck"}};
    for (const auto &[from, to] : programs) {
        write_file(prefix / to, read_file(from));
        ASSERT_EQ(chmod((prefix / to).c_str(), 0755), 0);
    }
    chmod(prefix.path.c_str(), 0755);
    struct Case {
        const char *what;
        const char *plant;         // "link", "hard link", "file" or "" for none
        bool as_root;              // root's crontab, else the account's
        std::string says;          // on standard error
    };
    std::vector<Case> cases = {
        {"no log yet, root's crontab", "", true, ""},
        {"no log yet, the account's crontab", "", false, ""},
        {"the member's link to the users file", "link", true, "kv-log: kv.log: a symbolic link, not followed"},
        {"... from the account's crontab", "link", false, "kv-log: kv.log: a symbolic link, not followed"},
        {"a hard link of the users file", "hard link", true,
         "kv-log: kv.log: not this user's own regular file with one name"},
        {"the member's own file", "file", false, "kv-log: kv.log: not this user's own regular file with one name"},
    };
    std::string users_before = read_file(board.dir / "USERS.DAT");
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        unlink((board.dir / "kv.log").c_str());
        std::string planted = std::string(c.plant) == "file" ? "the member's words\n" : "";
        if (std::string(c.plant) == "link")
            board.plant_link("USERS.DAT", "kv.log");
        else if (std::string(c.plant) == "hard link")
            ASSERT_EQ(link((board.dir / "USERS.DAT").c_str(), (board.dir / "kv.log").c_str()), 0);
        else if (std::string(c.plant) == "file") {
            board.plant_file("kv.log", planted);
            chmod((board.dir / "kv.log").c_str(), 0666);  // open to the account: the owner decides
        }
        std::string as = c.as_root ? "" : "setpriv --reuid=" + std::to_string(board.account.uid) + " --regid=" +
                                              std::to_string(board.account.gid) + " --init-groups -- ";
        std::string error;
        int status = shell("cd " + in_quotes(board.dir.path) + " && KV_TEST_CLOCK=545736600 " + as +
                               in_quotes(prefix / "libexec/kv/kv-nightly") + " --log kv.log KV.CFG",
                           error);
        if (*c.plant) {
            EXPECT_EQ(status, 1) << error;
            EXPECT_TRUE(holds(error, c.says)) << error;
            EXPECT_TRUE(same_bytes(users_before, read_file(board.dir / "USERS.DAT")));
            if (planted.size()) {
                EXPECT_EQ(read_file(board.dir / "kv.log"), planted);
            }
            continue;
        }
        EXPECT_EQ(status, 0) << error;
        EXPECT_EQ(error, "");
        struct stat st;
        ASSERT_EQ(lstat((board.dir / "kv.log").c_str(), &st), 0);
        EXPECT_TRUE(S_ISREG(st.st_mode));
        EXPECT_EQ(st.st_uid, board.account.uid);
        std::string log = read_file(board.dir / "kv.log");
        EXPECT_TRUE(holds(log, "KV ran for 0 seconds.\nkv-nightly: exit 0\n")) << log;
        EXPECT_NE(read_file(board.dir / "USERS.BAK"), "") << log;  // the night ran
        users_before = read_file(board.dir / "USERS.DAT");
    }
}

TEST(Members, PlantedTemporaryNamesAreNeverTaken)
{
    // The member plants names a report's temporary could have: the old
    // fixed one, names of the pattern, a link of the pattern to the users
    // file. The bulletin still goes in whole, by a rename (a reader who
    // held last night's sees it unchanged), and the plants stay as they
    // were. Even the name the run tries first, when taken, is passed over.
    REQUIRE_ROOT_AND_POSIX(WHY_ROOT);
    struct Case {
        const char *what;
        const char *part;          // KV_TEST_PART: the first name tried; "" for random
    };
    for (const Case &c : std::vector<Case>{{"random names", ""}, {"the first name taken", "AAAAAA"}}) {
        SCOPED_TRACE(c.what);
        MembersBoard board;
        ASSERT_TRUE(board.made);
        write_file(board.dir / "TOPTEN.TXT", "last night's bulletin\r\n");
        give(board.dir / "TOPTEN.TXT", board.account);
        board.plant_file("TOPTEN.TXT.kv-part", "fixed name");
        board.plant_file("TOPTEN.TXT.AAAAAA.kv-part", "pattern name");
        board.plant_link("USERS.DAT", "TOPTEN.TXT.BBBBBB.kv-part");
        int last_night = open((board.dir / "TOPTEN.TXT").c_str(), O_RDONLY);
        ASSERT_GE(last_night, 0);
        KvResult r = run_kv(board.dir.path, {"/T"}, 545736600, {}, {std::string("KV_TEST_PART=") + c.part});
        EXPECT_EQ(r.status, 0) << r.error_stream;
        char held[64] = {};
        EXPECT_EQ(pread(last_night, held, sizeof held - 1, 0), 23);
        close(last_night);
        EXPECT_STREQ(held, "last night's bulletin\r\n");       // renamed over, not written in place
        EXPECT_TRUE(holds(read_file(board.dir / "TOPTEN.TXT"), "Top")) << read_file(board.dir / "TOPTEN.TXT");
        EXPECT_EQ(read_file(board.dir / "TOPTEN.TXT.kv-part"), "fixed name");
        EXPECT_EQ(read_file(board.dir / "TOPTEN.TXT.AAAAAA.kv-part"), "pattern name");
        EXPECT_TRUE(same_bytes(board.users, read_file(board.dir / "USERS.DAT")));
        EXPECT_EQ(files_in(board.dir.path),
                  (std::vector<std::string>{"KV.CFG", "TOPTEN.TXT", "TOPTEN.TXT.AAAAAA.kv-part",
                                            "TOPTEN.TXT.BBBBBB.kv-part", "TOPTEN.TXT.kv-part", "USERS.DAT"}));
        // No warning of the member's files: they are no run's leftovers.
        KvResult check = run_kvcheck(board.dir.path, {"-q"});
        EXPECT_FALSE(holds(check.error_stream, "is left from a run")) << check.error_stream;
    }
}

TEST(Members, AReportWithNoTemporaryToBeHadIsWrittenInPlace)
{
    // A temporary that cannot be locked (ENOLCK, as NFS without its lock
    // daemon gives) or created (a folder the account may not add to, its
    // report writable): the report is written in place, whole, status 0,
    // and kvcheck foresees it.
    REQUIRE_ROOT_AND_POSIX(WHY_ROOT);
    struct Case {
        const char *what;
        bool no_locks;             // else a folder the account may not add to
    };
    for (const Case &c : std::vector<Case>{{"no record locks", true}, {"a folder closed to new files", false}}) {
        SCOPED_TRACE(c.what);
        if (c.no_locks && !have_strace())
            continue;
        MembersBoard board;
        ASSERT_TRUE(board.made);
        // The bulletin in a folder of its own, the account's.
        write_file(board.dir / "KV.CFG", dos("USERS.DAT\nUSERS.LST\n10 90\n-1\n5 0 RPT/TOPTEN.TXT\n-2 15\n1 30\n"));
        ASSERT_EQ(mkdir((board.dir / "RPT").c_str(), 0755), 0);
        write_file(board.dir / "RPT/TOPTEN.TXT", "last night's bulletin\r\n");
        for (const char *name : {"KV.CFG", "RPT", "RPT/TOPTEN.TXT"})
            give(board.dir / name, board.account);
        std::string error;
        std::string foreseen = "kvcheck: warning: kv would write RPT/TOPTEN.TXT in place, not whole";
        if (c.no_locks) {
            // kvcheck's look at the report's locks fails as the lock would.
            EXPECT_EQ(shell("cd " + in_quotes(board.dir.path) + " && strace -f -qq -o /dev/null -P RPT/TOPTEN.TXT -P " +
                                in_quotes(board.dir / "RPT/TOPTEN.TXT") +
                                " -e trace=fcntl -e inject=fcntl:error=ENOLCK " + KVCHECK_BINARY + " -q",
                            error),
                      2);
        } else {
            ASSERT_EQ(chmod((board.dir / "RPT").c_str(), 0555), 0);
            EXPECT_EQ(shell("cd " + in_quotes(board.dir.path) + " && " + KVCHECK_BINARY + " -q", error), 2);
        }
        EXPECT_TRUE(holds(error, foreseen)) << error;
        int last_night = open((board.dir / "RPT/TOPTEN.TXT").c_str(), O_RDONLY);
        ASSERT_GE(last_night, 0);
        std::vector<std::string> prefix;
        if (c.no_locks)
            prefix = fault(board.dir, "RPT/TOPTEN.TXT.kvtest.kv-part", "fcntl", "error=ENOLCK");
        KvResult r = run_kv(board.dir.path, {"/T"}, 545736600, prefix);
        EXPECT_EQ(r.status, 0) << r.error_stream;
        char held[32] = {};
        EXPECT_GT(pread(last_night, held, sizeof held - 1, 0), 0);
        close(last_night);
        EXPECT_NE(std::string(held), "last night's bulletin\r\n"); // written into the file itself
        EXPECT_TRUE(holds(read_file(board.dir / "RPT/TOPTEN.TXT"), "Top"));
        EXPECT_EQ(files_in(board.dir / "RPT"), std::vector<std::string>{"TOPTEN.TXT"});
    }
}

TEST(Forecast, TheJournalIsCountedByTheChanges)
{
    // 130,000 users of whom 50 change (level 5 is protected, 20 becomes 30): on a disk with room for the backup
    // copy and the reports and two pages more, kvcheck foresees no stop
    // (a journal of 50 entries, 656 bytes), and kv /T /S /U runs. With no
    // page to spare, both stop, kvcheck naming the journal's 656 bytes.
    if (!running_as_root())
        GTEST_SKIP() << "needs root to mount a small tmpfs";
    std::vector<TestUser> users;
    for (int i = 0; i < 130000; i++)
        users.push_back(TestUser{"USER " + std::to_string(i), "PLACE", "01-01-87", i % 2600 == 0 ? 20 : 5, i % 9, 3, 7, 12});
    std::string users_file = make_users_file(users);
    std::string config = board_config("USERS.DAT", 5, 0, "", "-2 30\r\n");
    auto pages = [](int64_t bytes) { return (bytes + 4095) / 4096 * 4096; };
    int64_t reports = 0;
    struct Case {
        const char *what;
        int spare_pages;           // beyond the copy and the reports
        bool stops;
    };
    for (const Case &c : std::vector<Case>{{"measuring", -1, false}, {"two pages spare", 2, false}, {"none", 0, true}}) {
        SCOPED_TRACE(c.what);
        ScratchDir dir;
        std::string disk = dir / "disk";
        mkdir(disk.c_str(), 0755);
        if (system(("mount -t tmpfs -o size=65536k,mode=755 kvtest " + disk + " 2>/dev/null").c_str()) != 0)
            GTEST_SKIP() << "cannot mount a tmpfs here";
        write_file(disk + "/KV.CFG", config);
        write_file(disk + "/USERS.DAT", users_file);
        if (c.spare_pages < 0) {
            EXPECT_EQ(run_kv(disk, {"KV.CFG", "/T", "/S", "/U"}).status, 0);
            reports = pages(int64_t(read_file(disk + "/TOPTEN.TXT").size())) +
                      pages(int64_t(read_file(disk + "/USERS.LST").size()));
            std::string after = read_file(disk + "/USERS.DAT");
            long changed = 0;
            for (size_t k = 0; k < users.size(); k++)
                changed += level_of(after, int(k)) != users[k].level;
            EXPECT_EQ(changed, 50);
            EXPECT_EQ(system(("umount " + disk).c_str()), 0);
            continue;
        }
        struct statvfs fs;
        ASSERT_EQ(statvfs(disk.c_str(), &fs), 0);
        int64_t free_bytes = int64_t(fs.f_bavail) * int64_t(fs.f_frsize);
        int64_t filler = free_bytes - (pages(int64_t(users_file.size())) + reports + int64_t(c.spare_pages) * 4096);
        write_file(disk + "/FILLER", std::string(size_t(filler), 'f'));
        KvResult check = run_kvcheck(disk, {"--dry-run", "-q"});
        KvResult run = run_kv(disk, {"KV.CFG", "/T", "/S", "/U"});
        std::string after = read_file(disk + "/USERS.DAT");
        EXPECT_EQ(system(("umount " + disk).c_str()), 0);
        EXPECT_EQ(check.status == 1, c.stops) << check.error_stream;
        EXPECT_EQ(run.status == 1, c.stops) << run.error_stream;
        if (c.stops) {
            EXPECT_TRUE(holds(check.error_stream, "the journal, 656 bytes, as USERS.BAK.kv-journal")) << check.error_stream;
            EXPECT_TRUE(same_bytes(users_file, after));
        }
    }
}
