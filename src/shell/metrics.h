#pragma once

// What machine the application runs on (detected once at start-up) and how loaded it is
// (sampled from one shared reader whenever a status snapshot is built).

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>

#include "core/json/json.h"
#include "platform/sysinfo.h"

namespace tq {

struct Machine {
  std::string chip;
  std::uint64_t memory_gb = 0;  // whole GiB, fraction dropped
};
TQ_JSON_RECORD(Machine, TQ_JSON_FIELD(chip), TQ_JSON_FIELD(memory_gb))

struct Metrics {
  float cpu_pct = 0;
  float mem_used_gb = 0;
  float mem_total_gb = 0;
};
TQ_JSON_RECORD(Metrics, TQ_JSON_FIELD(cpu_pct), TQ_JSON_FIELD(mem_used_gb), TQ_JSON_FIELD(mem_total_gb))

// The shared reader. Processor usage is measured between consecutive readings, so creation
// takes the first reading that the first sample is measured against.
//
// A sample serves every caller that asks within `shared_for` of it. Whoever finds it stale
// reads the machine again; while it does, the others answer with the last sample as long as
// that is younger than twice `shared_for`, and wait for the new one when it is older.
class MetricsReader {
 public:
  // How long the application's sample is shared.
  static constexpr std::chrono::milliseconds kSharedFor{250};

  // The platform's reader, sharing samples for kSharedFor.
  MetricsReader();
  // Nanoseconds of a steady clock.
  using Clock = std::int64_t (*)();
  // `shared_for` zero: a new reading whenever no other caller is taking one.
  explicit MetricsReader(std::unique_ptr<sysinfo::Reader> reader,
                         std::chrono::nanoseconds shared_for = std::chrono::nanoseconds::zero(),
                         Clock clock = nullptr);

  Metrics sample();

 private:
  Metrics published() const;
  void publish(const Metrics& m, std::int64_t taken_at);
  bool fresh(std::int64_t now) const;

  std::mutex reader_mutex_;  // guards reader_; sample() only ever tries it
  std::unique_ptr<sysinfo::Reader> reader_;
  const std::int64_t shared_for_ns_;
  const Clock clock_;
  // The last sample, published under a sequence count: odd while it is being written, 0 before
  // the first sample.
  std::atomic<std::uint64_t> sequence_{0};
  std::atomic<float> cpu_pct_{0};
  std::atomic<float> mem_used_gb_{0};
  std::atomic<float> mem_total_gb_{0};
  std::atomic<std::int64_t> taken_at_{0};  // steady clock, nanoseconds
};

namespace metrics {

// The chip name ("Apple Silicon" when the processors report none) and the memory in GiB, asking
// `sysctl -n hw.memsize` when the reader reports no memory.
Machine detect_machine();
Machine detect_machine(sysinfo::Reader& reader,
                       const std::filesystem::path& sysctl = "/usr/sbin/sysctl");

}  // namespace metrics

}  // namespace tq
