// The long run: a million requests through the service in a mix of keep-alive sessions, one-request
// connections, allowed and refused calls, and clients that leave in the middle of an answer. At
// every checkpoint the load pauses, the service's descriptors settle, and its descriptors and
// resident memory are printed; at the end, whether both stayed flat from the first checkpoint on.
#include "load_support.hpp"
#include "proc_stats.hpp"
#include "workloads.hpp"

#include <cmath>
#include <cstdio>
#include <vector>

namespace bench {
namespace {

constexpr std::string_view CREATE_REQUEST =
    "POST /containers/create HTTP/1.1\r\nHost: docker\r\nContent-Type: application/json\r\nContent-Length: 2\r\n\r\n{}";
constexpr long KEEP_ALIVE_REQUESTS = 10;
constexpr uint64_t LEAVE_AFTER_BYTES = 256 << 10;
constexpr uint64_t GIVE_UP_AFTER_WRONG = 100;  // the service is broken; no need for a million more

enum class Kind { KeepAlive, OneShot, LeaveBigBody, LeaveStream };

// Of every ten sessions: four keep-alive, four one-request, one leaves a big body, one a stream.
Kind kind_of(uint64_t session) {
    switch (session % 10) {
    case 0: case 1: case 2: case 3: return Kind::KeepAlive;
    case 4: case 5: case 6: case 7: return Kind::OneShot;
    case 8: return Kind::LeaveBigBody;
    default: return Kind::LeaveStream;
    }
}

struct Session {
    Client client;
    Kind kind = Kind::OneShot;
    long left = 0;  // requests still to send after the current one
};

std::string_view request_for(const Session& session) {
    switch (session.kind) {
    case Kind::LeaveBigBody: return BIG_BODY_REQUEST;
    case Kind::LeaveStream: return STATS_REQUEST;
    default: return session.left % 2 == 0 ? INFO_REQUEST : CREATE_REQUEST;
    }
}

bool answer_is_right(const Client& client) {
    if (client.request == CREATE_REQUEST) return client.parser.status() == 403;
    return client.parser.status() == 200 && client.parser.body_bytes() > 1000;
}

struct Sample {
    uint64_t requests;
    long fds;
    long rss_kib;
};

// Waits until the service's descriptor count has stayed the same for a while (closed connections
// take a moment to be noticed), then reads it and the resident memory.
Sample settle_and_sample(const Pids& pid, uint64_t requests) {
    long last = -2;
    for (int same = 0, tries = 0; same < 4 && tries < 100; ++tries) {
        sleep_seconds(0.05);
        long now = open_descriptors(pid);
        same = now == last ? same + 1 : 0;
        last = now;
    }
    return {requests, last, status_kib(pid, "VmRSS")};
}

bool flat(const std::vector<Sample>& samples, long Sample::*field) {
    const double base = static_cast<double>(samples.front().*field);
    for (const Sample& sample : samples)
        if (std::fabs(static_cast<double>(sample.*field) - base) > 0.1 * base) return false;
    return true;
}

class Mix {
public:
    Mix(const Target& target, size_t concurrency) : target_(target), sessions_(concurrency) {}

    // Runs sessions until `until` requests are done; false after a failure (already reported).
    bool run_until(uint64_t until) {
        size_t active = 0;
        for (Session& session : sessions_) {
            if (!start_session(session)) return false;
            ++active;
        }
        while (active > 0) {
            const auto& ready = poller_.wait(10000);
            if (ready.empty()) return failed("soak: no answer for 10 s") == 0;
            if (wrong_ >= GIVE_UP_AFTER_WRONG) return failed("soak: too many wrong answers") == 0;
            for (const epoll_event& event : ready) {
                Session& session = *static_cast<Session*>(event.data.ptr);
                if (!finished(session)) continue;
                close_client(session.client);
                if (requests_ >= until) --active;
                else if (!start_session(session)) return false;
            }
        }
        return true;
    }

    uint64_t requests() const { return requests_; }
    uint64_t wrong() const { return wrong_; }

private:
    bool start_session(Session& session) {
        session.kind = kind_of(sessions_started_++);
        session.left = session.kind == Kind::KeepAlive ? KEEP_ALIVE_REQUESTS - 1 : 0;
        session.client = Client{};
        if (!open_client(session.client, target_.socket, request_for(session)))
            return failed("soak: connect failed") == 0;
        poller_.add(session.client, false, &session);
        return true;
    }

    // Reads what arrived for a session; true when it is over (its last answer in, or it left).
    bool finished(Session& session) {
        Client& client = session.client;
        Io io = receive(client, [&](Client& answered) {
            ++requests_;
            if (!answer_is_right(answered)) {
                ++wrong_;
                std::fprintf(stderr, "soak: wrong answer, status %d\n", answered.parser.status());
            }
            if (session.left == 0) return false;
            --session.left;
            if (start_request(answered, request_for(session)) == Io::Done) return true;
            ++wrong_;
            return false;
        });
        if (io == Io::Done) return true;
        if (io != Io::Again) {
            ++wrong_;
            std::fprintf(stderr, "soak: connection ended mid-answer\n");
            return true;
        }
        // A leaver goes once enough of its answer has arrived: the service must let go of the daemon.
        if ((session.kind == Kind::LeaveBigBody && client.parser.body_bytes() >= LEAVE_AFTER_BYTES) ||
            (session.kind == Kind::LeaveStream && client.parser.body_bytes() > 0)) {
            if (client.parser.status() != 200) ++wrong_;
            ++requests_;
            return true;
        }
        return false;
    }

    const Target& target_;
    std::vector<Session> sessions_;
    Poller poller_;
    uint64_t requests_ = 0;
    uint64_t wrong_ = 0;
    uint64_t sessions_started_ = 0;
};

}  // namespace

int soak_mix(const Target& target, const Options& options) {
    const uint64_t total = static_cast<uint64_t>(options.number("requests", 1000000));
    const uint64_t every = static_cast<uint64_t>(options.number("every", 100000));
    Mix mix(target, static_cast<size_t>(options.number("concurrency", 16)));
    std::vector<Sample> samples;
    const double start = now_seconds();
    std::printf("%10s %6s %9s %9s\n", "requests", "fds", "rss_kib", "req/s");
    for (uint64_t until = every; until <= total; until += every) {
        const double step_start = now_seconds();
        const uint64_t before = mix.requests();
        if (!mix.run_until(until)) return failed("soak: stopped after " + std::to_string(mix.requests()) + " requests");
        const double rate = static_cast<double>(mix.requests() - before) / (now_seconds() - step_start);
        samples.push_back(settle_and_sample(target.pids, mix.requests()));
        std::printf("%10llu %6ld %9ld %9.0f\n", static_cast<unsigned long long>(samples.back().requests),
                    samples.back().fds, samples.back().rss_kib, rate);
        std::fflush(stdout);
    }
    std::printf("requests %llu in %.0f s, wrong answers %llu\n", static_cast<unsigned long long>(mix.requests()),
                now_seconds() - start, static_cast<unsigned long long>(mix.wrong()));
    std::printf("flat within 10%% from the first checkpoint on: descriptors %s, resident memory %s\n",
                flat(samples, &Sample::fds) ? "yes" : "NO", flat(samples, &Sample::rss_kib) ? "yes" : "NO");
    return mix.wrong() == 0 ? 0 : 1;
}

}  // namespace bench
