#include "support/proxy_process.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <stdexcept>

#include "platform/console_output.h"
#include "support/fake_server.h"

namespace fake {

namespace {

// Every report of ThreadSanitizer, AddressSanitizer, LeakSanitizer and
// UndefinedBehaviorSanitizer carries one of these. A report need not show in
// the exit status (the proxy ends with _Exit, before a sanitizer's exit-time
// checks, and tests kill it), so the text is what counts.
bool hasSanitizerReport(const std::string& text) {
    return text.find("Sanitizer:") != std::string::npos || text.find("runtime error:") != std::string::npos;
}

// The test's environment without the trace switch, then `extra`.
std::vector<std::string> childEnvironment(const std::vector<std::string>& extra) {
    const std::string traceSwitch = "TOVIX_PROXY_TRACE=";
    std::vector<std::string> env;
    for (const std::string& entry : currentEnvironment()) {
        if (entry.rfind(traceSwitch, 0) != 0) env.push_back(entry);
    }
    env.insert(env.end(), extra.begin(), extra.end());
    return env;
}

std::vector<std::string> withProgram(const std::string& binary, const std::vector<std::string>& args) {
    std::vector<std::string> argv = {binary};
    argv.insert(argv.end(), args.begin(), args.end());
    return argv;
}

}  // namespace

ProxyProcess::ProxyProcess(const std::vector<std::string>& args, const std::vector<std::string>& env,
                           const std::string& binary)
    : child_(withProgram(binary, args), childEnvironment(env)) {
    stdoutReader_ = std::thread([this] { readPipe(true); });
    stderrReader_ = std::thread([this] { readPipe(false); });
}

ProxyProcess::~ProxyProcess() {
    if (waitForExit(0) < 0 && !exited_) {
        child_.kill();
        waitForExit(5000);
    }
    joinReaders();
    if (hasSanitizerReport(stderr_)) ADD_FAILURE() << "the proxy reported on standard error:\n" << stderr_;
}

std::unique_ptr<ProxyProcess> ProxyProcess::startProxy(const std::string& peercast, uint16_t* port,
                                                       const std::vector<std::string>& env, const std::string& binary) {
    for (int attempt = 0; attempt < 5; ++attempt) {
        *port = unusedPort();
        auto process =
            std::make_unique<ProxyProcess>(std::vector<std::string>{std::to_string(*port), peercast}, env, binary);
        if (process->waitForLine("tovix_proxy startup.", 5000) >= 0) return process;
    }
    throw std::runtime_error("the proxy did not start");
}

void ProxyProcess::readPipe(bool isStdout) {
    char buffer[4096];
    for (;;) {
        size_t got = child_.read(isStdout, buffer, sizeof buffer);
        if (got == 0) break;
        std::lock_guard<std::mutex> guard(mutex_);
        (isStdout ? stdout_ : stderr_).append(buffer, got);
        changed_.notify_all();
    }
}

// Lines end as the console's do (kConsoleLineEnd); the end is taken off.
// (ConsoleLinesTest checks that every line of the proxy ends so.)
std::vector<std::string> ProxyProcess::linesOf(const std::string& text) {
    const std::string end = kConsoleLineEnd;
    std::vector<std::string> lines;
    size_t start = 0;
    for (size_t at; (at = text.find('\n', start)) != std::string::npos; start = at + 1) {
        size_t length = at + 1 - start;
        if (length >= end.size() && text.compare(at + 1 - end.size(), end.size(), end) == 0) {
            length -= end.size();
        } else {
            length -= 1;
        }
        lines.push_back(text.substr(start, length));
    }
    return lines;
}

std::vector<std::string> ProxyProcess::stdoutLines() { return linesOf(stdoutText()); }

std::vector<std::string> ProxyProcess::stderrLines() { return linesOf(stderrText()); }

int ProxyProcess::waitForLine(const std::string& line, int timeoutMs, size_t from) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        auto lines = stdoutLines();
        for (size_t i = from; i < lines.size(); ++i) {
            if (lines[i] == line) return static_cast<int>(i);
        }
        std::unique_lock<std::mutex> lock(mutex_);
        if (changed_.wait_until(lock, deadline) == std::cv_status::timeout) {
            lock.unlock();
            auto last = stdoutLines();
            for (size_t i = from; i < last.size(); ++i) {
                if (last[i] == line) return static_cast<int>(i);
            }
            return -1;
        }
    }
}

int ProxyProcess::waitForExit(int timeoutMs) {
    if (exited_) return exitStatus_;
    int status = child_.waitForExit(timeoutMs);
    if (status < 0) return -1;
    exited_ = true;
    exitStatus_ = status;
    // The pipes close with the process: once the readers are done,
    // everything it wrote is in stdout_ and stderr_.
    joinReaders();
    return exitStatus_;
}

void ProxyProcess::joinReaders() {
    if (stdoutReader_.joinable()) stdoutReader_.join();
    if (stderrReader_.joinable()) stderrReader_.join();
}

std::string ProxyProcess::stdoutText() {
    std::lock_guard<std::mutex> guard(mutex_);
    return stdout_;
}

std::string ProxyProcess::stderrText() {
    std::lock_guard<std::mutex> guard(mutex_);
    return stderr_;
}

}  // namespace fake
