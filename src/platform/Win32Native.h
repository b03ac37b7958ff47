#pragma once

// The Win32 calls of the platform layer, free of Qt: wide strings in, plain values out. The
// Qt-facing code (ChildProcess.cpp, WindowPlatform.cpp) converts its arguments and calls these;
// a small test program built with mingw-w64 calls them directly and runs under Wine.
#ifdef _WIN32

#include <string>
#include <vector>

#include "platform/Win32.h"

namespace Platform::Native {

// --- command lines ---

// One argument written so that the C runtime's parser (and CommandLineToArgvW) reads it back
// unchanged: left as it is unless it is empty or holds a space, tab, line break or quote; else in
// quotes, with the backslashes that precede a quote (or the closing quote) doubled and each quote
// escaped.
std::wstring QuoteArgument(const std::wstring& argument);

// The command line for `program` and its arguments. The program path is always quoted, so a
// folder name with spaces cannot be read as a shorter program path followed by arguments; the
// first token is read up to the next quote, backslashes included. Empty when the program path
// holds a quote (no file name can).
std::wstring CommandLine(const std::wstring& program, const std::vector<std::wstring>& arguments);

// --- processes ---

// A started process. The handles belong to the caller until CloseProcessHandles.
struct ProcessHandles {
    HANDLE process = nullptr;
    HANDLE thread = nullptr;
    DWORD processId = 0;
    DWORD threadId = 0;
};

// Starts `program` (an absolute path) with `arguments` in the folder `workingDir`: hidden (the
// first window it shows, the console window of a console program included, is created with
// SW_HIDE), inheriting no handles, with this process's environment. The process is put into a
// job object that the system kills when this process ends, however it ends; it is created
// suspended and resumed only once it is in the job, so it cannot outlive us even when we die in
// between. A job that cannot be had is no reason to refuse the start. Returns false on failure
// with `error` (when given) set to the system's error code; `started` is then left untouched.
bool StartHidden(const std::wstring& program, const std::wstring& workingDir,
                 const std::vector<std::wstring>& arguments, ProcessHandles& started, DWORD* error = nullptr);

// Whether the process has ended. Decided by waiting on its handle, never by its exit code (a
// running process and one that exited with 259 both report STILL_ACTIVE).
bool HasEnded(HANDLE process);

// The exit code of a process that has ended; false while it still runs.
bool ExitCodeOf(HANDLE process, DWORD& exitCode);

// An exit code of 0xC0000000 and up is an exception status: the process crashed.
bool IsCrashCode(DWORD exitCode);

enum class TerminateOutcome {
    Terminated,    // it was running, was terminated with exit code 0 and has ended
    AlreadyEnded,  // it had ended before: nothing was done
    Failed,        // the system refused, or it did not end within the wait
};
// Terminates a running process with exit code 0 and waits up to `waitMs` for it to be gone.
// Whether it still runs is asked first: TerminateProcess on a process that has already ended
// fails on Windows but answers TRUE under Wine, so its answer cannot tell the two apart. The
// open handle keeps the process id from being reused.
TerminateOutcome TerminateAndWait(HANDLE process, DWORD waitMs);

// Closes both handles and clears the ids. The process itself is not touched.
void CloseProcessHandles(ProcessHandles& handles);

// --- sound ---

// Plays a wave file: asynchronously (a new play cuts off the one still playing), or to its end
// when `wait` is set. SND_NODEFAULT: a file that is missing or cannot be played stays silent
// instead of playing the system's default sound. Returns PlaySoundW's answer; an asynchronous
// play answers before the file is read, so only a waiting play reports a file it cannot play.
bool PlaySoundFile(const std::wstring& path, bool wait = false);

// --- cursor, DPI and mouse button ---

// The cursor position in screen pixels; false when the system cannot say (a locked desktop).
bool CursorPosition(long& x, long& y);

// The DPI of the monitor the window is on, as the window sees it (Qt makes the application aware
// of each monitor's DPI); 96 when the window gives none (no such window).
unsigned WindowDpi(HWND window);

// Whether the primary mouse button is down right now. GetAsyncKeyState reads the physical
// buttons, so with the buttons swapped in the mouse settings the primary one is VK_RBUTTON.
bool PrimaryButtonDown();

// --- the folder lock ---

enum class FileLock {
    Acquired,     // `handle` holds the lock until ReleaseFileLock
    Held,         // another open handle holds it: another process, or this one elsewhere
    Unavailable,  // no lock here: the file cannot be opened or made, or a folder or a link is in
                  // its place
};
// Opens the file at `path` for reading (made, empty, when it is missing; nothing is ever written
// into it) and locks its first byte exclusively without waiting. The system lets go of the lock
// when the handle is closed or the process ends, however it ends, so a file left behind is simply
// locked again, whatever it holds. The file is opened without delete sharing, so that nobody
// removes it while a copy has it open. A link in the file's place is not followed (a file made
// through it would land wherever it points).
FileLock TakeFileLock(const std::wstring& path, HANDLE& handle);

// Lets go of the lock, closes the handle and removes the file, unless another process has it open
// by then (it may be about to lock it): that process's open handle makes the removal fail.
void ReleaseFileLock(HANDLE& handle, const std::wstring& path);

}  // namespace Platform::Native

#endif
