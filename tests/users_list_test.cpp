// The users list, end to end.
#include "support.h"

#include <algorithm>
#include <sys/stat.h>

namespace {

// The list of `users_file` written by `kv /U`.
std::string list_of(const std::string &users_file)
{
    ScratchDir dir;
    write_file(dir / "KV.CFG", board_config("USERS.DAT", 5, 0));
    write_file(dir / "USERS.DAT", users_file);
    KvResult r = run_kv(dir.path, {"/U"});
    EXPECT_EQ(r.status, 0);
    EXPECT_TRUE(same_bytes("Generating users list...\nKV ran for 0 seconds.\n", r.error_stream));
    EXPECT_TRUE(same_bytes(users_file, read_file(dir / "USERS.DAT")));
    return read_file(dir / "USERS.LST");
}

std::string list_line(const std::string &users_list)
{
    size_t box_end = users_list.find("\xbc\r\n");
    return users_list.substr(box_end + 3, users_list.find("\r\n", box_end + 3) - box_end - 3);
}

} // namespace

TEST(UsersList, MatchesTheLayout)
{
    EXPECT_TRUE(same_bytes(golden("users_list_three.txt"), list_of(make_users_file(THREE_USERS))));
    EXPECT_TRUE(same_bytes(golden("users_list_three.txt"), list_of(make_users_file(THREE_USERS) + std::string(100, 'x'))));
    EXPECT_TRUE(same_bytes(golden("users_list_empty.txt"), list_of("")));
    EXPECT_TRUE(same_bytes(golden("users_list_empty.txt"), list_of(std::string(151, 'x'))));
}

TEST(UsersList, FieldWidths)
{
    struct Case {
        const char *what;
        TestUser user;
        std::string line;
    };
    std::string name(20, 'N'), place(24, 'P');
    std::vector<Case> cases = {
        {"full text fields", {name, place, "12345678", 20, 1, 2, 3, 4},
         name + place.substr(0, 21) + " 12345678    1     2      3       4"},
        {"empty text fields", {"", "", "", 20, 0, 0, 0, 0},
         std::string(20 + 22 + 10, ' ') + "  0     0      0       0"},
        {"wide numbers widen the line", {"A", "B", "C", 20, 1000, -10000, -32768, 10000},
         "A" + std::string(19, ' ') + "B" + std::string(21, ' ') + "C" + std::string(9, ' ') +
             "1000 -10000 -32768    10000"},
        {"a byte 0x80 at a name's end", {"ANNA\x80", "B", "C", 20, 1, 2, 3, 4},
         "ANNA\x80" + std::string(15, ' ') + "B" + std::string(21, ' ') + "C" + std::string(9, ' ') +
             "  1     2      3       4"},
        {"0xFFFF is -1", {"A", "B", "C", 20, -1, -1, -1, -1},
         "A" + std::string(19, ' ') + "B" + std::string(21, ' ') + "C" + std::string(9, ' ') + " -1    -1     -1      -1"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(list_line(list_of(make_record(c.user))), c.line);
    }
}

TEST(UsersList, TextEndsAtItsFirstNul)
{
    // Record k has the first NUL of each text field at byte k (or none
    // within what the column shows), bytes near 0x00 and 0x80 before it
    // and other bytes after it: a field shows exactly its bytes before
    // the NUL, then blanks, wherever the NUL falls in the field.
    const std::string before = "\x80\x01" "A\x7f\xff" "b", after = "\x01\x80Z";
    auto text = [&](size_t nul_at, size_t size) {
        std::string bytes;
        for (size_t i = 0; i < size; i++)
            bytes += i < nul_at ? before[i % before.size()] : i == nul_at ? '\0' : after[i % after.size()];
        return bytes;
    };
    auto shown = [&](size_t nul_at, size_t shown_bytes, size_t width) {
        std::string field = text(std::min(nul_at, shown_bytes), shown_bytes);
        return field.substr(0, std::min(nul_at, shown_bytes)) + std::string(width - std::min(nul_at, shown_bytes), ' ');
    };
    std::vector<TestUser> users;
    for (size_t k = 0; k <= 22; k++)
        users.push_back({text(k, 20), text(k, 24), text(k, 8), 20, 1, 2, 3, 4});
    std::string list = list_of(make_users_file(users));
    size_t at = list.find("\xbc\r\n") + 3;
    for (size_t k = 0; k <= 22; k++) {
        SCOPED_TRACE("NUL at byte " + std::to_string(k));
        size_t end = list.find("\r\n", at);
        ASSERT_NE(end, std::string::npos);
        std::string line = list.substr(at, end - at);
        EXPECT_EQ(line, shown(k, 20, 20) + shown(k, 21, 22) + shown(k, 8, 10) + "  1     2      3       4");
        at = end + 2;
    }
}

TEST(UsersList, LineEndsInTextFields)
{
    // An LF in a text field goes out as CR LF, as every line end of the
    // list does, in either eight bytes of a field and in its last bytes.
    std::string list = list_of(make_users_file({{"AB\nCD", "SOMEWHERE,\n" "FAR\n", "1234567\n", 20, 1, 2, 3, 4},
                                                {"PLAIN", "X", "Y", 20, 5, 6, 7, 8}}));
    std::string first = "AB\r\nCD" + std::string(15, ' ') + "SOMEWHERE,\r\nFAR\r\n" + std::string(7, ' ') +
                        "1234567\r\n  " + "  1     2      3       4\r\n";
    std::string second = "PLAIN" + std::string(15, ' ') + "X" + std::string(21, ' ') + "Y" + std::string(9, ' ') +
                         "  5     6      7       8\r\n";
    EXPECT_NE(list.find("\xbc\r\n" + first + second), std::string::npos) << list;
}

TEST(UsersList, CannotBeCreated)
{
    ScratchDir dir;
    std::string users = make_users_file(THREE_USERS);
    write_file(dir / "KV.CFG", board_config("USERS.DAT", 5, 0, "", "-2 25\r\n1 30\r\n"));
    write_file(dir / "USERS.DAT", users);
    ASSERT_EQ(mkdir((dir / "USERS.LST").c_str(), 0755), 0);
    KvResult r = run_kv(dir.path, {"/U"});
    EXPECT_EQ(r.status, 2);
    EXPECT_TRUE(same_bytes("Generating users list...\nKV: Can't create users-list file USERS.LST"
                           "KV ran for 0 seconds.\n",
                           r.error_stream));
    EXPECT_TRUE(same_bytes(users, read_file(dir / "USERS.DAT")));

    r = run_kv(dir.path, {"/S", "/U"}); // the new users file is still written in full
    EXPECT_EQ(r.status, 2);
    EXPECT_TRUE(same_bytes(users, read_file(dir / "USERS.BAK")));
    std::string updated = read_file(dir / "USERS.DAT");
    ASSERT_EQ(updated.size(), users.size());
    EXPECT_EQ(level_of(updated, 0), 30);
    EXPECT_EQ(level_of(updated, 2), 25); // ratio -5: below every threshold, the lowest bracket
}

TEST(UsersList, WriteErrorsMakeStatusTwo)
{
    if (!have_strace())
        GTEST_SKIP() << "strace cannot trace here";
    ScratchDir dir;
    write_file(dir / "KV.CFG", board_config("USERS.DAT", 5, 0));
    // A list of some 300 KB, so that the write that fails is the second
    // of the gathered writes, in the middle of the list.
    write_file(dir / "USERS.DAT", make_users_file(std::vector<TestUser>(4000, THREE_USERS[0])));
    write_file(dir / "USERS.LST", "last night's list\r\n");
    KvResult r = run_kv(dir.path, {"/U"}, 545736600, fault(dir, "USERS.LST.kvtest.kv-part", "write", "error=ENOSPC:when=2"));
    EXPECT_EQ(r.status, 2);
    EXPECT_TRUE(same_bytes("Generating users list...\nKV: Error writing file USERS.LST\nKV ran for 0 seconds.\n",
                           r.error_stream));
    EXPECT_EQ(read_file(dir / "USERS.LST"), "last night's list\r\n");
    EXPECT_FALSE(file_exists(dir / "USERS.LST.kvtest.kv-part"));
}

TEST(UsersList, GoesOutInLargeWrites)
{
    if (!have_strace())
        GTEST_SKIP() << "strace cannot trace here";
    ScratchDir dir;
    write_file(dir / "KV.CFG", board_config("USERS.DAT", 5, 0));
    std::string users = make_users_file(std::vector<TestUser>(4000, THREE_USERS[0]));
    write_file(dir / "USERS.DAT", users);
    std::string log = dir / "writes.log";
    KvResult r = run_kv(dir.path, {"/U"}, 545736600,
                        {"strace", "-qq", "-o", log, "-e", "trace=write", "-P", dir / "USERS.LST.kvtest.kv-part"});
    ASSERT_EQ(r.status, 0);
    // Some 300 KB of list, through the stream's 8,192-byte buffer: a
    // quarter megabyte and the rest, where the buffer alone took 39 writes.
    std::string calls = read_file(log);
    EXPECT_EQ(std::count(calls.begin(), calls.end(), '\n'), 2) << calls;
    std::string list = read_file(dir / "USERS.LST");
    EXPECT_EQ(list.size(), golden("users_list_empty.txt").size() + size_t(4000) * 78);
}
