// The update pass and the /S replacement of the users file, end to end.
#include "support.h"

namespace {

// Levels 0 to 10 and 90 to 255 are protected; brackets -2 (15), 1 (30), 3 (40).
const std::string BRACKETS = "-2 15\r\n1 30\r\n3 40\r\n";

// Users whose new level is known: (level, uploads, downloads) -> level.
struct Known {
    // The record as it stands before a run.
    TestUser user;
    // The level /S gives with no top-uploader level set; a test that sets one spells out its own
    // list.
    int new_level;
};

// Row order matters: known_file and expected_levels both walk this table by index, and the
// top-uploader test lists its levels in the same order. RATIO FOUR has 8 uploads to 2 downloads, a
// ratio of 4, which reaches the bracket at 3 and gives 40. NEGATIVE shows that -3 falls in neither
// protected range, so it moves to 40 as well.
std::vector<Known> known_users()
{
    return {
        {{"KEEPS ZERO", "", "", 0, 50, 1, 0, 0}, 0},
        {{"PROTECTED", "", "", 5, 50, 1, 0, 0}, 5},
        {{"SYSOP", "", "", 99, 0, 90, 0, 0}, 99},
        {{"RATIO FOUR", "", "", 20, 8, 2, 0, 0}, 40},
        {{"RATIO ONE", "", "", 20, 3, 3, 0, 0}, 30},
        {{"RATIO ZERO", "", "", 20, 0, 0, 0, 0}, 15},
        {{"LEECH", "", "", 20, 1, 50, 0, 0}, 15},
        {{"NEGATIVE", "", "", -3, 8, 2, 0, 0}, 40},
    };
}

// Here `copies` counts records, not rounds of the table: 300 gives 37 full rounds and the first
// four users again. Keep `tail` under 152 bytes, or expect_only_levels_changed would count it as a
// further record.
std::string known_file(size_t copies, size_t tail = 0)
{
    std::vector<TestUser> users;
    auto known = known_users();
    for (size_t i = 0; i < copies; i++)
        users.push_back(known[i % known.size()].user);
    return make_users_file(users) + std::string(tail, '\x5a');
}

// With `top_level` left at 0, /S needs no scan for the best uploaders and goes straight to the
// update.
void board(const ScratchDir &dir, const std::string &users, int top_level = 0, int top_count = 5)
{
    write_file(dir / "KV.CFG", board_config("USERS.DAT", top_count, top_level, "", BRACKETS));
    write_file(dir / "USERS.DAT", users);
}

// Every byte equal but the level words of whole records; those hold `levels`.
void expect_only_levels_changed(const std::string &before, const std::string &after, const std::vector<int> &levels)
{
    // A failed ASSERT leaves only this helper; the calling test runs on.
    ASSERT_EQ(before.size(), after.size());
    // The division drops the tail: 128 records and 10 bytes are 19,466 bytes, which still gives
    // 128.
    size_t records = before.size() / 152;
    // Keeps levels[n] below within bounds.
    ASSERT_EQ(levels.size(), records);
    // The level bytes are blanked in both copies, so the one comparison at the end covers all
    // other bytes, tail included. For record 1 they are bytes 271 and 272.
    std::string masked_before = before, masked_after = after;
    for (size_t n = 0; n < records; n++) {
        EXPECT_EQ(level_of(after, int(n)), levels[n]) << "record " << n;
        for (size_t at : {n * 152 + 119, n * 152 + 120})
            masked_before[at] = masked_after[at] = 0;
    }
    EXPECT_TRUE(same_bytes(masked_before, masked_after));
}

// Must repeat the table exactly as known_file does, or records and levels no longer pair up.
std::vector<int> expected_levels(size_t copies)
{
    std::vector<int> levels;
    auto known = known_users();
    for (size_t i = 0; i < copies; i++)
        levels.push_back(known[i % known.size()].new_level);
    return levels;
}

} // namespace

TEST(UpdatePass, OnlyLevelWordsChangeAndTheTailIsCopied)
{
    struct Case {
        size_t records, tail;
    };
    // 3,449 records and 40 bytes are exactly one 512 KiB transfer of the
    // layer beneath the chunks, 6,898 and 80 exactly two.
    for (const Case &c : std::vector<Case>{{128, 10}, {0, 0}, {0, 100}, {300, 0}, {3449, 40}, {6898, 80}, {33000, 7}}) {
        SCOPED_TRACE(std::to_string(c.records) + " records, tail " + std::to_string(c.tail));
        ScratchDir dir;
        std::string users = known_file(c.records, c.tail);
        board(dir, users);
        KvResult r = run_kv(dir.path, {"/S"});
        EXPECT_EQ(r.status, 0);
        EXPECT_TRUE(same_bytes("Updating users file...\nKV ran for 0 seconds.\n", r.error_stream));
        // The backup is the whole file from before the run, tail included.
        EXPECT_TRUE(same_bytes(users, read_file(dir / "USERS.BAK")));
        expect_only_levels_changed(users, read_file(dir / "USERS.DAT"), expected_levels(c.records));
    }
}

TEST(UpdatePass, ListShowsRecordsAsRead)
{
    // Two boards with the same users: /U alone changes no level, so its list is the reference for
    // a run that updates and lists at once.
    ScratchDir alone, together;
    std::string users = known_file(8);
    board(alone, users);
    board(together, users);
    ASSERT_EQ(run_kv(alone.path, {"/U"}).status, 0);
    KvResult r = run_kv(together.path, {"/S", "/U"});
    EXPECT_EQ(r.status, 0);
    EXPECT_TRUE(same_bytes(read_file(alone / "USERS.LST"), read_file(together / "USERS.LST")));
    // Without this check, equal lists would also pass if /S had written nothing.
    expect_only_levels_changed(users, read_file(together / "USERS.DAT"), expected_levels(8));
}

// Kept users take up places without changing level: the two with 50 uploads fill half of the four,
// RATIO FOUR and NEGATIVE with 8 fill the rest and go to 60. RATIO ONE, with 3 uploads, misses out
// and gets 30 from its bracket.
TEST(UpdatePass, TopUploadersGetTheirLevelInTheSamePass)
{
    ScratchDir dir;
    std::string users = known_file(8);
    board(dir, users, 60, 4); // the four best: two kept levels with 50 uploads, two users with 8
    KvResult r = run_kv(dir.path, {"/T", "/S", "/U"});
    EXPECT_EQ(r.status, 0);
    // The scan has to finish before the first level is set, since the last record may hold one of
    // the places, as NEGATIVE does here.
    EXPECT_TRUE(same_bytes("Scanning users file...\nUpdating users file and generating users list...\n"
                           "KV ran for 0 seconds.\n",
                           r.error_stream));
    // Rule 1 still keeps 0, protected levels and 99.
    expect_only_levels_changed(users, read_file(dir / "USERS.DAT"), {0, 5, 99, 60, 30, 15, 15, 60});
    EXPECT_NE(read_file(dir / "TOPTEN.TXT").find("Top 4 Uploaders"), std::string::npos);

    // With /S alone a top-uploader level still ranks first, without a report.
    ScratchDir quiet;
    board(quiet, users, 60, 4);
    r = run_kv(quiet.path, {"/S"});
    EXPECT_TRUE(same_bytes("Scanning users file...\nUpdating users file...\nKV ran for 0 seconds.\n",
                           r.error_stream));
    EXPECT_FALSE(file_exists(quiet / "TOPTEN.TXT"));
    // Asking for the report and the list must not alter the levels written.
    EXPECT_TRUE(same_bytes(read_file(dir / "USERS.DAT"), read_file(quiet / "USERS.DAT")));
}

TEST(UpdatePass, AQuietSecondRunKeepsTheFirstRunsBackup)
{
    // The second run changes no level: the first run's backup and list
    // stay, so that the first run can still be undone.
    ScratchDir dir;
    std::string users = known_file(8);
    board(dir, users);
    ASSERT_EQ(run_kv(dir.path, {"/S"}).status, 0);
    std::string first = read_file(dir / "USERS.DAT"), list = read_file(dir / "USERS.BAK.kv-changes");
    ASSERT_FALSE(list.empty());
    ASSERT_EQ(run_kv(dir.path, {"/S"}).status, 0);
    EXPECT_TRUE(same_bytes(users, read_file(dir / "USERS.BAK")));
    EXPECT_EQ(read_file(dir / "USERS.BAK.kv-changes"), list);
    EXPECT_TRUE(same_bytes(first, read_file(dir / "USERS.DAT"))); // the levels are settled
}

TEST(UpdatePass, ErrorsInTheMiddleOfLargeTransfers)
{
    // 20,000 records are many spans each way: a failed third read of the
    // users file, or a failed third write into the backup copy, stops the
    // run with nothing changed.
    if (!have_strace())
        GTEST_SKIP() << "strace cannot trace here";
    struct Case {
        const char *file;
        const char *syscall;
        const char *inject;
        const char *error_stream;
    };
    std::vector<Case> cases = {
        {"USERS.DAT", "pread64", "error=EIO:when=3", "KV: Error reading file USERS.DAT\n"},
        {"USERS.BAK.kv-snapshot", "pwrite64", "error=EIO:when=3", "KV: Error writing file USERS.DAT\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.syscall);
        ScratchDir dir;
        std::string users = known_file(20000);
        board(dir, users);
        KvResult r = run_kv(dir.path, {"/S"}, 545736600, fault(dir, c.file, c.syscall, c.inject));
        EXPECT_EQ(r.status, 1);
        EXPECT_TRUE(same_bytes(c.error_stream, r.error_stream));
        EXPECT_TRUE(same_bytes(users, read_file(dir / "USERS.DAT")));
        EXPECT_FALSE(file_exists(dir / "USERS.BAK.kv-snapshot"));
        EXPECT_FALSE(file_exists(dir / "USERS.BAK.kv-journal"));
    }
}

TEST(UpdatePass, FullDiskStopsTheRun)
{
    if (!have_strace())
        GTEST_SKIP() << "strace cannot trace here";
    ScratchDir dir;
    std::string users = known_file(300);
    board(dir, users);
    KvResult r = run_kv(dir.path, {"/S"}, 545736600, fault(dir, "USERS.BAK.kv-snapshot", "pwrite64", "error=ENOSPC:when=1"));
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(same_bytes("KV: Error writing file USERS.DAT\n", r.error_stream));
    EXPECT_TRUE(same_bytes(users, read_file(dir / "USERS.DAT")));
    EXPECT_FALSE(file_exists(dir / "USERS.BAK")); // an absent backup stays absent
}
