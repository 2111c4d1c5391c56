// Child processes on POSIX systems: fork and execve with the pipes on
// descriptors 1 and 2; signals for the stop requests; figures from /proc/PID.
#include "support/child_process.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <stdexcept>

// Runs a child with fork and execve, with its standard output and error on pipes, and reports on
// it from waitpid and /proc. The constructor stores the pid and the read ends in System.
// exitStatus() reaps the child once and caches its status, and the destructor uses it to kill and
// reap a child that still runs.
extern char** environ;

namespace fake {

const char kHandlesName[] = "fds";

struct ChildProcess::System {
    pid_t pid = -1;
    int output = -1;  // read ends
    int error = -1;
    // Stays -1 until waitpid has reaped the child; after that it holds the cached status, since
    // the pid cannot be waited for twice.
    int status = -1;  // once ended
};

namespace {

// Needs non-const strings because execve takes char*. The pointers stay valid only while `strings`
// is unchanged, and a null ends the array.
std::vector<char*> pointers(std::vector<std::string>& strings) {
    std::vector<char*> result;
    for (auto& text : strings) result.push_back(text.data());
    result.push_back(nullptr);
    return result;
}

int countEntries(const std::string& directory) {
    std::error_code error;
    int count = 0;
    for (std::filesystem::directory_iterator it(directory, error), end; !error && it != end; it.increment(error)) {
        ++count;
    }
    // Returns -1 when the directory cannot be read, as happens once the process has gone.
    return error ? -1 : count;
}

// The entries of a /proc/PID/fd directory that are pipes.
int countPipes(const std::string& directory) {
    std::error_code error;
    int count = 0;
    for (std::filesystem::directory_iterator it(directory, error), end; !error && it != end; it.increment(error)) {
        std::error_code linkError;
        // A pipe's descriptor links to a name starting "pipe:"; a link that cannot be read gives
        // an empty path and is not counted.
        if (std::filesystem::read_symlink(it->path(), linkError).native().rfind("pipe:", 0) == 0) ++count;
    }
    return error ? -1 : count;
}

long statusKb(const std::string& statusText, const std::string& field) {
    size_t at = statusText.find("\n" + field + ":");
    // stol skips the blanks after the colon and stops at the unit, so "\nVmRSS:\t 1234 kB" gives
    // 1234.
    return at == std::string::npos ? -1 : std::stol(statusText.substr(at + field.size() + 2));
}

}  // namespace

ChildProcess::ChildProcess(const std::vector<std::string>& argv, const std::vector<std::string>& environment)
    : system_(std::make_unique<System>()) {
    int out[2];
    int err[2];
    // Close-on-exec keeps these pipes out of other children. dup2 gives the child copies on
    // descriptors 1 and 2 without the flag, so only those survive execve.
    if (pipe2(out, O_CLOEXEC) < 0 || pipe2(err, O_CLOEXEC) < 0) throw std::runtime_error("pipe failed");
    // The argument and environment arrays are built before fork, so the child only calls dup2,
    // execve and _exit.
    std::vector<std::string> args = argv;
    std::vector<char*> cargs = pointers(args);
    std::vector<std::string> env = environment;
    std::vector<char*> cenv = pointers(env);
    pid_t pid = fork();
    if (pid == 0) {
        dup2(out[1], 1);
        dup2(err[1], 2);
        execve(cargs[0], cargs.data(), cenv.data());
        // A failed execve ends the child with 127, which exitStatus() then reports.
        _exit(127);
    }
    ::close(out[1]);
    ::close(err[1]);
    if (pid < 0) {
        ::close(out[0]);
        ::close(err[0]);
        throw std::runtime_error("fork failed");
    }
    system_->pid = pid;
    system_->output = out[0];
    system_->error = err[0];
}

ChildProcess::~ChildProcess() {
    if (exitStatus() < 0) {
        kill();
        int status = 0;
        // Blocks until the killed child is reaped, so none is left as a zombie.
        waitpid(system_->pid, &status, 0);
    }
    ::close(system_->output);
    ::close(system_->error);
}

size_t ChildProcess::read(bool standardOutput, char* buffer, size_t size) {
    int fd = standardOutput ? system_->output : system_->error;
    for (;;) {
        ssize_t got = ::read(fd, buffer, size);
        if (got < 0 && errno == EINTR) continue;
        return got > 0 ? static_cast<size_t>(got) : 0;
    }
}

int ChildProcess::exitStatus() {
    if (system_->status >= 0) return system_->status;
    int status = 0;
    if (waitpid(system_->pid, &status, WNOHANG) != system_->pid) return -1;
    // A child ended by SIGKILL reports 128 + 9 = 137.
    system_->status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return system_->status;
}

void ChildProcess::kill() { ::kill(system_->pid, SIGKILL); }

bool ChildProcess::requestStop(SystemStop kind, std::string*) {
    return ::kill(system_->pid, kind == SystemStop::kInterrupt ? SIGINT : SIGTERM) == 0;
}

ProcessFigures ChildProcess::figures() const {
    ProcessFigures figures;
    const std::string base = "/proc/" + std::to_string(system_->pid);
    std::ifstream file(base + "/status");
    // The leading newline lets statusKb match a field on the first line too. If the file cannot be
    // read, both memory figures stay -1.
    std::string status = "\n" + std::string(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
    figures.residentKb = statusKb(status, "VmRSS");
    figures.peakResidentKb = statusKb(status, "VmHWM");
    figures.handles = countEntries(base + "/fd");
    figures.pipes = countPipes(base + "/fd");
    figures.threads = countEntries(base + "/task");
    return figures;
}

bool ChildProcess::resetPeakResident() {
    std::ofstream clearRefs("/proc/" + std::to_string(system_->pid) + "/clear_refs");
    clearRefs << "5";
    clearRefs.flush();
    // Returns false when the file could not be opened or the write failed.
    return static_cast<bool>(clearRefs);
}

int64_t ChildProcess::id() const { return system_->pid; }

std::vector<std::string> currentEnvironment() {
    std::vector<std::string> env;
    for (char** entry = environ; *entry != nullptr; ++entry) env.emplace_back(*entry);
    return env;
}

}  // namespace fake
