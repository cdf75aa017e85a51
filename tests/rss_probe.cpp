// Runs a command as its child and writes the child's peak resident memory, in
// KiB, to descriptor 3; exits as the child did. A process started straight from
// the test binary would report the test's own peak: on Linux a process's peak
// starts from that of the process it was forked from, and survives exec. The
// signals that ask a process to stop are passed on to the command, so a test
// that signals the probe signals trawler.
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <string>

namespace {
volatile sig_atomic_t child = 0;  // a handler's only way to it

void passOn(int signal) {
    if (child > 0) ::kill(child, signal);
}
}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) return 127;
    const pid_t parent = ::getpid();
    const pid_t pid = ::fork();
    if (pid < 0) return 127;
    if (pid == 0) {
        // Killing the probe (a timeout, or a test's SIGKILL) kills the command too.
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (::getppid() != parent) ::_exit(127);
        ::close(3);
        ::execvp(argv[1], argv + 1);
        ::_exit(127);
    }
    child = pid;
    struct sigaction action {};
    action.sa_handler = passOn;
    action.sa_flags = SA_RESTART;
    sigemptyset(&action.sa_mask);
    for (const int signal : {SIGINT, SIGTERM, SIGHUP, SIGPIPE})
        ::sigaction(signal, &action, nullptr);
    int status = 0;
    struct rusage usage {};
    while (::wait4(pid, &status, 0, &usage) < 0 && errno == EINTR) {
    }
    const std::string line = std::to_string(usage.ru_maxrss) + "\n";
    if (::write(3, line.data(), line.size()) < 0) {
        // The caller then sees no figure; the command's status is still passed on.
    }
    if (WIFSIGNALED(status)) {
        std::signal(WTERMSIG(status), SIG_DFL);
        ::raise(WTERMSIG(status));
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : 127;
}
