// The state table of a /S run's names, row by row: each state is left by
// a real run stopped there (a kill, or an I/O error, at the finishing
// renames, at the journal's write, at kvundo's renames), with a users
// file of mode 0644 and of 0660. For each, what kvcheck says of it, what
// the next /S makes of it, and what kvundo makes of it instead, and that
// the kvundo after that finds nothing left to put back.
#include "support.h"

#include "commit/change_list.h"

#include <functional>
#include <regex>
#include <sstream>
#include <set>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace {

const char *CHANGES = "USERS.BAK.kv-changes";
const char *JOURNAL = "USERS.BAK.kv-journal";
const char *SNAPSHOT = "USERS.BAK.kv-snapshot";
const char *UNDO_JOURNAL = "USERS.BAK.kv-undo";
const char *BRACKETS = "-2 15\r\n1 30\r\n3 40\r\n";
const std::string OLD_BACKUP = "the backup of the night before";
const std::string PUT_BACK_ALREADY = "kvundo: The levels of the last /S run have been put back already: nothing to do\n";
const char *LAST = "kvundo would put back the last night's 20 levels";
const std::string NO_LIST = "kvundo: No list of changes (USERS.BAK.kv-changes): no /S run has changed a level of "
                            "USERS.DAT, or the last one changed none\n";
const std::string NIGHT_PENDING = "kvundo: The last /S run was interrupted after its commit (USERS.BAK.kv-journal): "
                                  "kvundo puts back the levels of that night\n";

// Forty users, every other one at a level the brackets change.
std::string board_users()
{
    std::vector<TestUser> users;
    for (int i = 0; i < 40; i++)
        users.push_back(TestUser{"USER " + std::to_string(i), "SOMEWHERE", "01-01-87", i % 2 ? 20 : 15, 0, 0, i, i});
    return make_users_file(users);
}

// Every record's name changed in place, as another board's file copied
// over this one would leave it.
std::string other_names(std::string users)
{
    for (size_t at = 0; at + 152 <= users.size(); at += 152)
        users.replace(at, 5, "OTHER");
    return users;
}

std::vector<std::string> at_renames(const std::string &inject)
{
    return {"strace", "-f", "-qq", "-o", "/dev/null", "-e", "trace=rename,renameat,renameat2", "-e",
            "inject=rename,renameat,renameat2:" + inject};
}

// The files a row leaves, as names present (true) or gone.
struct Names {
    bool copy, journal, list;
};

enum Backup { BACKUP_OLD, BACKUP_BEFORE, BACKUP_OTHER, BACKUP_AFTER };

struct Row {
    const char *state;
    const char *how;
    std::function<void(const ScratchDir &, mode_t)> leave;
    Names left;
    const char *kvcheck_says;                // in kvcheck's words, or "" for nothing left
    const char *kvcheck_undo;                // which night kvcheck says kvundo would put back, or ""
    // After /S: the users file and backup (before the night = BACKUP_BEFORE).
    Backup backup_after_s;
    // kvundo instead: its status, what it says first, the backup after.
    int undo_status;
    std::string undo_says;
    Backup backup_after_undo;
};

// A board with its users file at `mode`, the backup of the night before,
// and the night's configuration.
void board(const ScratchDir &dir, mode_t mode, const std::string &users)
{
    write_file(dir / "KV.CFG", board_config("USERS.DAT", 5, 0, "", BRACKETS));
    write_file(dir / "USERS.DAT", users);
    ASSERT_EQ(chmod((dir / "USERS.DAT").c_str(), mode), 0);
    write_file(dir / "USERS.BAK", OLD_BACKUP);
}

// What a completed night makes of `users`.
std::string updated(const std::string &users)
{
    ScratchDir dir;
    board(dir, 0644, users);
    EXPECT_EQ(run_kv(dir.path, {"/S"}).status, 0);
    return read_file(dir / "USERS.DAT");
}

void night(const ScratchDir &dir, const std::vector<std::string> &prefix, int status)
{
    KvResult r = run_kv(dir.path, {"/S"}, 545736600, prefix);
    ASSERT_EQ(r.status, status) << r.error_stream;
}

// The first group of every match of `pattern` in `text`, one per line.
std::set<std::string> labels(const std::string &text, const char *pattern)
{
    std::set<std::string> found;
    std::regex line(pattern);
    std::istringstream in(text);
    std::smatch match;
    for (std::string each; std::getline(in, each);)
        if (std::regex_search(each, match, line))
            found.insert(match[1]);
    return found;
}

} // namespace

TEST(StateTable, TheDocsGiveTheCodesRowsAndSteps)
{
    // The table beside the code, its rows and the steps of /S and kvundo,
    // as README and the manuals repeat them: the same labels everywhere.
    std::string source = std::string(KV_SOURCE_DIR) + "/";
    std::string code = read_file(source + "src/commit/level_commit.cpp");
    std::string readme = read_file(source + "README.md");
    std::string kv_manual = read_file(source + "doc/kv.1"), undo_manual = read_file(source + "doc/kvundo.1");
    std::set<std::string> rows = labels(code, "^//   (S[0-9]+) ");
    EXPECT_EQ(rows.size(), 13u);
    EXPECT_EQ(labels(readme, "^  \\| (S[0-9]+) +\\|"), rows);
    EXPECT_EQ(labels(kv_manual, "^\\.IP (S[0-9]+)\\. 5"), rows);
    std::set<std::string> steps = labels(code, "^// ([1-7])\\. [A-Z]");
    EXPECT_EQ(steps, (std::set<std::string>{"1", "2", "3", "4", "5", "6", "7"}));
    EXPECT_EQ(labels(readme, "^  ([1-7])\\. \\*"), steps);
    EXPECT_EQ(labels(kv_manual, "^\\.IP ([1-7])\\. 4"), steps);
    std::set<std::string> undo_steps = labels(code, "^// (U[0-9])\\. ");
    EXPECT_EQ(undo_steps, (std::set<std::string>{"U1", "U2", "U3", "U4"}));
    std::set<std::string> in_readme;
    std::regex marked("\\*(U[0-9])\\.\\*");
    for (std::sregex_iterator it(readme.begin(), readme.end(), marked), end; it != end; ++it)
        in_readme.insert((*it)[1]);
    EXPECT_EQ(in_readme, undo_steps);
    EXPECT_EQ(labels(undo_manual, "^\\.IP (U[0-9])\\. 4"), undo_steps);
}

TEST(StateTable, EveryRowAfterAKillOrAnError)
{
    if (!have_strace())
        GTEST_SKIP() << "strace cannot trace here";
    if (getenv("KV_EXE") && *getenv("KV_EXE"))
        GTEST_SKIP() << "POSIX modes and signals";
    const std::string before = board_users(), after = updated(before);
    const int KILLED = 128 + 9;
    const std::vector<Row> rows = {
        {"S3", "killed at the first finishing rename",
         [&](const ScratchDir &d, mode_t) { night(d, at_renames("signal=SIGKILL:when=1"), KILLED); },
         {true, true, false}, "the next /S writes the levels it lists",
         "kvundo would put back the 20 levels of the night interrupted after its commit", BACKUP_BEFORE, 0, NIGHT_PENDING, BACKUP_OLD},
        {"S3", "an I/O error at the first finishing rename",
         [&](const ScratchDir &d, mode_t) { night(d, at_renames("error=EIO:when=1"), 1); }, {true, true, false},
         "the next /S writes the levels it lists",
         "kvundo would put back the 20 levels of the night interrupted after its commit", BACKUP_BEFORE, 0, NIGHT_PENDING, BACKUP_OLD},
        {"S4", "killed at the second finishing rename, where the kind word was written",
         [&](const ScratchDir &d, mode_t) { night(d, at_renames("signal=SIGKILL:when=2"), KILLED); },
         {false, true, false}, "USERS.BAK is its backup copy",
         "kvundo would put back the 20 levels of the night interrupted after its commit", BACKUP_BEFORE, 0, NIGHT_PENDING, BACKUP_BEFORE},
        {"S4", "an I/O error at the second finishing rename",
         [&](const ScratchDir &d, mode_t) { night(d, at_renames("error=EIO:when=2"), 1); }, {false, true, false},
         "USERS.BAK is its backup copy",
         "kvundo would put back the 20 levels of the night interrupted after its commit", BACKUP_BEFORE, 0, NIGHT_PENDING, BACKUP_BEFORE},
        {"S7", "killed after the second finishing rename, at the directory's sync",
         [&](const ScratchDir &d, mode_t) {
             // The journal's directory sync is the first, the names' the second.
             night(d, {"strace", "-f", "-qq", "-o", "/dev/null", "-P", d.path, "-e", "trace=fsync", "-e",
                       "inject=fsync:signal=SIGKILL:when=2"},
                   KILLED);
         },
         {false, false, true}, "", LAST, BACKUP_BEFORE, 0, "kvundo: 20 of 20 levels put back\n", BACKUP_BEFORE},
        {"S7", "after the second finishing rename: the night complete",
         [&](const ScratchDir &d, mode_t) { night(d, {}, 0); }, {false, false, true}, "", "kvundo would put back the last night's 20 levels", BACKUP_BEFORE, 0,
         "kvundo: 20 of 20 levels put back\n", BACKUP_BEFORE},
        {"S2", "a journal file without its header",
         [&](const ScratchDir &d, mode_t) { night(d, fault(d, JOURNAL, "pwrite64", "signal=SIGKILL:when=1"), KILLED); },
         {true, true, false}, "it is no whole journal", "", BACKUP_BEFORE, 1, NO_LIST, BACKUP_OLD},
        // The entries are written as the pass goes, the header after the
        // copy's sync: a journal of entries alone is no commit.
        {"S2", "killed at the journal's header, its entries written",
         [&](const ScratchDir &d, mode_t) { night(d, fault(d, JOURNAL, "pwrite64", "signal=SIGKILL:when=2"), KILLED); },
         {true, true, false}, "it is no whole journal", "", BACKUP_BEFORE, 1, NO_LIST, BACKUP_OLD},
        {"S2", "killed at the copy's sync, after changes merged in late",
         [&](const ScratchDir &d, mode_t) {
             KvResult r = run_kv(d.path, {"/S"}, 545736600, fault(d, SNAPSHOT, "fsync", "signal=SIGKILL:when=1"),
                                 {"KV_TEST_LATE_CHANGES=3:drop"});
             ASSERT_EQ(r.status, KILLED) << r.error_stream;
             ASSERT_GT(read_file(d / JOURNAL).size(), size_t(change_list_size(19)));
         },
         {true, true, false}, "it is no whole journal", "", BACKUP_BEFORE, 1, NO_LIST, BACKUP_OLD},
        {"S3", "killed at the journal's sync, its header written",
         [&](const ScratchDir &d, mode_t) { night(d, fault(d, JOURNAL, "fsync", "signal=SIGKILL:when=1"), KILLED); },
         {true, true, false}, "the next /S writes the levels it lists",
         "kvundo would put back the 20 levels of the night interrupted after its commit", BACKUP_BEFORE, 0,
         NIGHT_PENDING, BACKUP_OLD},
        {"S5", "a pending journal, then another board's users copied in place",
         [&](const ScratchDir &d, mode_t) {
             night(d, at_renames("signal=SIGKILL:when=1"), KILLED);
             write_file(d / "USERS.DAT", other_names(read_file(d / "USERS.DAT")));
         },
         {true, true, false}, "most of the records it lists hold other users now", "", BACKUP_OTHER, 1,
         "kvundo: USERS.BAK.kv-journal lists the changes of another users file, not of USERS.DAT\n", BACKUP_OLD},
        {"S13", "a pending journal whose copy is gone",
         [&](const ScratchDir &d, mode_t) {
             night(d, at_renames("signal=SIGKILL:when=1"), KILLED);
             ASSERT_EQ(unlink((d / SNAPSHOT).c_str()), 0);
         },
         {false, true, false}, "the backup copy it was written with is gone",
         "kvundo would put back the 20 levels of the night interrupted after its commit", BACKUP_AFTER, 0,
         NIGHT_PENDING, BACKUP_OLD},
        {"S8", "kvundo killed at its journal's rename",
         [&](const ScratchDir &d, mode_t) {
             night(d, {}, 0);
             ASSERT_EQ(run_kvundo(d.path, {}, at_renames("signal=SIGKILL:when=1")).status, KILLED);
         },
         {false, false, true}, "an undo journal that was never committed", "kvundo would put back the last night's 20 levels", BACKUP_BEFORE, 0,
         "kvundo: 20 of 20 levels put back\n", BACKUP_BEFORE},
        {"S9", "kvundo killed at its last rename",
         [&](const ScratchDir &d, mode_t) {
             night(d, {}, 0);
             ASSERT_EQ(run_kvundo(d.path, {}, at_renames("signal=SIGKILL:when=2")).status, KILLED);
         },
         {false, true, true}, "an undo that stopped", "kvundo would complete an interrupted kvundo", BACKUP_BEFORE, 0,
         "kvundo: An interrupted kvundo has been completed: the levels of the last /S run are put back\n",
         BACKUP_BEFORE},
    };
    int states = 0;
    for (mode_t mode : {mode_t(0644), mode_t(0660)})
        for (const Row &row : rows)
            for (bool then_undo : {false, true}) {
                SCOPED_TRACE(std::string(row.state) + ", " + row.how + ", mode " + std::to_string(mode) +
                             (then_undo ? ", then kvundo" : ", then /S"));
                ScratchDir dir;
                board(dir, mode, before);
                row.leave(dir, mode);
                if (::testing::Test::HasFatalFailure())
                    return;
                states++;
                EXPECT_EQ(file_exists(dir / SNAPSHOT), row.left.copy);
                EXPECT_EQ(file_exists(dir / JOURNAL), row.left.journal);
                EXPECT_EQ(file_exists(dir / CHANGES), row.left.list);
                std::string users = read_file(dir / "USERS.DAT");
                KvResult check = run_kvcheck(dir.path, {"--dry-run"});
                std::string said = check.output_stream + check.error_stream;
                if (*row.kvcheck_says) {
                    EXPECT_NE(said.find(row.kvcheck_says), std::string::npos) << said;
                } else {
                    EXPECT_EQ(said.find("is left from a run of kv"), std::string::npos) << said;
                }
                // Which night kvcheck says a kvundo would put back.
                if (*row.kvcheck_undo) {
                    EXPECT_NE(said.find(row.kvcheck_undo), std::string::npos) << said;
                } else {
                    EXPECT_EQ(said.find("kvundo would put back"), std::string::npos) << said;
                }
                if (!then_undo) {
                    KvResult s = run_kv(dir.path, {"/S"});
                    EXPECT_EQ(s.status, 0) << s.error_stream;
                    std::string now = read_file(dir / "USERS.DAT");
                    if (row.backup_after_s == BACKUP_AFTER) {
                        // The journal goes unredone; the night, written
                        // whole, is the next night's input and backup.
                        EXPECT_TRUE(same_bytes(after, now));
                        EXPECT_TRUE(same_bytes(after, read_file(dir / "USERS.BAK")));
                        EXPECT_FALSE(file_exists(dir / CHANGES));
                    } else if (row.backup_after_s == BACKUP_OTHER) {
                        // The night stays as the words show it; the journal goes.
                        EXPECT_TRUE(same_bytes(other_names(after), now));
                        EXPECT_TRUE(same_bytes(now, read_file(dir / "USERS.BAK")));
                        EXPECT_FALSE(file_exists(dir / CHANGES));
                    } else {
                        EXPECT_TRUE(same_bytes(after, now));
                        EXPECT_TRUE(same_bytes(before, read_file(dir / "USERS.BAK")));
                        EXPECT_EQ(change_list_kind(dir, CHANGES), uint32_t(CHANGES_REDO_JOURNAL));
                    }
                } else {
                    if (row.undo_says == NIGHT_PENDING) {
                        // The dry run shows the interrupted night, and what
                        // becomes of its copy, changing nothing.
                        KvResult dry = run_kvundo(dir.path, {"--dry-run"});
                        EXPECT_EQ(dry.status, 0) << dry.error_stream;
                        EXPECT_EQ(dry.error_stream.substr(0, NIGHT_PENDING.size()), NIGHT_PENDING);
                        const char *copy_fate = row.left.copy                  ? "goes with the undo"
                                                : std::string(row.state) == "S13" ? "copy is gone"
                                                                                  : "it stays";
                        EXPECT_NE(dry.error_stream.find(copy_fate), std::string::npos) << dry.error_stream;
                        // A night killed before its first word has every level back.
                        std::string counts = users == before ? "0 would be put back, 20 already back"
                                                             : "20 would be put back";
                        EXPECT_NE(dry.output_stream.find("20 levels changed by the last /S run: " + counts),
                                  std::string::npos)
                            << dry.output_stream;
                        EXPECT_TRUE(same_bytes(users, read_file(dir / "USERS.DAT")));
                    }
                    KvResult u = run_kvundo(dir.path, {});
                    EXPECT_EQ(u.status, row.undo_status) << u.error_stream;
                    // The night's copy goes with its undo, while it is still
                    // under its temporary name.
                    if (row.undo_status == 0) {
                        EXPECT_FALSE(file_exists(dir / SNAPSHOT));
                    }
                    EXPECT_EQ(u.error_stream.substr(0, row.undo_says.size()), row.undo_says);
                    EXPECT_TRUE(same_bytes(row.backup_after_undo == BACKUP_OLD ? OLD_BACKUP : before,
                                           read_file(dir / "USERS.BAK")));
                    if (row.undo_status == 0) {
                        EXPECT_TRUE(same_bytes(before, read_file(dir / "USERS.DAT")));
                        EXPECT_EQ(change_list_kind(dir, CHANGES), uint32_t(CHANGES_UNDO_JOURNAL));
                        KvResult again = run_kvundo(dir.path, {});
                        EXPECT_EQ(again.status, 0);
                        EXPECT_EQ(again.error_stream, PUT_BACK_ALREADY);
                    } else {
                        EXPECT_TRUE(same_bytes(users, read_file(dir / "USERS.DAT")));
                    }
                }
                // A journal kvundo refuses stays, with its copy, for /S to
                // remove; any other leftover is gone.
                bool refused_journal = then_undo && row.undo_status != 0 && row.left.journal &&
                                       row.undo_says.find("kv-journal") != std::string::npos;
                EXPECT_EQ(file_exists(dir / SNAPSHOT), refused_journal);
                EXPECT_EQ(file_exists(dir / JOURNAL), refused_journal);
                EXPECT_FALSE(file_exists(dir / UNDO_JOURNAL));
            }
    std::cout << "[ state table ] " << rows.size() << " rows, " << states << " states left by kills and errors\n";
}

TEST(StateTable, TheNightlyLogSaysWhenTonightEndsTheOnlyUndo)
{
    // kvcheck --quiet --dry-run, as the nightly job runs it: a note on the
    // error stream when tonight's /S would change levels and so replace
    // the list of a night that could still be undone; none when tonight
    // changes nothing, which keeps the list.
    ScratchDir dir;
    board(dir, 0644, board_users());
    night(dir, {}, 0);
    const std::string NOTE = "kvcheck: note: kv /S changes levels tonight and so ends the only undo of the last "
                             "night's 20 levels (USERS.BAK.kv-changes)\n";
    KvResult quiet = run_kvcheck(dir.path, {"--quiet", "--dry-run"});
    EXPECT_NE(quiet.status, 1) << quiet.error_stream;
    EXPECT_EQ(quiet.error_stream.find("kvcheck: note:"), std::string::npos) << quiet.error_stream;
    write_file(dir / "KV.CFG", board_config("USERS.DAT", 5, 0, "", "-100 77\r\n"));
    KvResult changing = run_kvcheck(dir.path, {"--quiet", "--dry-run"});
    EXPECT_NE(changing.status, 1) << changing.error_stream;
    EXPECT_NE(changing.error_stream.find(NOTE), std::string::npos) << changing.error_stream;
    ASSERT_EQ(run_kvundo(dir.path, {}).status, 0);
    KvResult spent = run_kvcheck(dir.path, {"--quiet", "--dry-run"});
    EXPECT_EQ(spent.error_stream.find("kvcheck: note:"), std::string::npos) << spent.error_stream;
}

TEST(StateTable, AnInterruptedNightsUndoCountsEveryWordAsItsRunDoes)
{
    // A night stopped after its commit, then records cut off while kvundo
    // puts it back: the undo fails with its journal kept, as an undo of
    // the list does, and the next kvundo completes it. Torn words of such
    // a night are put back by the run, and the dry run says so.
    if (!have_strace())
        GTEST_SKIP() << "strace cannot trace here";
    if (getenv("KV_EXE") && *getenv("KV_EXE"))
        GTEST_SKIP() << "POSIX signals";
    const std::string before = board_users();
    {
        SCOPED_TRACE("records cut off while the night is undone");
        ScratchDir dir;
        board(dir, 0644, before);
        night(dir, at_renames("signal=SIGKILL:when=1"), 128 + 9);
        // kvundo waits at its first rename, its commit's; meanwhile the
        // board is cut to 30 records.
        std::thread cut([&] {
            std::this_thread::sleep_for(std::chrono::milliseconds(700));
            ASSERT_EQ(truncate((dir / "USERS.DAT").c_str(), off_t(30) * 152), 0);
        });
        KvResult r = run_kvundo(dir.path, {}, at_renames("delay_enter=1500000:when=1"));
        cut.join();
        EXPECT_EQ(r.status, 1) << r.error_stream;
        EXPECT_NE(r.error_stream.find("Error writing file USERS.DAT"), std::string::npos) << r.error_stream;
        EXPECT_TRUE(file_exists(dir / JOURNAL));
        EXPECT_EQ(read_file(dir / "USERS.DAT").size(), size_t(30 * 152)) << "no word past the end";
    }
    {
        SCOPED_TRACE("torn words of an interrupted night");
        ScratchDir dir;
        board(dir, 0644, before);
        night(dir, at_renames("signal=SIGKILL:when=1"), 128 + 9);
        // Three words torn between 20 and 15 as a power cut may leave them:
        // the low byte of one level and the high byte of the other are the
        // same here, so tear the levels 20 and 300 instead.
        std::string day = read_file(dir / "USERS.DAT");
        ChangeListHeader header{};
        std::vector<LevelChange> changes;
        ASSERT_TRUE(decode_list_file(dir / JOURNAL, header, changes));
        for (LevelChange &change : changes)
            change.new_level = 300;
        std::vector<unsigned char> bytes;
        encode_change_list(header, changes, bytes);
        write_file(dir / JOURNAL, std::string(bytes.begin(), bytes.end()));
        for (int k = 0; k < 3; k++) {
            size_t at = size_t(changes[size_t(k)].record) * 152 + 119;
            day[at] = char(300 & 0xFF);                           // the new level's low byte,
            day[at + 1] = char((changes[size_t(k)].old_level >> 8) & 0xFF); // the old one's high byte
        }
        for (size_t k = 3; k < changes.size(); k++) {
            size_t at = size_t(changes[k].record) * 152 + 119;
            day[at] = char(300 & 0xFF);
            day[at + 1] = char(300 >> 8);
        }
        write_file(dir / "USERS.DAT", day);
        KvResult dry = run_kvundo(dir.path, {"--dry-run"});
        EXPECT_EQ(dry.status, 0) << dry.error_stream;
        std::string total = std::to_string(changes.size()) + " would be put back, 0 already back, 0 kept";
        EXPECT_NE(dry.output_stream.find(total), std::string::npos) << dry.output_stream;
        KvResult undo = run_kvundo(dir.path, {});
        EXPECT_EQ(undo.status, 0) << undo.error_stream;
        EXPECT_NE(undo.error_stream.find(std::to_string(changes.size()) + " of " + std::to_string(changes.size()) +
                                         " levels put back"),
                  std::string::npos)
            << undo.error_stream;
        EXPECT_TRUE(same_bytes(before, read_file(dir / "USERS.DAT")));
    }
}

TEST(StateTable, AQuietNightKeepsOnlyAListKvundoWouldUse)
{
    // Another board's file copied over the users file after a night: the
    // last list is of other users now, which kvundo refuses; a night that
    // changes no level then backs up the file as it stands, and the list
    // goes, so that the backup follows the board again.
    ScratchDir dir;
    board(dir, 0644, board_users());
    night(dir, {}, 0);
    std::vector<TestUser> others;
    for (int i = 0; i < 40; i++)
        others.push_back(TestUser{"OTHER " + std::to_string(i), "ELSEWHERE", "01-01-87", 15, 0, 0, i, i});
    std::string other = make_users_file(others);
    write_file(dir / "USERS.DAT", other);      // in place: the same inode
    KvResult undo = run_kvundo(dir.path, {"--dry-run"});
    EXPECT_NE(undo.error_stream.find("lists the changes of another users file"), std::string::npos)
        << undo.error_stream;
    night(dir, {}, 0);
    EXPECT_TRUE(same_bytes(other, read_file(dir / "USERS.DAT")));
    EXPECT_TRUE(same_bytes(other, read_file(dir / "USERS.BAK")));
    EXPECT_FALSE(file_exists(dir / CHANGES));
}
