#include "Win32Native.h"

#include <mmsystem.h>

namespace Platform::Native {

std::wstring QuoteArgument(const std::wstring& argument) {
    if (!argument.empty() && argument.find_first_of(L" \t\n\v\"") == std::wstring::npos) return argument;
    std::wstring quoted(1, L'"');
    size_t backslashes = 0;
    for (const wchar_t c : argument) {
        if (c == L'\\') {
            ++backslashes;
            continue;
        }
        // Backslashes are literal unless a quote follows them: then each stands for half of
        // what the parser reads, and one more escapes the quote itself.
        quoted.append(c == L'"' ? backslashes * 2 + 1 : backslashes, L'\\');
        quoted.push_back(c);
        backslashes = 0;
    }
    // The closing quote follows the trailing backslashes, so they are doubled too.
    quoted.append(backslashes * 2, L'\\');
    quoted.push_back(L'"');
    return quoted;
}

std::wstring CommandLine(const std::wstring& program, const std::vector<std::wstring>& arguments) {
    if (program.empty() || program.find(L'"') != std::wstring::npos) return std::wstring();
    std::wstring line = L'"' + program + L'"';
    for (const std::wstring& argument : arguments) {
        line.push_back(L' ');
        line += QuoteArgument(argument);
    }
    return line;
}

namespace {

// One job object for every process this process starts. It is never closed by us: when this
// process ends, however it ends, the system closes the handle and kills what is in the job.
HANDLE KillOnCloseJob() {
    static const HANDLE job = [] {
        HANDLE created = CreateJobObjectW(nullptr, nullptr);
        if (created == nullptr) return created;
        JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
        limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
        if (SetInformationJobObject(created, JobObjectExtendedLimitInformation, &limits, sizeof limits) ==
            FALSE) {
            CloseHandle(created);
            return HANDLE{nullptr};
        }
        return created;
    }();
    return job;
}

}  // namespace

bool StartHidden(const std::wstring& program, const std::wstring& workingDir,
                 const std::vector<std::wstring>& arguments, ProcessHandles& started, DWORD* error) {
    std::wstring commandLine = CommandLine(program, arguments);
    if (commandLine.empty()) {
        if (error != nullptr) *error = ERROR_INVALID_PARAMETER;
        return false;
    }
    STARTUPINFOW startup{};
    startup.cb = sizeof(startup);
    startup.dwFlags = STARTF_USESHOWWINDOW;
    startup.wShowWindow = SW_HIDE;
    PROCESS_INFORMATION info{};
    // CreateProcessW may write into the command line, so it gets the string's own buffer.
    if (CreateProcessW(nullptr, commandLine.data(), nullptr, nullptr, FALSE, CREATE_SUSPENDED, nullptr,
                       workingDir.c_str(), &startup, &info) == FALSE) {
        if (error != nullptr) *error = GetLastError();
        return false;
    }
    if (const HANDLE job = KillOnCloseJob()) AssignProcessToJobObject(job, info.hProcess);
    if (ResumeThread(info.hThread) == static_cast<DWORD>(-1)) {
        if (error != nullptr) *error = GetLastError();
        TerminateProcess(info.hProcess, 0);
        CloseHandle(info.hThread);
        CloseHandle(info.hProcess);
        return false;
    }
    started.process = info.hProcess;
    started.thread = info.hThread;
    started.processId = info.dwProcessId;
    started.threadId = info.dwThreadId;
    return true;
}

bool HasEnded(HANDLE process) {
    return WaitForSingleObject(process, 0) == WAIT_OBJECT_0;
}

bool ExitCodeOf(HANDLE process, DWORD& exitCode) {
    if (!HasEnded(process)) return false;
    return GetExitCodeProcess(process, &exitCode) != FALSE;
}

bool IsCrashCode(DWORD exitCode) {
    return exitCode >= 0xC0000000u;
}

TerminateOutcome TerminateAndWait(HANDLE process, DWORD waitMs) {
    if (HasEnded(process)) return TerminateOutcome::AlreadyEnded;
    if (TerminateProcess(process, 0) == FALSE) return TerminateOutcome::Failed;
    // Termination is asynchronous; wait so the process is gone when we return.
    return WaitForSingleObject(process, waitMs) == WAIT_OBJECT_0 ? TerminateOutcome::Terminated
                                                                 : TerminateOutcome::Failed;
}

void CloseProcessHandles(ProcessHandles& handles) {
    if (handles.thread != nullptr) CloseHandle(handles.thread);
    if (handles.process != nullptr) CloseHandle(handles.process);
    handles = ProcessHandles{};
}

bool PlaySoundFile(const std::wstring& path, bool wait) {
    const DWORD flags = SND_FILENAME | SND_NODEFAULT | (wait ? SND_SYNC : SND_ASYNC);
    return PlaySoundW(path.c_str(), nullptr, flags) != FALSE;
}

bool CursorPosition(long& x, long& y) {
    POINT point{};
    if (GetCursorPos(&point) == FALSE) return false;
    x = point.x;
    y = point.y;
    return true;
}

unsigned WindowDpi(HWND window) {
    const UINT dpi = window == nullptr ? 0 : GetDpiForWindow(window);
    return dpi == 0 ? 96u : static_cast<unsigned>(dpi);
}

bool PrimaryButtonDown() {
    const int key = GetSystemMetrics(SM_SWAPBUTTON) != 0 ? VK_RBUTTON : VK_LBUTTON;
    return (GetAsyncKeyState(key) & 0x8000) != 0;
}

FileLock TakeFileLock(const std::wstring& path, HANDLE& handle) {
    handle = nullptr;
    // FILE_FLAG_OPEN_REPARSE_POINT opens a link itself, never what it points to; a folder cannot be
    // opened without FILE_FLAG_BACKUP_SEMANTICS and fails here.
    const HANDLE file =
        CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_ALWAYS,
                    FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (file == INVALID_HANDLE_VALUE) return FileLock::Unavailable;
    BY_HANDLE_FILE_INFORMATION info{};
    if (GetFileInformationByHandle(file, &info) == FALSE ||
        (info.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) != 0) {
        CloseHandle(file);
        return FileLock::Unavailable;
    }
    OVERLAPPED at{};  // the first byte; a lock may lie beyond the end of the file
    if (LockFileEx(file, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &at) == FALSE) {
        const DWORD error = GetLastError();
        CloseHandle(file);
        return error == ERROR_LOCK_VIOLATION ? FileLock::Held : FileLock::Unavailable;
    }
    handle = file;
    return FileLock::Acquired;
}

void ReleaseFileLock(HANDLE& handle, const std::wstring& path) {
    if (handle == nullptr) return;
    CloseHandle(handle);  // lets go of the lock
    handle = nullptr;
    DeleteFileW(path.c_str());
}

}  // namespace Platform::Native
