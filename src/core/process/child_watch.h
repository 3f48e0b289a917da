// The watch of a child that dies with the application, shared by the watcher program and the
// fork of the application that stands in for it where the program cannot be started. Plain
// system calls only: the fork inherits other threads' locks held.
#pragma once

#include <signal.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>

namespace tq::process::child_watch {

// Reads the child's id from `fd`, then one byte once the child has been reaped. The end of the
// pipe before that byte means the application is gone (the kernel closes its end whatever killed
// it), and the child's group is killed.
inline void watch(int fd) {
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  const int signals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGPIPE};
  for (int sig : signals) ::sigaction(sig, &ignore, nullptr);
  const auto read_some = [fd](char* at, std::size_t n) {
    ssize_t r;
    do {
      r = ::read(fd, at, n);
    } while (r < 0 && errno == EINTR);
    return r;
  };
  pid_t child = 0;
  std::size_t got = 0;
  while (got < sizeof child) {
    const ssize_t r = read_some(reinterpret_cast<char*>(&child) + got, sizeof child - got);
    if (r <= 0) return;  // no child was named
    got += static_cast<std::size_t>(r);
  }
  char byte;
  if (child > 0 && read_some(&byte, 1) == 0) ::kill(-child, SIGKILL);
}

}  // namespace tq::process::child_watch
