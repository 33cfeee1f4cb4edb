// Runs a step of a test in a child process and hands back the text it returned (or the message it raised),
// so that a step that blocks, such as opening a FIFO that has no writer, fails its test after a few seconds
// instead of hanging the whole suite.
#pragma once

#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <exception>
#include <functional>
#include <string>

namespace testsupport {

struct TBoundedRun {
    bool Finished = false; // false: the step was still running when time ran out, and was killed
    std::string Text;      // what the step returned, or "error: " and the message of what it raised
};

inline TBoundedRun RunBounded(const std::function<std::string()>& step, int seconds = 5)
{
    TBoundedRun result;
    int fds[2];
    if (::pipe(fds) != 0) return {false, "pipe failed"};
    const pid_t child = ::fork();
    if (child < 0) return {false, "fork failed"};
    if (child == 0) {
        ::close(fds[0]);
        std::string text;
        try {
            text = step();
        } catch (const std::exception& e) {
            text = std::string("error: ") + e.what();
        } catch (...) {
            text = "error: unknown exception";
        }
        for (std::size_t done = 0; done < text.size();) {
            const ssize_t n = ::write(fds[1], text.data() + done, text.size() - done);
            if (n <= 0) break;
            done += std::size_t(n);
        }
        ::_exit(0); // no destructors or exit handlers of the test program run in the child
    }
    ::close(fds[1]);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    bool ended = false;
    while (!ended) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline -
                                                                                std::chrono::steady_clock::now());
        if (left.count() <= 0) break;
        pollfd p{fds[0], POLLIN, 0};
        const int ready = ::poll(&p, 1, int(left.count()));
        if (ready < 0) continue;
        if (ready == 0) break;
        char buffer[4096];
        const ssize_t n = ::read(fds[0], buffer, sizeof buffer);
        if (n > 0)
            result.Text.append(buffer, std::size_t(n));
        else if (n == 0 || errno != EINTR)
            ended = true;
    }
    ::close(fds[0]);
    if (!ended) ::kill(child, SIGKILL);
    int status = 0;
    while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {}
    result.Finished = ended && WIFEXITED(status) && WEXITSTATUS(status) == 0;
    if (!result.Finished && ended) result.Text = "the step ended abnormally: " + result.Text;
    return result;
}

} // namespace testsupport
