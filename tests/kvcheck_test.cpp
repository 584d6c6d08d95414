// kvcheck: each warning with its line, kv's own errors quoted, the
// settings of the example board, and the property that the dry run
// before a /S run lists exactly the changes found after it.
#include "support.h"

#include <cstring>
#include <fcntl.h>
#include <map>
#include <random>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// A board whose configuration file is `lines`, each ended by CR LF.
void board_with(const ScratchDir &dir, const std::vector<std::string> &lines, const std::string &users)
{
    std::string text;
    for (const std::string &line : lines)
        text += line + "\r\n";
    write_file(dir / "KV.CFG", text);
    write_file(dir / "USERS.DAT", users);
}

std::vector<std::string> sound_lines()
{
    return {"USERS.DAT", "USERS.LST", "10 90", "25, 45", "5 60 TOPTEN.TXT", "-2 20", "1 30", "3 40"};
}

size_t count_of(const std::string &text, const std::string &part)
{
    size_t count = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1))
        count++;
    return count;
}

// The table of level changes in kvcheck's output.
std::string change_table(const std::string &output)
{
    size_t at = output.find("Level changes");
    return at == std::string::npos ? "(no table)\n" + output : output.substr(at);
}

} // namespace

TEST(KvCheck, EachWarningWithItsLine)
{
    struct Case {
        const char *what;
        size_t line;              // the line of sound_lines() replaced, from 1; 0 adds `text` at the end
        std::string text;
        std::string warning;
    };
    std::vector<Case> cases = {
        {"a letter O for a zero", 3, "1O 90", "KV.CFG line 3: \"1O 90\": \"1O\" is not a plain integer"},
        {"a decimal point in a level", 3, "2.5 90", "KV.CFG line 3: \"2.5 90\": \"2.5\" is not a plain integer"},
        {"a further level with a letter", 4, "3 4O", "KV.CFG line 4: \"3 4O\": \"4O\" is not a plain integer"},
        {"a number kv saturates", 3, "40000 90",
         "KV.CFG line 3: \"40000 90\": \"40000\" is outside -32768 to 32767: kv saturates it"},
        {"a level above 255", 4, "25, 300", "KV.CFG line 4: \"25, 300\": \"300\" is not a level from 0 to 255"},
        {"low above high", 3, "90 10", "KV.CFG line 3: \"90 10\": the low bound is above the high bound"},
        {"every level protected", 3, "200 100", "KV.CFG line 3: \"200 100\": every level is protected: /S changes nobody"},
        {"more than 100 top uploaders", 5, "500 60 TOPTEN.TXT",
         "KV.CFG line 5: \"500 60 TOPTEN.TXT\": more than 100 top uploaders: kv lists 100"},
        {"no top uploaders", 5, "0 60 TOPTEN.TXT",
         "KV.CFG line 5: \"0 60 TOPTEN.TXT\": no top uploaders: /T lists nobody and the top-uploader level never applies"},
        {"a protected top uploader level", 5, "5 45 TOPTEN.TXT",
         "KV.CFG line 5: \"5 45 TOPTEN.TXT\": top uploaders get level 45, which kv never changes: they keep it for good"},
        {"a threshold that is not a plain number", 7, "1-30", "KV.CFG line 7: \"1-30\": \"1-30\" is not a plain number"},
        {"brackets out of order", 7, "5 30", "KV.CFG line 8: \"3 40\": the brackets are not in ascending order of threshold"},
        {"a bracket no ratio reaches", 7, "5 30",
         "KV.CFG line 7: \"5 30\": no ratio reaches this bracket: a later line takes every ratio it would"},
        {"equal thresholds", 8, "1 40", "KV.CFG line 8: \"1 40\": the same threshold as the line before: this line wins"},
        {"a protected bracket level", 8, "3 95",
         "KV.CFG line 8: \"3 95\": users given level 95 keep it for good: kv never changes that level"},
        {"a comma in a bracket line", 7, "1,30",
         "KV.CFG line 7: \"1,30\": a comma after the threshold: kv reads no level and passes over the line; use a space"},
        {"a comma between the bounds", 3, "10,90",
         "KV.CFG line 3: \"10,90\": a comma between the bounds: kv reads the low bound only; use a space"},
        {"an incomplete bracket line", 0, "7",
         "KV.CFG line 9: \"7\": a bracket line needs a threshold and a level: kv passes over it"},
        {"a line longer than 79 characters", 0, "; " + std::string(90, 'c'),
         "KV.CFG line 9: \"" + std::string(13, 'c') + "\": a line longer than 79 characters"},
        {"a report named as the users file", 2, "USERS.DAT", "the users list is named as the users file: kv does not write it"},
        {"a report in a directory that is not there", 2, "out/USERS.LST",
         "kv would say \"KV: Can't create users-list file out/USERS.LST\" and go on without it: its directory out is "
         "not there"},
        {"the trailer named as the top uploader file", 5, "5 60 TOPTEN.TXT ./TOPTEN.TXT",
         "the trailer is named as the top uploader file: kv writes the report with no trailer text"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        ScratchDir dir;
        std::vector<std::string> lines = sound_lines();
        if (c.line == 0)
            lines.push_back(c.text);
        else
            lines[c.line - 1] = c.text;
        board_with(dir, lines, make_users_file(THREE_USERS));
        KvResult r = run_kvcheck(dir.path, {});
        EXPECT_EQ(r.status, 2);
        EXPECT_NE(r.error_stream.find("kvcheck: warning: " + c.warning), std::string::npos) << r.error_stream;
    }
    // A report named as the users file is said once, not again as a report
    // kv cannot create.
    ScratchDir dir;
    std::vector<std::string> lines = sound_lines();
    lines[1] = "USERS.DAT";
    board_with(dir, lines, make_users_file(THREE_USERS));
    KvResult r = run_kvcheck(dir.path, {});
    EXPECT_EQ(count_of(r.error_stream, "kvcheck: warning: "), 1u) << r.error_stream;
}

TEST(KvCheck, WarningsOfTheFileItself)
{
    struct Case {
        const char *what;
        std::string config_tail;   // after the sound lines, which end in CR LF
        std::string users;
        std::string warning;
    };
    std::vector<Case> cases = {
        {"a last line without a line end", "5 50", make_users_file(THREE_USERS),
         "KV.CFG line 9: \"5 50\": the last line has no line end: kv does not read it"},
        {"text after a Ctrl-Z", "\x1a" "5 50\r\n", make_users_file(THREE_USERS),
         "KV.CFG line 9: text after a Ctrl-Z: kv reads nothing from there on"},
        {"line ends of CR alone", "5 50\r6 60\r\n", make_users_file(THREE_USERS),
         "KV.CFG line 9: a CR without an LF after it, which ends no line for kv: save the file with CR LF or LF line "
         "ends"},
        {"an empty users file", "", "", "the users file USERS.DAT is empty"},
        {"a partial last record", "", make_users_file(THREE_USERS) + "abc",
         "the users file USERS.DAT ends in 3 bytes that are no whole record"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        ScratchDir dir;
        board_with(dir, sound_lines(), c.users);
        write_file(dir / "KV.CFG", read_file(dir / "KV.CFG") + c.config_tail);
        KvResult r = run_kvcheck(dir.path, {});
        EXPECT_EQ(r.status, 2);
        EXPECT_NE(r.error_stream.find("kvcheck: warning: " + c.warning), std::string::npos) << r.error_stream;
    }
}

TEST(KvCheck, KvsOwnErrorsAreQuotedWithTheReason)
{
    struct Case {
        const char *what;
        std::vector<std::string> lines;
        bool users_file;
        std::string error;        // after "kvcheck: kv would stop: "
    };
    std::string four = "; kv needs five before the brackets: users file, users list, two protected bounds, further "
                       "protected levels, top uploaders";
    std::vector<Case> cases = {
        {"no fifth line", {"USERS.DAT", "USERS.LST", "10 90", "25"}, true,
         "\"KV: Configuration file doesn't have enough data lines\": KV.CFG has only 4 data lines (the last is line 4)" +
             four},
        {"commas on line 5", {"USERS.DAT", "USERS.LST", "10 90", "25", "10, 60, TOPTEN.TXT, TRAILER.TXT"}, true,
         "\"KV: Configuration file doesn't have enough data lines\": KV.CFG line 5 \"10, 60, TOPTEN.TXT, TRAILER.TXT\" "
         "is data line 5, where kv wants the top-uploader level and finds \", 60, TOPTEN.TXT, TRAILER.TXT\": separate "
         "the fields with spaces, not commas\n"},
        {"a letter O on line 5", {"USERS.DAT", "; users list", "USERS.LST", "10 90", "25", "1O 60 TOPTEN.TXT"}, true,
         "\"KV: Configuration file doesn't have enough data lines\": KV.CFG line 6 \"1O 60 TOPTEN.TXT\" is data line 5, "
         "where kv wants the top-uploader level and finds \"O 60 TOPTEN.TXT\": a number must start with a digit (a "
         "letter O for a zero?)\n"},
        {"no file name on line 5", {"USERS.DAT", "USERS.LST", "10 90", "25", "10 60"}, true,
         "\"KV: Configuration file doesn't have enough data lines\": KV.CFG line 5 \"10 60\" is data line 5, where kv "
         "wants the top uploader file name and finds the line's end (data line 5 is: count, level, top uploader file, "
         "optional trailer)\n"},
        {"no users file", sound_lines(), false, "\"KV: Can't access file USERS.DAT\": there is no USERS.DAT (names resolve in "},
        {"a DOS name for the users file", {"C:\\BBS\\USERS.DAT", "USERS.LST", "10 90", "25", "5 60 TOPTEN.TXT"}, true,
         "\"KV: Can't access file C:\\BBS\\USERS.DAT\": there is no C:\\BBS\\USERS.DAT: a DOS name? Here a backslash "
         "is part of a file's name and / separates directories (names resolve in "},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        ScratchDir dir;
        board_with(dir, c.lines, make_users_file(THREE_USERS));
        if (!c.users_file)
            unlink((dir / "USERS.DAT").c_str());
        KvResult r = run_kvcheck(dir.path, {});
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.error_stream.find("kvcheck: kv would stop: " + c.error), 0u) << r.error_stream;
    }
    ScratchDir empty;
    KvResult r = run_kvcheck(empty.path, {"OTHER.CFG"});
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(same_bytes("kvcheck: kv would stop: \"KV: can't open OTHER.CFG\": there is no OTHER.CFG (names resolve in " +
                               empty.path + ")\n",
                           r.error_stream));
    ScratchDir board;
    board_with(board, sound_lines(), make_users_file(THREE_USERS));
    // The shipped example, commented, saved as UTF-16: five data lines of
    // its pieces, the fifth one short.
    std::string utf16 = "\xff\xfe";
    for (char c : read_file(std::string(KV_SOURCE_DIR) + "/example/KV.CFG"))
        utf16 += std::string(1, c) + '\0';
    write_file(board / "UTF16.CFG", utf16);
    r = run_kvcheck(board.path, {"UTF16.CFG"});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.error_stream.find("; the file is UTF-16, save it as plain text\n"), std::string::npos) << r.error_stream;
    r = run_kvcheck(board.path, {"kv.cfg"});
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(same_bytes("kvcheck: kv would stop: \"KV: can't open kv.cfg\": there is no kv.cfg, but there is KV.CFG: "
                           "names that differ in letter case are different files here (names resolve in " +
                               board.path + ")\n",
                           r.error_stream));
}

TEST(KvCheck, HelpVersionAndUsage)
{
    ScratchDir dir;
    for (const char *option : {"--help", "-h", "--version", "-V"}) {
        SCOPED_TRACE(option);
        KvResult r = run_kvcheck(dir.path, {option});
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.error_stream, "");
        EXPECT_NE(r.output_stream.find("kvcheck"), std::string::npos);
    }
    KvResult r = run_kvcheck(dir.path, {"--changes", "USERS.BAK"});
    EXPECT_EQ(r.status, 64);
    EXPECT_EQ(r.error_stream.find("kvcheck: --changes needs two users files"), 0u);
}

TEST(KvCheck, TheExampleBoard)
{
    ScratchDir dir;
    for (const char *name : {"KV.CFG", "USERS.DAT", "TRAILER.TXT"})
        write_file(dir / name, read_file(std::string(KV_SOURCE_DIR) + "/example/" + name));
    KvResult r = run_kvcheck(dir.path, {"--dry-run"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.error_stream, "");
    EXPECT_TRUE(same_bytes("Configuration KV.CFG, as kv reads it:\n"
                           "  users file         USERS.DAT\n"
                           "  users list         USERS.LST\n"
                           "  protected levels   0-10, 25, 45, 90-255\n"
                           "  top uploaders      5, level 60 with /S\n"
                           "  top uploader file  TOPTEN.TXT\n"
                           "  trailer            TRAILER.TXT\n"
                           "  ratio brackets, in the order kv tries them:\n"
                           "    3 or more                  level 40    line 19\n"
                           "    1 up to 3                  level 30    line 18\n"
                           "    -2 up to 1                 level 20    line 17\n"
                           "    -10 up to -2               level 15    line 16\n"
                           "    below -10                  level 15    line 16 (the first bracket line)\n"
                           "Level changes (records counted from 1):\n"
                           "   record  name                    old    new  uploads downloads      ratio  rule\n"
                           "        2  ANNA EXAMPLE             20     60       57        12       4.75  top uploader\n"
                           "        3  BEN SAMPLE               20     60       31        40      -1.29  top uploader\n"
                           "        4  CORA DEMO                20     15        0         5      -5.00  bracket -10\n"
                           "        5  DAN TESTER               30     60        2        30     -15.00  top uploader\n"
                           "        8  GINA LURKER              30     15        1        44     -44.00  "
                           "below every bracket: the first, -10\n"
                           "  20 -> 15: 1 user\n"
                           "  20 -> 60: 2 users\n"
                           "  30 -> 15: 1 user\n"
                           "  30 -> 60: 1 user\n"
                           "  8 users: 5 changed, 0 with the level the rules give them, 3 at a kept level (0, 99 or "
                           "more, or protected)\n",
                           r.output_stream));
    // kvcheck only reads.
    EXPECT_EQ(files_in(dir.path), (std::vector<std::string>{"KV.CFG", "TRAILER.TXT", "USERS.DAT"}));
}

TEST(KvCheck, DryRunListsWhatSecurityLevelsThenChange)
{
    // On generated boards and configurations: the table of the dry run
    // before kv /S is the table of --changes USERS.BAK USERS.DAT after it.
    std::mt19937 random(1987);
    auto pick = [&](int low, int high) { return std::uniform_int_distribution<int>(low, high)(random); };
    const int levels[] = {0, 5, 15, 20, 30, 45, 60, 98, 99, 150, -3};
    int changed_boards = 0;
    for (int board = 0; board < 250; board++) {
        SCOPED_TRACE("board " + std::to_string(board));
        std::vector<TestUser> users;
        for (int i = pick(0, 200); i > 0; i--)
            users.push_back(TestUser{"USER " + std::to_string(i), "X", "01-01-87", levels[pick(0, 10)], pick(-2, 60),
                                     pick(-1, 60), 0, 0});
        std::vector<std::string> lines = {"USERS.DAT", "USERS.LST", std::to_string(pick(-1, 12)) + " " + std::to_string(pick(80, 256)),
                                          std::to_string(pick(-1, 99)) + ", " + std::to_string(pick(-1, 99)),
                                          std::to_string(pick(-1, 12)) + " " + std::to_string(pick(0, 2) ? pick(1, 120) : 0) +
                                              " TOPTEN.TXT"};
        for (int b = pick(0, 6); b > 0; b--)
            lines.push_back(pick(0, 9) ? std::to_string(pick(-200, 200) / 10.0) + " " + std::to_string(pick(1, 120))
                                       : std::to_string(pick(-5, 5)));
        ScratchDir dir;
        board_with(dir, lines, make_users_file(users) + std::string(size_t(pick(0, 1)) * 20, 'z'));
        KvResult before = run_kvcheck(dir.path, {"--dry-run"});
        ASSERT_NE(before.status, 1) << before.error_stream;
        ASSERT_EQ(run_kv(dir.path, {"/S"}).status, 0);
        KvResult after = run_kvcheck(dir.path, {"--changes", "USERS.BAK", "USERS.DAT", "-c", "KV.CFG"});
        ASSERT_NE(after.status, 1) << after.error_stream;
        ASSERT_TRUE(same_bytes(change_table(before.output_stream), change_table(after.output_stream)));
        EXPECT_EQ(after.error_stream.find("differ"), std::string::npos) << after.error_stream;
        changed_boards += change_table(before.output_stream).find("  none\n") == std::string::npos;
    }
    EXPECT_GT(changed_boards, 100); // most boards have something to change
}

TEST(KvCheck, ChangesSayWhatElseDiffers)
{
    ScratchDir dir;
    board_with(dir, sound_lines(), make_users_file(THREE_USERS));
    std::vector<TestUser> renamed = THREE_USERS;
    renamed[1].name = "BEN RENAMED";
    renamed[2].level = 40;
    write_file(dir / "NEW.DAT", make_users_file(renamed) + "tail");
    KvResult r = run_kvcheck(dir.path, {"--changes", "USERS.DAT", "NEW.DAT"});
    EXPECT_EQ(r.status, 2);
    EXPECT_NE(r.output_stream.find("        3  CORA DEMO                20     40"), std::string::npos) << r.output_stream;
    EXPECT_NE(r.error_stream.find("the files differ in length: USERS.DAT has 456 bytes, NEW.DAT 460"), std::string::npos);
    EXPECT_NE(r.error_stream.find("the files differ in more than levels, first at byte 156 (record 2)"), std::string::npos)
        << r.error_stream;
}

namespace {

// The message a run ended with: its last line that kv wrote as "KV: ...".
std::string last_kv_message(const std::string &error_stream)
{
    size_t at = error_stream.rfind("KV: ");
    return at == std::string::npos ? "" : error_stream.substr(at, error_stream.find('\n', at) - at);
}

// The message kvcheck says kv would stop with.
std::string foreseen_message(const std::string &error_stream)
{
    const std::string lead = "kvcheck: kv would stop: \"";
    size_t at = error_stream.find(lead);
    if (at == std::string::npos)
        return "";
    at += lead.size();
    return error_stream.substr(at, error_stream.find('"', at) - at);
}

// Holds an fcntl lock on a file, as a board node that takes locks does.
struct HeldLock {
    explicit HeldLock(const std::string &path) : fd(open(path.c_str(), O_RDONLY))
    {
        struct flock lock = {};
        lock.l_type = F_RDLCK;
        lock.l_whence = SEEK_SET;
        held = fd >= 0 && fcntl(fd, F_OFD_SETLK, &lock) == 0;
    }
    ~HeldLock()
    {
        if (fd >= 0)
            close(fd);
    }
    int fd;
    bool held;
};

} // namespace

TEST(KvCheck, DryRunStopsExactlyWhenKvStops)
{
    // Boards broken in every way kv can stop, and sound ones, one fault or
    // two at a time: kvcheck --dry-run exits 1 exactly when
    // kv KV.CFG /T /S /U does, and quotes the message kv stops with. Root's
    // runs of both become the board directory's owner, a scratch user, so
    // that permissions count.
    ScratchUser owner("c");
    if (!owner.made)
        GTEST_SKIP() << "needs root and useradd";
    enum Fault {
        SOUND, NO_USERS_FILE, USERS_FILE_IS_A_DIRECTORY, USERS_FILE_OTHER_CASE, USERS_FILE_UNREADABLE, USERS_FILE_LOCKED,
        BACKUP_IS_A_DIRECTORY, BACKUP_LOCKED, BOARD_NOT_WRITABLE, NO_TRAILER, TRAILER_UNREADABLE, NO_CONFIG,
        FOUR_LINES, COMMAS_ON_LINE_5, LETTER_O_ON_LINE_5, LAST_LINE_5_WITHOUT_END, OWN_BACKUP, LIST_IS_A_DIRECTORY,
        TOP_FILE_IS_A_DIRECTORY, BYTE_ORDER_MARK, COMMA_IN_BRACKET, TRAILER_IS_THE_TOP_FILE,
        NEW_USERS_FILE_NAME_IS_A_DIRECTORY, USERS_FILE_OPEN, USERS_FILE_OF_ROOT, USERS_FILE_OF_ROOT_WRITABLE, FAULTS
    };
    std::mt19937 random(21);
    std::map<int, int> stops_seen;
    for (int board = 0; board < 120; board++) {
        int first = board < FAULTS ? board : int(random() % FAULTS);
        int second = board < FAULTS || random() % 3 ? SOUND : int(random() % FAULTS);
        auto has = [&](int fault) { return first == fault || second == fault; };
        SCOPED_TRACE("board " + std::to_string(board) + ", faults " + std::to_string(first) + " and " +
                     std::to_string(second));
        ScratchDir dir;
        std::string users = has(OWN_BACKUP) ? "USERS.BAK" : "USERS.DAT";
        std::vector<std::string> lines = {users, "USERS.LST", "10 90", "25", "5 60 TOPTEN.TXT TRAILER.TXT", "-2 20",
                                          has(COMMA_IN_BRACKET) ? "1,30" : "1 30"};
        if (has(COMMAS_ON_LINE_5))
            lines[4] = "5, 60, TOPTEN.TXT, TRAILER.TXT";
        if (has(LETTER_O_ON_LINE_5))
            lines[4] = "1O 60 TOPTEN.TXT";
        if (has(TRAILER_IS_THE_TOP_FILE))
            lines[4] = "5 60 TOPTEN.TXT ./TOPTEN.TXT";
        if (has(FOUR_LINES))
            lines.resize(4);
        std::string config;
        for (const std::string &line : lines)
            config += line + "\r\n";
        if (has(LAST_LINE_5_WITHOUT_END))
            config = "USERS.DAT\r\nUSERS.LST\r\n10 90\r\n25\r\n5 60 TOPTEN.TXT";
        if (has(BYTE_ORDER_MARK))
            config = "\xef\xbb\xbf" + config;
        if (!has(NO_CONFIG))
            write_file(dir / "KV.CFG", config);
        std::string users_path = dir / (has(USERS_FILE_OTHER_CASE) ? "users.dat" : users);
        if (has(USERS_FILE_IS_A_DIRECTORY))
            mkdir(users_path.c_str(), 0755);
        else if (!has(NO_USERS_FILE))
            write_file(users_path, make_users_file(THREE_USERS));
        if (!has(NO_TRAILER))
            write_file(dir / "TRAILER.TXT", "A note\r\n");
        for (const char *name : {"USERS.BAK", "USERS.LST", "TOPTEN.TXT"})
            if ((has(BACKUP_IS_A_DIRECTORY) && !strcmp(name, "USERS.BAK") && users != "USERS.BAK") ||
                (has(LIST_IS_A_DIRECTORY) && !strcmp(name, "USERS.LST")) ||
                (has(TOP_FILE_IS_A_DIRECTORY) && !strcmp(name, "TOPTEN.TXT")))
                mkdir((dir / name).c_str(), 0755);
        if (has(NEW_USERS_FILE_NAME_IS_A_DIRECTORY))
            mkdir((dir / (users + ".kv-new")).c_str(), 0755);
        if (has(BACKUP_LOCKED) && users != "USERS.BAK")
            write_file(dir / "USERS.BAK", "old");
        for (const std::string &name : files_in(dir.path)) {
            if (!((has(USERS_FILE_OF_ROOT) || has(USERS_FILE_OF_ROOT_WRITABLE)) && dir / name == users_path)) {
                ASSERT_EQ(lchown((dir / name).c_str(), owner.uid, owner.gid), 0);
            }
        }
        ASSERT_EQ(chown(dir.path.c_str(), owner.uid, owner.gid), 0);
        if (has(USERS_FILE_OF_ROOT_WRITABLE))
            chmod(users_path.c_str(), 0666);
        if (has(USERS_FILE_UNREADABLE))
            chmod(users_path.c_str(), 0200);
        if (has(TRAILER_UNREADABLE))
            chmod((dir / "TRAILER.TXT").c_str(), 0200);
        if (has(BOARD_NOT_WRITABLE))
            chmod(dir.path.c_str(), 0555);
        HeldLock users_lock(has(USERS_FILE_LOCKED) ? users_path : "");
        HeldLock backup_lock(has(BACKUP_LOCKED) ? dir / "USERS.BAK" : "");
        // A board node that keeps the users file open, without a lock.
        int node = has(USERS_FILE_OPEN) ? open(users_path.c_str(), O_RDONLY | O_CLOEXEC) : -1;

        KvResult check = run_kvcheck(dir.path, {"--dry-run"});
        KvResult run = run_kv(dir.path, {"KV.CFG", "/T", "/S", "/U"});
        if (node >= 0)
            close(node);
        chmod(dir.path.c_str(), 0755);
        EXPECT_EQ(check.status == 1, run.status == 1) << "kvcheck " << check.status << ":\n"
                                                      << check.error_stream << "kv " << run.status << ":\n"
                                                      << run.error_stream;
        if (run.status == 1) {
            EXPECT_EQ(foreseen_message(check.error_stream), last_kv_message(run.error_stream)) << check.error_stream;
            stops_seen[first]++;
        }
        EXPECT_NE(check.status, 64);
    }
    // Every fault that stops kv was met on its own at least once.
    for (int fault : {NO_USERS_FILE, USERS_FILE_IS_A_DIRECTORY, USERS_FILE_OTHER_CASE, USERS_FILE_UNREADABLE,
                      USERS_FILE_LOCKED, BACKUP_IS_A_DIRECTORY, BACKUP_LOCKED, BOARD_NOT_WRITABLE, NO_TRAILER,
                      TRAILER_UNREADABLE, NO_CONFIG, FOUR_LINES, COMMAS_ON_LINE_5, LETTER_O_ON_LINE_5,
                      LAST_LINE_5_WITHOUT_END, OWN_BACKUP, NEW_USERS_FILE_NAME_IS_A_DIRECTORY, USERS_FILE_OPEN,
                      USERS_FILE_OF_ROOT, USERS_FILE_OF_ROOT_WRITABLE})
        EXPECT_GT(stops_seen[fault], 0) << "fault " << fault;
}

TEST(KvCheck, ForeseesAFullDisk)
{
    // A real small disk, nearly full: kv /S would stop writing the new
    // users file, and kvcheck says so first.
    if (!running_as_root())
        GTEST_SKIP() << "needs root to mount a small tmpfs";
    ScratchDir dir;
    std::string disk = dir / "disk";
    mkdir(disk.c_str(), 0755);
    if (system(("mount -t tmpfs -o size=256k,mode=755 kvtest " + disk + " 2>/dev/null").c_str()) != 0)
        GTEST_SKIP() << "cannot mount a tmpfs here";
    std::vector<TestUser> many;
    for (int i = 0; i < 400; i++)
        many.push_back(TestUser{"USER " + std::to_string(i), "X", "01-01-87", 20, i % 7, 3, 0, 0});
    std::string config;
    for (const std::string &line : sound_lines())
        config += line + "\r\n";
    write_file(disk + "/KV.CFG", config);
    write_file(disk + "/USERS.DAT", make_users_file(many)); // 60,800 bytes
    write_file(disk + "/FILLER", std::string(size_t(160) * 1024, 'f'));
    KvResult check = run_kvcheck(disk, {"--dry-run", "-q"});
    KvResult run = run_kv(disk, {"KV.CFG", "/T", "/S", "/U"});
    std::string users_after = read_file(disk + "/USERS.DAT");
    EXPECT_EQ(system(("umount " + disk).c_str()), 0);
    EXPECT_EQ(check.status, 1);
    EXPECT_EQ(check.output_stream, ""); // -q: the reason alone
    EXPECT_EQ(check.error_stream.find("kvcheck: kv would stop: \"KV: Error writing file USERS.DAT\": /S writes a new "
                                      "copy of USERS.DAT, 60800 bytes, where "),
              0u)
        << check.error_stream;
    EXPECT_EQ(run.status, 1);
    EXPECT_NE(run.error_stream.find("KV: Error writing file USERS.DAT\n"), std::string::npos) << run.error_stream;
    EXPECT_EQ(users_after, make_users_file(many));
}

TEST(KvCheck, ForeseesAReportKvWouldNotWrite)
{
    // A report whose name is a link of a third user's, or a file the board's
    // owner may not write: kv, as that owner, says it cannot create it and
    // goes on (status 2); kvcheck says so first, with the same message.
    ScratchUser owner("r"), other("o");
    if (!owner.made || !other.made)
        GTEST_SKIP() << "needs root and useradd";
    struct Case {
        std::string report;
        bool read_only;              // a read-only file, else a link of a third user's
        std::string message;
        std::string reason;
    };
    std::vector<Case> cases = {
        {"USERS.LST", false, "KV: Can't create users-list file USERS.LST", "it is a symbolic link kv does not follow"},
        {"TOPTEN.TXT", false, "KV: Can't create top uploader file TOPTEN.TXT", "it is a symbolic link kv does not follow"},
        {"USERS.LST", true, "KV: Can't create users-list file USERS.LST", " may not write it"},
        {"TOPTEN.TXT", true, "KV: Can't create top uploader file TOPTEN.TXT", " may not write it"}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.report + (c.read_only ? " read-only" : " link"));
        ScratchDir dir;
        board_with(dir, sound_lines(), make_users_file(THREE_USERS));
        write_file(dir / "ELSEWHERE", "");
        if (c.read_only)
            write_file(dir / c.report, "last night's report\r\n");
        else
            ASSERT_EQ(symlink("ELSEWHERE", (dir / c.report).c_str()), 0);
        for (const std::string &name : files_in(dir.path))
            ASSERT_EQ(lchown((dir / name).c_str(), owner.uid, owner.gid), 0);
        if (c.read_only)
            ASSERT_EQ(chmod((dir / c.report).c_str(), 0444), 0);
        else
            ASSERT_EQ(lchown((dir / c.report).c_str(), other.uid, other.gid), 0);
        ASSERT_EQ(chown(dir.path.c_str(), owner.uid, owner.gid), 0);
        KvResult check = run_kvcheck(dir.path, {"--dry-run"});
        KvResult run = run_kv(dir.path, {"KV.CFG", "/T", "/S", "/U"});
        EXPECT_EQ(check.status, 2) << check.error_stream;
        EXPECT_NE(check.error_stream.find("kv would say \"" + c.message + "\" and go on without it: "),
                  std::string::npos)
            << check.error_stream;
        EXPECT_NE(check.error_stream.find(c.reason), std::string::npos)
            << check.error_stream;
        EXPECT_EQ(run.status, 2);
        EXPECT_NE(run.error_stream.find(c.message), std::string::npos) << run.error_stream;
    }
}

TEST(KvCheck, NamesAsATerminalShowsThem)
{
    // A CP437 letter in the terminal's characters under a UTF-8 locale, as
    // the stored byte otherwise; a control character as '?'.
    ScratchDir dir;
    std::vector<TestUser> users = {{"FRAN\x80OIS \x1b[2J", "X", "01-01-87", 20, 0, 9, 0, 0}};
    board_with(dir, sound_lines(), make_users_file(users));
    struct Case {
        const char *locale;
        std::string row;
    };
    std::string columns = std::string(7, ' ') + "     20     60"; // the name filled to 20 characters
    for (const Case &c : {Case{"LC_ALL=C.UTF-8", "        1  FRAN\xc3\x87OIS ?[2J" + columns},
                          Case{"LC_ALL=C", "        1  FRAN\x80OIS ?[2J" + columns}}) {
        SCOPED_TRACE(c.locale);
        KvResult r = run_kvcheck(dir.path, {"--dry-run"}, {"LANG=", "LC_CTYPE=", c.locale});
        EXPECT_NE(r.output_stream.find(c.row), std::string::npos) << r.output_stream;
    }
}

TEST(KvCheck, RootRefusesFilesOthersCanSwap)
{
    // kv that stays root refuses a file in a directory another user can
    // write; kvcheck, as root in a directory of root's, says so first.
    if (!running_as_root())
        GTEST_SKIP() << "needs root";
    ScratchDir dir, shared;
    chmod(shared.path.c_str(), 01777);
    std::vector<std::string> lines = sound_lines();
    lines[0] = shared / "USERS.DAT";
    board_with(dir, lines, "");
    write_file(shared / "USERS.DAT", make_users_file(THREE_USERS));
    KvResult r = run_kvcheck(dir.path, {"--dry-run"});
    KvResult run = run_kv(dir.path, {"KV.CFG", "/T", "/S", "/U"});
    std::string refusal = "KV: Users other than root can write to " + shared.path + "; kv run as root opens no file there";
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.error_stream.find("kvcheck: kv would stop: \"" + refusal + "\": kv runs as root here, and the directory of " +
                                  shared.path + "/USERS.DAT can be written by another user"),
              0u)
        << r.error_stream;
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.error_stream, refusal + "\n");
}
