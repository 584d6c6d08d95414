// kvundo --dry-run and kvcheck's tables print as they read: on a board of
// a million users, after a night that moved most of them, each holds no
// more than 4 MB at its peak, and its table is whole.
#include "support.h"

#include <cstdio>
#include <fstream>

namespace {

const long BOARD_USERS = 1000000;
const long PEAK_KILOBYTES = 4096;

// Writes a users file of `count` users a block at a time, at levels and
// ratios that the brackets below move for two users in three.
void write_big_users_file(const std::string &path, long count)
{
    std::ofstream file(path, std::ios::binary);
    std::string block;
    for (long i = 0; i < count; i++) {
        block += make_record(TestUser{"USER " + std::to_string(i), "SOMEWHERE", "01-01-87", int(20 + i % 3 * 10),
                                      int(i % 6), int(i % 5 * 2), int(i % 30000), int(10 + i % 50)});
        if (block.size() >= (1 << 20) || i + 1 == count) {
            file.write(block.data(), std::streamsize(block.size()));
            block.clear();
        }
    }
    ASSERT_TRUE(file.good());
}

struct Measured {
    int status = -1;
    long peak_kilobytes = -1;
    std::string last_line;       // of the standard output
    std::string error_stream;
};

// Runs `command` in `dir` as a child of peak_memory, its table into a
// file of the directory.
Measured measure(const ScratchDir &dir, const std::string &command)
{
    std::string line = "cd '" + dir.path + "' && " + PEAK_MEMORY_BINARY + " table.txt errors.txt " + command;
    Measured measured;
    FILE *pipe = popen(line.c_str(), "r");
    if (!pipe || fscanf(pipe, "%d %ld", &measured.status, &measured.peak_kilobytes) != 2)
        ADD_FAILURE() << "can't run " << line;
    if (pipe)
        pclose(pipe);
    // The table's last 4 KB: tens of megabytes before them are rows.
    std::ifstream table(dir / "table.txt", std::ios::binary | std::ios::ate);
    std::streamoff size = table.tellg(), tail_size = size < 4096 ? size : 4096;
    std::string tail(size_t(tail_size > 0 ? tail_size : 0), '\0');
    table.seekg(size - tail_size);
    table.read(tail.data(), std::streamsize(tail.size()));
    size_t end = tail.size() > 1 ? tail.rfind('\n', tail.size() - 2) : std::string::npos;
    measured.last_line = end == std::string::npos ? tail : tail.substr(end + 1);
    measured.error_stream = read_file(dir / "errors.txt");
    return measured;
}

} // namespace

TEST(TableMemory, DryRunAndChangeTablesPeakAtFourMegabytes)
{
#ifdef KV_SANITIZED
    GTEST_SKIP() << "the sanitizers' shadow memory is no measure of the programs' own";
#endif
    if (getenv("KV_EXE") && *getenv("KV_EXE"))
        GTEST_SKIP() << "measured on the POSIX build";
    ScratchDir dir;
    write_file(dir / "KV.CFG", board_config("USERS.DAT", 5, 0, "", "-2 40\r\n1 30\r\n3 15\r\n"));
    write_big_users_file(dir / "USERS.DAT", BOARD_USERS);
    KvResult night = run_kv(dir.path, {"/S"});
    ASSERT_EQ(night.status, 0) << night.error_stream;
    // The users the night moves, as every table must count them.
    const std::string moved = "733334";
    struct Case {
        std::string command;
        std::string last_line;
    } cases[] = {
        {std::string(KVUNDO_SHIPPED_BINARY) + " --dry-run",
         "  " + moved + " levels changed by the last /S run: " + moved + " would be put back, 0 already back, 0 kept "
                        "(changed since)\n"},
        {std::string(KVCHECK_BINARY) + " --changes USERS.BAK USERS.DAT -c KV.CFG",
         "  1000000 users: " + moved + " changed, 266666 with the level the rules give them, 0 at a kept level (0, 99 "
                                       "or more, or protected)\n"},
        {std::string(KVCHECK_BINARY) + " --changes USERS.BAK USERS.DAT", "  1000000 users: " + moved +
                                                                          " changed, 266666 unchanged\n"},
        // The dry run ends by naming the night a kvundo would put back.
        {std::string(KVCHECK_BINARY) + " --dry-run",
         "kvundo would put back the last night's " + moved + " levels (USERS.BAK.kv-changes)\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.command);
        Measured m = measure(dir, c.command);
        EXPECT_LT(m.status, 3) << m.error_stream;   // kvcheck's 2: warnings only
        EXPECT_EQ(m.last_line, c.last_line);
        EXPECT_LE(m.peak_kilobytes, PEAK_KILOBYTES);
        std::cout << "[ table memory ] " << c.command.substr(c.command.rfind('/') + 1) << ": " << m.peak_kilobytes
                  << " KB at its peak\n";
    }
}
