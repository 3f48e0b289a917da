#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <random>

namespace tq::testing {

// A loopback port that nothing listens on just now (the kernel's pick for port 0).
inline std::uint16_t free_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

// A run of `count` loopback ports that nothing listens on just now. The run lies below the
// kernel's ephemeral range, so outgoing connections of parallel tests never land in it.
inline std::uint16_t free_port_run(int count) {
  std::mt19937 pick(std::random_device{}());
  std::uniform_int_distribution<int> base_of(20000, 32000 - count);
  for (int attempt = 0; attempt < 200; ++attempt) {
    const int base = base_of(pick);
    bool all_free = true;
    for (int i = 0; i < count && all_free; ++i) {
      int probe = ::socket(AF_INET, SOCK_STREAM, 0);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      a.sin_port = htons(static_cast<std::uint16_t>(base + i));
      all_free = ::bind(probe, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
      ::close(probe);
    }
    if (all_free) return static_cast<std::uint16_t>(base);
  }
  return 0;
}

}  // namespace tq::testing
