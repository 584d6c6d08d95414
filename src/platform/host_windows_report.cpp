// Windows host: what the reports' temporaries need beyond host_windows.cpp,
// a folder's names and random bytes for the temporaries' unique part.
// _CRT_RAND_S first: it makes <stdlib.h> declare rand_s.
#define _CRT_RAND_S // NOLINT(bugprone-reserved-identifier): the C library's own switch for rand_s
#include <stdlib.h>

#include "platform/host.h"

#include <windows.h>

bool host_names_in_directory(const char *directory, std::vector<std::string> &names)
{
    names.clear();
    std::string pattern = std::string(directory) + "\\*";
    WIN32_FIND_DATAA found;
    HANDLE search = FindFirstFileA(pattern.c_str(), &found);
    if (search == INVALID_HANDLE_VALUE)
        return false;
    do {
        std::string name = found.cFileName;
        if (name != "." && name != "..")
            names.push_back(name);
    } while (FindNextFileA(search, &found));
    FindClose(search);
    return true;
}

bool host_entry_is_own_file(const char *name)
{
    DWORD attributes = GetFileAttributesA(name);
    return attributes != INVALID_FILE_ATTRIBUTES &&
           !(attributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT));
}

// rand_s draws from the system's own generator (RtlGenRandom).
bool host_random_bytes(unsigned char *bytes, size_t count)
{
    for (size_t i = 0; i < count; i++) {
        unsigned int value = 0;
        if (rand_s(&value) != 0)
            return false;
        bytes[i] = static_cast<unsigned char>(value);
    }
    return true;
}

// A share mode, not a record lock, keeps a temporary this run's here.
bool host_locks_work_beside(const char *)
{
    return true;
}
