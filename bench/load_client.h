/*
 * Drives a server with HTTP/1.1 requests and reduces the round-trip times to throughput and
 * percentiles. measure_load starts one thread per client, and each runs load_client on its own
 * blocking connection, sending the next request only once the whole previous answer has been read.
 * The threads write to separate elements of vectors sized beforehand, so they need no lock, and
 * the results are merged after the join.
 */
#pragma once

// A keep-alive HTTP load for the server benchmarks: one connection per client thread, each
// sending the same raw request `per_client` times and timing every round trip.

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/write.hpp>

namespace tq::bench {

struct LoadFigures {
  double rps = 0;
  double p50_us = 0;
  double p99_us = 0;
  int failures = 0;
  std::size_t bytes = 0;  // of the last answer's body
};

// A failure is any answer that is not 200 or whose body does not hold `expect`.
inline int load_client(std::uint16_t port, const std::string& request, const std::string& expect, int count,
                       std::vector<double>& micros, std::size_t& bytes) {
  namespace asio = boost::asio;
  using Clock = std::chrono::steady_clock;
  asio::io_context io;
  asio::ip::tcp::socket socket(io);
  socket.connect({asio::ip::address_v4::loopback(), port});
  socket.set_option(asio::ip::tcp::no_delay(true));
  asio::streambuf buffer;
  int failures = 0;
  for (int i = 0; i < count; ++i) {
    auto start = Clock::now();
    asio::write(socket, asio::buffer(request));
    // The read may pull in part or all of the body too; head counts only up to and including the
    // blank line, and the rest stays in the buffer.
    std::size_t head = asio::read_until(socket, buffer, "\r\n\r\n");
    std::string text(asio::buffers_begin(buffer.data()), asio::buffers_begin(buffer.data()) + head);
    buffer.consume(head);
    std::size_t length = 0;
    // Both spellings are 16 characters long, hence at + 16. With neither present, length stays 0
    // and the body is taken as empty.
    for (const char* name : {"Content-Length: ", "content-length: "}) {
      if (auto at = text.find(name); at != std::string::npos) length = std::stoul(text.substr(at + 16));
    }
    // Reads only what is missing: with a length of 500 and 120 bytes already buffered, exactly 380
    // more.
    if (buffer.size() < length) asio::read(socket, buffer, asio::transfer_exactly(length - buffer.size()));
    std::string body(asio::buffers_begin(buffer.data()), asio::buffers_begin(buffer.data()) + length);
    buffer.consume(length);
    if (text.compare(0, 12, "HTTP/1.1 200") != 0 || body.find(expect) == std::string::npos) ++failures;
    bytes = body.size();
    micros.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
  }
  return failures;
}

inline LoadFigures measure_load(std::uint16_t port, const std::string& request, const std::string& expect,
                                int per_client, int clients) {
  using Clock = std::chrono::steady_clock;
  std::vector<std::vector<double>> samples(clients);
  std::vector<int> failures(clients);
  std::vector<std::size_t> bytes(clients);
  std::vector<std::thread> threads;
  auto start = Clock::now();
  for (int c = 0; c < clients; ++c) {
    threads.emplace_back(
        [&, c] { failures[c] = load_client(port, request, expect, per_client, samples[c], bytes[c]); });
  }
  for (auto& t : threads) t.join();
  double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  std::vector<double> all;
  LoadFigures r;
  for (int c = 0; c < clients; ++c) {
    all.insert(all.end(), samples[c].begin(), samples[c].end());
    r.failures += failures[c];
  }
  std::sort(all.begin(), all.end());
  // The elapsed time also covers starting the threads and connecting.
  r.rps = static_cast<double>(all.size()) / seconds;
  // Needs at least one sample. With 200 sorted samples, p50 is index 100 and p99 index 198.
  r.p50_us = all[all.size() / 2];
  r.p99_us = all[std::min(all.size() - 1, all.size() * 99 / 100)];
  r.bytes = bytes[0];
  return r;
}

}  // namespace tq::bench
