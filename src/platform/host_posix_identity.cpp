// POSIX host: root's run takes the identity of the board it works on,
// the board account's own user and groups, for good.
#include "platform/host_posix.h"

#include <grp.h>
#include <pwd.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// The owner of the directory that finally holds the configuration file,
// the sysop's own links followed, and its path; false when there is no
// such directory.
bool owner_of_configuration_directory(const char *config_name, uid_t &owner, std::string &path)
{
    NamePlace place;
    if (!host_find_place(config_name, FOLLOW_ANY_LINK, true, place))
        return false;
    struct stat st;
    bool found = fstat(place.directory, &st) == 0;
    if (found && !host_path_of_place(place, path))
        path = host_directory_of(config_name);
    host_release_place(place);
    if (found)
        owner = st.st_uid;
    return found;
}

// Sets the real, effective and saved group and user IDs at once.
bool set_all_ids(uid_t user, gid_t group)
{
    return setresgid(group, group, group) == 0 && setresuid(user, user, user) == 0;
}

// Becomes `user` with the primary and supplementary groups the user
// database gives it, for good: afterwards root must be out of reach.
BoardOwnerResult become(uid_t user)
{
    const passwd *entry = getpwuid(user);
    if (!entry)
        return OWNER_NOT_IN_DATABASE;
    gid_t group = entry->pw_gid;
    if (fail_for_tests("drop") || initgroups(entry->pw_name, group) != 0 || !set_all_ids(user, group) ||
        setuid(0) == 0)
        return OWNER_CANT_BE_TAKEN;
    return OWNER_TAKEN;
}

} // namespace

BoardOwnerResult proc_run_as_board_owner(const char *config_name, BoardOwnerFacts &facts)
{
    facts = BoardOwnerFacts();
    if (geteuid() != 0)
        return OWNER_TAKEN;
    struct stat here;
    if (stat(".", &here) != 0)
        return OWNER_UNKNOWN;
    char current[4096];
    facts.here = getcwd(current, sizeof current) ? current : ".";
    facts.here_owner = unsigned(here.st_uid);
    uid_t config_owner = 0;
    if (!owner_of_configuration_directory(config_name, config_owner, facts.config_directory))
        config_owner = 0;                // the configuration's open will fail and say so
    facts.config_owner = unsigned(config_owner);
    if (here.st_uid != 0 && config_owner != 0 && here.st_uid != config_owner)
        return OWNERS_DIFFER;
    uid_t board = here.st_uid != 0 ? here.st_uid : config_owner;
    facts.user = unsigned(board);
    return board == 0 ? OWNER_TAKEN : become(board);
}
