// Host commands on Windows: only a test run under wine has a host, whose
// programs wine starts like its own. Wine hands such a program no pipe of
// ours and does not tell when it ends, so the command goes to the host's
// /bin/sh as a script file, which writes the command's output into a file
// beside it and then renames it, once complete, to the name waited for; all
// are the host's files, which wine shows on its Z: drive. Windows itself has
// no host.
#include "support/host_command.h"

#include <windows.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <iterator>
#include <thread>

namespace fake {

namespace {

bool underWine() { return GetProcAddress(GetModuleHandleA("ntdll.dll"), "wine_get_version") != nullptr; }

// The host's path `path` as wine shows it.
std::string onZDrive(const std::string& path) {
    std::string windows = "Z:" + path;
    for (char& c : windows) {
        if (c == '/') c = '\\';
    }
    return windows;
}

}  // namespace

std::optional<std::string> runHostCommand(const std::string& command) {
    if (!underWine()) return std::nullopt;
    static std::atomic<unsigned> runs{0};
    const std::string base = "/tmp/tovix_host_" + std::to_string(GetCurrentProcessId()) + "_" +
                             std::to_string(runs.fetch_add(1));
    const std::string script = base + ".sh";
    const std::string output = base + ".out";
    std::ofstream(onZDrive(script), std::ios::binary)
        << "{\n" << command << "\n} > " << output << ".part\nmv " << output << ".part " << output << "\n";
    STARTUPINFOA startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION process{};
    std::string line = "/bin/sh " + script;
    if (CreateProcessA(nullptr, line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup, &process)) {
        CloseHandle(process.hThread);
        CloseHandle(process.hProcess);
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(5);
        while (GetFileAttributesA(onZDrive(output).c_str()) == INVALID_FILE_ATTRIBUTES &&
               std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    }
    std::string text;
    {
        std::ifstream file(onZDrive(output), std::ios::binary);
        text.assign(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
    }
    DeleteFileA(onZDrive(script).c_str());
    DeleteFileA(onZDrive(output).c_str());
    return text;
}

}  // namespace fake
