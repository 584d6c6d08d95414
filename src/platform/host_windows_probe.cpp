// What the Windows host is like, and what it would allow, asked without
// changing anything: the error stream's line end and the queries kvcheck
// makes to foresee where a run would stop.
#include "platform/host_windows.h"

#include <cstdio>
#include <cstring>
#include <string>
#include <windows.h>

const bool HOST_ERROR_STREAM_CRLF = true;    // the host's own text mode: CR LF

namespace {

std::string directory_part(const char *name)
{
    const char *cut = nullptr;
    for (const char *p = name; *p; p++)
        if (*p == '\\' || *p == '/' || *p == ':')
            cut = p;
    if (!cut)
        return ".";
    return std::string(name, size_t(cut - name + 1));
}

void system_reason(DWORD error, char *text, size_t size)
{
    if (!FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, error, 0, text,
                        DWORD(size), nullptr))
        snprintf(text, size, "system error %lu", (unsigned long)error);
    size_t length = strlen(text);
    while (length > 0 && (text[length - 1] == '\n' || text[length - 1] == '\r' || text[length - 1] == '.'))
        text[--length] = '\0';
}

} // namespace

void probe_file(const char *name, FileProbe &probe)
{
    probe = FileProbe{};
    WIN32_FILE_ATTRIBUTE_DATA data;
    if (!GetFileAttributesExW(wide_name(name).c_str(), GetFileExInfoStandard, &data)) {
        probe.missing = GetLastError() == ERROR_FILE_NOT_FOUND || GetLastError() == ERROR_PATH_NOT_FOUND;
        system_reason(GetLastError(), probe.open_error, sizeof probe.open_error);
        return;
    }
    probe.exists = true;
    probe.directory = (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
    probe.regular = !probe.directory && (data.dwFileAttributes & FILE_ATTRIBUTE_DEVICE) == 0;
    probe.size = probe.regular ? (int64_t(data.nFileSizeHigh) << 32) | data.nFileSizeLow : 0;
    if (!probe.regular)
        return;
    // Opened for reading, sharing everything, so that no program that
    // opens the file meanwhile is refused; no lock is taken.
    HANDLE handle = CreateFileW(wide_name(name).c_str(),
                                GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (handle != INVALID_HANDLE_VALUE) {
        CloseHandle(handle);
        return;
    }
    DWORD error = GetLastError();
    if (error != ERROR_SHARING_VIOLATION && error != ERROR_LOCK_VIOLATION) {
        system_reason(error, probe.open_error, sizeof probe.open_error);
        return;
    }
    probe.open_by_another = true;
}

int64_t probe_read_start(const char *name, unsigned char *buffer, int64_t size)
{
    HANDLE handle = CreateFileW(wide_name(name).c_str(),
                                GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (handle == INVALID_HANDLE_VALUE)
        return -1;
    int64_t got = 0;
    DWORD part = 0;
    while (got < size && ReadFile(handle, buffer + got, DWORD(size - got), &part, nullptr) && part > 0)
        got += part;
    CloseHandle(handle);
    return got;
}

// A read-only volume refuses the write itself, and says so then.
bool probe_read_only_file_system(const char *)
{
    return false;
}

// Windows tells whether files may be made there only by trying, which a
// probe must not; a directory that is not there is plain to see.
bool probe_may_write_directory_of(const char *name)
{
    DWORD attributes = GetFileAttributesW(wide_name(directory_part(name).c_str()).c_str());
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY);
}

// The volume of the directory's own identity tells one file system from
// another (asked of the directory, not of the volume's device, which a
// process may not be allowed to read).
bool probe_space_beside(const char *name, SpaceProbe &space)
{
    std::string directory = directory_part(name);
    std::wstring wide_directory = wide_name(directory.c_str());
    ULARGE_INTEGER free_bytes;
    wchar_t root[MAX_PATH];
    FileIdentity volume{};
    DWORD sectors = 0, bytes = 0, free_clusters = 0, clusters = 0;
    if (!GetDiskFreeSpaceExW(wide_directory.c_str(), &free_bytes, nullptr, nullptr) ||
        !host_identity_of_name(directory.c_str(), volume))
        return false;
    bool cluster = GetVolumePathNameW(wide_directory.c_str(), root, MAX_PATH) &&
                   GetDiskFreeSpaceW(root, &sectors, &bytes, &free_clusters, &clusters) != 0;
    space = SpaceProbe{volume.device, int64_t(free_bytes.QuadPart), cluster ? int64_t(sectors) * bytes : 4096};
    return true;
}

bool probe_other_case(const char *, char[256])
{
    return false; // names differing in case alone are one name here
}

void probe_current_directory(char directory[1024])
{
    wchar_t wide[1024];
    DWORD length = GetCurrentDirectoryW(1024, wide);
    std::string name = length > 0 && length < 1024 ? narrow_name(wide) : std::string();
    snprintf(directory, 1024, "%s", name.empty() || name.size() >= 1024 ? "(the current directory)" : name.c_str());
}

// The short form in the names' own encoding; an 8.3 alias is plain ASCII
// where the volume makes one.
bool probe_short_name(const char *name, char found[256])
{
    wchar_t wide[256];
    DWORD length = GetShortPathNameW(wide_name(name).c_str(), wide, 256);
    if (length == 0 || length >= 256)
        return false;
    std::string text = narrow_name(wide);
    if (text.empty() || text.size() >= 256 || text.find(' ') != std::string::npos)
        return false;
    memcpy(found, text.c_str(), text.size() + 1);
    return true;
}

unsigned probe_user()
{
    return 0;
}

void probe_user_name(unsigned, char name[64])
{
    name[0] = '\0';
}

bool probe_is_root()
{
    return false;
}

bool out_is_utf8()
{
    return GetConsoleOutputCP() == CP_UTF8;
}

// No root, no refusal of it.
RefusalResult file_open_refusal(const char *name)
{
    (void)name;
    return RefusalResult{};
}
