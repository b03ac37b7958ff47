// Runs the Win32 layer of the platform code for real, without Qt: command-line quoting, starting
// a hidden child and terminating it, a child that ended by itself, the job that takes a child
// down with its parent, sound, cursor, DPI and mouse button, and the folder lock. Built with
// mingw-w64 and run under Wine by scripts/windows-check.sh; a CTest test in a Windows build.
//
// The program is also its own child:
//   child REPORT EXIT|wait [ARGS...]  writes how it was started to REPORT (in its working folder),
//                                     then exits with EXIT or waits to be killed;
//   parent PID_FILE                   starts a waiting child as the application starts its server,
//                                     writes the child's process id to PID_FILE and waits;
//   locker LOCK_FILE READY_FILE       takes the folder lock on LOCK_FILE, writes READY_FILE and
//                                     waits.
#include "platform/Win32Native.h"

#include <shellapi.h>

#include <cstdio>
#include <cwchar>
#include <string>
#include <vector>

namespace Native = Platform::Native;

namespace {

int g_passed = 0;
int g_failed = 0;

std::string Utf8(const std::wstring& text) {
    if (text.empty()) return std::string();
    const int size = WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0,
                                         nullptr, nullptr);
    std::string out(static_cast<size_t>(size), '\0');
    WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), size, nullptr,
                        nullptr);
    return out;
}

bool Check(bool ok, const char* what, int line, const std::wstring& context = std::wstring()) {
    if (ok) {
        ++g_passed;
    } else {
        ++g_failed;
        std::printf("FAIL (line %d): %s%s%s\n", line, what, context.empty() ? "" : " -- ",
                    Utf8(context).c_str());
    }
    return ok;
}
#define CHECK(cond) Check((cond), #cond, __LINE__)
#define CHECK_WHY(cond, context) Check((cond), #cond, __LINE__, (context))

std::vector<std::wstring> Arguments() {
    int count = 0;
    LPWSTR* parsed = CommandLineToArgvW(GetCommandLineW(), &count);
    std::vector<std::wstring> arguments;
    for (int i = 0; i < count; ++i) arguments.emplace_back(parsed[i]);
    LocalFree(parsed);
    return arguments;
}

std::wstring SelfPath() {
    std::wstring path(32768, L'\0');
    path.resize(GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size())));
    return path;
}

std::wstring CurrentFolder() {
    std::wstring path(32768, L'\0');
    path.resize(GetCurrentDirectoryW(static_cast<DWORD>(path.size()), path.data()));
    return path;
}

std::wstring Join(const std::wstring& folder, const std::wstring& name) {
    return folder.empty() || folder.back() == L'\\' ? folder + name : folder + L'\\' + name;
}

bool SamePath(const std::wstring& a, const std::wstring& b) {
    std::wstring left = a;
    std::wstring right = b;
    while (left.size() > 3 && left.back() == L'\\') left.pop_back();
    while (right.size() > 3 && right.back() == L'\\') right.pop_back();
    return CompareStringOrdinal(left.c_str(), -1, right.c_str(), -1, TRUE) == CSTR_EQUAL;
}

// Strings written whole under a temporary name and renamed, so a reader never sees part of them.
bool WriteStrings(const std::wstring& path, const std::vector<std::wstring>& strings) {
    std::wstring bytes;
    for (const std::wstring& s : strings) bytes += s + L'\0';
    const std::wstring temporary = path + L".part";
    HANDLE file = CreateFileW(temporary.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
    if (file == INVALID_HANDLE_VALUE) return false;
    DWORD written = 0;
    const DWORD size = static_cast<DWORD>(bytes.size() * sizeof(wchar_t));
    const bool ok = WriteFile(file, bytes.data(), size, &written, nullptr) != FALSE && written == size;
    CloseHandle(file);
    return ok && MoveFileExW(temporary.c_str(), path.c_str(), MOVEFILE_REPLACE_EXISTING) != FALSE;
}

// Waits up to ten seconds for the file and returns its strings; empty when it never came.
std::vector<std::wstring> ReadStrings(const std::wstring& path) {
    std::vector<std::wstring> strings;
    HANDLE file = INVALID_HANDLE_VALUE;
    for (int i = 0; i < 500 && file == INVALID_HANDLE_VALUE; ++i) {
        file = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
        if (file == INVALID_HANDLE_VALUE) Sleep(20);
    }
    if (file == INVALID_HANDLE_VALUE) return strings;
    std::wstring bytes(GetFileSize(file, nullptr) / sizeof(wchar_t), L'\0');
    DWORD read = 0;
    ReadFile(file, bytes.data(), static_cast<DWORD>(bytes.size() * sizeof(wchar_t)), &read, nullptr);
    CloseHandle(file);
    size_t from = 0;
    for (size_t end; (end = bytes.find(L'\0', from)) != std::wstring::npos; from = end + 1) {
        strings.push_back(bytes.substr(from, end - from));
    }
    return strings;
}

bool WriteBytes(const std::wstring& path, const std::string& bytes) {
    HANDLE file = CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
    if (file == INVALID_HANDLE_VALUE) return false;
    DWORD written = 0;
    const bool ok =
        WriteFile(file, bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr) != FALSE;
    CloseHandle(file);
    return ok && written == bytes.size();
}

void RemoveTree(const std::wstring& folder) {
    WIN32_FIND_DATAW entry;
    HANDLE search = FindFirstFileW(Join(folder, L"*").c_str(), &entry);
    if (search != INVALID_HANDLE_VALUE) {
        do {
            const std::wstring name = entry.cFileName;
            if (name == L"." || name == L"..") continue;
            if ((entry.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
                RemoveTree(Join(folder, name));
            } else {
                DeleteFileW(Join(folder, name).c_str());
            }
        } while (FindNextFileW(search, &entry) != FALSE);
        FindClose(search);
    }
    RemoveDirectoryW(folder.c_str());
}

// --- the child roles ---

int RunChild(const std::vector<std::wstring>& args) {
    STARTUPINFOW startup{};
    startup.cb = sizeof(startup);
    GetStartupInfoW(&startup);
    std::vector<std::wstring> report{
        CurrentFolder(), SelfPath(),
        (startup.dwFlags & STARTF_USESHOWWINDOW) != 0 ? std::to_wstring(startup.wShowWindow) : L"default"};
    report.insert(report.end(), args.begin() + 4, args.end());
    if (!WriteStrings(args[2], report)) return 90;
    if (args[3] == L"wait") {
        Sleep(INFINITE);
    }
    ExitProcess(static_cast<UINT>(std::wcstoul(args[3].c_str(), nullptr, 0)));
}

int RunLocker(const std::vector<std::wstring>& args) {
    HANDLE lock = nullptr;
    if (Native::TakeFileLock(args[2], lock) != Native::FileLock::Acquired) return 93;
    if (!WriteStrings(args[3], {L"locked"})) return 94;
    Sleep(INFINITE);
    return 0;
}

int RunParent(const std::vector<std::wstring>& args) {
    Native::ProcessHandles child;
    if (!Native::StartHidden(SelfPath(), CurrentFolder(), {L"child", L"grandchild.txt", L"wait"}, child)) {
        return 91;
    }
    if (!WriteStrings(args[2], {std::to_wstring(child.processId)})) return 92;
    Sleep(INFINITE);
    return 0;
}

// --- the checks ---

// Every argument comes back from the command line as it went in: the parser the C runtime and
// CommandLineToArgvW use reads what QuoteArgument wrote. The program path has spaces and
// Japanese in it, as an installation folder may.
void QuotingRoundTrips() {
    const std::wstring program = L"C:\\Program Files\\ペルーネ ai\\backend\\ai00_server.exe";
    const std::vector<std::wstring> rows{
        L"plain",
        L"",
        L"two words",
        L"tab\there",
        L"say \"hi\"",
        L"\"",
        L"\\",
        L"C:\\folder with space\\",
        L"trailing\\\\",
        L"back\\\\\"quote",
        L"\\\\server\\share\\file",
        L"a\\\\b c",
        L"日本語 の 引数",
        L"line\nbreak",
    };
    for (const std::wstring& row : rows) {
        const std::wstring line = Native::CommandLine(program, {row, L"next"});
        int count = 0;
        LPWSTR* parsed = CommandLineToArgvW(line.c_str(), &count);
        const bool same = parsed != nullptr && count == 3 && parsed[0] == program && parsed[1] == row &&
                          std::wstring(parsed[2]) == L"next";
        CHECK_WHY(same, L"argument [" + row + L"] written as " + line);
        LocalFree(parsed);
    }
    // An argument that needs no quotes keeps the command line as a person would type it.
    CHECK(Native::QuoteArgument(L"--port") == L"--port");
    // No file name holds a quote, and one in the program path would end it early.
    CHECK(Native::CommandLine(L"C:\\a\"b.exe", {}).empty());
}

// A child started hidden runs in the given folder from the given path (spaces and Japanese in
// both), gets its arguments unchanged and the hidden show state; terminating it ends it with
// exit code 0, and a second termination finds it already ended.
void StartsHiddenAndTerminates(const std::wstring& root) {
    const std::wstring folder = Join(root, L"サーバー フォルダ");
    const std::wstring program = Join(folder, L"ai00 サーバー.exe");
    CHECK(CreateDirectoryW(folder.c_str(), nullptr) != FALSE);
    CHECK(CopyFileW(SelfPath().c_str(), program.c_str(), FALSE) != FALSE);

    const std::vector<std::wstring> extra{L"", L"with space", L"quote\"d", L"ends\\", L"日本語"};
    std::vector<std::wstring> arguments{L"child", L"report.txt", L"wait"};
    arguments.insert(arguments.end(), extra.begin(), extra.end());
    Native::ProcessHandles child;
    DWORD error = 0;
    if (!CHECK_WHY(Native::StartHidden(program, folder, arguments, child, &error),
                   L"error " + std::to_wstring(error))) {
        return;
    }
    CHECK(child.process != nullptr && child.thread != nullptr);
    CHECK(child.processId != 0 && child.threadId != 0);

    const std::vector<std::wstring> report = ReadStrings(Join(folder, L"report.txt"));
    if (CHECK(report.size() == 3 + extra.size())) {
        CHECK_WHY(SamePath(report[0], folder), L"working folder " + report[0]);
        CHECK_WHY(SamePath(report[1], program), L"program " + report[1]);
        CHECK_WHY(report[2] == std::to_wstring(SW_HIDE), L"show state " + report[2]);
        CHECK(std::vector<std::wstring>(report.begin() + 3, report.end()) == extra);
    }
    CHECK(!Native::HasEnded(child.process));
    DWORD code = 12345;
    CHECK(!Native::ExitCodeOf(child.process, code));

    CHECK(Native::TerminateAndWait(child.process, 5000) == Native::TerminateOutcome::Terminated);
    CHECK(Native::HasEnded(child.process));
    CHECK(Native::ExitCodeOf(child.process, code) && code == 0);
    CHECK(Native::TerminateAndWait(child.process, 5000) == Native::TerminateOutcome::AlreadyEnded);

    Native::CloseProcessHandles(child);
    CHECK(child.process == nullptr && child.thread == nullptr && child.processId == 0);
}

// A child that ended by itself is reported as such, not as terminated, with its own exit code;
// an exception status counts as a crash.
void ChildThatEndedByItself(const std::wstring& root) {
    struct Row {
        const wchar_t* exit;
        DWORD code;
        bool crashed;
    };
    const Row rows[] = {{L"0", 0, false}, {L"7", 7, false}, {L"0xC0000005", 0xC0000005u, true}};
    for (const Row& row : rows) {
        const std::wstring report = std::wstring(L"ended-") + row.exit + L".txt";
        Native::ProcessHandles child;
        if (!CHECK(Native::StartHidden(SelfPath(), root, {L"child", report, row.exit}, child))) continue;
        CHECK_WHY(WaitForSingleObject(child.process, 10000) == WAIT_OBJECT_0, row.exit);
        DWORD code = 12345;
        CHECK_WHY(Native::ExitCodeOf(child.process, code) && code == row.code,
                  std::wstring(row.exit) + L" read as " + std::to_wstring(code));
        CHECK_WHY(Native::IsCrashCode(code) == row.crashed, row.exit);
        CHECK_WHY(Native::TerminateAndWait(child.process, 5000) == Native::TerminateOutcome::AlreadyEnded,
                  row.exit);
        // What TerminateAndWait must not rely on: the system's own answer for an ended process
        // (FALSE on Windows, TRUE under Wine). Printed, not checked.
        if (row.code == 7) {
            std::printf("note: TerminateProcess on an ended process answers %s\n",
                        TerminateProcess(child.process, 0) != FALSE ? "TRUE (as Wine does)" : "FALSE");
        }
        Native::CloseProcessHandles(child);
    }
}

void StartFailures(const std::wstring& root) {
    struct Row {
        const wchar_t* name;
        std::wstring program;
        std::wstring folder;
    };
    const Row rows[] = {
        {L"missing program", Join(root, L"missing.exe"), root},
        {L"missing working folder", SelfPath(), Join(root, L"no such folder")},
        {L"quote in the program path", Join(root, L"a\"b.exe"), root},
    };
    for (const Row& row : rows) {
        Native::ProcessHandles child;
        DWORD error = 0;
        CHECK_WHY(
            !Native::StartHidden(row.program, row.folder, {L"child", L"never.txt", L"0"}, child, &error),
            row.name);
        CHECK_WHY(error != 0, row.name);
        CHECK_WHY(child.process == nullptr && child.processId == 0, row.name);
    }
}

// However the parent ends (here: killed outright), the child it started goes with it. The parent
// is started without our job, so the only job that holds the child is the parent's.
void ChildDiesWithItsParent(const std::wstring& root) {
    const std::wstring pidFile = Join(root, L"child.pid");
    std::wstring commandLine = Native::CommandLine(SelfPath(), {L"parent", pidFile});
    STARTUPINFOW startup{};
    startup.cb = sizeof(startup);
    PROCESS_INFORMATION parent{};
    if (!CHECK(CreateProcessW(nullptr, commandLine.data(), nullptr, nullptr, FALSE, 0, nullptr, root.c_str(),
                              &startup, &parent) != FALSE)) {
        return;
    }
    const std::vector<std::wstring> pid = ReadStrings(pidFile);
    HANDLE child = pid.size() == 1
                       ? OpenProcess(SYNCHRONIZE | PROCESS_TERMINATE, FALSE,
                                     static_cast<DWORD>(std::wcstoul(pid[0].c_str(), nullptr, 10)))
                       : nullptr;
    if (CHECK(child != nullptr)) {
        CHECK(WaitForSingleObject(child, 0) == WAIT_TIMEOUT);
        TerminateProcess(parent.hProcess, 1);
        const bool ended = WaitForSingleObject(child, 5000) == WAIT_OBJECT_0;
        CHECK_WHY(ended, L"the child outlived its parent");
        if (!ended) TerminateProcess(child, 1);
        CloseHandle(child);
    }
    TerminateProcess(parent.hProcess, 1);
    WaitForSingleObject(parent.hProcess, 5000);
    CloseHandle(parent.hThread);
    CloseHandle(parent.hProcess);
}

// A file that is missing or is no wave file is refused without the system's default sound in its
// place: played to the end, the call answers FALSE (with the default sound it would play that).
// Only Windows tells the two apart: Wine without a sound device fails the default sound too, so
// under Wine these checks pass with or without SND_NODEFAULT.
void SoundRefusesWhatItCannotPlay(const std::wstring& root) {
    const std::wstring broken = Join(root, L"voice.wav");
    CHECK(WriteBytes(broken, "not a wave file"));
    CHECK(!Native::PlaySoundFile(Join(root, L"missing.wav"), true));
    CHECK(!Native::PlaySoundFile(broken, true));
}

// The cursor and DPI functions answer; a window that gives no DPI counts as 96. Nothing presses a
// mouse button while this runs.
void CursorDpiAndButton() {
    long x = -1;
    long y = -1;
    CHECK(Native::CursorPosition(x, y));
    HWND window =
        CreateWindowExW(0, L"STATIC", L"dpi", 0, 0, 0, 10, 10, HWND_MESSAGE, nullptr, nullptr, nullptr);
    if (CHECK(window != nullptr)) {
        const unsigned dpi = Native::WindowDpi(window);
        CHECK_WHY(dpi >= 96 && dpi <= 96 * 8, std::to_wstring(dpi));
        DestroyWindow(window);
    }
    CHECK(Native::WindowDpi(nullptr) == 96);
    CHECK(!Native::PrimaryButtonDown());
}

// The folder lock: a file left behind is locked again whatever it holds, and then keeps a second
// lock out (a second handle of this process, as a second copy); letting go removes the file. A
// folder in the file's place is no lock. A lock held by another process keeps us out until that
// process is killed, and the file it leaves is locked again.
void FolderLock(const std::wstring& root) {
    const std::wstring path = Join(root, L"velto.lock");
    const std::string rows[] = {"", std::string("\0\xff\xfe random \x01\n", 13), "4242\nvelto\nother-host\n"};
    for (const std::string& row : rows) {
        const std::wstring what = L"leftover of " + std::to_wstring(row.size()) + L" bytes";
        CHECK_WHY(WriteBytes(path, row), what);
        HANDLE first = nullptr;
        HANDLE second = nullptr;
        CHECK_WHY(Native::TakeFileLock(path, first) == Native::FileLock::Acquired && first != nullptr, what);
        CHECK_WHY(Native::TakeFileLock(path, second) == Native::FileLock::Held && second == nullptr, what);
        Native::ReleaseFileLock(first, path);
        CHECK_WHY(first == nullptr && GetFileAttributesW(path.c_str()) == INVALID_FILE_ATTRIBUTES, what);
    }

    // Another process has the file open as we let go: the file stays, for it to lock.
    HANDLE held = nullptr;
    CHECK(Native::TakeFileLock(path, held) == Native::FileLock::Acquired);
    const HANDLE other = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                     OPEN_EXISTING, 0, nullptr);
    CHECK(other != INVALID_HANDLE_VALUE);
    Native::ReleaseFileLock(held, path);
    CHECK(GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES);
    CloseHandle(other);
    DeleteFileW(path.c_str());

    CHECK(CreateDirectoryW(path.c_str(), nullptr) != FALSE);
    HANDLE none = nullptr;
    CHECK(Native::TakeFileLock(path, none) == Native::FileLock::Unavailable && none == nullptr);
    RemoveDirectoryW(path.c_str());

    const std::wstring ready = Join(root, L"locked.txt");
    Native::ProcessHandles locker;
    if (!CHECK(Native::StartHidden(SelfPath(), root, {L"locker", path, ready}, locker))) return;
    if (CHECK(ReadStrings(ready).size() == 1)) {
        HANDLE mine = nullptr;
        CHECK(Native::TakeFileLock(path, mine) == Native::FileLock::Held);
        CHECK(Native::TerminateAndWait(locker.process, 5000) == Native::TerminateOutcome::Terminated);
        CHECK(GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES);
        CHECK(Native::TakeFileLock(path, mine) == Native::FileLock::Acquired);
        Native::ReleaseFileLock(mine, path);
    }
    Native::TerminateAndWait(locker.process, 5000);
    Native::CloseProcessHandles(locker);
}

}  // namespace

int main() {
    const std::vector<std::wstring> args = Arguments();
    if (args.size() >= 4 && args[1] == L"child") return RunChild(args);
    if (args.size() == 3 && args[1] == L"parent") return RunParent(args);
    if (args.size() == 4 && args[1] == L"locker") return RunLocker(args);

    std::wstring temp(MAX_PATH + 1, L'\0');
    temp.resize(GetTempPathW(static_cast<DWORD>(temp.size()), temp.data()));
    const std::wstring root = Join(temp, L"velto-win32 テスト " + std::to_wstring(GetCurrentProcessId()));
    if (CreateDirectoryW(root.c_str(), nullptr) == FALSE) {
        std::printf("cannot create %s\n", Utf8(root).c_str());
        return 2;
    }

    QuotingRoundTrips();
    StartsHiddenAndTerminates(root);
    ChildThatEndedByItself(root);
    StartFailures(root);
    ChildDiesWithItsParent(root);
    SoundRefusesWhatItCannotPlay(root);
    CursorDpiAndButton();
    FolderLock(root);

    RemoveTree(root);
    std::printf("%d passed, %d failed\n", g_passed, g_failed);
    return g_failed == 0 ? 0 : 1;
}
