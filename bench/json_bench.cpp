// Parse and write throughput of our JSON layer beside nlohmann's own parse and dump, on a
// generated 10 MB NDJSON file and a 1 MB document. Build the release preset to get real numbers.

#include <chrono>
#include <cstdio>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "core/json.h"

namespace bench {

struct Data {
  std::string role;
  std::string text;
  std::optional<std::string> model;
  double score = 0;
  std::vector<std::uint64_t> tokens;
};
TQ_JSON_RECORD(Data, TQ_JSON_FIELD(role), TQ_JSON_FIELD(text), TQ_JSON_FIELD(model),
               TQ_JSON_FIELD(score), TQ_JSON_FIELD(tokens))

struct Line {
  std::string schema_version;
  std::string event_id;
  std::uint64_t sequence = 0;
  std::string emitted_at;
  std::string event;
  Data data;
};
TQ_JSON_RECORD(Line, TQ_JSON_FIELD(schema_version), TQ_JSON_FIELD(event_id),
               TQ_JSON_FIELD(sequence), TQ_JSON_FIELD(emitted_at), TQ_JSON_FIELD(event),
               TQ_JSON_FIELD(data))

}  // namespace bench

namespace {

namespace json = tq::json;

json::Value make_record(std::mt19937_64& rng, std::uint64_t sequence) {
  static const char* words[] = {"route", "slot", "warm", "naïve", "trace", "tool\tcall",
                                "\"quoted\"", "résumé", "line\nbreak", "模型", "token"};
  std::string text;
  int n = 5 + static_cast<int>(rng() % 30);
  for (int i = 0; i < n; ++i) {
    if (i) text += ' ';
    text += words[rng() % std::size(words)];
  }
  json::Value tokens = json::Value::array();
  for (int i = 0, m = static_cast<int>(rng() % 8); i < m; ++i) tokens.push_back(rng() % 100000);
  json::Value data = {{"role", "student"},
                      {"text", text},
                      {"model", rng() % 2 ? json::Value("local-small") : json::Value(nullptr)},
                      {"score", static_cast<double>(rng() % 1000000) / 997.0},
                      {"tokens", tokens}};
  return {{"schema_version", "tarnquiver-conversation-runtime-event-v1"},
          {"event_id", fmt::format("run-{}:{}", rng() % 1000, sequence)},
          {"sequence", sequence},
          {"emitted_at", "2026-12-13T07:14:06.123Z"},
          {"event", "delta"},
          {"data", data}};
}

double best_seconds(const std::function<void()>& work) {
  double best = 1e300;
  for (int run = 0; run < 3; ++run) {
    auto start = std::chrono::steady_clock::now();
    work();
    std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
    best = std::min(best, took.count());
  }
  return best;
}

void row(const char* what, std::size_t bytes, double ours, double theirs) {
  double mb = static_cast<double>(bytes) / 1e6;
  std::printf("%-28s %10.1f %10.1f %8.2fx\n", what, mb / ours, mb / theirs, ours / theirs);
}

}  // namespace

int main() {
  std::mt19937_64 rng(42);
  std::vector<std::string> lines;
  std::vector<json::Value> trees;
  std::size_t ndjson_bytes = 0;
  for (std::uint64_t seq = 0; ndjson_bytes < 10'000'000; ++seq) {
    trees.push_back(make_record(rng, seq));
    lines.push_back(json::write(trees.back()));
    ndjson_bytes += lines.back().size() + 1;
  }
  json::Value doc = json::Value::array();
  for (std::uint64_t seq = 0; json::write(doc).size() < 1'000'000; seq += 1) {
    for (int k = 0; k < 100; ++k) doc.push_back(make_record(rng, seq * 100 + k));
  }
  const std::string doc_text = json::write_pretty(doc);

  std::printf("%zu NDJSON lines (%.1f MB), document %.1f MB\n\n", lines.size(), ndjson_bytes / 1e6,
              doc_text.size() / 1e6);
  std::printf("%-28s %10s %10s %9s\n", "MB/s", "ours", "nlohmann", "ratio");

  std::size_t sink = 0;
  double ours = best_seconds([&] {
    for (const auto& l : lines) sink += json::parse(l).value().size();
  });
  double theirs = best_seconds([&] {
    for (const auto& l : lines) sink += json::Value::parse(l).size();
  });
  row("NDJSON parse", ndjson_bytes, ours, theirs);

  double typed = best_seconds([&] {
    for (const auto& l : lines) sink += json::read<bench::Line>(l).value().sequence;
  });
  row("NDJSON typed record read", ndjson_bytes, typed, theirs);

  ours = best_seconds([&] {
    for (const auto& t : trees) sink += json::write(t).size();
  });
  theirs = best_seconds([&] {
    for (const auto& t : trees) sink += t.dump().size();
  });
  row("NDJSON write", ndjson_bytes, ours, theirs);

  std::vector<bench::Line> records;
  for (const auto& l : lines) records.push_back(json::read<bench::Line>(l).value());
  typed = best_seconds([&] {
    for (const auto& r : records) sink += json::write(r).size();
  });
  row("NDJSON typed record write", ndjson_bytes, typed, theirs);

  ours = best_seconds([&] { sink += json::parse(doc_text).value().size(); });
  theirs = best_seconds([&] { sink += json::Value::parse(doc_text).size(); });
  row("1 MB document parse", doc_text.size(), ours, theirs);

  ours = best_seconds([&] { sink += json::write_pretty(doc).size(); });
  theirs = best_seconds([&] { sink += doc.dump(2).size(); });
  row("1 MB document pretty write", doc_text.size(), ours, theirs);

  std::printf("\n(ratio = our time / nlohmann's time; below 1 is faster)  [%zu]\n", sink % 10);
  return 0;
}
