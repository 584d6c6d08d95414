// /S beside a board's nodes: a node that keeps records locked through the
// whole run, one that finishes its update while the copy waits for it, and
// one that changes a level while the run holds its copy. Each row names the
// records whose level must stay as the node left it and be counted, and
// every other changing record must get its new level.
#include "support.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <csignal>
#include <fcntl.h>
#include <functional>
#include <sys/wait.h>
#include <unistd.h>

namespace {

const int RECORDS = 1100;          // three lock spans of 512 records
const int LEVEL_AT = 119;
const int OLD_LEVEL = 20;          // a changing record's level: ratio 0 gives 15
const int NEW_LEVEL = 15;
const char *BRACKETS = "-2 15\r\n1 30\r\n3 40\r\n";
const char *HOLD = "KV_TEST_HOLD_UNTIL=GO";
const char *COUNT_LINE = "KV: Levels left as they were: ";

#define REQUIRE_POSIX_KV()                                                                                             \
    do {                                                                                                               \
        if (getenv("KV_EXE") && *getenv("KV_EXE"))                                                                     \
            GTEST_SKIP() << "POSIX record locks and processes";                                                        \
    } while (0)

// A board on which only the `changing` records move (from `old_level` to
// 15); every other record already has the level its ratio gives.
std::string board_of(const std::vector<int> &changing, int old_level = OLD_LEVEL)
{
    std::vector<TestUser> users;
    for (int i = 0; i < RECORDS; i++) {
        bool moves = std::find(changing.begin(), changing.end(), i) != changing.end();
        users.push_back(TestUser{"USER " + std::to_string(i), "SOMEWHERE", "01-01-87", moves ? old_level : NEW_LEVEL, 0,
                                 0, i, i});
    }
    return make_users_file(users);
}

void put_level(std::string &users, int record, int level)
{
    size_t at = size_t(record) * 152 + LEVEL_AT;
    users[at] = char(level & 0xFF);
    users[at + 1] = char((level >> 8) & 0xFF);
}

void set_board(const ScratchDir &dir, const std::string &users)
{
    write_file(dir / "KV.CFG", board_config("USERS.DAT", 5, 0, "", BRACKETS));
    write_file(dir / "USERS.DAT", users);
}

// The two counts of the line kv writes when levels were left as they were;
// false when there is no such line.
bool left_counts(const std::string &error_stream, long &meanwhile, long &locked)
{
    size_t at = error_stream.find(COUNT_LINE);
    if (at == std::string::npos)
        return false;
    // Records the copy took while a node held them keep their levels too,
    // and are counted with those locked when the words were written.
    long copied = 0;
    int got = sscanf(error_stream.c_str() + at + strlen(COUNT_LINE),
                     "%ld changed by another program meanwhile, %ld in records locked past the wait, %ld records "
                     "copied while a node held them locked",
                     &meanwhile, &locked, &copied);
    locked += got == 3 ? copied : 0;
    return got >= 2;
}

// A node of the board: its own process and open file description of the
// users file, holding an open-file lock of `type` over `count` records from
// `record`. `before` runs under the lock before the node says it holds
// it; with `release_after_ms` >= 0 the node then waits that long, runs
// `after` and lets go, otherwise it holds the lock until it is stopped.
struct NodeLock {
    int record = 0;
    int count = 1;
    short type = F_WRLCK;
    int release_after_ms = -1;
    std::function<void(int fd)> before = nullptr;
    std::function<void(int fd)> after = nullptr;
};

struct Node {
    pid_t pid = -1;
    bool holding = false;
};

Node start_node(const std::string &users_file, const NodeLock &hold)
{
    int ready[2];
    if (pipe(ready) != 0)
        return {};
    Node node;
    node.pid = fork();
    if (node.pid == 0) {
        close(ready[0]);
        int fd = open(users_file.c_str(), O_RDWR);
        struct flock lock = {};
        lock.l_type = hold.type;
        lock.l_whence = SEEK_SET;
        lock.l_start = off_t(hold.record) * 152;
        lock.l_len = off_t(hold.count) * 152;
        char held = fd >= 0 && fcntl(fd, F_OFD_SETLK, &lock) == 0 ? 'y' : 'n';
        if (held == 'y' && hold.before)
            hold.before(fd);
        if (write(ready[1], &held, 1) != 1 || held != 'y')
            _exit(1);
        if (hold.release_after_ms < 0)
            for (;;)
                pause();
        usleep(useconds_t(hold.release_after_ms) * 1000);
        if (hold.after)
            hold.after(fd);
        lock.l_type = F_UNLCK;
        fcntl(fd, F_OFD_SETLK, &lock);
        for (;;)
            pause();
    }
    close(ready[1]);
    char held = 'n';
    node.holding = node.pid > 0 && read(ready[0], &held, 1) == 1 && held == 'y';
    close(ready[0]);
    return node;
}

void stop_node(Node &node)
{
    if (node.pid <= 0)
        return;
    kill(node.pid, SIGKILL);
    waitpid(node.pid, nullptr, 0);
    node.pid = -1;
}

void write_at(int fd, off_t at, const std::string &bytes)
{
    if (pwrite(fd, bytes.data(), bytes.size(), at) != ssize_t(bytes.size()))
        _exit(2);
}

// The update of record 700 that a node writes in two halves, a second apart:
// its place of call first, its number of calls last.
const int UPDATED = 700;
const std::string NEW_PLACE = std::string("ELSEWHERE") + std::string(15, '\0');
const std::string NEW_CALLS = "\x39\x05";

std::string finished_update(std::string users)
{
    users.replace(size_t(UPDATED) * 152 + 25, NEW_PLACE.size(), NEW_PLACE);
    users.replace(size_t(UPDATED) * 152 + 121, NEW_CALLS.size(), NEW_CALLS);
    return users;
}

} // namespace

TEST(RecordLocks, LockedRecordsKeepTheirLevelsAndTheOthersAreWritten)
{
    REQUIRE_POSIX_KV();
    // Records 10, 1030 in spans of their own; 517, 612 and 912 the first,
    // a middle and the last changing record of the second span.
    const std::vector<int> changing = {10, 517, 612, UPDATED, 912, 1030};
    struct Case {
        const char *what;
        std::vector<NodeLock> nodes;
        std::vector<int> kept;   // keep their level and are counted
        bool updates;            // the node's finished update is in the backup
    };
    NodeLock half_update{UPDATED, 1, F_WRLCK, 1000,
                         [](int fd) { write_at(fd, off_t(UPDATED) * 152 + 25, NEW_PLACE); },
                         [](int fd) { write_at(fd, off_t(UPDATED) * 152 + 121, NEW_CALLS); }};
    std::vector<Case> cases = {
        {"the first changing record of a span write-locked", {{517, 1, F_WRLCK}}, {517}, false},
        {"the last changing record of a span write-locked", {{912, 1, F_WRLCK}}, {912}, false},
        {"a changing record read-locked", {{612, 1, F_RDLCK}}, {612}, false},
        {"one record in each of two spans write-locked", {{10, 1, F_WRLCK}, {1030, 1, F_WRLCK}}, {10, 1030}, false},
        {"an update finished under its lock a second later", {half_update}, {}, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        ScratchDir dir;
        std::string users = board_of(changing);
        set_board(dir, users);
        std::vector<Node> nodes;
        for (const NodeLock &hold : c.nodes) {
            nodes.push_back(start_node(dir / "USERS.DAT", hold));
            ASSERT_TRUE(nodes.back().holding);
        }
        auto began = std::chrono::steady_clock::now();
        KvResult r = run_kv(dir.path, {"/S"});
        double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
        for (Node &node : nodes)
            stop_node(node);
        EXPECT_EQ(r.status, 0) << r.error_stream;
        // The wait is three seconds for every span's lock of the run together,
        // and three more for every record taken one by one.
        EXPECT_LT(seconds, 7.5);
        std::string before = c.updates ? finished_update(users) : users;
        EXPECT_TRUE(same_bytes(before, read_file(dir / "USERS.BAK")));
        std::string left = read_file(dir / "USERS.DAT");
        ASSERT_EQ(left.size(), users.size());
        for (int record : changing) {
            bool kept = std::find(c.kept.begin(), c.kept.end(), record) != c.kept.end();
            // Only a record a node really holds keeps its level; the others
            // of its span are written one by one.
            EXPECT_EQ(level_of(left, record), kept ? OLD_LEVEL : NEW_LEVEL) << "record " << record;
        }
        long meanwhile = -1, locked = -1;
        bool counted = left_counts(r.error_stream, meanwhile, locked);
        EXPECT_EQ(counted, !c.kept.empty()) << r.error_stream;
        if (counted) {
            EXPECT_EQ(meanwhile, 0) << r.error_stream;
            EXPECT_GE(locked, long(c.kept.size())) << r.error_stream;
        }
    }
}

TEST(CompareAndSet, ALevelChangedWhileTheRunHoldsItsCopyKeepsItsValue)
{
    REQUIRE_POSIX_KV();
    // /S is held after its copy while a node changes the users file; then
    // it goes on and writes its levels by compare-and-set.
    const int CUT = 612;   // the file cut to this many records
    struct Case {
        const char *what;
        std::vector<int> changing;
        int old_level;
        std::vector<std::pair<int, int>> node_sets;   // record, level
        int locked_record;                            // held through the run, or -1
        bool cut;                                     // the node cuts the file to CUT records
        std::vector<int> kept;                        // left as the node made them
        long meanwhile;                               // -1: no count line
        long locked;
        int status = 0;                               // 1: the run fails after its commit
    };
    std::vector<Case> cases = {
        // 0xFFFF to 0x000F: 0x00FF is the low byte of one, the high of the other.
        {"a node sets 255 where the night moves -1 to 15", {40}, -1, {{40, 255}}, -1, false, {40}, 1, 0},
        {"a node sets the very level the night sets", {40}, OLD_LEVEL, {{40, NEW_LEVEL}}, -1, false, {}, -1, 0},
        {"two changed meanwhile, one locked past the wait", {40, 600, 1030}, OLD_LEVEL, {{40, 50}, {600, 60}}, 1030,
         false, {40, 600, 1030}, 2, 1},
        // A record cut off after the copy is never written, and the run
        // that could not write it fails with its journal kept.
        {"the last changing record cut off the file", {100, CUT}, OLD_LEVEL, {}, -1, true, {}, -1, 0, 1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        ScratchDir dir;
        std::string users = board_of(c.changing, c.old_level);
        set_board(dir, users);
        KvProcess run = start_kv(dir.path, {"/S"}, 545736600, {}, {HOLD});
        ASSERT_TRUE(wait_for_error_text(run, "Updating users file...\n"));
        std::string expected = users;
        {
            int fd = open((dir / "USERS.DAT").c_str(), O_RDWR);
            ASSERT_GE(fd, 0);
            for (auto [record, level] : c.node_sets) {
                ASSERT_TRUE(record_lock(fd, record, F_WRLCK, true));
                unsigned char word[2] = {(unsigned char)(level & 0xFF), (unsigned char)((level >> 8) & 0xFF)};
                ASSERT_EQ(pwrite(fd, word, 2, off_t(record) * 152 + LEVEL_AT), 2);
                record_lock(fd, record, F_UNLCK, false);
                put_level(expected, record, level);
            }
            if (c.cut) {
                ASSERT_EQ(ftruncate(fd, off_t(CUT) * 152), 0);
                expected.resize(size_t(CUT) * 152);
            }
            close(fd);
        }
        Node node;
        if (c.locked_record >= 0) {
            node = start_node(dir / "USERS.DAT", NodeLock{c.locked_record, 1, F_WRLCK});
            ASSERT_TRUE(node.holding);
        }
        write_file(dir / "GO", "");
        KvResult r = finish_kv(run);
        stop_node(node);
        EXPECT_EQ(r.status, c.status) << r.error_stream;
        if (c.status == 1) {
            EXPECT_NE(r.error_stream.find("KV: Error writing file USERS.DAT\n"), std::string::npos) << r.error_stream;
            EXPECT_TRUE(file_exists(dir / "USERS.BAK.kv-journal"));
        }
        std::string left = read_file(dir / "USERS.DAT");
        ASSERT_EQ(left.size(), expected.size()) << "the users file's length";
        for (int record : c.changing) {
            if (size_t(record) * 152 >= left.size())
                continue;
            bool kept = std::find(c.kept.begin(), c.kept.end(), record) != c.kept.end();
            EXPECT_EQ(level_of(left, record), kept ? level_of(expected, record) : NEW_LEVEL) << "record " << record;
        }
        long meanwhile = -1, locked = -1;
        bool counted = left_counts(r.error_stream, meanwhile, locked);
        EXPECT_EQ(counted, c.meanwhile >= 0) << r.error_stream;
        if (counted) {
            EXPECT_EQ(meanwhile, c.meanwhile) << r.error_stream;
            EXPECT_EQ(locked, c.locked) << r.error_stream;
        }
    }
}

TEST(CompareAndSet, UndoKeepsALevelThatIsATornWordOfItsChange)
{
    REQUIRE_POSIX_KV();
    // The night moved -1 (0xFFFF) to 15 (0x000F); since then the sysop set
    // 255 (0x00FF) and 65295 (0xFF0F), each the low byte of one level and
    // the high byte of the other. kvundo puts back only the untouched one.
    struct Case {
        const char *what;
        int set_since;
    };
    std::vector<Case> cases = {{"255 set since", 255}, {"-241 set since", int16_t(0xFF0F)}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        ScratchDir dir;
        std::string users = board_of({40, 41}, -1);
        set_board(dir, users);
        ASSERT_EQ(run_kv(dir.path, {"/S"}).status, 0);
        std::string night = read_file(dir / "USERS.DAT");
        ASSERT_EQ(level_of(night, 40), NEW_LEVEL);
        put_level(night, 40, c.set_since);
        write_file(dir / "USERS.DAT", night);
        KvResult undo = run_kvundo(dir.path, {});
        EXPECT_EQ(undo.status, 0) << undo.error_stream;
        std::string left = read_file(dir / "USERS.DAT");
        EXPECT_EQ(level_of(left, 40), c.set_since);
        EXPECT_EQ(level_of(left, 41), -1);
        EXPECT_NE(undo.error_stream.find("Levels kept: 1 changed since the /S run"), std::string::npos)
            << undo.error_stream;
    }
}

TEST(RecordLocks, AnUpdateInALaterWriteOfTheCopyIsWholeInIt)
{
    // 5,000 records are ten spans; the copy writes four at a time, so
    // record 4700 is in its third write. A node's update of it, finished
    // under its lock a second later, is in the backup whole; one whose
    // node keeps the lock leaves the record as on disk and its level kept.
    REQUIRE_POSIX_KV();
    const int records = 5000, updated = 4700;
    std::vector<TestUser> list;
    for (int i = 0; i < records; i++)
        list.push_back(TestUser{"USER " + std::to_string(i), "SOMEWHERE", "01-01-87",
                                i == updated ? OLD_LEVEL : NEW_LEVEL, 0, 0, i, i});
    std::string users = make_users_file(list);
    off_t place = off_t(updated) * 152 + 25, calls = off_t(updated) * 152 + 121;
    std::string finished = users;
    finished.replace(size_t(place), NEW_PLACE.size(), NEW_PLACE);
    finished.replace(size_t(calls), NEW_CALLS.size(), NEW_CALLS);
    for (bool released : {true, false}) {
        SCOPED_TRACE(released ? "released a second later" : "held through the run");
        ScratchDir dir;
        set_board(dir, users);
        Node node = start_node(dir / "USERS.DAT",
                               NodeLock{updated, 1, F_WRLCK, released ? 1000 : -1,
                                        [&](int fd) { write_at(fd, place, NEW_PLACE); },
                                        [&](int fd) { write_at(fd, calls, NEW_CALLS); }});
        ASSERT_TRUE(node.holding);
        KvResult r = run_kv(dir.path, {"/S"});
        stop_node(node);
        EXPECT_EQ(r.status, 0) << r.error_stream;
        std::string backup = read_file(dir / "USERS.BAK");
        if (released) {
            EXPECT_TRUE(same_bytes(finished, backup));
            EXPECT_EQ(level_of(read_file(dir / "USERS.DAT"), updated), NEW_LEVEL);
        } else {
            std::string half = users;
            half.replace(size_t(place), NEW_PLACE.size(), NEW_PLACE);
            EXPECT_TRUE(same_bytes(half, backup));
            EXPECT_EQ(level_of(read_file(dir / "USERS.DAT"), updated), OLD_LEVEL);
        }
    }
}
