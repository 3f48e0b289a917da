// The residency slot list and the local model load measurements.

#include "store/accessor.h"
#include "store/db.h"

namespace tq {

// Returns the slots by ascending ordinal. The lock taken with the connection is held until the
// function returns, so it covers the reading of the rows too.
Result<std::vector<PersistedSlot>> Db::load_residency() {
  auto [lock, conn] = this->conn();
  auto stmt = TQ_TRY(conn.prepare(
      "SELECT slot_id, model_id, model_path, warm, thinking, port, mem_gb, ordinal "
      "FROM residency ORDER BY ordinal"));
  // Columns are read by position: index 0 is slot_id and index 7 is ordinal, so a change to the
  // SELECT list must be mirrored here.
  return db::detail::read_rows<PersistedSlot>(stmt, [](auto& r) {
    return PersistedSlot{
        .slot_id = r.u32(0),
        .model_id = r.opt_text(1),
        .model_path = r.opt_text(2),
        .warm = r.boolean(3),
        .thinking = r.boolean(4),
        .port = r.opt_u16(5),
        .mem_gb = static_cast<float>(r.f64(6)),
        .ordinal = r.u32(7),
    };
  });
}

// Replace-all in one immediate transaction, so a failure part-way leaves the previous list
// instead of a prefix of the new one.
Status Db::save_residency(std::span<const PersistedSlot> slots) {
  auto [lock, conn] = this->conn();
  auto tx = TQ_TRY(sqlite::ImmediateTransaction::begin(conn));
  // The old rows go first because slot_id is the primary key and a kept slot would collide with
  // its own earlier row. An empty span therefore leaves an empty table.
  TQ_CHECK(TQ_TRY(conn.prepare("DELETE FROM residency")).run());
  for (const auto& slot : slots) {
    auto stmt = TQ_TRY(conn.prepare(
        "INSERT INTO residency (slot_id, model_id, model_path, warm, thinking, port, mem_gb, "
        "ordinal) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8)"));
    stmt.bind(1, slot.slot_id).bind(2, slot.model_id).bind(3, slot.model_path);
    stmt.bind(4, slot.warm).bind(5, slot.thinking);
    // A missing port is stored as NULL, which load_residency reads back as an empty optional
    // instead of port 0.
    if (slot.port) {
      stmt.bind(6, std::int64_t{*slot.port});
    } else {
      stmt.bind(6, std::nullopt);
    }
    stmt.bind(7, slot.mem_gb).bind(8, slot.ordinal);
    TQ_CHECK(stmt.run());
  }
  return tx.commit();
}

namespace {

// Shared by both readers below, and its column order must match the indexes in bench_row. Sorting
// is by id, not by the run_at text.
constexpr std::string_view kBenchmarksNewestFirst =
    "SELECT model, tok_per_sec, mem_gb, load_ms, run_at FROM benchmarks ORDER BY id DESC";

db::BenchRow bench_row(db::detail::RowReader& r) {
  return db::BenchRow{
      .model = r.text(0),
      .tok_per_sec = r.opt_f64(1),
      .mem_gb = r.opt_f64(2),
      .load_ms = r.opt_u64(3),
      .run_at = r.text(4),
  };
}

}  // namespace

Result<std::vector<db::BenchRow>> Db::list_benchmarks() {
  auto reader = TQ_TRY(reading());
  auto stmt = TQ_TRY(reader.conn().prepare(kBenchmarksNewestFirst));
  return db::detail::read_rows<db::BenchRow>(stmt, bench_row);
}

// Hands rows over one at a time instead of building a vector. An error part-way ends the walk, but
// the rows already passed to the callback are not taken back.
Status Db::each_benchmark(const std::function<void(const db::BenchRow&)>& each) {
  auto reader = TQ_TRY(reading());
  auto stmt = TQ_TRY(reader.conn().prepare(kBenchmarksNewestFirst));
  while (TQ_TRY(stmt.step())) {
    db::detail::RowReader r(stmt);
    db::BenchRow row = bench_row(r);
    // Column read errors collect in the reader, so they are checked before the callback sees the
    // row.
    TQ_CHECK(r.status());
    each(row);
  }
  return {};
}

// The timestamp is taken here, at the time of the insert, not from the caller.
Status Db::record_benchmark(std::string_view model, std::optional<float> tok_per_sec, float mem_gb,
                            std::optional<std::int64_t> load_ms) {
  auto [lock, conn] = this->conn();
  auto stmt = TQ_TRY(conn.prepare(
      "INSERT INTO benchmarks (model, tok_per_sec, mem_gb, load_ms, run_at) "
      "VALUES (?1, ?2, ?3, ?4, ?5)"));
  stmt.bind(1, model).bind(2, tok_per_sec).bind(3, mem_gb).bind(4, load_ms).bind(5, db::now_iso());
  return stmt.run();
}

}  // namespace tq
