// Messages that name the right user, directory and account, in kv, kvundo
// and kvcheck alike; advice that fits the fault; and the bytes of names as
// a terminal may safely show them.
#include "support.h"

#include <climits>
#include <cstdlib>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

const char *const WHY_ROOT = "runs kv, kvundo and kvcheck as root in directories of scratch users";

enum Program { KV, KVUNDO, KVCHECK };
const char *const PROGRAM_NAMES[] = {"kv", "kvundo", "kvcheck"};

KvResult run_program(Program program, const std::string &dir, const std::vector<std::string> &args,
                     const std::vector<std::string> &environment = {})
{
    switch (program) {
    case KV: {
        std::vector<std::string> with_switch = args;
        with_switch.push_back("/U");
        return run_kv(dir, with_switch, 545736600, {}, environment);
    }
    case KVUNDO:
        return run_kvundo(dir, args, {}, environment);
    case KVCHECK:
        break;
    }
    return run_kvcheck(dir, args, environment);
}

std::string real_path(const std::string &path)
{
    char resolved[PATH_MAX];
    return realpath(path.c_str(), resolved) ? std::string(resolved) : path;
}

// A user number that the user database has no account for.
unsigned unknown_uid()
{
    unsigned uid = 4242;
    while (getpwuid(uid))
        uid++;
    return uid;
}

// A board directory owned by `uid`, with its configuration and users file.
struct OwnedBoard {
    ScratchDir dir;
    explicit OwnedBoard(unsigned uid, unsigned gid = 0)
    {
        write_file(dir / "KV.CFG", board_config("USERS.DAT", 5, 0, "", "-2 15\r\n1 30\r\n"));
        write_file(dir / "USERS.DAT", make_users_file(THREE_USERS));
        for (const std::string &name : {dir / "KV.CFG", dir / "USERS.DAT", dir.path})
            EXPECT_EQ(lchown(name.c_str(), uid, gid), 0) << name;
    }
};

bool holds(const std::string &text, const std::string &part)
{
    return text.find(part) != std::string::npos;
}

} // namespace

TEST(Messages, TheOwnerMessagesNameTheRightUserAndDirectories)
{
    // Each program, started as root, names the user it could not become,
    // and both owners when two directories disagree.
    REQUIRE_ROOT_AND_POSIX(WHY_ROOT);
    ScratchUser board_account("b"), stranger("x");
    ASSERT_TRUE(board_account.made && stranger.made);
    unsigned nobody = unknown_uid();
    OwnedBoard orphan(nobody), board(board_account.uid, board_account.gid);
    ScratchDir strangers;
    ASSERT_EQ(chown(strangers.path.c_str(), stranger.uid, stranger.gid), 0);
    std::string not_in_database =
        "KV: The board directory's owner, user " + std::to_string(nobody) + ", is not in the user database";
    std::string owners_differ = "KV: The configuration file's directory " + real_path(board.dir.path) +
                                " belongs to " + board_account.name + ", the current directory " +
                                real_path(strangers.path) + " to " + stranger.name;
    struct Case {
        const char *what;
        std::string run_in;
        std::string config;       // "" for the default KV.CFG
        std::string message;
    };
    std::vector<Case> cases = {
        {"a directory of a removed account", orphan.dir.path, "", not_in_database},
        {"... with the configuration named from /", "/", orphan.dir / "KV.CFG", not_in_database},
        {"two owners", strangers.path, board.dir / "KV.CFG", owners_differ},
    };
    for (const Case &c : cases)
        for (Program program : {KV, KVUNDO, KVCHECK}) {
            SCOPED_TRACE(std::string(c.what) + ", " + PROGRAM_NAMES[program]);
            std::vector<std::string> args;
            if (!c.config.empty())
                args.push_back(c.config);
            KvResult r = run_program(program, c.run_in, args);
            EXPECT_EQ(r.status, 1);
            if (program == KVCHECK)
                EXPECT_TRUE(holds(r.error_stream, "kvcheck: kv would stop: \"" + c.message + "\"")) << r.error_stream;
            else
                EXPECT_EQ(r.error_stream, c.message + "\n");
        }
    EXPECT_EQ(files_in(strangers.path), std::vector<std::string>{});
}

TEST(Messages, KvcheckSaysWhomItChecksAsEvenWhenQuiet)
{
    // A configuration only root may read, in the board account's
    // directory: kvcheck started by root checks as the account and says
    // so with -q too; the reason names the account. In a board of root's,
    // the caller's own, -q prints no such line.
    REQUIRE_ROOT_AND_POSIX(WHY_ROOT);
    ScratchUser board_account("b");
    ASSERT_TRUE(board_account.made);
    OwnedBoard board(board_account.uid, board_account.gid), roots(0);
    ASSERT_EQ(chown((board.dir / "KV.CFG").c_str(), 0, 0), 0);
    ASSERT_EQ(chmod((board.dir / "KV.CFG").c_str(), 0600), 0);
    std::string checked_as = "Checked as " + board_account.name + ", the owner of the board directory, whom kv started "
                                                                  "as root becomes.\n";
    struct Case {
        const char *what;
        std::string dir;
        std::vector<std::string> args;
        bool stops;                // status 1: kv would stop
        std::string output;        // standard output, whole
        std::string reason;        // in the error stream, or ""
    };
    std::vector<Case> cases = {
        {"the board account's, quiet", board.dir.path, {"-q"}, true, checked_as,
         "kv, running as " + board_account.name + ", cannot read KV.CFG (Permission denied), which belongs to root"},
        {"the board account's, dry run, quiet", board.dir.path, {"-q", "--dry-run"}, true, checked_as, "cannot read KV.CFG"},
        {"root's board, quiet", roots.dir.path, {"-q"}, false, "", ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        KvResult r = run_kvcheck(c.dir, c.args);
        EXPECT_EQ(r.status == 1, c.stops) << r.error_stream;
        EXPECT_EQ(r.output_stream, c.output);
        EXPECT_TRUE(holds(r.error_stream, c.reason)) << r.error_stream;
    }
}

TEST(Messages, KvcheckChangesAsRootReadsAsTheBoardsAccount)
{
    // kvcheck --changes DIR/USERS.BAK DIR/USERS.DAT, started by root in
    // another directory: DIR's owner decides, as the configuration's
    // directory does for kv; where root stays root and refuses, it says why.
    REQUIRE_ROOT_AND_POSIX(WHY_ROOT);
    ScratchUser board_account("b");
    ASSERT_TRUE(board_account.made);
    OwnedBoard board(board_account.uid, board_account.gid), open_to_all(0);
    ASSERT_EQ(chmod(board.dir.path.c_str(), 02775), 0);
    ASSERT_EQ(chmod(open_to_all.dir.path.c_str(), 0777), 0);
    ScratchDir elsewhere;
    struct Case {
        const char *what;
        const OwnedBoard &board;
        int status;
        std::string says;          // in the error stream or on standard output
    };
    std::vector<Case> cases = {
        {"a 2775 board of the account's", board, 0, "Checked as " + board_account.name},
        {"a board of root's that everybody can write", open_to_all, 1,
         "kvcheck --changes, started as root, reads the files as the owner of the directory that holds NEW"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        write_file(c.board.dir / "USERS.BAK", make_users_file(THREE_USERS));
        KvResult r = run_kvcheck(elsewhere.path, {"--changes", c.board.dir / "USERS.BAK", c.board.dir / "USERS.DAT"});
        EXPECT_EQ(r.status, c.status) << r.error_stream;
        EXPECT_TRUE(holds(r.output_stream + r.error_stream, c.says)) << r.output_stream << r.error_stream;
    }
}

TEST(Messages, AnOverLongLineGetsItsOwnAdvice)
{
    // Line 3 of 81 characters moves a correct line 4 ("25, 45") to data
    // line 5: the advice is the long line's, not a comma's. A real comma
    // in line 5 keeps its advice.
    struct Case {
        const char *what;
        std::string line3, line5;
        std::string advice;
        std::string not_said;
    };
    std::vector<Case> cases = {
        {"line 3 of 81 characters", "10 90" + std::string(73, ' ') + "5 7", "5 60 TOPTEN.TXT",
         "line 3 is longer than 79 bytes, so kv read its rest as a data line of its own: shorten it to 79 "
         "bytes, its comment included",
         "separate the fields with spaces, not commas"},
        {"a comma in line 5", "10 90", "5,60 TOPTEN.TXT", "separate the fields with spaces, not commas",
         "longer than 79"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        ScratchDir dir;
        write_file(dir / "KV.CFG", dos("USERS.DAT\nUSERS.LST\n" + c.line3 + "\n25, 45\n" + c.line5 + "\n-2 20\n"));
        write_file(dir / "USERS.DAT", make_users_file(THREE_USERS));
        KvResult r = run_kvcheck(dir.path, {"-q"});
        EXPECT_EQ(r.status, 1) << r.error_stream;
        EXPECT_TRUE(holds(r.error_stream, c.advice)) << r.error_stream;
        EXPECT_FALSE(holds(r.error_stream, c.not_said)) << r.error_stream;
    }
}

TEST(Messages, KvundoSaysWhatItsManualQuotes)
{
    // kvundo(1) quotes the configuration reader's message for a board
    // without KV.CFG: kvundo says exactly that.
    std::string page = read_file(std::string(KV_SOURCE_DIR) + "/doc/kvundo.1");
    std::string marker = "own, such as\n.BR \"";
    size_t at = page.find(marker);
    ASSERT_NE(at, std::string::npos);
    at += marker.size();
    std::string quoted = page.substr(at, page.find('"', at) - at);
    ScratchDir dir;
    KvResult r = run_kvundo(dir.path, {});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.error_stream, quoted + "\n");
}

TEST(ShownBytes, NamesInUtf8AndRawC1Bytes)
{
    // A users file name with ł, ś and € in UTF-8, a raw 0x9B (CSI on an
    // 8-bit terminal) and U+009B in UTF-8, as kv, kvundo and kvcheck show
    // it: on a UTF-8 locale the characters pass and both CSIs are '?';
    // elsewhere every byte 0x80 to 0x9F is '?'.
    const std::string name = "\xC5\x82\xC5\x9B\xE2\x82\xAC\x9B\xC2\x9B.DAT";
    struct Case {
        const char *locale;
        std::string shown;
    };
    std::vector<Case> cases = {
        {"LC_ALL=C.UTF-8", "\xC5\x82\xC5\x9B\xE2\x82\xAC??.DAT"},
        {"LC_ALL=C", "\xC5?\xC5?\xE2?\xAC?\xC2?.DAT"},
    };
    ScratchDir dir;
    write_file(dir / "KV.CFG", board_config(name, 5, 0));
    for (const Case &c : cases)
        for (Program program : {KV, KVUNDO, KVCHECK}) {
            SCOPED_TRACE(std::string(c.locale) + ", " + PROGRAM_NAMES[program]);
            std::vector<std::string> args;
            if (program == KVCHECK)
                args.push_back("--dry-run");
            KvResult r = run_program(program, dir.path, args, {"LANG=", "LC_CTYPE=", c.locale});
            EXPECT_EQ(r.status, 1) << r.error_stream;
            EXPECT_TRUE(holds(r.error_stream, c.shown)) << r.error_stream;
        }
}

TEST(Docs, SayWhatTheCodeDoes)
{
    // Each row: a text the file must hold, or must no longer hold.
    struct Case {
        const char *file;
        std::string text;
        bool held;
    };
    std::vector<Case> cases = {
        {"README.md", "--home-dir /srv/bbs --create-home", false}, // no skeleton files in the board
        {"README.md", "runuser -u bbs -- kvcheck --dry-run", true}, // a check as an account without a shell
        {"README.md", "Checked as bbs", true},                     // kvcheck started by root checks as the owner
        {"README.md", "writes the new users file in its place", false},
        {"doc/kv.1", "write a new users file in its place", false},
        {"doc/kv.1", "change the level words of the users file in place", true},
        {"README.md", "naming `PREFIX/bin/kv`", false},
        {"README.md", "the service naming\n`PREFIX/libexec/kv/kv-nightly`", true},
        {"systemd/kv@.service.in", "# No User=: one unit serves every board directory", true},
        {"doc/kv.1", "a process that still holds the group", true},
        {"doc/kv.1", "Three messages have no line end, so the next message continues their line:\n"
                     ".BI \"unknown option \" arg ,\n"
                     ".BI \"Can't create users\\-list file \" name\n"
                     "and\n"
                     ".BI \"Can't create top uploader file \" name .\n",
         true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.file) + ": " + c.text);
        EXPECT_EQ(holds(read_file(std::string(KV_SOURCE_DIR) + "/" + c.file), c.text), c.held);
    }
}
