// Root's kv on a board of a scratch account: which configurations it reads
// (links followed from where each one lies, the owning group's entry of
// an access list), whose board a linked configuration is, and that the
// step-down leaves no group of root's behind.
#include "support.h"

#include <fstream>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>

namespace {

const char *CONFIG = "USERS.DAT\r\nUSERS.LST\r\n10 90\r\n25\r\n5 60 TOPTEN.TXT\r\n-2 20\r\n1 30\r\n";

bool quietly(const std::string &command)
{
    return system((command + " >/dev/null 2>&1").c_str()) == 0;
}

// The four ids (real, effective, saved, file system) of a line of
// /proc/PID/status ("Uid:" or "Gid:"), and its supplementary groups.
std::string status_line(int pid, const std::string &key)
{
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);)
        if (line.compare(0, key.size(), key) == 0) {
            std::istringstream fields(line.substr(key.size()));
            std::string ids, id;
            while (fields >> id)
                ids += (ids.empty() ? "" : " ") + id;
            return ids;
        }
    return "none";
}

} // namespace

TEST(OwnerRule, ConfigurationsRootsKvReads)
{
    REQUIRE_ROOT_AND_POSIX("a board of a scratch account, a second account and a shared group");
    ScratchUser owner("s"), other("t");
    ScratchGroup shared("v");
    if (!owner.made || !other.made || !shared.made)
        GTEST_SKIP() << "needs useradd and groupadd";
    shared.add_member(other);
    bool have_acl = quietly("command -v setfacl");
    std::string o = std::to_string(owner.uid) + ":" + std::to_string(owner.gid), x = std::to_string(other.uid);
    struct Case {
        const char *what;
        std::string setup;       // in the board, after every file is the owner's and KV.CFG is 0644
        std::string config;      // as named on the command line
        bool read;               // else refused, naming `who`
        std::string who;
        bool needs_acl;
    };
    std::vector<Case> cases = {
        // sub/KV.CFG leads to sub/X.CFG, another account's link; the
        // board's X.CFG beside KV.CFG is no step on the way.
        {"a relative link target beside its link, not in the current directory",
         "mkdir sub && cp KV.CFG X.CFG && ln -s X.CFG sub/KV.CFG && ln -s ../KV.CFG sub/X.CFG && chown -Rh " + o +
             " . && chown -h " + x + " sub/X.CFG",
         "sub/KV.CFG", false, other.name, false},
        {"the board's relative links, each beside the last",
         "mkdir sub && ln -s X.CFG sub/KV.CFG && ln -s ../KV.CFG sub/X.CFG && chown -Rh " + o + " .", "sub/KV.CFG",
         true, "", false},
        {"the owning group's entry of an access list, for a group with another member",
         "chgrp " + shared.name + " KV.CFG && setfacl -m u:root:r,g::rw KV.CFG", "KV.CFG", false,
         "the members of its group " + shared.name + " (" + other.name + " among them)", true},
        {"the owning group's entry of an access list, for the owner's own group",
         "setfacl -m u:root:r,g::rw KV.CFG", "KV.CFG", true, "", true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        if (c.needs_acl && !have_acl)
            continue;
        ScratchDir dir;
        write_file(dir / "KV.CFG", CONFIG);
        std::string users = make_users_file(THREE_USERS);
        write_file(dir / "USERS.DAT", users);
        ASSERT_TRUE(quietly("cd '" + dir.path + "' && chown -R " + o + " . && chmod 644 KV.CFG"));
        ASSERT_TRUE(quietly("cd '" + dir.path + "' && " + c.setup)) << c.setup;
        KvResult run = run_kv(dir.path, {c.config, "/T", "/S", "/U"});
        if (c.read) {
            EXPECT_EQ(run.status, 0) << run.error_stream;
            EXPECT_TRUE(file_exists(dir / "USERS.BAK"));
            continue;
        }
        EXPECT_EQ(run.status, 1) << run.error_stream;
        EXPECT_NE(run.error_stream.find("can be changed by "), std::string::npos) << run.error_stream;
        EXPECT_NE(run.error_stream.find(c.who), std::string::npos) << run.error_stream;
        EXPECT_TRUE(same_bytes(users, read_file(dir / "USERS.DAT")));
        EXPECT_FALSE(file_exists(dir / "USERS.BAK"));
    }
}

TEST(OwnerRule, ALinkedConfigurationIsTheBoardOfItsTarget)
{
    // The configuration named is root's link in another account's
    // directory to the board's own KV.CFG: the board's directory decides,
    // and kv runs as the board's account.
    REQUIRE_ROOT_AND_POSIX("a board of a scratch account, a link in another account's directory");
    ScratchUser owner("w"), other("x");
    if (!owner.made || !other.made)
        GTEST_SKIP() << "needs useradd";
    ScratchDir board, elsewhere;
    write_file(board / "KV.CFG", CONFIG);
    write_file(board / "USERS.DAT", make_users_file(THREE_USERS));
    ASSERT_TRUE(quietly("chown -R " + std::to_string(owner.uid) + ":" + std::to_string(owner.gid) + " '" +
                        board.path + "' && chmod 644 '" + (board / "KV.CFG") + "'"));
    ASSERT_EQ(symlink((board / "KV.CFG").c_str(), (elsewhere / "KV.CFG").c_str()), 0);
    ASSERT_EQ(chown(elsewhere.path.c_str(), other.uid, other.gid), 0);
    ASSERT_EQ(chmod(elsewhere.path.c_str(), 0755), 0);
    KvResult run = run_kv(board.path, {elsewhere / "KV.CFG", "/T", "/S", "/U"});
    EXPECT_EQ(run.status, 0) << run.error_stream;
    struct stat st = {};
    ASSERT_EQ(stat((board / "USERS.BAK").c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, owner.uid);
}

TEST(OwnerRule, TheStepDownSetsEveryUserAndGroupId)
{
    // Held in the middle of its run, root's kv has the board account's
    // user and group as its real, effective, saved and file system ids,
    // and the account's groups alone.
    REQUIRE_ROOT_AND_POSIX("a board of a scratch account");
    ScratchUser owner("y");
    if (!owner.made)
        GTEST_SKIP() << "needs useradd";
    ScratchDir dir;
    write_file(dir / "KV.CFG", CONFIG);
    write_file(dir / "USERS.DAT", make_users_file(THREE_USERS));
    ASSERT_TRUE(quietly("chown -R " + std::to_string(owner.uid) + ":" + std::to_string(owner.gid) + " '" +
                        dir.path + "' && chmod 644 '" + (dir / "KV.CFG") + "'"));
    KvProcess run = start_kv(dir.path, {"/S"}, 545736600, {}, {"KV_TEST_HOLD_UNTIL=GO"});
    // Its first read, the top uploaders' scan, is held.
    ASSERT_TRUE(wait_for_error_text(run, "Scanning users file...\n"));
    std::string u = std::to_string(owner.uid), g = std::to_string(owner.gid);
    EXPECT_EQ(status_line(run.pid, "Uid:"), u + " " + u + " " + u + " " + u);
    EXPECT_EQ(status_line(run.pid, "Gid:"), g + " " + g + " " + g + " " + g);
    EXPECT_EQ(status_line(run.pid, "Groups:"), g);
    write_file(dir / "GO", "");
    KvResult done = finish_kv(run);
    EXPECT_EQ(done.status, 0) << done.error_stream;
}
