#pragma once
// One task per accepted connection: read, judge and answer requests one after another.

#include "proxy/docker_proxy.hpp"
#include "server/request_reader.hpp"
#include "wire/io.hpp"

#include <cstdint>
#include <memory>

namespace sockward {

inline constexpr std::uint64_t MAX_BODY_BYTES = 16777216;

// Told, on a connection's executor, that the connection's task has ended and its stream is closed.
// One watcher serves many connections, each of which holds one pointer to it.
class ConnectionWatcher {
public:
    virtual void ended() = 0;

protected:
    ~ConnectionWatcher() = default;
};

// Starts the connection's task on the stream's executor and returns. Between requests the task is a
// pending read into the connection's own small buffer: no coroutine frame, no heap block for bytes.
void handle_connection(ClientStream stream, DockerProxy proxy, std::shared_ptr<ConnectionWatcher> watcher = nullptr);

}  // namespace sockward
