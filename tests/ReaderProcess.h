// Runs a program of another maker that the oracle tests check the engine against (a reader of the files the
// engine wrote, or a writer of the files it reads) and hands back what it printed. A program that is missing,
// cannot start, is killed or ends with a non-zero status fails the calling test with the command, how it
// ended and what it wrote to stderr: a missing peer never turns a test into a skip.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

extern char** environ;

namespace testsupport {

struct TProcessRun {
    bool Started = false; // false: the shell itself could not be started
    int Status = 0;       // as waitpid gives it
    std::string Out;      // standard output
    std::string Err;      // standard error
};

// Runs command with /bin/sh, standard input from /dev/null, and collects its two outputs apart.
inline TProcessRun RunProcess(const std::string& command)
{
    TProcessRun run;
    int out[2], err[2];
    if (::pipe2(out, O_CLOEXEC) != 0) return run;
    if (::pipe2(err, O_CLOEXEC) != 0) {
        ::close(out[0]);
        ::close(out[1]);
        return run;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_adddup2(&actions, err[1], 2);
    const char* argv[] = {"sh", "-c", command.c_str(), nullptr};
    pid_t child = 0;
    const int spawned = posix_spawn(&child, "/bin/sh", &actions, nullptr, const_cast<char* const*>(argv), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    ::close(err[1]);
    if (spawned != 0) {
        ::close(out[0]);
        ::close(err[0]);
        run.Err = std::strerror(spawned);
        return run;
    }
    run.Started = true;
    // Both pipes are drained together so that neither fills up while the other is waited on.
    pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
    std::string* sinks[2] = {&run.Out, &run.Err};
    int open = 2;
    while (open > 0) {
        if (::poll(fds, 2, -1) < 0) {
            if (errno == EINTR) continue;
            break;
        }
        for (int i = 0; i < 2; ++i) {
            if (fds[i].fd < 0 || fds[i].revents == 0) continue;
            char buffer[8192];
            const ssize_t n = ::read(fds[i].fd, buffer, sizeof buffer);
            if (n > 0) {
                sinks[i]->append(buffer, std::size_t(n));
            } else if (n == 0 || errno != EINTR) {
                ::close(fds[i].fd);
                fds[i].fd = -1;
                --open;
            }
        }
    }
    for (const pollfd& p : fds)
        if (p.fd >= 0) ::close(p.fd);
    while (::waitpid(child, &run.Status, 0) < 0 && errno == EINTR) {}
    return run;
}

// How a run ended, in words.
inline std::string Ending(const TProcessRun& run)
{
    if (!run.Started) return "could not start /bin/sh";
    if (WIFEXITED(run.Status)) {
        const int code = WEXITSTATUS(run.Status);
        return "exit status " + std::to_string(code) + (code == 127 ? " (the program is not installed)" : "");
    }
    if (WIFSIGNALED(run.Status)) return "killed by signal " + std::to_string(WTERMSIG(run.Status));
    return "ended abnormally";
}

inline bool Succeeded(const TProcessRun& run)
{
    return run.Started && WIFEXITED(run.Status) && WEXITSTATUS(run.Status) == 0;
}

// Whether an independent program ended successfully; when it did not (missing, failed or killed), the calling
// test fails with the command, its ending and its stderr.
inline bool Check(const TProcessRun& run, const std::string& command)
{
    if (Succeeded(run)) return true;
    ADD_FAILURE() << "the independent program failed: " << command << "\n"
                  << Ending(run) << "\nstderr:\n"
                  << run.Err << "\nstdout:\n"
                  << run.Out.substr(0, 2000);
    return false;
}

// Runs a program whose output is not needed, such as a writer of the files a test reads: use as
// ASSERT_TRUE(RunPeer(command)).
inline bool RunPeer(const std::string& command) { return Check(RunProcess(command), command); }

// The standard output of an independent program; empty, the calling test failed, when the program did not
// end successfully.
inline std::string RunReader(const std::string& command)
{
    TProcessRun run = RunProcess(command);
    return Check(run, command) ? run.Out : std::string();
}

// The same as lines, without their line ends.
inline std::vector<std::string> ReaderLines(const std::string& command)
{
    const std::string text = RunReader(command);
    std::vector<std::string> lines;
    for (std::size_t at = 0; at < text.size();) {
        std::size_t end = text.find('\n', at);
        if (end == std::string::npos) end = text.size();
        lines.push_back(text.substr(at, end - at));
        at = end + 1;
    }
    return lines;
}

// A word for /bin/sh: text in single quotes.
inline std::string ShellQuote(const std::string& text)
{
    std::string out = "'";
    for (char c : text) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}

} // namespace testsupport
