/*
 * Runs the real service as a child process, with a fake daemon behind it and HTTP clients in
 * front, all over Unix sockets. ServiceTest::SetUp ties these together: it launches the binary,
 * waits for the start-up line and then for the answer to a probe before the test body runs.
 * ServiceProcess gathers the child's two output pipes into strings while a test waits on it, and
 * Client keeps bytes it has received but not yet used for the next call. The fake daemon answers
 * on a thread of its own and shares its list of requests with the test under a mutex.
 */
#include "service_harness.hpp"

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>
#include <stdexcept>

namespace sockward::test {

using Clock = std::chrono::steady_clock;

namespace {

// A deadline that has passed gives 0, so that poll looks once without blocking; a negative number
// would make it wait forever. Loops pass the same deadline on each round, so several reads share
// one time budget.
int remaining_ms(Clock::time_point deadline) {
    const auto left = std::chrono::duration_cast<Millis>(deadline - Clock::now()).count();
    return left > 0 ? static_cast<int>(left) : 0;
}

// Appends what one read brings once the socket is readable; false on a timeout, an end or an error.
bool receive_some(int fd, std::string& into, Clock::time_point deadline) {
    pollfd pfd{fd, POLLIN, 0};
    if (::poll(&pfd, 1, remaining_ms(deadline)) <= 0) return false;
    char buf[65536];
    // A hang-up ends the poll as well; recv then returns 0, and the caller sees false.
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return false;
    into.append(buf, static_cast<std::size_t>(n));
    return true;
}

std::string lower(std::string_view text) {
    std::string out(text);
    // The parameter is unsigned because tolower is undefined for the negative values a plain char
    // can take.
    std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
    return out;
}

// Sends that would block longer than the tests' wait fail instead of hanging the test.
void bound_sends(int fd) {
    // WAIT is cut to whole seconds and has to be at least one, since a limit of 0 means no limit
    // at all.
    const timeval limit{std::chrono::duration_cast<std::chrono::seconds>(WAIT).count(), 0};
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
}

int connect_unix(const std::string& path) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // Set before connecting, because on a Unix socket the send limit also covers a connect that
    // waits for room in a full backlog.
    bound_sends(fd);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// The binary under test: the one built beside the tests, or SOCKWARD_TEST_BINARY when set (a build
// for another architecture).
const std::string& built_binary() {
    // The environment is read at the first call only; later changes have no effect. An empty
    // setting counts as unset.
    static const std::string path = [] {
        const char* chosen = ::getenv("SOCKWARD_TEST_BINARY");
        return std::string(chosen != nullptr && *chosen != '\0' ? chosen : SOCKWARD_BINARY);
    }();
    return path;
}

// The service binary as a user dropped to can run it. The build tree may sit where only its owner
// can reach (a clone in a directory made by mktemp -d), so such runs use a copy in a directory of
// their own that anyone may enter, made once.
const std::string& binary_for(bool dropped) {
    if (!dropped) return built_binary();
    // Must be declared before copy, whose initializer puts the binary into this directory.
    static const TempDir reachable;
    static const std::string copy = [] {
        namespace fs = std::filesystem;
        // Mode 755 lets other users enter the directory; copy_file carries the binary's own
        // permissions over, so the copy stays executable.
        fs::permissions(reachable.path(), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                              fs::perms::others_read | fs::perms::others_exec);
        const std::string path = reachable.file("sockward");
        fs::copy_file(built_binary(), path);
        return path;
    }();
    return copy;
}

// The command that starts the service: SOCKWARD_TEST_WRAPPER's words (the path of a program and its
// arguments, such as an emulator: "/path/to/qemu-aarch64-static -L /"), when set, then the binary.
std::vector<std::string> service_command(bool dropped) {
    const char* wrapper = ::getenv("SOCKWARD_TEST_WRAPPER");
    // Words are split at white space, without any quoting. The example above gives three words
    // before the binary, so the emulator is what gets executed and the binary is its last
    // argument.
    std::istringstream split(wrapper != nullptr ? wrapper : "");
    std::vector<std::string> words;
    for (std::string word; split >> word;) words.push_back(word);
    words.push_back(binary_for(dropped));
    return words;
}

// Between fork and exec: each socket to 3, 4, ... in order, clear of close-on-exec. They are first
// moved above that range, so that none is overwritten before its turn.
void pass_sockets(const std::vector<int>& sockets) {
    // With the sockets 4 and 3, copying 4 straight to 3 would lose the second one; by way of 100
    // and 101 both arrive. The sockets passed in must themselves be numbered below 100. Copies
    // made by dup2 do not carry close-on-exec, which is how they survive the exec.
    constexpr int ABOVE = 100;
    for (std::size_t i = 0; i < sockets.size(); ++i) ::dup2(sockets[i], ABOVE + static_cast<int>(i));
    for (std::size_t i = 0; i < sockets.size(); ++i) {
        ::dup2(ABOVE + static_cast<int>(i), 3 + static_cast<int>(i));
        ::close(ABOVE + static_cast<int>(i));
    }
}

// Between fork and exec: the decimal digits of value at into, followed by a NUL.
void write_digits(char* into, long value) {
    // The lowest digit comes first, so the digits are gathered here and written out backwards: 407
    // is held as 7, 0, 4. The do loop gives 0 its one digit. The value must not be negative.
    char digits[20];
    int n = 0;
    do digits[n++] = static_cast<char>('0' + value % 10);
    while ((value /= 10) > 0);
    while (n > 0) *into++ = digits[--n];
    *into = '\0';
}

}  // namespace

// ---- own group ---------------------------------------------------------------------------------

std::string own_group_name() {
    // A group id without an entry in the group database falls back to root.
    const group* entry = ::getgrgid(::getegid());
    return entry != nullptr ? entry->gr_name : "root";
}

// ---- ServiceProcess ------------------------------------------------------------------------------

ServiceProcess::ServiceProcess(const std::vector<std::string>& env, ProcessOptions options) {
    int out[2], err[2];
    // Close-on-exec keeps the original pipe ends out of the service, which gets only the copies
    // placed on its standard output and error.
    if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) throw std::runtime_error("pipe2 failed");
    // Holds bare pointers into env and the strings below, so these must stay alive and unchanged
    // until the fork. Apart from TSAN_OPTIONS, nothing of the test's own environment is handed on.
    std::vector<char*> envp;
    for (const auto& entry : env) envp.push_back(const_cast<char*>(entry.c_str()));
    // A ThreadSanitizer run's settings (where reports go) hold for the service as much as for the tests.
    std::string tsan_options;
    if (const char* value = ::getenv("TSAN_OPTIONS")) {
        tsan_options = std::string("TSAN_OPTIONS=") + value;
        envp.push_back(tsan_options.data());
    }
    // LISTEN_PID is only known in the child, which writes its digits into this entry.
    std::string listen_fds, listen_pid;
    if (!options.passed_sockets.empty()) {
        listen_fds = "LISTEN_FDS=" + std::to_string(options.passed_sockets.size());
        // The NULs reserve room that the child can fill without allocating. A positive long has at
        // most 19 digits, which leaves one byte for the closing NUL.
        listen_pid = "LISTEN_PID=" + std::string(20, '\0');
        envp.push_back(listen_fds.data());
        envp.push_back(listen_pid.data());
    }
    envp.push_back(nullptr);
    // Built before the fork, since it allocates and may copy the binary, neither of which the
    // child may do.
    std::vector<std::string> command = service_command(options.run_as.has_value());
    std::vector<char*> argv;
    for (auto& word : command) argv.push_back(word.data());
    argv.push_back(nullptr);

    pid_ = ::fork();
    if (pid_ == 0) {
        // Only async-signal-safe calls between fork and exec.
        ::umask(options.umask_value);
        if (options.open_files_limit) {
            // Soft and hard limit are both lowered, so an unprivileged service cannot raise its
            // limit again.
            const rlimit limit{*options.open_files_limit, *options.open_files_limit};
            ::setrlimit(RLIMIT_NOFILE, &limit);
        }
        // The groups go first: once setuid has given up root, they could no longer be changed.
        // Exit status 126 means that dropping the user failed, 127 that the exec did.
        if (options.run_as && (::setgroups(0, nullptr) != 0 || ::setgid(options.run_as->second) != 0 ||
                               ::setuid(options.run_as->first) != 0))
            ::_exit(126);
        ::dup2(out[1], STDOUT_FILENO);
        ::dup2(err[1], STDERR_FILENO);
        // Comes after the output pipes are in place, because the numbers from 3 up may be those of
        // the pipe ends, which are no longer needed by now.
        if (!options.passed_sockets.empty()) {
            pass_sockets(options.passed_sockets);
            // The exec keeps the pid, so the number written here is still right in the program it
            // starts.
            write_digits(listen_pid.data() + std::strlen("LISTEN_PID="), ::getpid());
        }
        ::execve(argv[0], argv.data(), envp.data());
        ::_exit(127);
    }
    ::close(out[1]);
    ::close(err[1]);
    out_fd_ = out[0];
    err_fd_ = err[0];
}

ServiceProcess::~ServiceProcess() {
    // A known status means that wait_exit has reaped the child; its pid may belong to another
    // process by now and must not be signalled.
    if (!status_ && pid_ > 0) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
    }
    if (out_fd_ >= 0) ::close(out_fd_);
    if (err_fd_ >= 0) ::close(err_fd_);
}

void ServiceProcess::send_signal(int signal_number) const { ::kill(pid_, signal_number); }

void ServiceProcess::close_stdout() {
    ::close(out_fd_);
    // pump, wait_exit and the destructor pass over a negative descriptor, whereas the old number
    // could soon stand for another open file.
    out_fd_ = -1;
}

std::size_t ServiceProcess::open_descriptors() const {
    // Throws when the directory cannot be opened, as after the process has been reaped.
    const std::filesystem::directory_iterator listing("/proc/" + std::to_string(pid_) + "/fd");
    return static_cast<std::size_t>(std::distance(begin(listing), end(listing)));
}

Millis ServiceProcess::cpu_time() const {
    std::ifstream stat("/proc/" + std::to_string(pid_) + "/stat");
    const std::string text(std::istreambuf_iterator<char>(stat), {});
    // Adding 2 steps over the parenthesis and the space after it, so that the first field read is
    // number 3.
    std::istringstream fields(text.substr(text.rfind(')') + 2));  // the name before it may hold spaces
    std::string field;
    long ticks = 0;
    for (int i = 3; i <= 15 && fields >> field; ++i)  // fields 14 and 15: utime, stime
        if (i >= 14) ticks += std::stol(field);
    // Multiplying first keeps fractions of a second: 30 ticks at 100 per second are 300 ms.
    return Millis(ticks * 1000 / ::sysconf(_SC_CLK_TCK));
}

bool ServiceProcess::wait_open_descriptors(std::size_t count, Millis timeout) const {
    const auto deadline = Clock::now() + timeout;
    // Fewer descriptors than count are a success too. The count is looked at before the clock, so
    // even a timeout of 0 gets one look.
    while (open_descriptors() > count)
        if (Clock::now() >= deadline)
            return false;
        else
            std::this_thread::sleep_for(10ms);
    return true;
}

void ServiceProcess::pump(Clock::time_point deadline) {
    // Both pipes are watched whichever stream the caller wants, so that the service does not block
    // on a full pipe nobody is reading.
    pollfd fds[2] = {{out_fd_, POLLIN, 0}, {err_fd_, POLLIN, 0}};  // a closed one (-1) is skipped
    if (::poll(fds, 2, remaining_ms(deadline)) <= 0) return;
    for (int i = 0; i < 2; ++i) {
        // Once the writer is gone and the pipe is empty, only POLLHUP is set; the read then
        // returns 0 and nothing is added.
        if ((fds[i].revents & (POLLIN | POLLHUP)) == 0) continue;
        char buf[4096];
        const ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
        if (n > 0) (i == 0 ? out_ : err_).append(buf, static_cast<std::size_t>(n));
    }
}

std::optional<std::string> ServiceProcess::next_line(Stream stream, Millis timeout) {
    const auto deadline = Clock::now() + timeout;
    std::string& text = stream == Stream::Out ? out_ : err_;
    // Marks how far the text has been handed out; the text itself is kept. From "a\nbc" the first
    // call returns "a" and moves the mark to 2, and "bc" waits for its newline.
    std::size_t& taken = stream == Stream::Out ? out_taken_ : err_taken_;
    bool pumped = false;
    for (;;) {
        const auto end = text.find('\n', taken);
        if (end != std::string::npos) {
            std::string line = text.substr(taken, end - taken);
            taken = end + 1;
            return line;
        }
        // The pipes are read at least once before giving up, so a timeout of 0 still finds a line
        // that is already waiting.
        if (pumped && Clock::now() >= deadline) return std::nullopt;
        pump(std::min(deadline, Clock::now() + 50ms));
        pumped = true;
    }
}

std::optional<int> ServiceProcess::wait_exit(Millis timeout) {
    const auto deadline = Clock::now() + timeout;
    while (!status_) {
        int raw = 0;
        if (::waitpid(pid_, &raw, WNOHANG) == pid_) {
            // Death by a signal is given as 128 plus its number, so SIGKILL, 9, becomes 137. The
            // status is kept, and a later call returns it without waiting for a child that has
            // already been reaped.
            status_ = WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw);
            break;
        }
        if (Clock::now() >= deadline) return std::nullopt;
        // Reading goes on during the wait, because a service stuck writing to a full pipe would
        // never exit.
        pump(std::min(deadline, Clock::now() + 20ms));
    }
    // The pipes reach end of file once the child (their only writer) is gone.
    for (int fd : {out_fd_, err_fd_}) {
        if (fd < 0) continue;
        char buf[4096];
        ssize_t n;
        while ((n = ::read(fd, buf, sizeof buf)) > 0) (fd == out_fd_ ? out_ : err_).append(buf, static_cast<std::size_t>(n));
    }
    return status_;
}

// ---- Client ----------------------------------------------------------------------------------------

std::optional<std::string> HttpResponse::header(std::string_view lower_name) const {
    // read_response stores names in lower case, so the name asked for must be in lower case too.
    // Of repeated headers the first is returned.
    for (const auto& [name, value] : headers)
        if (name == lower_name) return value;
    return std::nullopt;
}

// A failed connect is not reported here. The descriptor is then -1: sending fails at once, while
// reads wait out their timeout, as poll passes over negative descriptors.
Client::Client(const std::string& socket_path) : fd_(connect_unix(socket_path)) {}

Client::~Client() {
    if (fd_ >= 0) ::close(fd_);
}

bool Client::send(std::string_view bytes) {
    while (!bytes.empty()) {
        // Without MSG_NOSIGNAL, writing to a connection the service has closed would raise SIGPIPE
        // and end the test program. A partial send goes round the loop with the rest.
        const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (n <= 0) return false;
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

void Client::shutdown_sending() { ::shutdown(fd_, SHUT_WR); }

bool Client::fill(Clock::time_point deadline) { return receive_some(fd_, buffer_, deadline); }

std::optional<HttpResponse> Client::read_response(bool head_only, Millis timeout) {
    const auto deadline = Clock::now() + timeout;
    std::size_t head_end;
    // An earlier call may have left this head in the buffer already, in which case nothing is
    // read.
    while ((head_end = buffer_.find("\r\n\r\n")) == std::string::npos)
        if (!fill(deadline)) return std::nullopt;

    HttpResponse response;
    const std::string head = buffer_.substr(0, head_end);
    buffer_.erase(0, head_end + 4);
    std::size_t line_end = head.find("\r\n");
    const std::string status_line = head.substr(0, line_end);
    // The version and its space take 9 characters and the status code 3, hence at least 12.
    if (status_line.rfind("HTTP/1.1 ", 0) != 0 || status_line.size() < 12) return std::nullopt;
    response.status = std::stoi(status_line.substr(9, 3));
    while (line_end != std::string::npos) {
        const std::size_t start = line_end + 2;
        line_end = head.find("\r\n", start);
        // The head was cut off before its blank line, so the last header has no line end after it;
        // finding none also ends the loop.
        const std::string line = head.substr(start, line_end == std::string::npos ? std::string::npos : line_end - start);
        const auto colon = line.find(':');
        if (colon == std::string::npos) return std::nullopt;
        const auto value_start = line.find_first_not_of(' ', colon + 1);
        response.headers.emplace_back(lower(line.substr(0, colon)),
                                      value_start == std::string::npos ? "" : line.substr(value_start));
    }
    // The headers of an answer to a HEAD request may announce a body that never follows, and
    // waiting for it would end in a timeout.
    if (head_only) return response;

    // With neither header the body stays empty, and whatever follows is left in the buffer.
    if (const auto length = response.header("content-length")) {
        const std::size_t n = std::stoull(*length);
        while (buffer_.size() < n)
            if (!fill(deadline)) return std::nullopt;
        response.body = buffer_.substr(0, n);
        buffer_.erase(0, n);
    } else if (response.header("transfer-encoding") == "chunked") {
        for (;;) {
            std::size_t size_end;
            while ((size_end = buffer_.find("\r\n")) == std::string::npos)
                if (!fill(deadline)) return std::nullopt;
            const std::size_t size = std::stoull(buffer_.substr(0, size_end), nullptr, 16);
            // The size line, its line end, the data and the data's line end must all be there. For
            // a size of "1a" that is 2 + 2 + 26 + 2 = 32 bytes. The closing chunk of size 0 takes
            // the same path and needs 5.
            while (buffer_.size() < size_end + 2 + size + 2)
                if (!fill(deadline)) return std::nullopt;
            response.body.append(buffer_, size_end + 2, size);
            buffer_.erase(0, size_end + 2 + size + 2);
            if (size == 0) break;  // no trailers are expected
        }
    }
    return response;
}

bool Client::closed_by_service(Millis timeout) {
    pollfd pfd{fd_, POLLIN, 0};
    if (::poll(&pfd, 1, static_cast<int>(timeout.count())) <= 0) return false;
    char byte;
    // Data in place of an end gives false and costs its first byte, so the connection is of no use
    // for reading a response afterwards. A reset counts as closed: that is how a Unix socket
    // reports a peer that closed with bytes still unread.
    const ssize_t n = ::recv(fd_, &byte, 1, 0);
    return n == 0 || (n < 0 && errno == ECONNRESET);
}

std::optional<std::string> Client::read_until_closed(Millis timeout) {
    const auto deadline = Clock::now() + timeout;
    for (;;) {
        pollfd pfd{fd_, POLLIN, 0};
        if (::poll(&pfd, 1, remaining_ms(deadline)) <= 0) return std::nullopt;
        char buf[65536];
        const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
        // Returns the raw bytes, including those left from earlier calls, and empties the buffer.
        // After a timeout they stay there.
        if (n == 0 || (n < 0 && errno == ECONNRESET)) return std::exchange(buffer_, {});
        if (n < 0) return std::nullopt;
        buffer_.append(buf, static_cast<std::size_t>(n));
    }
}

bool Client::stays_silent(Millis time) {
    pollfd pfd{fd_, POLLIN, 0};
    // A closed connection is readable as well and so does not count as silent. Bytes already in
    // the buffer are not looked at.
    return ::poll(&pfd, 1, static_cast<int>(time.count())) == 0;
}

// ---- FakeDaemon ------------------------------------------------------------------------------------

FakeDaemon::FakeDaemon(std::string socket_path) : path_(std::move(socket_path)) {
    listen_fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path_.c_str(), sizeof address.sun_path - 1);
    if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(listen_fd_, 16) != 0)
        throw std::runtime_error("fake daemon cannot listen on " + path_);
    // The socket is listening by now, so clients that connect before the thread runs simply wait
    // in the backlog.
    thread_ = std::thread([this] { serve(); });
}

FakeDaemon::~FakeDaemon() {
    // The thread uses the listening socket until it is joined, so the close comes last. An idle
    // thread sees the flag within about 50 ms; a connection being served is finished first.
    stop_ = true;
    thread_.join();
    ::close(listen_fd_);
}

std::vector<std::string> FakeDaemon::requests() const {
    std::lock_guard lock(mutex_);
    // Returns a copy made under the lock, as the serving thread may append at any time.
    return requests_;
}

std::string FakeDaemon::answer_body(std::string_view method, std::string_view target, std::size_t body_bytes) {
    return "{\"method\":\"" + std::string(method) + "\",\"target\":\"" + std::string(target) +
           "\",\"body_bytes\":" + std::to_string(body_bytes) + "}";
}

void FakeDaemon::serve() {
    while (!stop_) {
        pollfd pfd{listen_fd_, POLLIN, 0};
        if (::poll(&pfd, 1, 50) <= 0) continue;
        const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) continue;
        // Connections are served one at a time with one request each; the close that follows is
        // what ends an answer without a length.
        serve_one(fd);
        ::close(fd);
    }
}

namespace {

std::string hex(std::size_t n) {
    char digits[24];
    // snprintf returns the number of characters written, which becomes the length of the string:
    // 26 gives "1a".
    return std::string(digits, static_cast<std::size_t>(std::snprintf(digits, sizeof digits, "%zx", n)));
}

}  // namespace

void FakeDaemon::serve_one(int fd) {
    bound_sends(fd);
    const auto deadline = Clock::now() + WAIT;
    std::string received;
    const auto fill = [&] { return receive_some(fd, received, deadline); };
    std::size_t head_end;
    while ((head_end = received.find("\r\n\r\n")) == std::string::npos)
        if (!fill()) return;
    // Only this copy for the header search is in lower case; the request line is later taken from
    // the original, so the target keeps its case.
    const std::string head = lower(received.substr(0, head_end));
    std::size_t body_bytes = 0;
    // The line end in front rules out a match inside a longer header name. The text searched for
    // is 17 characters long, and stoull skips the blank before the number.
    if (const auto at = head.find("\r\ncontent-length:"); at != std::string::npos)
        body_bytes = std::stoull(head.substr(at + 17));
    while (received.size() < head_end + 4 + body_bytes)
        if (!fill()) return;

    const std::string request_line = received.substr(0, received.find("\r\n"));
    const std::string method = request_line.substr(0, request_line.find(' '));
    // In "GET /info HTTP/1.1" the method has 3 characters and the last space is at 9, so the
    // target starts at 4 and is 9 - 3 - 1 = 5 long.
    const std::string target = request_line.substr(method.size() + 1, request_line.rfind(' ') - method.size() - 1);
    {
        std::lock_guard lock(mutex_);
        // Recorded before the answer goes out, so a test that has its response also finds the
        // request in the list.
        requests_.push_back(method + " " + target + " " + std::to_string(body_bytes));
    }
    const std::string body =
        target == BIG_TARGET ? std::string(BIG_BODY_BYTES, 'x') : answer_body(method, target, body_bytes);
    std::string answer;
    if (target == UNSIZED_TARGET)
        answer = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n\r\n" + body;  // ended by the close
    else if (target == CHUNKED_TARGET)
        answer = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nTransfer-Encoding: chunked\r\n\r\n" +
                 hex(body.size()) + "\r\n" + body + "\r\n0\r\n\r\n";
    else if (target == NO_CONTENT_TARGET)
        answer = "HTTP/1.1 204 No Content\r\nApi-Version: 1.43\r\n\r\n";
    else if (target == NOT_MODIFIED_TARGET)
        answer = "HTTP/1.1 304 Not Modified\r\nEtag: \"x\"\r\n\r\n";
    else
        answer = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " +
                 std::to_string(body.size()) + "\r\n\r\n" + body;
    ::send(fd, answer.data(), answer.size(), MSG_NOSIGNAL);
}

void wait_until_serving(const std::string& bridge) {
    Client probe(bridge);
    // The announced body is one byte over 16 MiB and is never sent. The service answers 413 from
    // the head alone, so the probe shows that it serves without adding to the daemon's list of
    // requests.
    ASSERT_TRUE(probe.send("GET /info HTTP/1.1\r\nContent-Length: 16777217\r\n\r\n"));
    const auto response = probe.read_response();
    ASSERT_TRUE(response);
    ASSERT_EQ(response->status, 413);
}

// ---- ServiceTest -----------------------------------------------------------------------------------

void ServiceTest::SetUp() {
    std::vector<std::string> env{"DOCKER_SOCKET=" + daemon_.path(), "BRIDGE_SOCKET=" + bridge_,
                                 "BRIDGE_SOCKET_GROUP=" + own_group_name()};
    env.insert(env.end(), extra_env_.begin(), extra_env_.end());
    // Started here and not in the constructor, so that derived fixtures can fill in options_ and
    // extra_env_ in theirs.
    process_.emplace(env, options_);
    const auto line = process_->next_line(ServiceProcess::Stream::Out);
    ASSERT_TRUE(line && line->starts_with("[sockward] listening on "))
        << "no start-up line; standard error: " << process_->output(ServiceProcess::Stream::Err);
    // The line only tells that the socket is there; the probe shows that requests are answered. A
    // fatal failure in either keeps the test body from running.
    wait_until_serving(bridge_);
}

void ServiceTest::start_shutdown() {
    process_->send_signal(SIGTERM);
    // Returns once the service has taken note of the signal, not once it has ended, which is for
    // wait_exit. Unread lines on standard output would be compared first and fail the check.
    EXPECT_EQ(process_->next_line(ServiceProcess::Stream::Out), "[sockward] shutting down...");
}

}  // namespace sockward::test
