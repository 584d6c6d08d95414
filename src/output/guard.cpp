// The guard table: names guarded as the host resolves them, whatever
// file comes to have them, and files guarded as they stood on disk when
// guarded. A full table is said to the caller, which stops the run: no
// report is opened over a file that could not be recorded.
#include "output/guard.h"

#include "output/report_output.h"

#include <string>

namespace {

const int MAX_GUARDED_NAMES = 16;  // a /S run guards nine names
std::string guarded_names[MAX_GUARDED_NAMES]; // as host_final_name spells them
int guarded_name_count = 0;
const int MAX_GUARDED_FILES = 16;  // a run guards twelve files at most
FileIdentity guarded_files[MAX_GUARDED_FILES];
int guarded_file_count = 0;

} // namespace

bool file_guard_name(const char *name)
{
    if (guarded_name_count == MAX_GUARDED_NAMES)
        return false;
    guarded_names[guarded_name_count++] = host_final_name(name);
    return true;
}

bool is_guarded_name(const char *name)
{
    std::string final_name = host_final_name(name);
    for (int i = 0; i < guarded_name_count; i++)
        if (guarded_names[i] == final_name)
            return true;
    return false;
}

bool file_guard(const char *name)
{
    FileIdentity identity;
    if (!host_identity_of_name(name, identity))
        return true;
    if (guarded_file_count == MAX_GUARDED_FILES)
        return false;
    guarded_files[guarded_file_count++] = identity;
    return true;
}

bool is_guarded_identity(const FileIdentity &identity)
{
    for (int i = 0; i < guarded_file_count; i++)
        if (same_identity(guarded_files[i], identity))
            return true;
    return is_held_identity(identity);
}

FileHandle open_unguarded_output(const char *name)
{
    FileIdentity identity{};
    if (host_identity_of_name(name, identity) && is_guarded_identity(identity))
        return NO_FILE;
    FileHandle file = host_open_output(name);
    if (file == NO_FILE)
        return NO_FILE;
    if (!host_identity_of_file(file, identity) || is_guarded_identity(identity) || !host_empty_file(file)) {
        host_close(file);
        return NO_FILE;
    }
    return file;
}
