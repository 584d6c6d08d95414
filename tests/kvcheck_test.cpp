// kvcheck: each warning with its line, kv's own errors quoted, the
// settings of the example board, and the property that the dry run
// before a /S run lists exactly the changes found after it.
#include "support.h"
#include "commit/change_list.h"

#include <algorithm>
#include <cstring>
#include <fcntl.h>
#include <map>
#include <set>
#include <random>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// A board whose configuration file is `lines`, each ended by CR LF.
void board_with(const ScratchDir &dir, const std::vector<std::string> &lines, const std::string &users)
{
    // Each entry gets its CR LF here, so callers pass bare lines. A test that needs a last line
    // without a line end, a stray CR or a Ctrl-Z appends those bytes to KV.CFG afterwards.
    std::string text;
    for (const std::string &line : lines)
        text += line + "\r\n";
    write_file(dir / "KV.CFG", text);
    // USERS.DAT is written whatever name the first configuration line gives. A test that wants the
    // users file missing or in another place has to unlink it or write the other file after this
    // call.
    write_file(dir / "USERS.DAT", users);
}

std::vector<std::string> sound_lines()
{
    return {"USERS.DAT", "USERS.LST", "10 90", "25, 45", "5 60 TOPTEN.TXT", "-2 20", "1 30", "3 40"};
}

// Counts occurrences, overlapping ones included, because the search goes on one character after
// each hit: "aa" is found twice in "aaa". The tests use it to show that a fault is reported once
// and not a second time in other words.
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
    // Everything from the heading to the end is kept, so the totals under the rows are compared
    // too. Output without a heading comes back marked and whole, so that a missing table shows in
    // the failure text and two missing tables do not pass as two equal empty strings.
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
        int status = 2;           // 3: /S would move users the sysop does not mean to
    };
    std::vector<Case> cases = {
        {"a letter O for a zero", 3, "1O 90", "KV.CFG line 3: \"1O 90\": \"1O\" is not a plain integer", 3},
        {"a decimal point in a level", 3, "2.5 90", "KV.CFG line 3: \"2.5 90\": \"2.5\" is not a plain integer", 3},
        {"a further level with a letter", 4, "3 4O", "KV.CFG line 4: \"3 4O\": \"4O\" is not a plain integer", 3},
        {"a number kv saturates", 3, "40000 90",
         "KV.CFG line 3: \"40000 90\": \"40000\" is outside -32768 to 32767: kv saturates it", 3},
        {"a level above 255", 4, "25, 300", "KV.CFG line 4: \"25, 300\": \"300\" is not a level from 0 to 255"},
        {"low above high", 3, "90 10", "KV.CFG line 3: \"90 10\": the low bound is above the high bound"},
        {"every level protected", 3, "200 100", "KV.CFG line 3: \"200 100\": every level is protected: /S changes nobody"},
        {"more than 100 top uploaders", 5, "500 60 TOPTEN.TXT",
         "KV.CFG line 5: \"500 60 TOPTEN.TXT\": more than 100 top uploaders: kv lists 100", 3},
        {"no top uploaders", 5, "0 60 TOPTEN.TXT",
         "KV.CFG line 5: \"0 60 TOPTEN.TXT\": no top uploaders: /T lists nobody and the top-uploader level never applies"},
        {"a protected top uploader level", 5, "5 45 TOPTEN.TXT",
         "KV.CFG line 5: \"5 45 TOPTEN.TXT\": top uploaders get level 45, which kv never changes: they keep it for good; "
         "if you mean it, run that night's kv KV.CFG /S by hand", 3},
        {"a threshold that is not a plain number", 7, "1-30", "KV.CFG line 7: \"1-30\": \"1-30\" is not a plain number", 3},
        {"brackets out of order", 7, "5 30", "KV.CFG line 8: \"3 40\": the brackets are not in ascending order of threshold", 3},
        {"a bracket no ratio reaches", 7, "5 30",
         "KV.CFG line 7: \"5 30\": no ratio reaches this bracket: a later line takes every ratio it would", 3},
        {"equal thresholds", 8, "1 40", "KV.CFG line 8: \"1 40\": the same threshold as the line before: this line wins", 3},
        {"a protected bracket level", 8, "3 95",
         "KV.CFG line 8: \"3 95\": users given level 95 keep it for good: kv never changes that level; if you mean "
         "it, run that night's kv KV.CFG /S by hand", 3},
        {"a comma in a bracket line", 7, "1,30",
         "KV.CFG line 7: \"1,30\": a comma after the threshold: kv reads no level and passes over the line; use a space", 3},
        {"a comma between the bounds", 3, "10,90",
         "KV.CFG line 3: \"10,90\": a comma between the bounds: kv reads the low bound only; use a space", 3},
        {"an incomplete bracket line", 0, "7",
         "KV.CFG line 9: \"7\": a bracket line needs a threshold and a level: kv passes over it", 3},
        {"a line longer than 79 bytes", 0, "; " + std::string(90, 'c'),
         "KV.CFG line 9: \"" + std::string(13, 'c') + "\": a line longer than 79 bytes"},
        {"a report named as the users file", 2, "USERS.DAT", "the users list is named as the users file: kv does not write it"},
        {"a report in a directory that is not there", 2, "out/USERS.LST",
         "kv would say \"KV: Can't create users-list file out/USERS.LST\" and go on without it: its directory out is "
         "not there"},
        {"the trailer named as the top uploader file", 5, "5 60 TOPTEN.TXT ./TOPTEN.TXT",
         "the trailer is named as the top uploader file: kv writes no report over the trailer, and while there is "
         "none it writes the report with no trailer text"},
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
        EXPECT_EQ(r.status, c.status);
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

// Two faults that could each set off several checks at once. The count of warnings is the point of
// this test; the texts are checked only to show that the one that remains is the one that explains
// the cause.
TEST(KvCheck, OneWarningPerFault)
{
    // A comma between the bounds is one fault, not also a number kv
    // cannot read; a file saved as UTF-16 is one fault, not also lines
    // longer than 79 characters.
    ScratchDir dir;
    std::vector<std::string> lines = sound_lines();
    lines[2] = "10,90";
    board_with(dir, lines, make_users_file(THREE_USERS));
    // The same options are used for both halves, so the two error streams are comparable. The
    // assertions look at standard error alone, where warnings go.
    KvResult r = run_kvcheck(dir.path, {"-q"});
    // Status 3 and not 2: with the low bound alone read from "10,90", the levels from 90 up lose
    // their protection, and /S could then change users the sysop meant to keep.
    EXPECT_EQ(r.status, 3);
    EXPECT_EQ(count_of(r.error_stream, "kvcheck: warning: "), 1u) << r.error_stream;
    EXPECT_NE(r.error_stream.find("kvcheck: warning: KV.CFG line 3: \"10,90\": a comma between the bounds: kv reads "
                                  "the low bound only; use a space\n"),
              std::string::npos)
        << r.error_stream;
    // FF FE is the byte order mark of little-endian UTF-16. Each character below is followed by a
    // zero byte, which is right for the plain ASCII of the sound lines and would be wrong for
    // other characters.
    std::string utf16 = "\xff\xfe";
    for (const std::string &line : sound_lines())
        for (char c : line + "\r\n")
            utf16 += std::string(1, c) + '\0';
    // Replaces the configuration of the first half; the users file beside it stays as it was, so
    // only the encoding is new.
    write_file(dir / "KV.CFG", utf16);
    r = run_kvcheck(dir.path, {"-q"});
    EXPECT_EQ(count_of(r.error_stream, "kvcheck: warning: "), 1u) << r.error_stream;
    EXPECT_NE(r.error_stream.find("kvcheck: warning: KV.CFG is saved as UTF-16 text"), std::string::npos)
        << r.error_stream;
}

// The example board's users, 3,000 of them, each record followed by 8
// bytes of zeros, as a board program of another record size writes them.
std::string records_of_160_bytes()
{
    // Reads the example's 152-byte records. The loop stops at the last whole one, since a further
    // step would need 152 bytes from its start, so a partial tail would be dropped.
    std::string example = read_file(std::string(KV_SOURCE_DIR) + "/example/USERS.DAT"), file;
    // The example board has 8 users, so 375 copies make the 3,000 records. With 8 zero bytes after
    // each, the file is 480,000 bytes, which 152 does not divide: 3,157 records and 136 bytes
    // over. Only the first record then lies where a reader of 152-byte records expects it, and
    // each further one starts 8 bytes later than the one before.
    for (int copy = 0; copy < 375; copy++)
        for (size_t at = 0; at + 152 <= example.size(); at += 152)
            file += example.substr(at, 152) + std::string(8, '\0');
    return file;
}

// A users list of 3,000 users, as /U writes one: a text file.
std::string users_list_text()
{
    // Builds text rows with the columns of a report in place of binary records. The users file
    // named in a configuration could easily be this file by mistake, and kvcheck should tell the
    // two apart.
    std::string text;
    for (int i = 0; i < 3000; i++) {
        // The longest name, "USER 2999", has 9 characters, so the padding to 22 columns below
        // stays positive. A name longer than 22 would make the unsigned subtraction wrap.
        std::string name = "USER " + std::to_string(i);
        text += name + std::string(22 - name.size(), ' ') + "SOMEWHERE, USA          04-18-87     12     3    140"
                "     9\r\n";
    }
    return text;
}

TEST(KvCheck, WarningsOfTheFileItself)
{
    struct Case {
        const char *what;
        std::string config_tail;   // after the sound lines, which end in CR LF
        std::string users;
        std::string warning;
        int status = 2;
    };
    std::vector<Case> cases = {
        {"text after a Ctrl-Z", "\x1a" "5 50\r\n", make_users_file(THREE_USERS),
         "KV.CFG line 9: text after a Ctrl-Z: kv reads nothing from there on"},
        {"line ends of CR alone", "5 50\r6 60\r\n", make_users_file(THREE_USERS),
         "KV.CFG line 9: a CR without an LF after it, which ends no line for kv: save the file with CR LF or LF line "
         "ends"},
        {"an empty users file", "", "", "the users file USERS.DAT is empty", 4},
        {"a partial last record", "", make_users_file(THREE_USERS) + "abc",
         "the users file USERS.DAT ends in 3 bytes that are no whole record"},
        {"the example's records grown to 160 bytes", "", records_of_160_bytes(),
         "the users file USERS.DAT does not look like a file of 152-byte users records", 4},
        {"a users list as the users file", "", users_list_text(),
         "the users file USERS.DAT does not look like a file of 152-byte users records", 4},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        ScratchDir dir;
        board_with(dir, sound_lines(), c.users);
        write_file(dir / "KV.CFG", read_file(dir / "KV.CFG") + c.config_tail);
        KvResult r = run_kvcheck(dir.path, {});
        EXPECT_EQ(r.status, c.status);
        EXPECT_NE(r.error_stream.find("kvcheck: warning: " + c.warning), std::string::npos) << r.error_stream;
    }
}

// Here kvcheck foresees that kv would not run at all: status 1, and a message that quotes kv's own
// words and then gives the reason. Each row is compared from the first byte of standard error, so
// no warning may come before the stop.
TEST(KvCheck, KvsOwnErrorsAreQuotedWithTheReason)
{
    struct Case {
        const char *what;
        std::vector<std::string> lines;
        // False takes USERS.DAT away after the board is written, as the helper always creates one.
        bool users_file;
        // The beginning of the text is enough. Rows that end in "(names resolve in " stop there
        // because the scratch directory's path follows, which differs from run to run.
        std::string error;        // after "kvcheck: kv would stop: "
    };
    // Goes on directly after the row's own text about four data lines, so the two together make
    // one message.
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
        // Position 0 and not merely found: the stop has to be the first thing the sysop reads.
        EXPECT_EQ(r.error_stream.find("kvcheck: kv would stop: " + c.error), 0u) << r.error_stream;
    }
    // A directory with nothing in it, so the configuration itself is what cannot be opened. The
    // whole message can be compared here, the directory's path included, since the scratch
    // directory is known.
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
    // The board holds KV.CFG in capitals. The expected text names the file that differs only in
    // letter case, because that is the usual reason for the failure on a system where the two are
    // different files.
    r = run_kvcheck(board.path, {"kv.cfg"});
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(same_bytes("kvcheck: kv would stop: \"KV: can't open kv.cfg\": there is no kv.cfg, but there is KV.CFG: "
                           "names that differ in letter case are different files here (names resolve in " +
                               board.path + ")\n",
                           r.error_stream));
}

TEST(KvCheck, NamesWithSpaces)
{
    // A name ends at the first space: a path with spaces in it is cut
    // there, and the rest of it passed over or read as the next name.
    struct Case {
        const char *what;
        size_t line;              // the line of sound_lines() replaced, from 1
        std::string text;
        int status;
        std::string warning;      // "" for none
    };
    // The host's own advice: a short form on Windows, a name without
    // spaces where names have no short form.
    std::string advice = getenv("KVCHECK_EXE") && *getenv("KVCHECK_EXE")
                             ? "write its short form "
                             : "rename it, or a directory of its path, without spaces, or name a link to it whose "
                               "name has none";
    std::vector<Case> cases = {
        {"the users file: kv reads another file", 1, "My BBS/USERS.DAT", 3,
         "KV.CFG line 1: \"My BBS/USERS.DAT\": a name ends at the first space: kv reads the users file as \"My\" and "
         "passes over \"BBS/USERS.DAT\"; " + advice},
        {"the users list", 2, "My BBS/USERS.LST", 2,
         "KV.CFG line 2: \"My BBS/USERS.LST\": a name ends at the first space: kv reads the users list as \"My\" and "
         "passes over \"BBS/USERS.LST\"; " + advice},
        {"the trailer", 5, "5 60 TOPTEN.TXT My BBS/TRAILER.TXT", 1,
         "KV.CFG line 5: \"5 60 TOPTEN.TXT My BBS/TRAILER.TXT\": a name ends at the first space: kv reads the trailer "
         "as \"My\" and passes over \"BBS/TRAILER.TXT\"; " + advice},
        {"the top uploader file, read on as the trailer", 5, "5 60 My BBS/TOPTEN.TXT", 1,
         "KV.CFG line 5: \"5 60 My BBS/TOPTEN.TXT\": a name ends at the first space: kv reads the top uploader file as "
         "\"My\" and passes over \"BBS/TOPTEN.TXT\"; " + advice},
        {"words after a name that are no path", 1, "USERS.DAT main board", 0, ""},
        {"a trailer after the top uploader file", 5, "5 60 TOPTEN.TXT TRAILER.TXT", 0, ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        ScratchDir dir;
        std::vector<std::string> lines = sound_lines();
        lines[c.line - 1] = c.text;
        board_with(dir, lines, make_users_file(THREE_USERS));
        write_file(dir / "TRAILER.TXT", "Thanks\r\n");
        mkdir((dir / "My BBS").c_str(), 0755);
        for (const char *name : {"My", "My BBS/USERS.DAT", "My BBS/USERS.LST", "My BBS/TRAILER.TXT", "My BBS/TOPTEN.TXT"})
            write_file(dir / name, make_users_file(TWO_USERS));
        if (c.status == 1)
            unlink((dir / "My").c_str());
        KvResult r = run_kvcheck(dir.path, {});
        EXPECT_EQ(r.status, c.status) << r.error_stream;
        std::string wanted = c.warning.empty() ? "a name ends at the first space" : "kvcheck: warning: " + c.warning;
        EXPECT_EQ(r.error_stream.find(wanted) != std::string::npos, !c.warning.empty()) << r.error_stream;
    }
    if (!getenv("KVCHECK_EXE") || !*getenv("KVCHECK_EXE"))
        return;
    // Where the host gives a short form, it is the name to write: kv then
    // reads and replaces the users file in the folder with the space.
    ScratchDir dir;
    std::vector<std::string> lines = sound_lines();
    lines[0] = "My BBS/USERS.DAT";
    board_with(dir, lines, make_users_file(THREE_USERS));
    mkdir((dir / "My BBS").c_str(), 0755);
    write_file(dir / "My BBS/USERS.DAT", make_users_file(THREE_USERS));
    KvResult r = run_kvcheck(dir.path, {});
    size_t from = r.error_stream.find("write its short form ");
    ASSERT_NE(from, std::string::npos) << r.error_stream;
    from += strlen("write its short form ");
    lines[0] = r.error_stream.substr(from, r.error_stream.find(" (as dir /x", from) - from);
    board_with(dir, lines, make_users_file(TWO_USERS));
    r = run_kvcheck(dir.path, {});
    EXPECT_EQ(r.status, 0) << lines[0] << "\n" << r.error_stream;
    EXPECT_EQ(run_kv(dir.path, {"KV.CFG", "/S"}).status, 0);
    EXPECT_TRUE(file_exists(dir / "My BBS/USERS.BAK")) << lines[0];
}

// Each spelling of help and version must succeed in an empty directory, where no configuration
// could be read, and must write to standard output only.
TEST(KvCheck, HelpVersionAndUsage)
{
    ScratchDir dir;
    for (const char *option : {"--help", "-h", "/?", "--version", "-V"}) {
        SCOPED_TRACE(option);
        KvResult r = run_kvcheck(dir.path, {option});
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.error_stream, "");
        EXPECT_NE(r.output_stream.find("kvcheck"), std::string::npos);
    }
    // One file name where two are needed: status 64, the usual code for a wrong command line,
    // which differs from every result of a check.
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
    // Windows has no root, and says how it reads the names.
    const char *windows_build = getenv("KVCHECK_EXE");
    bool windows = windows_build && *windows_build;
    std::string checked_as = running_as_root() && !windows ? "Checked as root: the board directory and the "
                                                             "configuration's are root's, so kv started as root "
                                                             "stays root.\n"
                                                           : "";
    EXPECT_TRUE(same_bytes(checked_as + "Configuration KV.CFG, as kv reads it:\n" +
                           (windows ? "  (its file names are in the ANSI code page)\n" : "") +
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

// A property test: no expected table is written down. The prediction made before the run is
// compared with the difference between the backup and the new users file after it, so kvcheck's
// reading of the rules and kv's are held against each other.
TEST(KvCheck, DryRunListsWhatSecurityLevelsThenChange)
{
    // On generated boards and configurations: the table of the dry run
    // before kv /S is the table of --changes USERS.BAK USERS.DAT after it.
    std::mt19937 random(1987);
    // Both ends are included, so pick(0, 10) covers the eleven entries of the level table below.
    // The fixed seed makes a failing board number lead to the same board on the next run.
    auto pick = [&](int low, int high) { return std::uniform_int_distribution<int>(low, high)(random); };
    // Chosen to fall on both sides of the kept levels: 0, 98 beside 99, one far above, a negative
    // one, and ordinary ones between that the protected bounds may or may not cover.
    const int levels[] = {0, 5, 15, 20, 30, 45, 60, 98, 99, 150, -3};
    int changed_boards = 0;
    for (int board = 0; board < 250; board++) {
        SCOPED_TRACE("board " + std::to_string(board));
        // From no users to 200, with counts that may be -1 or -2, so that an empty file and odd
        // counts are met as well as ordinary ones.
        std::vector<TestUser> users;
        for (int i = pick(0, 200); i > 0; i--)
            users.push_back(TestUser{"USER " + std::to_string(i), "X", "01-01-87", levels[pick(0, 10)], pick(-2, 60),
                                     pick(-1, 60), 0, 0});
        // Some bounds lie outside 0 to 255, such as -1 and 256, and the top-uploader count may be
        // 0 or negative. One time in three the top-uploader level is 0. Warnings on these boards
        // are expected and do not matter; both programs must only read the lines alike.
        std::vector<std::string> lines = {"USERS.DAT", "USERS.LST", std::to_string(pick(-1, 12)) + " " + std::to_string(pick(80, 256)),
                                          std::to_string(pick(-1, 99)) + ", " + std::to_string(pick(-1, 99)),
                                          std::to_string(pick(-1, 12)) + " " + std::to_string(pick(0, 2) ? pick(1, 120) : 0) +
                                              " TOPTEN.TXT"};
        // Up to six brackets in no order, with thresholds from -20.0 to 20.0 in steps of a tenth:
        // pick gives -137, and -13.700000 is written. One line in ten has a threshold and no
        // level, so passing over such a line is compared too.
        for (int b = pick(0, 6); b > 0; b--)
            lines.push_back(pick(0, 9) ? std::to_string(pick(-200, 200) / 10.0) + " " + std::to_string(pick(1, 120))
                                       : std::to_string(pick(-5, 5)));
        ScratchDir dir;
        // About half the boards get 20 bytes after the last record, which are no whole record. The
        // run must carry them over, or the comparison below reports a difference in length.
        board_with(dir, lines, make_users_file(users) + std::string(size_t(pick(0, 1)) * 20, 'z'));
        KvResult before = run_kvcheck(dir.path, {"--dry-run"});
        // Only a foreseen stop ends the test. Statuses 2 and 3 are ordinary for lines drawn at
        // random.
        ASSERT_NE(before.status, 1) << before.error_stream;
        KvResult run = run_kv(dir.path, {"/S"});
        ASSERT_EQ(run.status, 0) << run.error_stream;
        // The backup holds the users as they were and USERS.DAT as /S left them. The configuration
        // is named with -c so that the table can give the rule for each change, as the dry run
        // did.
        KvResult after = run_kvcheck(dir.path, {"--changes", "USERS.BAK", "USERS.DAT", "-c", "KV.CFG"});
        ASSERT_NE(after.status, 1) << after.error_stream;
        ASSERT_TRUE(same_bytes(change_table(before.output_stream), change_table(after.output_stream)));
        // No mention of a difference means that the lengths are equal and that nothing but levels
        // has changed, in any record and in the tail.
        EXPECT_EQ(after.error_stream.find("differ"), std::string::npos) << after.error_stream;
        // Counts the boards whose table lists a change. Without this a test in which every table
        // said "none" would pass and prove nothing.
        changed_boards += change_table(before.output_stream).find("  none\n") == std::string::npos;
    }
    EXPECT_GT(changed_boards, 100); // most boards have something to change
}

// Two files that no run of /S could have made from one another: a name differs and the second is
// longer. The change of level must still be listed, with the other differences as warnings beside
// it.
TEST(KvCheck, ChangesSayWhatElseDiffers)
{
    ScratchDir dir;
    board_with(dir, sound_lines(), make_users_file(THREE_USERS));
    std::vector<TestUser> renamed = THREE_USERS;
    // Index 1 is record 2 and index 2 is record 3, since records are counted from 1 in the output.
    // The two edits are in different records, so the table row and the warning can be told apart.
    renamed[1].name = "BEN RENAMED";
    renamed[2].level = 40;
    // Three records of 152 bytes are 456, and "tail" makes 460, the two lengths expected below.
    write_file(dir / "NEW.DAT", make_users_file(renamed) + "tail");
    KvResult r = run_kvcheck(dir.path, {"--changes", "USERS.DAT", "NEW.DAT"});
    EXPECT_EQ(r.status, 2);
    EXPECT_NE(r.output_stream.find("        3  CORA DEMO                20     40"), std::string::npos) << r.output_stream;
    EXPECT_NE(r.error_stream.find("the files differ in length: USERS.DAT has 456 bytes, NEW.DAT 460"), std::string::npos);
    // With bytes counted from 0, record 2 starts at 152, so byte 156 is within its name, where the
    // renaming begins to show. The level changed in record 3 is not what this warning is about.
    EXPECT_NE(r.error_stream.find("the files differ in more than levels, first at byte 156 (record 2)"), std::string::npos)
        << r.error_stream;
}

namespace {


// Holds an fcntl lock on a file, as a board node that takes locks does.
struct HeldLock {
    // An empty path fails to open and leaves fd at -1, so a caller can write the object
    // unconditionally and pass "" when nothing is to be locked. The lock lasts as long as the
    // object, which must therefore live through the runs it is meant to affect.
    explicit HeldLock(const std::string &path) : fd(open(path.c_str(), O_RDONLY))
    {
        // All zero at first: a start and length of 0 cover the whole file however long it is, and
        // locks of this kind require l_pid to be 0.
        struct flock lock = {};
        // A read lock, as the file is opened for reading only and a write lock would need a
        // descriptor open for writing. It still conflicts with another program's write lock.
        lock.l_type = F_RDLCK;
        lock.l_whence = SEEK_SET;
        // The lock belongs to the open file and not to the process, so closing some other
        // descriptor of the same file in this process does not drop it. The call does not wait: a
        // lock that cannot be had leaves held false.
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
        NEW_USERS_FILE_NAME_IS_A_DIRECTORY, USERS_FILE_OPEN, USERS_FILE_OF_ROOT, USERS_FILE_OF_ROOT_WRITABLE,
        USERS_FILE_OWN_LINK, USERS_FILE_LINK_OF_ANOTHER, BOARD_GROUP_WRITABLE, ROOT_STAYS_ROOT, USERS_FILE_IN_PUB,
        BACKUP_OPEN, SNAPSHOT_IS_A_DIRECTORY, SNAPSHOT_IS_A_LINK, SNAPSHOT_IS_A_FIFO, SNAPSHOT_HELD,
        JOURNAL_IS_A_DIRECTORY, LOCK_IS_A_DIRECTORY, LIST_TEMPORARY_IS_A_DIRECTORY, RUN_LOCK_HELD, USERS_FILE_READ_ONLY,
        TRAILER_SPELLED_AS_THE_TOP_FILE, FAULTS
    };
    // A Windows build runs under Wine as root, where Unix permissions,
    // owners, links and FIFOs keep nothing out: the faults made of them are
    // not boards it can meet, nor are the red team's.
    bool windows = getenv("KVCHECK_EXE") && *getenv("KVCHECK_EXE");
    std::vector<int> unix_faults = {USERS_FILE_UNREADABLE, BOARD_NOT_WRITABLE, TRAILER_UNREADABLE, USERS_FILE_OF_ROOT,
                                    USERS_FILE_OF_ROOT_WRITABLE, USERS_FILE_OWN_LINK, USERS_FILE_LINK_OF_ANOTHER,
                                    BOARD_GROUP_WRITABLE, ROOT_STAYS_ROOT, USERS_FILE_IN_PUB, SNAPSHOT_IS_A_LINK,
                                    SNAPSHOT_IS_A_FIFO, RUN_LOCK_HELD, USERS_FILE_READ_ONLY};
    std::vector<int> faults;
    for (int fault = SOUND; fault < FAULTS; fault++)
        if (!windows || std::find(unix_faults.begin(), unix_faults.end(), fault) == unix_faults.end())
            faults.push_back(fault);
    int count = int(faults.size());
    // Boards a red team broke: a users file that is a link in a board
    // directory its group can write; root, staying root, with the users
    // file missing in a group-writable pub; root in a group-writable board.
    const std::pair<int, int> RED_TEAM[] = {{USERS_FILE_OWN_LINK, BOARD_GROUP_WRITABLE},
                                            {USERS_FILE_IN_PUB, ROOT_STAYS_ROOT},
                                            {BOARD_GROUP_WRITABLE, ROOT_STAYS_ROOT},
                                            {USERS_FILE_OWN_LINK, ROOT_STAYS_ROOT}};
    const int PAIRS = windows ? 0 : int(sizeof RED_TEAM / sizeof RED_TEAM[0]);
    std::mt19937 random(21);
    std::map<int, int> stops_seen;
    std::set<int> red_team_stops;
    for (int board = 0; board < 160; board++) {
        bool red_team = board >= count && board < count + PAIRS;
        int first = red_team ? RED_TEAM[board - count].first : board < count ? faults[board] : faults[random() % count];
        int second = red_team ? RED_TEAM[board - count].second
                     : board < count || random() % 3 ? SOUND : faults[random() % count];
        auto has = [&](int fault) { return first == fault || second == fault; };
        SCOPED_TRACE("board " + std::to_string(board) + ", faults " + std::to_string(first) + " and " +
                     std::to_string(second));
        ScratchDir dir;
        std::string users = has(OWN_BACKUP) ? "USERS.BAK" : has(USERS_FILE_IN_PUB) ? "pub/USERS.DAT" : "USERS.DAT";
        if (has(USERS_FILE_IN_PUB))
            mkdir((dir / "pub").c_str(), 02775);
        std::vector<std::string> lines = {users, "USERS.LST", "10 90", "25", "5 60 TOPTEN.TXT TRAILER.TXT", "-2 20",
                                          has(COMMA_IN_BRACKET) ? "1,30" : "1 30"};
        if (has(COMMAS_ON_LINE_5))
            lines[4] = "5, 60, TOPTEN.TXT, TRAILER.TXT";
        if (has(LETTER_O_ON_LINE_5))
            lines[4] = "1O 60 TOPTEN.TXT";
        if (has(TRAILER_IS_THE_TOP_FILE))
            lines[4] = "5 60 TOPTEN.TXT ./TOPTEN.TXT";
        // Through a directory and back: the same name once resolved.
        if (has(TRAILER_SPELLED_AS_THE_TOP_FILE) && !has(LETTER_O_ON_LINE_5) && !has(COMMAS_ON_LINE_5)) {
            lines[4] = "5 60 TOPTEN.TXT pub/../TOPTEN.TXT";
            mkdir((dir / "pub").c_str(), has(USERS_FILE_IN_PUB) ? 02775 : 0755);
        }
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
        bool users_link = has(USERS_FILE_OWN_LINK) || has(USERS_FILE_LINK_OF_ANOTHER);
        if (has(USERS_FILE_IS_A_DIRECTORY))
            mkdir(users_path.c_str(), 0755);
        else if (users_link && !has(NO_USERS_FILE) && !has(USERS_FILE_IN_PUB))
            write_file(dir / "USERS.REAL", make_users_file(THREE_USERS));
        else if (!has(NO_USERS_FILE) && !has(USERS_FILE_IN_PUB))
            write_file(users_path, make_users_file(THREE_USERS));
        if (users_link && !has(USERS_FILE_IS_A_DIRECTORY) && !has(USERS_FILE_IN_PUB)) {
            ASSERT_EQ(symlink("USERS.REAL", users_path.c_str()), 0);
        }
        // The names /S keeps beside the backup, and a report's temporary,
        // taken by something kv did not leave there.
        std::string snapshot = dir / "USERS.BAK.kv-snapshot";
        if (has(SNAPSHOT_IS_A_DIRECTORY))
            mkdir(snapshot.c_str(), 0755);
        if (has(SNAPSHOT_IS_A_LINK)) {
            ASSERT_EQ(symlink("USERS.DAT", snapshot.c_str()), 0);
        }
        if (has(SNAPSHOT_IS_A_FIFO))
            mkfifo(snapshot.c_str(), 0644);
        if (has(SNAPSHOT_HELD))
            write_file(snapshot, "left");
        if (has(JOURNAL_IS_A_DIRECTORY))
            mkdir((dir / "USERS.BAK.kv-journal").c_str(), 0755);
        if (has(LOCK_IS_A_DIRECTORY))
            mkdir((dir / "USERS.BAK.kv-lock").c_str(), 0755);
        if (has(LIST_TEMPORARY_IS_A_DIRECTORY))
            mkdir((dir / "USERS.LST.kvtest.kv-part").c_str(), 0755);
        // Another /S run under way: its run lock held.
        std::string run_lock = dir / "USERS.BAK.kv-lock";
        if (has(RUN_LOCK_HELD) && !has(LOCK_IS_A_DIRECTORY))
            write_file(run_lock, "");
        if (has(BACKUP_OPEN) && users != "USERS.BAK" && !has(BACKUP_LOCKED) && !has(BACKUP_IS_A_DIRECTORY))
            write_file(dir / "USERS.BAK", "old");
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
        // Another account's link: nobody's, neither kv's user nor root.
        if (has(USERS_FILE_LINK_OF_ANOTHER) && !has(USERS_FILE_IS_A_DIRECTORY) && !has(USERS_FILE_IN_PUB)) {
            ASSERT_EQ(lchown(users_path.c_str(), 65534, 65534), 0);
        }
        // Root stays root where the board directory is root's own, and so
        // is its configuration.
        if (!has(ROOT_STAYS_ROOT)) {
            ASSERT_EQ(chown(dir.path.c_str(), owner.uid, owner.gid), 0);
        } else if (!has(NO_CONFIG)) {
            ASSERT_EQ(chown((dir / "KV.CFG").c_str(), 0, 0), 0);
        }
        if (has(BOARD_GROUP_WRITABLE))
            chmod(dir.path.c_str(), 02775);
        if (has(USERS_FILE_IN_PUB)) {
            ASSERT_EQ(chown((dir / "pub").c_str(), 0, owner.gid), 0);
            ASSERT_EQ(chmod((dir / "pub").c_str(), 02775), 0);
        }
        if (has(USERS_FILE_OF_ROOT_WRITABLE))
            chmod(users_path.c_str(), 0666);
        if (has(USERS_FILE_UNREADABLE))
            chmod(users_path.c_str(), 0200);
        if (has(USERS_FILE_READ_ONLY) && !has(USERS_FILE_UNREADABLE))
            chmod(users_path.c_str(), 0444);
        if (has(TRAILER_UNREADABLE))
            chmod((dir / "TRAILER.TXT").c_str(), 0200);
        if (has(BOARD_NOT_WRITABLE))
            chmod(dir.path.c_str(), 0555);
        HeldLock users_lock(has(USERS_FILE_LOCKED) ? users_path : "");
        HeldLock backup_lock(has(BACKUP_LOCKED) ? dir / "USERS.BAK" : "");
        HeldLock snapshot_lock(has(SNAPSHOT_HELD) ? snapshot : "");
        HeldLock another_run(has(RUN_LOCK_HELD) ? run_lock : "");
        int backup_reader = has(BACKUP_OPEN) ? open((dir / "USERS.BAK").c_str(), O_RDONLY | O_CLOEXEC) : -1;
        // A board node that keeps the users file open, without a lock.
        int node = has(USERS_FILE_OPEN) ? open(users_path.c_str(), O_RDONLY | O_CLOEXEC) : -1;

        KvResult check = run_kvcheck(dir.path, {"--dry-run"});
        KvResult plain = run_kvcheck(dir.path, {"KV.CFG"});
        KvResult run = run_kv(dir.path, {"KV.CFG", "/T", "/S", "/U"});
        if (node >= 0)
            close(node);
        if (backup_reader >= 0)
            close(backup_reader);
        chmod(dir.path.c_str(), 0755);
        EXPECT_EQ(check.status == 1, run.status == 1) << "kvcheck " << check.status << ":\n"
                                                      << check.error_stream << "kv " << run.status << ":\n"
                                                      << run.error_stream;
        // Without --dry-run kvcheck foresees the same stops.
        EXPECT_EQ(plain.status == 1, run.status == 1) << plain.error_stream;
        if (run.status == 1) {
            EXPECT_EQ(foreseen_message(check.error_stream), last_kv_message(run.error_stream)) << check.error_stream;
            EXPECT_EQ(foreseen_message(plain.error_stream), last_kv_message(run.error_stream)) << plain.error_stream;
            stops_seen[first]++;
            if (red_team)
                red_team_stops.insert(board - count);
        }
        EXPECT_NE(check.status, 64);
    }
    // Every fault that stops kv was met at least once. A node's lock or
    // open of the users file, a locked backup and a users file of root's
    // that kv may write do not stop /S: kvcheck and kv agree on them above.
    for (int fault : {NO_USERS_FILE, USERS_FILE_IS_A_DIRECTORY, USERS_FILE_OTHER_CASE, USERS_FILE_UNREADABLE,
                      BACKUP_IS_A_DIRECTORY, BOARD_NOT_WRITABLE, NO_TRAILER, TRAILER_UNREADABLE, NO_CONFIG, FOUR_LINES,
                      COMMAS_ON_LINE_5, LETTER_O_ON_LINE_5, OWN_BACKUP,
                      NEW_USERS_FILE_NAME_IS_A_DIRECTORY, USERS_FILE_OF_ROOT, USERS_FILE_LINK_OF_ANOTHER,
                      USERS_FILE_IN_PUB, SNAPSHOT_IS_A_DIRECTORY, SNAPSHOT_IS_A_FIFO, JOURNAL_IS_A_DIRECTORY,
                      LOCK_IS_A_DIRECTORY, RUN_LOCK_HELD, USERS_FILE_READ_ONLY}) {
        // Windows folds letter case: users.dat is USERS.DAT there, and no stop.
        bool made = std::find(faults.begin(), faults.end(), fault) != faults.end();
        if (made && !(windows && fault == USERS_FILE_OTHER_CASE)) {
            EXPECT_GT(stops_seen[fault], 0) << "fault " << fault;
        }
    }
    // Each red team's board stops kv, and kvcheck foresaw it above.
    EXPECT_EQ(red_team_stops.size(), size_t(PAIRS));
}

// The room is real and not simulated: the same small disk is first judged by kvcheck and then
// filled by kv, so an error in how kvcheck counts blocks would show up as a disagreement.
TEST(KvCheck, ForeseesAFullDisk)
{
    // A real small disk, nearly full: kv /S would stop writing the new
    // users file, and kvcheck says so first.
    if (!running_as_root())
        GTEST_SKIP() << "needs root to mount a small tmpfs";
    ScratchDir dir;
    std::string disk = dir / "disk";
    mkdir(disk.c_str(), 0755);
    // Not being able to mount is no failure of the code under test, for instance in a container
    // without the right to do so, so the test is skipped.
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
    // Of 256 KiB the filler takes 160, the configuration one 4 KiB page and the users file 15
    // pages, 60 KiB. At most 32 KiB are left where the backup copy needs another 60.
    write_file(disk + "/FILLER", std::string(size_t(160) * 1024, 'f'));
    KvResult check = run_kvcheck(disk, {"--dry-run", "-q"});
    KvResult run = run_kv(disk, {"KV.CFG", "/T", "/S", "/U"});
    // Read before the disk is unmounted, as the contents of a tmpfs are gone after that. The
    // assertions come after the unmount, so that a failing one does not leave the disk mounted.
    std::string users_after = read_file(disk + "/USERS.DAT");
    EXPECT_EQ(system(("umount " + disk).c_str()), 0);
    EXPECT_EQ(check.status, 1);
    EXPECT_EQ(check.output_stream, ""); // -q: the reason alone
    // The message gives two sizes. The copy has 60,800 bytes, but the disk gives out whole pages
    // of 4,096, and 15 of them are 61,440. The number that are free stands after "where " and is
    // left out, since it depends on the system.
    EXPECT_EQ(check.error_stream.find("kvcheck: kv would stop: \"KV: Error writing file USERS.DAT\": /S writes a "
                                      "backup copy of USERS.DAT, 60800 bytes, as USERS.BAK.kv-snapshot: with the 0 "
                                      "bytes the run writes before it on that file system, it needs 61440 bytes there "
                                      "where "),
              0u)
        << check.error_stream;
    EXPECT_EQ(run.status, 1);
    EXPECT_NE(run.error_stream.find("KV: Error writing file USERS.DAT\n"), std::string::npos) << run.error_stream;
    // The stop must come before anything is put in the place of the users file: every byte is as
    // before.
    EXPECT_EQ(users_after, make_users_file(many));
}

namespace {

// A 3,000-user board's users at `level`, 456,000 bytes in all.
std::vector<TestUser> three_thousand_users(int16_t level)
{
    // One level for all, so a test can choose whether many or all users change. Uploads run from 0
    // to 8 against 3 downloads, which spreads the ratios over several brackets.
    std::vector<TestUser> users;
    for (int i = 0; i < 3000; i++)
        users.push_back(TestUser{"USER " + std::to_string(i), "SOMEWHERE FAR AWAY", "01-01-87", level, i % 9, 3, 7, 12});
    return users;
}

// A tmpfs of `kib` KiB mounted on the new directory `disk`, with the sound
// configuration and `users_file` on it; false where none can be mounted.
bool small_disk_board(const std::string &disk, int kib, const std::string &users_file)
{
    // The caller has to unmount the disk again before its scratch directory goes away. When the
    // mount fails nothing is left mounted, only the empty directory.
    mkdir(disk.c_str(), 0755);
    if (system(("mount -t tmpfs -o size=" + std::to_string(kib) + "k,mode=755 kvtest " + disk + " 2>/dev/null")
                   .c_str()) != 0)
        return false;
    std::string config;
    for (const std::string &line : sound_lines())
        config += line + "\r\n";
    write_file(disk + "/KV.CFG", config);
    write_file(disk + "/USERS.DAT", users_file);
    return true;
}

} // namespace

// Tells two results of a full disk apart: a backup copy that does not fit stops kv with status 1
// and leaves the users file alone, while a report that does not fit is left out and kv ends with
// 2.
TEST(KvCheck, ForeseesWhatTheWholeRunWritesOnARealSmallDisk)
{
    // A 3,000-user board on a real small disk: the backup copy, both
    // reports with their temporaries and the journal counted together.
    // kvcheck exits 1 exactly when kv /T /S /U does, with its message, and
    // names each report kv would leave out for want of room.
    if (!running_as_root())
        GTEST_SKIP() << "needs root to mount a small tmpfs";
    // 456,000 bytes, which take 112 pages or 448 KiB on the disk. The sizes in the table are
    // chosen around this number.
    std::string users_file = make_users_file(three_thousand_users(20));
    // The users file, its copy and the configuration take 900 KiB. A disk of 1,000 KiB then has
    // about 100 for a users list of 3,000 rows, which is too little. One of 1,300 would have 400,
    // but last night's list of 240,000 bytes still holds 236 of them while the new one is written.
    // With a filler of 200 KiB on 1,000, about 348 are free for a copy of 448. A disk of 2,000 has
    // room for it all.
    struct Case {
        const char *what;
        int kib;                  // the disk's size
        size_t filler;            // bytes of another file on it
        bool old_list;            // last night's users list is there
        int kv_status;            // what kv ends with
        const char *left_out;     // the report kv leaves out, or ""
    } cases[] = {
        {"room for everything", 2000, 0, false, 0, ""},
        {"room for the copy, not for the users list", 1000, 0, false, 2, "USERS.LST"},
        {"last night's list is replaced, the new one does not fit beside it", 1300, 0, true, 2, "USERS.LST"},
        {"no room for the copy", 1000, size_t(200) * 1024, false, 1, ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        ScratchDir dir;
        std::string disk = dir / "disk";
        if (!small_disk_board(disk, c.kib, users_file))
            GTEST_SKIP() << "cannot mount a tmpfs here";
        if (c.filler)
            write_file(disk + "/FILLER", std::string(c.filler, 'f'));
        // Only its size matters: the old report keeps its blocks until the new one is complete and
        // takes its name, so both have to fit for a time.
        if (c.old_list)
            write_file(disk + "/USERS.LST", std::string(240000, 'l'));
        KvResult check = run_kvcheck(disk, {"--dry-run", "-q"});
        KvResult run = run_kv(disk, {"KV.CFG", "/T", "/S", "/U"});
        // The file is read and the disk unmounted before anything is asserted, as the contents go
        // with the disk.
        std::string users_after = read_file(disk + "/USERS.DAT");
        EXPECT_EQ(system(("umount " + disk).c_str()), 0);
        EXPECT_EQ(run.status, c.kv_status) << run.error_stream;
        EXPECT_EQ(check.status == 1, run.status == 1) << check.error_stream << run.error_stream;
        if (run.status == 1) {
            EXPECT_EQ(foreseen_message(check.error_stream), last_kv_message(run.error_stream)) << check.error_stream;
            // The reason has to say how much room there is, not just that it is short.
            EXPECT_NE(check.error_stream.find("are free"), std::string::npos) << check.error_stream;
            EXPECT_EQ(users_after, users_file);
        }
        std::string left_out = std::string("kv would say \"KV: Error writing file ") + c.left_out + "\"";
        // An empty name means that no report is left out, and then the message must not appear for
        // any file. Otherwise both programs have to name the same report.
        if (*c.left_out) {
            EXPECT_NE(run.error_stream.find(std::string("KV: Error writing file ") + c.left_out), std::string::npos)
                << run.error_stream;
            EXPECT_NE(check.error_stream.find(left_out), std::string::npos) << check.error_stream;
        } else {
            EXPECT_EQ(check.error_stream.find("kv would say \"KV: Error writing file"), std::string::npos)
                << check.error_stream;
        }
    }
}

TEST(KvCheck, ForeseesAJournalThatNoLongerFits)
{
    // A first night, every level changing: the backup copy and both
    // reports fit, and what is left is short of the journal. kv stops
    // with "Error writing file USERS.DAT" before any level is written;
    // kvcheck says so first. The room is set from the reports a run on a
    // larger disk wrote, and the disk's own free count.
    if (!running_as_root())
        GTEST_SKIP() << "needs root to mount a small tmpfs";
    std::string users_file = make_users_file(three_thousand_users(50));
    auto pages = [](int64_t bytes) { return (bytes + 4095) / 4096 * 4096; };
    int64_t reports = 0;
    KvResult check, run;
    std::string users_after;
    for (bool measuring : {true, false}) {
        ScratchDir dir;
        std::string disk = dir / "disk";
        if (!small_disk_board(disk, 4000, users_file))
            GTEST_SKIP() << "cannot mount a tmpfs here";
        if (measuring) {
            EXPECT_EQ(run_kv(disk, {"KV.CFG", "/T", "/S", "/U"}).status, 0);
            reports = pages(int64_t(read_file(disk + "/TOPTEN.TXT").size())) +
                      pages(int64_t(read_file(disk + "/USERS.LST").size()));
        } else {
            struct statvfs fs;
            ASSERT_EQ(statvfs(disk.c_str(), &fs), 0);
            int64_t free_bytes = int64_t(fs.f_bavail) * int64_t(fs.f_frsize);
            // Two pages beyond the copy and the reports; the journal of
            // 3,000 changes needs six.
            int64_t filler = free_bytes - (pages(int64_t(users_file.size())) + reports + int64_t(2) * 4096);
            write_file(disk + "/FILLER", std::string(size_t(filler), 'f'));
            check = run_kvcheck(disk, {"--dry-run", "-q"});
            run = run_kv(disk, {"KV.CFG", "/T", "/S", "/U"});
            users_after = read_file(disk + "/USERS.DAT");
        }
        EXPECT_EQ(system(("umount " + disk).c_str()), 0);
    }
    EXPECT_EQ(run.status, 1) << run.error_stream;
    EXPECT_EQ(last_kv_message(run.error_stream), "KV: Error writing file USERS.DAT");
    EXPECT_EQ(users_after, users_file);
    EXPECT_EQ(check.status, 1) << check.error_stream;
    EXPECT_EQ(foreseen_message(check.error_stream), "KV: Error writing file USERS.DAT") << check.error_stream;
    EXPECT_NE(check.error_stream.find("the journal, 36056 bytes, as USERS.BAK.kv-journal"), std::string::npos)
        << check.error_stream;
}

TEST(KvCheck, ListsWhatStoppedRunsLeftInOnePlace)
{
    // The users file's leftovers beside its backup and a report's
    // temporary, each with what the next run does with it; and the next
    // run does just that.
    ScratchDir dir;
    board_with(dir, sound_lines(), make_users_file(THREE_USERS));
    write_file(dir / "USERS.BAK.kv-journal", "torn");
    write_file(dir / "USERS.BAK.kv-snapshot", make_users_file(THREE_USERS));
    write_file(dir / "USERS.LST.kvtest.kv-part", "half a list");
    chmod((dir / "USERS.BAK.kv-journal").c_str(), 0600);
    KvResult check = run_kvcheck(dir.path, {"-q"});
    EXPECT_EQ(check.status, 2);
    for (const char *line :
         {"kvcheck: warning: USERS.BAK.kv-journal is left from a run of kv that was stopped (4 bytes): a commit that "
          "stopped: it is no whole journal: the next /S removes it without redoing it\n",
          "kvcheck: warning: USERS.BAK.kv-snapshot is left from a run of kv that was stopped (456 bytes): a backup copy "
          "of a run that stopped: no journal to redo goes with it: the next /S removes it\n",
          "kvcheck: warning: USERS.LST.kvtest.kv-part is left from a run of kv that was stopped (11 bytes): the next run "
          "removes it\n"})
        EXPECT_NE(check.error_stream.find(line), std::string::npos) << check.error_stream;
    EXPECT_EQ(run_kv(dir.path, {"KV.CFG", "/S", "/U"}).status, 0);
    for (const char *gone : {"USERS.BAK.kv-journal", "USERS.LST.kvtest.kv-part"})
        EXPECT_FALSE(file_exists(dir / gone)) << gone;
    EXPECT_EQ(run_kvcheck(dir.path, {"-q"}).error_stream.find("is left from a run"), std::string::npos);
}

TEST(KvCheck, ALeftoverJournalsFateIsWhatTheNextRunDoes)
{
    // A journal a stopped commit left, whole or spoiled in each way the
    // recovery tells apart: kvcheck's word on it is what the next /S then
    // does (it stops on a missing trailer right after its recovery, so
    // that the backup shows whether the copy took its name).
    const uint16_t NEW_LEVEL = 77;
    std::string users = make_users_file(THREE_USERS);
    std::string redone = users;
    redone[119] = char(NEW_LEVEL & 0xFF);
    redone[120] = char(NEW_LEVEL >> 8);
    int16_t old_level = int16_t(uint8_t(users[119]) | (uint8_t(users[120]) << 8));
    struct Case {
        const char *what;
        const char *fate;
        bool redone;
    };
    const Case cases[] = {
        {"a whole journal", "the next /S writes the levels it lists, and the backup copy", true},
        {"a torn journal", "it is no whole journal: the next /S removes it", false},
        {"another users file", "it was written for another users file: the next /S removes it", false},
        {"a backup copy gone", "the backup copy it was written with is gone: the next /S removes it", false},
        {"a journal others may write", "it is not kv's own file, or others may write it: the next /S removes it",
         false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        ScratchDir dir;
        std::vector<std::string> lines = sound_lines();
        lines[4] = "5 60 TOPTEN.TXT TRAILER.TXT";
        board_with(dir, lines, users);
        write_file(dir / "TRAILER.TXT", "A note\r\n");
        write_file(dir / "USERS.BAK", "old");
        write_file(dir / "USERS.BAK.kv-snapshot", users);
        chmod((dir / "USERS.BAK.kv-snapshot").c_str(), 0600);
        struct stat users_st, copy_st;
        ASSERT_EQ(stat((dir / "USERS.DAT").c_str(), &users_st), 0);
        ASSERT_EQ(stat((dir / "USERS.BAK.kv-snapshot").c_str(), &copy_st), 0);
        bool other_file = std::string(c.what) == "another users file";
        ChangeListHeader header{CHANGES_REDO_JOURNAL, FileIdentity{users_st.st_dev, users_st.st_ino + other_file},
                                FileIdentity{copy_st.st_dev, copy_st.st_ino}, 0, 0};
        std::vector<unsigned char> bytes;
        encode_change_list(header, with_name_checks({{0, old_level, int16_t(NEW_LEVEL), 0}}, users), bytes);
        if (std::string(c.what) == "a torn journal")
            bytes.resize(bytes.size() - 3);
        write_file(dir / "USERS.BAK.kv-journal", std::string(bytes.begin(), bytes.end()));
        chmod((dir / "USERS.BAK.kv-journal").c_str(), std::string(c.what) == "a journal others may write" ? 0662 : 0600);
        if (std::string(c.what) == "a backup copy gone")
            unlink((dir / "USERS.BAK.kv-snapshot").c_str());
        KvResult check = run_kvcheck(dir.path, {"-q"});
        EXPECT_NE(check.error_stream.find(std::string("USERS.BAK.kv-journal is left from a run of kv that was "
                                                      "stopped (") ),
                  std::string::npos)
            << check.error_stream;
        EXPECT_NE(check.error_stream.find(c.fate), std::string::npos) << check.error_stream;
        unlink((dir / "TRAILER.TXT").c_str());
        KvResult run = run_kv(dir.path, {"KV.CFG", "/T", "/S"});
        EXPECT_EQ(run.status, 1) << run.error_stream;
        EXPECT_TRUE(same_bytes(c.redone ? redone : users, read_file(dir / "USERS.DAT")));
        EXPECT_TRUE(same_bytes(c.redone ? users : "old", read_file(dir / "USERS.BAK")));
        EXPECT_FALSE(file_exists(dir / "USERS.BAK.kv-journal"));
    }
}

// The two reasons are tried with both reports, four rows in all. Since kv goes on without the
// report, kvcheck must give this as a warning with status 2 and not as a stop.
TEST(KvCheck, ForeseesAReportKvWouldNotWrite)
{
    // A report whose name is a link of a third user's, or a file the board's
    // owner may not write: kv, as that owner, says it cannot create it and
    // goes on (status 2); kvcheck says so first, with the same message.
    ScratchUser owner("r"), other("o");
    // Two accounts are needed besides root: the board's owner, whom kv becomes, and a third one
    // who owns the link.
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
        // The file the link leads to, which exists and belongs to the board's owner. The refusal
        // therefore has to come from the link's own ownership.
        write_file(dir / "ELSEWHERE", "");
        if (c.read_only)
            write_file(dir / c.report, "last night's report\r\n");
        else
            ASSERT_EQ(symlink("ELSEWHERE", (dir / c.report).c_str()), 0);
        for (const std::string &name : files_in(dir.path))
            ASSERT_EQ(lchown((dir / name).c_str(), owner.uid, owner.gid), 0);
        // Done after the loop that gives every file to the owner. In the read-only rows the file
        // stays the owner's but allows no writing; in the others the link itself, not its target,
        // goes to the third account.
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
        // kv's own status agrees with kvcheck's: the users file was dealt with and only a report
        // is missing.
        EXPECT_EQ(run.status, 2);
        EXPECT_NE(run.error_stream.find(c.message), std::string::npos) << run.error_stream;
    }
}

TEST(KvCheck, NamesAsATerminalShowsThem)
{
    // A CP437 letter in the terminal's characters under a UTF-8 locale, as
    // the stored byte otherwise; a control character as '?'.
    ScratchDir dir;
    // A name that holds both troublesome kinds of byte: 0x80, which is a C with a cedilla in
    // CP437, and an escape sequence that would clear the screen. With 9 downloads and level 20 the
    // user is certain to be listed, as a top uploader.
    std::vector<TestUser> users = {{"FRAN\x80OIS \x1b[2J", "X", "01-01-87", 20, 0, 9, 0, 0}};
    board_with(dir, sound_lines(), make_users_file(users));
    struct Case {
        const char *locale;
        std::string row;
    };
    // The name comes to 13 characters, so 7 spaces fill the column. Characters are counted and not
    // bytes: the converted letter takes two bytes in UTF-8, and the columns after it still have to
    // line up.
    std::string columns = std::string(7, ' ') + "     20     60"; // the name filled to 20 characters
    // Unconverted, the bytes 0x80 to 0x9F would be C1 controls to a
    // terminal of an 8-bit character set.
    for (const Case &c : {Case{"LC_ALL=C.UTF-8", "        1  FRAN\xc3\x87OIS ?[2J" + columns},
                          Case{"LC_ALL=C", "        1  FRAN?OIS ?[2J" + columns}}) {
        SCOPED_TRACE(c.locale);
        // LANG and LC_CTYPE are emptied so that nothing from the tester's own environment has a
        // say and LC_ALL alone decides.
        KvResult r = run_kvcheck(dir.path, {"--dry-run"}, {"LANG=", "LC_CTYPE=", c.locale});
        EXPECT_NE(r.output_stream.find(c.row), std::string::npos) << r.output_stream;
    }
}

TEST(KvCheck, TextFromTheFilesReachesNoTerminalRaw)
{
    // Names and lines of KV.CFG in the settings, the warnings and kv's
    // quoted message: no escape sequence, no CR that would let a warning
    // overwrite itself, no C1 control byte where nothing converts it.
    ScratchDir dir;
    std::vector<std::string> lines = sound_lines();
    lines[1] = "\x1b[2J\x07.LST";
    lines[6] = "1 3O\r\x9b" "2J 9";
    board_with(dir, lines, make_users_file(THREE_USERS));
    for (const char *locale : {"LC_ALL=C", "LC_ALL=C.UTF-8"}) {
        SCOPED_TRACE(locale);
        KvResult r = run_kvcheck(dir.path, {"--dry-run"}, {"LANG=", "LC_CTYPE=", locale});
        EXPECT_EQ(r.status, 3) << r.error_stream;
        std::string all = r.output_stream + r.error_stream;
        EXPECT_EQ(all.find_first_of("\x1b\x07\r"), std::string::npos) << all;
        EXPECT_NE(r.output_stream.find("  users list         ?[2J?.LST\n"), std::string::npos) << r.output_stream;
        // A lone 0x9B is no UTF-8 sequence: '?' in every locale.
        EXPECT_NE(r.error_stream.find("KV.CFG line 7: \"1 3O??2J 9\""), std::string::npos) << r.error_stream;
    }
    unlink((dir / "USERS.DAT").c_str());
    KvResult r = run_kvcheck(dir.path, {"--dry-run"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.error_stream.find_first_of("\x1b\x07\r"), std::string::npos) << r.error_stream;
}

// Three boards for three results a check can have, so that the failed write is seen to go before
// each of them. The rows send either standard output or standard error to /dev/full, where every
// write fails for want of room.
TEST(KvCheck, AFailedWriteOfItsOutputIsStatus74)
{
    // Output that could not be written is a check nobody read: status 74,
    // never 0, 1 or 2, whatever the check found.
    ScratchDir sound, warned, stopped;
    board_with(sound, sound_lines(), make_users_file(THREE_USERS));
    std::vector<std::string> lines = sound_lines();
    lines[2] = "1O 90";
    board_with(warned, lines, make_users_file(THREE_USERS));
    board_with(stopped, sound_lines(), make_users_file(THREE_USERS));
    unlink((stopped / "USERS.DAT").c_str());
    struct Case {
        // A reference, as the rows use the three boards above more than once. The boards are
        // declared first and outlive the table.
        const ScratchDir &dir;
        std::string arguments;
        std::string redirections;
        std::string says;          // on standard error, when it can be written
    };
    const std::string full = "kvcheck: can't write its output: No space left on device\n";
    for (const Case &c : std::vector<Case>{{sound, "KV.CFG", ">/dev/full", full},
                                           {sound, "--dry-run KV.CFG", ">/dev/full", full},
                                           {sound, "--help", ">/dev/full", full},
                                           {stopped, "--dry-run", ">/dev/full", full},
                                           {warned, "-q KV.CFG", "2>/dev/full", ""},
                                           {stopped, "-q --dry-run", "2>/dev/full", ""},
                                           {sound, "--no-such-option", "2>/dev/full", ""}}) {
        SCOPED_TRACE(c.arguments + " " + c.redirections);
        // The shell takes redirections from left to right, so the row's own one at the end
        // replaces the file given before it for the same stream. The other stream still goes to
        // its file and can be read afterwards.
        std::string command = "cd '" + c.dir.path + "' && '" + KVCHECK_BINARY + "' " + c.arguments + " >'" +
                              (c.dir / "out") + "' 2>'" + (c.dir / "err") + "' " + c.redirections;
        int status = system(command.c_str());
        ASSERT_TRUE(WIFEXITED(status));
        EXPECT_EQ(WEXITSTATUS(status), 74);
        // Rows that fill standard error itself have no place left where the reason could be
        // written, so the status is all there is to check.
        if (!c.says.empty()) {
            EXPECT_NE(read_file(c.dir / "err").find(c.says), std::string::npos) << read_file(c.dir / "err");
        }
        unlink((c.dir / "out").c_str());
        unlink((c.dir / "err").c_str());
    }
    if (!have_strace())
        GTEST_SKIP() << "strace cannot inject faults here";
    // Every write failing with EIO, as on a broken terminal line.
    std::string command = "cd '" + warned.path + "' && strace -f -o /dev/null -e trace=write -e inject=write:error=EIO '" +
                          KVCHECK_BINARY + "' KV.CFG >/dev/null 2>&1";
    int status = system(command.c_str());
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 74);
}

// Seven directories of 90 letters each, with their slashes, add 637 characters to the path. Text
// built in a buffer of ordinary size would be cut, and with it the closing bracket and the line's
// end.
TEST(KvCheck, LongMessagesGoOutWhole)
{
    // A board deep in the file system: the reason names the whole
    // directory, however long, and ends its line.
    ScratchDir top;
    std::string deep = top.path;
    for (int i = 0; i < 7; i++) {
        // Each directory has a letter of its own, so a path that was cut or repeated can be seen
        // in the failure text. Every name stays below the usual limit of 255, and only the whole
        // is long.
        deep += "/" + std::string(90, char('a' + i));
        ASSERT_EQ(mkdir(deep.c_str(), 0755), 0);
    }
    // Written without the helper, which would also create the USERS.DAT that has to be missing
    // here.
    write_file(deep + "/KV.CFG", "USERS.DAT\r\nUSERS.LST\r\n10 90\r\n25\r\n5 60 TOPTEN.TXT\r\n");
    KvResult r = run_kvcheck(deep, {"--dry-run"});
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(same_bytes("kvcheck: kv would stop: \"KV: Can't access file USERS.DAT\": there is no USERS.DAT (names "
                           "resolve in " + deep + ")\n",
                           r.error_stream));
}

// The board itself is root's, and only the users file lies in a directory that everyone can write.
// It is tried first by a full path in the configuration and then through a link.
TEST(KvCheck, RootRefusesFilesOthersCanSwap)
{
    // kv that stays root refuses a file in a directory another user can
    // write; kvcheck, as root in a directory of root's, says so first.
    if (!running_as_root())
        GTEST_SKIP() << "needs root";
    ScratchDir dir, shared;
    // The mode of /tmp: everyone may create files, and the sticky bit keeps others from removing
    // them. That bit is not enough for kv to accept the directory.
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
    // The complete output: kv stops at the first file it opens there and writes nothing else.
    EXPECT_EQ(run.error_stream, refusal + "\n");
    // The name is a link of root's, in root's own directory, to a file in
    // the shared one: kv looks at where the link leads too.
    lines[0] = "USERS.DAT";
    board_with(dir, lines, "");
    // The helper has just written an empty USERS.DAT, and a link cannot be made while its name is
    // taken.
    unlink((dir / "USERS.DAT").c_str());
    ASSERT_EQ(symlink((shared / "USERS.DAT").c_str(), (dir / "USERS.DAT").c_str()), 0);
    // With and without /S, because a run that only reads the users file must refuse it as well.
    for (const std::vector<std::string> &switches :
         std::vector<std::vector<std::string>>{{"KV.CFG", "/T", "/S", "/U"}, {"KV.CFG", "/T", "/U"}}) {
        SCOPED_TRACE(switches[1] + (switches.size() > 3 ? " /S" : ""));
        r = run_kvcheck(dir.path, {"--dry-run"});
        run = run_kv(dir.path, switches);
        EXPECT_EQ(run.status, 1);
        EXPECT_EQ(run.error_stream, refusal + "\n");
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.error_stream.find("kvcheck: kv would stop: \"" + refusal + "\": "), 0u) << r.error_stream;
    }
}

// The same board is checked twice and only its owner changes in between, so the first line of the
// output is the only thing at issue.
TEST(KvCheck, SaysWhomItChecksAs)
{
    // Started as root, kvcheck says which account it looked as: the board
    // directory's owner, or root in a board of root's.
    ScratchUser owner("w");
    if (!owner.made)
        GTEST_SKIP() << "needs root and useradd";
    ScratchDir dir;
    board_with(dir, sound_lines(), make_users_file(THREE_USERS));
    // The test runs as root here, so the board it has just made is root's and kvcheck stays root.
    KvResult r = run_kvcheck(dir.path, {});
    EXPECT_EQ(r.output_stream.find("Checked as root: "), 0u) << r.output_stream;
    for (const std::string &name : files_in(dir.path))
        ASSERT_EQ(chown((dir / name).c_str(), owner.uid, owner.gid), 0);
    ASSERT_EQ(chown(dir.path.c_str(), owner.uid, owner.gid), 0);
    r = run_kvcheck(dir.path, {});
    EXPECT_EQ(r.output_stream.find("Checked as " + owner.name +
                                   ", the owner of the board directory, whom kv started as root becomes.\n"),
              0u)
        << r.output_stream;
}

// Whole messages for mistakes whose cause is not on the line kv complains about. In the first two
// rows the fault moves every later line by one place, so the message has to spell out which line
// was taken for what.
TEST(KvCheck, MessagesThatMisledAsTried)
{
    // Each mistake as a sysop made it, and what kvcheck now says of it.
    struct Case {
        const char *what;
        std::vector<std::string> lines;
        int status;
        std::vector<std::string> says;
    };
    std::vector<Case> cases = {
        {"an extra data line after line 2",
         {"USERS.DAT", "USERS.LST", "USERS.OLD", "10 90", "25, 45", "5 60 TOPTEN.TXT", "-2 20", "1 30"}, 1,
         {"\"KV: Configuration file doesn't have enough data lines\": line 3 \"USERS.OLD\" looks like one data line "
          "too many: kv reads line 1 as data line 1 (the users file), line 2 as data line 2 (the users list), line 3 "
          "as data line 3 (the protected bounds), line 4 as data line 4 (further protected levels), line 5 as data "
          "line 5 (the top uploaders); so KV.CFG line 5 \"25, 45\" is data line 5"}},
        {"an empty data line 4", {"USERS.DAT", "USERS.LST", "10 90", "", "5 60 TOPTEN.TXT", "-2 20", "1 30"}, 1,
         {"line 5 \"5 60 TOPTEN.TXT\" reads like data line 5, but kv takes it for data line 4: kv skips empty lines "
          "and ; comments, so a data line left empty keeps no place (a line of spaces keeps it); kv reads line 1 as "
          "data line 1 (the users file), line 2 as data line 2 (the users list), line 3 as data line 3 (the "
          "protected bounds), line 5 as data line 4 (further protected levels), line 6 as data line 5 (the top "
          "uploaders); so KV.CFG line 6 \"-2 20\" is data line 5"}},
        {"a line of spaces keeps the place", {"USERS.DAT", "USERS.LST", "10 90", " ", "5 60 TOPTEN.TXT", "-2 20"}, 0,
         {}},
        {"a letter O in a negative threshold", {"USERS.DAT", "USERS.LST", "10 90", "25", "5 60 TOPTEN.TXT", "-1O 15"},
         3,
         {"KV.CFG line 6: \"-1O 15\": a bracket line needs a threshold and a level: kv passes over it (\"-1O\": a "
          "letter O for a zero?)"}},
        {"protected bounds with letters O", {"USERS.DAT", "USERS.LST", "1O 9O", "25", "5 60 TOPTEN.TXT", "-2 20"}, 3,
         {"KV.CFG line 3: \"1O 9O\": \"1O\" is not a plain integer: kv reads 1 (a letter O for a zero?)",
          "KV.CFG line 3: \"1O 9O\": kv protects levels 0 to 1 and none at the top: it reads no high bound"}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        ScratchDir dir;
        board_with(dir, c.lines, make_users_file(THREE_USERS));
        KvResult r = run_kvcheck(dir.path, {"-q"});
        EXPECT_EQ(r.status, c.status) << r.error_stream;
        for (const std::string &text : c.says)
            EXPECT_NE(r.error_stream.find(text), std::string::npos) << r.error_stream;
        // The row with nothing to complain about is run for real as well, so that kv confirms what
        // kvcheck's silence says.
        if (c.status == 0) {
            EXPECT_EQ(run_kv(dir.path, {"KV.CFG", "/T", "/S", "/U"}).status, 0);
        }
    }
    // The protected bound that kv never reads gets no warning of its own.
    ScratchDir dir;
    board_with(dir, {"USERS.DAT", "USERS.LST", "1O 9O", "25", "5 60 TOPTEN.TXT"}, make_users_file(THREE_USERS));
    // "9O" is never reached, so a separate complaint about it would send the sysop to the wrong
    // place. The search includes the quotation marks, as the whole line "1O 9O" is rightly quoted.
    EXPECT_EQ(run_kvcheck(dir.path, {"-q"}).error_stream.find("\"9O\""), std::string::npos);
}

// The first of the two files is good and the second is not, so the message must name the second.
// Status 1 here means that there was nothing to compare, in a run that foresees nothing about kv.
TEST(KvCheck, ChangesSayWhichFileCannotBeRead)
{
    ScratchDir dir;
    write_file(dir / "USERS.BAK", make_users_file(THREE_USERS));
    mkdir((dir / "FOLDER").c_str(), 0755);
    for (const std::vector<std::string> &c : std::vector<std::vector<std::string>>{
             {"MISSING", "kvcheck: can't read MISSING: there is no MISSING\n"},
             {"FOLDER", "kvcheck: can't read FOLDER: FOLDER is a directory\n"}}) {
        SCOPED_TRACE(c[0]);
        KvResult r = run_kvcheck(dir.path, {"--changes", "USERS.BAK", c[0]});
        EXPECT_EQ(r.status, 1);
        EXPECT_TRUE(same_bytes(c[1], r.error_stream));
    }
}

// Two boards whose settings are sound and whose surroundings are not: one is run from the wrong
// directory, the other cannot be written. In each case the message has to point at the
// surroundings.
TEST(KvCheck, SaysWhereNamesResolveAndWhatCannotBeWritten)
{
    // The configuration given by a path from elsewhere: its names resolve
    // in the current directory, and kvcheck points at the board's.
    ScratchDir dir;
    mkdir((dir / "board").c_str(), 0755);
    board_with(dir, sound_lines(), "");
    // The helper writes both files into one directory, so the configuration is moved into the
    // board's and the USERS.DAT it leaves behind is removed. Were that one kept, kv would find a
    // users file where it should find none.
    rename((dir / "KV.CFG").c_str(), (dir / "board/KV.CFG").c_str());
    unlink((dir / "USERS.DAT").c_str());
    write_file(dir / "board/USERS.DAT", make_users_file(THREE_USERS));
    KvResult r = run_kvcheck(dir.path, {"-q", "board/KV.CFG"});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.error_stream.find("\"KV: Can't access file USERS.DAT\": there is no USERS.DAT; there is "
                                  "board/USERS.DAT beside the configuration, but names resolve in the current "
                                  "directory, not the configuration's: run kv in board, or write absolute names"),
              std::string::npos)
        << r.error_stream;
    // kv resolves the name the same way and stops too, so the advice is about kv and not only
    // about the check.
    EXPECT_EQ(run_kv(dir.path, {"board/KV.CFG", "/T"}).status, 1);

    // A board on a file system mounted read-only, as a service's
    // protected system is: kvcheck says so, and names the unit's setting.
    if (!running_as_root())
        GTEST_SKIP() << "needs root to mount a small tmpfs";
    std::string disk = dir / "disk";
    mkdir(disk.c_str(), 0755);
    if (system(("mount -t tmpfs -o size=256k,mode=755 kvtestro " + disk + " 2>/dev/null").c_str()) != 0)
        GTEST_SKIP() << "cannot mount a tmpfs here";
    for (const char *name : {"KV.CFG", "USERS.DAT", "TRAILER.TXT"})
        write_file(disk + "/" + name, read_file(std::string(KV_SOURCE_DIR) + "/example/" + name));
    // Only now that the files are on the disk can it be made read-only. The result is kept and
    // asserted after the unmount, since an assertion that failed here would leave the test with
    // the disk still mounted.
    bool read_only = system(("mount -o remount,ro " + disk).c_str()) == 0;
    KvResult check = run_kvcheck(disk, {"-q", "--dry-run"});
    KvResult run = run_kv(disk, {"KV.CFG", "/T", "/S", "/U"});
    EXPECT_EQ(system(("umount " + disk).c_str()), 0);
    ASSERT_TRUE(read_only);
    EXPECT_EQ(check.status, 1);
    EXPECT_NE(check.error_stream.find("; its file system is mounted read-only (under the systemd unit kv may write "
                                      "only in the board directory: add another directory with systemctl edit, "
                                      "ReadWritePaths=)"),
              std::string::npos)
        << check.error_stream;
    EXPECT_EQ(run.status, 1);
    // The reason is kvcheck's own, but the message it quotes has to be the one kv really ended
    // with on that disk.
    EXPECT_EQ(foreseen_message(check.error_stream), last_kv_message(run.error_stream));
}

// The same faulty line is judged in three ways. Before a run it means that users could be moved by
// mistake and gives 3, with or without the list of changes; after a run there is nothing left to
// prevent and it is an ordinary warning.
TEST(KvCheck, StatusThreeWithOrWithoutDryRunNeverWithChanges)
{
    // A letter O in a bound: /S would move users the sysop does not mean
    // to. --changes looks at a run already made, so its warnings stay 2.
    ScratchDir dir;
    std::vector<std::string> lines = sound_lines();
    lines[2] = "1O 90";
    board_with(dir, lines, make_users_file(THREE_USERS));
    // The same users as in USERS.DAT, so the comparison finds no difference and the 2 can come
    // only from the warning about the configuration.
    write_file(dir / "OLD.DAT", make_users_file(THREE_USERS));
    EXPECT_EQ(run_kvcheck(dir.path, {}).status, 3);
    EXPECT_EQ(run_kvcheck(dir.path, {"--dry-run"}).status, 3);
    KvResult changes = run_kvcheck(dir.path, {"--changes", "OLD.DAT", "USERS.DAT", "-c", "KV.CFG"});
    EXPECT_EQ(changes.status, 2) << changes.error_stream;
    EXPECT_NE(changes.error_stream.find("\"1O\" is not a plain integer"), std::string::npos);
    // A stop still goes first: 1 over 3.
    unlink((dir / "USERS.DAT").c_str());
    // The faulty bound is still in the configuration, so both results apply and the test shows
    // which of them decides the status.
    EXPECT_EQ(run_kvcheck(dir.path, {"--dry-run"}).status, 1);
}
