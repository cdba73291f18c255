// h): many connections each sending a refused request with a 16 MiB body at once: the service's
// peak resident memory while it takes them in.
#include "load_support.hpp"
#include "proc_stats.hpp"
#include "workloads.hpp"

#include <algorithm>
#include <atomic>
#include <thread>
#include <vector>

namespace bench {
namespace {

constexpr size_t BODY_BYTES = 16 << 20;  // the largest body the service takes in
// Client::tag bits.
constexpr uint64_t ANSWERED = 1;
constexpr uint64_t SEND_ENDED = 2;  // the server closed its end before the body was all out

std::string refused_request() {
    return "POST /containers/create HTTP/1.1\r\nHost: docker\r\nContent-Type: application/json\r\n"
           "Content-Length: " + std::to_string(BODY_BYTES) + "\r\n\r\n" + std::string(BODY_BYTES, ' ');
}

// Samples VmRSS every millisecond until stopped; the largest value seen.
class RssSampler {
public:
    explicit RssSampler(Pids pid)
        : thread_([this, pid = std::move(pid)] {
              while (!stop_) {
                  peak_ = std::max(peak_.load(), status_kib(pid, "VmRSS"));
                  sleep_seconds(0.001);
              }
          }) {}
    ~RssSampler() { stop(); }
    long stop() {
        stop_ = true;
        if (thread_.joinable()) thread_.join();
        return peak_;
    }

private:
    std::atomic<bool> stop_{false};
    std::atomic<long> peak_{0};
    std::thread thread_;
};

}  // namespace

int refused_bodies(const Target& target, const Options& options) {
    const std::string request = refused_request();
    const int expected = static_cast<int>(options.number("status", 403));
    std::vector<Client> clients(static_cast<size_t>(options.number("count", 50)));
    const long rss_before = status_kib(target.pids, "VmRSS");
    const bool peak_reset = reset_peak_rss(target.pids);
    RssSampler sampler(target.pids);
    Poller poller;
    for (Client& client : clients) {
        if (!open_client(client, target.socket, {})) return failed("refused: connect failed");
        // A server may answer and close while the body is still going out: sending fails then, here
        // as in the loop below, and the answer is still there to be read.
        if (start_request(client, request) == Io::Failed) client.tag |= SEND_ENDED;
        poller.add(client, !(client.tag & SEND_ENDED));
    }
    size_t answered = 0;
    while (answered < clients.size()) {
        const auto& ready = poller.wait(10000);
        if (ready.empty()) return failed("refused: no progress for 10 s");
        for (const epoll_event& event : ready) {
            Client& client = *static_cast<Client*>(event.data.ptr);
            if ((event.events & EPOLLOUT) && !(client.tag & SEND_ENDED)) {
                const Io io = send_pending(client);
                if (io == Io::Done || io == Io::Failed) poller.want_write(client, false);
                if (io == Io::Failed) client.tag |= SEND_ENDED;
            }
            if ((event.events & EPOLLIN) && !(client.tag & ANSWERED)) {
                Io io = receive(client, [](Client&) { return false; });
                if (io == Io::Again) continue;
                if (io != Io::Done || client.parser.status() != expected) return failed("refused: wrong answer");
                client.tag |= ANSWERED;
            }
            // Done when the answer is in and the whole body is out (a daemon answers early), or
            // sending failed: a server may refuse and close without reading the body.
            if ((client.tag & ANSWERED) && (client.sent == client.request.size() || (client.tag & SEND_ENDED))) {
                close_client(client);
                ++answered;
            }
        }
    }
    const long sampled_peak = sampler.stop();
    const long peak = peak_reset ? std::max(sampled_peak, status_kib(target.pids, "VmHWM")) : sampled_peak;

    report("rss_before_kib", static_cast<double>(rss_before));
    report("peak_rss_kib", static_cast<double>(peak));
    return 0;
}

}  // namespace bench
