// Short reads and writes: a file system may deliver or take fewer bytes
// than asked for. Every output of a /T /S /U run, and of the kvundo after
// it, is the same, byte for byte, when each read of a file delivers only
// 1,010 bytes and each write (a level word's among them) or copy takes
// only 1.
#include "support.h"

TEST(ShortReads, EveryOutputIsTheSame)
{
    if (getenv("KV_EXE") && *getenv("KV_EXE"))
        GTEST_SKIP() << "the shim is loaded into a Linux kv";
#ifdef KV_SANITIZED
    GTEST_SKIP() << "a sanitized kv must load its runtime first";
#endif
    std::vector<TestUser> users;
    for (int i = 0; i < 2000; i++)
        // Levels of -1 change both bytes of their word.
        users.push_back(TestUser{"USER " + std::to_string(i), "TOWN " + std::to_string(i % 37), "03-04-87",
                                 i % 7 == 0 ? -1 : 20,
                                 (i * 7) % 50, (i * 3) % 40, i, i % 300});
    std::string users_file = make_users_file(users);
    std::string trailer(5000, 'x');
    for (size_t i = 70; i < trailer.size(); i += 72)
        trailer.replace(i, 2, "\r\n");
    std::string brackets = "-2 15\r\n1 30\r\n3 40\r\n";
    std::vector<std::vector<std::string>> outputs;
    for (bool short_reads : {false, true}) {
        SCOPED_TRACE(short_reads ? "short reads" : "whole reads");
        ScratchDir dir;
        // A configuration longer than one buffer of the reader, too.
        std::string config = board_config("USERS.DAT", 20, 60, "TRAILER.TXT", brackets);
        for (int i = 0; i < 300; i++)
            config += "; a comment line to make the configuration longer than one read\r\n";
        write_file(dir / "KV.CFG", config);
        write_file(dir / "USERS.DAT", users_file);
        write_file(dir / "TRAILER.TXT", trailer);
        std::vector<std::string> environment;
        if (short_reads)
            environment = {std::string("LD_PRELOAD=") + SHORT_READS_SHIM, "KV_SHORT_READ=1010", "KV_SHORT_WRITE=1"};
        KvResult r = run_kv(dir.path, {"/T", "/S", "/U"}, 545736600, {}, environment);
        ASSERT_EQ(r.status, 0) << r.error_stream;
        outputs.push_back({r.error_stream, read_file(dir / "USERS.DAT"), read_file(dir / "USERS.BAK"),
                           read_file(dir / "USERS.LST"), read_file(dir / "TOPTEN.TXT")});
        // Then the night is undone: its list and journal read and written
        // in pieces too.
        KvResult dry = run_kvundo(dir.path, {"--dry-run"}, {}, environment);
        KvResult undo = run_kvundo(dir.path, {}, {}, environment);
        ASSERT_EQ(undo.status, 0) << undo.error_stream;
        EXPECT_TRUE(same_bytes(users_file, read_file(dir / "USERS.DAT")));
        // The spent list's entries and count (its header names the files
        // by inode, and its checksum covers the header).
        std::string list = read_file(dir / "USERS.BAK.kv-changes");
        ASSERT_GT(list.size(), 52u);
        outputs.back().insert(outputs.back().end(),
                              {dry.output_stream, undo.error_stream, list.substr(48, list.size() - 52)});
    }
    const char *names[] = {"error stream", "USERS.DAT", "USERS.BAK", "USERS.LST", "TOPTEN.TXT",
                           "kvundo --dry-run", "kvundo's error stream", "the spent list's entries"};
    ASSERT_EQ(outputs.size(), 2u);
    for (size_t i = 0; i < outputs[0].size(); i++)
        EXPECT_TRUE(same_bytes(outputs[0][i], outputs[1][i])) << names[i];
    EXPECT_NE(outputs[0][1], users_file); // the run did change levels
}
