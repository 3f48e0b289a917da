// What a /v1 turn's check for an already stored trace of its run costs in a store of many
// sessions: the first look (which indexes a store without a whole run index once), then the look
// at the session's journal and the run index, beside reading the store for the
// run by id (what the check did before), in the same run.
//
//   bench_trace_lookup_bench [sessions=100000]

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>

#include <fmt/format.h>

#include "runtime/trace_store.h"

namespace {

using namespace tq;
namespace fs = std::filesystem;

template <class F>
double seconds_of(F fn, int rounds) {
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < rounds; ++i) fn();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() / rounds;
}

}  // namespace

int main(int argc, char** argv) {
  const int sessions = argc > 1 ? std::stoi(argv[1]) : 100000;
  char dir_template[] = "/tmp/tq-trace-lookup-XXXXXX";
  const fs::path dir = ::mkdtemp(dir_template);
  const fs::path root = dir / "runtime-events";
  fs::create_directories(root);
  for (int i = 0; i < sessions; ++i) fs::create_directory(root / conversation_runtime::sha256(fmt::format("s-{}", i)));

  // The store has no run index yet, as one written before it was kept: the first look walks it once.
  const double first = seconds_of(
      [&] { (void)conversation_runtime::has_persisted_trace(dir, "s-7", "desktop-0123456789abcdef0123456789abcdef"); },
      1);
  const double lookup = seconds_of(
      [&] { (void)conversation_runtime::has_persisted_trace(dir, "s-7", "desktop-0123456789abcdef0123456789abcdef"); },
      1000);
  const double scan = seconds_of(
      [&] { (void)conversation_runtime::load_persisted_trace(dir, "desktop-0123456789abcdef0123456789abcdef"); }, 5);
  std::printf(
      "%d session folders: the first look (indexing the store once) %.3f s; the turn's look %.6f s; "
      "reading the store for the run %.3f s\n",
      sessions, first, lookup, scan);
  fs::remove_all(dir);
  return 0;
}
