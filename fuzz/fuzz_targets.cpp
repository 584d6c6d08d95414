// Fuzz harnesses: the configuration reader runs in this process, as it
// ends nothing; a whole run ends its process, so each runs in a child of
// its own, in a scratch directory.
#include "fuzz_targets.h"

#include "config/config.h"
#include "platform/platform.h"
#include "run/run.h"

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <ftw.h>
#include <sstream>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// One scratch directory for the whole process, removed when it exits (the
// fuzzers and the corpus test end through exit; a crash leaves it).
std::string scratch;

int remove_entry(const char *path, const struct stat *, int, struct FTW *)
{
    return remove(path);
}

void remove_scratch_dir()
{
    nftw(scratch.c_str(), remove_entry, 16, FTW_DEPTH | FTW_PHYS);
}

std::string scratch_dir()
{
    if (scratch.empty()) {
        const char *base = getenv("TMPDIR");
        std::string pattern = std::string(base && *base ? base : "/tmp") + "/kv-fuzz-XXXXXX";
        if (!mkdtemp(pattern.data()))
            abort();
        scratch = pattern;
        atexit(remove_scratch_dir);
    }
    return scratch;
}

void put(const std::string &name, const std::string &bytes)
{
    std::ofstream out(scratch_dir() + "/" + name, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), std::streamsize(bytes.size()));
}

std::string get(const std::string &name)
{
    std::ifstream in(scratch_dir() + "/" + name, std::ios::binary);
    std::ostringstream bytes;
    bytes << in.rdbuf();
    return bytes.str();
}

// Runs `job` in a child process in the scratch directory and ends it as
// main does; true when it completed (status 0 or 2). A child that a
// signal ended is a crash of the harness too.
template <typename Job> bool run_in_scratch(Job job)
{
    pid_t child = fork();
    if (child < 0)
        abort();
    if (child == 0) {
        if (chdir(scratch_dir().c_str()) != 0)
            _exit(99);
        proc_exit(job());
    }
    int status = 0;
    if (waitpid(child, &status, 0) != child || !WIFEXITED(status) || WEXITSTATUS(status) == 99)
        __builtin_trap();
    return WEXITSTATUS(status) != 1;
}

// The next NUL-ended text of the input, without bytes that would end its
// line early, so that the fixed lines stay where they are.
std::string next_text(const uint8_t *&p, const uint8_t *end, size_t limit)
{
    std::string text;
    while (p < end && *p != 0) {
        if (*p != '\n' && *p != 26 && *p != ';' && text.size() < limit)
            text += char(*p);
        p++;
    }
    if (p < end)
        p++;
    return text;
}

// Text of digits, signs and spaces only, for line 5's two numbers.
std::string numbers_only(const std::string &text)
{
    std::string kept;
    for (char c : text)
        if ((c >= '0' && c <= '9') || c == '-' || c == '+' || c == ' ')
            kept += c;
    return kept;
}

bool only_levels_differ(const std::string &before, const std::string &after)
{
    if (before.size() != after.size())
        return false;
    for (size_t i = 0; i < before.size(); i++) {
        size_t in_record = i % 152;
        bool level_word = i / 152 < before.size() / 152 && (in_record == 119 || in_record == 120);
        if (!level_word && before[i] != after[i])
            return false;
    }
    return true;
}

} // namespace

void fuzz_config(const uint8_t *data, size_t size)
{
    put("FUZZ.CFG", std::string(reinterpret_cast<const char *>(data), size));
    ConfigReading reading = read_configuration((scratch_dir() + "/FUZZ.CFG").c_str());
    if (reading.stop_message.empty() && reading.lines.size() < 5)
        __builtin_trap(); // a complete reading has its five fixed lines
    for (const ConfigLine &line : reading.lines)
        if (line.number < 1 || line.data.empty())
            __builtin_trap();
}

void fuzz_run(const uint8_t *data, size_t size)
{
    if (size == 0)
        return;
    const uint8_t *p = data + 1, *end = data + size;
    RunOptions options{data[0] & 1, (data[0] >> 1) & 1, (data[0] >> 2) & 1};
    if (!options.top_uploaders && !options.security_levels && !options.users_list)
        options.users_list = 1;
    std::string line3 = next_text(p, end, 70), line4 = next_text(p, end, 70);
    std::string line5 = numbers_only(next_text(p, end, 40));
    std::string brackets = next_text(p, end, 4000);
    std::string users(reinterpret_cast<const char *>(p), size_t(end - p));
    std::string trailer = (data[0] & 8) ? " TRAILER.TXT" : "";

    put("KV.CFG", "USERS.DAT\r\nUSERS.LST\r\n" + line3 + "\r\n" + line4 + "\r\n" + line5 + " TOPTEN.TXT" + trailer +
                      "\r\n" + brackets);
    put("USERS.DAT", users);
    put("TRAILER.TXT", brackets);
    unlink((scratch_dir() + "/USERS.BAK").c_str());
    bool completed = run_in_scratch([&] { return process_users_file("KV.CFG", options); });

    if (access((scratch_dir() + "/USERS.DAT.kv-new").c_str(), F_OK) == 0)
        __builtin_trap(); // every run, complete or not, leaves no temporary file
    if (options.security_levels && access((scratch_dir() + "/USERS.BAK").c_str(), F_OK) == 0) {
        std::string after = get("USERS.DAT");
        if (get("USERS.BAK") != users || (completed ? !only_levels_differ(users, after) : after != users))
            __builtin_trap();
    } else if (get("USERS.DAT") != users) {
        __builtin_trap();
    }
}
