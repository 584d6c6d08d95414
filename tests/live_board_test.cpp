// /S on a running board: node processes of each kind a board has keep
// counting their callers' calls while kv /S runs again and again, with
// brackets that move some users' levels on every run. No increment may be
// lost, /S must commit while nodes keep the file open, and where nodes lock
// their records from read to write every level /S sets must be there or be
// counted in the run's own line. The callers never rest while /S runs: they
// pause only while the test reads the file for that check.
#include "support.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <new>
#include <random>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

namespace {

const int NODES = 6;
const int RECORDS = 3072;             // several of the spans /S locks at a time
const int CALLS_OFFSET = 121;
const long RUN_MS = 2000;
const long SESSION_MS = 20;           // a caller's session lasts SESSION_MS plus up to 80 ms

enum Opening {
    BY_NAME,                          // open(USERS.DAT)
    LATE,                             // an O_PATH look-up, the real open through /proc up to 20 ms later
    SECOND_LINK,                      // a second hard link in another directory (a chroot's name)
    MAPPED                            // the file mapped shared, counted through the mapping
};

enum Locking {
    NO_LOCK,
    LOCK_RETRIED,                     // an OFD record lock, tried again every millisecond
    LOCK_WAITED                       // an OFD record lock waited for
};

struct NodeKind {
    const char *name;
    Opening opening;
    Locking locking;
    bool keeps_open;                  // one open for the node's whole run, every session through it
    bool whole_records;               // a session reads its caller's record, writes all 152 bytes back at its end
};

const NodeKind KINDS[] = {
    {"RecordLocksRetried", BY_NAME, LOCK_RETRIED, false, false},
    {"RecordLocksWaitedOn", BY_NAME, LOCK_WAITED, false, false},
    {"QuickUnlockedWrites", BY_NAME, NO_LOCK, false, false},
    {"SessionsKeepTheFileOpen", BY_NAME, NO_LOCK, true, false},
    {"SessionsWriteRecordsUnderLock", BY_NAME, LOCK_WAITED, true, true},
    {"SessionsWriteRecordsWithoutLock", BY_NAME, NO_LOCK, true, true},
    {"LateOpeners", LATE, NO_LOCK, false, false},
    {"SecondHardLink", SECOND_LINK, NO_LOCK, false, false},
    {"SharedMapping", MAPPED, NO_LOCK, true, false},
};

// Nodes that write whole records without a lock may put an old level back
// (the next night mends it); every other kind must keep the levels /S sets.
bool keeps_levels(const NodeKind &kind)
{
    return !(kind.whole_records && kind.locking == NO_LOCK);
}

// Two bracket tables that give the users with a ratio of 1 or more
// different levels, so that every run of /S has levels to change.
const char *const BRACKETS[2] = {"-2 15\r\n1 30\r\n", "-2 15\r\n1 31\r\n"};

long now_ms()
{
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return t.tv_sec * 1000 + t.tv_nsec / 1000000;
}

// Set while the test reads the users file for its check: nodes finish the
// sessions they are in and start no new one. One shared page for the test
// and its nodes, mapped before the first node starts; null if it cannot be.
std::atomic<int> *callers_paused()
{
    static void *page = mmap(nullptr, sizeof(std::atomic<int>), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    static std::atomic<int> *flag = page == MAP_FAILED ? nullptr : new (page) std::atomic<int>(0);
    return flag;
}

// A node's way to the users file: a descriptor, and the mapping for MAPPED.
struct NodeFile {
    int fd = -1;
    unsigned char *map = nullptr;
};

// Opens the users file as the kind's nodes do; fd -1 when that fails.
NodeFile open_node_file(const ScratchDir &dir, const NodeKind &kind, std::mt19937 &random)
{
    NodeFile file;
    if (kind.opening == SECOND_LINK) {
        file.fd = open((dir / "chroot/USERS.DAT").c_str(), O_RDWR);
    } else if (kind.opening == LATE) {
        int found = open((dir / "USERS.DAT").c_str(), O_PATH);
        if (found < 0)
            return file;
        usleep(unsigned(random() % 20001));
        file.fd = open(("/proc/self/fd/" + std::to_string(found)).c_str(), O_RDWR);
        close(found);
    } else {
        file.fd = open((dir / "USERS.DAT").c_str(), O_RDWR);
    }
    if (file.fd >= 0 && kind.opening == MAPPED) {
        void *map = mmap(nullptr, size_t(RECORDS) * 152, PROT_READ | PROT_WRITE, MAP_SHARED, file.fd, 0);
        file.map = map == MAP_FAILED ? nullptr : static_cast<unsigned char *>(map);
        if (!file.map) {
            close(file.fd);
            file.fd = -1;
        }
    }
    return file;
}

void close_node_file(NodeFile &file)
{
    if (file.map)
        munmap(file.map, size_t(RECORDS) * 152);
    close(file.fd);
    file = NodeFile{};
}

// Reads or writes `size` bytes at `at`, through the mapping where there is
// one; false unless all of them were.
bool read_at(const NodeFile &file, off_t at, unsigned char *bytes, size_t size)
{
    if (file.map) {
        memcpy(bytes, file.map + at, size);
        return true;
    }
    return pread(file.fd, bytes, size, at) == ssize_t(size);
}

bool write_at(const NodeFile &file, off_t at, const unsigned char *bytes, size_t size)
{
    if (file.map) {
        memcpy(file.map + at, bytes, size);
        return true;
    }
    return pwrite(file.fd, bytes, size, at) == ssize_t(size);
}

void lock_record(const NodeFile &file, int record, Locking locking)
{
    if (locking == LOCK_RETRIED)
        while (!record_lock(file.fd, record, F_WRLCK, false))
            usleep(1000);
    if (locking == LOCK_WAITED)
        while (!record_lock(file.fd, record, F_WRLCK, true))
            ;
}

void unlock_record(const NodeFile &file, int record, Locking locking)
{
    if (locking != NO_LOCK)
        record_lock(file.fd, record, F_UNLCK, false);
}

void add_call(unsigned char *calls_word)
{
    int calls = (calls_word[0] | (calls_word[1] << 8)) + 1;
    calls_word[0] = (unsigned char)(calls & 0xFF);
    calls_word[1] = (unsigned char)(calls >> 8);
}

// One more call for `record`, its calls word read and written under the
// kind's lock; false on failure.
bool count_call(const NodeFile &file, int record, Locking locking)
{
    lock_record(file, record, locking);
    unsigned char word[2];
    off_t at = off_t(record) * 152 + CALLS_OFFSET;
    bool done = read_at(file, at, word, 2);
    add_call(word);
    done = done && write_at(file, at, word, 2);
    unlock_record(file, record, locking);
    return done;
}

// A caller's session on a node that keeps whole records: the record read at
// the start, its calls counted in memory, all 152 bytes written back at the
// end; locked from the read to the write when the kind locks. Adds the
// calls to `counted`; false on failure.
bool whole_record_session(const NodeFile &file, int record, Locking locking, long end, int &counted)
{
    lock_record(file, record, locking);
    unsigned char bytes[152];
    bool done = read_at(file, off_t(record) * 152, bytes, 152);
    do {
        add_call(bytes + CALLS_OFFSET);
        counted++;
        usleep(3000);
    } while (now_ms() < end);
    done = done && write_at(file, off_t(record) * 152, bytes, 152);
    unlock_record(file, record, locking);
    return done;
}

int callers_record(int node, std::mt19937 &random)
{
    return node + NODES * int(random() % (RECORDS / NODES));
}

// A node: counts calls of its own users (every NODES-th record) until `end`,
// in sessions of one call or, for kinds that keep the file open, sessions of
// several; writes its counts per record to `out`.
[[noreturn]] void run_node(const ScratchDir &dir, int node, const NodeKind &kind, long end, int out)
{
    std::mt19937 random{unsigned(7919 * (node + 1))};
    std::vector<int> counts(RECORDS, 0);
    NodeFile file;
    while (now_ms() < end) {
        if (*callers_paused()) {
            usleep(1000);
            continue;
        }
        if (file.fd < 0 && (file = open_node_file(dir, kind, random)).fd < 0)
            _exit(2);
        long session_end = kind.keeps_open ? now_ms() + SESSION_MS + long(random() % 80) : 0;
        if (kind.whole_records) {
            int record = callers_record(node, random);
            if (!whole_record_session(file, record, kind.locking, session_end, counts[size_t(record)]))
                _exit(3);
        } else {
            do {
                int record = callers_record(node, random);
                if (!count_call(file, record, kind.locking))
                    _exit(3);
                counts[size_t(record)]++;
                if (kind.keeps_open)
                    usleep(3000);
            } while (now_ms() < session_end);
        }
        if (!kind.keeps_open)
            close_node_file(file);
        usleep(1000 + unsigned(random() % 3000));
    }
    ssize_t size = ssize_t(counts.size() * sizeof(int));
    _exit(write(out, counts.data(), size_t(size)) == size ? 0 : 4);
}

// The counts a node wrote to its pipe; false unless the node ended well.
bool collect_node(std::pair<int, int> node, std::vector<int> &counted)
{
    std::vector<int> counts(RECORDS, 0);
    size_t size = counts.size() * sizeof(int), got = 0;
    for (ssize_t n; got < size && (n = read(node.second, reinterpret_cast<char *>(counts.data()) + got,
                                             size - got)) > 0;)
        got += size_t(n);
    close(node.second);
    int status = 0;
    waitpid(node.first, &status, 0);
    for (int i = 0; i < RECORDS; i++)
        counted[size_t(i)] += counts[size_t(i)];
    return WIFEXITED(status) && WEXITSTATUS(status) == 0 && got == size;
}

int calls_of(const std::string &users, int record)
{
    size_t at = size_t(record) * 152 + CALLS_OFFSET;
    return (unsigned char)users[at] | ((unsigned char)users[at + 1] << 8);
}

std::vector<int16_t> levels_of(const std::string &users)
{
    std::vector<int16_t> levels;
    for (int i = 0; i < RECORDS && size_t(i + 1) * 152 <= users.size(); i++)
        levels.push_back(level_of(users, i));
    return levels;
}

int differences(const std::vector<int16_t> &levels, const std::vector<int16_t> &expected)
{
    int differ = 0;
    for (size_t i = 0; i < expected.size(); i++)
        differ += i >= levels.size() || levels[i] != expected[i];
    return differ;
}

std::string board_config_with(int brackets)
{
    return board_config("USERS.DAT", 5, 0, "", BRACKETS[brackets]);
}

// The levels /S gives `users` under each bracket table, from kv itself on a
// quiet copy: nodes change calls only, so these are every run's result.
std::vector<std::vector<int16_t>> levels_on_a_quiet_board(const std::string &users)
{
    std::vector<std::vector<int16_t>> levels;
    for (int brackets = 0; brackets < 2; brackets++) {
        ScratchDir quiet;
        write_file(quiet / "KV.CFG", board_config_with(brackets));
        write_file(quiet / "USERS.DAT", users);
        KvResult r = run_kv(quiet.path, {"/S"});
        EXPECT_EQ(r.status, 0) << r.error_stream;
        levels.push_back(levels_of(read_file(quiet / "USERS.DAT")));
    }
    return levels;
}

// The line in which a completed run says which levels it left as they were
// (changed by another program, or in records locked past its wait).
const char *const LEVELS_LEFT = "Levels left as they were: ";

// The levels a committed run says it left: the numbers of that line, 0 when
// there is none.
long levels_left_in(const std::string &error_stream)
{
    size_t from = error_stream.find(LEVELS_LEFT);
    if (from == std::string::npos)
        return 0;
    long sum = 0;
    for (size_t i = from; i < error_stream.size() && error_stream[i] != '\n'; i++)
        if (isdigit((unsigned char)error_stream[i]) && !isdigit((unsigned char)error_stream[i - 1]))
            sum += strtol(error_stream.c_str() + i, nullptr, 10);
    return sum;
}

// The users file with the callers paused and no node holding a record
// lock: a node that locks from read to write has put its record back by
// then, whatever level it holds.
std::string read_when_sessions_end(const std::string &path)
{
    *callers_paused() = 1;
    int fd = open(path.c_str(), O_RDONLY);
    struct flock whole = {};
    whole.l_type = F_RDLCK;
    whole.l_whence = SEEK_SET;
    while (fd >= 0 && fcntl(fd, F_OFD_SETLKW, &whole) != 0)
        ;
    std::string bytes = read_file(path);
    close(fd);
    *callers_paused() = 0;
    return bytes;
}

// Lines joined by spaces, for a figure line.
std::string one_line(std::string text)
{
    while (!text.empty() && text.back() == '\n')
        text.pop_back();
    std::replace(text.begin(), text.end(), '\n', ' ');
    return text;
}

// What the runs of /S did to the levels, over the whole simulation.
struct RunFigures {
    int runs = 0, committed = 0;
    long levels_set = 0;              // levels the committed runs had to change
    long counted = 0;                 // levels the runs' own line says they left
    long missing = 0;                 // levels neither set nor counted
    std::string refusal;              // what the first run that did not commit said
};

// One run of /S with the bracket table `brackets`: its figures added to
// `figures`; a committed run's levels checked against `expected` when
// `check_levels`. Returns the run's status.
int run_night(const ScratchDir &dir, int brackets, const std::vector<int16_t> &expected, bool check_levels,
              RunFigures &figures)
{
    write_file(dir / "KV.CFG", board_config_with(brackets));
    std::vector<int16_t> before = levels_of(read_file(dir / "USERS.DAT"));
    KvResult r = run_kv(dir.path, {"/S"});
    EXPECT_TRUE(r.status == 0 || r.status == 1) << r.error_stream;
    figures.runs++;
    if (r.status != 0) {
        if (figures.refusal.empty())
            figures.refusal = one_line(r.error_stream);
        return r.status;
    }
    figures.committed++;
    figures.levels_set += differences(before, expected);
    long left = levels_left_in(r.error_stream);
    figures.counted += left;
    long differ = differences(levels_of(read_when_sessions_end(dir / "USERS.DAT")), expected);
    if (check_levels && differ > left)
        figures.missing += differ - left;
    return r.status;
}

// Names the kind in gtest's messages.
void PrintTo(const NodeKind &kind, std::ostream *out)
{
    *out << kind.name;
}

class LiveBoard : public ::testing::TestWithParam<NodeKind> {};

} // namespace

TEST_P(LiveBoard, NoNodeLosesAnUpdate)
{
    if (getenv("KV_EXE") && *getenv("KV_EXE"))
        GTEST_SKIP() << "POSIX node processes";
    const NodeKind &kind = GetParam();
    ScratchDir dir;
    std::vector<TestUser> users;
    for (int i = 0; i < RECORDS; i++)
        users.push_back(TestUser{"CALLER " + std::to_string(i), "HERE", "12-01-87", 20, i % 7, i % 5, i, 100});
    std::string start = make_users_file(users);
    std::vector<std::vector<int16_t>> expected = levels_on_a_quiet_board(start);
    write_file(dir / "USERS.DAT", start);
    ASSERT_EQ(mkdir((dir / "chroot").c_str(), 0755), 0);
    ASSERT_EQ(link((dir / "USERS.DAT").c_str(), (dir / "chroot/USERS.DAT").c_str()), 0);

    ASSERT_NE(callers_paused(), nullptr);
    long end = now_ms() + RUN_MS;
    std::vector<std::pair<int, int>> nodes; // pid, pipe
    for (int node = 0; node < NODES; node++) {
        int out[2];
        ASSERT_EQ(pipe(out), 0);
        pid_t pid = fork();
        if (pid == 0) {
            close(out[0]);
            run_node(dir, node, kind, end, out[1]);
        }
        close(out[1]);
        nodes.push_back({pid, out[0]});
    }
    std::mt19937 random{12345u};
    RunFigures figures;
    while (now_ms() < end - 100) {
        usleep(unsigned(random() % 40000));
        int brackets = figures.runs % 2;
        run_night(dir, brackets, expected[size_t(brackets)], keeps_levels(kind), figures);
    }
    std::vector<int> counted(RECORDS, 0);
    bool nodes_well = true;
    for (auto &node : nodes)
        nodes_well = collect_node(node, counted) && nodes_well;
    ASSERT_TRUE(nodes_well) << "a node failed";

    // The next night, on a quiet board, mends any level a node put back.
    int brackets = figures.runs % 2;
    RunFigures quiet;
    EXPECT_EQ(run_night(dir, brackets, expected[size_t(brackets)], true, quiet), 0);
    std::string after = read_file(dir / "USERS.DAT");
    ASSERT_EQ(after.size(), size_t(RECORDS) * 152);
    long increments = 0, lost = 0;
    for (int i = 0; i < RECORDS; i++) {
        increments += counted[size_t(i)];
        lost += 100 + counted[size_t(i)] - calls_of(after, i);
    }
    std::cout << "[ live board ] " << kind.name << ": " << increments << " increments, " << lost << " lost; "
              << figures.runs << " runs of /S, " << figures.committed << " committed; " << figures.levels_set
              << " levels set, " << figures.counted << " counted, " << figures.missing << " missing\n";
    if (!figures.refusal.empty())
        std::cout << "[ live board ] the first run that did not commit: " << figures.refusal << "\n";
    EXPECT_EQ(lost, 0);
    EXPECT_GT(increments, 100);
    EXPECT_GT(figures.committed, 0);
    EXPECT_GT(figures.levels_set, 0) << "no run had a level to change";
    EXPECT_EQ(figures.missing, 0) << "levels /S set that are neither there nor counted";
    EXPECT_EQ(differences(levels_of(after), expected[size_t(brackets)]), 0) << "the quiet night left wrong levels";
}

namespace {

std::string kind_name(const ::testing::TestParamInfo<NodeKind> &info)
{
    return info.param.name;
}

} // namespace

INSTANTIATE_TEST_SUITE_P(Nodes, LiveBoard, ::testing::ValuesIn(KINDS), kind_name);
