// Console lines on Windows: each line ends in CR LF. To a pipe or a file the
// line goes as its UTF-8 bytes in one WriteFile; to a console window it goes as
// UTF-16 in one WriteConsoleW, so that its Japanese texts show whatever code
// page the console has, and the console's code page is left as the user set
// it. A write to a pipe whose reader has gone fails (Windows has no SIGPIPE).
#include "platform/console_output.h"

#include <windows.h>

#include <mutex>
#include <string>

const char kConsoleLineEnd[] = "\r\n";

namespace {

// Guards both handles' writes: one line at a time.
std::mutex consoleLock;

bool isConsoleWindow(HANDLE handle) {
    DWORD mode = 0;
    return GetConsoleMode(handle, &mode) != 0;
}

void writeToConsoleWindow(HANDLE handle, const std::string& text) {
    int length = MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
    if (length <= 0) return;
    std::wstring wide(static_cast<size_t>(length), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), wide.data(), length);
    for (size_t done = 0; done < wide.size();) {
        DWORD written = 0;
        if (!WriteConsoleW(handle, wide.data() + done, static_cast<DWORD>(wide.size() - done), &written, nullptr) ||
            written == 0) {
            return;
        }
        done += written;
    }
}

void writeToFile(HANDLE handle, const std::string& text) {
    for (size_t done = 0; done < text.size();) {
        DWORD written = 0;
        if (!WriteFile(handle, text.data() + done, static_cast<DWORD>(text.size() - done), &written, nullptr) ||
            written == 0) {
            return;
        }
        done += written;
    }
}

}  // namespace

void writeConsoleLine(ConsoleStream stream, std::string_view line) {
    std::string text;
    text.reserve(line.size() + 2);
    text.append(line).append(kConsoleLineEnd);
    HANDLE handle = GetStdHandle(stream == ConsoleStream::kOutput ? STD_OUTPUT_HANDLE : STD_ERROR_HANDLE);
    if (handle == nullptr || handle == INVALID_HANDLE_VALUE) return;
    std::lock_guard<std::mutex> guard(consoleLock);
    if (isConsoleWindow(handle)) {
        writeToConsoleWindow(handle, text);
    } else {
        writeToFile(handle, text);
    }
}

// Nothing to do: a write to a pipe whose reader has gone fails by itself.
void prepareConsoleOutput() {}
