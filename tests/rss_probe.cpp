// Runs a command as its child and writes the child's peak resident memory, in
// KiB, to descriptor 3; exits as the child did. A process started straight from
// the test binary would report the test's own peak: on Linux a process's peak
// starts from that of the process it was forked from, and survives exec. The
// signals that ask a process to stop are passed on to the command, so a test
// that signals the probe signals trawler.
#include <pthread.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <string>

int main(int argc, char** argv) {
    if (argc < 2) return 127;
    // The stop signals and the child's end are taken by sigwaitinfo, with no
    // handler, so none is lost between the fork and the wait.
    sigset_t taken;
    sigset_t previous;
    sigemptyset(&taken);
    for (const int signal : {SIGINT, SIGTERM, SIGHUP, SIGPIPE, SIGCHLD}) sigaddset(&taken, signal);
    ::pthread_sigmask(SIG_BLOCK, &taken, &previous);
    const pid_t parent = ::getpid();
    const pid_t pid = ::fork();
    if (pid < 0) return 127;
    if (pid == 0) {
        // Killing the probe (a timeout, or a test's SIGKILL) kills the command too.
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (::getppid() != parent) ::_exit(127);
        ::close(3);
        ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
        ::execvp(argv[1], argv + 1);
        ::_exit(127);
    }
    int status = 0;
    struct rusage usage {};
    for (;;) {
        const pid_t done = ::wait4(pid, &status, WNOHANG, &usage);
        if (done == pid || (done < 0 && errno != EINTR)) break;
        siginfo_t info{};
        const int signal = ::sigwaitinfo(&taken, &info);
        if (signal > 0 && signal != SIGCHLD) ::kill(pid, signal);
    }
    const std::string line = std::to_string(usage.ru_maxrss) + "\n";
    if (::write(3, line.data(), line.size()) < 0) {
        // The caller then sees no figure; the command's status is still passed on.
    }
    if (WIFSIGNALED(status)) {
        std::signal(WTERMSIG(status), SIG_DFL);
        ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
        ::raise(WTERMSIG(status));
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : 127;
}
