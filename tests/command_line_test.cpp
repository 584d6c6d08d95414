// End-to-end runs of kv: the command line, the usage text, configuration
// errors, the /S file sequence and the progress lines.
#include "support.h"

#include "main/cli.h"
#include "platform/platform.h"
#include "run/run.h"

#include <sys/stat.h>
#include <unistd.h>

namespace {

// Runs kv in scratch directories and compares its exit status, its error stream byte for byte and
// the files it leaves behind. Most tests walk a table of cases and name the current one with
// SCOPED_TRACE, so that a failure shows which row broke. Three tests skip the program and call
// parse_command_line, file_is_same_entry and make_backup_name directly. The text below is compared
// exactly too, down to its line of eight blanks.
const char *USAGE = "\nKV - Version 1.0 - April 18, 1987 - A Corvane BBS Utility\n\n"
                    " Usage: KV [configfile] /T /S /U\n\n"
                    "        /T  Calculate top uploaders\n"
                    "        /S  Calculate new security levels\n"
                    "        /U  Generate users list\n"
                    "        \n"
                    "  Note configfile defaults to KV.CFG if none is specified\n";

std::vector<std::string> file_names(const ScratchDir &dir)
{
    std::vector<std::string> names;
    for (const char *name : {"KV.CFG", "USERS.DAT", "USERS.BAK", "USERS.LST", "TOPTEN.TXT"})
        if (file_exists(dir / name))
            names.push_back(name);
    return names;
}

} // namespace

TEST(CommandLine, UsageAndUnknownOptions)
{
    struct Case {
        std::vector<std::string> args;
        std::string error_stream;
    };
    // Without a switch kv shows the usage, even when a name is given: "-T" is no switch, and
    // OTHER.CFG does not exist, so the usage must come before the configuration is opened. An
    // unknown switch is echoed whole, and one between two valid switches still stops the run.
    std::vector<Case> cases = {
        {{}, USAGE},
        {{"KV.CFG"}, USAGE},
        {{"-T", "OTHER.CFG"}, USAGE},
        {{"/X"}, "KV: unknown option /X"},
        {{"/?"}, "KV: unknown option /?"},
        {{"/"}, "KV: unknown option /"},
        {{"/T", "/Xyz", "/U"}, "KV: unknown option /Xyz"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.args.empty() ? "no arguments" : c.args[0]);
        ScratchDir dir;
        // A complete board is in place, so only the command line can be the reason for status 1.
        write_file(dir / "KV.CFG", board_config("USERS.DAT", 5, 0));
        write_file(dir / "USERS.DAT", make_users_file(TWO_USERS));
        KvResult r = run_kv(dir.path, c.args);
        EXPECT_EQ(r.status, 1);
        EXPECT_TRUE(same_bytes(c.error_stream, r.error_stream));
        EXPECT_EQ(r.output_stream, "");
        // The two files written above and no others: not even the valid /T beside /Xyz may have
        // produced a report.
        EXPECT_EQ(file_names(dir), (std::vector<std::string>{"KV.CFG", "USERS.DAT"}));
    }
}

TEST(CommandLine, SwitchesAndConfigurationName)
{
    struct Case {
        std::vector<std::string> args;
        std::string progress;
        std::vector<std::string> files;
    };
    const std::string scan = "Scanning users file...\n";
    const std::string done = "KV ran for 0 seconds.\n";
    std::vector<std::string> board = {"KV.CFG", "USERS.DAT"};
    // Only the first letter after the slash counts, in either case: /TSU acts as /T alone and
    // leaves neither a backup nor a users list. The order of the switches does not matter, since
    // /U /T still scans first, and a repeated /T changes nothing. /S with /U makes one combined
    // progress line instead of two.
    std::vector<Case> cases = {
        {{"/T"}, scan, {"KV.CFG", "USERS.DAT", "TOPTEN.TXT"}},
        {{"/tally"}, scan, {"KV.CFG", "USERS.DAT", "TOPTEN.TXT"}},
        {{"/TSU"}, scan, {"KV.CFG", "USERS.DAT", "TOPTEN.TXT"}},
        {{"/u"}, "Generating users list...\n", {"KV.CFG", "USERS.DAT", "USERS.LST"}},
        {{"/S"}, "Updating users file...\n", {"KV.CFG", "USERS.DAT", "USERS.BAK"}},
        {{"/s", "/U"}, "Updating users file and generating users list...\n",
         {"KV.CFG", "USERS.DAT", "USERS.BAK", "USERS.LST"}},
        {{"/U", "/T"}, scan + "Generating users list...\n", {"KV.CFG", "USERS.DAT", "USERS.LST", "TOPTEN.TXT"}},
        {{"/T", "/S"}, scan + "Updating users file...\n", {"KV.CFG", "USERS.DAT", "USERS.BAK", "TOPTEN.TXT"}},
        {{"/T", "/S", "/U", "/T"}, scan + "Updating users file and generating users list...\n",
         {"KV.CFG", "USERS.DAT", "USERS.BAK", "USERS.LST", "TOPTEN.TXT"}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.args[0]);
        ScratchDir dir;
        write_file(dir / "KV.CFG", board_config("USERS.DAT", 5, 0));
        write_file(dir / "USERS.DAT", make_users_file(TWO_USERS));
        KvResult r = run_kv(dir.path, c.args);
        EXPECT_EQ(r.status, 0);
        EXPECT_TRUE(same_bytes(c.progress + done, r.error_stream));
        EXPECT_EQ(file_names(dir), c.files);
    }
    // The first non-switch argument names the configuration file; later ones are passed over.
    ScratchDir dir;
    // There is no KV.CFG in this directory. If "-T" were taken for a switch, or the later KV.CFG
    // replaced it, the run would fail to open its configuration.
    write_file(dir / "-T", board_config("USERS.DAT", 5, 0));
    write_file(dir / "USERS.DAT", make_users_file(TWO_USERS));
    KvResult r = run_kv(dir.path, {"/U", "-T", "KV.CFG"});
    EXPECT_EQ(r.status, 0);
    EXPECT_TRUE(file_exists(dir / "USERS.LST"));
}

TEST(CommandLine, SlashArgumentsThatAreFileNames)
{
    // Where "/" separates directories, an argument with a further "/" is
    // a file name; every switch keeps its meaning.
    struct Case {
        std::vector<std::string> args;
        RunOptions options;
        std::string config;
    };
    // A second slash makes the difference: "/srv/KV.CFG" is a name, "/tally" a switch. In the
    // third case the first name is kept and "/other/KV.CFG" passed over. Cases without a name
    // expect the default KV.CFG.
    std::vector<Case> cases = {
        {{"/srv/bbs/KV.CFG", "/T", "/S", "/U"}, {1, 1, 1}, "/srv/bbs/KV.CFG"},
        {{"/tmp/bbs/KV.CFG", "/S"}, {0, 1, 0}, "/tmp/bbs/KV.CFG"},
        {{"/S", "/srv/KV.CFG", "/other/KV.CFG"}, {0, 1, 0}, "/srv/KV.CFG"},
        {{"/T"}, {1, 0, 0}, "KV.CFG"},
        {{"/tally"}, {1, 0, 0}, "KV.CFG"},
        {{"/TSU"}, {1, 0, 0}, "KV.CFG"},
        {{"/u", "BOARD.CFG"}, {0, 0, 1}, "BOARD.CFG"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.args[0]);
        std::vector<char *> argv;
        // A changeable copy, because argv needs char pointers and the case is const. It has to
        // outlive the checks below, as config may point into one of these words.
        std::vector<std::string> words = c.args;
        for (std::string &word : words)
            argv.push_back(word.data());
        // Left without values, so parse_command_line itself has to store the zeros of switches
        // that were not given.
        RunOptions options;
        const char *config = nullptr;
        parse_command_line(int(argv.size()), argv.data(), options, config);
        EXPECT_EQ(options.top_uploaders, c.options.top_uploaders);
        EXPECT_EQ(options.security_levels, c.options.security_levels);
        EXPECT_EQ(options.users_list, c.options.users_list);
        EXPECT_EQ(std::string(config), c.config);
    }
}

TEST(CommandLine, AbsoluteConfigurationPathFromAnyDirectory)
{
    // KV_EXE marks a run against the Windows program, where these absolute paths would be read as
    // switches.
    if (getenv("KV_EXE") && *getenv("KV_EXE"))
        GTEST_SKIP() << "on Windows a leading / is a switch";
    ScratchDir board, elsewhere;
    std::string users = make_users_file(TWO_USERS);
    // The slash operator binds tighter than the plus, so each of the three file names becomes a
    // full path into board; the configuration lines that follow a name are carried along in its
    // string.
    write_file(board / "KV.CFG", dos(board / "USERS.DAT\n" + board / "USERS.LST\n10 90\n-1\n5 0 " + board / "TOPTEN.TXT\n"));
    write_file(board / "USERS.DAT", users);
    KvResult r = run_kv(elsewhere.path, {board / "KV.CFG", "/T", "/S", "/U"});
    EXPECT_EQ(r.status, 0) << r.error_stream;
    EXPECT_TRUE(same_bytes(users, read_file(board / "USERS.BAK")));
    EXPECT_TRUE(file_exists(board / "TOPTEN.TXT"));
    EXPECT_TRUE(file_exists(board / "USERS.LST"));
    // kv was started here, so a name resolved against the current directory instead of taken as
    // absolute would leave a file behind.
    EXPECT_EQ(files_in(elsewhere.path), std::vector<std::string>{});
}

TEST(CommandLine, ConfigurationErrors)
{
    // One directory serves three runs, each getting one step further: no configuration, then one
    // that is too short, then a good one without its users file.
    ScratchDir dir;
    KvResult r = run_kv(dir.path, {"/T"});
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(same_bytes("KV: can't open KV.CFG\n", r.error_stream));

    // Four lines, where the configuration in the test above has five. KV.CFG still does not exist,
    // so the message about missing lines also shows that the named file was read.
    write_file(dir / "BOARD.CFG", "USERS.DAT\r\nUSERS.LST\r\n1 2\r\n3\r\n");
    r = run_kv(dir.path, {"BOARD.CFG", "/S"});
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(same_bytes("KV: Configuration file doesn't have enough data lines\n", r.error_stream));

    write_file(dir / "KV.CFG", board_config("USERS.DAT", 5, 0));
    r = run_kv(dir.path, {"/U"});
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(same_bytes("KV: Can't find file USERS.DAT\n", r.error_stream));
}

TEST(CommandLine, SecurityLevelsReplaceTheUsersFile)
{
    ScratchDir dir;
    std::string users = make_users_file(TWO_USERS);
    write_file(dir / "KV.CFG", board_config("USERS.DAT", 5, 0));
    write_file(dir / "USERS.DAT", users);
    // Differs from the users file, so the comparison below fails if an old backup is left in
    // place.
    write_file(dir / "USERS.BAK", "an old backup");
    KvResult r = run_kv(dir.path, {"/S"});
    EXPECT_EQ(r.status, 0);
    EXPECT_TRUE(same_bytes(users, read_file(dir / "USERS.BAK"))); // old backup gone, users file renamed
    EXPECT_TRUE(same_bytes(users, read_file(dir / "USERS.DAT"))); // no bracket: levels stay
}

TEST(CommandLine, BackupNamesThatAreTheUsersFileItself)
{
    // By its spelling, or as another name of the same file on disk.
    for (const char *name : {"USERS.BAK", "USERS.DAT"}) {
        SCOPED_TRACE(name);
        ScratchDir dir;
        std::string users = make_users_file(TWO_USERS);
        write_file(dir / "KV.CFG", board_config(name, 5, 0));
        write_file(dir / "USERS.BAK", users);
        // With USERS.BAK configured, the backup name has the same spelling. With USERS.DAT it
        // differs, but the link leads to the same file, so comparing names alone would not be
        // enough.
        ASSERT_EQ(symlink("USERS.BAK", (dir / "USERS.DAT").c_str()), 0);
        KvResult r = run_kv(dir.path, {"/S"});
        EXPECT_EQ(r.status, 1);
        EXPECT_TRUE(same_bytes("KV: " + std::string(name) + " can't be its own backup\n", r.error_stream));
        // The refusal must come before anything is renamed or written, because both names lead to
        // the only copy of the users.
        EXPECT_TRUE(same_bytes(users, read_file(dir / "USERS.BAK")));
    }
}

TEST(CommandLine, SameEntryIsOneFileInOneDirectoryUnderOneName)
{
    // The users file USERS.DAT, with a second name beside it, a second
    // name of the same spelling in another directory, and a link to it.
    ScratchDir dir;
    write_file(dir / "USERS.DAT", "x");
    ASSERT_EQ(mkdir((dir / "OTHER").c_str(), 0700), 0);
    // Hard links share one file on disk, so a test of file identity alone would call these names
    // the same. The expected answer is false, because the directory entry is another one.
    ASSERT_EQ(link((dir / "USERS.DAT").c_str(), (dir / "SECOND.DAT").c_str()), 0);
    ASSERT_EQ(link((dir / "USERS.DAT").c_str(), (dir / "OTHER/USERS.DAT").c_str()), 0);
    ASSERT_EQ(symlink("USERS.DAT", (dir / "LINK.DAT").c_str()), 0);
    write_file(dir / "COPY.DAT", "x");
    struct Case {
        const char *other;
        bool same;
    } cases[] = {
        {"USERS.DAT", true},
        {"./USERS.DAT", true},
        {"SECOND.DAT", false},         // the same file under another name
        {"OTHER/USERS.DAT", false},    // the same name in another directory
        {"LINK.DAT", false},           // a link is an entry of its own
        {"COPY.DAT", false},
        {"MISSING.DAT", false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.other);
        // Absolute paths are built from the scratch directory, so "./USERS.DAT" checks that two
        // spellings of one entry still match.
        EXPECT_EQ(file_is_same_entry((dir / "USERS.DAT").c_str(), (dir / c.other).c_str()), c.same);
    }
    // Through the link, the name leads to the users file's own entry.
    EXPECT_TRUE(file_is_same_entry((dir / "LINK.DAT").c_str(), (dir / "USERS.DAT").c_str()));
}

TEST(CommandLine, LongFileNamesAreKeptWhole)
{
    ScratchDir dir;
    // The full name has 54 characters. If kv cut it, it would miss the users file or give the
    // backup another name.
    std::string stem(50, 'u');
    std::string users = make_users_file(TWO_USERS);
    write_file(dir / "KV.CFG", board_config(stem + ".DAT", 5, 0));
    write_file(dir / (stem + ".DAT"), users);
    KvResult r = run_kv(dir.path, {"/S"});
    EXPECT_EQ(r.status, 0);
    EXPECT_TRUE(same_bytes(users, read_file(dir / (stem + ".BAK"))));
    EXPECT_TRUE(file_exists(dir / (stem + ".DAT")));
}

TEST(BackupName, ReplacesTheExtensionOfTheFileItself)
{
    // Only a dot in the last part of the path starts an extension: "C:\\BBS.DIR\\USERS" and
    // "/srv/bbs.d/USERS" get .BAK appended, while "OLD.USR.DAT" loses just its last piece. A
    // trailing dot is replaced, not doubled, and an empty name gives ".BAK". The new extension is
    // in capitals even after a lower-case name.
    std::vector<std::pair<std::string, std::string>> cases = {
        {"USERS.DAT", "USERS.BAK"},
        {"USERS", "USERS.BAK"},
        {"USERS.", "USERS.BAK"},
        {"OLD.USR.DAT", "OLD.USR.BAK"},
        {".DAT", ".BAK"},
        {"C:\\BBS.DIR\\USERS", "C:\\BBS.DIR\\USERS.BAK"},
        {"C:\\BBS\\USERS.DAT", "C:\\BBS\\USERS.BAK"},
        {"A:USERS", "A:USERS.BAK"},
        {"users.dat", "users.BAK"},
        {"", ".BAK"},
        {"/srv/bbs.d/USERS", "/srv/bbs.d/USERS.BAK"},
        {"data/users.dat", "data/users.BAK"},
        {std::string(60, 'x') + ".DAT", std::string(60, 'x') + ".BAK"},
    };
    for (const auto &c : cases)
        EXPECT_EQ(make_backup_name(c.first), c.second) << c.first;
}
