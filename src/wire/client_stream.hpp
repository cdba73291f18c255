#pragma once

#include <boost/asio/local/stream_protocol.hpp>

namespace sockward {

// One accepted client connection, owned by its connection task.
using ClientStream = boost::asio::local::stream_protocol::socket;

}  // namespace sockward
