// Reports written whole, row by row: what a report ends as (tonight's, whole,
// or last night's, as it was) when its temporary's name is taken, when the
// disk is full, when another run writes the same report, and which files
// of other accounts stay as they are.
#include "support.h"

#include "platform/host.h"

#include <cstdio>
#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

const char *LAST_LIST = "last night's list\r\n";
const char *LAST_BULLETIN = "last night's bulletin\r\n";
const char *HOLD = "KV_TEST_HOLD_UNTIL=GO";

#define REQUIRE_POSIX_KV()                                                                                             \
    do {                                                                                                               \
        if (getenv("KV_EXE") && *getenv("KV_EXE"))                                                                     \
            GTEST_SKIP() << "POSIX files and accounts";                                                                \
    } while (0)

// A board with last night's reports in `dir`.
void make_board(const ScratchDir &dir)
{
    std::vector<TestUser> people;
    for (int i = 0; i < 130; i++)
        people.push_back(TestUser{"USER " + std::to_string(i), "SOMEWHERE, OH", "04-17-87", 20 + i % 50, i % 9, i % 7,
                                  100 + i, 3 + i});
    std::string config = board_config("USERS.DAT", 5, 60, "", "-2 15\r\n1 30\r\n");
    config.replace(config.find("\r\n-1\r\n"), 6, "\r\n25\r\n");
    write_file(dir / "KV.CFG", config);
    write_file(dir / "USERS.DAT", make_users_file(people));
    write_file(dir / "TOPTEN.TXT", LAST_BULLETIN);
    write_file(dir / "USERS.LST", LAST_LIST);
}

// Tonight's reports of that board, from a run on a board of its own.
std::string tonights(const std::string &report, const std::vector<std::string> &switches = {"/T", "/U"})
{
    ScratchDir reference;
    make_board(reference);
    run_kv(reference.path, switches);
    return read_file(reference / report);
}

// The names in `dir` that hold a report's temporary part.
std::vector<std::string> temporaries_in(const std::string &dir)
{
    std::vector<std::string> found;
    for (const std::string &name : files_in(dir))
        if (name.find(".kv-part") != std::string::npos)
            found.push_back(name);
    return found;
}

struct stat status_of(const std::string &path)
{
    struct stat st = {};
    lstat(path.c_str(), &st);
    return st;
}

} // namespace

TEST(ReportsWrittenWhole, EachReportIsWrittenWholeOrLeftAsItWas)
{
    REQUIRE_POSIX_KV();
    struct Case {
        const char *what;
        std::vector<std::string> switches;
        void (*plant)(const ScratchDir &dir);
        int status;
        bool list_tonights;        // else last night's
        bool bulletin_tonights;
        std::vector<std::string> left;   // names under .kv-part after the run
    };
    std::vector<Case> cases = {
        {"a directory under the list's temporary name", {"/U"},
         [](const ScratchDir &dir) { mkdir((dir / "USERS.LST.kv-part").c_str(), 0700); }, 0, true, false,
         {"USERS.LST.kv-part"}},
        {"only the list", {"/U"}, [](const ScratchDir &) {}, 0, true, false, {}},
        {"levels and the list, no /T", {"/S", "/U"}, [](const ScratchDir &) {}, 0, true, false, {}},
        {"levels alone", {"/S"}, [](const ScratchDir &) {}, 0, false, false, {}},
        // What a killed run left goes at the next run, whatever it writes.
        {"a killed bulletin's temporary, then only the list", {"/U"},
         [](const ScratchDir &dir) { write_file(dir / "TOPTEN.TXT.kv-part", "half a bulletin"); }, 0, true, false, {}},
        {"a killed bulletin's temporary, then levels alone", {"/S"},
         [](const ScratchDir &dir) { write_file(dir / "TOPTEN.TXT.kv-part", "half a bulletin"); }, 0, false, false, {}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        ScratchDir dir;
        make_board(dir);
        c.plant(dir);
        KvResult r = run_kv(dir.path, c.switches);
        EXPECT_EQ(r.status, c.status) << r.error_stream;
        EXPECT_TRUE(same_bytes(c.list_tonights ? tonights("USERS.LST", c.switches) : LAST_LIST,
                               read_file(dir / "USERS.LST")));
        EXPECT_TRUE(same_bytes(c.bulletin_tonights ? tonights("TOPTEN.TXT", c.switches) : LAST_BULLETIN,
                               read_file(dir / "TOPTEN.TXT")));
        EXPECT_EQ(temporaries_in(dir.path), c.left);
    }
}

TEST(ReportsWrittenWhole, EachTemporaryIsSyncedBeforeItsRename)
{
    REQUIRE_POSIX_KV();
    if (!have_strace())
        GTEST_SKIP() << "strace cannot trace here";
    ScratchDir dir;
    make_board(dir);
    std::string log = dir / "calls.log";
    KvResult r = run_kv(dir.path, {"/T", "/U"}, 545736600,
                        {"strace", "-f", "-qq", "-o", log, "-e", "trace=openat,fsync,fdatasync,rename,renameat,renameat2"});
    ASSERT_EQ(r.status, 0) << r.error_stream;
    std::string calls = read_file(log);
    for (const std::string report : {"TOPTEN.TXT", "USERS.LST"}) {
        SCOPED_TRACE(report);
        size_t create = calls.find(report + ".kv-part");
        while (create != std::string::npos && calls.substr(create, calls.find('\n', create) - create).find("O_CREAT") ==
                                                  std::string::npos)
            create = calls.find(report + ".kv-part", create + 1);
        ASSERT_NE(create, std::string::npos) << calls;
        size_t result = calls.find("= ", create) + 2;
        std::string fd = calls.substr(result, calls.find('\n', create) - result);
        size_t sync = calls.find("sync(" + fd + ")", create);
        ASSERT_NE(sync, std::string::npos) << "no sync of descriptor " << fd << " in\n" << calls;
        size_t rename = calls.find("rename", create);
        while (rename != std::string::npos &&
               calls.substr(rename, calls.find('\n', rename) - rename).find(report + ".kv-part") == std::string::npos)
            rename = calls.find("rename", rename + 1);
        ASSERT_NE(rename, std::string::npos) << calls;
        EXPECT_LT(sync, rename) << calls;
    }
}

TEST(ReportsWrittenWhole, ASecondRunBesideAHeldFirstOneLeavesItsTemporaryAlone)
{
    // The first run is held with its list's temporary made; a second /U
    // and kvcheck run meanwhile. The temporary in use is no leftover.
    REQUIRE_POSIX_KV();
    ScratchDir dir;
    make_board(dir);
    KvProcess first = start_kv(dir.path, {"/U"}, 545736600, {}, {HOLD});
    ASSERT_TRUE(wait_for_error_text(first, "Generating users list...\n"));
    // The list is opened just after its progress line.
    for (int waited = 0; waited < 500 && temporaries_in(dir.path).empty(); waited++)
        usleep(10000);
    ASSERT_EQ(temporaries_in(dir.path).size(), 1u);
    std::string held = temporaries_in(dir.path)[0];
    ino_t held_inode = status_of(dir / held).st_ino;
    KvResult check = run_kvcheck(dir.path, {});
    EXPECT_EQ(check.error_stream.find("the next run removes it"), std::string::npos) << check.error_stream;
    KvResult second = run_kv(dir.path, {"/U"});
    EXPECT_EQ(second.status, 0) << second.error_stream;
    EXPECT_EQ(status_of(dir / held).st_ino, held_inode) << "the first run's temporary was taken for a leftover";
    write_file(dir / "GO", "");
    KvResult done = finish_kv(first);
    EXPECT_EQ(done.status, 0) << done.error_stream;
    EXPECT_TRUE(same_bytes(tonights("USERS.LST", {"/U"}), read_file(dir / "USERS.LST")));
    EXPECT_EQ(temporaries_in(dir.path), std::vector<std::string>{});
}

TEST(ReportsWrittenWhole, AFullDiskWithNoFreeInodeKeepsLastNightsReports)
{
    REQUIRE_ROOT_AND_POSIX("a tmpfs with no free inode");
    ScratchDir dir;
    if (mount("tmpfs", dir.path.c_str(), "tmpfs", 0, "size=128k,nr_inodes=64,mode=0700") != 0)
        GTEST_SKIP() << "cannot mount a tmpfs here";
    make_board(dir);
    // The disk's blocks taken first, then its inodes.
    {
        std::string block(4096, 'x');
        FILE *filler = fopen((dir / "FILLER").c_str(), "wb");
        ASSERT_NE(filler, nullptr);
        while (fwrite(block.data(), 1, block.size(), filler) == block.size() && fflush(filler) == 0)
            ;
        fclose(filler);
        for (int i = 0;; i++) {
            int fd = open((dir / ("INODE" + std::to_string(i))).c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
            if (fd < 0)
                break;
            close(fd);
        }
    }
    KvResult r = run_kv(dir.path, {"/T", "/U"});
    EXPECT_EQ(r.status, 2) << r.error_stream;
    EXPECT_TRUE(same_bytes(LAST_LIST, read_file(dir / "USERS.LST")));
    EXPECT_TRUE(same_bytes(LAST_BULLETIN, read_file(dir / "TOPTEN.TXT")));
    EXPECT_EQ(temporaries_in(dir.path), std::vector<std::string>{});
    umount(dir.path.c_str());
}

TEST(ReportsWrittenWhole, AnotherAccountsFilesStayItsOwn)
{
    // The board's account runs kv in its own directory. Another account's
    // file under a temporary's name is not kv's leftover; another account's
    // report is written in place and keeps its owner, also where kv could
    // give a temporary its group.
    REQUIRE_ROOT_AND_POSIX("files of another account in a directory kv's user owns");
    ScratchUser board_account("r");
    ScratchUser other("q");
    ASSERT_TRUE(board_account.made && other.made);
    struct Case {
        const char *what;
        const char *name;          // the other account's file
        bool boards_group;         // in the board account's group, else its own
        bool report;               // a report kv writes in place; else under a temporary's name
    };
    std::vector<Case> cases = {
        {"a file under the list's temporary name", "USERS.LST.kv-part", false, false},
        {"a file in kv's group under the bulletin's temporary name", "TOPTEN.TXT.kv-part", true, false},
        {"the list, in the other account's group", "USERS.LST", false, true},
        {"the list, in kv's group", "USERS.LST", true, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        ScratchDir dir;
        make_board(dir);
        std::string path = dir / c.name;
        if (!c.report)
            write_file(path, "the other account's");
        for (const std::string &name : files_in(dir.path))
            ASSERT_EQ(chown((dir / name).c_str(), board_account.uid, board_account.gid), 0);
        ASSERT_EQ(chown(dir.path.c_str(), board_account.uid, board_account.gid), 0);
        ASSERT_EQ(chown(path.c_str(), other.uid, c.boards_group ? board_account.gid : other.gid), 0);
        ASSERT_EQ(chmod(path.c_str(), 0666), 0);
        struct stat before = status_of(path);
        KvResult r = run_kv(dir.path, {"/T", "/U"}, 545736600, as_user(board_account));
        EXPECT_EQ(r.status, 0) << r.error_stream;
        struct stat after = status_of(path);
        EXPECT_EQ(after.st_ino, before.st_ino);
        EXPECT_EQ(after.st_uid, other.uid);
        if (c.report) {
            EXPECT_TRUE(same_bytes(tonights(c.name), read_file(path)));
        } else {
            EXPECT_EQ(read_file(path), "the other account's");
        }
        EXPECT_TRUE(same_bytes(tonights("USERS.LST"), read_file(dir / "USERS.LST")));
        EXPECT_TRUE(same_bytes(tonights("TOPTEN.TXT"), read_file(dir / "TOPTEN.TXT")));
    }
}

TEST(ReportsWrittenWhole, OnlyARegularFileIsAReportToWriteOrReplace)
{
    // The report's look asks for a regular file itself, whatever the open
    // that precedes it lets through.
    REQUIRE_POSIX_KV();
    ScratchDir dir;
    ASSERT_EQ(mkfifo((dir / "FIFO").c_str(), 0600), 0);
    mkdir((dir / "DIRECTORY").c_str(), 0700);
    write_file(dir / "REGULAR", "a report");
    struct Case {
        std::string name;
        ReportTarget target;
    };
    std::vector<Case> cases = {
        {"/dev/null", REPORT_REFUSED},
        {dir / "FIFO", REPORT_REFUSED},
        {dir / "DIRECTORY", REPORT_REFUSED},
        {dir / "REGULAR", REPORT_REPLACEABLE},
    };
    for (const Case &c : cases) {
        for (bool look_only : {true, false}) {
            SCOPED_TRACE(c.name + (look_only ? " looked at" : " to be written"));
            FileIdentity identity{};
            EXPECT_EQ(host_look_at_report(c.name.c_str(), look_only, identity), c.target);
        }
    }
}
