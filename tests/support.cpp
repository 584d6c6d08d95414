// Test helpers shared by the unit and end-to-end tests.
#include "support.h"
#include "commit/change_list.h"
#include "commit/commit.h"
#include "platform/platform.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <algorithm>
#include <fstream>
#include <dirent.h>
#include <ftw.h>
#include <grp.h>
#include <pwd.h>
#include <sstream>
#include <sys/stat.h>
#include <sys/wait.h>
#include <poll.h>
#include <unistd.h>

namespace {

// Callback of the nftw walk in ~ScratchDir. remove() takes both files and empty directories, so
// one call serves every entry, and a nonzero result from it ends the walk.
int remove_entry(const char *path, const struct stat *, int, struct FTW *)
{
    return remove(path);
}

// Rows start at multiples of 16, and `to` limits only where a row may start, so the last row is
// shown whole: from 37 to 53 prints the rows at 32 and 48, up to byte 63.
std::string hex_dump(const std::string &bytes, size_t from, size_t to)
{
    std::ostringstream out;
    char cell[24];
    for (size_t row = from - from % 16; row < to && row < bytes.size(); row += 16) {
        snprintf(cell, sizeof cell, "%06zx", row);
        out << "  " << cell << ":";
        for (size_t i = row; i < row + 16 && i < bytes.size(); i++) {
            // Without the cast a byte above 0x7F would be sign-extended where char is signed, and
            // A0 would print as ffffffa0.
            snprintf(cell, sizeof cell, " %02x", (unsigned char)bytes[i]);
            out << cell;
        }
        out << "\n";
    }
    return out.str();
}

// Stores the low 16 bits, low byte first: 300 becomes 2C 01, and -1 becomes FF FF. level_of reads
// a word back the same way.
void put_word(std::string &record, int offset, int value)
{
    record[size_t(offset)] = char(value & 0xFF);
    record[size_t(offset) + 1] = char((value >> 8) & 0xFF);
}

// Replaces as many bytes as it puts in, so the record keeps its length and the fields after this
// one stay at their offsets. Text beyond `width` is cut; shorter text leaves the rest of the field
// as it was.
void put_text(std::string &record, int offset, const std::string &text, size_t width)
{
    record.replace(size_t(offset), std::min(text.size(), width), text.substr(0, width));
}

} // namespace

// A null base means TMPDIR, and an unset or empty one falls back to /tmp.
ScratchDir::ScratchDir(const char *base)
{
    if (!base)
        base = getenv("TMPDIR");
    std::string pattern = std::string(base && *base ? base : "/tmp") + "/kv-test-XXXXXX";
    // mkdtemp writes the chosen name over the X's, so it needs a writable copy that ends in a NUL.
    std::vector<char> name(pattern.begin(), pattern.end());
    name.push_back('\0');
    if (!mkdtemp(name.data()))
        throw std::runtime_error("mkdtemp failed");
    path = name.data();
}

ScratchDir::~ScratchDir()
{
    // FTW_DEPTH visits a directory after its contents, when remove() can take it. FTW_PHYS keeps
    // the walk from following symbolic links, so the binaries that InstalledNightly links to are
    // not touched.
    nftw(path.c_str(), remove_entry, 16, FTW_DEPTH | FTW_PHYS);
}

// A file that can't be opened reads as an empty string, so a test that must tell a missing file
// from an empty one asks file_exists as well.
std::string read_file(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream bytes;
    bytes << in.rdbuf();
    return bytes.str();
}

std::vector<std::string> files_in(const std::string &dir)
{
    std::vector<std::string> names;
    if (DIR *d = opendir(dir.c_str())) {
        while (dirent *entry = readdir(d))
            if (strcmp(entry->d_name, ".") != 0 && strcmp(entry->d_name, "..") != 0)
                names.push_back(entry->d_name);
        closedir(d);
    }
    // readdir gives names in no particular order; sorting lets a test compare the list as a whole.
    std::sort(names.begin(), names.end());
    return names;
}

// An existing file is truncated and rewritten in place, so it keeps its inode and mode. Tests that
// copy another board's users over the file depend on that.
void write_file(const std::string &path, const std::string &bytes)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), std::streamsize(bytes.size()));
}

bool file_exists(const std::string &path)
{
    return access(path.c_str(), F_OK) == 0;
}

std::string golden(const std::string &name)
{
    std::string path = std::string(KV_GOLDEN_DIR) + "/" + name;
    // Checked first because read_file would turn a missing file into an empty expectation.
    if (!file_exists(path))
        throw std::runtime_error("missing golden file " + path);
    return read_file(path);
}

const std::vector<TestUser> THREE_USERS = {
    {"ANNA EXAMPLE", "ELM GROVE, OH", "04-17-87", 20, 57, 12, 412, 233},
    {"BEN SAMPLE", "PINE RIDGE, TX", "04-18-87", 20, 31, 40, 398, 87},
    {"CORA DEMO", "CEDAR BLUFF, KS", "03-02-87", 20, 0, 5, 27, 4},
};
// Copied from THREE_USERS, which must stay defined above it: objects of one source file are
// initialized in the order they are written.
const std::vector<TestUser> TWO_USERS(THREE_USERS.begin(), THREE_USERS.begin() + 2);

// Builds one 152-byte record: filler first, then the known fields over it. Bytes no field covers,
// such as 123 and 124, keep their filler, so a pass that disturbs them shows in a byte comparison.
std::string make_record(const TestUser &user)
{
    std::string record(152, '\0');
    for (size_t i = 0; i < record.size(); i++)
        record[i] = char(0xA0 + i % 7); // filler the passes must carry through
    std::string name = user.name, from = user.calling_from, last_on = user.last_on;
    // The added NULs overwrite the filler up to the field's end: "BEN SAMPLE" gives ten letters
    // and ten NULs. A name of 20 characters or more fills the field and leaves no NUL.
    put_text(record, 0, name + std::string(20, '\0'), 20);
    put_text(record, 25, from + std::string(24, '\0'), 24);
    put_text(record, 87, last_on + std::string(8, '\0'), 8);
    put_word(record, 119, user.level);
    put_word(record, 121, user.calls);
    put_word(record, 125, user.message_number);
    put_word(record, 145, user.uploads);
    put_word(record, 147, user.downloads);
    return record;
}

// Records follow each other with no header or separator, so record k, counted from 0, starts at
// byte k * 152.
std::string make_users_file(const std::vector<TestUser> &users)
{
    std::string file;
    for (const TestUser &user : users)
        file += make_record(user);
    return file;
}

// The record number counts from 0 and must lie within the file; the level of record 2 is at byte
// 423.
int16_t level_of(const std::string &users_file, int record_number)
{
    size_t at = size_t(record_number) * 152 + 119;
    // The casts keep a low byte such as C8 from being sign-extended over the high byte. The
    // conversion to int16_t then restores the sign: FF FF is 65535 and becomes -1.
    return int16_t((unsigned char)users_file[at] | ((unsigned char)users_file[at + 1] << 8));
}

std::string dos(const std::string &text)
{
    std::string out;
    for (char c : text) {
        if (c == '\n')
            out += '\r';
        out += c;
    }
    return out;
}

::testing::AssertionResult same_bytes(const std::string &expected, const std::string &actual)
{
    if (expected == actual)
        return ::testing::AssertionSuccess();
    // Ends at the first differing byte or, where one string is the beginning of the other, at the
    // shorter one's length.
    size_t at = 0;
    while (at < expected.size() && at < actual.size() && expected[at] == actual[at])
        at++;
    // The test keeps the unsigned subtraction from wrapping near the start. A difference at 100
    // dumps from 68, which hex_dump rounds down to 64, to the row at 144.
    size_t from = at > 32 ? at - 32 : 0;
    return ::testing::AssertionFailure()
           << "bytes differ at offset " << at << " (expected " << expected.size() << " bytes, got " << actual.size()
           << ")\nexpected:\n"
           << hex_dump(expected, from, at + 48) << "actual:\n"
           << hex_dump(actual, from, at + 48);
}

namespace {

// Declared ahead because the functions that start programs come before its definition. Both
// unnamed namespaces are the same one within this source file, so this names that definition.
KvProcess start_program(std::vector<std::string> command, const std::string &dir, long clock,
                        const std::vector<std::string> &environment);

} // namespace

namespace {

// Under Wine a program now and then ends with status 1 and not a word,
// before it has run at all (the loader, on a loaded machine). kv and
// kvcheck never end with status 1 without a message, so such a result is
// Wine's own: the program is started once more.
bool wine_failed_to_start(const KvProcess &process, const KvResult &result)
{
    return process.windows_kv && result.status == 1 && result.error_stream.empty() && result.output_stream.empty();
}

} // namespace

// The command is built as prefix, wrapper, program, arguments, so strace or setpriv in the prefix
// runs the wrapper too. Empty variables count as unset. The caller must pass the process to
// finish_kv, which closes its pipes and reaps it.
KvProcess start_kv(const std::string &dir, const std::vector<std::string> &args, long clock,
                   const std::vector<std::string> &prefix, const std::vector<std::string> &environment)
{
    std::vector<std::string> command = prefix;
    const char *wrapper = getenv("KV_EXE_WRAPPER");
    if (wrapper && *wrapper)
        command.push_back(wrapper);
    const char *exe = getenv("KV_EXE");
    command.push_back(exe && *exe ? exe : KV_BINARY);
    command.insert(command.end(), args.begin(), args.end());
    KvProcess process = start_program(command, dir, clock, environment);
    std::string name = exe && *exe ? exe : "";
    // Only a KV_EXE ending in ".exe" turns on the line-end conversion and the second start; the
    // built-in binary leaves the name empty here and so counts as a host program.
    process.windows_kv = name.size() > 4 && name.compare(name.size() - 4, 4, ".exe") == 0;
    return process;
}

KvResult run_kvcheck(const std::string &dir, const std::vector<std::string> &args,
                     const std::vector<std::string> &environment)
{
    std::vector<std::string> command;
    const char *wrapper = getenv("KV_EXE_WRAPPER");
    const char *exe = getenv("KVCHECK_EXE");
    // The wrapper goes only before a program named by KVCHECK_EXE; the built-in binary runs
    // directly even when a wrapper is set.
    if (exe && *exe && wrapper && *wrapper)
        command.push_back(wrapper);
    command.push_back(exe && *exe ? exe : KVCHECK_BINARY);
    command.insert(command.end(), args.begin(), args.end());
    KvProcess process = start_program(command, dir, 545736600, environment);
    // Any KVCHECK_EXE counts as a Windows program, whatever its suffix, unlike in start_kv.
    process.windows_kv = exe && *exe;
    KvResult result = finish_kv(process);
    if (wine_failed_to_start(process, result)) {
        process = start_program(command, dir, 545736600, environment);
        // Set again because start_program returns each new process with the flag off, and
        // finish_kv needs it to convert the lines.
        process.windows_kv = true;
        result = finish_kv(process);
    }
    return result;
}

// Runs the built-in binary whatever KV_EXE says, so there is no wrapper, line-end conversion or
// second start here.
KvResult run_kvundo(const std::string &dir, const std::vector<std::string> &args,
                    const std::vector<std::string> &prefix, const std::vector<std::string> &environment)
{
    std::vector<std::string> command = prefix;
    command.push_back(KVUNDO_BINARY);
    command.insert(command.end(), args.begin(), args.end());
    KvProcess process = start_program(command, dir, 545736600, environment);
    return finish_kv(process);
}

KvResult run_shipped_kv(const std::string &dir, const std::vector<std::string> &args,
                        const std::vector<std::string> &environment)
{
    std::vector<std::string> command = {KV_SHIPPED_BINARY};
    command.insert(command.end(), args.begin(), args.end());
    KvProcess process = start_program(command, dir, 545736600, environment);
    return finish_kv(process);
}

namespace {

// Forks and runs the command in `dir` with its standard and error output on two pipes, and returns
// the reading ends. A failure in the child shows only as a status: 126 if the directory can't be
// entered, 127 if the program can't be run.
KvProcess start_program(std::vector<std::string> command, const std::string &dir, long clock,
                        const std::vector<std::string> &environment)
{
    int err_pipe[2], out_pipe[2];
    if (pipe(err_pipe) != 0 || pipe(out_pipe) != 0)
        throw std::runtime_error("pipe failed");
    pid_t child = fork();
    if (child == 0) {
        dup2(err_pipe[1], 2);
        dup2(out_pipe[1], 1);
        // With an empty input, a program that reads from it gets the end at once instead of
        // waiting on the terminal.
        int null_input = open("/dev/null", O_RDONLY);
        dup2(null_input, 0);
        close(err_pipe[0]);
        close(out_pipe[0]);
        if (chdir(dir.c_str()) != 0)
            _exit(126);
        setenv("TZ", "UTC", 1);
        setenv("KV_TEST_CLOCK", std::to_string(clock).c_str(), 1);
        setenv("KV_TEST_PART", "kvtest", 1);  // reports' temporaries a test can name
        // These come after the defaults above, so a test can replace the clock or time zone.
        // putenv keeps the pointer it is given, hence the copy, which lasts until exec replaces
        // the process.
        for (const std::string &setting : environment)
            putenv(strdup(setting.c_str()));
        std::vector<char *> argv;
        // The pointers lead into `command`, which must not change between here and execvp.
        for (std::string &word : command)
            argv.push_back(word.data());
        argv.push_back(nullptr);
        execvp(argv[0], argv.data());
        _exit(127);
    }
    // While the parent held a writing end, its own reads would never see the end of the stream,
    // and drain_both would wait forever.
    close(err_pipe[1]);
    close(out_pipe[1]);
    return KvProcess{child, err_pipe[0], out_pipe[0], "", false};
}

} // namespace

namespace {

// The error stream as the tests expect it, lines ended by LF: a Windows
// kv's CR LF pairs become LF, and any lone LF of it is marked so that the
// comparison fails.
std::string host_lines(const KvProcess &process, const std::string &text)
{
    if (!process.windows_kv)
        return text;
    std::string lines;
    for (size_t i = 0; i < text.size(); i++) {
        // Drops the CR of a pair only; a lone CR stays. The LF that follows is judged by the
        // original text, not by `lines`, so it still sees its CR: "a\r\nb\n" becomes "a\nb[LF
        // without CR]\n".
        if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n')
            continue;
        if (text[i] == '\n' && (i == 0 || text[i - 1] != '\r'))
            lines += "[LF without CR]";
        lines += text[i];
    }
    return lines;
}

} // namespace

// Returns true once the text has appeared, false if the stream ends or fails first. What was read
// stays in the process for finish_kv to include. Standard output is not read meanwhile, so the
// text must come before the program fills that pipe.
bool wait_for_error_text(KvProcess &process, const std::string &text)
{
    char buffer[256];
    // The whole text so far is searched each time, as the awaited words may be split between two
    // reads.
    while (host_lines(process, process.error_stream).find(text) == std::string::npos) {
        ssize_t got = read(process.error_fd, buffer, sizeof buffer);
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
            return false;
        process.error_stream.append(buffer, size_t(got));
    }
    return true;
}

// Removes the notes strace itself writes to the shared error stream.
std::string without_strace_notes(std::string text)
{
    size_t at;
    while ((at = text.find("strace: Requested path")) != std::string::npos)
        text.erase(at, text.find('\n', at) + 1 - at);
    return text;
}

// Reads both streams to their ends at once, so that a program writing
// more to one of them than a pipe holds never waits on the other.
void drain_both(int error_fd, int output_fd, std::string &error_text, std::string &output_text)
{
    struct pollfd streams[2] = {{error_fd, POLLIN, 0}, {output_fd, POLLIN, 0}};
    std::string *texts[2] = {&error_text, &output_text};
    char buffer[4096];
    for (int open_streams = 2; open_streams > 0;) {
        if (poll(streams, 2, -1) < 0) {
            if (errno == EINTR)
                continue;
            break;
        }
        for (int i = 0; i < 2; i++) {
            // Tests for any event, not just POLLIN, because a closed pipe may report only POLLHUP;
            // the read then returns 0 and ends the stream.
            if (streams[i].fd < 0 || streams[i].revents == 0)
                continue;
            ssize_t got = read(streams[i].fd, buffer, sizeof buffer);
            if (got > 0) {
                texts[i]->append(buffer, size_t(got));
            } else if (got == 0 || errno != EINTR) {
                // poll skips negative descriptors and reports no events for them, so the finished
                // stream no longer wakes the loop. A read error other than EINTR ends a stream
                // too.
                streams[i].fd = -1;
                open_streams--;
            }
        }
    }
}

// Call once for each process: it closes both pipes and reaps the child. The streams are drained
// before waitpid because a child blocked on a full pipe would never exit.
KvResult finish_kv(KvProcess &process)
{
    KvResult result;
    std::string error_rest;
    drain_both(process.error_fd, process.output_fd, error_rest, result.output_stream);
    // Text read early by wait_for_error_text is joined to the rest before conversion, so a CR LF
    // split between the two still counts as a pair.
    result.error_stream = host_lines(process, without_strace_notes(process.error_stream + error_rest));
    result.output_stream = host_lines(process, result.output_stream);
    close(process.error_fd);
    close(process.output_fd);
    int status = 0;
    waitpid(process.pid, &status, 0);
    // A death by signal is reported as a shell does it: SIGKILL, 9, gives 137.
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return result;
}

KvResult run_kv(const std::string &dir, const std::vector<std::string> &args, long clock,
                const std::vector<std::string> &prefix, const std::vector<std::string> &environment)
{
    KvProcess process = start_kv(dir, args, clock, prefix, environment);
    KvResult result = finish_kv(process);
    // One more start at most; the second result stands even if it looks the same.
    if (wine_failed_to_start(process, result)) {
        process = start_kv(dir, args, clock, prefix, environment);
        result = finish_kv(process);
    }
    return result;
}

// Counts the calls in a strace log by name, in the order of their first appearance.
std::vector<std::pair<std::string, int>> system_calls(const std::string &log)
{
    std::vector<std::pair<std::string, int>> counts;
    std::istringstream lines(read_file(log));
    for (std::string line; std::getline(lines, line);) {
        // "PID  name(arguments) = result", the PID padded to a width
        size_t name = line.find_first_not_of(' ', line.find(' '));
        size_t paren = line.find('(', name);
        // The npos tests come first because compare throws on a position past the end. Lines that
        // start with --- or +++ report signals and exits, not calls.
        if (name == std::string::npos || paren == std::string::npos || line.compare(name, 3, "---") == 0 ||
            line.compare(name, 3, "+++") == 0)
            continue;
        std::string call = line.substr(name, paren - name);
        auto known = std::find_if(counts.begin(), counts.end(), [&](const auto &c) { return c.first == call; });
        if (known == counts.end())
            counts.push_back({call, 1});
        else
            known->second++;
    }
    return counts;
}

// The environment is looked at on each call, but the probe runs once per test process. It tries an
// injection, not just a trace, since the fault tests need both; -1 means not yet probed.
bool have_strace()
{
    const char *off = getenv("KV_NO_STRACE");
    if (off && *off)
        return false;
    static int known = -1;
    if (known < 0)
        known = system("strace -f -o /dev/null -e inject=getpid:error=EPERM:when=1 true >/dev/null 2>&1") == 0;
    return known == 1;
}

// A command prefix that makes `syscall` fail or kill the program on this one file. Both the full
// path and the bare name are given, so it matches whichever the program uses. The trace goes to
// /dev/null, away from the error stream the tests compare.
std::vector<std::string> fault(const ScratchDir &dir, const std::string &name, const std::string &syscall,
                               const std::string &inject)
{
    return {"strace", "-f",      "-qq", "-o", "/dev/null", "-P", dir / name, "-P", name, "-e", "trace=" + syscall,
            "-e",     "inject=" + syscall + ":" + inject};
}

// With count 5, level 0 and no trailer the fifth line reads "5 0 TOPTEN.TXT"; a trailer's name is
// added to that same line. The brackets follow as they are given, before the line ends are
// converted.
std::string board_config(const std::string &users, int count, int level, const std::string &trailer,
                         const std::string &brackets)
{
    std::string text = users + "\nUSERS.LST\n10 90\n-1\n" + std::to_string(count) + " " + std::to_string(level) +
                       " TOPTEN.TXT" + (trailer.empty() ? "" : " " + trailer) + "\n" + brackets;
    return dos(text);
}

namespace {

std::string scratch_account_name(const std::string &tag)
{
    // The process id keeps tests running in parallel from sharing an account, and the remainder
    // holds it to five digits so that the name stays short.
    return "kvt" + std::to_string(getpid() % 100000) + tag;
}

bool quietly(const std::string &command)
{
    return system((command + " >/dev/null 2>&1").c_str()) == 0;
}

// CTest gives each test KV_ACCOUNTS_LOCK: "held" for the tests that share
// the lock on the user database, "none" for the rest. A test that makes
// accounts without the lock fights the others over /etc/passwd in a
// parallel run, so it fails here, naming what to do.
void require_accounts_lock(const std::string &name)
{
    const char *lock = getenv("KV_ACCOUNTS_LOCK");
    // Only the value "none" fails the test, so a test started by hand, without the variable,
    // passes. The failure is recorded but the account is still made.
    if (lock && std::string(lock) == "none")
        ADD_FAILURE() << "makes the account " << name
                      << " without the accounts lock: add the test to KV_ACCOUNT_TESTS in tests/CMakeLists.txt";
}

} // namespace

bool running_as_root()
{
    return geteuid() == 0;
}

// Without root, or if the account can't be made, `made` is not set here, so a test must look at it
// before using the ids.
ScratchUser::ScratchUser(const std::string &tag, const std::string &group)
    : name(scratch_account_name(tag))
{
    if (!running_as_root())
        return;
    require_accounts_lock(name);
    // Without a group the user gets one of its own name (-U); with one, that becomes the primary
    // group and no other is created (-N).
    std::string group_option = group.empty() ? "-U" : "-N -g " + group;
    // Clears an account left by an earlier run that had the same process id. Usually there is
    // none, so the result is ignored.
    quietly("userdel " + name);
    if (!quietly("useradd -M -r -s /usr/sbin/nologin " + group_option + " " + name))
        return;
    // getpwnam returns storage that a later call may overwrite, so the ids are copied at once.
    if (const passwd *entry = getpwnam(name.c_str())) {
        uid = entry->pw_uid;
        gid = entry->pw_gid;
        made = true;
    }
}

ScratchUser::~ScratchUser()
{
    if (made)
        quietly("userdel " + name);
}

ScratchGroup::ScratchGroup(const std::string &tag) : name(scratch_account_name(tag))
{
    if (!running_as_root())
        return;
    require_accounts_lock(name);
    quietly("groupdel " + name);
    if (!quietly("groupadd -r " + name))
        return;
    if (const group *entry = getgrnam(name.c_str())) {
        gid = entry->gr_gid;
        made = true;
    }
}

// groupdel refuses a group that is still some user's primary group. Declare the group before such
// a user, so that the user is destroyed first.
ScratchGroup::~ScratchGroup()
{
    if (made)
        quietly("groupdel " + name);
}

void ScratchGroup::add_member(const ScratchUser &user) const
{
    // -a adds to the user's supplementary groups; -G alone would replace them.
    quietly("usermod -a -G " + name + " " + user.name);
}

// A prefix for a test running as root. --init-groups reads the group database when the program
// starts, so add_member must come before that. The "--" keeps the command's own options from being
// taken by setpriv.
std::vector<std::string> as_user(const ScratchUser &user)
{
    return {"setpriv", "--reuid=" + std::to_string(user.uid), "--regid=" + std::to_string(user.gid), "--init-groups",
            "--"};
}

// Locks or unlocks, by `type`, one record: record 3 is bytes 456 to 607. Without `wait`, a
// conflicting lock gives false at once.
bool record_lock(int fd, int record, short type, bool wait)
{
    struct flock lock = {};
    lock.l_type = type;
    lock.l_whence = SEEK_SET;
    lock.l_start = off_t(record) * 152;
    lock.l_len = 152;
    // These locks belong to the open file description, not the process, so two separate opens
    // within one test do conflict. They require l_pid to be 0, which the empty initializer
    // ensures.
    return fcntl(fd, wait ? F_OFD_SETLKW : F_OFD_SETLK, &lock) == 0;
}

// Fills in each change's check from the record it names, so that a list built by hand matches
// `users`. Every record number must lie within `users`.
std::vector<LevelChange> with_name_checks(std::vector<LevelChange> changes, const std::string &users)
{
    for (LevelChange &change : changes)
        change.name_check =
            record_name_check(reinterpret_cast<const unsigned char *>(users.data()) + size_t(change.record) * 152);
    return changes;
}

// Lays out an installation in a scratch directory: the script is copied and made executable, the
// programs are linked. Each mkdir needs its parent made first. `installed` is true only if both
// links were made.
InstalledNightly::InstalledNightly()
{
    mkdir((prefix / "bin").c_str(), 0755);
    mkdir((prefix / "libexec").c_str(), 0755);
    mkdir((prefix / "libexec/kv").c_str(), 0755);
    write_file(prefix / "libexec/kv/kv-nightly", read_file(std::string(KV_SOURCE_DIR) + "/systemd/kv-nightly"));
    chmod((prefix / "libexec/kv/kv-nightly").c_str(), 0755);
    installed = symlink(KV_BINARY, (prefix / "bin/kv").c_str()) == 0 &&
                symlink(KVCHECK_BINARY, (prefix / "bin/kvcheck").c_str()) == 0;
}

int InstalledNightly::run(const std::string &dir, const std::string &log) const
{
    // The shell enters `dir` before it opens the log, so a relative log path lands there. The
    // paths are in single quotes and must contain none themselves.
    std::string command = "cd '" + dir + "' && '" + (prefix / "libexec/kv/kv-nightly") + "' KV.CFG >'" + log + "' 2>&1";
    int status = system(command.c_str());
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128;
}

bool decode_list_file(const std::string &path, ChangeListHeader &header, std::vector<LevelChange> &changes)
{
    std::string text = read_file(path);
    std::vector<unsigned char> bytes(text.begin(), text.end());
    return decode_change_list(bytes, header, changes);
}

uint32_t change_list_kind(const ScratchDir &dir, const char *name)
{
    ChangeListHeader header{};
    std::vector<LevelChange> changes;
    // 0 stands for a list that does not decode.
    return decode_list_file(dir / name, header, changes) ? header.kind : 0;
}

void write_big_users_file(const std::string &path, long count)
{
    std::ofstream file(path, std::ios::binary);
    std::string block;
    for (long i = 0; i < count; i++) {
        block += make_record(TestUser{"USER " + std::to_string(i), "SOMEWHERE", "01-01-87", int(20 + i % 3 * 10),
                                      int(i % 6), int(i % 5 * 2), int(i % 30000), int(10 + i % 50)});
        // Writes in blocks of about 1 MiB, 6,899 records each, so a big file needs neither its
        // full size in memory nor a write per record. The second condition flushes the last,
        // partial block.
        if (block.size() >= (1 << 20) || i + 1 == count) {
            file.write(block.data(), std::streamsize(block.size()));
            block.clear();
        }
    }
    ASSERT_TRUE(file.good());
}

void write_big_board(const ScratchDir &dir, long count)
{
    write_file(dir / "KV.CFG", board_config("USERS.DAT", 5, 0, "", "-2 40\r\n1 30\r\n3 15\r\n"));
    write_big_users_file(dir / "USERS.DAT", count);
}

// Runs the command under a helper that prints its exit status and peak kilobytes, with the output
// and errors sent to files in `dir`. Only the end of the output is kept, as it may be large.
PeakMeasure measure_peak(const ScratchDir &dir, const std::string &command, const std::string &output)
{
    std::string line = "cd '" + dir.path + "' && " + PEAK_MEMORY_BINARY + " " + output + " errors.txt " + command;
    PeakMeasure measured;
    FILE *pipe = popen(line.c_str(), "r");
    if (!pipe || fscanf(pipe, "%d %ld", &measured.status, &measured.peak_kilobytes) != 2)
        ADD_FAILURE() << "can't run " << line;
    if (pipe)
        pclose(pipe);
    // Opened at its end, so tellg gives the size: 10,000 bytes are read from 5,904. For a missing
    // file it gives -1, and the tail stays empty.
    std::ifstream out(dir / output, std::ios::binary | std::ios::ate);
    std::streamoff size = out.tellg(), tail_size = size < 4096 ? size : 4096;
    std::string tail(size_t(tail_size > 0 ? tail_size : 0), '\0');
    out.seekg(size - tail_size);
    out.read(tail.data(), std::streamsize(tail.size()));
    measured.output_tail = tail;
    measured.error_stream = read_file(dir / "errors.txt");
    return measured;
}

// Takes the last message, without its line end, or "" if there is none. If no LF follows, the
// count exceeds what is left and substr stops at the end.
std::string last_kv_message(const std::string &error_stream)
{
    size_t at = error_stream.rfind("KV: ");
    return at == std::string::npos ? "" : error_stream.substr(at, error_stream.find('\n', at) - at);
}

// Returns what kvcheck quotes as kv's message, up to the next quotation mark, so that it can be
// compared with last_kv_message; "" if it foresees no stop.
std::string foreseen_message(const std::string &error_stream)
{
    const std::string lead = "kvcheck: kv would stop: \"";
    size_t at = error_stream.find(lead);
    if (at == std::string::npos)
        return "";
    at += lead.size();
    return error_stream.substr(at, error_stream.find('"', at) - at);
}
