#include "server/connection.hpp"

#include "proxy/forward.hpp"
#include "wire/log.hpp"
#include "wire/response_writer.hpp"

namespace sockward {

namespace asio = boost::asio;

namespace {

inline constexpr std::size_t INITIAL_BUFFER_BYTES = 4096;

asio::awaitable<IoResult<void>> write_status_only(ClientStream& stream, std::uint16_t status,
                                                  BodyBytes body_bytes) {
    OutboundResponse response;
    response.status = status;
    co_return co_await write_response(stream, std::move(response), body_bytes);
}

}  // namespace

// Returning releases the stream, which closes the connection: no orderly shutdown, unread bytes dropped.
asio::awaitable<void> handle_connection(ClientStream stream, DockerProxy proxy) {
    ConnectionBuffer buffer;
    buffer.reserve(INITIAL_BUFFER_BYTES);
    for (;;) {
        const auto served = co_await serve_request(stream, buffer, proxy);
        if (!served) {
            if (served.error().kind != IoErrorKind::UnexpectedEof)
                log_stderr("connection error: " + served.error().text());
            co_return;
        }
        if (!*served) co_return;
    }
}

asio::awaitable<IoResult<bool>> serve_request(ClientStream& stream, ConnectionBuffer& buffer,
                                              const DockerProxy& proxy) {
    auto head = co_await read_request_head(stream, buffer);
    if (!head) co_return head.error();
    if (!*head) co_return false;

    // A response to HEAD carries no body bytes, refusals included: on a kept-alive connection the
    // client would read them as the start of its next response.
    const BodyBytes body_bytes = (*head)->method == "HEAD" ? BodyBytes::Omit : BodyBytes::Send;

    // The body is left unread and the connection closed, whatever the request asked for.
    if ((*head)->content_length > MAX_BODY_BYTES) {
        const auto written = co_await write_status_only(stream, 413, body_bytes);
        if (!written) co_return written.error();
        co_return false;
    }

    const bool keep_alive = (*head)->keep_alive;
    auto request = co_await read_request_body(stream, buffer, std::move(**head));
    if (!request) co_return request.error();

    // The whole body has been read, refused or not, so the next request starts right after it.
    OutboundResponse response = co_await forward(proxy, std::move(*request));
    const auto written = co_await write_response(stream, std::move(response), body_bytes);
    if (!written) co_return written.error();
    co_return keep_alive;
}

}  // namespace sockward
