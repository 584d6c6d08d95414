// The stops of kv KV.CFG /T /S /U before and at its commit, one board for
// each: kvcheck foresees the message kv stops with, and kv stops with it
// (status 1). The same table runs under Wine for the boards Windows can
// make, with its own message where Windows stops otherwise.
#include "support.h"

#include <algorithm>
#include <climits>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

enum Board {
    SOUND, NO_CONFIG, FOUR_LINES, LETTER_O_ON_LINE_5, OWN_BACKUP, NO_USERS_FILE, USERS_FILE_IS_A_DIRECTORY,
    USERS_FILE_OTHER_CASE, BACKUP_IS_A_DIRECTORY, SNAPSHOT_IS_A_DIRECTORY, JOURNAL_IS_A_DIRECTORY, LOCK_IS_A_DIRECTORY,
    RUN_LOCK_HELD, USERS_FILE_READ_ONLY, USERS_FILE_UNREADABLE, BOARD_NOT_WRITABLE, NO_TRAILER, TRAILER_UNREADABLE,
    ROOT_IN_A_GROUP_WRITABLE_BOARD, ROOT_USERS_FILE_IN_PUB, ROOT_TOP_FILE_IN_PUB, BACKUP_READ_WITHOUT_DELETE_SHARING, BACKUP_A_SECOND_NAME
};

// A board and the stop on each host: nullptr where the host cannot make
// the board, "" where kv does not stop. "%s" stands for the board
// directory.
struct StopRow {
    Board board;
    const char *name;
    const char *linux_stop;
    const char *windows_stop;
};

const char CANT_ACCESS_USERS[] = "KV: Can't access file USERS.DAT";

const StopRow STOPS[] = {
    {SOUND, "a sound board", "", ""},
    {NO_CONFIG, "no configuration", "KV: can't open KV.CFG", "KV: can't open KV.CFG"},
    {FOUR_LINES, "four lines", "KV: Configuration file doesn't have enough data lines",
     "KV: Configuration file doesn't have enough data lines"},
    {LETTER_O_ON_LINE_5, "a letter O for a 0 on line 5", "KV: Configuration file doesn't have enough data lines",
     "KV: Configuration file doesn't have enough data lines"},
    {OWN_BACKUP, "a users file named as its backup", "KV: USERS.BAK can't be its own backup",
     "KV: USERS.BAK can't be its own backup"},
    {NO_USERS_FILE, "no users file", CANT_ACCESS_USERS, CANT_ACCESS_USERS},
    {USERS_FILE_IS_A_DIRECTORY, "the users file a directory", CANT_ACCESS_USERS, CANT_ACCESS_USERS},
    // Windows folds letter case: users.dat is USERS.DAT there.
    {USERS_FILE_OTHER_CASE, "the users file in other letters", CANT_ACCESS_USERS, ""},
    // Windows cannot replace a directory by a rename: kv.exe names the backup.
    {BACKUP_IS_A_DIRECTORY, "the backup a directory", CANT_ACCESS_USERS, "KV: Can't access file USERS.BAK"},
    {SNAPSHOT_IS_A_DIRECTORY, "the backup copy's name a directory", CANT_ACCESS_USERS, CANT_ACCESS_USERS},
    {JOURNAL_IS_A_DIRECTORY, "the journal's name a directory", CANT_ACCESS_USERS, CANT_ACCESS_USERS},
    {LOCK_IS_A_DIRECTORY, "the run lock's name a directory", CANT_ACCESS_USERS, CANT_ACCESS_USERS},
    {RUN_LOCK_HELD, "another /S under way", CANT_ACCESS_USERS, CANT_ACCESS_USERS},
    {USERS_FILE_READ_ONLY, "a users file kv may not write", CANT_ACCESS_USERS, nullptr},
    {USERS_FILE_UNREADABLE, "a users file kv may not read", CANT_ACCESS_USERS, nullptr},
    {BOARD_NOT_WRITABLE, "a board directory kv may not write", CANT_ACCESS_USERS, nullptr},
    {NO_TRAILER, "no trailer", "KV: TRAILER.TXT not found!", "KV: TRAILER.TXT not found!"},
    {TRAILER_UNREADABLE, "a trailer kv may not read", "KV: TRAILER.TXT not found!", nullptr},
    {ROOT_IN_A_GROUP_WRITABLE_BOARD, "root in a board its group can write",
     "KV: Users other than root can write to %s; kv run as root opens no file there", nullptr},
    // ... met by the entry that opens the file there: the hold, /T.
    {ROOT_USERS_FILE_IN_PUB, "root, the users file where its group can write",
     "KV: Users other than root can write to %s/pub; kv run as root opens no file there", nullptr},
    {ROOT_TOP_FILE_IN_PUB, "root, the top uploader file where its group can write",
     "KV: Users other than root can write to %s/pub; kv run as root opens no file there", nullptr},
    // Another program reads the backup: a rename replaces it here, and on
    // Windows only with delete sharing, so that kv.exe stops at the commit
    // and, foreseen, before anything.
    {BACKUP_READ_WITHOUT_DELETE_SHARING, "another program reads the backup", "", "KV: Can't access file USERS.BAK"},
    {BACKUP_A_SECOND_NAME, "the backup a second name of the users file", "",
     "KV: Can't access file USERS.BAK: it is a second name of USERS.DAT, to be removed with the nodes down"},
};

bool under_wine()
{
    const char *exe = getenv("KVCHECK_EXE");
    return exe && *exe;
}


std::string without_cr(std::string text)
{
    text.erase(std::remove(text.begin(), text.end(), '\r'), text.end());
    return text;
}

// Holds a file as another program does while kvcheck and kv run: under
// Wine the test node, which opens it sharing reading alone.
struct Holder {
    Holder(const std::string &dir, const std::string &name)
    {
        std::string exe = getenv("KV_EXE");
        std::string node = exe.substr(0, exe.find_last_of('/') + 1) + "kv-node.exe";
        const char *wine = getenv("KV_EXE_WRAPPER");
        pid = fork();
        if (pid == 0) {
            if (chdir(dir.c_str()) != 0)
                _exit(99);
            execl(wine, wine, node.c_str(), "reader", name.c_str(), "60", static_cast<char *>(nullptr));
            _exit(99);
        }
        for (int i = 0; i < 400 && !file_exists(dir + "/" + name + ".ready"); i++)
            usleep(50000);
        held = file_exists(dir + "/" + name + ".ready");
    }
    ~Holder()
    {
        if (pid > 0) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
    }
    pid_t pid = -1;
    bool held = false;
};

// Builds the board for `board` in `dir`, owned by `owner` where kv runs
// as root and steps down to the board's account; false when it could not.
bool make_board(Board board, const std::string &dir, const ScratchUser *owner)
{
    bool made = true;
    std::string users = board == OWN_BACKUP ? "USERS.BAK" : board == ROOT_USERS_FILE_IN_PUB ? "pub/USERS.DAT" : "USERS.DAT";
    bool stays_root = board == ROOT_IN_A_GROUP_WRITABLE_BOARD || board == ROOT_USERS_FILE_IN_PUB ||
                      board == ROOT_TOP_FILE_IN_PUB;
    if (board == ROOT_USERS_FILE_IN_PUB || board == ROOT_TOP_FILE_IN_PUB)
        mkdir((dir + "/pub").c_str(), 02775);
    std::vector<std::string> lines = {users, "USERS.LST", "10 90", "25", "5 60 TOPTEN.TXT TRAILER.TXT", "-2 20",
                                      "1 30"};
    if (board == ROOT_TOP_FILE_IN_PUB)
        lines[4] = "5 60 pub/TOPTEN.TXT TRAILER.TXT";
    if (board == LETTER_O_ON_LINE_5)
        lines[4] = "1O 60 TOPTEN.TXT";
    if (board == FOUR_LINES)
        lines.resize(4);
    std::string config;
    for (const std::string &line : lines)
        config += line + "\r\n";
    if (board != NO_CONFIG)
        write_file(dir + "/KV.CFG", config);
    std::string users_path = dir + "/" + (board == USERS_FILE_OTHER_CASE ? "users.dat" : users);
    if (board == USERS_FILE_IS_A_DIRECTORY)
        mkdir(users_path.c_str(), 0755);
    else if (board != NO_USERS_FILE)
        write_file(users_path, make_users_file(THREE_USERS));
    if (board != NO_TRAILER)
        write_file(dir + "/TRAILER.TXT", "A note\r\n");
    const std::pair<Board, const char *> DIRECTORIES[] = {{BACKUP_IS_A_DIRECTORY, "USERS.BAK"},
                                                          {SNAPSHOT_IS_A_DIRECTORY, "USERS.BAK.kv-snapshot"},
                                                          {JOURNAL_IS_A_DIRECTORY, "USERS.BAK.kv-journal"},
                                                          {LOCK_IS_A_DIRECTORY, "USERS.BAK.kv-lock"}};
    for (const auto &directory : DIRECTORIES)
        if (board == directory.first)
            mkdir((dir + "/" + directory.second).c_str(), 0755);
    if (board == RUN_LOCK_HELD)
        write_file(dir + "/USERS.BAK.kv-lock", "");
    if (board == BACKUP_READ_WITHOUT_DELETE_SHARING)
        write_file(dir + "/USERS.BAK", "old");
    if (board == BACKUP_A_SECOND_NAME)
        made = link(users_path.c_str(), (dir + "/USERS.BAK").c_str()) == 0;
    if (owner) {
        for (const std::string &name : files_in(dir))
            made = lchown((dir + "/" + name).c_str(), owner->uid, owner->gid) == 0 && made;
        // Root stays root where the board directory is root's own.
        if (!stays_root)
            made = chown(dir.c_str(), owner->uid, owner->gid) == 0 && made;
        else
            made = chown((dir + "/KV.CFG").c_str(), 0, 0) == 0 && made;
        if (board == ROOT_USERS_FILE_IN_PUB || board == ROOT_TOP_FILE_IN_PUB)
            made = chown((dir + "/pub").c_str(), 0, owner->gid) == 0 && chmod((dir + "/pub").c_str(), 02775) == 0 &&
                   made;
    }
    if (board == ROOT_IN_A_GROUP_WRITABLE_BOARD)
        chmod(dir.c_str(), 02775);
    if (board == USERS_FILE_READ_ONLY)
        chmod(users_path.c_str(), 0444);
    if (board == USERS_FILE_UNREADABLE)
        chmod(users_path.c_str(), 0200);
    if (board == TRAILER_UNREADABLE)
        chmod((dir + "/TRAILER.TXT").c_str(), 0200);
    if (board == BOARD_NOT_WRITABLE)
        chmod(dir.c_str(), 0555);
    return made;
}

// An open file description's lock on the run lock, as a /S under way holds it.
struct HeldRunLock {
    explicit HeldRunLock(const std::string &path) : fd(path.empty() ? -1 : open(path.c_str(), O_RDWR | O_CLOEXEC))
    {
        struct flock lock = {};
        lock.l_type = F_WRLCK;
        lock.l_whence = SEEK_SET;
        if (fd >= 0)
            fcntl(fd, F_OFD_SETLK, &lock);
    }
    ~HeldRunLock()
    {
        if (fd >= 0)
            close(fd);
    }
    int fd;
};

} // namespace

TEST(RunSteps, KvcheckForeseesEveryStopKvMakes)
{
    bool windows = under_wine();
    // Root's runs of both become the board directory's owner, a scratch
    // user, so that permissions count; without one the boards made of
    // permissions are left out. Under Wine they are boards it cannot meet.
    ScratchUser owner("s");
    bool stepping_down = owner.made && !windows;
    printf("  %-45s %-8s %s\n", "board", "kv", "kvcheck's forecast and kv's stop");
    int made = 0;
    for (const StopRow &row : STOPS) {
        const char *wanted = windows ? row.windows_stop : row.linux_stop;
        bool by_permissions = row.board == USERS_FILE_READ_ONLY || row.board == USERS_FILE_UNREADABLE ||
                              row.board == BOARD_NOT_WRITABLE || row.board == TRAILER_UNREADABLE ||
                              row.board == ROOT_IN_A_GROUP_WRITABLE_BOARD || row.board == ROOT_USERS_FILE_IN_PUB ||
                              row.board == ROOT_TOP_FILE_IN_PUB;
        if (!wanted || (by_permissions && !stepping_down))
            continue;
        SCOPED_TRACE(row.name);
        ScratchDir dir;
        char real[PATH_MAX];
        ASSERT_NE(realpath(dir.path.c_str(), real), nullptr);
        ASSERT_TRUE(make_board(row.board, dir.path, stepping_down ? &owner : nullptr));
        std::string stop = wanted;
        if (size_t at = stop.find("%s"); at != std::string::npos)
            stop.replace(at, 2, real);
        HeldRunLock another_run(row.board == RUN_LOCK_HELD ? dir / "USERS.BAK.kv-lock" : "");
        std::unique_ptr<Holder> reader;
        int linux_reader = -1;
        if (row.board == BACKUP_READ_WITHOUT_DELETE_SHARING && windows) {
            reader.reset(new Holder(dir.path, "USERS.BAK"));
            ASSERT_TRUE(reader->held);
        } else if (row.board == BACKUP_READ_WITHOUT_DELETE_SHARING) {
            linux_reader = open((dir / "USERS.BAK").c_str(), O_RDONLY | O_CLOEXEC);
            ASSERT_GE(linux_reader, 0);
        }
        KvResult dry_run = run_kvcheck(dir.path, {"--dry-run"});
        KvResult check = run_kvcheck(dir.path, {"KV.CFG"});
        KvResult run = run_kv(dir.path, {"KV.CFG", "/T", "/S", "/U"});
        reader.reset();
        if (linux_reader >= 0)
            close(linux_reader);
        chmod(dir.path.c_str(), 0755);
        std::string kv_stop = run.status == 1 ? without_cr(last_kv_message(run.error_stream)) : "";
        EXPECT_EQ(without_cr(foreseen_message(dry_run.error_stream)), stop) << dry_run.error_stream;
        EXPECT_EQ(without_cr(foreseen_message(check.error_stream)), stop) << check.error_stream;
        EXPECT_EQ(kv_stop, stop) << run.error_stream;
        EXPECT_EQ(run.status == 1, !stop.empty()) << run.error_stream;
        EXPECT_EQ(dry_run.status == 1, !stop.empty()) << dry_run.error_stream;
        printf("  %-45s status %d  %s\n", row.name, run.status, stop.empty() ? "(no stop)" : stop.c_str());
        made++;
    }
    EXPECT_GE(made, windows ? 16 : 13);
}
