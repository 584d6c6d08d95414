// kvundo on a running board: after a bad night, nodes count their users'
// calls and uploads, some with the file open for a whole session, and the
// sysop moves levels by hand, while kvundo puts the night's levels back.
// No update may be lost, and every level ends as the sysop or the night
// before left it.
#include "support.h"

#include <cerrno>
#include <fcntl.h>
#include <functional>
#include <random>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

namespace {

const int NODES = 6;
const int RECORDS = 600;              // five chunks
const int CALLS_OFFSET = 121;
const int UPLOADS_OFFSET = 145;
const int LEVEL_OFFSET = 119;
const long ACTIVE_MS = 120;           // of every ACTIVE_MS + IDLE_MS the nodes work,
const long IDLE_MS = 80;              // then the board is idle
const long RUN_MS = 2500;

enum NodeKind {
    LOCK_RETRIED,                     // an OFD record lock, tried again every millisecond
    LOCK_WAITED,                      // an OFD record lock waited for
    UNLOCKED,                         // open, read, write, close at once
    SESSION                           // the file open for a caller's whole session
};

long now_ms()
{
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return t.tv_sec * 1000 + t.tv_nsec / 1000000;
}

bool board_active(long ms)
{
    return ms % (ACTIVE_MS + IDLE_MS) < ACTIVE_MS;
}

bool record_lock(int fd, int record, short type, bool wait)
{
    struct flock lock = {};
    lock.l_type = type;
    lock.l_whence = SEEK_SET;
    lock.l_start = off_t(record) * 152;
    lock.l_len = 152;
    return fcntl(fd, wait ? F_OFD_SETLKW : F_OFD_SETLK, &lock) == 0;
}

// One more call for `record` through the open file, and with
// `uploads_too` one more upload in the same update; false on failure.
bool count_call(int fd, int record, NodeKind kind, bool uploads_too = false)
{
    if (kind == LOCK_RETRIED)
        while (!record_lock(fd, record, F_WRLCK, false))
            usleep(1000);
    if (kind == LOCK_WAITED)
        while (!record_lock(fd, record, F_WRLCK, true))
            ;
    unsigned char word[2];
    off_t at = off_t(record) * 152 + CALLS_OFFSET;
    bool done = pread(fd, word, 2, at) == 2;
    int calls = word[0] | (word[1] << 8);
    calls++;
    word[0] = (unsigned char)(calls & 0xFF);
    word[1] = (unsigned char)(calls >> 8);
    done = done && pwrite(fd, word, 2, at) == 2;
    off_t uploads_at = off_t(record) * 152 + UPLOADS_OFFSET;
    if (uploads_too && done && pread(fd, word, 2, uploads_at) == 2) {
        int uploads = (word[0] | (word[1] << 8)) + 1;
        word[0] = (unsigned char)(uploads & 0xFF);
        word[1] = (unsigned char)(uploads >> 8);
        done = pwrite(fd, word, 2, uploads_at) == 2;
    }
    if (kind == LOCK_RETRIED || kind == LOCK_WAITED)
        record_lock(fd, record, F_UNLCK, false);
    return done;
}

// A node: counts calls (and with `uploads_too` uploads) of its own users,
// every NODES-th of the `records`, while the board is active, until
// `end`; writes its counts per record to `out`.
void run_node(const std::string &users_file, int node, NodeKind kind, long end, int out, int records = RECORDS,
              bool uploads_too = false)
{
    std::mt19937 random{unsigned(getpid())};
    std::vector<int> counts(size_t(records), 0);
    while (now_ms() < end) {
        long ms = now_ms();
        if (!board_active(ms)) {
            usleep(2000);
            continue;
        }
        int fd = open(users_file.c_str(), O_RDWR);
        if (fd < 0)
            _exit(2);
        // A session lasts to the end of the active time at most.
        long session_end = kind == SESSION ? ms + 20 + long(random() % 80) : ms;
        do {
            int record = node + NODES * int(random() % unsigned(records / NODES));
            if (!count_call(fd, record, kind, uploads_too))
                _exit(3);
            counts[size_t(record)]++;
            if (kind == SESSION)
                usleep(3000);
        } while (now_ms() < session_end && board_active(now_ms()));
        close(fd);
        usleep(1000 + unsigned(random() % 3000));
    }
    ssize_t size = ssize_t(counts.size() * sizeof(int));
    _exit(write(out, counts.data(), size_t(size)) == size ? 0 : 4);
}

int word_at(const std::string &users, int record, int offset)
{
    size_t at = size_t(record) * 152 + size_t(offset);
    return int16_t((unsigned char)users[at] | ((unsigned char)users[at + 1] << 8));
}

// Reads what a node wrote to its pipe: `count` ints.
std::vector<int> read_counts(int fd, size_t count)
{
    std::vector<int> counts(count, 0);
    size_t size = counts.size() * sizeof(int), got = 0;
    for (ssize_t n; got < size && (n = read(fd, reinterpret_cast<char *>(counts.data()) + got, size - got)) > 0;)
        got += size_t(n);
    close(fd);
    return counts;
}

// Waits for the nodes (pid, pipe) and adds up what each counted per
// record; false when a node failed.
::testing::AssertionResult nodes_counted(const std::vector<std::pair<pid_t, int>> &nodes, int records,
                                         std::vector<int> &counted)
{
    counted.assign(size_t(records), 0);
    for (const auto &node : nodes) {
        std::vector<int> counts = read_counts(node.second, size_t(records));
        int status = 0;
        waitpid(node.first, &status, 0);
        if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
            return ::testing::AssertionFailure() << "a node failed: " << status;
        for (int i = 0; i < records; i++)
            counted[size_t(i)] += counts[size_t(i)];
    }
    return ::testing::AssertionSuccess();
}

} // namespace

namespace {

const int DAY_RECORDS = 3000;
const int SYSOP_MOVES_EVERY_MS = 15;

// The sysop at a node's keyboard: moves the level of one of `night`'s
// records by hand every few milliseconds, under the record's lock held from
// read to write, until `end`; writes to `out` the last level it gave
// each record (0 for none).
void run_sysop(const std::string &users_file, const std::vector<int> &night, long end, int out)
{
    std::mt19937 random{unsigned(getpid())};
    std::vector<int> moved(DAY_RECORDS, 0);
    int fd = open(users_file.c_str(), O_RDWR);
    if (fd < 0)
        _exit(2);
    for (int level = 50; now_ms() < end; level = level == 89 ? 50 : level + 1) {
        int record = night[size_t(random() % night.size())];
        while (!record_lock(fd, record, F_WRLCK, true))
            ;
        unsigned char word[2] = {(unsigned char)level, 0};
        bool done = pwrite(fd, word, 2, off_t(record) * 152 + LEVEL_OFFSET) == 2;
        record_lock(fd, record, F_UNLCK, false);
        if (!done)
            _exit(3);
        moved[size_t(record)] = level;
        usleep(SYSOP_MOVES_EVERY_MS * 1000);
    }
    close(fd);
    ssize_t size = ssize_t(moved.size() * sizeof(int));
    _exit(write(out, moved.data(), size_t(size)) == size ? 0 : 4);
}

pid_t start_child(std::function<void(int)> body, int &read_end)
{
    int out[2];
    if (pipe(out) != 0)
        return -1;
    pid_t pid = fork();
    if (pid == 0) {
        close(out[0]);
        body(out[1]);
    }
    close(out[1]);
    read_end = out[0];
    return pid;
}

} // namespace

TEST(UndoLiveBoard, UndoKeepsTheDay)
{
    // A 3,000-user board after a bad night (the brackets' levels in
    // reverse order), then a day: nodes of every kind count calls and
    // uploads, some with the file open for a whole session, and the sysop
    // moves levels by hand. kvundo runs in the middle of the day. At its
    // end no call or upload is lost, every level the sysop moved holds his
    // last level, and every other level is the one before the night.
    if (getenv("KV_EXE") && *getenv("KV_EXE"))
        GTEST_SKIP() << "POSIX node processes";
    ScratchDir dir;
    std::vector<TestUser> people;
    for (int i = 0; i < DAY_RECORDS; i++)
        people.push_back(TestUser{"CALLER " + std::to_string(i), "HERE", "12-01-87", 20 + i % 3 * 10, i % 7, i % 5,
                                  i, 100});
    std::string users = make_users_file(people);
    write_file(dir / "KV.CFG", board_config("USERS.DAT", 5, 0, "", "-2 40\r\n1 30\r\n3 15\r\n"));
    write_file(dir / "USERS.DAT", users);
    ASSERT_EQ(run_kv(dir.path, {"/S"}).status, 0);
    std::string night = read_file(dir / "USERS.DAT");
    std::vector<int> changed;
    for (int i = 0; i < DAY_RECORDS; i++)
        if (word_at(night, i, LEVEL_OFFSET) != word_at(users, i, LEVEL_OFFSET))
            changed.push_back(i);
    ASSERT_GT(changed.size(), size_t(DAY_RECORDS / 2));

    long start = now_ms(), end = start + RUN_MS;
    std::vector<std::pair<pid_t, int>> nodes;
    const NodeKind kinds[] = {LOCK_RETRIED, LOCK_WAITED, UNLOCKED, SESSION};
    for (int node = 0; node < NODES; node++) {
        int fd = -1;
        pid_t pid = start_child(
            [&](int out) { run_node(dir / "USERS.DAT", node, kinds[node % 4], end, out, DAY_RECORDS, true); }, fd);
        ASSERT_GT(pid, 0);
        nodes.push_back({pid, fd});
    }
    int sysop_fd = -1;
    pid_t sysop = start_child([&](int out) { run_sysop(dir / "USERS.DAT", changed, end, out); }, sysop_fd);
    ASSERT_GT(sysop, 0);
    usleep(unsigned(RUN_MS / 2) * 1000);
    long undo_started = now_ms();
    KvResult undo = run_kvundo(dir.path, {});
    long undo_ms = now_ms() - undo_started;
    EXPECT_EQ(undo.status, 0) << undo.error_stream;

    std::vector<int> counted;
    ASSERT_TRUE(nodes_counted(nodes, DAY_RECORDS, counted));
    std::vector<int> moved = read_counts(sysop_fd, DAY_RECORDS);
    int status = 0;
    waitpid(sysop, &status, 0);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the sysop's node failed: " << status;

    std::string after = read_file(dir / "USERS.DAT");
    ASSERT_EQ(after.size(), users.size());
    long increments = 0, lost = 0, put_back = 0, kept = 0, wrong = 0, by_hand = 0;
    for (int i = 0; i < DAY_RECORDS; i++) {
        increments += 2L * counted[size_t(i)];
        lost += 100 + counted[size_t(i)] - word_at(after, i, CALLS_OFFSET);
        lost += word_at(users, i, UPLOADS_OFFSET) + counted[size_t(i)] - word_at(after, i, UPLOADS_OFFSET);
        int level = word_at(after, i, LEVEL_OFFSET), expected = word_at(users, i, LEVEL_OFFSET);
        by_hand += moved[size_t(i)] != 0;
        if (moved[size_t(i)] != 0)
            expected = moved[size_t(i)];
        wrong += level != expected;
        put_back += moved[size_t(i)] == 0 && level != word_at(night, i, LEVEL_OFFSET);
        kept += moved[size_t(i)] != 0;
    }
    std::cout << "[ undo on a live board ] " << DAY_RECORDS << " users, " << changed.size()
              << " levels set by the night, " << by_hand << " moved by hand during the day, " << put_back
              << " put back; " << increments << " calls and uploads counted, " << lost << " lost; kvundo took "
              << undo_ms << " ms and said: " << undo.error_stream;
    EXPECT_EQ(lost, 0);
    EXPECT_EQ(wrong, 0);
    EXPECT_GT(increments, 100);
    EXPECT_GT(by_hand, 10);
    EXPECT_EQ(put_back + kept, long(changed.size()));
}

