#include "core/http/loopback_peer.h"

#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "core/process/process.h"

namespace tq::http_server {

namespace {

// The address of one end, in the table's form: the port in network order and up to 16 bytes.
struct End {
  int family = 0;
  __be16 port = 0;
  __be32 address[4] = {};
};

std::optional<End> end_of(const sockaddr_storage& s) {
  End e;
  e.family = s.ss_family;
  if (s.ss_family == AF_INET) {
    const auto& in = reinterpret_cast<const sockaddr_in&>(s);
    e.port = in.sin_port;
    e.address[0] = in.sin_addr.s_addr;
    return e;
  }
  if (s.ss_family == AF_INET6) {
    const auto& in6 = reinterpret_cast<const sockaddr_in6&>(s);
    e.port = in6.sin6_port;
    std::memcpy(e.address, &in6.sin6_addr, sizeof e.address);
    return e;
  }
  return std::nullopt;
}

}  // namespace

std::optional<bool> loopback_peer_released(int fd) {
  sockaddr_storage here{}, there{};
  socklen_t here_size = sizeof here, there_size = sizeof there;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&here), &here_size) != 0 ||
      ::getpeername(fd, reinterpret_cast<sockaddr*>(&there), &there_size) != 0) {
    return std::nullopt;
  }
  const auto local = end_of(here), peer = end_of(there);
  if (!local || !peer || local->family != peer->family) return std::nullopt;

  process::Fd diag(::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG));
  if (!diag) return std::nullopt;
  // The table answers at once; the limit only keeps a kernel that never does from holding us.
  const timeval limit{0, 200'000};
  ::setsockopt(diag.get(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);

  // The peer's socket, looked up by its own ends: its local end is our peer, its remote end us.
  struct {
    nlmsghdr header;
    inet_diag_req_v2 ask;
  } request{};
  request.header.nlmsg_len = sizeof request;
  request.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  request.header.nlmsg_flags = NLM_F_REQUEST;
  request.ask.sdiag_family = static_cast<__u8>(peer->family);
  request.ask.sdiag_protocol = IPPROTO_TCP;
  request.ask.idiag_states = ~0u;
  request.ask.id.idiag_sport = peer->port;
  request.ask.id.idiag_dport = local->port;
  std::memcpy(request.ask.id.idiag_src, peer->address, sizeof peer->address);
  std::memcpy(request.ask.id.idiag_dst, local->address, sizeof local->address);
  request.ask.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
  request.ask.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  if (::sendto(diag.get(), &request, sizeof request, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) !=
      static_cast<ssize_t>(sizeof request)) {
    return std::nullopt;
  }
  alignas(nlmsghdr) char answer[8192];
  ssize_t got = -1;
  do {
    got = ::recv(diag.get(), answer, sizeof answer, 0);
  } while (got < 0 && errno == EINTR);
  // The answers one after another, each aligned to four bytes; an error answer (no such socket)
  // tells nothing.
  for (std::size_t at = 0; got > 0 && at + sizeof(nlmsghdr) <= static_cast<std::size_t>(got);) {
    const auto* h = reinterpret_cast<const nlmsghdr*>(answer + at);
    if (h->nlmsg_len < sizeof(nlmsghdr) || at + h->nlmsg_len > static_cast<std::size_t>(got)) break;
    if (h->nlmsg_type == SOCK_DIAG_BY_FAMILY && h->nlmsg_len >= NLMSG_LENGTH(sizeof(inet_diag_msg))) {
      const auto* found = static_cast<const inet_diag_msg*>(NLMSG_DATA(h));
      // A socket no process holds shows no inode: one closed for good, or ended with its process.
      if (found->id.idiag_sport == peer->port && found->id.idiag_dport == local->port) return found->idiag_inode == 0;
    }
    at += NLMSG_ALIGN(h->nlmsg_len);
  }
  return std::nullopt;
}

}  // namespace tq::http_server
