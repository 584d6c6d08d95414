// /S on a running board: node processes of each kind a board has keep
// counting their users' calls while kv /S runs at random moments. No
// increment may be lost, and /S must still commit in the board's idle
// moments.
#include "support.h"

#include <cerrno>
#include <fcntl.h>
#include <random>
#include <sys/wait.h>
#include <thread>
#include <time.h>
#include <unistd.h>

namespace {

const int NODES = 6;
const int RECORDS = 600;              // five chunks
const int CALLS_OFFSET = 121;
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

// One more call for `record` through the open file; false on failure.
bool count_call(int fd, int record, NodeKind kind)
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
    if (kind == LOCK_RETRIED || kind == LOCK_WAITED)
        record_lock(fd, record, F_UNLCK, false);
    return done;
}

// A node: counts calls of its own users (every NODES-th record) while the
// board is active, until `end`; writes its counts per record to `out`.
void run_node(const std::string &users_file, int node, NodeKind kind, long end, int out)
{
    std::mt19937 random{unsigned(getpid())};
    std::vector<int> counts(RECORDS, 0);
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
            int record = node + NODES * int(random() % (RECORDS / NODES));
            if (!count_call(fd, record, kind))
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

int calls_of(const std::string &users, int record)
{
    size_t at = size_t(record) * 152 + CALLS_OFFSET;
    return (unsigned char)users[at] | ((unsigned char)users[at + 1] << 8);
}

class LiveBoard : public ::testing::TestWithParam<NodeKind> {};

} // namespace

TEST_P(LiveBoard, NoNodeLosesAnUpdate)
{
    if (getenv("KV_EXE") && *getenv("KV_EXE"))
        GTEST_SKIP() << "POSIX node processes";
    ScratchDir dir;
    std::vector<TestUser> users;
    for (int i = 0; i < RECORDS; i++)
        users.push_back(TestUser{"CALLER " + std::to_string(i), "HERE", "12-01-87", 20, i % 7, i % 5, i, 100});
    write_file(dir / "KV.CFG", board_config("USERS.DAT", 5, 0, "", "-2 15\r\n1 30\r\n"));
    write_file(dir / "USERS.DAT", make_users_file(users));
    long end = now_ms() + RUN_MS;
    std::vector<std::pair<int, int>> nodes; // pid, pipe
    for (int node = 0; node < NODES; node++) {
        int out[2];
        ASSERT_EQ(pipe(out), 0);
        pid_t pid = fork();
        if (pid == 0) {
            close(out[0]);
            run_node(dir / "USERS.DAT", node, GetParam(), end, out[1]);
        }
        close(out[1]);
        nodes.push_back({pid, out[0]});
    }
    std::mt19937 random{12345u};
    int runs = 0, committed = 0;
    while (now_ms() < end - 100) {
        usleep(unsigned(random() % 40000));
        KvResult r = run_kv(dir.path, {"/S"});
        ASSERT_TRUE(r.status == 0 || r.status == 1) << r.error_stream;
        runs++;
        committed += r.status == 0;
    }
    std::vector<int> counted(RECORDS, 0);
    for (auto &node : nodes) {
        std::vector<int> counts(RECORDS, 0);
        size_t size = counts.size() * sizeof(int), got = 0;
        for (ssize_t n; got < size && (n = read(node.second, reinterpret_cast<char *>(counts.data()) + got,
                                                 size - got)) > 0;)
            got += size_t(n);
        close(node.second);
        int status = 0;
        waitpid(node.first, &status, 0);
        ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "a node failed: " << status;
        for (int i = 0; i < RECORDS; i++)
            counted[size_t(i)] += counts[size_t(i)];
    }
    std::string after = read_file(dir / "USERS.DAT");
    ASSERT_EQ(after.size(), size_t(RECORDS) * 152);
    long increments = 0, lost = 0;
    for (int i = 0; i < RECORDS; i++) {
        increments += counted[size_t(i)];
        lost += 100 + counted[size_t(i)] - calls_of(after, i);
    }
    std::cout << "[ live board ] " << increments << " increments, " << lost << " lost; " << runs << " runs of /S, "
              << committed << " committed\n";
    EXPECT_EQ(lost, 0);
    EXPECT_GT(increments, 100);
    EXPECT_GT(committed, 0);
}

namespace {

std::string kind_name(const ::testing::TestParamInfo<NodeKind> &info)
{
    static const char *const kinds[] = {"RecordLocksRetried", "RecordLocksWaitedOn", "QuickUnlockedWrites",
                                        "SessionsKeepTheFileOpen"};
    return kinds[info.param];
}

} // namespace

INSTANTIATE_TEST_SUITE_P(Nodes, LiveBoard, ::testing::Values(LOCK_RETRIED, LOCK_WAITED, UNLOCKED, SESSION), kind_name);
