// A users-list name kv cannot create a file under: a data line 2 of spaces
// (no name at all) or a name in a folder that is not there. /U says so,
// goes on without the list and ends with status 2, leaving no temporary.
#include "support.h"

TEST(UsersListName, EmptyOrInAMissingFolderIsAListKvCannotCreate)
{
    struct Case {
        const char *what;
        std::string line2;           // data line 2 as written
        std::string message;         // on kv's error stream, with what follows it
        std::string foreseen;        // kvcheck's reason
    };
    std::vector<Case> cases = {
        {"a line of spaces and a comment", "  ; none", "KV: Can't create users-list file KV ran for ",
         "its data line gives no name (a line of spaces)"},
        {"a folder that is not there", "nodir/USERS.LST", "KV: Can't create users-list file nodir/USERS.LSTKV ran for ",
         "its directory nodir is not there"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        ScratchDir dir;
        write_file(dir / "KV.CFG", "USERS.DAT\r\n" + c.line2 + "\r\n10 90\r\n25\r\n5 60 TOPTEN.TXT\r\n-2 20\r\n1 30\r\n");
        std::string users = make_users_file(THREE_USERS);
        write_file(dir / "USERS.DAT", users);
        KvResult check = run_kvcheck(dir.path, {"-q"});
        EXPECT_EQ(check.status, 2) << check.error_stream;
        EXPECT_NE(check.error_stream.find("kvcheck: warning: kv would say \"KV: Can't create users-list file " +
                                          (c.line2[0] == ' ' ? std::string() : c.line2) +
                                          "\" and go on without it: " + c.foreseen + "\n"),
                  std::string::npos)
            << check.error_stream;
        KvResult run = run_kv(dir.path, {"KV.CFG", "/U"});
        EXPECT_EQ(run.status, 2) << run.error_stream;
        EXPECT_NE(run.error_stream.find(c.message), std::string::npos) << run.error_stream;
        EXPECT_EQ(run.error_stream.find("Error writing"), std::string::npos) << run.error_stream;
        // Nothing was written: no list, no temporary, the users file as it was.
        EXPECT_EQ(files_in(dir.path), (std::vector<std::string>{"KV.CFG", "USERS.DAT"}));
        EXPECT_TRUE(same_bytes(users, read_file(dir / "USERS.DAT")));
    }
}
