// The configuration belongs to the board: kv reads it only when no user
// but kv's own (after root's step-down) and root can change it, and
// kvcheck foresees the stop with kv's message. Real accounts, made with
// useradd and removed after.
#include "support.h"

#include <sys/stat.h>
#include <unistd.h>

namespace {

// Builds scratch boards whose KV.CFG varies in owner, group, mode, access list or link, then runs
// the real kvcheck and kv on them. The first test compares both programs' exit codes and error
// text case by case, the second traces kv's opens to see that a refusal comes before its data
// files are touched, and the third plays a whole first run as an ordinary account. Root is needed
// to give files away and to switch accounts. The text below is a complete configuration, so a stop
// comes from who can change the file, not from its contents.
const char *CONFIG = "USERS.DAT\r\nUSERS.LST\r\n10 90\r\n25\r\n5 60 TOPTEN.TXT\r\n-2 20\r\n1 30\r\n";

// True only when the shell ran and the command ended with status 0. The redirection is appended as
// text, so in an && chain it covers just the last command.
bool quietly(const std::string &command)
{
    return system((command + " >/dev/null 2>&1").c_str()) == 0;
}

} // namespace

TEST(ConfigOwner, NoOneElseMayChangeIt)
{
    REQUIRE_ROOT_AND_POSIX("a board of a scratch account, a second account and a shared group");
    ScratchUser owner("f"), other("g");
    ScratchGroup shared("h");
    if (!owner.made || !other.made || !shared.made)
        GTEST_SKIP() << "needs useradd and groupadd";
    // The expected messages name this account as the group member who could write, so it has to
    // join before any case runs.
    shared.add_member(other);
    bool have_acl = quietly("command -v setfacl");
    std::string o = std::to_string(owner.uid), x = std::to_string(other.uid);
    struct Case {
        const char *what;
        std::string setup;        // shell commands run in the board, after KV.CFG is the owner's, 0644
        // Goes into the expected message between "can be changed by" and ", not only by kv's user
        // or root", so it must match kv's wording to the letter.
        std::string who;          // "" when kv reads the file
        bool needs_acl = false;
    };
    // Group write alone decides nothing: 0664 passes in the owner's private group and fails in the
    // shared one. An rw access-list entry also raises the mask, which the mode then shows as its
    // group bits, yet the expected text names the entry and not the file's group. With m::r that
    // entry can only read, so kv goes on. chown -h changes the link itself, which separates a
    // foreign link to the board's file from the board's link to a foreign file.
    std::vector<Case> cases = {
        {"the board's own file", "", ""},
        {"root's file", "chown root:root KV.CFG", ""},
        {"umask 002 in a user private group", "chmod 664 KV.CFG", ""},
        {"another account's file", "chown " + x + " KV.CFG", "its owner, " + other.name},
        {"writable by every user", "chmod 666 KV.CFG", "every user (it is writable by others)"},
        {"group-writable for a shared group", "chgrp " + shared.name + " KV.CFG && chmod 664 KV.CFG",
         "the members of its group " + shared.name + " (" + other.name + " among them)"},
        {"a shared group that may not write", "chgrp " + shared.name + " KV.CFG", ""},
        {"an access-list entry for another user", "setfacl -m u:" + other.name + ":rw KV.CFG",
         other.name + ", by its access list", true},
        {"an access-list entry for a shared group", "setfacl -m g:" + shared.name + ":rw KV.CFG",
         "the members of group " + shared.name + " (" + other.name + " among them), by its access list", true},
        {"an access list whose mask takes writing away", "setfacl -m u:" + other.name + ":rw,m::r KV.CFG", "", true},
        {"a link of another account's", "mv KV.CFG REAL.CFG && ln -s REAL.CFG KV.CFG && chown -h " + x + " KV.CFG",
         "the link KV.CFG's owner, " + other.name},
        {"the board's link to another account's file",
         "mv KV.CFG REAL.CFG && chown " + x + " REAL.CFG && ln -s REAL.CFG KV.CFG && chown -h " + o + " KV.CFG",
         "its owner, " + other.name},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        if (c.needs_acl && !have_acl)
            continue;
        // Each case needs a fresh board, because the setup changes owners and a run with /U leaves
        // files behind when it succeeds.
        ScratchDir dir;
        write_file(dir / "KV.CFG", CONFIG);
        std::string users = make_users_file(THREE_USERS);
        write_file(dir / "USERS.DAT", users);
        // Hands over the directory too, and sets 0644 whatever umask the tests run under. It has
        // to come before the case's own setup, which would otherwise be undone.
        ASSERT_TRUE(quietly("cd '" + dir.path + "' && chown -R " + o + ":" + std::to_string(owner.gid) +
                            " . && chmod 644 KV.CFG"));
        if (!c.setup.empty()) {
            ASSERT_TRUE(quietly("cd '" + dir.path + "' && " + c.setup)) << c.setup;
        }
        // kvcheck goes first, so that it judges the board before kv has changed anything.
        KvResult check = run_kvcheck(dir.path, {"--dry-run"});
        KvResult run = run_kv(dir.path, {"KV.CFG", "/T", "/S", "/U"});
        if (c.who.empty()) {
            EXPECT_EQ(run.status, 0) << run.error_stream;
            EXPECT_EQ(check.status, 0) << check.error_stream;
            continue;
        }
        std::string message = "KV: KV.CFG can be changed by " + c.who + ", not only by kv's user or root";
        EXPECT_EQ(run.status, 1);
        EXPECT_TRUE(same_bytes(message + "\n", run.error_stream));
        EXPECT_EQ(check.status, 1);
        // Position 0 makes this a prefix match: kvcheck may say more after this sentence. Root
        // starts the program, yet the text names the board's account, the one kv steps down to.
        EXPECT_EQ(check.error_stream.find("kvcheck: kv would stop: \"" + message + "\": kv, running as " + owner.name +
                                          ", reads a configuration only when no one but " + owner.name +
                                          " and root can change it"),
                  0u)
            << check.error_stream;
        // Nothing else was opened: no report, no backup.
        EXPECT_TRUE(same_bytes(users, read_file(dir / "USERS.DAT")));
        EXPECT_FALSE(file_exists(dir / "USERS.BAK"));
        EXPECT_FALSE(file_exists(dir / "TOPTEN.TXT"));
    }
}

TEST(ConfigOwner, RefusedBeforeAnyOtherFileIsOpened)
{
    REQUIRE_ROOT_AND_POSIX("a configuration of a scratch account's");
    if (!have_strace())
        GTEST_SKIP() << "needs strace";
    ScratchUser other("k");
    if (!other.made)
        GTEST_SKIP() << "needs useradd";
    ScratchDir dir;
    write_file(dir / "KV.CFG", CONFIG);
    write_file(dir / "USERS.DAT", make_users_file(THREE_USERS));
    // Only KV.CFG changes hands; USERS.DAT and the directory stay with the account running the
    // test.
    ASSERT_EQ(chown((dir / "KV.CFG").c_str(), other.uid, other.gid), 0);
    // strace follows child processes (-f), keeps its own notices quiet (-qq) and logs only open
    // calls, so a file name in the log means an attempt to open that file.
    KvResult run = run_kv(dir.path, {"KV.CFG", "/T", "/U"}, 545736600,
                          {"strace", "-f", "-qq", "-o", dir / "opens", "-e", "trace=open,openat,openat2"});
    EXPECT_EQ(run.status, 1) << run.error_stream;
    std::string opens = read_file(dir / "opens");
    // Shows that the trace caught kv's opens; an empty log would satisfy the checks below as well.
    EXPECT_NE(opens.find("\"KV.CFG\""), std::string::npos) << opens;
    // These are the files CONFIG names. They are searched without quotes, so a name with a path
    // before it is found too.
    for (const char *name : {"USERS.DAT", "USERS.LST", "TOPTEN.TXT"})
        EXPECT_EQ(opens.find(name), std::string::npos) << opens;
}

TEST(ConfigOwner, TheFirstRunWorksWithUmask002)
{
    // A developer whose umask is 002, in a user private group, makes the
    // example board's files anew (as a checkout or an editor does: 0664)
    // and runs kvcheck and kv as the README's first run does.
    REQUIRE_ROOT_AND_POSIX("a scratch account of its own group");
    ScratchUser developer("u");
    if (!developer.made)
        GTEST_SKIP() << "needs useradd";
    ScratchDir home;
    // The script makes the board directory in here as the developer, who must therefore be able to
    // write to it.
    ASSERT_EQ(chown(home.path.c_str(), developer.uid, developer.gid), 0);
    // The clone may lie where no other account can enter (a 0700 home, a
    // mktemp -d): the example and the programs are copied in first.
    ASSERT_EQ(mkdir((home / "example").c_str(), 0755), 0);
    for (const char *name : {"KV.CFG", "TRAILER.TXT", "USERS.DAT"})
        write_file(home / "example/" + name, read_file(std::string(KV_SOURCE_DIR) + "/example/" + name));
    for (const auto &program : {std::make_pair("kvcheck", KVCHECK_BINARY), std::make_pair("kv", KV_SHIPPED_BINARY)}) {
        write_file(home / program.first, read_file(program.second));
        ASSERT_EQ(chmod((home / program.first).c_str(), 0755), 0);
    }
    // A redirected cat creates files with 0666 less the umask, here 0664, where cp would start
    // from the source's mode. The dollar signs are escaped because the script stands in double
    // quotes: the outer shell would otherwise expand f before the inner one sets it.
    std::string script = "umask 002 && mkdir board && for f in KV.CFG TRAILER.TXT USERS.DAT; do cat example/"
                         "\\$f >board/\\$f; done && cd board && ../kvcheck --dry-run KV.CFG >/dev/null && "
                         "../kv KV.CFG /T /S /U && stat -c %a KV.CFG";
    // --init-groups gives the process the developer's own groups in place of root's. The outer
    // shell opens the output file before the switch, still as root.
    std::string command = "cd '" + home.path + "' && setpriv --reuid=" + std::to_string(developer.uid) +
                          " --regid=" + std::to_string(developer.gid) + " --init-groups -- sh -c \"" + script +
                          "\" >'" + (home / "out") + "' 2>&1";
    EXPECT_EQ(system(command.c_str()), 0) << read_file(home / "out");
    // Confirms that the configuration really was group-writable when kv accepted it; with 644 the
    // run would prove nothing about umask 002.
    EXPECT_NE(read_file(home / "out").find("664\n"), std::string::npos) << read_file(home / "out");
    EXPECT_TRUE(file_exists(home / "board/USERS.BAK"));
}
