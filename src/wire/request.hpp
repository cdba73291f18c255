#pragma once
// What the service reads requests from: a client's connection.

#include <boost/asio/io_context.hpp>
#include <boost/asio/local/stream_protocol.hpp>


namespace sockward {

// One accepted client connection, owned by its connection task. Bound to its worker's context by
// type: the socket and each operation on it carry a one-pointer executor, not a type-erased one.
using ClientStream = boost::asio::basic_stream_socket<boost::asio::local::stream_protocol,
                                                      boost::asio::io_context::executor_type>;


}  // namespace sockward
