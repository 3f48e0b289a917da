// Imported custom evaluations and their examples, written all or nothing.

#include "store/accessor.h"
#include "store/db.h"

namespace tq {

namespace {

// The order must match the indexes in read_eval, and the trailing space separates the list from
// the "FROM" that both queries append.
constexpr std::string_view kEvalColumns =
    "SELECT eval_id, name, scoring_rule, example_count, harness_sha256, source_file, created_at ";

db::CustomEvalRow read_eval(db::detail::RowReader& r) {
  return db::CustomEvalRow{
      .eval_id = r.text(0),
      .name = r.text(1),
      .scoring_rule = r.text(2),
      .example_count = r.u64_at_least_zero(3),
      .harness_sha256 = r.opt_text(4),
      .source_file = r.opt_text(5),
      .created_at = r.text(6),
  };
}

}  // namespace

// The evaluation row and its examples share one transaction. Any failed step returns before the
// commit at the end, so no evaluation is stored with only part of its examples.
Status Db::insert_custom_eval(const db::CustomEvalInput& in) {
  auto [lock, conn] = this->conn();
  auto tx = TQ_TRY(sqlite::ImmediateTransaction::begin(conn));
  auto eval = TQ_TRY(conn.prepare(
      "INSERT INTO custom_evals ( eval_id, name, scoring_rule, example_count, harness_sha256, "
      "source_file, created_at ) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)"));
  eval.bind(1, in.eval_id).bind(2, in.name).bind(3, in.scoring_rule);
  // The count comes from the examples themselves, not from the caller, so it agrees with the rows
  // the loop inserts.
  eval.bind(4, static_cast<std::int64_t>(in.examples.size()));
  eval.bind(5, in.harness_sha256).bind(6, in.source_file).bind(7, db::now_iso());
  TQ_CHECK(eval.run());
  for (std::size_t k = 0; k < in.examples.size(); ++k) {
    const auto& example = in.examples[k];
    auto stmt = TQ_TRY(conn.prepare(
        "INSERT INTO custom_eval_examples (eval_id, task_id, prompt, expected, ordinal) "
        "VALUES (?1, ?2, ?3, ?4, ?5)"));
    stmt.bind(1, in.eval_id).bind(2, example.task_id).bind(3, example.prompt);
    // The position in the input becomes the ordinal: three examples get 0, 1 and 2, and
    // list_custom_eval_examples sorts by it to give back the imported order.
    stmt.bind(4, example.expected).bind(5, static_cast<std::int64_t>(k));
    TQ_CHECK(stmt.run());
  }
  return tx.commit();
}

// Removes the evaluation and its examples together. The answer tells only whether an evaluation
// row existed.
Result<bool> Db::delete_custom_eval(std::string_view eval_id) {
  auto [lock, conn] = this->conn();
  auto tx = TQ_TRY(sqlite::ImmediateTransaction::begin(conn));
  auto eval = TQ_TRY(conn.prepare("DELETE FROM custom_evals WHERE eval_id=?1"));
  eval.bind(1, eval_id);
  TQ_CHECK(eval.run());
  // Must be taken before the next DELETE, which replaces the connection's change count. For an
  // evaluation with three examples the count is 1 here and 3 afterwards; with only two orphaned
  // examples it is 0 and then 2, and the answer is false.
  bool deleted = conn.changes() > 0;
  // Runs even when no evaluation row matched, so orphaned examples go too.
  auto examples = TQ_TRY(conn.prepare("DELETE FROM custom_eval_examples WHERE eval_id=?1"));
  examples.bind(1, eval_id);
  TQ_CHECK(examples.run());
  TQ_CHECK(tx.commit());
  return deleted;
}

Result<std::optional<db::CustomEvalRow>> Db::get_custom_eval(std::string_view eval_id) {
  auto [lock, conn] = this->conn();
  auto stmt = TQ_TRY(conn.prepare(std::string(kEvalColumns) + "FROM custom_evals WHERE eval_id=?1"));
  stmt.bind(1, eval_id);
  if (!TQ_TRY(stmt.step())) return std::nullopt;
  db::detail::RowReader r(stmt);
  return r.finish(read_eval(r));
}

// Has no limit, so every evaluation is read, newest id first, and read_rows reserves nothing in
// advance.
Result<std::vector<db::CustomEvalRow>> Db::list_custom_evals() {
  auto [lock, conn] = this->conn();
  auto stmt = TQ_TRY(conn.prepare(std::string(kEvalColumns) + "FROM custom_evals ORDER BY id DESC"));
  return db::detail::read_rows<db::CustomEvalRow>(stmt, read_eval);
}

// Examples with equal ordinals fall back to insertion id, so the order stays fixed. An unknown
// eval_id gives an empty list, the same as an evaluation without examples.
Result<std::vector<db::CustomEvalExampleRow>> Db::list_custom_eval_examples(
    std::string_view eval_id) {
  auto [lock, conn] = this->conn();
  auto stmt = TQ_TRY(conn.prepare(
      "SELECT eval_id, task_id, prompt, expected, ordinal FROM custom_eval_examples "
      "WHERE eval_id=?1 ORDER BY ordinal ASC, id ASC"));
  stmt.bind(1, eval_id);
  return db::detail::read_rows<db::CustomEvalExampleRow>(stmt, [](auto& r) {
    return db::CustomEvalExampleRow{
        .eval_id = r.text(0),
        .task_id = r.text(1),
        .prompt = r.text(2),
        .expected = r.text(3),
        .ordinal = r.u64_at_least_zero(4),
    };
  });
}

}  // namespace tq
