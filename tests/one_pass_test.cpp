// The one pass: the same board in two orders gives each user the same
// level, the same reports and the same messages, whether the ranking's
// candidates wait in memory (uploads falling) or are too many and the
// changes come from a second read of the copy (uploads rising).
#include "support.h"

#include <algorithm>
#include <sys/stat.h>

namespace {

const int USERS = 20000;            // more candidates than the pass keeps
const int TOP_LEVEL = 60;

// User i has i uploads (each count once, so that no tie depends on the
// order) and downloads that spread the users over the brackets.
std::vector<TestUser> sorted_users()
{
    std::vector<TestUser> users;
    for (int i = 0; i < USERS; i++)
        users.push_back(TestUser{"USER " + std::to_string(i), "TOWN " + std::to_string(i % 31), "03-04-87",
                                 i % 11 == 0 ? 10 : 20, i, (i * 7) % 5000, i % 900, i % 300});
    return users;
}

struct NightResult {
    KvResult run;
    std::string users, backup, list, top;
};

NightResult run_night(const std::vector<TestUser> &users)
{
    ScratchDir dir;
    std::string file = make_users_file(users);
    write_file(dir / "KV.CFG", board_config("USERS.DAT", 100, TOP_LEVEL, "", "-2 15\r\n1 30\r\n3 40\r\n"));
    write_file(dir / "USERS.DAT", file);
    NightResult night;
    night.run = run_kv(dir.path, {"/T", "/S", "/U"});
    night.users = read_file(dir / "USERS.DAT");
    night.backup = read_file(dir / "USERS.BAK");
    night.list = read_file(dir / "USERS.LST");
    night.top = read_file(dir / "TOPTEN.TXT");
    EXPECT_TRUE(same_bytes(file, night.backup));
    // The change list undoes every change (kvundo of this host's own kv).
    if (!getenv("KV_EXE") || !*getenv("KV_EXE")) {
        EXPECT_EQ(run_kvundo(dir.path, {}).status, 0);
        EXPECT_TRUE(same_bytes(file, read_file(dir / "USERS.DAT")));
    }
    return night;
}

// The users list's lines between its header and its closing rule.
std::vector<std::string> list_lines(const std::string &list)
{
    std::vector<std::string> lines;
    for (size_t at = 0; at < list.size();) {
        size_t end = list.find("\r\n", at);
        if (end == std::string::npos)
            end = list.size();
        lines.push_back(list.substr(at, end - at));
        at = end + 2;
    }
    return lines;
}

} // namespace

TEST(OnePass, ManyCandidatesGiveWhatFewGive)
{
    std::vector<TestUser> rising = sorted_users();
    std::vector<TestUser> falling(rising.rbegin(), rising.rend());
    NightResult up = run_night(rising), down = run_night(falling);
    ASSERT_EQ(up.run.status, 0) << up.run.error_stream;
    ASSERT_EQ(down.run.status, 0) << down.run.error_stream;
    EXPECT_TRUE(same_bytes(up.run.error_stream, down.run.error_stream));
    EXPECT_TRUE(same_bytes(up.top, down.top));
    int top = 0, changed = 0;
    for (int i = 0; i < USERS; i++) {
        int16_t level = level_of(up.users, i);
        ASSERT_EQ(level, level_of(down.users, USERS - 1 - i)) << "user " << i;
        top += level == TOP_LEVEL;
        changed += level != rising[size_t(i)].level;
        // The hundred with the most uploads are the top uploaders.
        if (i >= USERS - 100 && rising[size_t(i)].level != 10) {
            EXPECT_EQ(level, TOP_LEVEL) << "user " << i;
        }
    }
    EXPECT_GT(top, 80);
    EXPECT_GT(changed, USERS / 2);
    // The same lines, in the other order.
    std::vector<std::string> up_lines = list_lines(up.list), down_lines = list_lines(down.list);
    ASSERT_EQ(up_lines.size(), down_lines.size());
    ASSERT_GT(up_lines.size(), size_t(USERS));
    size_t first = 0;
    while (first < up_lines.size() && up_lines[first] == down_lines[first])
        first++;
    ASSERT_GE(up_lines.size(), first + USERS);
    std::reverse(down_lines.begin() + ptrdiff_t(first), down_lines.begin() + ptrdiff_t(first + USERS));
    EXPECT_TRUE(up_lines == down_lines);
}

TEST(OnePass, WhatTheReportsSayComesInItsOldOrder)
{
    // The reports are opened before the pass and the top uploader file is
    // written after it; what is said of them, and what a missing trailer
    // stops, are as they were.
    struct Case {
        const char *what;
        std::vector<std::string> args;
        bool trailer;                 // TRAILER.TXT is there
        bool reports_are_directories; // neither report can be created
        int status;
        std::string error_stream;
    };
    std::vector<Case> cases = {
        {"a missing trailer", {"/T", "/S", "/U"}, false, false, 1,
         "Scanning users file...\nKV: TRAILER.TXT not found!\n"},
        {"no report can be created, /S", {"/T", "/S", "/U"}, true, true, 2,
         "Scanning users file...\nKV: Can't create top uploader file TOPTEN.TXTUpdating users file and generating "
         "users list...\nKV: Can't create users-list file USERS.LSTKV ran for 0 seconds.\n"},
        {"no report can be created", {"/T", "/U"}, true, true, 2,
         "Scanning users file...\nKV: Can't create top uploader file TOPTEN.TXTGenerating users list...\nKV: Can't "
         "create users-list file USERS.LSTKV ran for 0 seconds.\n"},
    };
    std::vector<TestUser> users;
    for (int i = 0; i < 300; i++)
        users.push_back(TestUser{"USER " + std::to_string(i), "TOWN", "03-04-87", 20, i % 50, i % 40, i, i});
    std::string file = make_users_file(users);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        ScratchDir dir;
        write_file(dir / "KV.CFG", board_config("USERS.DAT", 10, TOP_LEVEL, "TRAILER.TXT", "-2 15\r\n1 30\r\n3 40\r\n"));
        write_file(dir / "USERS.DAT", file);
        if (c.trailer)
            write_file(dir / "TRAILER.TXT", "A note from the sysop\r\n");
        if (c.reports_are_directories) {
            ASSERT_EQ(mkdir((dir / "TOPTEN.TXT").c_str(), 0755), 0);
            ASSERT_EQ(mkdir((dir / "USERS.LST").c_str(), 0755), 0);
        } else {
            write_file(dir / "USERS.LST", "the list of the night before\r\n");
        }
        KvResult r = run_kv(dir.path, c.args);
        EXPECT_EQ(r.status, c.status);
        EXPECT_TRUE(same_bytes(c.error_stream, r.error_stream));
        if (!c.trailer) {
            // The top uploader file is put in place up to its rule; no list, no level.
            EXPECT_TRUE(same_bytes(file, read_file(dir / "USERS.DAT")));
            EXPECT_EQ(read_file(dir / "USERS.LST"), "the list of the night before\r\n");
            EXPECT_NE(read_file(dir / "TOPTEN.TXT").find("USER 49"), std::string::npos);
            EXPECT_FALSE(file_exists(dir / "USERS.BAK"));
        }
    }
}
