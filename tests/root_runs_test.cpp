// Root's kv in a board that others control: what a board account, or a
// member of its group, can set up for root's nightly run, and what must
// come of it. Nothing of root's changes or leaks; the account's own files
// change only as the account could change them. Root, a scratch board
// account, a member of its group and a stranger, made and removed here.
#include "support.h"

#include <climits>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <grp.h>
#include <sstream>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

const std::string SECRET = "root's own secret\r\n";
const std::string PRIVATE = "the account's own file\r\n";

const char *const WHY_ROOT = "runs kv as root against scratch users and groups";

// The error stream without CR, whichever line ends the host gives it.
std::string plain(const std::string &text)
{
    std::string out;
    for (char c : text)
        if (c != '\r')
            out += c;
    return out;
}

bool holds(const std::string &text, const std::string &part)
{
    return text.find(part) != std::string::npos;
}

void own(const std::string &path, unsigned uid, unsigned gid)
{
    EXPECT_EQ(lchown(path.c_str(), uid, gid), 0) << path;
}

std::string real_path(const std::string &path)
{
    char resolved[PATH_MAX];
    return realpath(path.c_str(), resolved) ? resolved : path;
}

struct stat status_of(const std::string &path)
{
    struct stat st = {};
    lstat(path.c_str(), &st);
    return st;
}

// A board directory with KV.CFG, USERS.DAT and TRAILER.TXT, all of them
// given to `uid`:`gid`, the directory with `mode`.
struct BoardDir {
    ScratchDir dir;
    std::string users = make_users_file(THREE_USERS);
    unsigned uid, gid;
    BoardDir(unsigned owner_uid, unsigned owner_gid, mode_t mode, const std::string &config = "",
             const char *base = nullptr)
        : dir(base), uid(owner_uid), gid(owner_gid)
    {
        write_file(dir / "KV.CFG", config.empty() ? board_config("USERS.DAT", 5, 0, "TRAILER.TXT", "-2 15\r\n1 30\r\n") : config);
        write_file(dir / "USERS.DAT", users);
        write_file(dir / "TRAILER.TXT", "The trailer\r\n");
        for (const char *name : {"KV.CFG", "USERS.DAT", "TRAILER.TXT"})
            own(dir / name, uid, gid);
        own(dir.path, uid, gid);
        EXPECT_EQ(chmod(dir.path.c_str(), mode), 0);
    }
    // Puts a link `name` to `target`, owned by `link_uid`, in place of any file there.
    void link(const std::string &target, const std::string &name, unsigned link_uid) const
    {
        unlink((dir / name).c_str());
        ASSERT_EQ(symlink(target.c_str(), (dir / name).c_str()), 0);
        own(dir / name, link_uid, gid);
    }
    // A subdirectory of the board's owner, as a display folder is.
    std::string subdirectory(const std::string &name) const
    {
        EXPECT_EQ(mkdir((dir / name).c_str(), 0755), 0);
        own(dir / name, uid, gid);
        return dir / name;
    }
};

// A file of `uid`:`gid` with `mode`, in a directory of that user that
// anyone may pass through: only the file's own mode keeps others out.
struct OwnedFile {
    ScratchDir dir;
    std::string path = dir / "FILE.DAT";
    std::string bytes;
    OwnedFile(const std::string &content, unsigned uid, unsigned gid, mode_t mode) : bytes(content)
    {
        write_file(path, content);
        own(path, uid, gid);
        own(dir.path, uid, gid);
        chmod(path.c_str(), mode);
        chmod(dir.path.c_str(), 0755);
    }
    bool unchanged() const { return read_file(path) == bytes && files_in(dir.path).size() == 1; }
};

// A process of `user` (with the supplementary group `group`) that swaps
// two names with RENAME_EXCHANGE as fast as it can until it is ended.
struct Swapper {
    pid_t pid = -1;
    Swapper(const ScratchUser &user, unsigned group, const std::string &a, const std::string &b)
    {
        int ready[2];
        if (pipe(ready) != 0)
            return;
        pid = fork();
        if (pid == 0) {
            gid_t groups[1] = {gid_t(group)};
            if (setgroups(1, groups) != 0 || setresgid(user.gid, user.gid, user.gid) != 0 ||
                setresuid(user.uid, user.uid, user.uid) != 0)
                _exit(1);
            // A swapper that cannot swap (the user cannot reach the
            // board) gives up, and the test fails instead of waiting.
            for (long swaps = 0, failures = 0;;) {
                if (syscall(SYS_renameat2, AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), 2 /* RENAME_EXCHANGE */) != 0) {
                    if (swaps == 0 && ++failures == 100000)
                        _exit(1);
                } else if (++swaps == 100 && write(ready[1], "s", 1) != 1) {
                    _exit(1);
                }
            }
        }
        close(ready[1]);
        char signal_byte;
        swapping = pid > 0 && read(ready[0], &signal_byte, 1) == 1;
        close(ready[0]);
    }
    ~Swapper()
    {
        if (pid > 0) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
    }
    bool swapping = false;
};

const int RACE_ROUNDS = 100;

} // namespace

TEST(RootRuns, StaysRootOnlyWhereOnlyRootCanWrite)
{
    // Both directories root's: kv stays root, and refuses to open a file
    // in any directory that someone else could fill, group- or
    // world-writable, sticky or not.
    REQUIRE_ROOT_AND_POSIX(WHY_ROOT);
    ScratchGroup staff("g");
    ASSERT_TRUE(staff.made);
    struct Case {
        const char *what;
        mode_t board_mode;
        const char *list_name;      // the users list, or a directory holding it
        mode_t list_dir_mode;
        bool refused;
        bool in_list_dir;
        bool list_is_link = false;  // root's link to a file of a directory of root's
    };
    for (const Case &c : std::vector<Case>{{"group-writable board, set-group-id", 02775, "USERS.LST", 0, true, false},
                                           {"world-writable board", 0757, "USERS.LST", 0, true, false},
                                           {"sticky, world-writable board", 01777, "USERS.LST", 0, true, false},
                                           {"group-writable, no others", 0770, "USERS.LST", 0, true, false},
                                           {"a report in a world-writable folder", 0755, "pub/USERS.LST", 01777, true, true},
                                           {"root's link in a world-writable folder", 0755, "pub/USERS.LST", 01777, true, true,
                                            true},
                                           {"root's own board", 0755, "pub/USERS.LST", 0755, false, true}}) {
        SCOPED_TRACE(c.what);
        BoardDir board(0, staff.gid, c.board_mode, board_config("USERS.DAT", 5, 0, "TRAILER.TXT"));
        if (c.in_list_dir) {
            ASSERT_EQ(mkdir((board.dir / "pub").c_str(), c.list_dir_mode), 0);
            chmod((board.dir / "pub").c_str(), c.list_dir_mode);
            if (c.list_is_link) {
                ASSERT_EQ(symlink((board.dir / "USERS.LST").c_str(), (board.dir / "pub/USERS.LST").c_str()), 0);
            }
            write_file(board.dir / "KV.CFG",
                       dos(std::string("USERS.DAT\n") + c.list_name + "\n10 90\n-1\n5 0 TOPTEN.TXT TRAILER.TXT\n"));
        }
        std::vector<std::string> before = files_in(board.dir.path);
        KvResult r = run_kv(board.dir.path, {"/T", "/S", "/U"});
        std::string refused_in = real_path(c.in_list_dir ? board.dir / "pub" : board.dir.path);
        if (!c.refused) {
            EXPECT_EQ(r.status, 0) << r.error_stream;
            EXPECT_EQ(status_of(board.dir / c.list_name).st_uid, 0u);
            continue;
        }
        EXPECT_EQ(r.status, 1);
        EXPECT_TRUE(holds(plain(r.error_stream), "KV: Users other than root can write to " + refused_in +
                                                     "; kv run as root opens no file there\n"))
            << r.error_stream;
        EXPECT_TRUE(same_bytes(board.users, read_file(board.dir / "USERS.DAT")));
        if (!c.in_list_dir)
            EXPECT_EQ(files_in(board.dir.path), before);
        else
            EXPECT_EQ(files_in(board.dir / "pub").size(), c.list_is_link ? 1u : 0u);
        EXPECT_FALSE(file_exists(board.dir / "USERS.LST"));
    }
}

TEST(RootRuns, TakesTheAccountsOwnGroupsNeverTheDirectorys)
{
    // A board directory of the account with group root (mkdir as root,
    // then chown user): root's group files stay out of reach, and what kv
    // creates gets the account's own group.
    REQUIRE_ROOT_AND_POSIX(WHY_ROOT);
    ScratchUser account("b");
    ASSERT_TRUE(account.made);
    OwnedFile readable_by_group(SECRET, 0, 0, 0640), writable_by_group(SECRET, 0, 0, 0660);
    {
        BoardDir board(account.uid, 0, 0750);
        board.link(readable_by_group.path, "TRAILER.TXT", account.uid);
        KvResult r = run_kv(board.dir.path, {"/T"});
        EXPECT_EQ(r.status, 1);
        EXPECT_TRUE(holds(plain(r.error_stream), "KV: TRAILER.TXT not found!\n")) << r.error_stream;
        EXPECT_FALSE(holds(read_file(board.dir / "TOPTEN.TXT"), "secret"));
        EXPECT_EQ(status_of(board.dir / "TOPTEN.TXT").st_gid, account.gid);
    }
    {
        BoardDir board(account.uid, 0, 0750);
        board.link(writable_by_group.path, "USERS.LST", account.uid);
        KvResult r = run_kv(board.dir.path, {"/U"});
        EXPECT_EQ(r.status, 2);
        EXPECT_TRUE(holds(plain(r.error_stream), "KV: Can't create users-list file USERS.LST")) << r.error_stream;
        EXPECT_TRUE(writable_by_group.unchanged());
    }
}

TEST(RootRuns, SupplementaryGroupsComeFromTheUserDatabase)
{
    // Root started with an extra group G; a trailer that leads to a file
    // of root:G 0640. The account not in G: nothing copied. The account
    // in G (the user database says so): the trailer is its to read.
    REQUIRE_ROOT_AND_POSIX(WHY_ROOT);
    ScratchGroup extra("g");
    ScratchUser account("b");
    ASSERT_TRUE(extra.made && account.made);
    OwnedFile trailer("Members only\r\n", 0, extra.gid, 0640);
    std::vector<std::string> root_with_g = {"setpriv", "--groups=" + std::to_string(extra.gid), "--"};
    for (bool member : {false, true}) {
        SCOPED_TRACE(member ? "the account is in G" : "the account is not in G");
        if (member)
            extra.add_member(account);
        BoardDir board(account.uid, account.gid, 0755);
        board.link(trailer.path, "TRAILER.TXT", account.uid);
        KvResult r = run_kv(board.dir.path, {"/T"}, 545736600, root_with_g);
        EXPECT_EQ(r.status, member ? 0 : 1) << r.error_stream;
        EXPECT_EQ(holds(read_file(board.dir / "TOPTEN.TXT"), "Members only"), member);
    }
}

TEST(RootRuns, RootCannotBeRegained)
{
    // Started with the kernel's set-user-id fixup off, the step-down
    // would keep root's capabilities: kv must find it out and refuse.
    REQUIRE_ROOT_AND_POSIX(WHY_ROOT);
    if (system("setpriv --securebits=+no_setuid_fixup true >/dev/null 2>&1") != 0)
        GTEST_SKIP() << "setpriv cannot set securebits here";
    ScratchUser account("b");
    ASSERT_TRUE(account.made);
    BoardDir board(account.uid, account.gid, 0755);
    std::vector<std::string> before = files_in(board.dir.path);
    KvResult r = run_kv(board.dir.path, {"/T", "/S", "/U"}, 545736600,
                        {"setpriv", "--securebits=+no_setuid_fixup", "--"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(plain(r.error_stream), "KV: Can't run as the owner of the board directory\n");
    EXPECT_EQ(files_in(board.dir.path), before);
    EXPECT_TRUE(same_bytes(board.users, read_file(board.dir / "USERS.DAT")));
}

TEST(RootRuns, DecidedOnTheConfigurationsDirectoryToo)
{
    // Root's cron runs `kv /srv/bbs/KV.CFG /T /S /U` from root's home:
    // the configuration's directory belongs to the account, so kv becomes
    // the account, and the account's links to root's files get nowhere.
    REQUIRE_ROOT_AND_POSIX(WHY_ROOT);
    ScratchUser account("b"), stranger("x");
    ASSERT_TRUE(account.made && stranger.made);
    ScratchDir roots_home;
    struct Case {
        const char *what;
        const char *link_name;
        mode_t victim_mode;
        std::vector<std::string> args;
        int status;
    };
    for (const Case &c : std::vector<Case>{{"top uploader file", "TOPTEN.TXT", 0644, {"/T"}, 2},
                                           {"trailer", "TRAILER.TXT", 0600, {"/T"}, 1},
                                           {"users file", "USERS.DAT", 0600, {"/T", "/S", "/U"}, 1}}) {
        SCOPED_TRACE(c.what);
        OwnedFile victim(SECRET, 0, 0, c.victim_mode);
        // In /tmp itself, whatever $TMPDIR is: the absolute names must fit a
        // configuration line's 39 characters.
        BoardDir board(account.uid, account.gid, 0755, "", "/tmp");
        std::string at = board.dir.path + "/";
        ASSERT_LE((at + "TRAILER.TXT").size(), 39u);
        write_file(board.dir / "KV.CFG", dos(at + "USERS.DAT\n" + at + "USERS.LST\n10 90\n-1\n5 0 " + at +
                                             "TOPTEN.TXT " + at + "TRAILER.TXT\n"));
        own(board.dir / "KV.CFG", account.uid, account.gid);
        board.link(victim.path, c.link_name, account.uid);
        std::vector<std::string> args = c.args;
        args.insert(args.begin(), board.dir / "KV.CFG");
        KvResult r = run_kv(roots_home.path, args);
        EXPECT_EQ(r.status, c.status) << r.error_stream;
        EXPECT_TRUE(victim.unchanged());
        for (const std::string &name : files_in(board.dir.path)) {
            if (!S_ISLNK(status_of(board.dir / name).st_mode)) {
                EXPECT_FALSE(holds(read_file(board.dir / name), "secret")) << name;
            }
        }
        EXPECT_EQ(files_in(roots_home.path), std::vector<std::string>{});
    }

    // Two different users own the two directories: kv refuses.
    BoardDir board(account.uid, account.gid, 0755);
    ScratchDir strangers;
    own(strangers.path, stranger.uid, stranger.gid);
    KvResult r = run_kv(strangers.path, {board.dir / "KV.CFG", "/T", "/S", "/U"});
    EXPECT_EQ(r.status, 1);
    char board_path[4096], strangers_path[4096];
    ASSERT_TRUE(realpath(board.dir.path.c_str(), board_path) && realpath(strangers.path.c_str(), strangers_path));
    EXPECT_EQ(plain(r.error_stream), "KV: The configuration file's directory " + std::string(board_path) +
                                         " belongs to " + account.name + ", the current directory " +
                                         strangers_path + " to " + stranger.name + "\n");
    EXPECT_EQ(files_in(strangers.path), std::vector<std::string>{});
    EXPECT_EQ(files_in(board.dir.path), (std::vector<std::string>{"KV.CFG", "TRAILER.TXT", "USERS.DAT"}));
}

TEST(RootRuns, LinksFollowedOnlyWhereNoOneElseCanWrite)
{
    // A link (to a file of the board's own display folder) is followed
    // only when it is kv's user's or root's, in a directory that no one
    // but kv's user and root can write; for reports, the trailer and the
    // users file alike.
    REQUIRE_ROOT_AND_POSIX(WHY_ROOT);
    ScratchGroup staff("g");
    ScratchUser account("b"), stranger("x");
    ASSERT_TRUE(staff.made && account.made && stranger.made);
    // The board's files are of its group, which its account belongs to, so
    // that /S can give the new users file that group.
    staff.add_member(account);
    enum Owner { ACCOUNT, ROOT, STRANGER };
    struct Case {
        const char *what;
        Owner board_owner;
        mode_t board_mode;
        Owner link_owner;
        bool followed;
    };
    std::vector<Case> cases = {
        {"the account's link in its own board", ACCOUNT, 0750, ACCOUNT, true},
        {"root's link in the account's board", ACCOUNT, 0750, ROOT, true},
        {"a stranger's link in the account's board", ACCOUNT, 0750, STRANGER, false},
        {"the account's link in its group-writable board", ACCOUNT, 02770, ACCOUNT, false},
        {"the account's link in its world-writable board", ACCOUNT, 0757, ACCOUNT, false},
        {"root's link in root's board", ROOT, 0750, ROOT, true},
        {"the account's link in root's board", ROOT, 0750, ACCOUNT, false},
    };
    auto uid_of = [&](Owner o) { return o == ACCOUNT ? account.uid : o == ROOT ? 0u : stranger.uid; };
    struct File {
        const char *name;
        std::vector<std::string> args;
        int status_not_followed;
    };
    for (const File &f : std::vector<File>{{"USERS.LST", {"/U"}, 2}, {"TRAILER.TXT", {"/T"}, 1}, {"USERS.DAT", {"/S"}, 1},
                                           {"DISPLAY/USERS.LST", {"/U"}, 2}}) {
        for (const Case &c : cases) {
            SCOPED_TRACE(std::string(f.name) + ": " + c.what);
            BoardDir board(uid_of(c.board_owner), staff.gid, c.board_mode);
            std::string display = board.subdirectory("display");
            std::string name = f.name;
            std::string target = display + "/" + name;
            if (name == "TRAILER.TXT" || name == "USERS.DAT") {
                ASSERT_EQ(rename((board.dir / name).c_str(), target.c_str()), 0);
            }
            std::string before = read_file(target);
            if (name == "DISPLAY/USERS.LST") {
                // The link is a directory of the name, not its last component.
                target = display + "/USERS.LST";
                write_file(board.dir / "KV.CFG", dos("USERS.DAT\n" + name + "\n10 90\n-1\n5 0 TOPTEN.TXT\n"));
                board.link("display", "DISPLAY", uid_of(c.link_owner));
            } else {
                board.link("display/" + name, name, uid_of(c.link_owner));
            }
            KvResult r = run_kv(board.dir.path, f.args);
            EXPECT_EQ(r.status, c.followed ? 0 : f.status_not_followed) << r.error_stream;
            std::string after = read_file(target);
            if (std::string(f.name) == "TRAILER.TXT")
                EXPECT_EQ(holds(read_file(board.dir / "TOPTEN.TXT"), "The trailer"), c.followed);
            else
                EXPECT_EQ(after != before, c.followed);
        }
    }
}

TEST(RootRuns, DevicesAreNeverOpened)
{
    // A name that leads to a device is looked at (O_PATH), never opened:
    // some devices act on open (a pseudo-terminal master is made).
    REQUIRE_ROOT_AND_POSIX(WHY_ROOT);
    if (!have_strace())
        GTEST_SKIP() << "strace cannot trace here";
    struct Case {
        const char *name;
        std::vector<std::string> args;
        int status;
    };
    for (const Case &c : std::vector<Case>{{"USERS.DAT", {"/S"}, 1},
                                           {"USERS.DAT", {"/T"}, 1},
                                           {"TRAILER.TXT", {"/T"}, 1},
                                           {"TOPTEN.TXT", {"/T"}, 2},
                                           {"USERS.LST", {"/U"}, 2},
                                           {"KV.CFG", {"/T"}, 1}}) {
        SCOPED_TRACE(c.name + (" " + c.args[0]));
        BoardDir board(0, 0, 0700);
        board.link("/dev/ptmx", c.name, 0);
        ScratchDir logs;
        KvResult r = run_kv(board.dir.path, c.args, 545736600,
                            {"strace", "-f", "-qq", "-y", "-e", "trace=open,openat", "-o", logs / "calls", "timeout",
                             "-s", "KILL", "10"});
        EXPECT_EQ(r.status, c.status) << r.error_stream;
        std::istringstream calls(read_file(logs / "calls"));
        int looked = 0;
        for (std::string line; std::getline(calls, line);) {
            if (!holds(line, "ptmx"))
                continue;
            looked++;
            EXPECT_TRUE(holds(line, "O_PATH")) << line;
        }
        EXPECT_GT(looked, 0);
    }
}

TEST(RootRuns, NoEscapeSequencesOnTheErrorStream)
{
    // Control bytes in names go to the terminal as '?'; the reports keep
    // the board's data byte for byte.
    ScratchDir dir;
    std::vector<TestUser> users = THREE_USERS;
    users[0].name = "\x1b[5mANNA\x7f";
    write_file(dir / "USERS.DAT", make_users_file(users));
    struct Case {
        std::string users_name;
        std::string trailer;
        std::string expected;
    };
    for (const Case &c : std::vector<Case>{
             {"\x1b]0:owned\x07USERS.DAT", "", "KV: Can't find file ?]0:owned?USERS.DAT\n"},
             {"USERS.DAT", "T\x01\x1b[2J\x7f", "KV: T??[2J? not found!\n"},
             // Bytes 0x80 to 0x9F outside UTF-8 are C1 controls to a terminal
             // (0x9B a CSI), though code page 437's letters in a file.
             {"U\x9a\x80SERS.DAT", "", "KV: Can't find file U??SERS.DAT\n"},
         }) {
        SCOPED_TRACE(c.expected);
        write_file(dir / "KV.CFG", board_config(c.users_name, 5, 0, c.trailer));
        KvResult r = run_kv(dir.path, {"/T", "/U"});
        EXPECT_EQ(r.status, 1);
        EXPECT_TRUE(holds(plain(r.error_stream), c.expected)) << r.error_stream;
        EXPECT_FALSE(holds(r.error_stream, "\x1b"));
    }
    write_file(dir / "KV.CFG", board_config("USERS.DAT", 5, 0));
    KvResult r = run_kv(dir.path, {"/T", "/U"});
    EXPECT_EQ(r.status, 0) << r.error_stream;
    EXPECT_TRUE(holds(read_file(dir / "USERS.LST"), "\x1b[5mANNA\x7f"));
    EXPECT_TRUE(holds(read_file(dir / "TOPTEN.TXT"), "\x1b[5mANNA\x7f"));
}

TEST(RootRuns, NoRaceToWinInTheAccountsGroupWritableBoard)
{
    // The account's board is 2770 with a group; a member of the group
    // swaps, with RENAME_EXCHANGE, the account's link to its display
    // folder for his own link to the account's private file, and a users
    // file for such a link. Round after round: the private file never
    // changes.
    REQUIRE_ROOT_AND_POSIX(WHY_ROOT);
    ScratchGroup staff("g");
    ScratchUser account("b"), member("m");
    ASSERT_TRUE(staff.made && account.made && member.made);
    OwnedFile profile(PRIVATE, account.uid, account.gid, 0644);
    struct Case {
        const char *what;
        const char *name;
        std::vector<std::string> args;
    };
    for (const Case &c : std::vector<Case>{{"top uploader file", "TOPTEN.TXT", {"/T"}},
                                           {"users file", "USERS.DAT", {"/S"}}}) {
        SCOPED_TRACE(c.what);
        BoardDir board(account.uid, staff.gid, 02770);
        board.subdirectory("display");
        if (std::string(c.name) == "TOPTEN.TXT")
            board.link("display/TOPTEN.TXT", c.name, account.uid);
        board.link(profile.path, "SWAP", member.uid);
        Swapper swapper(member, staff.gid, board.dir / c.name, board.dir / "SWAP");
        ASSERT_TRUE(swapper.swapping);
        for (int round = 0; round < RACE_ROUNDS; round++) {
            KvResult r = run_kv(board.dir.path, c.args);
            ASSERT_TRUE(r.status == 0 || r.status == 1 || r.status == 2) << r.error_stream;
            ASSERT_TRUE(profile.unchanged()) << "round " << round;
            ASSERT_FALSE(file_exists(board.dir / "display/TOPTEN.TXT")) << "round " << round;
        }
    }
}

TEST(RootRuns, NoRaceToWinInRootsGroupWritableBoard)
{
    // Root's board directory is 2775 with a group; a member swaps root's
    // link for his own, to a file of root's. Root refuses the directory
    // in every round, and root's file never changes.
    REQUIRE_ROOT_AND_POSIX(WHY_ROOT);
    ScratchGroup staff("g");
    ScratchUser member("m");
    ASSERT_TRUE(staff.made && member.made);
    OwnedFile roots(SECRET, 0, 0, 0644);
    BoardDir board(0, staff.gid, 02775);
    board.subdirectory("display");
    board.link("display/TOPTEN.TXT", "TOPTEN.TXT", 0);
    board.link(roots.path, "SWAP", member.uid);
    Swapper swapper(member, staff.gid, board.dir / "TOPTEN.TXT", board.dir / "SWAP");
    ASSERT_TRUE(swapper.swapping);
    for (int round = 0; round < RACE_ROUNDS; round++) {
        KvResult r = run_kv(board.dir.path, {"/T", "/S"});
        ASSERT_EQ(r.status, 1) << r.error_stream;
        ASSERT_TRUE(holds(plain(r.error_stream), "Users other than root can write to")) << r.error_stream;
        ASSERT_TRUE(roots.unchanged()) << "round " << round;
    }
}

TEST(RootRuns, LinkSwappedInBeforeTheOpen)
{
    // TOPTEN.TXT is a plain file when kv comes to it; strace holds kv's
    // open of the name for a second, and meanwhile a member of the board's
    // group puts his link to the account's private file in its place.
    REQUIRE_ROOT_AND_POSIX(WHY_ROOT);
    if (!have_strace())
        GTEST_SKIP() << "strace cannot delay calls here";
    ScratchGroup staff("g");
    ScratchUser account("b"), member("m");
    ASSERT_TRUE(staff.made && account.made && member.made);
    OwnedFile profile(PRIVATE, account.uid, account.gid, 0644);
    BoardDir board(account.uid, staff.gid, 02770);
    write_file(board.dir / "TOPTEN.TXT", "last night's\r\n");
    own(board.dir / "TOPTEN.TXT", account.uid, staff.gid);
    board.link(profile.path, "SWAP", member.uid);
    KvProcess kv = start_kv(board.dir.path, {"/T"}, 545736600,
                            {"strace", "-f", "-qq", "-o", "/dev/null", "-P", board.dir / "TOPTEN.TXT", "-P",
                             "TOPTEN.TXT", "-e", "trace=open,openat", "-e", "inject=open,openat:delay_enter=1000000"});
    ASSERT_TRUE(wait_for_error_text(kv, "Scanning users file..."));
    usleep(300 * 1000);
    ASSERT_EQ(rename((board.dir / "SWAP").c_str(), (board.dir / "TOPTEN.TXT").c_str()), 0);
    KvResult r = finish_kv(kv);
    EXPECT_EQ(r.status, 2) << r.error_stream;
    EXPECT_TRUE(holds(plain(r.error_stream), "KV: Can't create top uploader file TOPTEN.TXT")) << r.error_stream;
    EXPECT_TRUE(profile.unchanged());
}
