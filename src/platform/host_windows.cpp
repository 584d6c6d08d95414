// Windows host: DOS file services with the system's own sharing modes,
// the clock, console stop events and process exit.
//
// Files are opened with CreateFile and handed to the C runtime as file
// descriptors, so PlatFile stays a small integer as on other hosts.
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

HANDLE handle_of(PlatFile file)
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

} // namespace

// The identity of a named file; opening for attributes only never meets
// a sharing conflict.
bool host_identity_of_name(const char *name, FileIdentity &identity)
{
    HANDLE handle = CreateFileA(name, 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (handle == INVALID_HANDLE_VALUE)
        return false;
    bool known = identity_of_handle(handle, identity);
    CloseHandle(handle);
    return known;
}

bool host_identity_of_file(PlatFile file, FileIdentity &identity)
{
    return identity_of_handle(handle_of(file), identity);
}

namespace {

// Hands a Win32 handle to the C runtime; PLAT_NO_FILE on failure.
PlatFile adopt(HANDLE handle, int flags)
{
    if (handle == INVALID_HANDLE_VALUE)
        return PLAT_NO_FILE;
    BY_HANDLE_FILE_INFORMATION info;
    if (!GetFileInformationByHandle(handle, &info) || (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)) {
        CloseHandle(handle);
        return PLAT_NO_FILE;
    }
    int fd = _open_osfhandle(reinterpret_cast<intptr_t>(handle), flags | _O_BINARY);
    if (fd < 0)
        CloseHandle(handle);
    return fd < 0 ? PLAT_NO_FILE : fd;
}

// Runs on a thread of its own. The system ends the process as soon as the
// handler of a closing console returns, so that one waits while the run
// stops and puts the users file back; the run's exit ends the wait.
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

int plat_delete(const char *name)
{
    return DeleteFileA(name) ? 0 : -1;
}

int plat_rename(PlatFile held, const char *old_name, const char *new_name)
{
    (void)old_name;
    std::string target(new_name);
    size_t bytes = sizeof(FILE_RENAME_INFO) + (target.size() + 1) * sizeof(WCHAR);
    FILE_RENAME_INFO *info = static_cast<FILE_RENAME_INFO *>(calloc(1, bytes));
    if (!info)
        return -1;
    int length = MultiByteToWideChar(CP_ACP, 0, new_name, -1, info->FileName, int(target.size() + 1));
    info->ReplaceIfExists = FALSE;
    info->RootDirectory = nullptr;
    info->FileNameLength = DWORD((length > 0 ? length - 1 : 0) * sizeof(WCHAR));
    BOOL renamed = length > 0 && SetFileInformationByHandle(handle_of(held), FileRenameInfo, info, DWORD(bytes));
    free(info);
    return renamed ? 0 : -1;
}

int plat_link(const char *name, const char *new_name)
{
    return CreateHardLinkA(new_name, name, nullptr) ? 0 : -1;
}

PlatFile plat_create_new(const char *name)
{
    if (fail_for_tests("create"))
        return PLAT_NO_FILE;
    HANDLE handle = CreateFileA(name, GENERIC_READ | GENERIC_WRITE | DELETE, 0, nullptr, CREATE_NEW,
                                FILE_ATTRIBUTE_NORMAL, nullptr);
    PlatFile file = adopt(handle, _O_RDWR);
    if (file != PLAT_NO_FILE)
        remember_held(file);
    return file;
}

PlatFile plat_open_read(const char *name, PlatShare share)
{
    DWORD access = GENERIC_READ;
    DWORD share_mode = FILE_SHARE_READ | FILE_SHARE_WRITE;
    if (share == SHARE_DENY_READ_WRITE) {
        access |= DELETE;
        share_mode = 0;
    }
    HANDLE handle = CreateFileA(name, access, share_mode, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    PlatFile file = adopt(handle, _O_RDONLY);
    if (file != PLAT_NO_FILE)
        remember_held(file);
    return file;
}

int plat_seek(PlatFile file, int64_t offset)
{
    return _lseeki64(file, offset, SEEK_SET) == offset ? 0 : -1;
}

long plat_read(PlatFile file, void *buffer, size_t size)
{
    if (is_held_file(file)) {
        hold_first_read_for_tests();
        if (fail_for_tests("read"))
            return -1;
    }
    DWORD got = 0;
    if (!ReadFile(handle_of(file), buffer, DWORD(size), &got, nullptr))
        return -1;
    return long(got);
}

long plat_write(PlatFile file, const void *buffer, size_t size)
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

int plat_truncate(PlatFile file)
{
    HANDLE handle = handle_of(file);
    LARGE_INTEGER start = {};
    return SetFilePointerEx(handle, start, nullptr, FILE_BEGIN) && SetEndOfFile(handle) ? 0 : -1;
}

int plat_sync(PlatFile file)
{
    if (fail_for_tests("sync"))
        return -1;
    return FlushFileBuffers(handle_of(file)) ? 0 : -1;
}

int host_close(PlatFile file)
{
    return _close(file);
}

// Directory entries are part of the file system's journal here.
int plat_sync_directory_of(const char *name)
{
    (void)name;
    return 0;
}

PlatFile host_open_text_input(const char *name)
{
    HANDLE handle = CreateFileA(name, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                                FILE_ATTRIBUTE_NORMAL, nullptr);
    return adopt(handle, _O_RDONLY);
}

PlatFile host_open_text_output(const char *name)
{
    HANDLE handle = CreateFileA(name, GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_ALWAYS,
                                FILE_ATTRIBUTE_NORMAL, nullptr);
    if (handle == INVALID_HANDLE_VALUE)
        return PLAT_NO_FILE;
    FileIdentity identity;
    if (!identity_of_handle(handle, identity) || is_held_identity(identity) || !SetEndOfFile(handle)) {
        CloseHandle(handle);
        return PLAT_NO_FILE;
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

void host_exit(int status)
{
    ExitProcess(UINT(status));
}

void plat_catch_stop_signals()
{
    SetConsoleCtrlHandler(note_stop_event, TRUE);
}

bool plat_stop_requested()
{
    return InterlockedCompareExchange(&stop_event, 0, 0) != 0;
}

int32_t host_clock_seconds()
{
    return int32_t(time(nullptr));
}

bool host_local_time(int32_t seconds, struct tm &local)
{
    time_t when = seconds;
    return localtime_s(&local, &when) == 0;
}

void host_sleep_ms(long milliseconds)
{
    Sleep(DWORD(milliseconds));
}

bool host_file_exists(const char *name)
{
    return GetFileAttributesA(name) != INVALID_FILE_ATTRIBUTES;
}
