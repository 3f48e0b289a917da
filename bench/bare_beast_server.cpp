// The bare Beast server of bench/bare_server.h as a process of its own, the reference beside the
// running application in bench/release_server_bench.py. It listens on loopback, writes
// "port N" on its standard output once it accepts, and runs until its standard input closes.
//
//   bench_bare_beast_server <token> [threads=hardware concurrency]

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "bare_server.h"

int main(int argc, char** argv) {
  namespace asio = boost::asio;
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s <token> [threads]\n", argv[0]);
    return 2;
  }
  const std::string token = argv[1];
  const unsigned threads = argc > 2 ? static_cast<unsigned>(std::atoi(argv[2]))
                                    : std::max(1u, std::thread::hardware_concurrency());
  asio::io_context io(static_cast<int>(threads));
  asio::ip::tcp::acceptor acceptor(io, asio::ip::tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  asio::co_spawn(io, tq::bench::bare_accept(acceptor, io, token), asio::detached);
  std::printf("port %u\n", static_cast<unsigned>(acceptor.local_endpoint().port()));
  std::fflush(stdout);
  std::vector<std::thread> workers;
  for (unsigned i = 0; i < threads; ++i) workers.emplace_back([&io] { io.run(); });
  // Stops when whoever started it goes away or closes its end.
  char byte;
  while (::read(STDIN_FILENO, &byte, 1) > 0) {
  }
  io.stop();
  for (auto& t : workers) t.join();
  return 0;
}
