#include "shell/metrics.h"

#include <charconv>
#include <chrono>
#include <optional>
#include <string_view>
#include <thread>
#include <utility>

#include "core/process.h"
#include "core/text.h"

namespace tq {

namespace {

constexpr float kBytesToGib = 1.0f / 1073741824.0f;  // 2^-30

// About 20 microseconds of waiting, a few samples' worth.
constexpr int kSpinsBeforeSleeping = 2000;

void pause() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#else
  std::this_thread::yield();
#endif
}

// An unsigned decimal with at most one leading "+"; anything else is refused.
std::optional<std::uint64_t> parse_memsize(std::string_view s) {
  if (s.starts_with('+')) s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  std::uint64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

std::uint64_t sysctl_memsize(const std::filesystem::path& sysctl) {
  process::Command cmd(sysctl.string());
  cmd.arg("-n").arg("hw.memsize");
  process::RunOptions opts;
  opts.timeout = std::chrono::seconds(30);
  auto out = process::run(std::move(cmd), opts);
  if (!out || out->timed_out || !out->status.success() || !text::is_valid_utf8(out->out)) return 0;
  return parse_memsize(text::trim(out->out)).value_or(0);
}

}  // namespace

MetricsReader::MetricsReader() : MetricsReader(sysinfo::system_reader()) {}

MetricsReader::MetricsReader(std::unique_ptr<sysinfo::Reader> reader) : reader_(std::move(reader)) {
  reader_->refresh_cpu();
}

Metrics MetricsReader::sample() {
  // Concurrent requests sample one after another and each holds the lock for a few
  // microseconds: a short spin before sleeping spares every hand-over a wake-up, which would
  // otherwise cost more than the sample itself.
  std::unique_lock lock(reader_mutex_, std::try_to_lock);
  for (int spin = 0; !lock.owns_lock() && spin < kSpinsBeforeSleeping; ++spin) {
    pause();
    (void)lock.try_lock();
  }
  if (!lock.owns_lock()) lock.lock();
  reader_->refresh_cpu();
  reader_->refresh_memory();
  Metrics m;
  const auto& cores = reader_->cores();
  if (!cores.empty()) {
    float sum = 0;
    for (const auto& core : cores) sum += core.usage_pct;
    m.cpu_pct = sum / static_cast<float>(cores.size());
  }
  m.mem_used_gb = static_cast<float>(reader_->used_memory()) * kBytesToGib;
  m.mem_total_gb = static_cast<float>(reader_->total_memory()) * kBytesToGib;
  return m;
}

namespace metrics {

Machine detect_machine() {
  auto reader = sysinfo::system_reader();
  return detect_machine(*reader);
}

Machine detect_machine(sysinfo::Reader& reader, const std::filesystem::path& sysctl) {
  reader.refresh_memory();
  Machine m;
  const auto& cores = reader.cores();
  m.chip = !cores.empty() && !cores.front().brand.empty() ? cores.front().brand : "Apple Silicon";
  std::uint64_t total = reader.total_memory();
  if (total == 0) total = sysctl_memsize(sysctl);
  m.memory_gb = total >> 30;
  return m;
}

}  // namespace metrics

}  // namespace tq
