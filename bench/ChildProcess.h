// What the benches that run each way as a process of its own share: the child started by exec with its
// standard output read through a pipe, timed from fork to exit, and the bench pinned to one processor.
#pragma once

#include <sched.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

namespace bench {

struct TChildRun {
    double Seconds = 0;     // fork to exit
    long PeakKiB = 0;       // the child's peak resident memory
    bool Succeeded = false; // started, and exited with status 0
};

// Runs Args (Args[0] found on the PATH) as a child process; Output receives its standard output as it comes,
// in chunks.
inline TChildRun RunChild(const std::vector<std::string>& Args,
                          const std::function<void(const char*, std::size_t)>& Output)
{
    TChildRun run;
    std::fflush(stdout);
    int fds[2];
    if (pipe(fds) != 0) return run;
    const auto start = std::chrono::steady_clock::now();
    const pid_t pid = fork();
    if (pid == 0) {
        close(fds[0]);
        dup2(fds[1], STDOUT_FILENO);
        close(fds[1]);
        std::vector<char*> argv;
        for (const auto& a : Args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        execvp(argv[0], argv.data());
        _exit(127);
    }
    close(fds[1]);
    char buffer[1 << 16];
    for (ssize_t n; (n = read(fds[0], buffer, sizeof buffer)) != 0;) {
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) break;
        Output(buffer, std::size_t(n));
    }
    close(fds[0]);
    int status = 0;
    struct rusage usage {};
    wait4(pid, &status, 0, &usage);
    run.Seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    run.PeakKiB = usage.ru_maxrss;
    run.Succeeded = pid > 0 && WIFEXITED(status) && WEXITSTATUS(status) == 0;
    return run;
}

// Keeps the bench and every child on the processor it started on. A shared machine's processors are not
// equally fast from one second to the next (one of eight ran the native way at 0.22 s while the others took
// 0.13 s), so ways compared across processors differ by where they ran; on one, they share its state.
// Returns the processor, or -1 when it could not be kept.
inline int PinToOneProcessor()
{
    const int cpu = sched_getcpu();
    if (cpu < 0) return -1;
    cpu_set_t set;
    CPU_ZERO(&set);
    CPU_SET(cpu, &set);
    return sched_setaffinity(0, sizeof set, &set) == 0 ? cpu : -1;
}

} // namespace bench
