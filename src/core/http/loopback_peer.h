#pragma once

// What this machine's own table of sockets says of the other end of a loopback connection. A
// caller that stops sending may have closed its socket for good or only half-closed it and still
// read; the two send the same end of stream, and nothing written to the caller can tell them apart
// without reaching what it reads. On loopback the caller's socket lies in this machine's table,
// which says whether any process still holds it.

#include <optional>

namespace tq::http_server {

// For a connected TCP socket whose peer is on this machine: true when the peer's socket is held
// by no process any more (closed for good, or ended with its process), false while a process
// holds it, none when it cannot be told (the socket table cannot be read, or holds no such socket).
std::optional<bool> loopback_peer_released(int fd);

}  // namespace tq::http_server
