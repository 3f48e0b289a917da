// tarnquiver-child-watch: kills a child's process group when the application ends without
// saying goodbye. Standard input is a pipe whose only write end the application holds: first the
// child's id, then one byte once the child has been reaped. The end of the pipe before that byte
// means the application is gone (the kernel closes its end whatever killed it).
//
// A program of its own rather than a fork of the application: forking a large process with many
// threads costs every start of a watched child several milliseconds. Plain system calls only.
#include <signal.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>

namespace {

ssize_t read_some(char* at, std::size_t n) {
  ssize_t r;
  do {
    r = ::read(0, at, n);
  } while (r < 0 && errno == EINTR);
  return r;
}

}  // namespace

int main() {
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  const int signals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGPIPE};
  for (int sig : signals) ::sigaction(sig, &ignore, nullptr);
  pid_t child = 0;
  std::size_t got = 0;
  while (got < sizeof child) {
    const ssize_t r = read_some(reinterpret_cast<char*>(&child) + got, sizeof child - got);
    if (r <= 0) return 0;  // no child was named
    got += static_cast<std::size_t>(r);
  }
  char byte;
  if (child > 0 && read_some(&byte, 1) == 0) ::kill(-child, SIGKILL);
  return 0;
}
