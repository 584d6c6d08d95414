// The nightly job: kv-nightly runs kvcheck, then all of kv, only the
// reports, or nothing, as kvcheck's status allows; the unit and the
// crontab line of the manuals run it.
#include "support.h"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

std::vector<TestUser> board_users()
{
    std::vector<TestUser> users;
    for (int i = 0; i < 40; i++)
        users.push_back(TestUser{"USER " + std::to_string(i), "TOWN", "04-18-87", 20, i % 9, 4, 0, 1});
    return users;
}

// Each user's record grown to `size` bytes, as another board program writes them.
std::string records_of_size(const std::vector<TestUser> &users, size_t size)
{
    std::string file;
    for (const TestUser &user : users)
        file += make_record(user) + std::string(size - 152, '\0');
    return file;
}

const char *LINES = "USERS.DAT\r\nUSERS.LST\r\n10 90\r\n25\r\n5 60 TOPTEN.TXT\r\n";

} // namespace

TEST(Nightly, RunsWhatKvcheckAllows)
{
    InstalledNightly nightly;
    ASSERT_TRUE(nightly.installed);
    std::string users = make_users_file(board_users());
    struct Case {
        const char *what;
        std::string config;
        std::string users_file;
        int status;
        bool levels_run;            // /S ran: USERS.BAK holds the users file as it was
        bool reports;               // TOPTEN.TXT and USERS.LST were written
    };
    std::string brackets = "-2 20\r\n1 30\r\n3 40\r\n";
    std::vector<Case> cases = {
        {"a sound board", LINES + brackets, users, 0, true, true},
        {"warnings only: a level above 255", std::string(LINES).replace(29, 2, "300") + brackets, users, 0, true, true},
        {"records of 160 bytes", LINES + brackets, records_of_size(board_users(), 160), 4, false, false},
        {"brackets in reverse order", LINES + std::string("3 40\r\n1 30\r\n-2 20\r\n"), users, 3, false, true},
        {"a letter O in a protected level", std::string(LINES).replace(29, 2, "3 4O") + brackets, users, 3, false, true},
        {"the last bracket without a line end", LINES + brackets + "5 50", users, 0, true, true},
        {"kv would stop: four data lines", "USERS.DAT\r\nUSERS.LST\r\n10 90\r\n25\r\n", users, 1, false, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        ScratchDir dir;
        write_file(dir / "KV.CFG", c.config);
        write_file(dir / "USERS.DAT", c.users_file);
        write_file(dir / "USERS.BAK", "last night's backup");
        int status = nightly.run(dir.path, dir / "LOG");
        std::string log = read_file(dir / "LOG");
        EXPECT_EQ(status, c.status) << log;
        EXPECT_EQ(read_file(dir / "USERS.BAK") == c.users_file, c.levels_run) << log;
        if (!c.levels_run) {
            EXPECT_TRUE(same_bytes(c.users_file, read_file(dir / "USERS.DAT")));
            EXPECT_EQ(read_file(dir / "USERS.BAK"), "last night's backup");
        }
        EXPECT_EQ(file_exists(dir / "TOPTEN.TXT") && file_exists(dir / "USERS.LST"), c.reports) << log;
        if (c.status == 3) {
            EXPECT_NE(log.find("kv-nightly: no /S tonight (kvcheck status 3); kv KV.CFG /T /U writes the reports\n"),
                      std::string::npos)
                << log;
        }
    }
}

TEST(Nightly, SwappedNamesLeaveTheUsersFileAlone)
{
    // Data lines 1 and 2 swapped: the users file is last night's users
    // list, a text file. Nothing runs, and the job fails.
    InstalledNightly nightly;
    ASSERT_TRUE(nightly.installed);
    ScratchDir dir;
    write_file(dir / "KV.CFG", "USERS.DAT\r\nUSERS.LST\r\n10 90\r\n25\r\n5 60 TOPTEN.TXT\r\n-2 20\r\n1 30\r\n");
    std::string users = make_users_file(board_users());
    write_file(dir / "USERS.DAT", users);
    ASSERT_EQ(nightly.run(dir.path, dir / "LOG"), 0) << read_file(dir / "LOG");
    users = read_file(dir / "USERS.DAT");
    std::string list = read_file(dir / "USERS.LST"), backup = read_file(dir / "USERS.BAK");
    write_file(dir / "KV.CFG", "USERS.LST\r\nUSERS.DAT\r\n10 90\r\n25\r\n5 60 TOPTEN.TXT\r\n-2 20\r\n1 30\r\n");
    EXPECT_EQ(nightly.run(dir.path, dir / "LOG"), 4) << read_file(dir / "LOG");
    EXPECT_NE(read_file(dir / "LOG").find("does not look like a file of 152-byte users records"), std::string::npos);
    EXPECT_TRUE(same_bytes(list, read_file(dir / "USERS.LST")));
    EXPECT_TRUE(same_bytes(backup, read_file(dir / "USERS.BAK")));
    // No users list is written over the users file, which holds NUL bytes.
    EXPECT_TRUE(same_bytes(users, read_file(dir / "USERS.DAT")));
    EXPECT_FALSE(file_exists(dir / "USERS.BAK.kv-new"));
}

TEST(Nightly, TheUnitAndTheCrontabLineRunIt)
{
    std::string unit = read_file(std::string(KV_SOURCE_DIR) + "/systemd/kv@.service.in");
    EXPECT_NE(unit.find("\nExecStart=@KV_INSTALLED_LIBEXECDIR@/kv/kv-nightly KV.CFG\n"), std::string::npos);
    EXPECT_EQ(unit.find("ExecStartPre"), std::string::npos);
    EXPECT_EQ(unit.find("SuccessExitStatus"), std::string::npos); // status 3 fails the unit
}
