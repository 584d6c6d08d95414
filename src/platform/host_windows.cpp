// Windows host: DOS file services with the system's own sharing modes,
// the clock, console stop events and process exit.
//
// Files are opened with CreateFile and handed to the C runtime as file
// descriptors, so FileHandle stays a small integer as on other hosts.
// Deny-read-and-write is a share mode of 0: no other program can open the
// file while it is held. The run's own handle carries DELETE access so that
// it can rename the file it holds without letting anybody else in.
#include "platform/host.h"

#include <windows.h>

#include <cstdlib>
#include <ctime>
#include <fcntl.h>
#include <io.h>
#include <string>

namespace {

volatile LONG stop_event = 0;
const char *TEMPORARY_SUFFIX = ".kv-new";   // beside the file it will become

// The new users file while it is written under its temporary name.
struct Replacement {
    std::string temporary;
    std::string target;
};
Replacement replacement;

HANDLE handle_of(FileHandle file)
{
    return reinterpret_cast<HANDLE>(_get_osfhandle(file));
}

bool identity_of_handle(HANDLE handle, FileIdentity &identity)
{
    BY_HANDLE_FILE_INFORMATION info;
    if (!GetFileInformationByHandle(handle, &info))
        return false;
    identity = FileIdentity{info.dwVolumeSerialNumber, (uint64_t(info.nFileIndexHigh) << 32) | info.nFileIndexLow};
    return true;
}

bool information_of_name(const char *name, BY_HANDLE_FILE_INFORMATION &info)
{
    HANDLE handle = CreateFileA(name, 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (handle == INVALID_HANDLE_VALUE)
        return false;
    bool known = GetFileInformationByHandle(handle, &info);
    CloseHandle(handle);
    return known;
}

std::string base_of(const char *name)
{
    std::string path(name);
    size_t mark = path.find_last_of("\\/:");
    return mark == std::string::npos ? path : path.substr(mark + 1);
}

// Creates `name` exclusively, held by this process alone. A file already
// there can only be what an interrupted run left (the caller holds the
// file it belongs to): it is removed, once.
HANDLE create_temporary(const std::string &name)
{
    for (int attempt = 0; attempt < 2; attempt++) {
        HANDLE handle = CreateFileA(name.c_str(), GENERIC_READ | GENERIC_WRITE | DELETE, 0, nullptr, CREATE_NEW,
                                    FILE_ATTRIBUTE_NORMAL, nullptr);
        if (handle != INVALID_HANDLE_VALUE && remember_temporary(name.c_str()))
            return handle;
        if (handle != INVALID_HANDLE_VALUE) {
            CloseHandle(handle);
            DeleteFileA(name.c_str());
            return INVALID_HANDLE_VALUE;
        }
        DWORD attributes = GetFileAttributesA(name.c_str());
        if (GetLastError() != ERROR_FILE_EXISTS || attributes == INVALID_FILE_ATTRIBUTES ||
            (attributes & FILE_ATTRIBUTE_DIRECTORY) || !DeleteFileA(name.c_str()))
            return INVALID_HANDLE_VALUE;
    }
    return INVALID_HANDLE_VALUE;
}

// Copies every byte of `from`, from its start, to `to`.
bool copy_bytes(HANDLE from, HANDLE to)
{
    static char block[1 << 16];
    LARGE_INTEGER start = {};
    if (!SetFilePointerEx(from, start, nullptr, FILE_BEGIN))
        return false;
    for (;;) {
        DWORD got = 0, put = 0;
        if (!ReadFile(from, block, sizeof block, &got, nullptr))
            return false;
        if (got == 0)
            return true;
        if (!WriteFile(to, block, got, &put, nullptr) || put != got)
            return false;
    }
}

} // namespace

// The identity of a named file; opening for attributes only never meets
// a sharing conflict.
bool host_identity_of_name(const char *name, FileIdentity &identity)
{
    BY_HANDLE_FILE_INFORMATION info;
    if (!information_of_name(name, info))
        return false;
    identity = FileIdentity{info.dwVolumeSerialNumber, (uint64_t(info.nFileIndexHigh) << 32) | info.nFileIndexLow};
    return true;
}

bool host_identity_of_file(FileHandle file, FileIdentity &identity)
{
    return identity_of_handle(handle_of(file), identity);
}

namespace {

// Hands a Win32 handle to the C runtime; NO_FILE on failure.
FileHandle adopt(HANDLE handle, int flags)
{
    if (handle == INVALID_HANDLE_VALUE)
        return NO_FILE;
    BY_HANDLE_FILE_INFORMATION info;
    // Files on a disk only: no directory, device, pipe or console.
    if (GetFileType(handle) != FILE_TYPE_DISK || !GetFileInformationByHandle(handle, &info) ||
        (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)) {
        CloseHandle(handle);
        return NO_FILE;
    }
    int fd = _open_osfhandle(reinterpret_cast<intptr_t>(handle), flags | _O_BINARY);
    if (fd < 0)
        CloseHandle(handle);
    return fd < 0 ? NO_FILE : fd;
}

// Runs on a thread of its own. The system ends the process as soon as the
// handler of a closing console returns, so that one waits while the run
// stops and removes its temporary file; the run's exit ends the wait.
BOOL WINAPI note_stop_event(DWORD event)
{
    if (event != CTRL_C_EVENT && event != CTRL_BREAK_EVENT && event != CTRL_CLOSE_EVENT)
        return FALSE;
    InterlockedExchange(&stop_event, 1);
    if (event == CTRL_CLOSE_EVENT)
        Sleep(4500);
    return TRUE;
}

} // namespace

// A second name of a file this run holds is not deleted: the name would
// stay taken ("delete pending") until the run lets go of the file.
int file_delete(const char *name)
{
    FileIdentity identity;
    if (host_identity_of_name(name, identity) && is_held_identity(identity))
        return -1;
    return DeleteFileA(name) ? 0 : -1;
}

bool file_is_same_entry(const char *name, const char *other)
{
    FileIdentity a, b;
    BY_HANDLE_FILE_INFORMATION info;
    if (!host_identity_of_name(name, a) || !host_identity_of_name(other, b) || a.device != b.device ||
        a.index != b.index || !information_of_name(name, info))
        return false;
    // One file: the same entry, unless it has other names and the two
    // spellings are not the same letters (names fold case here).
    return info.nNumberOfLinks == 1 || _stricmp(base_of(name).c_str(), base_of(other).c_str()) == 0;
}

int file_add_name(FileHandle held, const char *name, const char *new_name)
{
    FileIdentity own, named;
    if (host_identity_of_file(held, own) && host_identity_of_name(new_name, named) && own.device == named.device &&
        own.index == named.index)
        return 0; // it has that name already
    if (!fail_for_tests("link") && CreateHardLinkA(new_name, name, nullptr))
        return 0;
    // No hard links on this volume, or none while the file is held: a
    // copy does the same.
    std::string temporary = std::string(new_name) + TEMPORARY_SUFFIX;
    HANDLE out = create_temporary(temporary);
    if (out == INVALID_HANDLE_VALUE)
        return -1;
    bool copied = copy_bytes(handle_of(held), out) && FlushFileBuffers(out);
    CloseHandle(out);
    copied = copied && MoveFileExA(temporary.c_str(), new_name, MOVEFILE_WRITE_THROUGH);
    if (!copied)
        DeleteFileA(temporary.c_str());
    forget_temporary(temporary.c_str());
    return copied ? 0 : -1;
}

FileHandle file_create_replacement(FileHandle held, const char *name)
{
    (void)held; // the replace at the commit passes on its attributes
    if (fail_for_tests("create"))
        return NO_FILE;
    replacement.temporary = std::string(name) + TEMPORARY_SUFFIX;
    replacement.target = name;
    FileHandle file = adopt(create_temporary(replacement.temporary), _O_RDWR);
    if (file == NO_FILE) {
        remove_temporary_files();
        return NO_FILE;
    }
    remember_held(file);
    return file;
}

int file_commit_replacement(FileHandle held, FileHandle file)
{
    if (fail_for_tests("sync") || !FlushFileBuffers(handle_of(file)))
        return -1;
    // The replace opens both files itself, so the run lets go of them
    // first; from here to the replace another program may open the users
    // file, and the replace then fails with the users file as it was.
    file_close(file);
    file_close(held);
    const char *target = replacement.target.c_str();
    const char *temporary = replacement.temporary.c_str();
    if (!ReplaceFileA(target, temporary, nullptr, REPLACEFILE_IGNORE_MERGE_ERRORS, nullptr, nullptr) &&
        !MoveFileExA(temporary, target, MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH))
        return -1;
    forget_temporary(temporary);
    return 0;
}

FileHandle file_open_read(const char *name, FileShare share)
{
    DWORD access = GENERIC_READ;
    DWORD share_mode = FILE_SHARE_READ | FILE_SHARE_WRITE;
    if (share == SHARE_DENY_READ_WRITE) {
        // Nobody else may read or write it; a second name of it (an old
        // backup) may still be deleted.
        access |= DELETE;
        share_mode = FILE_SHARE_DELETE;
    }
    HANDLE handle = CreateFileA(name, access, share_mode, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    FileHandle file = adopt(handle, _O_RDONLY);
    if (file != NO_FILE) {
        remember_held(file);
        read_ahead_for(file);
    }
    return file;
}

int host_seek(FileHandle file, int64_t offset)
{
    return _lseeki64(file, offset, SEEK_SET) == offset ? 0 : -1;
}

long host_read(FileHandle file, void *buffer, size_t size)
{
    DWORD got = 0;
    if (!ReadFile(handle_of(file), buffer, DWORD(size), &got, nullptr))
        return -1;
    return long(got);
}

long file_write(FileHandle file, const void *buffer, size_t size)
{
    if (is_held_file(file) && fail_for_tests("write"))
        return -1;
    const char *bytes = static_cast<const char *>(buffer);
    size_t done = 0;
    while (done < size) {
        DWORD put = 0;
        if (!WriteFile(handle_of(file), bytes + done, DWORD(size - done), &put, nullptr) || put == 0)
            return -1;
        done += put;
    }
    return long(size);
}

int64_t file_size(FileHandle file)
{
    LARGE_INTEGER size;
    return GetFileSizeEx(handle_of(file), &size) ? int64_t(size.QuadPart) : -1;
}

// Whatever way a file is closed, its number may be given to the next file
// opened: nothing of this one may stay attached to it.
int host_close(FileHandle file)
{
    end_read_ahead(file);
    return _close(file);
}

FileHandle host_open_text_input(const char *name, bool check_link)
{
    (void)check_link; // links are the sysop's own here
    HANDLE handle = CreateFileA(name, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                                FILE_ATTRIBUTE_NORMAL, nullptr);
    return adopt(handle, _O_RDONLY);
}

FileHandle host_open_text_output(const char *name)
{
    HANDLE handle = CreateFileA(name, GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_ALWAYS,
                                FILE_ATTRIBUTE_NORMAL, nullptr);
    if (handle == INVALID_HANDLE_VALUE)
        return NO_FILE;
    FileIdentity identity;
    if (!identity_of_handle(handle, identity) || is_held_identity(identity) || !SetEndOfFile(handle)) {
        CloseHandle(handle);
        return NO_FILE;
    }
    return adopt(handle, _O_WRONLY);
}

void host_write_error_stream(const char *bytes, size_t size)
{
    HANDLE error_stream = GetStdHandle(STD_ERROR_HANDLE);
    while (size > 0) {
        DWORD put = 0;
        if (!WriteFile(error_stream, bytes, DWORD(size), &put, nullptr) || put == 0)
            return;
        bytes += put;
        size -= put;
    }
}

int host_remove(const char *name)
{
    return DeleteFileA(name) ? 0 : -1;
}

void host_exit(int status)
{
    ExitProcess(UINT(status));
}

// Windows has no root to step down from.
const char *proc_run_as_board_owner(const char *config_name)
{
    (void)config_name;
    return nullptr;
}

// Switches keep their DOS meaning: "\\" separates directories here.
bool file_slash_separates_directories()
{
    return false;
}

void proc_start()
{
    SetConsoleCtrlHandler(note_stop_event, TRUE);
}

bool proc_stop_requested()
{
    return InterlockedCompareExchange(&stop_event, 0, 0) != 0;
}

int64_t host_clock_seconds()
{
    return int64_t(_time64(nullptr));
}

bool host_local_time(int64_t seconds, struct tm &local)
{
    __time64_t when = seconds;
    return _localtime64_s(&local, &when) == 0;
}

void host_sleep_ms(long milliseconds)
{
    Sleep(DWORD(milliseconds));
}

bool host_file_exists(const char *name)
{
    return GetFileAttributesA(name) != INVALID_FILE_ATTRIBUTES;
}

namespace {

// Writes the text with CR LF line ends, the host's own.
void write_with_host_line_ends(DWORD which, const char *text)
{
    HANDLE stream = GetStdHandle(which);
    for (const char *p = text; *p; p++) {
        const char *bytes = *p == '\n' ? "\r\n" : p;
        DWORD size = *p == '\n' ? 2 : 1, put = 0;
        WriteFile(stream, bytes, size, &put, nullptr);
    }
}

} // namespace

void out_print(const char *text)
{
    write_with_host_line_ends(STD_OUTPUT_HANDLE, text);
}

void out_error(const char *text)
{
    write_with_host_line_ends(STD_ERROR_HANDLE, text);
}
