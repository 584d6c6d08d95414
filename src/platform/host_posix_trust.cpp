// POSIX host: who besides this process's user and root can change a file,
// for kv, which reads a configuration only when no one else can.
#include "platform/host_posix.h"

#include <algorithm>
#include <cstdio>
#include <grp.h>
#include <pwd.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

bool trusted(uid_t user)
{
    return user == 0 || user == geteuid();
}

std::string user_name(uid_t user)
{
    const passwd *entry = getpwuid(user);
    char number[32];
    snprintf(number, sizeof number, "user %lu", (unsigned long)user);
    return entry ? std::string(entry->pw_name) : std::string(number);
}

std::string group_name(gid_t id)
{
    const struct group *entry = getgrgid(id);
    char number[32];
    snprintf(number, sizeof number, "group %lu", (unsigned long)id);
    return entry ? "group " + std::string(entry->gr_name) : std::string(number);
}

// A member of `group` other than `owner`, as a supplementary member or by
// the primary group of the user database; "" when there is none (a user
// private group).
std::string other_member(gid_t group, uid_t owner)
{
    std::string owner_name = user_name(owner);
    if (const struct group *entry = getgrgid(group))
        for (char **member = entry->gr_mem; member && *member; member++)
            if (owner_name != *member)
                return *member;
    std::string found;
    setpwent();
    while (const passwd *entry = getpwent())
        if (entry->pw_gid == group && entry->pw_uid != owner) {
            found = entry->pw_name;
            break;
        }
    endpwent();
    return found;
}

// Who besides the trusted users can write the open file, by its owner, its
// mode and its access list; "" when no one.
std::string writers_of(int fd)
{
    struct stat st;
    if (fstat(fd, &st) != 0)
        return "kv cannot tell its owner";
    if (!trusted(st.st_uid))
        return "its owner, " + user_name(st.st_uid);
    if (st.st_mode & S_IWOTH)
        return "every user (it is writable by others)";
    std::vector<AccessWriter> entries;
    bool owning_group_writes = (st.st_mode & S_IWGRP) != 0;
    if (host_access_list_writers(fd, entries, owning_group_writes) == ACCESS_LIST_UNREADABLE)
        return "whoever its access list names (kv cannot read the list)";
    for (const AccessWriter &entry : entries) {
        if (!entry.group && !trusted(uid_t(entry.id)))
            return user_name(uid_t(entry.id)) + ", by its access list";
        std::string member = entry.group ? other_member(gid_t(entry.id), st.st_uid) : "";
        if (!member.empty())
            return "the members of " + group_name(gid_t(entry.id)) + " (" + member + " among them), by its access list";
    }
    std::string member = owning_group_writes ? other_member(st.st_gid, st.st_uid) : "";
    if (!member.empty())
        return "the members of its " + group_name(st.st_gid) + " (" + member + " among them)";
    return "";
}

// The components of `path` in order, empty ones and "." left out.
std::vector<std::string> components_of(const std::string &path)
{
    std::vector<std::string> parts;
    size_t at = 0;
    while (at <= path.size()) {
        size_t end = path.find('/', at);
        if (end == std::string::npos)
            end = path.size();
        std::string part = path.substr(at, end - at);
        if (!part.empty() && part != ".")
            parts.push_back(part);
        at = end + 1;
    }
    return parts;
}

// The owner of a symbolic link on the way from `name` to its file, in any
// of its directories or as its last component, that is neither this user
// nor root; "" when there is none. Each link's target takes its place in
// the walk, as the system's own resolution does.
std::string untrusted_link_on_the_way(const char *name)
{
    std::string done = name[0] == '/' ? "" : ".";            // the walk so far, links resolved
    std::vector<std::string> rest = components_of(name);
    std::reverse(rest.begin(), rest.end());                  // the next component last
    for (int links = 0; !rest.empty();) {
        std::string part = rest.back();
        rest.pop_back();
        std::string at = done + "/" + part;
        struct stat st;
        if (lstat(at.c_str(), &st) != 0)
            return "";                                       // the open fails, and says so
        if (!S_ISLNK(st.st_mode)) {
            done = at;
            continue;
        }
        if (!trusted(st.st_uid))
            return "the link " + (at.compare(0, 2, "./") == 0 ? at.substr(2) : at) + "'s owner, " +
                   user_name(st.st_uid);
        char target[4096];
        ssize_t length = readlink(at.c_str(), target, sizeof target - 1);
        if (length < 0 || ++links > 40)
            return "";
        target[length] = '\0';
        if (target[0] == '/')
            done = "";
        std::vector<std::string> inside = components_of(target);
        rest.insert(rest.end(), inside.rbegin(), inside.rend());
    }
    return "";
}

} // namespace

bool host_others_can_change(FileHandle file, const char *name, char who[256])
{
    std::string found = untrusted_link_on_the_way(name);
    if (found.empty())
        found = writers_of(file);
    snprintf(who, 256, "%s", found.c_str());
    return !found.empty();
}
