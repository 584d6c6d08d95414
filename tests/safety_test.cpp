// /S never loses the users file: faults at chosen points, a stop signal,
// a second run at the same time, and reports named like the users file.
// After each, the users file and its backup hold the bytes from before.
#include "support.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

const char *BRACKETS = "-2 15\r\n1 30\r\n3 40\r\n";

// Holds a run before its first read of the users file (or its backup)
// until the test creates the file GO.
const char *HOLD = "KV_TEST_HOLD_UNTIL=GO";

// 300 records: three chunks (19,456 + 19,456 + 6,688 bytes).
std::string three_chunks()
{
    std::vector<TestUser> users;
    for (int i = 0; i < 300; i++)
        users.push_back(TestUser{"USER " + std::to_string(i), "SOMEWHERE", "01-01-87", 20, i % 9, i % 4, i, i});
    return make_users_file(users);
}

void board(const ScratchDir &dir, const std::string &users, int top_level = 0, const std::string &trailer = "")
{
    write_file(dir / "KV.CFG", board_config("USERS.DAT", 5, top_level, trailer, BRACKETS));
    write_file(dir / "USERS.DAT", users);
}

::testing::AssertionResult previous_bytes_kept(const ScratchDir &dir, const std::string &users)
{
    ::testing::AssertionResult users_file = same_bytes(users, read_file(dir / "USERS.DAT"));
    if (!users_file)
        return users_file << "\n(in the users file)";
    return same_bytes(users, read_file(dir / "USERS.BAK")) << "\n(in the backup)";
}

#define REQUIRE_STRACE()                                                                                               \
    if (!have_strace())                                                                                                \
    GTEST_SKIP() << "strace cannot trace here"

} // namespace

// KV_TEST_FAIL makes the nth read or write of the users file or its
// backup, creation of the new users file, or sync of it fail.
TEST(Safety, FaultsAfterTheRenamePutTheUsersFileBack)
{
    struct Case {
        const char *what;
        int top_level;
        const char *fail;
        const char *error_stream;
    };
    std::vector<Case> cases = {
        {"full disk, first write", 0, "write:1", "Updating users file...\r\nKV: Error writing file USERS.DAT\r\n"},
        {"full disk, middle write", 0, "write:2", "Updating users file...\r\nKV: Error writing file USERS.DAT\r\n"},
        {"full disk, last write", 0, "write:3", "Updating users file...\r\nKV: Error writing file USERS.DAT\r\n"},
        {"full disk when made durable", 0, "sync:1",
         "Updating users file...\r\nKV: Error writing file USERS.DAT\r\n"},
        {"I/O error reading the backup in the scan", 60, "read:2",
         "Scanning users file...\r\nKV: Error reading file USERS.BAK\r\n"},
        {"I/O error reading the backup in the update", 60, "read:6",
         "Scanning users file...\r\nUpdating users file...\r\nKV: Error reading file USERS.BAK\r\n"},
        {"new users file cannot be created", 0, "create:1", "KV: Error creating file USERS.DAT\r\n"},
        // Nothing can be written: the users file comes back as a second name of the backup.
        {"full disk for good", 0, "write:1+", "Updating users file...\r\nKV: Error writing file USERS.DAT\r\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        ScratchDir dir;
        std::string users = three_chunks();
        board(dir, users, c.top_level);
        KvResult r = run_kv(dir.path, {"/S"}, 545736600, {}, {std::string("KV_TEST_FAIL=") + c.fail});
        EXPECT_EQ(r.status, 1);
        EXPECT_TRUE(same_bytes(c.error_stream, r.error_stream));
        EXPECT_TRUE(previous_bytes_kept(dir, users));
    }
}

TEST(Safety, InjectedSystemCallFaults)
{
    REQUIRE_STRACE();
    struct Case {
        const char *what;
        const char *file;
        const char *syscall;
        const char *inject;
        const char *error_stream;
    };
    std::vector<Case> cases = {
        {"ENOSPC on the middle write", "USERS.DAT", "write", "error=ENOSPC:when=2",
         "Updating users file and generating users list...\r\nKV: Error writing file USERS.DAT\r\n"},
        {"EIO on a read of the backup", "USERS.BAK", "read", "error=EIO:when=2",
         "Updating users file and generating users list...\r\nKV: Error reading file USERS.BAK\r\n"},
        {"SIGTERM in the update pass", "USERS.DAT", "write", "signal=SIGTERM:when=2",
         "Updating users file and generating users list...\r\nKV: Interrupted\r\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        ScratchDir dir;
        std::string users = three_chunks();
        board(dir, users);
        KvResult r = run_kv(dir.path, {"/S", "/U"}, 545736600, fault(dir, c.file, c.syscall, c.inject));
        EXPECT_EQ(r.status, 1);
        EXPECT_TRUE(same_bytes(c.error_stream, r.error_stream));
        EXPECT_TRUE(previous_bytes_kept(dir, users));
    }
}

TEST(Safety, MissingTrailerWithSecurityLevels)
{
    ScratchDir dir;
    std::string users = three_chunks();
    board(dir, users, 0, "TRAILER.TXT");
    KvResult r = run_kv(dir.path, {"/T", "/S"});
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(same_bytes("Scanning users file...\r\nKV: TRAILER.TXT not found!\r\n", r.error_stream));
    EXPECT_TRUE(previous_bytes_kept(dir, users));
}

TEST(Safety, RecordsThatCannotBePutBackStayInTheBackup)
{
    // Every attempt to create the users file fails: the backup is left alone.
    ScratchDir dir;
    std::string users = three_chunks();
    board(dir, users);
    KvResult r = run_kv(dir.path, {"/S"}, 545736600, {}, {"KV_TEST_FAIL=create:1+"});
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(same_bytes("KV: Error creating file USERS.DAT\r\nKV: Previous users file kept as USERS.BAK\r\n",
                           r.error_stream));
    EXPECT_TRUE(same_bytes(users, read_file(dir / "USERS.BAK")));
    EXPECT_FALSE(file_exists(dir / "USERS.DAT"));
}

TEST(Safety, NewUsersFileIsMadeDurable)
{
    REQUIRE_STRACE();
    ScratchDir dir;
    board(dir, three_chunks());
    std::string log = dir / "calls.log";
    KvResult r = run_kv(dir.path, {"/S"}, 545736600,
                        {"strace", "-f", "-qq", "-o", log, "-e", "trace=fsync,close,rename,renameat2,openat"});
    EXPECT_EQ(r.status, 0);
    std::string calls = read_file(log);
    size_t create = calls.find("\"USERS.DAT\", O_RDWR|O_CREAT|O_EXCL");
    ASSERT_NE(create, std::string::npos) << calls;
    std::string fd = calls.substr(calls.find("= ", create) + 2, calls.find('\n', create) - calls.find("= ", create) - 2);
    size_t sync = calls.find("fsync(" + fd + ")", create);
    size_t close_new = calls.find("close(" + fd + ")", create);
    EXPECT_NE(sync, std::string::npos);
    EXPECT_LT(sync, close_new);
    EXPECT_NE(calls.find("O_DIRECTORY", close_new), std::string::npos); // and its directory after it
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
         "Generating users list...\r\nKV: Can't create users-list file USERS.DATKV ran for 0 seconds.\r\n"},
        {"same, with /S", {"/S", "/U"}, "USERS.DAT", "TOPTEN.TXT",
         "Updating users file and generating users list...\r\nKV: Can't create users-list file USERS.DAT"
         "KV ran for 0 seconds.\r\n"},
        {"users list named as the backup, with /S", {"/S", "/U"}, "./USERS.BAK", "TOPTEN.TXT",
         "Updating users file and generating users list...\r\nKV: Can't create users-list file ./USERS.BAK"
         "KV ran for 0 seconds.\r\n"},
        {"top uploader file named as the users file", {"/T"}, "USERS.LST", "./USERS.DAT",
         "Scanning users file...\r\nKV: Can't create top uploader file ./USERS.DATKV ran for 0 seconds.\r\n"},
        {"top uploader file named as the old backup", {"/T"}, "USERS.LST", "USERS.BAK",
         "Scanning users file...\r\nKV: Can't create top uploader file USERS.BAKKV ran for 0 seconds.\r\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        ScratchDir dir;
        std::string users = three_chunks();
        write_file(dir / "KV.CFG", dos("USERS.DAT\n" + c.list_name + "\n10 90\n-1\n5 0 " + c.top_name + "\n"));
        write_file(dir / "USERS.DAT", users);
        write_file(dir / "USERS.BAK", users);
        KvResult r = run_kv(dir.path, c.args);
        EXPECT_EQ(r.status, 2);
        EXPECT_TRUE(same_bytes(c.error_stream, r.error_stream));
        EXPECT_TRUE(previous_bytes_kept(dir, users)); // no bracket: /S keeps every level
    }
}

TEST(Safety, SecondRunWhileSecurityLevelsRun)
{
    // Run A holds the backup and the new users file while its first read
    // of the backup is held up; every second run is refused meanwhile.
    struct Case {
        std::vector<std::string> args;
        std::string error_stream;
    };
    std::vector<Case> cases = {
        {{"/S"}, "KV: Can't access file USERS.DAT\r\n"},
        {{"/T"}, "KV: Can't find file USERS.DAT\r\n"},
        {{"/U"}, "KV: Can't find file USERS.DAT\r\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.args[0]);
        ScratchDir dir;
        std::string users = three_chunks();
        board(dir, users);
        KvProcess a = start_kv(dir.path, {"/S"}, 545736600, {}, {HOLD});
        ASSERT_TRUE(wait_for_error_text(a, "Updating users file...\r\n"));
        KvResult b = run_kv(dir.path, c.args);
        EXPECT_EQ(b.status, 1);
        EXPECT_TRUE(same_bytes(c.error_stream, b.error_stream));
        EXPECT_FALSE(file_exists(dir / "TOPTEN.TXT"));
        EXPECT_FALSE(file_exists(dir / "USERS.LST"));
        write_file(dir / "GO", "");
        KvResult done = finish_kv(a);
        EXPECT_EQ(done.status, 0);
        EXPECT_TRUE(same_bytes(users, read_file(dir / "USERS.BAK")));
        EXPECT_EQ(read_file(dir / "USERS.DAT").size(), users.size());
    }
}

TEST(Safety, SecurityLevelsWaitForNoReader)
{
    // A /T run is reading the users file: a /S run changes nothing, not
    // even the old backup.
    ScratchDir dir;
    std::string users = three_chunks();
    board(dir, users);
    write_file(dir / "USERS.BAK", "the previous backup");
    KvProcess a = start_kv(dir.path, {"/T"}, 545736600, {}, {HOLD});
    ASSERT_TRUE(wait_for_error_text(a, "Scanning users file...\r\n"));
    KvResult b = run_kv(dir.path, {"/S"});
    EXPECT_EQ(b.status, 1);
    EXPECT_TRUE(same_bytes("KV: Can't access file USERS.DAT\r\n", b.error_stream));
    write_file(dir / "GO", "");
    EXPECT_EQ(finish_kv(a).status, 0);
    EXPECT_TRUE(same_bytes(users, read_file(dir / "USERS.DAT")));
    EXPECT_EQ(read_file(dir / "USERS.BAK"), "the previous backup");
}

TEST(Safety, ErrorStreamWithoutReader)
{
    // A nightly job whose log reader is gone: the run must not die
    // between the rename and the new users file.
    if (getenv("KV_EXE") && *getenv("KV_EXE"))
        GTEST_SKIP() << "a POSIX signal";
    ScratchDir dir;
    std::string users = three_chunks();
    board(dir, users);
    std::string command = "cd '" + dir.path + "' && (sleep 0.3; KV_TEST_CLOCK=1 '" KV_BINARY "' /S; echo $? > status) 2>&1 | true";
    ASSERT_EQ(system(command.c_str()), 0);
    EXPECT_EQ(read_file(dir / "status"), "0\n");
    EXPECT_TRUE(same_bytes(users, read_file(dir / "USERS.BAK")));
    EXPECT_EQ(read_file(dir / "USERS.DAT").size(), users.size());
}

TEST(Safety, OtherProgramsAreKeptOut)
{
    // While a /S run holds its files, a program that is not kv cannot
    // read them: on Windows any program, on POSIX one that takes fcntl locks.
    ScratchDir dir;
    board(dir, three_chunks());
    KvProcess a = start_kv(dir.path, {"/S"}, 545736600, {}, {HOLD});
    ASSERT_TRUE(wait_for_error_text(a, "Updating users file...\r\n"));
    for (const char *name : {"USERS.BAK", "USERS.DAT"}) {
        SCOPED_TRACE(name);
        const char *wrapper = getenv("KV_EXE_WRAPPER");
        if (wrapper && *wrapper) {
            std::string command = "cd '" + dir.path + "' && '" + wrapper + "' cmd /c type " + name + " >/dev/null 2>&1";
            EXPECT_NE(system(command.c_str()), 0); // a sharing violation
        } else {
            int fd = open((dir / name).c_str(), O_RDONLY);
            ASSERT_GE(fd, 0);
            struct flock lock = {};
            lock.l_type = F_RDLCK;
            lock.l_whence = SEEK_SET;
            EXPECT_NE(fcntl(fd, F_OFD_SETLK, &lock), 0);
            close(fd);
        }
    }
    write_file(dir / "GO", "");
    EXPECT_EQ(finish_kv(a).status, 0);
}
