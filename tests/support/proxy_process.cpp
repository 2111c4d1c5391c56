#include "support/proxy_process.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <stdexcept>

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
    for (char** entry = environ; *entry != nullptr; ++entry) {
        if (std::string(*entry).rfind(traceSwitch, 0) != 0) env.emplace_back(*entry);
    }
    env.insert(env.end(), extra.begin(), extra.end());
    return env;
}

std::vector<char*> pointers(std::vector<std::string>& strings) {
    std::vector<char*> result;
    for (auto& text : strings) result.push_back(text.data());
    result.push_back(nullptr);
    return result;
}

}  // namespace

ProxyProcess::ProxyProcess(const std::vector<std::string>& args, const std::vector<std::string>& env,
                           const std::string& binary) {
    int out[2];
    int err[2];
    if (pipe(out) < 0 || pipe(err) < 0) throw std::runtime_error("pipe failed");
    std::vector<std::string> argv = {binary};
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<char*> cargs = pointers(argv);
    std::vector<std::string> environment = childEnvironment(env);
    std::vector<char*> cenv = pointers(environment);
    pid_ = fork();
    if (pid_ == 0) {
        dup2(out[1], 1);
        dup2(err[1], 2);
        ::close(out[0]);
        ::close(err[0]);
        ::close(out[1]);
        ::close(err[1]);
        execve(cargs[0], cargs.data(), cenv.data());
        _exit(127);
    }
    ::close(out[1]);
    ::close(err[1]);
    stdoutReader_ = std::thread([this, fd = out[0]] { readPipe(fd, true); });
    stderrReader_ = std::thread([this, fd = err[0]] { readPipe(fd, false); });
}

ProxyProcess::~ProxyProcess() {
    if (waitForExit(0) < 0 && !exited_) {
        kill(pid_, SIGKILL);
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

void ProxyProcess::readPipe(int fd, bool isStdout) {
    char buffer[4096];
    for (;;) {
        ssize_t got = ::read(fd, buffer, sizeof buffer);
        if (got <= 0) break;
        std::lock_guard<std::mutex> guard(mutex_);
        (isStdout ? stdout_ : stderr_).append(buffer, static_cast<size_t>(got));
        changed_.notify_all();
    }
    ::close(fd);
}

std::vector<std::string> ProxyProcess::stdoutLines() {
    std::lock_guard<std::mutex> guard(mutex_);
    std::vector<std::string> lines;
    size_t start = 0;
    for (size_t at; (at = stdout_.find('\n', start)) != std::string::npos; start = at + 1) {
        lines.push_back(stdout_.substr(start, at - start));
    }
    return lines;
}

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
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        int status = 0;
        pid_t done = waitpid(pid_, &status, WNOHANG);
        if (done == pid_) {
            exited_ = true;
            exitStatus_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            // The pipes close with the process: once the readers are done,
            // everything it wrote is in stdout_ and stderr_.
            joinReaders();
            return exitStatus_;
        }
        if (std::chrono::steady_clock::now() >= deadline) return -1;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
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
