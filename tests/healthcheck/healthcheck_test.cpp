// The health check program run as Docker runs it, against the service and against stand-ins that
// fail the way a service can: its exit status, its one line, and how long it took.

#include "healthcheck/probe.hpp"
#include "main/config.hpp"
#include "main/quoted.hpp"
#include "main/service_harness.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <functional>
#include <stdexcept>
#include <thread>

namespace sockward::test {
namespace {

using Clock = std::chrono::steady_clock;

// The check's own deadline, and what a run may take beyond it on a busy machine while staying well
// below the image's health check timeout (5 s).
constexpr Millis CHECK_DEADLINE = 2s;
constexpr Millis LATE = 1500ms;

struct CheckRun {
    std::optional<int> status;  // nullopt: still running after WAIT, then killed
    std::string said;           // standard output
    Millis took{};
};

// Runs the check program with env as its whole environment.
CheckRun run_check(const std::vector<std::string>& env) {
    std::vector<char*> envp;
    for (const auto& entry : env) envp.push_back(const_cast<char*>(entry.c_str()));
    envp.push_back(nullptr);
    char* argv[] = {const_cast<char*>(SOCKWARD_HEALTHCHECK_BINARY), nullptr};
    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0) return {};
    const Clock::time_point started = Clock::now();
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::dup2(out[1], STDOUT_FILENO);
        ::execve(argv[0], argv, envp.data());
        ::_exit(127);
    }
    ::close(out[1]);
    CheckRun run;
    bool ended = false;  // standard output closed: the check is exiting
    while (!ended) {
        pollfd readable{out[0], POLLIN, 0};
        const auto left = std::chrono::duration_cast<Millis>(started + WAIT - Clock::now()).count();
        if (left <= 0 || ::poll(&readable, 1, static_cast<int>(left)) <= 0) break;
        char chunk[512];
        const ssize_t n = ::read(out[0], chunk, sizeof chunk);
        if (n > 0) run.said.append(chunk, static_cast<std::size_t>(n));
        ended = n <= 0;
    }
    ::close(out[0]);
    if (!ended) ::kill(pid, SIGKILL);
    int status = 0;
    ::waitpid(pid, &status, 0);
    if (ended && WIFEXITED(status)) run.status = WEXITSTATUS(status);
    run.took = std::chrono::duration_cast<Millis>(Clock::now() - started);
    return run;
}

CheckRun check_socket(const std::string& path) { return run_check({"BRIDGE_SOCKET=" + path}); }

int listening_socket(const std::string& path) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(fd, 8) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// A stand-in for the service: takes one connection, reads a head, writes `answer`, then closes the
// connection or holds it open until the stand-in goes.
class ScriptedListener {
public:
    ScriptedListener(const std::string& path, std::string answer, bool close_after) : fd_(listening_socket(path)) {
        if (::pipe2(stop_, O_CLOEXEC) != 0) throw std::runtime_error("pipe2 failed");
        thread_ = std::thread([=, this] { serve(answer, close_after); });
    }
    ~ScriptedListener() {
        ::write(stop_[1], "x", 1);
        thread_.join();
        ::close(fd_);
        ::close(stop_[0]);
        ::close(stop_[1]);
    }
    bool listening() const { return fd_ >= 0; }

private:
    // Waits for fd or for the stand-in's end; false at the end.
    bool wait_for(int fd) {
        pollfd fds[2] = {{fd, POLLIN, 0}, {stop_[0], POLLIN, 0}};
        return ::poll(fds, 2, -1) > 0 && (fds[1].revents & POLLIN) == 0;
    }

    void serve(const std::string& answer, bool close_after) {
        if (fd_ < 0 || !wait_for(fd_)) return;
        const int client = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        std::string head;
        char chunk[512];
        while (head.find("\r\n\r\n") == std::string::npos && wait_for(client)) {
            const ssize_t n = ::recv(client, chunk, sizeof chunk, 0);
            if (n <= 0) break;
            head.append(chunk, static_cast<std::size_t>(n));
        }
        ::send(client, answer.data(), answer.size(), MSG_NOSIGNAL);
        if (!close_after) {
            pollfd until_stopped{stop_[0], POLLIN, 0};
            ::poll(&until_stopped, 1, -1);
        }
        ::close(client);
    }

    int fd_;
    int stop_[2]{-1, -1};  // written to when the stand-in goes
    std::thread thread_;
};

// The service itself, with a stand-in daemon that must never be asked anything.
class HealthCheck : public ServiceTest {
protected:
    // What the service writes from now on, waiting a little for it; it must never ask the daemon.
    std::vector<std::string> lines_then_no_request() {
        std::vector<std::string> lines;
        for (auto stream : {ServiceProcess::Stream::Out, ServiceProcess::Stream::Err})
            while (auto line = process_->next_line(stream, 300ms)) lines.push_back(*line);
        EXPECT_EQ(daemon_.requests(), std::vector<std::string>{});
        return lines;
    }
};

TEST_F(HealthCheck, ServingServiceIsHealthyWithoutALogLineOrADaemonRequest) {
    for (int i = 0; i < 3; ++i) {
        const CheckRun run = check_socket(bridge_);
        EXPECT_EQ(run.status, 0) << run.said;
        EXPECT_EQ(run.said, quoted_name(bridge_) + " answered the probe with 413 and closed\n");
    }
    EXPECT_EQ(lines_then_no_request(), std::vector<std::string>{});
}

TEST_F(HealthCheck, ServiceThatCannotServeIsUnhealthy) {
    const struct {
        std::string name;
        std::function<void()> break_service;
        std::string said;  // what the line goes on with after the socket's path
        bool at_deadline;
        // Once the service runs on (SIGCONT), it answers the check that gave up: to no one.
        std::vector<std::string> lines_after;
    } cases[] = {
        {"stopped (SIGSTOP): the kernel queues the connection, nothing answers",
         [this] { process_->send_signal(SIGSTOP); }, " within 2000 ms", true,
         {"[sockward] connection error: Broken pipe (os error 32)"}},
        {"its socket removed",
         [this] { std::filesystem::remove(bridge_); }, ": No such file or directory (os error 2)",
         false, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        process_.reset();
        SetUp();
        c.break_service();
        const CheckRun run = check_socket(bridge_);
        EXPECT_EQ(run.status, 1) << run.said;
        EXPECT_TRUE(run.said.find(quoted_name(bridge_)) != std::string::npos) << run.said;
        EXPECT_TRUE(run.said.ends_with(c.said + "\n")) << run.said;
        EXPECT_LT(run.took, (c.at_deadline ? CHECK_DEADLINE : 0ms) + LATE);
        if (c.at_deadline) {
            EXPECT_GE(run.took, CHECK_DEADLINE);
        }
        process_->send_signal(SIGCONT);
        EXPECT_EQ(lines_then_no_request(), c.lines_after);
    }
}

TEST(HealthCheckAgainstStandIns, OnlyTheExact413AndTheCloseAreHealthy) {
    const std::string answer(TOO_LARGE_ANSWER);
    const struct {
        std::string name;
        std::string answer;
        bool close_after;
        int status;
        std::string said;  // the start of the line
        bool at_deadline;
    } cases[] = {
        {"the 413, then the close", answer, true, 0, "", false},
        {"accepts, never answers", "", false, 1, "no answer from ", true},
        {"closes without a byte", "", true, 1, "not the 413 from ", false},
        {"the 413 but no close", answer, false, 1, "the 413 from ", true},
        {"the 413 and more", answer + "HTTP/1.1 200 OK\r\n", true, 1, "not the 413 from ", false},
        {"a 403", "HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\n\r\n", true, 1, "not the 413 from ", false},
        {"a 413 with a body", "HTTP/1.1 413 Payload Too Large\r\nContent-Length: 2\r\n\r\n{}", true, 1,
         "not the 413 from ", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        const ScriptedListener listener(dir.file("s.sock"), c.answer, c.close_after);
        ASSERT_TRUE(listener.listening());
        const CheckRun run = check_socket(dir.file("s.sock"));
        EXPECT_EQ(run.status, c.status) << run.said;
        EXPECT_TRUE(run.said.starts_with(c.said)) << run.said;
        EXPECT_LT(run.took, (c.at_deadline ? CHECK_DEADLINE : 0ms) + LATE);
        if (c.at_deadline) {
            EXPECT_GE(run.took, CHECK_DEADLINE);
        }
    }
}

TEST(HealthCheckAgainstStandIns, SocketThatRefusesIsUnhealthy) {
    TempDir dir;
    ::close(listening_socket(dir.file("s.sock")));  // the file stays, with nothing behind it
    const CheckRun run = check_socket(dir.file("s.sock"));
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.said, "connect to " + quoted_name(dir.file("s.sock")) + ": Connection refused (os error 111)\n");
}

// The service's rule for its settings: an unset, empty or ill-formed BRIDGE_SOCKET means the default.
TEST(HealthCheckSettings, UnsetEmptyOrIllFormedSocketMeansTheDefault) {
    for (const std::vector<std::string>& env :
         {std::vector<std::string>{}, {"BRIDGE_SOCKET="}, {"BRIDGE_SOCKET=/tmp/\xff.sock"}}) {
        SCOPED_TRACE(env.empty() ? "unset" : env[0]);
        const CheckRun run = run_check(env);
        ASSERT_TRUE(run.status);
        EXPECT_NE(run.said.find(quoted_name(DEFAULT_BRIDGE_SOCKET)), std::string::npos) << run.said;
    }
}

}  // namespace
}  // namespace sockward::test
