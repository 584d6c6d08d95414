// kvundo and a redo aim at the night's own users: a level goes back only
// into a record that still holds the name it was changed for, the others
// are counted; and kvundo, as kvcheck, ends with status 74 when its
// output is lost.
#include "support.h"

#include <sys/wait.h>

namespace {

const char *BRACKETS = "-2 15\r\n1 30\r\n3 40\r\n";

// Twenty users, every other one at a level the brackets change.
std::string board_users()
{
    std::vector<TestUser> users;
    for (int i = 0; i < 20; i++)
        users.push_back(TestUser{"USER " + std::to_string(i), "SOMEWHERE", "01-01-87", i % 2 ? 20 : 15, 0, 0, i, i});
    return make_users_file(users);
}

void board(const ScratchDir &dir, const std::string &users, const std::string &trailer = "")
{
    write_file(dir / "KV.CFG", board_config("USERS.DAT", 5, 0, trailer, BRACKETS));
    write_file(dir / "USERS.DAT", users);
}

// `users` with the names of `records` changed, as a user who renamed
// himself, or another user in his record, leaves them.
std::string renamed(std::string users, std::initializer_list<int> records)
{
    for (int record : records)
        users.replace(size_t(record) * 152, 7, "NEWNAME");
    return users;
}

} // namespace

TEST(UndoRecords, ARecordThatHoldsAnotherNameNowKeepsItsLevel)
{
    // Records 1 and 3 changed by the night hold other names by the day;
    // record 2, which the night did not change, too.
    ScratchDir dir;
    std::string before = board_users();
    board(dir, before);
    ASSERT_EQ(run_kv(dir.path, {"/S"}).status, 0);
    std::string day = renamed(read_file(dir / "USERS.DAT"), {1, 2, 3});
    write_file(dir / "USERS.DAT", day);
    KvResult dry = run_kvundo(dir.path, {"--dry-run"});
    EXPECT_EQ(dry.status, 0) << dry.error_stream;
    EXPECT_NE(dry.output_stream.find("  2 in records that hold another name now\n"), std::string::npos)
        << dry.output_stream;
    // Its total is the run's: every entry of the list, those among them.
    EXPECT_NE(dry.output_stream.find("  10 levels changed by the last /S run: 8 would be put back"), std::string::npos)
        << dry.output_stream;
    KvResult r = run_kvundo(dir.path, {});
    EXPECT_EQ(r.status, 0) << r.error_stream;
    EXPECT_EQ(r.error_stream, "kvundo: 8 of 10 levels put back\nkvundo: 2 in records that hold another name now\n");
    std::string expected = renamed(before, {1, 2, 3});
    expected.replace(152 + 119, 2, day.substr(152 + 119, 2));       // the night's level stays
    expected.replace(3 * 152 + 119, 2, day.substr(3 * 152 + 119, 2));
    EXPECT_TRUE(same_bytes(expected, read_file(dir / "USERS.DAT")));
}

TEST(UndoRecords, ARedoWritesOnlyIntoRecordsThatHoldTheirNames)
{
    // A night whose first level word failed after its commit, then two of
    // its users renamed: the next /S (stopped by a missing trailer right
    // after its recovery) redoes the journal into the other records only.
    ScratchDir dir;
    std::string before = board_users(), after;
    {
        ScratchDir clean;
        board(clean, before);
        ASSERT_EQ(run_kv(clean.path, {"/S"}).status, 0);
        after = read_file(clean / "USERS.DAT");
    }
    board(dir, before, "TRAILER.TXT");
    write_file(dir / "TRAILER.TXT", "");
    KvResult failed = run_kv(dir.path, {"/S"}, 545736600, {}, {"KV_TEST_FAIL=write:4"});
    ASSERT_EQ(failed.status, 1) << failed.error_stream;
    ASSERT_TRUE(same_bytes(before, read_file(dir / "USERS.DAT")));
    write_file(dir / "USERS.DAT", renamed(before, {1, 5}));
    unlink((dir / "TRAILER.TXT").c_str());
    KvResult stopped = run_kv(dir.path, {"/T", "/S"});
    ASSERT_EQ(stopped.status, 1) << stopped.error_stream;
    std::string expected = renamed(after, {1, 5});
    expected.replace(152 + 119, 2, before.substr(152 + 119, 2));
    expected.replace(5 * 152 + 119, 2, before.substr(5 * 152 + 119, 2));
    EXPECT_TRUE(same_bytes(expected, read_file(dir / "USERS.DAT")));
    EXPECT_FALSE(file_exists(dir / "USERS.BAK.kv-journal"));
}

TEST(UndoRecords, ALostOutputIsStatus74)
{
    // A full standard output or error: status 74, never 0 or 1, whatever
    // kvundo did (the undo itself is done, its counts lost).
    const std::string full = "kvundo: can't write its output: No space left on device\n";
    struct Case {
        const char *arguments;
        const char *redirections;
        bool night;               // a night to undo first
        std::string says;         // on standard error, when it can be written
        bool put_back;
    };
    const std::vector<Case> cases = {
        {"--dry-run", ">/dev/full", true, full, false},
        {"--help", ">/dev/full", false, full, false},
        {"", "2>/dev/full", true, "", true},
        {"", "2>/dev/full", false, "", false},          // refused: no list
        {"--no-such-option", "2>/dev/full", false, "", false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.arguments) + " " + c.redirections);
        ScratchDir dir;
        std::string before = board_users();
        board(dir, before);
        if (c.night) {
            ASSERT_EQ(run_kv(dir.path, {"/S"}).status, 0);
        }
        std::string command = "cd '" + dir.path + "' && '" + KVUNDO_BINARY + "' " + c.arguments + " >'" +
                              (dir / "out") + "' 2>'" + (dir / "err") + "' " + c.redirections;
        int status = system(command.c_str());
        ASSERT_TRUE(WIFEXITED(status));
        EXPECT_EQ(WEXITSTATUS(status), 74);
        EXPECT_EQ(read_file(dir / "err"), c.says);
        if (c.put_back) {
            EXPECT_TRUE(same_bytes(before, read_file(dir / "USERS.DAT")));
        }
    }
}
