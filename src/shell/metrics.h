#pragma once

// What machine the application runs on (detected once at start-up) and how loaded it is
// (sampled from one shared reader whenever a status snapshot is built).

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>

#include "core/json.h"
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

// The shared reader. Processor usage is measured between consecutive samples by any caller, so
// creation takes the first reading that the first sample is measured against.
class MetricsReader {
 public:
  MetricsReader();
  explicit MetricsReader(std::unique_ptr<sysinfo::Reader> reader);

  Metrics sample();

 private:
  std::mutex reader_mutex_;  // guards reader_
  std::unique_ptr<sysinfo::Reader> reader_;
};

namespace metrics {

// The chip name ("Apple Silicon" when the processors report none) and the memory in GiB, asking
// `sysctl -n hw.memsize` when the reader reports no memory.
Machine detect_machine();
Machine detect_machine(sysinfo::Reader& reader,
                       const std::filesystem::path& sysctl = "/usr/sbin/sysctl");

}  // namespace metrics

}  // namespace tq
