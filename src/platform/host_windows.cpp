// Windows host: the primitives of binary files and of the replacement of
// the users file with the system's own sharing modes, the clock, console
// stop events and process exit.
//
// Files are opened with CreateFile and handed to the C runtime as file
// descriptors, so FileHandle stays a small integer as on other hosts.
// Deny-read-and-write is a share mode of 0: no other program can open the
// file while it is held, which is the lease of this host. The commit is
// one ReplaceFile call, which also keeps the previous file as the backup.
#include "platform/host.h"

#include <windows.h>

#include <cstdlib>
#include <ctime>
#include <fcntl.h>
#include <io.h>
#include <string>

namespace {

volatile LONG stop_event = 0;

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

FileHandle host_open_for_hold(const char *name, bool &writable)
{
    writable = true;
    HANDLE handle = CreateFileA(name, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                                FILE_ATTRIBUTE_NORMAL, nullptr);
    if (handle == INVALID_HANDLE_VALUE && GetLastError() == ERROR_ACCESS_DENIED) {
        writable = false;
        handle = CreateFileA(name, GENERIC_READ, FILE_SHARE_DELETE, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL,
                             nullptr);
    }
    return adopt(handle, writable ? _O_RDWR : _O_RDONLY);
}

// Opened with no sharing: a file that another program has open cannot be.
FileHandle host_open_entry(const char *name)
{
    HANDLE handle = CreateFileA(name, GENERIC_READ, 0, nullptr, OPEN_EXISTING,
                                FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    return adopt(handle, _O_RDONLY);
}

FileHandle host_open_shared(const char *name)
{
    HANDLE handle = CreateFileA(name, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                                FILE_ATTRIBUTE_NORMAL, nullptr);
    return adopt(handle, _O_RDONLY);
}

// Nobody else may read or write it; a run that stops may delete it while
// it still holds it.
FileHandle host_create_exclusive(const char *name)
{
    HANDLE handle = CreateFileA(name, GENERIC_READ | GENERIC_WRITE | DELETE, FILE_SHARE_DELETE, nullptr, CREATE_NEW,
                                FILE_ATTRIBUTE_NORMAL, nullptr);
    return adopt(handle, _O_RDWR);
}

// Holding a file with no sharing keeps every other program out already.
LeaseResult host_take_lease(FileHandle)
{
    return LEASE_TAKEN;
}

bool host_leased_by_another(const char *)
{
    return false;
}

// No other account's files to tell apart under a board's temporary names.
bool host_entry_owned_as(const char *, FileHandle)
{
    return true;
}

// Opens with no sharing exclude each other already: no turns to take.
int host_take_turn_at_directory_of(const char *, bool)
{
    return -1;
}

void host_end_turn(int) {}

bool host_lease_broken(FileHandle)
{
    return false;
}

void host_drop_lease(FileHandle) {}

bool host_lock_whole_file(FileHandle, bool)
{
    return true;
}

bool host_locked_by_another(FileHandle)
{
    return false;
}

EntryKind host_entry_kind(const char *name, FileIdentity &identity)
{
    DWORD attributes = GetFileAttributesA(name);
    if (attributes == INVALID_FILE_ATTRIBUTES) {
        DWORD error = GetLastError();
        return error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND ? ENTRY_NONE : ENTRY_OTHER;
    }
    if (attributes & FILE_ATTRIBUTE_REPARSE_POINT)
        return ENTRY_LINK;
    if ((attributes & FILE_ATTRIBUTE_DIRECTORY) || !host_identity_of_name(name, identity))
        return ENTRY_OTHER;
    return ENTRY_REGULAR;
}

LinkResult host_link(const char *existing, const char *new_name)
{
    return CreateHardLinkA(new_name, existing, nullptr) ? LINK_MADE : LINK_UNSUPPORTED;
}

// The replace at the commit passes on the users file's attributes and
// access list.
CopyResult host_copy_attributes(FileHandle, FileHandle)
{
    return COPY_DONE;
}

bool host_copy_extended_attributes(FileHandle, FileHandle)
{
    return true;
}

void host_advise_sequential(FileHandle) {}

bool host_sync(FileHandle file)
{
    return FlushFileBuffers(handle_of(file)) != 0;
}

// Directory entries are written through by the renames themselves.
bool host_sync_directory_of(const char *)
{
    return !fail_for_tests("dirsync");
}

void host_start_writeback(FileHandle, int64_t, int64_t) {}

bool host_rename_no_replace(const char *from, const char *to)
{
    return MoveFileExA(from, to, MOVEFILE_WRITE_THROUGH) != 0;
}

bool host_rename_replace(const char *from, const char *to)
{
    return MoveFileExA(from, to, MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH) != 0;
}

ExchangeResult host_exchange(const char *, const char *)
{
    return EXCHANGE_UNSUPPORTED;
}

// ReplaceFile moves the users file to the backup name and the new file to
// its name. When it did the first but not the second, the new file is
// moved once more, and failing that the previous one is put back.
bool host_replace_with_backup(const char *target, const char *replacement, const char *backup)
{
    if (ReplaceFileA(target, replacement, backup, REPLACEFILE_IGNORE_MERGE_ERRORS, nullptr, nullptr))
        return true;
    if (GetLastError() != ERROR_UNABLE_TO_MOVE_REPLACEMENT_2)
        return false;
    if (MoveFileExA(replacement, target, MOVEFILE_WRITE_THROUGH))
        return true;
    MoveFileExA(backup, target, MOVEFILE_WRITE_THROUGH);
    return false;
}

bool host_has_replace_with_backup()
{
    return true;
}

bool host_unlink(const char *name)
{
    return DeleteFileA(name) != 0;
}

std::string host_final_name(const char *name)
{
    return name;
}

int host_seek(FileHandle file, int64_t offset)
{
    return _lseeki64(file, offset, SEEK_SET) == offset ? 0 : -1;
}

// At an offset, a seek first: the file's position then follows the read.
int64_t host_read_some(FileHandle file, void *buffer, int64_t size, int64_t offset)
{
    if (offset >= 0 && host_seek(file, offset) != 0)
        return -1;
    DWORD part = size > (1 << 30) ? DWORD(1 << 30) : DWORD(size), got = 0;
    return ReadFile(handle_of(file), buffer, part, &got, nullptr) ? int64_t(got) : -1;
}

bool host_write_all(FileHandle file, const void *bytes, int64_t size)
{
    const char *from = static_cast<const char *>(bytes);
    int64_t done = 0;
    while (done < size) {
        DWORD part = size - done > (1 << 30) ? DWORD(1 << 30) : DWORD(size - done), put = 0;
        if (!WriteFile(handle_of(file), from + done, part, &put, nullptr) || put == 0)
            return false;
        done += put;
    }
    return true;
}

int64_t host_size(FileHandle file)
{
    LARGE_INTEGER size;
    return GetFileSizeEx(handle_of(file), &size) ? int64_t(size.QuadPart) : -1;
}

int host_close(FileHandle file)
{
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
