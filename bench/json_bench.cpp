// Parse and write throughput of our JSON layer beside nlohmann's own parse and dump, on a
// generated 10 MB NDJSON file and a 1 MB document; then reading 20 MB of the same records three
// ways, the generic tree, typed records and nlohmann's tree, against simdjson's on-demand parser
// filling the same records (when libsimdjson-dev is installed). Build the release preset to get
// real numbers.

#include <chrono>
#include <cstdio>
#include <functional>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "core/json/json.h"

#if __has_include(<simdjson.h>)
#include <simdjson.h>
// Measures how fast JSON is parsed and written, with generated records as input. main keeps the
// same records as trees and as text lines, times one operation per side through best_seconds, and
// prints throughput and a time ratio through row. large_records then makes a bigger set and
// compares readers that keep their results. Both sides use the json::Value tree type, so those
// rows compare parsers and writers rather than containers. One random generator is passed by
// reference through all of it, so changing the order or number of draws changes the data that
// follows. Results feed a printed sum, so the work cannot be optimised away.
#define TQ_BENCH_SIMDJSON 1
#endif

namespace bench {

struct Data {
  std::string role;
  std::string text;
  // Empty stands for a JSON null, which make_record writes about half the time.
  std::optional<std::string> model;
  double score = 0;
  std::vector<std::uint64_t> tokens;
};
// The names must match the keys that make_record writes. A new member also needs its own branch in
// fill, or the simdjson rows would do less work than ours.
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

// Draws a varying count of random numbers per record, so sizes differ from record to record while
// a fixed seed still repeats the whole sequence.
json::Value make_record(std::mt19937_64& rng, std::uint64_t sequence) {
  // Tabs, quotes and line breaks force escaping, and the accented and Chinese words bring
  // multi-byte UTF-8, so strings cannot all take the plain ASCII path.
  static const char* words[] = {"route", "slot", "warm", "naïve", "trace", "tool\tcall",
                                "\"quoted\"", "résumé", "line\nbreak", "模型", "token"};
  std::string text;
  // Gives 5 to 34 words.
  int n = 5 + static_cast<int>(rng() % 30);
  for (int i = 0; i < n; ++i) {
    if (i) text += ' ';
    text += words[rng() % std::size(words)];
  }
  json::Value tokens = json::Value::array();
  // Gives 0 to 7 numbers, so empty arrays occur too.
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

// Takes the shortest of three runs, as the one least disturbed by other load; the first also warms
// the caches. The work must be repeatable, since it is called three times.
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

// Columns are MB/s, but the ratio is of times. For 10 MB in 0.05 s against 0.1 s it prints 200,
// 100 and 0.50x.
void row(const char* what, std::size_t bytes, double ours, double theirs) {
  double mb = static_cast<double>(bytes) / 1e6;
  std::printf("%-28s %10.1f %10.1f %8.2fx\n", what, mb / ours, mb / theirs, ours / theirs);
}

#ifdef TQ_BENCH_SIMDJSON
// The same records through simdjson's on-demand parser: keys in any order, unknown keys
// skipped, strings copied out, as our typed reader does.
void fill(simdjson::ondemand::object data, bench::Data& out) {
  for (auto field : data) {
    // On-demand parsing moves forward through the text, so the key is taken before its value is
    // touched.
    const std::string_view key = field.unescaped_key();
    auto value = field.value();
    if (key == "role") {
      out.role = std::string_view(value.get_string());
    } else if (key == "text") {
      out.text = std::string_view(value.get_string());
    } else if (key == "model") {
      // Null is tested first because get_string on a null is an error, which the conversion would
      // throw.
      if (value.is_null()) {
        out.model.reset();
      } else {
        out.model = std::string(std::string_view(value.get_string()));
      }
    } else if (key == "score") {
      out.score = value.get_double();
    } else if (key == "tokens") {
      // A repeated key thus replaces the earlier numbers instead of adding to them.
      out.tokens.clear();
      for (auto token : value.get_array()) out.tokens.push_back(token.get_uint64());
    }
  }
}

std::size_t simdjson_records(const simdjson::padded_string& text, std::vector<bench::Line>& out) {
  // Declared before the stream, which works in the parser's buffers and must not outlive it.
  simdjson::ondemand::parser parser;
  // Walks the newline-separated documents in batches. The input is a padded_string because
  // simdjson reads a little past the end of the text.
  simdjson::ondemand::document_stream stream = parser.iterate_many(text);
  // clear() keeps the capacity that the caller reserved, so growing the vector is not part of the
  // timing.
  out.clear();
  for (auto doc : stream) {
    bench::Line& line = out.emplace_back();
    for (auto field : doc.get_object()) {
      const std::string_view key = field.unescaped_key();
      auto value = field.value();
      if (key == "schema_version") {
        line.schema_version = std::string_view(value.get_string());
      } else if (key == "event_id") {
        line.event_id = std::string_view(value.get_string());
      } else if (key == "sequence") {
        line.sequence = value.get_uint64();
      } else if (key == "emitted_at") {
        line.emitted_at = std::string_view(value.get_string());
      } else if (key == "event") {
        line.event = std::string_view(value.get_string());
      } else if (key == "data") {
        fill(value.get_object(), line.data);
      }
    }
  }
  return out.size();
}
#endif

// 20 MB of records read whole, each way filling its own form of every record.
void large_records(std::mt19937_64& rng) {
  std::string ndjson;
  std::vector<std::string_view> lines;
  // Offsets are kept rather than views, because appending may move the string's storage. The views
  // are made below, once the text is complete.
  std::vector<std::size_t> ends;
  for (std::uint64_t seq = 0; ndjson.size() < 20'000'000; ++seq) {
    ndjson += json::write(make_record(rng, seq));
    ends.push_back(ndjson.size());
    ndjson += '\n';
  }
  std::size_t begin = 0;
  for (std::size_t end : ends) {
    lines.emplace_back(ndjson.data() + begin, end - begin);
    // Steps over the newline: a first record of 300 bytes ends at 300 and the second begins at
    // 301.
    begin = end + 1;
  }
  std::printf("\n%zu records (%.1f MB) read whole\n", lines.size(), ndjson.size() / 1e6);
  std::size_t sink = 0;
  std::vector<json::Value> trees;
  std::vector<bench::Line> records;
  // Reserved ahead, so that the timed loops do not pay for moving elements as the vectors grow.
  trees.reserve(lines.size());
  records.reserve(lines.size());
  const double tree = best_seconds([&] {
    // Clearing is inside the timed work, so freeing the results of an earlier run counts as well.
    trees.clear();
    for (auto l : lines) trees.push_back(json::parse(l).value());
  });
  const double typed = best_seconds([&] {
    records.clear();
    for (auto l : lines) records.push_back(json::read<bench::Line>(l).value());
  });
  const double nlohmann = best_seconds([&] {
    trees.clear();
    for (auto l : lines) trees.push_back(json::Value::parse(l));
  });
  sink += trees.size() + records.size();
  std::printf("%-28s %10s %9s\n", "", "MB/s", "time");
  const double mb = static_cast<double>(ndjson.size()) / 1e6;
  auto line = [&](const char* what, double seconds) { std::printf("%-28s %10.1f %8.3fs\n", what, mb / seconds, seconds); };
  line("generic tree", tree);
  line("typed records", typed);
  line("nlohmann tree", nlohmann);
#ifdef TQ_BENCH_SIMDJSON
  // The padded copy is made once, outside the timing.
  const simdjson::padded_string padded(ndjson);
  const double simd = best_seconds([&] { sink += simdjson_records(padded, records); });
  line("simdjson on-demand records", simd);
  std::printf("against simdjson: generic tree %.2fx, typed records %.2fx, nlohmann tree %.2fx\n", tree / simd,
              typed / simd, nlohmann / simd);
#else
  std::printf("(simdjson not installed: no reference row)\n");
#endif
  std::printf("typed records against the generic tree: %.2fx  [%zu]\n", typed / tree, sink % 10);
}

}  // namespace

int main() {
  // The fixed seed gives the same records in each run of the program, so figures can be compared.
  std::mt19937_64 rng(42);
  std::vector<std::string> lines;
  std::vector<json::Value> trees;
  std::size_t ndjson_bytes = 0;
  for (std::uint64_t seq = 0; ndjson_bytes < 10'000'000; ++seq) {
    trees.push_back(make_record(rng, seq));
    lines.push_back(json::write(trees.back()));
    // The extra byte stands for the newline, which the stored lines do not contain.
    ndjson_bytes += lines.back().size() + 1;
  }
  json::Value doc = json::Value::array();
  // The size test writes the whole array, so records are added 100 at a time to keep such writes
  // few. The sequence stays unique: seq 2 and k 5 give 205.
  for (std::uint64_t seq = 0; json::write(doc).size() < 1'000'000; seq += 1) {
    for (int k = 0; k < 100; ++k) doc.push_back(make_record(rng, seq * 100 + k));
  }
  // The 1 MB limit was measured on compact text. The indented form is longer, and its size is the
  // one used for the MB/s of both document rows.
  const std::string doc_text = json::write_pretty(doc);

  std::printf("%zu NDJSON lines (%.1f MB), document %.1f MB\n\n", lines.size(), ndjson_bytes / 1e6,
              doc_text.size() / 1e6);
  std::printf("%-28s %10s %10s %9s\n", "MB/s", "ours", "nlohmann", "ratio");

  std::size_t sink = 0;
  double ours = best_seconds([&] {
    // Each record has six top-level keys, so size() uses the result at almost no cost.
    for (const auto& l : lines) sink += json::parse(l).value().size();
  });
  double theirs = best_seconds([&] {
    for (const auto& l : lines) sink += json::Value::parse(l).size();
  });
  row("NDJSON parse", ndjson_bytes, ours, theirs);

  double typed = best_seconds([&] {
    for (const auto& l : lines) sink += json::read<bench::Line>(l).value().sequence;
  });
  // The reference is still nlohmann's tree parse from the row above; it is not timed again.
  row("NDJSON typed record read", ndjson_bytes, typed, theirs);

  ours = best_seconds([&] {
    for (const auto& t : trees) sink += json::write(t).size();
  });
  theirs = best_seconds([&] {
    for (const auto& t : trees) sink += t.dump().size();
  });
  row("NDJSON write", ndjson_bytes, ours, theirs);

  std::vector<bench::Line> records;
  // The records are read ahead of the timing, so the row covers writing alone.
  for (const auto& l : lines) records.push_back(json::read<bench::Line>(l).value());
  typed = best_seconds([&] {
    for (const auto& r : records) sink += json::write(r).size();
  });
  // Compared with dumping the trees, timed for the row before.
  row("NDJSON typed record write", ndjson_bytes, typed, theirs);

  ours = best_seconds([&] { sink += json::parse(doc_text).value().size(); });
  theirs = best_seconds([&] { sink += json::Value::parse(doc_text).size(); });
  row("1 MB document parse", doc_text.size(), ours, theirs);

  ours = best_seconds([&] { sink += json::write_pretty(doc).size(); });
  theirs = best_seconds([&] { sink += doc.dump(2).size(); });
  row("1 MB document pretty write", doc_text.size(), ours, theirs);

  std::printf("\n(ratio = our time / nlohmann's time; below 1 is faster)  [%zu]\n", sink % 10);
  // Continues with the same generator, so these records differ from those above.
  large_records(rng);
  return 0;
}
