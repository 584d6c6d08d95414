// Root's nightly run in a board directory that the board's account owns:
// kv runs as that account, opens regular files only, follows only links
// that their directory's owner could have made, and never copies a file
// into itself. Each case is something that account could set up.
#include "support.h"

#include <chrono>
#include <sys/stat.h>
#include <unistd.h>

namespace {

const std::string SECRET = "root's own secret\r\n";

const char *const WHY_ROOT = "runs kv as root in a directory of a scratch user";

// A board directory owned by `owner`, with a users file, a trailer and a
// configuration whose top uploader file is TOPTEN.TXT.
struct Board {
    ScratchDir dir;
    std::string users = make_users_file(THREE_USERS);
    Board(const ScratchUser &owner, const std::string &trailer = "TRAILER.TXT", const std::string &users_name = "USERS.DAT")
    {
        write_file(dir / "KV.CFG", board_config(users_name, 5, 0, trailer, "-2 15\r\n1 30\r\n"));
        write_file(dir / "USERS.DAT", users);
        write_file(dir / "TRAILER.TXT", "The trailer\r\n");
        give(owner, "");
        for (const char *name : {"KV.CFG", "USERS.DAT", "TRAILER.TXT"})
            give(owner, name);
    }
    // Hands a file (or the directory itself) to `owner`, without following links.
    void give(const ScratchUser &owner, const std::string &name) const
    {
        std::string path = name.empty() ? dir.path : dir / name;
        EXPECT_EQ(lchown(path.c_str(), owner.uid, owner.gid), 0) << path;
    }
    void link(const ScratchUser &owner, const std::string &target, const std::string &name) const
    {
        ASSERT_EQ(symlink(target.c_str(), (dir / name).c_str()), 0);
        give(owner, name);
    }
};

// A file only root may read, in a directory of root's.
struct RootOnlyFile {
    ScratchDir dir;
    std::string path = dir / "SECRET.DAT";
    RootOnlyFile()
    {
        write_file(path, SECRET);
        chmod(path.c_str(), 0600);
    }
};

unsigned owner_of(const std::string &path)
{
    struct stat st;
    return lstat(path.c_str(), &st) == 0 ? st.st_uid : ~0u;
}

} // namespace

TEST(BoardOwner, RootRunsAsTheBoardsAccount)
{
    REQUIRE_ROOT_AND_POSIX(WHY_ROOT);
    ScratchUser board_account("b");
    ASSERT_TRUE(board_account.made);
    Board board(board_account);
    KvResult r = run_kv(board.dir.path, {"/T", "/S", "/U"});
    EXPECT_EQ(r.status, 0) << r.error_stream;
    for (const char *name : {"USERS.DAT", "USERS.BAK", "USERS.LST", "TOPTEN.TXT"}) {
        SCOPED_TRACE(name);
        EXPECT_EQ(owner_of(board.dir / name), board_account.uid);
    }

    // A board directory of root's own: kv stays root.
    ScratchDir own;
    write_file(own / "KV.CFG", board_config("USERS.DAT", 5, 0));
    write_file(own / "USERS.DAT", board.users);
    ASSERT_EQ(run_kv(own.path, {"/T", "/U"}).status, 0);
    EXPECT_EQ(owner_of(own / "TOPTEN.TXT"), 0u);
}

TEST(BoardOwner, StepDownThatFailsStopsBeforeAnyFile)
{
    REQUIRE_ROOT_AND_POSIX(WHY_ROOT);
    ScratchUser board_account("b");
    ASSERT_TRUE(board_account.made);
    Board board(board_account);
    KvResult r = run_kv(board.dir.path, {"/S"}, 545736600, {}, {"KV_TEST_FAIL=drop:1"});
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(same_bytes("KV: Can't run as the owner of the board directory\n", r.error_stream));
    EXPECT_EQ(files_in(board.dir.path), (std::vector<std::string>{"KV.CFG", "TRAILER.TXT", "USERS.DAT"}));
}

TEST(BoardOwner, ReportsThatLeadOutOfTheBoard)
{
    // Links to a file of root's, to a device, or made by somebody else:
    // the report is not written and the run goes on (status 2).
    REQUIRE_ROOT_AND_POSIX(WHY_ROOT);
    ScratchUser board_account("b"), stranger("x");
    ASSERT_TRUE(board_account.made && stranger.made);
    RootOnlyFile victim;
    chmod(victim.path.c_str(), 0644);
    struct Case {
        const char *what;
        std::string report;
        std::string target;
        const ScratchUser *link_owner;
        std::string message;
    };
    std::vector<Case> cases = {
        {"top uploader file to a file of root's", "TOPTEN.TXT", victim.path, &board_account,
         "KV: Can't create top uploader file TOPTEN.TXT"},
        {"users list to a file of root's", "USERS.LST", victim.path, &board_account,
         "KV: Can't create users-list file USERS.LST"},
        {"top uploader file to a device", "TOPTEN.TXT", "/dev/null", &board_account,
         "KV: Can't create top uploader file TOPTEN.TXT"},
        {"users list through another user's link", "USERS.LST", "ELSEWHERE.LST", &stranger,
         "KV: Can't create users-list file USERS.LST"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        Board board(board_account);
        board.link(*c.link_owner, c.target, c.report);
        KvResult r = run_kv(board.dir.path, {"/T", "/S", "/U"});
        EXPECT_EQ(r.status, 2);
        EXPECT_NE(r.error_stream.find(c.message), std::string::npos) << r.error_stream;
        EXPECT_EQ(read_file(victim.path), SECRET);
        EXPECT_FALSE(file_exists(board.dir / "ELSEWHERE.LST"));
        EXPECT_EQ(board.users, read_file(board.dir / "USERS.BAK"));
    }
}

TEST(BoardOwner, FilesKvMayNotRead)
{
    // A trailer that leads to a file only root may read, and a users file
    // named by an absolute path to one: both are refused with the
    // messages for a file that cannot be opened; nothing changes.
    REQUIRE_ROOT_AND_POSIX(WHY_ROOT);
    ScratchUser board_account("b");
    ASSERT_TRUE(board_account.made);
    RootOnlyFile secret;
    {
        Board board(board_account);
        board.link(board_account, secret.path, "NOTE.TXT");
        write_file(board.dir / "KV.CFG", board_config("USERS.DAT", 5, 0, "NOTE.TXT"));
        board.give(board_account, "KV.CFG");
        KvResult r = run_kv(board.dir.path, {"/T"});
        EXPECT_EQ(r.status, 1);
        EXPECT_TRUE(same_bytes("Scanning users file...\nKV: NOTE.TXT not found!\n", r.error_stream));
        EXPECT_EQ(read_file(board.dir / "TOPTEN.TXT").find("secret"), std::string::npos);
    }
    {
        Board board(board_account, "", secret.path);
        KvResult r = run_kv(board.dir.path, {"/S"});
        EXPECT_EQ(r.status, 1);
        EXPECT_TRUE(same_bytes("KV: Can't access file " + secret.path + "\n", r.error_stream));
        EXPECT_EQ(files_in(secret.dir.path), std::vector<std::string>{"SECRET.DAT"});
        EXPECT_EQ(read_file(secret.path), SECRET);
    }
}

TEST(BoardOwner, FifosEndTheRunPromptly)
{
    REQUIRE_ROOT_AND_POSIX(WHY_ROOT);
    ScratchUser board_account("b");
    ASSERT_TRUE(board_account.made);
    struct Case {
        const char *fifo;
        int status;
        std::string error_stream;
    };
    std::vector<Case> cases = {
        {"TOPTEN.TXT", 2, "Scanning users file...\nKV: Can't create top uploader file TOPTEN.TXT"
                          "Updating users file...\nKV ran for 0 seconds.\n"},
        {"TRAILER.TXT", 1, "Scanning users file...\nKV: TRAILER.TXT not found!\n"},
        {"KV.CFG", 1, "KV: can't open KV.CFG\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.fifo);
        Board board(board_account);
        unlink((board.dir / c.fifo).c_str());
        ASSERT_EQ(mkfifo((board.dir / c.fifo).c_str(), 0666), 0);
        board.give(board_account, c.fifo);
        auto start = std::chrono::steady_clock::now();
        KvResult r = run_kv(board.dir.path, {"/T", "/S"}, 545736600, {"timeout", "10"});
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
        EXPECT_EQ(r.status, c.status);
        EXPECT_TRUE(same_bytes(c.error_stream, r.error_stream));
        EXPECT_EQ(read_file(board.dir / "USERS.DAT").substr(0, 20), board.users.substr(0, 20));
        EXPECT_FALSE(file_exists(board.dir / "USERS.DAT.kv-new"));
    }
}

TEST(BoardOwner, TrailerThatIsTheTopUploaderFile)
{
    // Another spelling of the same file must not copy the report into
    // itself: the trailer reads as empty, as under the same name.
    REQUIRE_ROOT_AND_POSIX(WHY_ROOT);
    ScratchUser board_account("b");
    ASSERT_TRUE(board_account.made);
    ScratchDir same_name;
    write_file(same_name / "KV.CFG", board_config("USERS.DAT", 5, 0, "TOPTEN.TXT"));
    write_file(same_name / "USERS.DAT", make_users_file(THREE_USERS));
    ASSERT_EQ(run_kv(same_name.path, {"/T"}).status, 0);
    for (const char *spelling : {"./TOPTEN.TXT", "SAME.TXT"}) {
        SCOPED_TRACE(spelling);
        Board board(board_account, spelling);
        board.link(board_account, "TOPTEN.TXT", "SAME.TXT");
        KvResult r = run_kv(board.dir.path, {"/T"}, 545736600, {"timeout", "10"});
        EXPECT_EQ(r.status, 0);
        std::string report = read_file(board.dir / "TOPTEN.TXT");
        EXPECT_LT(report.size(), 10000u);
        EXPECT_TRUE(same_bytes(read_file(same_name / "TOPTEN.TXT"), report));
    }
}

TEST(BoardOwner, ReportsNeverOverwriteEachOtherOrTheConfiguration)
{
    REQUIRE_ROOT_AND_POSIX(WHY_ROOT);
    ScratchUser board_account("b");
    ASSERT_TRUE(board_account.made);
    struct Case {
        const char *list;
        const char *top;
        const char *kept;
    };
    for (const Case &c : std::vector<Case>{{"./TOPTEN.TXT", "TOPTEN.TXT", "TOPTEN.TXT"},
                                           {"TRAILER.TXT", "TOPTEN.TXT", "TRAILER.TXT"},
                                           {"./KV.CFG", "TOPTEN.TXT", "KV.CFG"},
                                           {"USERS.LST", "./KV.CFG", "KV.CFG"}}) {
        SCOPED_TRACE(std::string(c.list) + " and " + c.top);
        Board board(board_account);
        write_file(board.dir / "KV.CFG",
                   dos(std::string("USERS.DAT\n") + c.list + "\n10 90\n-1\n5 0 " + c.top + " TRAILER.TXT\n"));
        board.give(board_account, "KV.CFG");
        std::string before = c.kept == std::string("TOPTEN.TXT") ? "" : read_file(board.dir / c.kept);
        KvResult r = run_kv(board.dir.path, {"/T", "/U"});
        EXPECT_EQ(r.status, 2) << r.error_stream;
        if (!before.empty())
            EXPECT_EQ(read_file(board.dir / c.kept), before);
        else
            EXPECT_NE(read_file(board.dir / c.kept).find("Top 3 Uploaders"), std::string::npos);
    }
}

TEST(BoardOwner, SysopsOwnLinkIntoTheDisplayDirectory)
{
    // The board's account links the users list into its display folder:
    // followed, whether root or the account itself runs kv.
    REQUIRE_ROOT_AND_POSIX(WHY_ROOT);
    ScratchUser board_account("b");
    ASSERT_TRUE(board_account.made);
    for (bool as_account : {false, true}) {
        SCOPED_TRACE(as_account ? "as the board's account" : "as root");
        Board board(board_account);
        ASSERT_EQ(mkdir((board.dir / "display").c_str(), 0755), 0);
        board.give(board_account, "display");
        board.link(board_account, "display/USERS.LST", "USERS.LST");
        KvResult r = run_kv(board.dir.path, {"/U"}, 545736600,
                            as_account ? as_user(board_account) : std::vector<std::string>{});
        EXPECT_EQ(r.status, 0) << r.error_stream;
        EXPECT_NE(read_file(board.dir / "display/USERS.LST").find("ANNA EXAMPLE"), std::string::npos);
        EXPECT_EQ(owner_of(board.dir / "display/USERS.LST"), board_account.uid);
    }
}
