// The files the run holds: those opened through plat_open_read and
// plat_create_replacement, and those guarded by name. A text output
// refuses to empty any of them, and the program's end closes them and
// removes any file still under a temporary name.
#include "platform/host.h"

#include <string>

namespace {

struct HeldFile {
    PlatFile file;               // PLAT_NO_FILE for a file guarded by name
    FileIdentity identity;
};
const int MAX_HELD = 16;
HeldFile held_files[MAX_HELD];
int held_count = 0;

const int MAX_TEMPORARY = 2;     // the new users file, a backup being copied
std::string temporary_names[MAX_TEMPORARY];

bool same_identity(const FileIdentity &a, const FileIdentity &b)
{
    return a.device == b.device && a.index == b.index;
}

void hold(PlatFile file, const FileIdentity &identity)
{
    if (held_count < MAX_HELD)
        held_files[held_count++] = HeldFile{file, identity};
}

} // namespace

void remember_held(PlatFile file)
{
    FileIdentity identity;
    if (host_identity_of_file(file, identity))
        hold(file, identity);
}

bool is_held_file(PlatFile file)
{
    for (int i = 0; i < held_count; i++)
        if (held_files[i].file == file)
            return true;
    return false;
}

bool is_held_identity(const FileIdentity &identity)
{
    for (int i = 0; i < held_count; i++)
        if (same_identity(held_files[i].identity, identity))
            return true;
    return false;
}

void close_held_files()
{
    while (held_count > 0) {
        PlatFile file = held_files[--held_count].file;
        if (file != PLAT_NO_FILE)
            host_close(file);
    }
}

void plat_guard_file(const char *name)
{
    FileIdentity identity;
    if (host_identity_of_name(name, identity))
        hold(PLAT_NO_FILE, identity);
}

bool plat_same_file(const char *a, const char *b)
{
    FileIdentity ia, ib;
    return host_identity_of_name(a, ia) && host_identity_of_name(b, ib) && same_identity(ia, ib);
}

int plat_close(PlatFile file)
{
    for (int i = 0; i < held_count; i++) {
        if (held_files[i].file == file) {
            held_files[i] = held_files[--held_count];
            break;
        }
    }
    return host_close(file);
}

bool remember_temporary(const char *name)
{
    for (std::string &slot : temporary_names) {
        if (slot.empty()) {
            slot = name;
            return true;
        }
    }
    return false;
}

void forget_temporary(const char *name)
{
    for (std::string &slot : temporary_names)
        if (slot == name)
            slot.clear();
}

void remove_temporary_files()
{
    for (std::string &slot : temporary_names) {
        if (!slot.empty())
            host_remove(slot.c_str());
        slot.clear();
    }
}
