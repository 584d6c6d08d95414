// Reports written whole: under a temporary beside the report, renamed
// over it only when complete; what a kill, a full disk or a failed write
// leaves; which reports are written in place; and the files no report is
// ever written over.
#include "support.h"

#include "output/report_output.h"
#include "platform/platform.h"

#include <cstdio>
#include <iostream>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

const char *const TEMPORARY = ".kvtest.kv-part"; // as KV_TEST_PART has the test runs name them

// A board of 130 users (two chunks), or `count`, with a trailer and last
// night's reports.
struct ReportBoard {
    ScratchDir dir;
    std::string users;
    explicit ReportBoard(const std::string &trailer_text = "A note from the sysop\r\n", int count = 130)
    {
        std::vector<TestUser> people;
        for (int i = 0; i < count; i++)
            people.push_back(TestUser{"USER " + std::to_string(i), "SOMEWHERE, OH", "04-17-87", 20 + i % 50,
                                      i % 9, i % 7, 100 + i, 3 + i});
        users = make_users_file(people);
        std::string config = board_config("USERS.DAT", 5, 60, "TRAILER.TXT", "-2 15\r\n1 30\r\n");
        config.replace(config.find("\r\n-1\r\n"), 6, "\r\n25\r\n"); // a level kvcheck does not warn of
        write_file(dir / "KV.CFG", config);
        write_file(dir / "USERS.DAT", users);
        write_file(dir / "TRAILER.TXT", trailer_text);
        write_file(dir / "TOPTEN.TXT", "last night's bulletin\r\n");
        write_file(dir / "USERS.LST", "last night's list\r\n");
    }
};

bool has_temporary(const ScratchDir &dir)
{
    for (const std::string &name : files_in(dir.path))
        if (name.find(TEMPORARY) != std::string::npos)
            return true;
    return false;
}

ino_t inode_of(const std::string &path)
{
    struct stat st;
    return stat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

// The strace filter of both reports and their temporaries, under the
// names kv opens them by (relative to the directory it walks) and as
// open files.
std::vector<std::string> report_paths(const ScratchDir &dir)
{
    std::vector<std::string> paths;
    for (std::string name : {"TOPTEN.TXT", "USERS.LST"}) {
        for (const std::string &spelled : {name, name + TEMPORARY}) {
            paths.push_back("-P");
            paths.push_back(dir / spelled);
            paths.push_back("-P");
            paths.push_back(spelled);
        }
    }
    return paths;
}

std::vector<std::string> traced(const std::vector<std::string> &head, const std::vector<std::string> &paths)
{
    std::vector<std::string> prefix = head;
    prefix.insert(prefix.end(), paths.begin(), paths.end());
    return prefix;
}

} // namespace

TEST(WholeReports, EveryCallOfTheReportsKilledOrFull)
{
    // Each system call kv makes on a report or its temporary, in turn:
    // SIGKILL or SIGINT (a Ctrl-C) there, or ENOSPC from it. Each report is last night's or the
    // complete new one, never part; the next run leaves no temporary.
    if (!have_strace())
        GTEST_SKIP() << "strace cannot trace here";
    for (const std::vector<std::string> &args : {std::vector<std::string>{"/T", "/U"}, {"/T", "/S", "/U"}}) {
        ReportBoard clean;
        std::string log = clean.dir / "calls.log";
        ASSERT_EQ(run_kv(clean.dir.path, args, 545736600,
                         traced({"strace", "-f", "-qq", "-o", log}, report_paths(clean.dir)))
                      .status,
                  0);
        std::string bulletin = read_file(clean.dir / "TOPTEN.TXT"), list = read_file(clean.dir / "USERS.LST");
        int points = 0, left_as_before = 0;
        for (const auto &call : system_calls(log)) {
            for (int when = 1; when <= call.second; when++) {
                for (const std::string &how :
                     {std::string("signal=SIGKILL"), std::string("signal=SIGINT"), std::string("error=ENOSPC")}) {
                    SCOPED_TRACE(args.size() == 2 ? "/T /U " : "/T /S /U ");
                    SCOPED_TRACE(call.first + " #" + std::to_string(when) + " " + how);
                    ReportBoard board;
                    std::string inject = "inject=" + call.first + ":" + how + ":when=" + std::to_string(when);
                    KvResult r = run_kv(board.dir.path, args, 545736600,
                                        traced({"strace", "-f", "-qq", "-o", "/dev/null", "-e", "trace=" + call.first,
                                                "-e", inject},
                                               report_paths(board.dir)));
                    points++;
                    std::string top = read_file(board.dir / "TOPTEN.TXT"), users = read_file(board.dir / "USERS.LST");
                    ASSERT_TRUE(top == "last night's bulletin\r\n" || top == bulletin) << same_bytes(bulletin, top);
                    ASSERT_TRUE(users == "last night's list\r\n" || users == list) << same_bytes(list, users);
                    left_as_before += top != bulletin || users != list;
                    if (r.status != 128 + 9) {
                        EXPECT_FALSE(has_temporary(board.dir)) << r.error_stream;
                    }
                    ASSERT_EQ(run_kv(board.dir.path, args).status, 0);
                    EXPECT_FALSE(has_temporary(board.dir));
                    EXPECT_TRUE(same_bytes(bulletin, read_file(board.dir / "TOPTEN.TXT")));
                    EXPECT_TRUE(same_bytes(list, read_file(board.dir / "USERS.LST")));
                }
            }
        }
        // The sweep reached the reports' writes, and some faults did stop one.
        std::cout << "[ swept    ] " << points << " faults at the reports' calls\n";
        EXPECT_GT(points, 20);
        EXPECT_GT(left_as_before, 0);
    }
}

TEST(WholeReports, AReaderSeesTheOldReportUntilTheNewOneIsComplete)
{
    // Stopped in the write of the users list (SIGINT), the run removes
    // its temporary; last night's list was in place all along.
    if (!have_strace())
        GTEST_SKIP() << "strace cannot trace here";
    ReportBoard board;
    ino_t before = inode_of(board.dir / "USERS.LST");
    KvResult r = run_kv(board.dir.path, {"/U"}, 545736600,
                        fault(board.dir, std::string("USERS.LST") + TEMPORARY, "write", "signal=SIGINT:when=1"));
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(same_bytes("Generating users list...\nKV: Interrupted\n", r.error_stream));
    EXPECT_EQ(read_file(board.dir / "USERS.LST"), "last night's list\r\n");
    EXPECT_EQ(inode_of(board.dir / "USERS.LST"), before);
    EXPECT_FALSE(has_temporary(board.dir));
}

TEST(WholeReports, MissingTrailerPutsTheBulletinUpToItsRuleInPlace)
{
    ReportBoard board;
    unlink((board.dir / "TRAILER.TXT").c_str());
    KvResult r = run_kv(board.dir.path, {"/T", "/U"});
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(same_bytes("Scanning users file...\nKV: TRAILER.TXT not found!\n", r.error_stream));
    std::string top = read_file(board.dir / "TOPTEN.TXT");
    std::string rule(76, '_');
    ASSERT_GT(top.size(), rule.size() + 5);
    EXPECT_EQ(top.substr(top.size() - rule.size() - 5), " " + rule + "\r\n\r\n");
    EXPECT_EQ(read_file(board.dir / "USERS.LST"), "last night's list\r\n");
    EXPECT_FALSE(has_temporary(board.dir));
}

// Tests of POSIX modes and link counts, which a Windows build under Wine
// does not have.
#define REQUIRE_POSIX_KV()                                                                                             \
    do {                                                                                                               \
        if (getenv("KV_EXE") && *getenv("KV_EXE"))                                                                     \
            GTEST_SKIP() << "POSIX modes and links";                                                                   \
    } while (0)

TEST(WholeReports, TheNewReportKeepsTheOldGroupAndModeNeverMoreOpen)
{
    REQUIRE_POSIX_KV();
    struct Case {
        mode_t old_mode;   // of last night's report; 0: no report yet
        mode_t umask;
        mode_t new_mode;
    };
    for (const Case &c : {Case{0600, 022, 0600}, Case{0640, 077, 0640}, Case{0664, 022, 0664}, Case{0, 027, 0640}}) {
        char octal[32];
        snprintf(octal, sizeof octal, "%o", unsigned(c.umask));
        SCOPED_TRACE(std::to_string(c.old_mode) + " umask " + octal);
        ReportBoard board;
        std::string report = board.dir / "TOPTEN.TXT";
        if (c.old_mode)
            chmod(report.c_str(), c.old_mode);
        else
            unlink(report.c_str());
        KvResult r = run_kv(board.dir.path, {"/T"}, 545736600, {"sh", "-c", std::string("umask ") + octal +
                                                                                 " && exec \"$0\" \"$@\""});
        EXPECT_EQ(r.status, 0) << r.error_stream;
        struct stat st;
        ASSERT_EQ(stat(report.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, c.new_mode);
        EXPECT_NE(read_file(report), "last night's bulletin\r\n");
    }
}

TEST(WholeReports, ReportsThatCannotBeReplacedAreWrittenInPlace)
{
    // A second name of the report keeps seeing the report: written in
    // place, not replaced.
    REQUIRE_POSIX_KV();
    ReportBoard board;
    ASSERT_EQ(link((board.dir / "USERS.LST").c_str(), (board.dir / "SHOWN.LST").c_str()), 0);
    ino_t before = inode_of(board.dir / "USERS.LST");
    ino_t fresh = inode_of(board.dir / "TOPTEN.TXT");
    ASSERT_EQ(run_kv(board.dir.path, {"/T", "/U"}).status, 0);
    EXPECT_EQ(inode_of(board.dir / "USERS.LST"), before);
    EXPECT_EQ(read_file(board.dir / "SHOWN.LST"), read_file(board.dir / "USERS.LST"));
    EXPECT_NE(read_file(board.dir / "USERS.LST"), "last night's list\r\n");
    // The other report, with one name, was replaced.
    EXPECT_NE(inode_of(board.dir / "TOPTEN.TXT"), fresh);
}

TEST(WholeReports, AReportWithAnAccessListIsWrittenInPlace)
{
    REQUIRE_POSIX_KV();
    ReportBoard board;
    std::string report = board.dir / "USERS.LST";
    if (system(("setfacl -m u:nobody:r '" + report + "' 2>/dev/null").c_str()) != 0)
        GTEST_SKIP() << "setfacl cannot give this file system an access list";
    ino_t before = inode_of(report);
    ASSERT_EQ(run_kv(board.dir.path, {"/U"}).status, 0);
    EXPECT_EQ(inode_of(report), before);
    EXPECT_EQ(system(("getfacl -p '" + report + "' 2>/dev/null | grep -q '^user:nobody:r--'").c_str()), 0);
}

TEST(WholeReports, AnotherAccountsReportIsWrittenInPlace)
{
    REQUIRE_ROOT_AND_POSIX("a report of another account in a directory kv's user owns");
    ScratchUser board_account("w");
    ScratchUser other("o");
    ASSERT_TRUE(board_account.made && other.made);
    ReportBoard board;
    for (const char *name : {"", "KV.CFG", "USERS.DAT", "TRAILER.TXT", "TOPTEN.TXT"})
        ASSERT_EQ(chown((board.dir / name).c_str(), board_account.uid, board_account.gid), 0);
    std::string list = board.dir / "USERS.LST";
    ASSERT_EQ(chown(list.c_str(), other.uid, other.gid), 0);
    ASSERT_EQ(chmod(list.c_str(), 0666), 0);
    ino_t before = inode_of(list);
    KvResult r = run_kv(board.dir.path, {"/U"}, 545736600, as_user(board_account));
    ASSERT_EQ(r.status, 0) << r.error_stream;
    struct stat st;
    ASSERT_EQ(stat(list.c_str(), &st), 0);
    EXPECT_EQ(st.st_ino, before);
    EXPECT_EQ(st.st_uid, other.uid);
    EXPECT_NE(read_file(list), "last night's list\r\n");
}

TEST(WholeReports, LeftoverTemporariesGoOnlyWhenTheyAreKvsOwn)
{
    // What a killed run left is removed by the next run, whatever it is
    // asked to do; a link, a directory or a file with a second name under
    // a temporary's name is not kv's leftover and stays.
    struct Case {
        const char *what;
        void (*make)(const ScratchDir &dir, const std::string &name);
        bool removed;
    };
    std::vector<Case> cases = {
        {"a regular file", [](const ScratchDir &dir, const std::string &name) { write_file(dir / name, "half"); },
         true},
        {"a symbolic link",
         [](const ScratchDir &dir, const std::string &name) {
             write_file(dir / "ELSEWHERE", "keep");
             ASSERT_EQ(symlink("ELSEWHERE", (dir / name).c_str()), 0);
         },
         false},
        {"a file with a second name",
         [](const ScratchDir &dir, const std::string &name) {
             write_file(dir / "ELSEWHERE", "keep");
             ASSERT_EQ(link((dir / "ELSEWHERE").c_str(), (dir / name).c_str()), 0);
         },
         false},
        {"a directory", [](const ScratchDir &dir, const std::string &name) { mkdir((dir / name).c_str(), 0700); },
         false},
    };
    for (const Case &c : cases) {
        for (const char *switches : {"/S", "/T"}) {
            SCOPED_TRACE(std::string(c.what) + " " + switches);
            ReportBoard board;
            std::string name = std::string("USERS.LST") + TEMPORARY;
            c.make(board.dir, name);
            KvResult r = run_kv(board.dir.path, {switches});
            EXPECT_EQ(r.status, 0) << r.error_stream;
            struct stat st;
            EXPECT_EQ(lstat((board.dir / name).c_str(), &st) != 0, c.removed);
        }
    }
}

TEST(WholeReports, TemporaryNamesAreNoReports)
{
    ReportBoard board;
    write_file(board.dir / "KV.CFG",
               dos("USERS.DAT\nTOPTEN.TXT.KV-PART\n10 90\n-1\n5 60 TOPTEN.TXT\n"));
    KvResult r = run_kv(board.dir.path, {"/U"});
    EXPECT_EQ(r.status, 2);
    EXPECT_TRUE(same_bytes("Generating users list...\nKV: Can't create users-list file TOPTEN.TXT.KV-PARTKV ran for 0 "
                           "seconds.\n",
                           r.error_stream));
    EXPECT_FALSE(file_exists(board.dir / "TOPTEN.TXT.KV-PART"));
}

TEST(WholeReports, NoReportOverTheTrailer)
{
    // The trailer as the run finds it is never written over, with or
    // without /T, under its own name or another that leads to it.
    struct Case {
        const char *what;
        const char *config;
        std::vector<std::string> args;
        const char *error_stream;
    };
    std::vector<Case> cases = {
        {"users list named as the trailer, /U alone", "USERS.DAT\nTRAILER.TXT\n10 90\n-1\n5 60 TOPTEN.TXT TRAILER.TXT\n",
         {"/U"}, "Generating users list...\nKV: Can't create users-list file TRAILER.TXTKV ran for 0 seconds.\n"},
        {"top uploader file named as the trailer", "USERS.DAT\nUSERS.LST\n10 90\n-1\n5 60 TRAILER.TXT TRAILER.TXT\n",
         {"/T"}, "Scanning users file...\nKV: Can't create top uploader file TRAILER.TXTKV ran for 0 seconds.\n"},
        {"top uploader file as another spelling of the trailer",
         "USERS.DAT\nUSERS.LST\n10 90\n-1\n5 60 ./TRAILER.TXT TRAILER.TXT\n", {"/T", "/U"},
         "Scanning users file...\nKV: Can't create top uploader file ./TRAILER.TXTGenerating users list...\nKV ran for "
         "0 seconds.\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        ReportBoard board("The sysop's own text\r\n");
        write_file(board.dir / "KV.CFG", dos(c.config));
        KvResult r = run_kv(board.dir.path, c.args);
        EXPECT_EQ(r.status, 2);
        EXPECT_TRUE(same_bytes(c.error_stream, r.error_stream));
        EXPECT_EQ(read_file(board.dir / "TRAILER.TXT"), "The sysop's own text\r\n");
        EXPECT_EQ(read_file(board.dir / "USERS.DAT"), board.users);
    }
}

TEST(WholeReports, NoReportOverAFileWithANulByteInItsHead)
{
    // A NUL in the first 4,096 bytes: a users file, a backup or another
    // program's data, which no report replaces. One byte further on, the
    // file is taken for an old report.
    struct Case {
        size_t nul_at;
        bool refused;
    };
    for (const Case &c : {Case{0, true}, Case{4095, true}, Case{4096, false}}) {
        SCOPED_TRACE(c.nul_at);
        ReportBoard board;
        std::string data(5000, 'x');
        data[c.nul_at] = '\0';
        write_file(board.dir / "USERS.LST", data);
        KvResult r = run_kv(board.dir.path, {"/U"});
        EXPECT_EQ(r.status, c.refused ? 2 : 0);
        EXPECT_EQ(read_file(board.dir / "USERS.LST") == data, c.refused);
        if (c.refused) {
            EXPECT_TRUE(same_bytes("Generating users list...\nKV: Can't create users-list file USERS.LSTKV ran for "
                                   "0 seconds.\n",
                                   r.error_stream));
        }
    }
}

TEST(WholeReports, SwappedLinesLeaveTheUsersFileAlone)
{
    // Data lines 1 and 2 swapped: the users list USERS.LST is taken for
    // the users file and the real users file USERS.DAT for the list. The
    // nightly /T /U and a /S /U by hand leave USERS.DAT as it was.
    for (const std::vector<std::string> &args : {std::vector<std::string>{"/T", "/U"}, {"/S", "/U"}}) {
        SCOPED_TRACE(args[0]);
        ReportBoard board;
        ASSERT_EQ(run_kv(board.dir.path, {"/U"}).status, 0); // a real list under USERS.LST
        write_file(board.dir / "KV.CFG", board_config("USERS.LST", 5, 60, "TRAILER.TXT", "-2 15\r\n1 30\r\n"));
        std::string config = read_file(board.dir / "KV.CFG");
        config.replace(config.find("USERS.LST\r\n", 10), 9, "USERS.DAT");
        write_file(board.dir / "KV.CFG", config);
        KvResult r = run_kv(board.dir.path, args);
        EXPECT_EQ(r.status, 2) << r.error_stream;
        EXPECT_NE(r.error_stream.find("KV: Can't create users-list file USERS.DAT"), std::string::npos)
            << r.error_stream;
        EXPECT_TRUE(same_bytes(board.users, read_file(board.dir / "USERS.DAT")));
    }
}

TEST(WholeReports, KvCheckWarnsOfAUtf8TrailerOnly)
{
    // kv copies the trailer byte for byte into a code page 437 bulletin.
    struct Case {
        const char *what;
        std::string trailer;
        bool warned;
    };
    std::vector<Case> cases = {
        {"a byte-order mark", "\xEF\xBB\xBF" "Cafe night\r\n", true},
        {"UTF-8 letters", "Caf\xC3\xA9 night\r\n", true},
        {"box art in code page 437", "\xC9\xCD\xCD\xBB\r\n\xBA Caf\x82 \xBA\r\n\xC8\xCD\xCD\xBC\r\n", false},
        {"a lone code page 437 letter", "Caf\x82 night\r\n", false},
        {"plain ASCII", "A note from the sysop\r\n", false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        ReportBoard board(c.trailer);
        KvResult r = run_kvcheck(board.dir.path, {"-q"});
        bool warned = r.error_stream.find("kvcheck: warning: the trailer TRAILER.TXT") != std::string::npos;
        EXPECT_EQ(warned, c.warned) << r.error_stream;
        EXPECT_EQ(r.status, c.warned ? 2 : 0) << r.error_stream;
    }
}

TEST(WholeReports, KvCheckListsLeftoverTemporariesAndForeseesRefusals)
{
    ReportBoard board;
    write_file(board.dir / (std::string("USERS.LST") + TEMPORARY), "half a list");
    KvResult r = run_kvcheck(board.dir.path, {"-q"});
    EXPECT_EQ(r.status, 2);
    EXPECT_NE(r.error_stream.find("kvcheck: warning: USERS.LST.kvtest.kv-part is left from a run of kv that was stopped (11 "
                                  "bytes): the next run removes it"),
              std::string::npos)
        << r.error_stream;
    // A list with a NUL byte where a report goes; the top uploader file
    // named as the existing trailer.
    ReportBoard refusing;
    write_file(refusing.dir / "USERS.LST", std::string("USER\0", 5));
    std::string config = read_file(refusing.dir / "KV.CFG");
    config.replace(config.find("TOPTEN.TXT"), 10, "TRAILER.TXT");
    write_file(refusing.dir / "KV.CFG", config);
    r = run_kvcheck(refusing.dir.path, {"-q"});
    EXPECT_EQ(r.status, 2);
    EXPECT_NE(r.error_stream.find("\"KV: Can't create users-list file USERS.LST\" and go on without it: it holds a NUL "
                                  "byte"),
              std::string::npos)
        << r.error_stream;
    EXPECT_NE(r.error_stream.find("\"KV: Can't create top uploader file TRAILER.TXT\" and go on without it: it is the "
                                  "trailer"),
              std::string::npos)
        << r.error_stream;
}

TEST(WholeReports, ARefusedRenameWritesTheReportInPlace)
{
    // The host refuses to put the complete temporary in place (as Windows
    // does while another program has the report open): its bytes go into
    // the report itself, and the temporary goes.
    if (!have_strace())
        GTEST_SKIP() << "strace cannot trace here";
    ReportBoard clean, board;
    ASSERT_EQ(run_kv(clean.dir.path, {"/U"}).status, 0);
    ino_t before = inode_of(board.dir / "USERS.LST");
    KvResult r = run_kv(board.dir.path, {"/U"}, 545736600,
                        fault(board.dir, std::string("USERS.LST") + TEMPORARY, "rename", "error=EBUSY"));
    EXPECT_EQ(r.status, 0) << r.error_stream;
    EXPECT_TRUE(same_bytes(read_file(clean.dir / "USERS.LST"), read_file(board.dir / "USERS.LST")));
    EXPECT_EQ(inode_of(board.dir / "USERS.LST"), before);
    EXPECT_FALSE(has_temporary(board.dir));
}

TEST(WholeReports, ARealFullDiskLeavesLastNightsList)
{
    // A 96 KiB tmpfs holds the board and tonight's bulletin, not tonight's
    // list: the bulletin is new, the list last night's, no temporary left.
    if (!running_as_root())
        GTEST_SKIP() << "needs root to mount a small tmpfs";
    REQUIRE_POSIX_KV();
    ReportBoard made("A note from the sysop\r\n", 400); // a 60,800-byte users file, a 32 KB list
    ScratchDir disk;
    if (mount("tmpfs", disk.path.c_str(), "tmpfs", 0, "size=96k,mode=0700") != 0)
        GTEST_SKIP() << "cannot mount a tmpfs here";
    for (const std::string &name : files_in(made.dir.path))
        write_file(disk / name, read_file(made.dir / name));
    KvResult r = run_kv(disk.path, {"/T", "/U"});
    EXPECT_EQ(r.status, 2);
    EXPECT_TRUE(same_bytes("Scanning users file...\nGenerating users list...\nKV: Error writing file USERS.LST\nKV ran "
                           "for 0 seconds.\n",
                           r.error_stream));
    EXPECT_EQ(read_file(disk / "USERS.LST"), "last night's list\r\n");
    EXPECT_NE(read_file(disk / "TOPTEN.TXT"), "last night's bulletin\r\n");
    EXPECT_FALSE(has_temporary(disk));
    EXPECT_TRUE(same_bytes(made.users, read_file(disk / "USERS.DAT")));
    umount(disk.path.c_str());
}

TEST(Reports, OneReportsWritesNeverSendOutAnothersBytes)
{
    // The first report flushes its buffer twice and stays open while the
    // second is written: its bytes reach its own file only through its own
    // writes, here its close.
    ScratchDir dir;
    setenv("KV_TEST_PART", "kvtest", 1); // the temporaries' names, as the runs of kv-test have them
    std::string first_name = dir / "FIRST.TXT", second_name = dir / "SECOND.TXT";
    TextStream *first = text_open_write(first_name.c_str());
    TextStream *second = text_open_write(second_name.c_str());
    ASSERT_TRUE(first && second);
    std::string first_text(10000, 'a'), second_text(1000000, 'b');
    text_write(first, first_text.c_str());
    text_write(second, second_text.c_str());
    struct stat st;
    ASSERT_EQ(stat((first_name + TEMPORARY).c_str(), &st), 0);
    EXPECT_EQ(st.st_size, 0);
    EXPECT_EQ(text_close(second), 0);
    EXPECT_EQ(text_close(first), 0);
    EXPECT_EQ(read_file(first_name), first_text);
    EXPECT_EQ(read_file(second_name), second_text);
}
