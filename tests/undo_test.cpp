// kvundo: after a bad night it puts back every level the night set that
// nobody changed since, keeps every other byte of the day, and refuses,
// changing nothing, whatever list it cannot trust.
#include "support.h"

#include "platform/change_list.h"

#include <fcntl.h>
#include <functional>
#include <sys/stat.h>
#include <unistd.h>

namespace {

const char *GOOD_BRACKETS = "-2 15\r\n1 30\r\n3 40\r\n";
const char *BAD_BRACKETS = "-2 40\r\n1 30\r\n3 15\r\n"; // the levels in reverse order
const char *CHANGES = "USERS.BAK.kv-changes";
const char *JOURNAL = "USERS.BAK.kv-journal";

// Forty users at levels the rules may change, with ratios across every
// bracket, and two at a kept level (5 and 95).
std::string board_users()
{
    std::vector<TestUser> users;
    for (int i = 0; i < 40; i++)
        users.push_back(TestUser{"USER " + std::to_string(i), "SOMEWHERE", "01-01-87", 20 + i % 3 * 10, i % 6,
                                 i % 5 * 2, i, 10 + i});
    users.push_back(TestUser{"KEPT LOW", "SOMEWHERE", "01-01-87", 5, 9, 0, 40, 1});
    users.push_back(TestUser{"KEPT HIGH", "SOMEWHERE", "01-01-87", 95, 0, 9, 41, 1});
    return make_users_file(users);
}

void set_word(std::string &users, int record, int offset, int value)
{
    users[size_t(record) * 152 + offset] = char(value & 0xFF);
    users[size_t(record) * 152 + offset + 1] = char((value >> 8) & 0xFF);
}

// Rewrites the users file in place, as a node would: the same inode.
void write_in_place(const ScratchDir &dir, const std::string &bytes)
{
    int fd = open((dir / "USERS.DAT").c_str(), O_WRONLY);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(pwrite(fd, bytes.data(), bytes.size(), 0), ssize_t(bytes.size()));
    close(fd);
}

// A board after its bad night and a day: calls and uploads counted in
// every record, and the first record the night changed moved by hand to
// 77. Returns the day's file; `undone` is what an undo must leave, and
// `moved` the record moved by hand.
std::string bad_night_and_day(const ScratchDir &dir, std::string &undone, int &moved)
{
    std::string before = board_users();
    write_file(dir / "KV.CFG", board_config("USERS.DAT", 5, 0, "", BAD_BRACKETS));
    write_file(dir / "USERS.DAT", before);
    EXPECT_EQ(run_kv(dir.path, {"/S"}).status, 0);
    std::string day = read_file(dir / "USERS.DAT");
    moved = -1;
    for (int i = 0; i < 42; i++) {
        set_word(day, i, 121, 11 + i);     // calls
        set_word(day, i, 145, i % 6 + 1);  // uploads
        if (moved < 0 && level_of(day, i) != level_of(before, i))
            moved = i;
    }
    set_word(day, moved, 119, 77);
    write_in_place(dir, day);
    undone = day;
    for (int i = 0; i < 42; i++)
        if (i != moved)
            set_word(undone, i, 119, level_of(before, i));
    return day;
}

int changed_levels(const std::string &a, const std::string &b)
{
    int count = 0;
    for (size_t r = 0; r * 152 < a.size(); r++)
        count += level_of(a, int(r)) != level_of(b, int(r));
    return count;
}

} // namespace

TEST(Undo, PutsBackTheNightAndKeepsTheDay)
{
    // The path of a bad night: see it, try the undo dry, undo, undo again
    // (nothing left), fix the brackets and run the next night.
    ScratchDir dir;
    std::string undone;
    int moved = 0;
    std::string day = bad_night_and_day(dir, undone, moved);
    // Every level the night set is put back but the one moved by hand.
    ASSERT_GT(changed_levels(day, undone), 10);
    std::string put_back = std::to_string(changed_levels(day, undone));
    std::string night_changed = std::to_string(changed_levels(day, undone) + 1);

    KvResult seen = run_kvcheck(dir.path, {"--changes", "USERS.BAK", "USERS.DAT", "-c", "KV.CFG"});
    KvResult dry = run_kvundo(dir.path, {"--dry-run"});
    EXPECT_EQ(dry.status, 0) << dry.error_stream;
    EXPECT_TRUE(same_bytes(day, read_file(dir / "USERS.DAT")));
    // kvcheck's table, with the level now and what an undo does.
    EXPECT_NE(seen.output_stream.find("   record  name                    old    new  uploads downloads      ratio  rule"),
              std::string::npos) << seen.output_stream;
    EXPECT_NE(dry.output_stream.find("   record  name                    old    new  uploads downloads      ratio    now  "
                                     "undo          rule\n"),
              std::string::npos) << dry.output_stream;
    std::string row = "  " + std::string(7 - std::to_string(moved + 1).size(), ' ') + std::to_string(moved + 1) +
                      "  USER " + std::to_string(moved);
    size_t moved_row = dry.output_stream.find(row);
    ASSERT_NE(moved_row, std::string::npos) << dry.output_stream;
    EXPECT_NE(dry.output_stream.find("     77  kept          bracket", moved_row), std::string::npos) << dry.output_stream;
    EXPECT_NE(dry.output_stream.find("  " + night_changed + " levels changed by the last /S run: " + put_back +
                                     " would be put back, 0 already back, 1 kept (changed since)\n"),
              std::string::npos) << dry.output_stream;

    KvResult undo = run_kvundo(dir.path, {});
    EXPECT_EQ(undo.status, 0) << undo.error_stream;
    EXPECT_EQ(undo.error_stream, "kvundo: " + put_back + " of " + night_changed + " levels put back\n"
                                 "kvundo: Levels kept: 1 changed since the /S run, 0 in records locked past the wait\n");
    EXPECT_TRUE(same_bytes(undone, read_file(dir / "USERS.DAT")));

    KvResult again = run_kvundo(dir.path, {});
    EXPECT_EQ(again.status, 0);
    EXPECT_EQ(again.error_stream, "kvundo: The levels of the last /S run have been put back already: nothing to do\n");
    EXPECT_TRUE(same_bytes(undone, read_file(dir / "USERS.DAT")));
    EXPECT_EQ(run_kvundo(dir.path, {"--dry-run"}).error_stream, again.error_stream);

    // The next night, with the brackets fixed, starts from the levels put
    // back; its list replaces the spent one, and could be undone in turn.
    write_file(dir / "KV.CFG", board_config("USERS.DAT", 5, 0, "", GOOD_BRACKETS));
    KvResult check = run_kvcheck(dir.path, {"--dry-run"});
    EXPECT_NE(check.status, 1) << check.error_stream; // kv would not stop (the suite's boards warn of line 4)
    ASSERT_EQ(run_kv(dir.path, {"/S"}).status, 0);
    std::string fixed = read_file(dir / "USERS.DAT");
    EXPECT_GT(changed_levels(undone, fixed), 0);
    KvResult second = run_kvundo(dir.path, {});
    EXPECT_EQ(second.status, 0) << second.error_stream;
    EXPECT_TRUE(same_bytes(undone, read_file(dir / "USERS.DAT")));
}

TEST(Undo, ANightThatChangesNoLevelKeepsTheList)
{
    // The list is the last night's that changed levels: a night after it
    // that changes none keeps the list and the backup it was made
    // against, so that a bad night found a day late can still be undone.
    ScratchDir dir;
    std::string undone;
    int moved = 0;
    bad_night_and_day(dir, undone, moved);
    ASSERT_EQ(run_kvundo(dir.path, {}).status, 0);
    std::string before_bad_night = read_file(dir / "USERS.DAT");
    // One bracket below every ratio: each level that may change goes to
    // 77, first on one night...
    write_file(dir / "KV.CFG", board_config("USERS.DAT", 5, 0, "", "-100 77\r\n"));
    ASSERT_EQ(run_kv(dir.path, {"/S"}).status, 0);
    std::string list = read_file(dir / CHANGES), backup = read_file(dir / "USERS.BAK");
    ASSERT_FALSE(list.empty());
    // ... then a night that finds every level as the rules give it.
    ASSERT_EQ(run_kv(dir.path, {"/S"}).status, 0);
    EXPECT_EQ(read_file(dir / CHANGES), list);
    EXPECT_TRUE(same_bytes(backup, read_file(dir / "USERS.BAK")));
    KvResult r = run_kvundo(dir.path, {});
    EXPECT_EQ(r.status, 0) << r.error_stream;
    EXPECT_TRUE(same_bytes(before_bad_night, read_file(dir / "USERS.DAT")));
    KvResult again = run_kvundo(dir.path, {});
    EXPECT_EQ(again.status, 0);
    EXPECT_EQ(again.error_stream, "kvundo: The levels of the last /S run have been put back already: nothing to do\n");
}

TEST(Undo, Refusals)
{
    // Each list kvundo cannot trust, and a run lock another run holds:
    // status 1, the reason, and nothing changed, neither the users file
    // nor the list. --dry-run refuses the same lists, and looks at the run
    // lock without taking it.
    struct Case {
        const char *what;
        std::function<void(const ScratchDir &)> spoil;
        std::string message;
    };
    const std::string LIST = "USERS.BAK.kv-changes";
    std::vector<Case> cases = {
        {"no list", [&](const ScratchDir &d) { unlink((d / LIST).c_str()); },
         "No list of changes (USERS.BAK.kv-changes): no /S run has changed a level of USERS.DAT, or the last one "
         "changed none"},
        {"the list of another users file",
         [](const ScratchDir &d) {
             // The users file restored by a copy under its name: another file.
             write_file(d / "USERS.NEW", read_file(d / "USERS.DAT"));
             rename((d / "USERS.NEW").c_str(), (d / "USERS.DAT").c_str());
         },
         "USERS.BAK.kv-changes lists the changes of another users file, not of USERS.DAT"},
        {"a list others can write", [&](const ScratchDir &d) { chmod((d / LIST).c_str(), 0620); },
         "USERS.BAK.kv-changes is not this user's own file, or others can write it: not used"},
        {"a damaged list",
         [&](const ScratchDir &d) {
             std::string list = read_file(d / LIST);
             list[70] ^= 1;
             write_file(d / LIST, list);
             chmod((d / LIST).c_str(), 0600);
         },
         "USERS.BAK.kv-changes is damaged (its size or checksum is wrong): not used"},
        {"a cut list",
         [&](const ScratchDir &d) {
             std::string list = read_file(d / LIST);
             write_file(d / LIST, list.substr(0, list.size() - 4));
             chmod((d / LIST).c_str(), 0600);
         },
         "USERS.BAK.kv-changes is damaged (its size or checksum is wrong): not used"},
        {"a list most of whose records hold other users now",
         [](const ScratchDir &d) {
             // Another board's users, written over this file in place: the
             // inode, and so the list's identity of it, stays.
             std::string users = read_file(d / "USERS.DAT");
             for (size_t at = 0; at + 152 <= users.size(); at += 152)
                 users.replace(at, 5, "OTHER");
             write_file(d / "USERS.DAT", users);
         },
         "USERS.BAK.kv-changes lists the changes of another users file, not of USERS.DAT"},
        {"another run holds the run lock", [](const ScratchDir &) {}, "Can't access file USERS.DAT"},
    };
    if (running_as_root() && !(getenv("KV_EXE") && *getenv("KV_EXE")))
        cases.push_back({"a list of another user's",
                         [&](const ScratchDir &d) { ASSERT_EQ(chown((d / LIST).c_str(), 65534, 65534), 0); },
                         "USERS.BAK.kv-changes is not this user's own file, or others can write it: not used"});
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        ScratchDir dir;
        std::string undone;
        int moved = 0;
        std::string day = bad_night_and_day(dir, undone, moved);
        c.spoil(dir);
        int lock_fd = -1;
        if (c.message.find("Can't access") == 0) {
            lock_fd = open((dir / "USERS.BAK.kv-lock").c_str(), O_RDWR);
            struct flock lock = {};
            lock.l_type = F_WRLCK;
            ASSERT_EQ(fcntl(lock_fd, F_OFD_SETLK, &lock), 0);
        }
        std::string users = read_file(dir / "USERS.DAT"), list = read_file(dir / LIST);
        KvResult dry = run_kvundo(dir.path, {"--dry-run"});
        EXPECT_EQ(dry.status, 1) << dry.error_stream;
        if (lock_fd >= 0) {
            EXPECT_EQ(dry.error_stream, "kvundo: A kv /S or kvundo run holds USERS.BAK.kv-lock: look again when it "
                                        "has ended\n");
        } else {
            EXPECT_EQ(dry.error_stream, "kvundo: " + c.message + "\n");
        }
        KvResult r = run_kvundo(dir.path, {});
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.error_stream, "kvundo: " + c.message + "\n");
        EXPECT_TRUE(same_bytes(users, read_file(dir / "USERS.DAT")));
        EXPECT_TRUE(read_file(dir / LIST) == list);
        if (lock_fd >= 0)
            close(lock_fd);
    }
}

TEST(Undo, DryRunWithoutTheBackup)
{
    // The list alone tells what an undo does; the rows then show the
    // names and counts of the users file, and a warning says so.
    ScratchDir dir;
    std::string undone;
    int moved = 0;
    bad_night_and_day(dir, undone, moved);
    unlink((dir / "USERS.BAK").c_str());
    KvResult dry = run_kvundo(dir.path, {"--dry-run"});
    EXPECT_EQ(dry.status, 0);
    EXPECT_EQ(dry.error_stream,
              "kvundo: warning: can't read USERS.BAK: names, counts and rules are those of USERS.DAT now\n");
    EXPECT_NE(dry.output_stream.find(" would be put back, 0 already back, 1 kept (changed since)\n"), std::string::npos)
        << dry.output_stream;
    EXPECT_EQ(run_kvundo(dir.path, {}).status, 0);
    EXPECT_TRUE(same_bytes(undone, read_file(dir / "USERS.DAT")));
}

TEST(Undo, RecordsLockedPastTheWaitAreLeftForTheNextUndo)
{
    // A node keeps a record locked through the whole wait: that record
    // alone keeps the night's level (the others of its chunk are put back
    // one by one under their own locks), it is counted, and the list
    // stays; once the node lets go, the next kvundo puts it back.
    ScratchDir dir;
    std::string undone;
    int moved = 0;
    std::string day = bad_night_and_day(dir, undone, moved);
    int node = open((dir / "USERS.DAT").c_str(), O_RDWR);
    ASSERT_GE(node, 0);
    struct flock lock = {};
    lock.l_type = F_WRLCK;
    lock.l_start = off_t(3) * 152;
    lock.l_len = 152;
    ASSERT_EQ(fcntl(node, F_OFD_SETLK, &lock), 0);
    std::string list = read_file(dir / CHANGES);
    KvResult r = run_kvundo(dir.path, {});
    close(node);
    EXPECT_EQ(r.status, 0);
    int night = changed_levels(day, undone) + 1;
    EXPECT_EQ(r.error_stream, "kvundo: " + std::to_string(night - 2) + " of " + std::to_string(night) +
                                  " levels put back\n"
                                  "kvundo: Levels kept: 1 changed since the /S run, 1 in records locked past the wait\n"
                                  "kvundo: The list stays: kvundo again puts back the levels of the records that were "
                                  "locked\n");
    std::string held = undone;
    held.replace(size_t(3) * 152, 152, day.substr(size_t(3) * 152, 152));
    EXPECT_NE(held, undone) << "record 3 is one the night changed";
    EXPECT_TRUE(same_bytes(held, read_file(dir / "USERS.DAT")));
    EXPECT_TRUE(read_file(dir / CHANGES) == list);
    EXPECT_FALSE(file_exists(dir / JOURNAL));
    KvResult next = run_kvundo(dir.path, {});
    EXPECT_EQ(next.status, 0) << next.error_stream;
    EXPECT_TRUE(same_bytes(undone, read_file(dir / "USERS.DAT")));
    EXPECT_EQ(run_kvundo(dir.path, {}).error_stream,
              "kvundo: The levels of the last /S run have been put back already: nothing to do\n");
}

TEST(Undo, AJournalThatNeverCommittedIsRemoved)
{
    // A journal cut short changed nothing (the words come after its sync):
    // kvundo removes it, as the next /S would, and puts the night back.
    ScratchDir dir;
    std::string undone;
    int moved = 0;
    bad_night_and_day(dir, undone, moved);
    write_file(dir / JOURNAL, "KVLEVELS\x01");
    chmod((dir / JOURNAL).c_str(), 0600);
    KvResult r = run_kvundo(dir.path, {});
    EXPECT_EQ(r.status, 0) << r.error_stream;
    EXPECT_TRUE(same_bytes(undone, read_file(dir / "USERS.DAT")));
    EXPECT_FALSE(file_exists(dir / JOURNAL));
}

TEST(Undo, FaultsBeforeTheCommitChangeNothing)
{
    // A failed create, write or sync of the undo journal stops kvundo with
    // status 1 before any level word is written; the list stands, and the
    // next kvundo puts the night back.
    for (const char *fault_at : {"create:1", "write:1", "sync:1"}) {
        SCOPED_TRACE(fault_at);
        ScratchDir dir;
        std::string undone;
        int moved = 0;
        std::string day = bad_night_and_day(dir, undone, moved);
        std::string list = read_file(dir / CHANGES);
        KvResult r = run_kvundo(dir.path, {}, {}, {std::string("KV_TEST_FAIL=") + fault_at});
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.error_stream, "kvundo: Error writing file USERS.DAT\n");
        EXPECT_TRUE(same_bytes(day, read_file(dir / "USERS.DAT")));
        EXPECT_TRUE(read_file(dir / CHANGES) == list);
        EXPECT_FALSE(file_exists(dir / JOURNAL));
        EXPECT_EQ(run_kvundo(dir.path, {}).status, 0);
        EXPECT_TRUE(same_bytes(undone, read_file(dir / "USERS.DAT")));
    }
}

TEST(Undo, StartedAsRootItRunsAsTheBoardsAccount)
{
    // As kv does, kvundo started by root becomes the owner of the board
    // directory: the list the account's night left is then its own, and
    // the spent list stays the account's.
    REQUIRE_ROOT_AND_POSIX("makes a board account with useradd");
    ScratchUser account("undo");
    if (!account.made)
        GTEST_SKIP() << "useradd is not available";
    ScratchDir dir;
    std::string users = board_users();
    write_file(dir / "KV.CFG", board_config("USERS.DAT", 5, 0, "", BAD_BRACKETS));
    write_file(dir / "USERS.DAT", users);
    for (const std::string &path : {dir / "KV.CFG", dir / "USERS.DAT", dir.path})
        ASSERT_EQ(chown(path.c_str(), account.uid, account.gid), 0);
    chmod(dir.path.c_str(), 0755);
    ASSERT_EQ(run_kv(dir.path, {"/S"}).status, 0);
    ASSERT_GT(changed_levels(users, read_file(dir / "USERS.DAT")), 10);
    KvResult r = run_kvundo(dir.path, {});
    EXPECT_EQ(r.status, 0) << r.error_stream;
    EXPECT_TRUE(same_bytes(users, read_file(dir / "USERS.DAT")));
    struct stat list;
    ASSERT_EQ(stat((dir / CHANGES).c_str(), &list), 0);
    EXPECT_EQ(list.st_uid, account.uid);
}

TEST(Undo, ADryRunThatCannotReadTheListAgainSaysSo)
{
    // The dry run checks the whole list first, then reads it once more as
    // it prints the rows: a read that fails then stops it with status 1,
    // naming the list, and nothing changes.
    if (!have_strace())
        GTEST_SKIP() << "strace cannot trace here";
    ScratchDir dir;
    std::string undone;
    int moved = 0;
    std::string day = bad_night_and_day(dir, undone, moved);
    std::string list = read_file(dir / CHANGES);
    // Reads of the list: its header, its entries to check them, the count
    // and checksum after them, its entries for the names' check, its
    // entries for the rows.
    KvResult dry = run_kvundo(dir.path, {"--dry-run"}, fault(dir, CHANGES, "pread64", "error=EIO:when=5"));
    EXPECT_EQ(dry.status, 1);
    EXPECT_EQ(dry.error_stream, "kvundo: Error reading file USERS.BAK.kv-changes\n");
    EXPECT_EQ(dry.output_stream.find(" would be put back"), std::string::npos) << dry.output_stream;
    EXPECT_TRUE(same_bytes(day, read_file(dir / "USERS.DAT")));
    EXPECT_TRUE(read_file(dir / CHANGES) == list);
}
