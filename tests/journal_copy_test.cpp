// The redo journal and the backup copy: which leftovers of a run stopped
// after its commit the next /S adopts, and what kvcheck says of each; a
// stop at the copy's last read; the copy's mode and access list; an undo
// stopped after its own commit.
#include "support.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

const char *BRACKETS = "-2 15\r\n1 30\r\n3 40\r\n";
const char *SNAPSHOT = "USERS.BAK.kv-snapshot";
const char *JOURNAL = "USERS.BAK.kv-journal";
const char *OLD_BACKUP = "the backup of the run before";

#define REQUIRE_POSIX_KV()                                                                                             \
    do {                                                                                                               \
        if (getenv("KV_EXE") && *getenv("KV_EXE"))                                                                     \
            GTEST_SKIP() << "POSIX files, signals and accounts";                                                       \
    } while (0)

// `count` users (300 unless told), one in 13 of whom moves from level 20
// to 15.
std::string board_users(int count = 300)
{
    std::vector<TestUser> users;
    for (int i = 0; i < count; i++)
        users.push_back(TestUser{"USER " + std::to_string(i), "SOMEWHERE", "01-01-87", i % 13 == 0 ? 20 : 15, 0, 0, i, i});
    return make_users_file(users);
}

// The board's configuration names a trailer that is not there: a run with
// /T stops on it right after its recovery, before it changes a level.
void make_board(const ScratchDir &dir, const std::string &users)
{
    write_file(dir / "KV.CFG", board_config("USERS.DAT", 5, 0, "TRAILER.TXT", BRACKETS));
    write_file(dir / "USERS.DAT", users);
    write_file(dir / "USERS.BAK", OLD_BACKUP);
}

bool run_stopped_after_its_commit(const ScratchDir &dir)
{
    // The first level word's write fails: the journal and the copy stay.
    KvResult r = run_kv(dir.path, {"/S"}, 545736600, {}, {"KV_TEST_FAIL=write:4"});
    return r.status == 1 && file_exists(dir / JOURNAL) && file_exists(dir / SNAPSHOT);
}

// kvcheck's look at the board, with the trailer there for the while.
KvResult checked_with_trailer(const ScratchDir &dir)
{
    write_file(dir / "TRAILER.TXT", "A note from the sysop\r\n");
    KvResult check = run_kvcheck(dir.path, {});
    unlink((dir / "TRAILER.TXT").c_str());
    return check;
}

uint64_t fnv1a(const std::string &bytes, uint64_t hash = 0xcbf29ce484222325ULL)
{
    for (unsigned char c : bytes)
        hash = (hash ^ c) * 0x100000001b3ULL;
    return hash;
}

// The journal with another version number, its checksum made anew over
// the bytes it covers, so that only the version tells it apart.
void give_journal_version(const ScratchDir &dir, uint32_t version)
{
    std::string bytes = read_file(dir / JOURNAL);
    for (int i = 0; i < 4; i++)
        bytes[8 + size_t(i)] = char((version >> (8 * i)) & 0xFF);
    uint64_t hash = fnv1a(bytes.substr(0, 12));
    hash = fnv1a(bytes.substr(16, 40), hash);
    hash = fnv1a(bytes.substr(64), hash);
    for (int i = 0; i < 8; i++)
        bytes[56 + size_t(i)] = char((hash >> (8 * i)) & 0xFF);
    int fd = open((dir / JOURNAL).c_str(), O_WRONLY | O_TRUNC);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(write(fd, bytes.data(), bytes.size()), ssize_t(bytes.size()));
    close(fd);
}

std::string access_list(const std::string &path)
{
    std::string out = path + ".acl";
    if (system(("getfacl -c -p '" + path + "' 2>/dev/null | grep -v '^$' >'" + out + "'").c_str()) != 0)
        return "";
    std::string text = read_file(out);
    unlink(out.c_str());
    return text;
}

bool has_access_list(const std::string &path)
{
    return system(("getfattr -m system.posix_acl_access -d '" + path + "' 2>/dev/null | grep -q posix_acl").c_str()) == 0;
}

} // namespace

TEST(JournalAndCopy, TheNextRunRedoesOnlyItsOwnWholeJournalWithItsOwnCopy)
{
    REQUIRE_POSIX_KV();
    std::string users = board_users();
    ScratchDir reference;
    make_board(reference, users);
    ASSERT_EQ(run_kv(reference.path, {"/S"}).status, 0);
    std::string next = read_file(reference / "USERS.DAT");
    struct Case {
        const char *what;
        void (*spoil)(const ScratchDir &dir);
        bool redone;
        const char *fate;             // what kvcheck says the next /S does with the journal
    };
    std::vector<Case> cases = {
        {"as the run left them", [](const ScratchDir &) {}, true, "the next /S writes the levels it lists"},
        {"a journal of another version", [](const ScratchDir &dir) { give_journal_version(dir, 7); }, false,
         "removes it without redoing it"},
        {"the copy replaced by another file of kv's own",
         [](const ScratchDir &dir) {
             write_file(dir / "OTHER", read_file(dir / SNAPSHOT));
             chmod((dir / "OTHER").c_str(), 0600);
             rename((dir / "OTHER").c_str(), (dir / SNAPSHOT).c_str());
         },
         false, "removes it without redoing it"},
        // The copy has the users file's mode: one others may write is still
        // the journal's own copy, told by its identity.
        {"a copy others may write", [](const ScratchDir &dir) { chmod((dir / SNAPSHOT).c_str(), 0666); }, true,
         "the next /S writes the levels it lists"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        ScratchDir dir;
        make_board(dir, users);
        ASSERT_TRUE(run_stopped_after_its_commit(dir));
        ASSERT_TRUE(same_bytes(users, read_file(dir / "USERS.DAT")));
        std::string copy = read_file(dir / SNAPSHOT);
        c.spoil(dir);
        KvResult check = checked_with_trailer(dir);
        std::string journal_line = check.error_stream.substr(check.error_stream.find(JOURNAL) == std::string::npos
                                                                 ? check.error_stream.size()
                                                                 : check.error_stream.find(JOURNAL));
        journal_line = journal_line.substr(0, journal_line.find('\n'));
        EXPECT_NE(journal_line.find(c.fate), std::string::npos) << check.error_stream;
        size_t copy_at = check.error_stream.find(std::string(SNAPSHOT) + " is left");
        ASSERT_NE(copy_at, std::string::npos) << check.error_stream;
        std::string copy_line = check.error_stream.substr(copy_at, check.error_stream.find('\n', copy_at) - copy_at);
        EXPECT_NE(copy_line.find(c.redone ? "the next /S makes it the backup" : "the next /S removes it"),
                  std::string::npos)
            << copy_line;
        // The next run stops on the missing trailer right after its recovery.
        KvResult r = run_kv(dir.path, {"/T", "/S"});
        EXPECT_EQ(r.status, 1) << r.error_stream;
        EXPECT_TRUE(same_bytes(c.redone ? next : users, read_file(dir / "USERS.DAT")));
        EXPECT_TRUE(same_bytes(c.redone ? copy : OLD_BACKUP, read_file(dir / "USERS.BAK")));
        EXPECT_FALSE(file_exists(dir / JOURNAL));
        EXPECT_FALSE(file_exists(dir / SNAPSHOT));
    }
}

TEST(JournalAndCopy, KvcheckNamesWhatTheNextRunDoesWithEachLeftover)
{
    // Each leftover as kvcheck names its fate, and the next /S doing it.
    REQUIRE_POSIX_KV();
    std::string users = board_users();
    struct Case {
        const char *what;
        const char *name;
        std::string bytes;
        const char *fate;             // nullptr: not kv's leftover, kvcheck names none and it stays
    };
    std::vector<Case> cases = {
        {"a backup copy without a journal", SNAPSHOT, users, "the next /S removes it"},
        // Names of a design never released: never adopted, never removed.
        {"an older kv's previous users file", "USERS.BAK.kv-new", "the users file before a swap", nullptr},
        {"an older kv's copy of the users file itself", "USERS.BAK.kv-new", users, nullptr},
        {"an older kv's new users file", "USERS.DAT.kv-new", "a new users file", nullptr},
        {"an older kv's copy", "USERS.BAK.kv-copy", "a copy", nullptr},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        ScratchDir dir;
        make_board(dir, users);
        write_file(dir / c.name, c.bytes);
        chmod((dir / c.name).c_str(), 0600);
        KvResult check = checked_with_trailer(dir);
        size_t at = check.error_stream.find(std::string(c.name) + " is left");
        if (c.fate) {
            ASSERT_NE(at, std::string::npos) << check.error_stream;
            std::string line = check.error_stream.substr(at, check.error_stream.find('\n', at) - at);
            EXPECT_NE(line.find(c.fate), std::string::npos) << line;
        } else {
            EXPECT_EQ(at, std::string::npos) << check.error_stream;
        }
        KvResult r = run_kv(dir.path, {"/T", "/S"});
        EXPECT_EQ(r.status, 1) << r.error_stream;
        EXPECT_EQ(file_exists(dir / c.name), c.fate == nullptr);
        EXPECT_EQ(read_file(dir / "USERS.BAK"), OLD_BACKUP);
    }
}

TEST(JournalAndCopy, AStopAtThePasssLastReadChangesNothing)
{
    // SIGTERM as the pass reads the last span of the users file (of three,
    // each read once): the run stops before its commit.
    REQUIRE_POSIX_KV();
    if (!have_strace())
        GTEST_SKIP() << "strace cannot trace here";
    std::string users = board_users(1100);
    ScratchDir dir;
    make_board(dir, users);
    KvResult r = run_kv(dir.path, {"/S"}, 545736600, fault(dir, "USERS.DAT", "pread64", "signal=SIGTERM:when=3"));
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(same_bytes("KV: Interrupted\n", r.error_stream));
    EXPECT_TRUE(same_bytes(users, read_file(dir / "USERS.DAT")));
    EXPECT_EQ(read_file(dir / "USERS.BAK"), OLD_BACKUP);
    EXPECT_FALSE(file_exists(dir / JOURNAL));
    EXPECT_FALSE(file_exists(dir / SNAPSHOT));
}

TEST(JournalAndCopy, TheCopyIsNoMoreOpenThanTheUsersFile)
{
    // The board's account, not in the users file's group, cannot give the
    // copy that group: the backup is its own alone. The users file's
    // access list goes with the copy, or none does and the copy is private.
    REQUIRE_ROOT_AND_POSIX("a board of a scratch account and a group it is not in");
    ScratchUser owner("j");
    ScratchGroup staff("k");
    ASSERT_TRUE(owner.made && staff.made);
    std::string users = board_users();
    {
        SCOPED_TRACE("a group the account is not in");
        ScratchDir dir;
        make_board(dir, users);
        for (const std::string &name : files_in(dir.path))
            ASSERT_EQ(chown((dir / name).c_str(), owner.uid, owner.gid), 0);
        ASSERT_EQ(chown(dir.path.c_str(), owner.uid, owner.gid), 0);
        ASSERT_EQ(chown((dir / "USERS.DAT").c_str(), owner.uid, staff.gid), 0);
        ASSERT_EQ(chmod((dir / "USERS.DAT").c_str(), 0664), 0);
        KvResult r = run_kv(dir.path, {"/S"}, 545736600, as_user(owner));
        EXPECT_EQ(r.status, 0) << r.error_stream;
        struct stat st = {};
        ASSERT_EQ(stat((dir / "USERS.BAK").c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, 0600u);
        EXPECT_EQ(st.st_uid, owner.uid);
    }
    {
        SCOPED_TRACE("an access list");
        ScratchDir dir;
        make_board(dir, users);
        std::string file = dir / "USERS.DAT";
        ASSERT_EQ(chmod(file.c_str(), 0600), 0);
        if (system(("setfacl -m u:" + owner.name + ":r,g::r,m::r '" + file + "' 2>/dev/null").c_str()) != 0)
            GTEST_SKIP() << "setfacl cannot give this file system an access list";
        std::string list = access_list(file);
        ASSERT_FALSE(list.empty());
        KvResult r = run_kv(dir.path, {"/S"});
        EXPECT_EQ(r.status, 0) << r.error_stream;
        std::string backup = dir / "USERS.BAK";
        struct stat st = {};
        ASSERT_EQ(stat(backup.c_str(), &st), 0);
        if (has_access_list(backup)) {
            EXPECT_EQ(access_list(backup), list);
        } else {
            EXPECT_EQ(st.st_mode & 077, 0u) << "no access list, and the group or others may read it";
        }
    }
}

TEST(JournalAndCopy, AnUndoStoppedAfterItsCommitIsCompletedByTheNextUndo)
{
    REQUIRE_POSIX_KV();
    std::string users = board_users();
    ScratchDir dir;
    make_board(dir, users);
    ASSERT_EQ(run_kv(dir.path, {"/S"}).status, 0);
    std::string night = read_file(dir / "USERS.DAT");
    ASSERT_FALSE(same_bytes(users, night));
    // The undo journal is written; the second level word's write fails.
    KvResult stopped = run_kvundo(dir.path, {}, {}, {"KV_TEST_FAIL=write:4"});
    EXPECT_EQ(stopped.status, 1) << stopped.error_stream;
    EXPECT_TRUE(file_exists(dir / JOURNAL)) << "the committed undo's journal went";
    KvResult again = run_kvundo(dir.path, {});
    EXPECT_EQ(again.status, 0) << again.error_stream;
    EXPECT_TRUE(same_bytes(users, read_file(dir / "USERS.DAT")));
    EXPECT_FALSE(file_exists(dir / JOURNAL));
}
