// Child processes on Windows: CreateProcess with the pipes as its standard
// output and standard error, in a process group of its own (so that Ctrl+Break
// reaches it alone), inheriting only those two handles. Figures come from the
// process's own counters (GetProcessMemoryInfo, GetProcessHandleCount, a
// Toolhelp snapshot for the threads).
//
// Stop requests: Ctrl+Break goes to the child's group with
// GenerateConsoleCtrlEvent. Wine 8 delivers no console control event to
// another process (without a console the call fails; with one, Ctrl+C is
// accepted but never arrives and Ctrl+Break fails), but it turns a SIGINT of
// the host into Ctrl+C for the process that gets it: under wine an interrupt
// therefore goes to the child's host process as SIGINT, found by its command
// line (the host's /proc shows the child's own). No program can send another the console's closing, log-off
// or shut-down: a request to end is never delivered.
#include "support/child_process.h"

#include <windows.h>
#include <psapi.h>
#include <tlhelp32.h>

#include <fstream>
#include <iterator>
#include <stdexcept>

#include "support/host_command.h"

extern char** _environ;

namespace fake {

const char kHandlesName[] = "handles";

struct ChildProcess::System {
    PROCESS_INFORMATION process{};
    HANDLE output = nullptr;  // read ends
    HANDLE error = nullptr;
    std::string commandLine;
};

namespace {

// The command line that hands `argv` to the child's C runtime unchanged.
std::string commandLine(const std::vector<std::string>& argv) {
    std::string line;
    for (const std::string& arg : argv) {
        if (!line.empty()) line += ' ';
        if (!arg.empty() && arg.find_first_of(" \t\"") == std::string::npos) {
            line += arg;
            continue;
        }
        line += '"';
        size_t backslashes = 0;
        for (char c : arg) {
            if (c == '\\') {
                ++backslashes;
                continue;
            }
            line.append(c == '"' ? backslashes * 2 + 1 : backslashes, '\\');
            backslashes = 0;
            line += c;
        }
        line.append(backslashes * 2, '\\');
        line += '"';
    }
    return line;
}

// NAME=value\0...\0\0, as CreateProcess takes it.
std::string environmentBlock(const std::vector<std::string>& entries) {
    std::string block;
    for (const std::string& entry : entries) block += entry + '\0';
    block += '\0';
    return block;
}

bool underWine() { return GetProcAddress(GetModuleHandleA("ntdll.dll"), "wine_get_version") != nullptr; }

// The host's process id of the process started with `line`; 0 when there is
// none. Wine shows the host's /proc as Z:\proc, and a process's arguments
// there as its command line, padded with blanks.
long hostProcessWith(const std::string& line) {
    WIN32_FIND_DATAA found;
    HANDLE search = FindFirstFileA("Z:\\proc\\*", &found);
    if (search == INVALID_HANDLE_VALUE) return 0;
    long pid = 0;
    do {
        const std::string name = found.cFileName;
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        std::ifstream file("Z:\\proc\\" + name + "\\cmdline", std::ios::binary);
        std::string arguments((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
        for (char& c : arguments) {
            if (c == '\0') c = ' ';
        }
        arguments.erase(arguments.find_last_not_of(' ') + 1);
        if (arguments == line) pid = std::stol(name);
    } while (pid == 0 && FindNextFileA(search, &found));
    FindClose(search);
    return pid;
}

}  // namespace

ChildProcess::ChildProcess(const std::vector<std::string>& argv, const std::vector<std::string>& environment)
    : system_(std::make_unique<System>()) {
    SECURITY_ATTRIBUTES inheritable{sizeof inheritable, nullptr, TRUE};
    HANDLE outputWrite = nullptr;
    HANDLE errorWrite = nullptr;
    if (!CreatePipe(&system_->output, &outputWrite, &inheritable, 0) ||
        !CreatePipe(&system_->error, &errorWrite, &inheritable, 0)) {
        throw std::runtime_error("CreatePipe failed");
    }
    SetHandleInformation(system_->output, HANDLE_FLAG_INHERIT, 0);
    SetHandleInformation(system_->error, HANDLE_FLAG_INHERIT, 0);

    // Only the two write ends are inherited, whatever else is inheritable now.
    HANDLE inherited[] = {outputWrite, errorWrite};
    SIZE_T size = 0;
    InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
    std::vector<char> attributes(size);
    auto* list = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(attributes.data());
    bool listed = InitializeProcThreadAttributeList(list, 1, 0, &size) &&
                  UpdateProcThreadAttribute(list, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, inherited, sizeof inherited,
                                            nullptr, nullptr);
    STARTUPINFOEXA startup{};
    startup.StartupInfo.cb = sizeof startup;
    startup.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
    startup.StartupInfo.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
    startup.StartupInfo.hStdOutput = outputWrite;
    startup.StartupInfo.hStdError = errorWrite;
    startup.lpAttributeList = listed ? list : nullptr;

    std::string block = environmentBlock(environment);
    system_->commandLine = commandLine(argv);
    std::string line = system_->commandLine;
    DWORD flags = CREATE_NEW_PROCESS_GROUP | (listed ? EXTENDED_STARTUPINFO_PRESENT : 0);
    BOOL created = CreateProcessA(argv[0].c_str(), line.data(), nullptr, nullptr, TRUE, flags, block.data(), nullptr,
                                  &startup.StartupInfo, &system_->process);
    DWORD why = GetLastError();
    if (listed) DeleteProcThreadAttributeList(list);
    CloseHandle(outputWrite);
    CloseHandle(errorWrite);
    if (!created) {
        CloseHandle(system_->output);
        CloseHandle(system_->error);
        throw std::runtime_error("CreateProcess " + argv[0] + " failed: " + std::to_string(why));
    }
}

ChildProcess::~ChildProcess() {
    if (exitStatus() < 0) {
        kill();
        WaitForSingleObject(system_->process.hProcess, INFINITE);
    }
    CloseHandle(system_->process.hThread);
    CloseHandle(system_->process.hProcess);
    CloseHandle(system_->output);
    CloseHandle(system_->error);
}

size_t ChildProcess::read(bool standardOutput, char* buffer, size_t size) {
    DWORD got = 0;
    HANDLE pipe = standardOutput ? system_->output : system_->error;
    if (!ReadFile(pipe, buffer, static_cast<DWORD>(size), &got, nullptr)) return 0;
    return got;
}

int ChildProcess::exitStatus() {
    if (WaitForSingleObject(system_->process.hProcess, 0) != WAIT_OBJECT_0) return -1;
    DWORD status = 0;
    GetExitCodeProcess(system_->process.hProcess, &status);
    return static_cast<int>(status);
}

void ChildProcess::kill() { TerminateProcess(system_->process.hProcess, 128 + 9); }

bool ChildProcess::requestStop(SystemStop kind, std::string* why) {
    if (kind == SystemStop::kTerminate) {
        *why = "no program can send another the console's closing, log-off or shut-down";
        return false;
    }
    if (GenerateConsoleCtrlEvent(CTRL_BREAK_EVENT, system_->process.dwProcessId)) return true;
    DWORD error = GetLastError();
    if (underWine()) {
        long pid = hostProcessWith(system_->commandLine);
        if (pid > 0 && runHostCommand("kill -INT " + std::to_string(pid) + " && echo sent") == "sent\n") return true;
    }
    *why = "the system delivered no Ctrl+Break to the child (GenerateConsoleCtrlEvent: error " +
           std::to_string(error) + ")";
    return false;
}

ProcessFigures ChildProcess::figures() const {
    ProcessFigures figures;
    HANDLE process = system_->process.hProcess;
    PROCESS_MEMORY_COUNTERS memory{};
    if (GetProcessMemoryInfo(process, &memory, sizeof memory)) {
        figures.residentKb = static_cast<long>(memory.WorkingSetSize / 1024);
        figures.peakResidentKb = static_cast<long>(memory.PeakWorkingSetSize / 1024);
    }
    // A process always holds handles: 0 is a system that does not count them (wine).
    DWORD handles = 0;
    if (GetProcessHandleCount(process, &handles) && handles > 0) figures.handles = static_cast<int>(handles);
    HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
    if (snapshot != INVALID_HANDLE_VALUE) {
        PROCESSENTRY32 entry{};
        entry.dwSize = sizeof entry;
        for (BOOL more = Process32First(snapshot, &entry); more; more = Process32Next(snapshot, &entry)) {
            if (entry.th32ProcessID == system_->process.dwProcessId) figures.threads = static_cast<int>(entry.cntThreads);
        }
        CloseHandle(snapshot);
    }
    return figures;
}

// Windows keeps a process's peak working set for its whole life.
bool ChildProcess::resetPeakResident() { return false; }

int64_t ChildProcess::id() const { return system_->process.dwProcessId; }

std::vector<std::string> currentEnvironment() {
    std::vector<std::string> env;
    for (char** entry = _environ; *entry != nullptr; ++entry) env.emplace_back(*entry);
    return env;
}

}  // namespace fake
