// POSIX host: opening a name so that nobody else can steer the open. The
// name is walked one component at a time on directory descriptors, and
// every decision (may this link be followed, what type is this file, may
// root write here) is made on the very directory or file then used.
// It looks through O_PATH descriptors and /proc/self/fd.
#include "platform/host_posix.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

const int MAX_LINKS = 40;        // as the kernel allows in one lookup
const int MAX_ATTEMPTS = 8;      // a file that keeps appearing and vanishing

bool fail(int error)
{
    errno = error;
    return false;
}

// True when no one but this process's user and root can change what the
// directory holds: it belongs to one of them and has no group or other
// write permission (an access list shows its mask in the group bits).
bool only_runner_can_write(int directory)
{
    struct stat st;
    if (fstat(directory, &st) != 0)
        return false;
    return (st.st_uid == geteuid() || st.st_uid == 0) && (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

// Whether the link `link` in `directory` may be followed: anywhere for
// the sysop's own names; otherwise only a link of this user or of root,
// in a directory where no one else can put another link in its place.
bool may_follow(int directory, int link, LinkRule links)
{
    struct stat st;
    if (links == FOLLOW_ANY_LINK)
        return true;
    if (fstat(link, &st) != 0)
        return false;
    return (st.st_uid == geteuid() || st.st_uid == 0) && only_runner_can_write(directory);
}

// The target of the link looked at as `link`, read from the very link.
bool read_link(int link, std::string &target)
{
    char text[PATH_MAX];
    ssize_t length = readlinkat(link, "", text, sizeof text);
    if (length < 0 || size_t(length) >= sizeof text)
        return fail(length < 0 ? errno : ENAMETOOLONG);
    target.assign(text, size_t(length));
    return true;
}

// Opens `component` of `directory` only to look at it, never following
// a final link: an O_PATH descriptor, which touches no file.
int look_at(int directory, const char *component)
{
    return openat(directory, component, O_PATH | O_NOFOLLOW | O_CLOEXEC);
}

int open_root()
{
    return look_at(AT_FDCWD, "/");
}

// Takes the first component off `path`; true when it was the last one.
bool take_component(std::string &path, std::string &component)
{
    size_t start = path.find_first_not_of('/');
    if (start == std::string::npos) {
        component = ".";
        path.clear();
        return true;
    }
    size_t end = path.find('/', start);
    component = path.substr(start, end == std::string::npos ? std::string::npos : end - start);
    size_t next = end == std::string::npos ? std::string::npos : path.find_first_not_of('/', end);
    path = next == std::string::npos ? std::string() : path.substr(next);
    return path.empty();
}

// Goes on from the link open as `link` to its target: from the root for
// an absolute target, from `place.directory` otherwise.
bool enter_link(NamePlace &place, int link, LinkRule links, int &followed, std::string &rest)
{
    std::string target;
    if (!may_follow(place.directory, link, links))
        return fail(ELOOP);
    if (++followed > MAX_LINKS)
        return fail(ELOOP);
    if (!read_link(link, target))
        return false;
    if (target.empty())
        return fail(ENOENT);
    if (target[0] == '/') {
        int root = open_root();
        if (root < 0)
            return false;
        close(place.directory);
        place.directory = root;
    }
    rest = rest.empty() ? target : target + "/" + rest;
    return true;
}

// One step of the walk into the directory `component`; links as the
// rule says.
bool enter(NamePlace &place, const std::string &component, LinkRule links, int &followed, std::string &rest)
{
    if (component == ".")
        return true;
    int fd = look_at(place.directory, component.c_str());
    struct stat st;
    if (fd < 0 || fstat(fd, &st) != 0) {
        int error = errno;
        if (fd >= 0)
            close(fd);
        return fail(error);
    }
    bool entered = true;
    if (S_ISLNK(st.st_mode)) {
        entered = enter_link(place, fd, links, followed, rest);
        close(fd);
    } else if (!S_ISDIR(st.st_mode)) {
        close(fd);
        entered = fail(ENOTDIR);
    } else {
        close(place.directory);
        place.directory = fd;
    }
    return entered;
}

// Root, staying root, opens nothing in a directory that someone else
// could fill: such a file could be put there for it, by any name. The
// refusal goes to `refused`, when given, for the caller to say.
bool only_root_writes(const NamePlace &place, const char *name, RefusalResult *refused)
{
    if (geteuid() != 0 || only_runner_can_write(place.directory))
        return true;
    std::string shown;
    if (refused && host_path_of_place(place, shown)) {
        refused->kind = REFUSED_OTHERS_CAN_WRITE;
        snprintf(refused->place, sizeof refused->place, "%s", shown.c_str());
    } else if (refused) {
        refused->kind = REFUSED_OTHERS_CAN_WRITE_NAME;
        snprintf(refused->place, sizeof refused->place, "%s", name);
    }
    return fail(EACCES);
}

// The file looked at as `last`, opened anew with `flags`: the very file
// that was looked at, whatever the name now leads to. Without /proc the
// name is opened once more and must still be that file.
int reopen(const NamePlace &place, int flags)
{
    int fd = -1;
    errno = ENOENT;
    char own[40];
    snprintf(own, sizeof own, "/proc/self/fd/%d", place.last);
    do {
        fd = open(own, flags | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR && !proc_stop_requested());
    if (fd < 0 && errno == ENOENT) {
        fd = openat(place.directory, place.base.c_str(), flags | O_NOFOLLOW | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
        struct stat looked, opened;
        if (fd >= 0 && (fstat(place.last, &looked) != 0 || fstat(fd, &opened) != 0 ||
                        looked.st_dev != opened.st_dev || looked.st_ino != opened.st_ino)) {
            close(fd);
            fd = -1;
            errno = EAGAIN;
        }
    }
    return fd;
}

// The error for a file that is not of the type asked for; 0 when it is.
int wrong_type(const struct stat &st, bool directory)
{
    if (directory)
        return S_ISDIR(st.st_mode) ? 0 : ENOTDIR;
    if (S_ISREG(st.st_mode))
        return 0;
    if (S_ISDIR(st.st_mode))
        return EISDIR;
    return S_ISLNK(st.st_mode) ? ELOOP : ENXIO;
}

// Opens the name found: an existing file only once its type is known
// (then through its own descriptor), a new one only as a new file.
// -1 with errno set; EAGAIN when the name changed meanwhile.
int open_place(const NamePlace &place, int flags, unsigned mode)
{
    int keep = flags & ~(O_CREAT | O_EXCL | O_NOFOLLOW);
    if (place.last < 0) {
        if (!(flags & O_CREAT))
            return errno = ENOENT, -1;
        int fd = openat(place.directory, place.base.c_str(),
                        keep | O_CREAT | O_EXCL | O_NOFOLLOW | O_NOCTTY | O_NONBLOCK | O_CLOEXEC, mode_t(mode));
        if (fd < 0 && errno == EEXIST && !(flags & O_EXCL))
            errno = EAGAIN;
        return fd;
    }
    if ((flags & O_CREAT) && (flags & O_EXCL))
        return errno = EEXIST, -1;
    struct stat st;
    if (fstat(place.last, &st) != 0)
        return -1;
    if (int error = wrong_type(st, (flags & O_DIRECTORY) != 0))
        return errno = error, -1;
    return reopen(place, keep);
}

bool release_and_fail(NamePlace &place)
{
    host_release_place(place);
    return fail(EACCES);
}

// The place of `name` for an open, its last link followed unless `flags`
// has O_NOFOLLOW. Run as root, both the directory that holds the name and
// the one that holds what it leads to must be root's alone.
bool find_place_to_open(const char *name, int flags, LinkRule links, NamePlace &place,
                        RefusalResult *refused = nullptr)
{
    bool for_a_file = !(flags & O_DIRECTORY);
    if (!host_find_place(name, links, false, place))
        return false;
    if (for_a_file && !only_root_writes(place, name, refused))
        return release_and_fail(place);
    if (flags & O_NOFOLLOW)
        return true;
    host_release_place(place);
    if (!host_find_place(name, links, true, place))
        return false;
    if (for_a_file && !only_root_writes(place, name, refused))
        return release_and_fail(place);
    return true;
}

} // namespace

void host_release_place(NamePlace &place)
{
    if (place.last >= 0)
        close(place.last);
    if (place.directory >= 0)
        close(place.directory);
    place.last = place.directory = -1;
}

bool host_find_place(const char *name, LinkRule links, bool follow_last, NamePlace &place)
{
    place = NamePlace{-1, -1, ""};
    std::string rest = name;
    if (rest.empty())
        return fail(ENOENT);
    place.directory = rest[0] == '/' ? open_root() : look_at(AT_FDCWD, ".");
    int followed = 0;
    while (place.directory >= 0) {
        std::string component;
        if (!take_component(rest, component)) {
            if (!enter(place, component, links, followed, rest))
                break;
            continue;
        }
        place.base = component;
        place.last = look_at(place.directory, component.c_str());
        if (place.last < 0 && errno == ENOENT)
            return true;
        if (place.last < 0)
            break;
        struct stat st;
        if (fstat(place.last, &st) != 0)
            break;
        if (!follow_last || !S_ISLNK(st.st_mode))
            return true;
        int link = place.last;
        place.last = -1;
        bool entered = enter_link(place, link, links, followed, rest);
        close(link);
        if (!entered)
            break;
    }
    int error = errno;
    host_release_place(place);
    return fail(error);
}

// Asked of /proc/self/fd; unknown where /proc is not mounted.
bool host_path_of_place(const NamePlace &place, std::string &path)
{
    char text[PATH_MAX];
    char own[40];
    snprintf(own, sizeof own, "/proc/self/fd/%d", place.directory);
    ssize_t length = readlink(own, text, sizeof text);
    if (length <= 0 || size_t(length) >= sizeof text)
        return false;
    path.assign(text, size_t(length));
    return true;
}

int host_open_name(const char *name, int flags, unsigned mode, LinkRule links)
{
    for (int attempt = 0; attempt < MAX_ATTEMPTS; attempt++) {
        NamePlace place;
        if (!find_place_to_open(name, flags, links, place))
            return -1;
        int fd = open_place(place, flags, mode);
        int error = errno;
        host_release_place(place);
        if (fd >= 0) {
            fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
            return fd;
        }
        if (error != EAGAIN)
            return errno = error, -1;
    }
    return errno = EAGAIN, -1;
}

RefusalResult file_open_refusal(const char *name)
{
    RefusalResult refused;
    NamePlace place;
    if (find_place_to_open(name, 0, FOLLOW_OWNED_LINKS, place, &refused))
        host_release_place(place);
    return refused;
}
