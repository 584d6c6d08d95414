// kv as installed and packaged: built from the same sources as kv-test,
// without the test hooks.
#include "support.h"

#include <chrono>

TEST(ShippedKv, HasNoTestHookNames)
{
    for (const char *program : {KV_SHIPPED_BINARY, KVCHECK_BINARY, KVUNDO_SHIPPED_BINARY}) {
        SCOPED_TRACE(program);
        std::string bytes = read_file(program);
        ASSERT_FALSE(bytes.empty());
        EXPECT_EQ(bytes.find("KV_TEST_"), std::string::npos);
    }
}

// The settings that make kv-test fail a write, hold its run and pin its
// clock mean nothing to kv: a stray one in a sysop's environment changes
// no run.
TEST(ShippedKv, IgnoresTheTestSettings)
{
    ScratchDir dir;
    std::string users = make_users_file(THREE_USERS);
    write_file(dir / "KV.CFG", board_config("USERS.DAT", 5, 0, "", "1.0 30\r\n"));
    write_file(dir / "USERS.DAT", users);
    std::vector<std::string> failing = {"KV_TEST_FAIL=write:1+"};
    KvResult hooked = run_kv(dir.path, {"/S"}, 545736600, {}, failing);
    ASSERT_EQ(hooked.status, 1) << "kv-test did not fail the write; the case shows nothing";
    ASSERT_TRUE(same_bytes(users, read_file(dir / "USERS.DAT")));

    std::vector<std::string> settings = {"KV_TEST_FAIL=write:1+", "KV_TEST_HOLD_UNTIL=" + (dir / "never")};
    auto start = std::chrono::steady_clock::now();
    KvResult r = run_shipped_kv(dir.path, {"/T", "/S"}, settings);
    auto took = std::chrono::steady_clock::now() - start;
    EXPECT_LT(std::chrono::duration_cast<std::chrono::seconds>(took).count(), 30); // not held for a minute
    EXPECT_EQ(r.status, 0) << r.error_stream;
    EXPECT_TRUE(same_bytes(users, read_file(dir / "USERS.BAK")));
    EXPECT_EQ(level_of(read_file(dir / "USERS.DAT"), 0), 30);
    std::string report = read_file(dir / "TOPTEN.TXT");
    EXPECT_NE(report.find("Uploaders as of "), std::string::npos);
    EXPECT_EQ(report.find("Sat Apr 18 09:30:00 1987"), std::string::npos); // the clock is the host's
}
