// The files the run holds: those opened through file_open_read and
// file_create_replacement, and those guarded by name. A text output
// refuses to empty any of them, and the program's end closes them and
// removes any file still under a temporary name.
#include "platform/host.h"

#include <cstring>

namespace {

struct HeldFile {
    FileHandle file;               // NO_FILE for a file guarded by name
    FileIdentity identity;
};
const int MAX_HELD = 16;         // a run holds or guards six files at most
HeldFile held_files[MAX_HELD];
int held_count = 0;

const int MAX_TEMPORARY = 2;     // the new users file, a backup being copied
const size_t MAX_TEMPORARY_NAME = 4096; // with its terminator; "" is a free slot
char temporary_names[MAX_TEMPORARY][MAX_TEMPORARY_NAME];

bool same_identity(const FileIdentity &a, const FileIdentity &b)
{
    return a.device == b.device && a.index == b.index;
}

// Records a file; a full table stops the program rather than let a
// report overwrite a file that could not be recorded.
void hold(FileHandle file, const FileIdentity &identity)
{
    if (held_count == MAX_HELD)
        err_fatal("%s: Out of memory\n", "KV");
    held_files[held_count++] = HeldFile{file, identity};
}

} // namespace

void remember_held(FileHandle file)
{
    FileIdentity identity;
    if (host_identity_of_file(file, identity))
        hold(file, identity);
}

bool is_held_file(FileHandle file)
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
        FileHandle file = held_files[--held_count].file;
        if (file != NO_FILE)
            host_close(file);
    }
}

void file_guard(const char *name)
{
    FileIdentity identity;
    if (host_identity_of_name(name, identity))
        hold(NO_FILE, identity);
}

int file_close(FileHandle file)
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
    size_t length = strlen(name);
    if (length == 0 || length >= MAX_TEMPORARY_NAME)
        return false;
    for (char *slot : temporary_names) {
        if (slot[0] == '\0') {
            memcpy(slot, name, length + 1);
            return true;
        }
    }
    return false;
}

void forget_temporary(const char *name)
{
    for (char *slot : temporary_names)
        if (strcmp(slot, name) == 0)
            slot[0] = '\0';
}

void remove_temporary_files()
{
    for (char *slot : temporary_names) {
        if (slot[0] != '\0')
            host_remove(slot);
        slot[0] = '\0';
    }
}
