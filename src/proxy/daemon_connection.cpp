#include "proxy/daemon_connection.hpp"

#include "wire/send_now.hpp"

#include <boost/asio/deferred.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <utility>

namespace sockward {

namespace asio = boost::asio;
using boost::system::error_code;

DaemonConnection::DaemonConnection(UpstreamStream stream, UpstreamRequest request)
    : stream_(std::move(stream)), request_(std::move(request)) {
    account_write({}, send_now(stream_.native_handle(), unwritten()));
}

std::array<asio::const_buffer, 2> DaemonConnection::unwritten() const {
    const std::size_t head = std::min(written_, request_.head.size());
    const std::size_t body = written_ - head;
    return {asio::buffer(request_.head.data() + head, request_.head.size() - head),
            asio::buffer(request_.body.data() + body, request_.body.size() - body)};
}

void DaemonConnection::account_write(const error_code& ec, std::size_t bytes) {
    written_ += bytes;
    // A daemon that closed or will not read more has said all it will: only its answer counts now.
    if (ec || written_ == request_.head.size() + request_.body.size()) {
        writing_ = false;
        // Let go, not just emptied: a stream may last long after its request was written.
        UpstreamRequest().head.swap(request_.head);
        UpstreamRequest().body.swap(request_.body);
    }
}

DaemonConnection::ReadSome DaemonConnection::read_some(std::span<char> space) {
    // Once the request is written, a read is one operation, without a coroutine frame of its own.
    if (!writing_) return stream_.async_read_some(asio::buffer(space.data(), space.size()), use_nothrow_awaitable);
    return read_while_writing(space);
}

DaemonConnection::ReadSome DaemonConnection::read_while_writing(std::span<char> space) {
    namespace experimental = asio::experimental;
    while (writing_) {
        // One write and one read in flight: the first to complete ends the wait, the other is
        // cancelled, and what both did is kept.
        auto [order, write_ec, written, read_ec, got] =
            co_await experimental::make_parallel_group(
                stream_.async_write_some(unwritten(), asio::deferred),
                stream_.async_read_some(asio::buffer(space.data(), space.size()), asio::deferred))
                .async_wait(experimental::wait_for_one(), asio::use_awaitable);
        account_write(write_ec == asio::error::operation_aborted ? error_code() : write_ec, written);
        const bool read_done = got > 0 || (read_ec && read_ec != asio::error::operation_aborted);
        if (read_done || write_ec == asio::error::operation_aborted) co_return std::tuple(read_ec, got);
    }
    co_return co_await stream_.async_read_some(asio::buffer(space.data(), space.size()), use_nothrow_awaitable);
}

void DaemonConnection::close() {
    writing_ = false;
    error_code ignored;
    stream_.close(ignored);
}

}  // namespace sockward
