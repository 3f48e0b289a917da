/*
 * Samples processor and memory load through one reader shared by all callers, and detects the chip
 * and memory size. A sampling call first tries the last published sample without locking; when
 * that is stale, one caller holds the mutex, refreshes the reader and publishes the result. The
 * sample's fields are atomics under a sequence count, so readers copy a consistent set while a
 * writer may be at work. Machine detection uses a reader of its own or the caller's and shares
 * none of this state.
 */
#include "shell/metrics.h"

#include <charconv>
#include <chrono>
#include <optional>
#include <string_view>
#include <atomic>
#include <utility>

#include "core/process/process.h"
#include "core/text.h"

namespace tq {

namespace {

constexpr float kBytesToGib = 1.0f / 1073741824.0f;  // 2^-30

std::int64_t steady_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// An unsigned decimal with at most one leading "+"; anything else is refused.
std::optional<std::uint64_t> parse_memsize(std::string_view s) {
  // from_chars takes no plus sign, so one is dropped here; "+42" gives 42, while "++42" still
  // fails below.
  if (s.starts_with('+')) s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  std::uint64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // An overflowing number sets ec, and trailing characters leave end short of the input: "12x" is
  // refused, not read as 12.
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

// Zero stands for every failure: no launch, timeout, bad exit status or unreadable output.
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

MetricsReader::MetricsReader() : MetricsReader(sysinfo::system_reader(), kSharedFor) {}

MetricsReader::MetricsReader(std::unique_ptr<sysinfo::Reader> reader, std::chrono::nanoseconds shared_for,
                             Clock clock)
    : reader_(std::move(reader)), shared_for_ns_(shared_for.count()), clock_(clock ? clock : steady_ns) {
  reader_->refresh_cpu();
}

bool MetricsReader::fresh(std::int64_t now) const {
  // With a sharing time of zero the strict comparison fails even for a sample taken at this very
  // instant.
  return sequence_.load(std::memory_order_acquire) != 0 && now - taken_at_.load(std::memory_order_relaxed) < shared_for_ns_;
}

Metrics MetricsReader::published() const {
  Metrics m;
  for (;;) {
    const std::uint64_t before = sequence_.load(std::memory_order_acquire);
    if (before & 1) continue;  // being written: three stores, over at once
    m.cpu_pct = cpu_pct_.load(std::memory_order_relaxed);
    m.mem_used_gb = mem_used_gb_.load(std::memory_order_relaxed);
    m.mem_total_gb = mem_total_gb_.load(std::memory_order_relaxed);
    // Keeps the field loads above from moving past the second count check, which would let a torn
    // sample pass as whole.
    std::atomic_thread_fence(std::memory_order_acquire);
    if (sequence_.load(std::memory_order_relaxed) == before) return m;
  }
}

// Call with reader_mutex_ held: the count is read and then stored in separate steps, so two
// writers at once would corrupt it.
void MetricsReader::publish(const Metrics& m, std::int64_t taken_at) {
  const std::uint64_t s = sequence_.load(std::memory_order_relaxed);
  sequence_.store(s + 1, std::memory_order_relaxed);
  std::atomic_thread_fence(std::memory_order_release);
  cpu_pct_.store(m.cpu_pct, std::memory_order_relaxed);
  mem_used_gb_.store(m.mem_used_gb, std::memory_order_relaxed);
  mem_total_gb_.store(m.mem_total_gb, std::memory_order_relaxed);
  taken_at_.store(taken_at, std::memory_order_relaxed);
  sequence_.store(s + 2, std::memory_order_release);
}

Metrics MetricsReader::sample() {
  const std::int64_t arrived = clock_();
  if (fresh(arrived)) return published();
  // Noted before trying the lock, so that a sample published during the wait shows up as a changed
  // count.
  const std::uint64_t seen = sequence_.load(std::memory_order_acquire);
  std::unique_lock lock(reader_mutex_, std::try_to_lock);
  if (!lock.owns_lock()) {
    // Another caller is reading the machine: a sample younger than two periods is as good as
    // the new one; an older one would say less than it seems to, so wait for the new one.
    if (seen != 0 && arrived - taken_at_.load(std::memory_order_relaxed) < 2 * shared_for_ns_) {
      return published();
    }
    lock.lock();
    if (sequence_.load(std::memory_order_acquire) != seen) return published();  // the new one
  }
  // Read again because time may have passed since arrival. It also dates the new sample from
  // before the reading, so its age includes the time the reading took.
  const std::int64_t now = clock_();
  if (fresh(now)) return published();  // taken while this caller was on its way here
  reader_->refresh_cpu();
  reader_->refresh_memory();
  Metrics m;
  const auto& cores = reader_->cores();
  // Without cores the usage stays 0 instead of dividing by zero.
  if (!cores.empty()) {
    float sum = 0;
    for (const auto& core : cores) sum += core.usage_pct;
    m.cpu_pct = sum / static_cast<float>(cores.size());
  }
  m.mem_used_gb = static_cast<float>(reader_->used_memory()) * kBytesToGib;
  m.mem_total_gb = static_cast<float>(reader_->total_memory()) * kBytesToGib;
  publish(m, now);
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
  // Whole GiB, rounded down: 17179869184 bytes give 16.
  m.memory_gb = total >> 30;
  return m;
}

}  // namespace metrics

}  // namespace tq
