#include "server/connection.hpp"

#include "allowlist/allowlist.hpp"
#include "proxy/forward.hpp"
#include "proxy/own_answers.hpp"
#include "server/target_uri.hpp"
#include "wire/log.hpp"
#include "wire/response_writer.hpp"

#include <boost/asio/bind_allocator.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/compose.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <poll.h>

#include <cerrno>
#include <cstddef>
#include <exception>
#include <memory>
#include <span>
#include <utility>

namespace sockward {

namespace asio = boost::asio;

namespace {

using asio::use_awaitable;

// The request is borrowed from serve_request's frame, which outlives the answer: the frames that hold
// the answer while it streams carry no copy of it.
asio::awaitable<IoResult<bool>> respond(ClientStream& stream, const DockerProxy& proxy, InboundRequest& request,
                                        RequestTerms terms) {
    // Cancelled because the client has gone: what is in flight fails, and nothing new is begun.
    co_await asio::this_coro::throw_if_cancelled(false);
    OutboundResponse response = co_await forward(proxy, std::move(request), &stream);
    co_return co_await write_response(stream, std::move(response), terms);
}

// On a Unix socket the hang-up comes only once the peer has closed both directions.
bool hung_up(ClientStream& stream) {
    pollfd watched{stream.native_handle(), POLLIN, 0};
    return ::poll(&watched, 1, 0) == 1 && (watched.revents & (POLLHUP | POLLERR)) != 0;
}

// Completes when the client has hung up. Until then, what it sends (a pipelined request) is kept in
// the buffer for later, and a client that only shut its sending side still gets its whole answer.
// A pending read costs no system call while nothing arrives, unlike a wait for readiness. A plain
// composed operation: it holds no coroutine frame of its own while the answer is on its way.
template <class Token>
auto async_client_hang_up(ClientStream& stream, ConnectionBuffer& buffer, Token&& token) {
    enum class Step { Start, Read, Wait };
    return asio::async_compose<Token, void(boost::system::error_code)>(
        [&stream, &buffer, step = Step::Start](auto& self, boost::system::error_code ec = {},
                                               std::size_t n = 0) mutable {
            if (step == Step::Start && buffer.size() < buffer.capacity()) {
                step = Step::Read;
                const std::span<char> space = buffer.prepare(buffer.capacity() - buffer.size());
                return stream.async_read_some(asio::buffer(space.data(), space.size()), std::move(self));
            }
            if (step == Step::Read) {
                buffer.commit(n);
                buffer.note_read(ec, n);  // an end of stream is kept for the reads after this one
                if (ec == asio::error::operation_aborted) return self.complete(ec);
                if (ec && (ec != asio::error::eof || hung_up(stream))) return self.complete(ec);
            }
            if (step == Step::Wait) return self.complete(ec);
            // Bytes are waiting or the client shut its sending side: only a hang-up or an error ends this now.
            if (self.cancelled() != asio::cancellation_type::none) return self.complete(asio::error::operation_aborted);
            step = Step::Wait;
            stream.async_wait(ClientStream::wait_error, std::move(self));
        },
        token, stream);
}

// The answer to an admitted request, given up when the client hangs up while it is on its way: the
// daemon connection is released at once instead of when the daemon next writes. Seen from here that is
// the failed write the answer would have met.
asio::awaitable<IoResult<bool>> respond_while_connected(ClientStream& stream, ConnectionBuffer& buffer,
                                                        const DockerProxy& proxy, InboundRequest& request,
                                                        RequestTerms terms) {
    const auto executor = co_await asio::this_coro::executor;
    auto [order, respond_error, responded, watch_ended] =
        co_await asio::experimental::make_parallel_group(
            asio::co_spawn(executor, respond(stream, proxy, request, terms), asio::deferred),
            async_client_hang_up(stream, buffer, asio::deferred))
            .async_wait(asio::experimental::wait_for_one(), use_awaitable);
    if (order[0] == 1) co_return IoError::system(EPIPE);
    if (respond_error) std::rethrow_exception(respond_error);
    co_return responded;
}

// What becomes of a request, decided once from its head: refused for its size before its body is
// read, refused by the allowlist, or admitted to the daemon.
enum class Verdict { TooLarge, Refused, Admitted };

Verdict judge(const RequestHead& head, const boost::urls::url& uri) {
    if (head.content_length > MAX_BODY_BYTES) return Verdict::TooLarge;
    // The encoded path, never decoded segments: what is judged is what the daemon would receive.
    return is_allowed(head.method, uri.encoded_path()) ? Verdict::Admitted : Verdict::Refused;
}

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
    static constexpr std::size_t BYTES = 128;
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

// What a connection owns from accept to close, on the heap so that it outlives each request's
// coroutine frames and can wait between requests without any.
struct Connection {
    ClientStream stream;
    ConnectionBuffer buffer;
    DockerProxy proxy;
    std::shared_ptr<ConnectionWatcher> watcher;
    WaitMemory wait_memory;
};
using OwnedConnection = std::unique_ptr<Connection>;

void wait_for_request(OwnedConnection connection);

// Releasing the connection closes the stream: no orderly shutdown, unread bytes dropped.
void close(OwnedConnection connection) {
    const std::shared_ptr<ConnectionWatcher> watcher = std::move(connection->watcher);
    connection.reset();
    if (watcher) watcher->ended();
}

void log_failure(const IoError& error) {
    if (error.kind != IoErrorKind::UnexpectedEof && error.kind != IoErrorKind::Closed)
        log_stderr("connection error: " + error.text());
}

// Serves the request at hand, then the next one already received (a pipelined one) or, once every
// byte received has been served, waits for more. A plain callback between requests: no coroutine
// frame outlives its request.
void serve_next_request(OwnedConnection connection) {
    Connection& serving = *connection;
    asio::co_spawn(serving.stream.get_executor(), serve_request(serving.stream, serving.buffer, serving.proxy),
                   [connection = std::move(connection)](std::exception_ptr escaped, IoResult<bool> served) mutable {
                       // An exception ends this connection alone.
                       if (escaped) log_stderr("connection error: " + exception_text(escaped));
                       else if (!served) log_failure(served.error());
                       if (escaped || !served || !*served) return close(std::move(connection));
                       ConnectionBuffer& buffer = connection->buffer;
                       if (buffer.empty()) {
                           buffer.release_if_empty();
                           return wait_for_request(std::move(connection));
                       }
                       // A large head or a pipelined burst leaves no large block behind.
                       if (buffer.capacity() > 2 * READ_CHUNK_BYTES) buffer.reallocate(buffer.size());
                       serve_next_request(std::move(connection));
                   });
}

// Between requests a connection is this one pending read, into the buffer's inline bytes.
void wait_for_request(OwnedConnection connection) {
    Connection& waiting = *connection;
    // A client that has ended its sending side between requests has closed the connection.
    if (waiting.buffer.client_done) return close(std::move(connection));
    const std::span<char> space = idle_read_space(waiting.buffer);
    waiting.stream.async_read_some(
        asio::buffer(space.data(), space.size()),
        asio::bind_allocator(WaitAllocator<void>(waiting.wait_memory), [connection = std::move(connection)](
                                                                            const boost::system::error_code& ec,
                                                                            std::size_t n) mutable {
            // An end of stream here is the client closing between requests, which is no failure.
            const IoResult<std::size_t> got = read_outcome(ec, n);
            if (!got) log_failure(got.error());
            if (!got || *got == 0) return close(std::move(connection));
            take_idle_read(connection->stream, connection->buffer, n);
            serve_next_request(std::move(connection));
        }));
}

}  // namespace

void handle_connection(ClientStream stream, DockerProxy proxy, std::shared_ptr<ConnectionWatcher> watcher) {
    const auto executor = stream.get_executor();
    // The stream's first operation starts on its own worker's thread, like every later one.
    asio::post(executor, [connection = OwnedConnection(new Connection{std::move(stream), {}, std::move(proxy),
                                                                      std::move(watcher), {}})]() mutable {
        wait_for_request(std::move(connection));
    });
}

asio::awaitable<IoResult<bool>> serve_request(ClientStream& stream, ConnectionBuffer& buffer,
                                              const DockerProxy& proxy) {
    IoResult<RequestHead> head = co_await read_request_head(stream, buffer);
    if (!head) co_return head.error();
    const RequestTerms terms{head->http_minor, head->keep_alive, head->method == "HEAD"};
    boost::urls::url uri = parse_target_uri(head->target);
    const Verdict verdict = judge(*head, uri);

    // The body is left unread and the connection closed, whatever the request asked for.
    if (verdict == Verdict::TooLarge) {
        const IoResult<bool> written = co_await write_response(stream, too_large_answer(), terms);
        if (!written) co_return written.error();
        co_return false;
    }

    // The whole body is read, refused or not, so the next request starts right after it; only the
    // body of a request that goes on to the daemon is kept.
    const BodyUse use = verdict == Verdict::Admitted ? BodyUse::Keep : BodyUse::Drop;
    IoResult<InboundRequest> request = co_await read_request_body(stream, buffer, std::move(*head), std::move(uri), use);
    if (!request) co_return request.error();
    buffer.release_if_empty();

    if (verdict == Verdict::Refused)
        co_return co_await write_response(stream, refusal(request->method, request->uri.encoded_path()), terms);
    co_return co_await respond_while_connected(stream, buffer, proxy, *request, terms);
}

}  // namespace sockward
