// A dry full matrix with recorded skips (48 stored rows, planning and events included) against
// inserting the same rows with Db::record_fusion_benchmark in a loop, in one run on one store.
// Prints one table; the target is the matrix within 1.5x of the bare inserts.
//
//   bench_fusion_bench [rounds]        (default 20)

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "chat/local_slots.h"
#include "fusion/fusion_matrix.h"
#include "store/db.h"

namespace {

using Clock = std::chrono::steady_clock;

double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "%s\n", what.c_str());
  std::exit(1);
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::atoi(argv[1]) : 20;
  char tmpl[] = "/tmp/fusion-bench-XXXXXX";
  if (!mkdtemp(tmpl)) die("cannot make a temporary directory");
  const std::filesystem::path dir = tmpl;
  auto db = tq::Db::open(dir / "app");
  if (!db) die(db.error());

  // The context offers no local slots, reports nobody signed in and answers a constant time, so
  // the rounds run under the same conditions and differ by run id.
  tq::fusion::RunContext ctx;
  ctx.db = *db;
  ctx.slots = std::make_shared<tq::chat::FixedSlots>(std::vector<tq::chat::LocalSlot>{});
  ctx.signed_in = [] { return false; };
  ctx.now_ms = [] { return std::int64_t{1}; };

  std::vector<tq::db::FusionBenchmarkInput> same_rows;
  double matrix_ms = 0;
  for (int i = 0; i < rounds; ++i) {
    tq::RunFusionBenchmarkMatrixRequest req;
    req.run_id = fmt::format("bench-{}", i);
    req.record_skips = true;
    const auto start = Clock::now();
    auto run = tq::commands::run_fusion_benchmark_matrix_impl(ctx, req, std::nullopt);
    matrix_ms += ms_since(start);
    if (!run) die(run.error());
    // The per-row figures below divide by 48 rows a round, so a matrix of another size stops the
    // bench instead of skewing the table. The limit of 48 in the read that follows has to change
    // with it.
    if (run->recorded_skips != 48) die(fmt::format("expected 48 stored rows, got {}", run->recorded_skips));
  }
  auto stored = (*db)->list_fusion_benchmarks(48);
  if (!stored) die(stored.error());
  // Turns stored rows back into inputs, so the bare loop writes the same content as the matrix.
  // This happens between the two timed parts and counts in neither.
  for (const auto& r : *stored) {
    tq::db::FusionBenchmarkInput in;
    in.run_id = r.run_id;
    in.task_id = r.task_id;
    in.mode = r.mode;
    in.model = r.model;
    in.gateway_used = r.gateway_used;
    in.status = r.status;
    in.notes = r.notes;
    in.split = r.split;
    in.capture_run_id = r.capture_run_id;
    in.runtime_backend = r.runtime_backend;
    same_rows.push_back(std::move(in));
  }

  // Runs after all matrix rounds on the same store, so with 20 rounds these inserts start with 960
  // rows already there. The loop writes 48 rows a round too, which keeps the two totals
  // comparable.
  double insert_ms = 0;
  for (int i = 0; i < rounds; ++i) {
    const auto start = Clock::now();
    for (const auto& in : same_rows) {
      if (auto ok = (*db)->record_fusion_benchmark(in); !ok) die(ok.error());
    }
    insert_ms += ms_since(start);
  }

  // Both totals cover this many rows. With 20 rounds that is 960, so a total of 96 ms prints as 96
  // * 1000 / 960 = 100 us per row.
  const double rows = 48.0 * rounds;
  std::printf("%-36s %12s %12s\n", "case", "total ms", "us per row");
  std::printf("%-36s %12.2f %12.2f\n", "dry matrix, record_skips (48 rows)", matrix_ms, matrix_ms * 1000 / rows);
  std::printf("%-36s %12.2f %12.2f\n", "record_fusion_benchmark loop", insert_ms, insert_ms * 1000 / rows);
  std::printf("ratio %.2fx (target within 1.5x)\n", matrix_ms / insert_ms);
  std::filesystem::remove_all(dir);
  return 0;
}
