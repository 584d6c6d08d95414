// The nightly job's decisions with stand-ins for kvcheck and kv that end
// with chosen statuses, kvcheck's status for configurations that /S would
// read wrongly, and names with control bytes on kv's error stream.
#include "support.h"

#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// kv-nightly installed beside two stand-ins: PREFIX/bin/kvcheck ends with
// $CHECK_STATUS; PREFIX/bin/kv writes its arguments to KV-RAN in the
// current directory and ends with $KV_STATUS.
struct NightlyWithStandIns {
    ScratchDir prefix;
    NightlyWithStandIns()
    {
        mkdir((prefix / "bin").c_str(), 0755);
        mkdir((prefix / "libexec").c_str(), 0755);
        mkdir((prefix / "libexec/kv").c_str(), 0755);
        write_file(prefix / "libexec/kv/kv-nightly", read_file(std::string(KV_SOURCE_DIR) + "/systemd/kv-nightly"));
        write_file(prefix / "bin/kvcheck", "#!/bin/sh\nexit $CHECK_STATUS\n");
        write_file(prefix / "bin/kv", "#!/bin/sh\necho \"$@\" >>KV-RAN\nexit $KV_STATUS\n");
        for (const char *name : {"libexec/kv/kv-nightly", "bin/kvcheck", "bin/kv"})
            chmod((prefix / name).c_str(), 0755);
    }
    int run(const std::string &dir, int check_status, int kv_status) const
    {
        std::string command = "cd '" + dir + "' && CHECK_STATUS=" + std::to_string(check_status) +
                              " KV_STATUS=" + std::to_string(kv_status) + " '" +
                              (prefix / "libexec/kv/kv-nightly") + "' KV.CFG >LOG 2>&1";
        int status = system(command.c_str());
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128;
    }
};

} // namespace

TEST(NightlyJob, KvcheckStatusDecidesWhatRunsAndHowTheJobEnds)
{
    NightlyWithStandIns nightly;
    struct Case {
        int check_status;
        int kv_status;
        const char *kv_ran;     // kv's arguments, "" for no run
        int job_status;
    };
    std::vector<Case> cases = {
        {0, 0, "KV.CFG /T /S /U\n", 0},
        {2, 2, "KV.CFG /T /S /U\n", 2},
        {0, 1, "KV.CFG /T /S /U\n", 1},
        {3, 0, "KV.CFG /T /U\n", 3},
        {3, 2, "KV.CFG /T /U\n", 3},
        {3, 1, "KV.CFG /T /U\n", 1},   // the reports failed: the job fails as kv did
        {1, 0, "", 1},
        {64, 0, "", 64},
        {74, 0, "", 74},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE("kvcheck " + std::to_string(c.check_status) + ", kv " + std::to_string(c.kv_status));
        ScratchDir dir;
        EXPECT_EQ(nightly.run(dir.path, c.check_status, c.kv_status), c.job_status) << read_file(dir / "LOG");
        EXPECT_EQ(file_exists(dir / "KV-RAN") ? read_file(dir / "KV-RAN") : "", c.kv_ran);
    }
}

TEST(KvcheckForesight, ALineOfSpacesOnlyKeepsThePlaceOfTheFurtherProtectedLevels)
{
    // A line of spaces is data line 4 with no further protected level; as
    // a bracket line it is one /S passes over, a bracket the sysop meant.
    std::vector<TestUser> users;
    for (int i = 0; i < 20; i++)
        users.push_back(TestUser{"USER " + std::to_string(i), "TOWN", "04-18-87", 20, i % 9, 4, 0, 1});
    struct Case {
        const char *what;
        const char *config;
        int status;
    };
    std::vector<Case> cases = {
        {"as data line 4", "USERS.DAT\r\nUSERS.LST\r\n10 90\r\n   \r\n5 60 TOPTEN.TXT\r\n-2 15\r\n1 30\r\n", 0},
        {"between two bracket lines",
         "USERS.DAT\r\nUSERS.LST\r\n10 90\r\n25\r\n5 60 TOPTEN.TXT\r\n-2 15\r\n   \r\n1 30\r\n", 3},
        {"after the last bracket line",
         "USERS.DAT\r\nUSERS.LST\r\n10 90\r\n25\r\n5 60 TOPTEN.TXT\r\n-2 15\r\n1 30\r\n  \r\n", 3},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        ScratchDir dir;
        write_file(dir / "KV.CFG", c.config);
        write_file(dir / "USERS.DAT", make_users_file(users));
        KvResult r = run_kvcheck(dir.path, {"--dry-run", "--quiet", "KV.CFG"});
        EXPECT_EQ(r.status, c.status) << r.error_stream;
    }
}

TEST(KvcheckForesight, ASecondNightOnASmallDiskCountsTheRoomTheOldReportsFree)
{
    // After the first night, the disk keeps just the room that tonight's
    // backup copy, the journal at its longest and the users list take,
    // less what last night's reports free as tonight's replace them.
    // kvcheck foresees a run that fits, and the run fits.
    REQUIRE_ROOT_AND_POSIX("a small tmpfs");
    ScratchDir dir;
    if (mount("tmpfs", dir.path.c_str(), "tmpfs", 0, "size=1m,mode=0700") != 0)
        GTEST_SKIP() << "cannot mount a tmpfs here";
    const int RECORDS = 400;
    std::vector<TestUser> users;
    for (int i = 0; i < RECORDS; i++)
        users.push_back(TestUser{"USER " + std::to_string(i), "TOWN", "04-18-87", 20, i % 9, 4, 0, 1});
    write_file(dir / "KV.CFG", "USERS.DAT\r\nUSERS.LST\r\n10 90\r\n25\r\n5 60 TOPTEN.TXT\r\n-2 20\r\n1 30\r\n");
    write_file(dir / "USERS.DAT", make_users_file(users));
    KvResult first = run_kv(dir.path, {"/T", "/S", "/U"});
    ASSERT_EQ(first.status, 0) << first.error_stream;
    struct statvfs fs = {};
    ASSERT_EQ(statvfs(dir.path.c_str(), &fs), 0);
    const int64_t block = int64_t(fs.f_frsize);
    auto rounded = [&](int64_t bytes) { return (bytes + block - 1) / block * block; };
    auto size_of = [&](const char *name) {
        struct stat st = {};
        stat((dir / name).c_str(), &st);
        return int64_t(st.st_size);
    };
    int64_t journal_at_most = 64 + 8 * RECORDS;
    int64_t wanted = rounded(size_of("USERS.DAT")) + rounded(size_of("USERS.LST")) + rounded(journal_at_most);
    ASSERT_GT(rounded(journal_at_most), 0);
    ASSERT_GE(rounded(size_of("USERS.LST")), rounded(size_of("TOPTEN.TXT")));
    int64_t filler = int64_t(fs.f_bavail) * block - wanted;
    ASSERT_GT(filler, 0);
    {
        int fd = open((dir / "FILLER").c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
        ASSERT_GE(fd, 0);
        std::string bytes(size_t(filler), 'x');
        ASSERT_EQ(write(fd, bytes.data(), bytes.size()), ssize_t(bytes.size()));
        close(fd);
    }
    ASSERT_EQ(statvfs(dir.path.c_str(), &fs), 0);
    ASSERT_EQ(int64_t(fs.f_bavail) * block, wanted);
    KvResult check = run_kvcheck(dir.path, {"--dry-run", "--quiet", "KV.CFG"});
    EXPECT_EQ(check.status, 0) << check.error_stream;
    EXPECT_EQ(check.error_stream.find("Error writing"), std::string::npos) << check.error_stream;
    KvResult second = run_kv(dir.path, {"/T", "/S", "/U"});
    EXPECT_EQ(second.status, 0) << second.error_stream;
    umount(dir.path.c_str());
}

TEST(ErrorStreamNames, ControlBytesOfANameShowAsQuestionMarks)
{
    struct Case {
        std::string config;
        std::string shown;
    };
    std::vector<Case> cases = {
        {"NO\rSUCH.CFG", "NO?SUCH.CFG"},
        {"NO\x1b[2JSUCH.CFG", "NO?[2JSUCH.CFG"},
        {"NO\x7fSUCH.CFG", "NO?SUCH.CFG"},
        {"NO\tSUCH.CFG", "NO?SUCH.CFG"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.shown);
        ScratchDir dir;
        KvResult r = run_kv(dir.path, {c.config, "/T"});
        EXPECT_EQ(r.status, 1);
        EXPECT_NE(r.error_stream.find(c.shown), std::string::npos) << r.error_stream;
        EXPECT_EQ(r.error_stream.find_first_of("\r\x1b\x7f\t"), std::string::npos) << r.error_stream;
    }
}
