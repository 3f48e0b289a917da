#pragma once

// The machine's live figures (memory, per-core processor usage, processor names) behind one
// interface: the Linux form reads /proc, the macOS form asks the `sysctl` program.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace tq::sysinfo {

struct Core {
  std::string brand;
  // Percent busy since the previous processor refresh; 0 before there is one.
  float usage_pct = 0;
};

class Reader {
 public:
  virtual ~Reader() = default;
  virtual void refresh_memory() = 0;
  virtual void refresh_cpu() = 0;
  // Bytes, 0 when the source reports none.
  virtual std::uint64_t total_memory() const = 0;
  virtual std::uint64_t used_memory() const = 0;
  virtual const std::vector<Core>& cores() const = 0;
};

// Reads meminfo, stat and cpuinfo under `proc_root`. The core list and its names are read at
// creation, together with a first processor reading.
std::unique_ptr<Reader> proc_reader(std::filesystem::path proc_root = "/proc");

// Asks `sysctl -n` for hw.memsize, hw.pagesize, vm.page_free_count, hw.logicalcpu,
// machdep.cpu.brand_string and kern.cp_times (per-core tick counters, where the system has them).
std::unique_ptr<Reader> sysctl_reader(std::filesystem::path sysctl = "/usr/sbin/sysctl",
                                      std::chrono::milliseconds timeout = std::chrono::seconds(30));

// The platform's form.
std::unique_ptr<Reader> system_reader();

}  // namespace tq::sysinfo
