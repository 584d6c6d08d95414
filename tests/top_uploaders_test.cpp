// The top uploaders ranking and the top uploader file.
#include "support.h"

#include "config/config.h"
#include "reports/top_uploaders.h"

#include <sys/stat.h>

namespace {

// The closing rule of a report with a trailer. The trailer tests expect a space, these 76
// underscores and two CR LF pairs after the trailer's text. A report without a trailer ends where
// its golden file ends.
const std::string RULE(76, '_');

// Makes one user per upload count, in order, so an index into `uploads` is the record number. The
// users differ in nothing but their counts, so ties can only be told apart by record number.
// `tail` adds stray bytes after the last whole record; fewer than 152 of them look like a record
// cut short.
std::string uploads_file(const std::vector<int> &uploads, size_t tail = 0)
{
    std::vector<TestUser> users;
    for (int u : uploads)
        users.push_back(TestUser{"U", "", "", 20, u, 0, 0, 0});
    return make_users_file(users) + std::string(tail, 'x');
}

// A board with the two sample users, five top uploaders and `trailer`.
void two_user_board(const ScratchDir &dir, const std::string &trailer = "")
{
    write_file(dir / "KV.CFG", board_config("USERS.DAT", 5, 0, trailer));
    write_file(dir / "USERS.DAT", make_users_file(TWO_USERS));
}

} // namespace

// Calls the scan directly, without running the program, and compares the list it leaves with
// (uploads, record number) pairs. More uploads come first, and equal uploads keep file order.
TEST(Ranking, OrderTiesAndFullList)
{
    struct Case {
        const char *what;
        int count;
        std::string file;
        std::vector<std::pair<int, int>> entries; // uploads, record number
    };
    // In the worked example, 12 at record 3 leads and the 9 at record 1 comes before the 9 at
    // record 5. That second 9 takes the last place from a 5, and the later 5 at record 4 must not
    // win it back. The counts are signed 16-bit words, so the bytes 0xFFFF rank as -1, below users
    // with 0.
    std::vector<Case> cases = {
        {"worked example", 3, uploads_file({5, 9, 5, 12, 5, 9, 0}), {{12, 3}, {9, 1}, {9, 5}}},
        {"empty file", 5, "", {}},
        {"shorter than a record", 5, std::string(151, 'x'), {}},
        {"fewer records than places", 5, uploads_file({3, 7, 3}), {{7, 1}, {3, 0}, {3, 2}}},
        {"no places", 0, uploads_file({3, 7}), {}},
        {"negative places", -2, uploads_file({3, 7}), {}},
        {"partial last record", 5, uploads_file({1, 2}, 100), {{2, 1}, {1, 0}}},
        {"equal uploads keep file order", 3, uploads_file({7, 7, 7, 7}), {{7, 0}, {7, 1}, {7, 2}}},
        {"0xFFFF sorts below 0", 3, uploads_file({-1, 0, 0}), {{0, 1}, {0, 2}, {-1, 0}}},
        {"0xFFFF stays out of a full list", 2, uploads_file({0, 0, -1}), {{0, 0}, {0, 1}}},
        {"a bigger count pushes out a tie", 2, uploads_file({5, 5, 6}), {{6, 2}, {5, 0}}},
    };
    // A full list of exactly N entries: a later record that ties the last
    // one stays out, also at N = 100.
    cases.push_back({"a later tie of a full list", 3, uploads_file({9, 7, 5, 5}), {{9, 0}, {7, 1}, {5, 2}}});
    // Records 0 to 99 hold 300 down to 201, which already is the ranking. Record 100 then repeats
    // 201, the count of the last place, and must stay out.
    std::vector<int> hundred;
    std::vector<std::pair<int, int>> best_hundred;
    for (int i = 0; i < 100; i++) {
        hundred.push_back(300 - i);
        best_hundred.push_back({300 - i, i});
    }
    hundred.push_back(201);
    cases.push_back({"a later tie of a full list of 100", 100, uploads_file(hundred), best_hundred});
    // No uploads at all is still a count that earns a place: records 0 to 9 fill the ten places
    // and the other ten users tie too late.
    std::vector<int> zeros(20, 0);
    std::vector<std::pair<int, int>> first_ten;
    for (int i = 0; i < 10; i++)
        first_ten.push_back({0, i});
    cases.push_back({"twenty zeros", 10, uploads_file(zeros), first_ten});
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        ScratchDir dir;
        write_file(dir / "USERS.DAT", c.file);
        UsersFile input{file_open_read((dir / "USERS.DAT").c_str()), "USERS.DAT"};
        // The scan takes its limit from the global configuration and leaves its result in the
        // global `top_uploaders`, so both have to be set anew for each case.
        run_config.top_uploader_count = int16_t(c.count);
        top_uploaders.count = 42; // a scan starts from an empty list
        scan_top_uploaders(input);
        file_close(input.file);
        // Only the first `count` entries belong to the result; what the slots after them hold is
        // not compared.
        std::vector<std::pair<int, int>> got;
        for (int i = 0; i < top_uploaders.count; i++)
            got.push_back({top_uploaders.entries[i].uploads, top_uploaders.entries[i].record_number});
        EXPECT_EQ(got, c.entries);
    }
}

// Runs the whole program with /T and compares the report byte for byte with a golden file, so
// spacing and line ends count as well.
TEST(TopUploaderFile, MatchesTheLayout)
{
    struct Case {
        const char *what;
        std::vector<TestUser> users;
        int count;
        long clock;
        const char *golden;
    };
    // The clock values are seconds since 1970: 545736600 is 18 April 1987, 09:30 UTC, and
    // 544525500 is 4 April, the one-digit day. A board with no places must give the same report as
    // one with no users, hence the shared golden file.
    std::vector<Case> cases = {
        {"two users", TWO_USERS, 5, 545736600, "top_two_users.txt"},
        {"one user, a one-digit day", {TWO_USERS[0]}, 5, 544525500, "top_one_user.txt"},
        {"no users", {}, 5, 545736600, "top_no_users.txt"},
        {"no places", TWO_USERS, 0, 545736600, "top_no_users.txt"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        ScratchDir dir;
        write_file(dir / "KV.CFG", board_config("USERS.DAT", c.count, 0));
        write_file(dir / "USERS.DAT", make_users_file(c.users));
        write_file(dir / "TOPTEN.TXT", std::string(5000, 'o')); // an old report is replaced
        KvResult r = run_kv(dir.path, {"/T"}, c.clock);
        EXPECT_EQ(r.status, 0);
        EXPECT_TRUE(same_bytes("Scanning users file...\nKV ran for 0 seconds.\n", r.error_stream));
        EXPECT_TRUE(same_bytes(golden(c.golden), read_file(dir / "TOPTEN.TXT")));
        // A /T run only reads the users file, so its bytes must be unchanged.
        EXPECT_TRUE(same_bytes(make_users_file(c.users), read_file(dir / "USERS.DAT")));
    }
}

// The date comes from a 64-bit clock: right on both sides of 2^31
// seconds, where a 32-bit clock turns back to 1901, and past 2^32.
TEST(TopUploaderFile, DatesPast2038)
{
    struct Case {
        // Has to be a 64-bit `long`: the last two clocks do not fit in 32 bits.
        long clock;
        const char *date;
    };
    std::vector<Case> cases = {
        {2147483647L, "Tue Jan 19 03:14:07 2038"},
        {2147483648L, "Tue Jan 19 03:14:08 2038"},
        {4294967296L, "Sun Feb 07 06:28:16 2106"},
    };
    const std::string layout_date = "Sat Apr 18 09:30:00 1987"; // the date of top_two_users.txt
    for (const Case &c : cases) {
        SCOPED_TRACE(c.date);
        ScratchDir dir;
        write_file(dir / "KV.CFG", board_config("USERS.DAT", 5, 0));
        write_file(dir / "USERS.DAT", make_users_file(TWO_USERS));
        KvResult r = run_kv(dir.path, {"/T"}, c.clock);
        EXPECT_EQ(r.status, 0);
        EXPECT_TRUE(same_bytes("Scanning users file...\nKV ran for 0 seconds.\n", r.error_stream));
        std::string expected = golden("top_two_users.txt");
        size_t at = expected.find(layout_date);
        // Stops here if the golden file lacks the date, since `replace` throws when its position
        // is `npos`.
        ASSERT_NE(at, std::string::npos);
        // The old and new dates are both 24 characters long, so the rest of the layout stays in
        // place.
        expected.replace(at, layout_date.size(), c.date);
        EXPECT_TRUE(same_bytes(expected, read_file(dir / "TOPTEN.TXT")));
    }
}

// Checks the columns at their limits: 20 for the name, 24 for the place, a space, 8 for the date,
// then 11 that end with the uploads. A full name runs straight into the place, and empty fields
// are filled with spaces. The count -10000 has six characters and makes its row one column wider
// instead of being cut.
TEST(TopUploaderFile, RowWidths)
{
    ScratchDir dir;
    write_file(dir / "KV.CFG", board_config("USERS.DAT", 5, 0));
    std::string full_name(20, 'N'), full_place(24, 'P');
    write_file(dir / "USERS.DAT", make_users_file({{full_name, full_place, "12345678", 20, 7, 0, 0, 0},
                                                   {"", "", "", 20, -1, 0, 0, 0},
                                                   {"LOW", "X", "1", 20, -10000, 0, 0, 0}}));
    ASSERT_EQ(run_kv(dir.path, {"/T"}).status, 0);
    std::string report = read_file(dir / "TOPTEN.TXT");
    EXPECT_NE(report.find("\r\n     " + full_name + full_place + " 12345678          7\r\n"), std::string::npos);
    EXPECT_NE(report.find("\r\n     " + std::string(20 + 24 + 1 + 8, ' ') + "         -1\r\n"), std::string::npos);
    std::string low = "LOW" + std::string(17, ' ') + "X" + std::string(23, ' ') + " 1" + std::string(7, ' ');
    EXPECT_NE(report.find("\r\n     " + low + "      -10000\r\n"), std::string::npos); // one column wider
}

TEST(TopUploaderFile, TrailerTextIsCopiedAsItStands)
{
    struct Case {
        const char *what;
        std::string trailer;
        std::string copied;
    };
    std::string long_line(200, 'L');
    // Ctrl-Z (0x1A) ends the text even in mid-line. A lone LF gains a CR, while a lone CR stays as
    // it is. In the split case the CR is byte 4096 and the LF byte 4097, and the pair must not
    // become CR CR LF. The literals are broken after `\x1a` because the `a` of "after" would
    // otherwise be read as another hex digit.
    std::vector<Case> cases = {
        {"lines", "Line one\r\nLine two\r\n", "Line one\r\nLine two\r\n"},
        {"a line longer than 79", long_line + "\r\n", long_line + "\r\n"},
        {"no final line end", "last words", "last words"},
        {"Ctrl-Z ends the text", "before\r\n\x1a" "after\r\n", "before\r\n"},
        {"Ctrl-Z in mid-line", "before\r\nmid\x1a" "after\r\n", "before\r\nmid"},
        {"a CR LF split across the reader's buffer", std::string(4095, 'x') + "\r\nnext\r\n",
         std::string(4095, 'x') + "\r\nnext\r\n"},
        {"percent signs", "100% sure %s %d %n\r\n", "100% sure %s %d %n\r\n"},
        {"lone LF and CR", "a\nb\rc\r\n", "a\r\nb\rc\r\n"},
        {"empty", "", ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        ScratchDir dir;
        two_user_board(dir, "TRAILER.TXT");
        write_file(dir / "TRAILER.TXT", c.trailer);
        KvResult r = run_kv(dir.path, {"/T"});
        EXPECT_EQ(r.status, 0);
        // The rule follows the copied text with no line end added, so "last words" is followed on
        // the same line by a space and the underscores. An empty trailer still gets the rule.
        EXPECT_TRUE(same_bytes(golden("top_two_users.txt") + c.copied + " " + RULE + "\r\n\r\n",
                               read_file(dir / "TOPTEN.TXT")));
    }
}

// A trailer that is configured but absent stops the run with status 1. The ranking is already in
// the report by then, but the /U list is not made and the closing time message is not printed.
TEST(TopUploaderFile, MissingTrailerEndsTheRun)
{
    ScratchDir dir;
    two_user_board(dir, "TRAILER.TXT");
    KvResult r = run_kv(dir.path, {"/T", "/U"});
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(same_bytes("Scanning users file...\nKV: TRAILER.TXT not found!\n", r.error_stream));
    EXPECT_TRUE(same_bytes(golden("top_two_users.txt"), read_file(dir / "TOPTEN.TXT")));
    EXPECT_FALSE(file_exists(dir / "USERS.LST"));
}

TEST(TopUploaderFile, CannotBeCreated)
{
    ScratchDir dir;
    two_user_board(dir);
    // A directory under the report's name makes creating the file fail, even for root, whom file
    // permissions would not stop.
    ASSERT_EQ(mkdir((dir / "TOPTEN.TXT").c_str(), 0755), 0);
    KvResult r = run_kv(dir.path, {"/T", "/U"});
    EXPECT_EQ(r.status, 2);
    // The message about the report has no line end, so the next step's message continues on the
    // same line. Unlike a missing trailer, this failure lets /U go on and only raises the status
    // to 2.
    EXPECT_TRUE(same_bytes("Scanning users file...\nKV: Can't create top uploader file TOPTEN.TXT"
                           "Generating users list...\nKV ran for 0 seconds.\n",
                           r.error_stream));
    EXPECT_TRUE(file_exists(dir / "USERS.LST"));
}

// Record numbers must be held in more than 16 signed bits: 32800 would wrap to -32736 and the row
// would show the wrong user. Record 5 is the ordinary case beside the two far ones.
TEST(TopUploaderFile, UsersBeyondRecord32767)
{
    ScratchDir dir;
    std::vector<TestUser> users(33000, TestUser{"NOBODY", "", "", 20, 0, 0, 0, 0});
    users[32800] = TestUser{"FAR OUT", "THE EDGE", "01-01-87", 20, 500, 0, 0, 0};
    users[32999] = TestUser{"LAST ONE", "THE END", "01-02-87", 20, 400, 0, 0, 0};
    users[5] = TestUser{"EARLY BIRD", "THE START", "01-03-87", 20, 300, 0, 0, 0};
    write_file(dir / "KV.CFG", board_config("USERS.DAT", 3, 0));
    write_file(dir / "USERS.DAT", make_users_file(users));
    ASSERT_EQ(run_kv(dir.path, {"/T"}).status, 0);
    std::string report = read_file(dir / "TOPTEN.TXT");
    EXPECT_NE(report.find("Top 3 Uploaders"), std::string::npos);
    size_t far = report.find("\r\n     FAR OUT             THE EDGE                 01-01-87        500\r\n");
    size_t last = report.find("\r\n     LAST ONE            THE END                  01-02-87        400\r\n");
    size_t early = report.find("\r\n     EARLY BIRD          THE START                01-03-87        300\r\n");
    // These checks are needed before the order is compared: `npos` is the largest `size_t`, so a
    // missing last row would pass as coming after the others.
    EXPECT_NE(far, std::string::npos);
    EXPECT_NE(last, std::string::npos);
    EXPECT_NE(early, std::string::npos);
    EXPECT_LT(far, last);
    EXPECT_LT(last, early);
}

TEST(TopUploaderFile, ReadErrors)
{
    if (!have_strace())
        GTEST_SKIP() << "strace cannot trace here";
    // The first read is the pass's, the second the one that finds the end of the file.
    for (const char *when : {"1", "2"}) {
        SCOPED_TRACE(when);
        ScratchDir dir;
        two_user_board(dir);
        // strace makes the chosen read of USERS.DAT fail with EIO. Either failure must end the run
        // with status 1 and without the closing time message.
        KvResult r = run_kv(dir.path, {"/T"}, 545736600,
                            fault(dir, "USERS.DAT", "read", std::string("error=EIO:when=") + when));
        EXPECT_EQ(r.status, 1);
        EXPECT_TRUE(same_bytes("Scanning users file...\nKV: Error reading file USERS.DAT\n", r.error_stream));
    }
}

// A trailer that opens but cannot be read does not stop the run, unlike a missing one. The report
// is finished with the rule and no trailer text, and the status becomes 2.
TEST(TopUploaderFile, TrailerReadErrorMakesStatusTwo)
{
    if (!have_strace())
        GTEST_SKIP() << "strace cannot trace here";
    ScratchDir dir;
    two_user_board(dir, "TRAILER.TXT");
    write_file(dir / "TRAILER.TXT", "Line one\r\n");
    KvResult r = run_kv(dir.path, {"/T"}, 545736600, fault(dir, "TRAILER.TXT", "read", "error=EIO:when=1"));
    EXPECT_EQ(r.status, 2);
    EXPECT_TRUE(same_bytes("Scanning users file...\nKV: Error reading file TRAILER.TXT\nKV ran for 0 seconds.\n",
                           r.error_stream));
    EXPECT_TRUE(same_bytes(golden("top_two_users.txt") + " " + RULE + "\r\n\r\n", read_file(dir / "TOPTEN.TXT")));
}

TEST(TopUploaderFile, WriteErrorsMakeStatusTwo)
{
    if (!have_strace())
        GTEST_SKIP() << "strace cannot trace here";
    ScratchDir dir;
    two_user_board(dir);
    write_file(dir / "TOPTEN.TXT", "last night's\r\n");
    // The fault is set on the temporary part file, because the report is written there before it
    // takes its final name. The first write fails as if the disk were full.
    KvResult r =
        run_kv(dir.path, {"/T"}, 545736600, fault(dir, "TOPTEN.TXT.kvtest.kv-part", "write", "error=ENOSPC:when=1"));
    EXPECT_EQ(r.status, 2);
    EXPECT_TRUE(same_bytes("Scanning users file...\nKV: Error writing file TOPTEN.TXT\nKV ran for 0 seconds.\n",
                           r.error_stream));
    // A failed write must leave the previous report whole and remove the part file.
    EXPECT_EQ(read_file(dir / "TOPTEN.TXT"), "last night's\r\n");
    EXPECT_FALSE(file_exists(dir / "TOPTEN.TXT.kvtest.kv-part"));
}
