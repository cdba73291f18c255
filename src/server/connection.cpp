#include "server/connection.hpp"

#include "allowlist/allowlist.hpp"
#include "proxy/docker_proxy.hpp"
#include "proxy/own_responses.hpp"
#include "server/request_reader.hpp"
#include "wire/block_cache.hpp"
#include "wire/log.hpp"
#include "wire/response.hpp"

#include <boost/asio/bind_allocator.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>

namespace sockward {

namespace asio = boost::asio;

namespace {

// What becomes of a request, decided once from its head: refused for its size before its body is
// read, refused by the allowlist, or admitted to the daemon.
enum class Verdict { TooLarge, Refused, Admitted };

Verdict judge(const RequestHead& head, const boost::urls::url_view_base& uri) {
    if (head.content_length > MAX_BODY_BYTES) return Verdict::TooLarge;
    // The encoded path, never decoded segments: what is judged is what the daemon would receive.
    return is_allowed(head.method, uri.encoded_path()) ? Verdict::Admitted : Verdict::Refused;
}

// The positions of a request's header lines, from its parse until the daemon's request is written from
// them. In a coroutine frame they would make it outgrow what a worker recycles; in the connection they
// would be held while it waits.
struct RequestLines : WorkerPooled<RequestLines> {
    HeaderLines slots;
};

// Room for the read a waiting connection has pending, inside the connection: waiting takes no heap
// block of its own, and none is left between the blocks the requests in flight free again.
class WaitMemory {
public:
    void* allocate(std::size_t size) {
        if (in_use_ || size > sizeof storage_) return ::operator new(size);
        in_use_ = true;
        return storage_;
    }
    void deallocate(void* block) {
        if (block == storage_) in_use_ = false;
        else ::operator delete(block);
    }

private:
    static constexpr std::size_t BYTES = 144;  // the read's operation, with the connection it holds
    alignas(std::max_align_t) unsigned char storage_[BYTES];
    bool in_use_ = false;
};

template <class T>
struct WaitAllocator {
    using value_type = T;
    WaitMemory* memory;

    explicit WaitAllocator(WaitMemory& m) : memory(&m) {}
    template <class U>
    WaitAllocator(const WaitAllocator<U>& other) : memory(other.memory) {}
    T* allocate(std::size_t n) { return static_cast<T*>(memory->allocate(n * sizeof(T))); }
    void deallocate(T* block, std::size_t) { memory->deallocate(block); }
    template <class U>
    bool operator==(const WaitAllocator<U>& other) const { return memory == other.memory; }
};

// A request as it is read and judged: answered with the service's own response, or admitted and then
// answered with the daemon's. An admitted request is kept as it was read, for the daemon's request to be
// written from: its head (views into the connection's buffer and into the lines), its target and body.
struct JudgedRequest {
    RequestTerms terms;
    OutboundResponse response;  // the service's own, or the daemon's once it has come
    bool admitted = false;
    std::unique_ptr<RequestLines> lines;
    std::optional<RequestHead> head;
    std::optional<TargetUri> uri;
    std::string body;
};

void log_failure(const IoError& error) {
    if (error.kind != IoErrorKind::UnexpectedEof && error.kind != IoErrorKind::Closed)
        log_stderr("connection error: " + error.text());
}

// What a connection owns from accept to close, and the one path its requests take: between requests a
// pending read into the buffer's inline bytes (no coroutine frame, no heap block), then one coroutine
// per request, read, judged and answered top to bottom. Shared by the request at hand and the hang-up
// watch beside it, so that whichever ends last lets it go. The wait between requests is the one step
// outside a coroutine: one coroutine from accept to close holds its spawn's frames and its own while the
// connection waits, 2.4 KiB per idle connection against 1.0 for this object and its read.
class Connection : public std::enable_shared_from_this<Connection> {
public:
    Connection(ClientStream stream, DockerProxy proxy, std::shared_ptr<ConnectionWatcher> watcher)
        : stream_(std::move(stream)), proxy_(std::move(proxy)), watcher_(std::move(watcher)) {}

    // Between requests a connection is this one pending read.
    void wait_for_request() {
        // A client that has ended its sending side between requests has closed the connection.
        if (buffer_.client_done) return close();
        const std::span<char> space = idle_read_space(buffer_);
        stream_.async_read_some(
            asio::buffer(space.data(), space.size()),
            asio::bind_allocator(WaitAllocator<void>(wait_memory_), [self = shared_from_this()](
                                                                        const boost::system::error_code& ec,
                                                                        std::size_t n) {
                // An end of stream here is the client closing between requests, which is no failure.
                const IoResult<std::size_t> got = read_outcome(ec, n);
                if (!got) log_failure(got.error());
                if (!got || *got == 0) return self->close();
                take_idle_read(self->stream_, self->buffer_, n);
                self->serve_next_request();
            }));
    }

private:
    // Serves the request at hand, then the next one already received (a pipelined one) or, once every
    // byte received has been served, waits for more. co_spawn posts before it completes a request that
    // never suspended, so a long pipelined burst does not recurse.
    void serve_next_request() {
        asio::co_spawn(stream_.get_executor(), serve_request(),
                       asio::bind_cancellation_slot(
                           hang_up_.emplace().slot(),
                           [self = shared_from_this()](std::exception_ptr escaped, IoResult<bool> served) {
                               // The signal's memory goes with the request: a waiting connection holds none.
                               self->hang_up_.reset();
                               // An exception ends this connection alone.
                               if (escaped) log_stderr("connection error: " + exception_text(escaped));
                               else if (!served) log_failure(served.error());
                               if (escaped || !served || !*served) return self->close();
                               self->after_request();
                           }));
    }

    // The request is read and judged by a coroutine that has ended before the response is awaited and
    // written: a response that streams for hours holds none of its frame.
    asio::awaitable<IoResult<bool>> serve_request() {
        // A hang-up ends the request through the watch, never by an exception.
        co_await asio::this_coro::throw_if_cancelled(false);
        JudgedRequest request;
        if (IoResult<void> judged = co_await read_and_judge(request); !judged) co_return judged.error();
        if (request.admitted) request.response = co_await forward_admitted(request);
        IoResult<bool> written = false;
        if (watch_ != Watch::HungUp) written = co_await write_response(stream_, std::move(request.response), request.terms);
        stop_watching();
        if (watch_ == Watch::HungUp) co_return IoError::system(EPIPE);
        co_return written;
    }

    asio::awaitable<IoResult<void>> read_and_judge(JudgedRequest& request) {
        request.lines.reset(new RequestLines);
        IoResult<RequestHead> read = co_await read_request_head(stream_, buffer_, request.lines->slots);
        if (!read) co_return read.error();
        const RequestHead& head = request.head.emplace(*read);
        request.terms = RequestTerms{head.http_minor, head.keep_alive, head.method == "HEAD"};
        // A view into the buffer, as the head.
        const boost::urls::url_view_base& uri = *request.uri.emplace(parse_target_uri(head.target));
        const Verdict verdict = judge(head, uri);

        // The body is left unread and the connection closed, whatever the request asked for.
        if (verdict == Verdict::TooLarge) {
            request.terms.keep_alive = false;
            request.response = too_large_response();
            co_return IoResult<void>{};
        }
        // The whole body is read, refused or not, so the next request starts right after it; only the
        // body of a request that goes on to the daemon is kept, read into bytes of its own past the
        // connection's buffer, which it leaves as it is. A refusal's log line names what was judged,
        // kept before the body's reads end the head's views.
        if (verdict == Verdict::Refused) {
            const std::string method(head.method), path(uri.encoded_path());
            if (IoResult<void> body = co_await read_request_body(stream_, buffer_, head, nullptr); !body)
                co_return body.error();
            buffer_.release_if_empty();
            request.response = refusal(method, path);
            co_return IoResult<void>{};
        }
        request.admitted = true;
        co_return co_await read_request_body(stream_, buffer_, head, &request.body);
    }

    // Writes the daemon's request from the admitted one and lets go of the lines and the connection's
    // buffer before anything waits: a request waiting on the daemon holds neither. The response is given
    // up when the client hangs up while it is on its way: the watch cancels what is in flight, and the
    // daemon connection is released at once instead of when the daemon next writes. Seen from here that
    // is the failed write the response would have met.
    asio::awaitable<OutboundResponse> forward_admitted(JudgedRequest& request) {
        watch_for_hang_up();
        const RequestHead& head = *request.head;
        asio::awaitable<OutboundResponse> forwarding = forward(
            proxy_, InboundRequest{head.method, **request.uri, head.bytes, head.headers, head.content_length},
            std::move(request.body));
        request.lines.reset();
        buffer_.release_if_empty();
        return forwarding;
    }

    // Arms the watch: one pending wait for the client's hang-up, beside the response. On a Unix socket
    // the hang-up comes only once the client has closed both directions: one that only shut its
    // sending side still gets its whole response. Bytes it sends meanwhile (a pipelined request) stay in
    // the socket for the next request. The reactor re-arms the socket for the wait, so a hang-up that
    // came before it is reported too.
    void watch_for_hang_up() {
        watch_ = Watch::On;
        stream_.async_wait(ClientStream::wait_error, [self = shared_from_this()](const boost::system::error_code& ec) {
            // A wait cancelled with its request says nothing, nor one that outlived its request (an
            // exception ended it). One that saw the hang-up as its request ended reports it to the next
            // request watched, if any: the client has gone for that one too.
            if (ec || self->watch_ != Watch::On || !self->hang_up_) return;
            self->watch_ = Watch::HungUp;
            self->hang_up_->emit(asio::cancellation_type::terminal);
        });
    }

    void stop_watching() {
        if (watch_ != Watch::On) return;
        watch_ = Watch::Off;
        boost::system::error_code ignored;
        stream_.cancel(ignored);  // the wait is the only operation on the client's socket now
    }

    void after_request() {
        if (buffer_.empty()) {
            buffer_.release_if_empty();
            return wait_for_request();
        }
        // A large head or a pipelined burst leaves no large block behind.
        if (buffer_.capacity() > 2 * READ_CHUNK_BYTES) buffer_.reallocate(buffer_.size());
        serve_next_request();
    }

    // Closing the stream drops unread bytes without an orderly shutdown; a wait still pending ends with
    // it. The memory goes once the last handler holding the connection has run.
    void close() {
        boost::system::error_code ignored;
        stream_.close(ignored);
        if (const std::shared_ptr<ConnectionWatcher> watcher = std::move(watcher_)) watcher->ended();
    }

    ClientStream stream_;
    ConnectionBuffer buffer_;
    DockerProxy proxy_;
    std::shared_ptr<ConnectionWatcher> watcher_;
    WaitMemory wait_memory_;
    std::optional<asio::cancellation_signal> hang_up_;  // bound to the request's coroutine while it runs
    enum class Watch { Off, On, HungUp } watch_ = Watch::Off;  // the hang-up watch of the request at hand
};

}  // namespace

void handle_connection(ClientStream stream, DockerProxy proxy, std::shared_ptr<ConnectionWatcher> watcher) {
    const auto executor = stream.get_executor();
    auto connection = std::make_shared<Connection>(std::move(stream), std::move(proxy), std::move(watcher));
    // The stream's first operation starts on its own worker's thread, like every later one.
    asio::post(executor, [connection = std::move(connection)] { connection->wait_for_request(); });
}

}  // namespace sockward
