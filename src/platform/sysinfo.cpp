#include "platform/sysinfo.h"

#include <charconv>
#include <fstream>
#include <iterator>
#include <optional>
#include <sstream>
#include <string_view>
#include <utility>

#include "core/process.h"
#include "core/text.h"

namespace tq::sysinfo {

namespace fs = std::filesystem;

namespace {

std::optional<std::uint64_t> parse_u64(std::string_view s) {
  std::uint64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size() || s.empty()) return std::nullopt;
  return v;
}

std::string read_text(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  if (!in) return {};
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Busy and total ticks of one core; the usage is the busy share of the ticks between readings.
struct Ticks {
  std::uint64_t busy = 0;
  std::uint64_t total = 0;
};

float usage_between(const Ticks& before, const Ticks& now) {
  if (now.total <= before.total) return 0;
  const double total = static_cast<double>(now.total - before.total);
  const double busy = now.busy >= before.busy ? static_cast<double>(now.busy - before.busy) : 0;
  const double pct = busy / total * 100.0;
  return static_cast<float>(pct > 100.0 ? 100.0 : pct);
}

void update_cores(std::vector<Core>& cores, std::vector<Ticks>& previous, const std::vector<Ticks>& now) {
  for (std::size_t i = 0; i < cores.size(); ++i) {
    cores[i].usage_pct = i < now.size() && i < previous.size() ? usage_between(previous[i], now[i]) : 0;
  }
  previous = now;
}

class ProcReader final : public Reader {
 public:
  explicit ProcReader(fs::path root) : root_(std::move(root)) {
    previous_ = read_stat();
    const auto brands = read_brands();
    cores_.resize(previous_.size());
    for (std::size_t i = 0; i < cores_.size() && i < brands.size(); ++i) cores_[i].brand = brands[i];
  }

  void refresh_memory() override {
    std::optional<std::uint64_t> total, available, free;
    std::istringstream in(read_text(root_ / "meminfo"));
    std::string line;
    while (std::getline(in, line)) {
      // "MemTotal:       16314220 kB"
      const auto colon = line.find(':');
      if (colon == std::string::npos) continue;
      const std::string_view key(line.data(), colon);
      std::istringstream fields(line.substr(colon + 1));
      std::string number, unit;
      fields >> number >> unit;
      auto value = parse_u64(number);
      if (!value) continue;
      const std::uint64_t bytes = unit == "kB" ? *value * 1024 : *value;
      if (key == "MemTotal") total = bytes;
      if (key == "MemAvailable") available = bytes;
      if (key == "MemFree") free = bytes;
    }
    total_ = total.value_or(0);
    // Older kernels lack MemAvailable; free memory is the nearest figure they give.
    const std::uint64_t avail = available ? *available : free.value_or(0);
    used_ = total_ > avail ? total_ - avail : 0;
  }

  void refresh_cpu() override { update_cores(cores_, previous_, read_stat()); }

  std::uint64_t total_memory() const override { return total_; }
  std::uint64_t used_memory() const override { return used_; }
  const std::vector<Core>& cores() const override { return cores_; }

 private:
  // One entry per "cpuN" line: user nice system idle iowait irq softirq steal.
  std::vector<Ticks> read_stat() const {
    std::vector<Ticks> out;
    std::istringstream in(read_text(root_ / "stat"));
    std::string line;
    while (std::getline(in, line)) {
      if (!line.starts_with("cpu") || line.size() < 4 || line[3] < '0' || line[3] > '9') continue;
      std::istringstream fields(line);
      std::string name, field;
      fields >> name;
      Ticks t;
      for (int i = 0; i < 8 && fields >> field; ++i) {
        const std::uint64_t v = parse_u64(field).value_or(0);
        t.total += v;
        if (i != 3 && i != 4) t.busy += v;  // idle and iowait are not busy
      }
      out.push_back(t);
    }
    return out;
  }

  // "model name" of each "processor" block, in order.
  std::vector<std::string> read_brands() const {
    std::vector<std::string> out;
    std::istringstream in(read_text(root_ / "cpuinfo"));
    std::string line;
    while (std::getline(in, line)) {
      const auto colon = line.find(':');
      if (colon == std::string::npos) continue;
      const std::string key(text::trim(text::from_utf8_lossy(std::string_view(line.data(), colon))));
      const std::string value(text::trim(text::from_utf8_lossy(std::string_view(line).substr(colon + 1))));
      if (key == "processor") out.emplace_back();
      if (key == "model name" && !out.empty()) out.back() = value;
    }
    return out;
  }

  fs::path root_;
  std::uint64_t total_ = 0;
  std::uint64_t used_ = 0;
  std::vector<Core> cores_;
  std::vector<Ticks> previous_;
};

class SysctlReader final : public Reader {
 public:
  SysctlReader(fs::path program, std::chrono::milliseconds timeout)
      : program_(std::move(program)), timeout_(timeout) {
    const std::string brand = query("machdep.cpu.brand_string").value_or("");
    previous_ = read_ticks();
    std::size_t count = previous_.size();
    if (count == 0) {
      if (auto n = query("hw.logicalcpu")) count = static_cast<std::size_t>(parse_u64(*n).value_or(0));
    }
    cores_.assign(count, Core{brand, 0});
  }

  void refresh_memory() override {
    total_ = query_u64("hw.memsize");
    const std::uint64_t free = query_u64("vm.page_free_count") * query_u64("hw.pagesize");
    used_ = total_ > free ? total_ - free : 0;
  }

  void refresh_cpu() override { update_cores(cores_, previous_, read_ticks()); }

  std::uint64_t total_memory() const override { return total_; }
  std::uint64_t used_memory() const override { return used_; }
  const std::vector<Core>& cores() const override { return cores_; }

 private:
  std::optional<std::string> query(const char* name) const {
    process::Command cmd(program_.string());
    cmd.arg("-n").arg(name);
    process::RunOptions opts;
    opts.timeout = timeout_;
    auto out = process::run(std::move(cmd), opts);
    if (!out || out->timed_out || !out->status.success()) return std::nullopt;
    return std::string(text::trim(text::from_utf8_lossy(out->out)));
  }

  std::uint64_t query_u64(const char* name) const {
    auto v = query(name);
    return v ? parse_u64(*v).value_or(0) : 0;
  }

  // kern.cp_times: five counters per core (user nice system interrupt idle).
  std::vector<Ticks> read_ticks() const {
    std::vector<Ticks> out;
    auto v = query("kern.cp_times");
    if (!v) return out;
    std::vector<std::uint64_t> counters;
    for (auto field : text::split_whitespace(*v)) counters.push_back(parse_u64(field).value_or(0));
    for (std::size_t i = 0; i + 5 <= counters.size(); i += 5) {
      Ticks t;
      for (std::size_t k = 0; k < 5; ++k) {
        t.total += counters[i + k];
        if (k != 4) t.busy += counters[i + k];
      }
      out.push_back(t);
    }
    return out;
  }

  fs::path program_;
  std::chrono::milliseconds timeout_;
  std::uint64_t total_ = 0;
  std::uint64_t used_ = 0;
  std::vector<Core> cores_;
  std::vector<Ticks> previous_;
};

}  // namespace

std::unique_ptr<Reader> proc_reader(fs::path proc_root) {
  return std::make_unique<ProcReader>(std::move(proc_root));
}

std::unique_ptr<Reader> sysctl_reader(fs::path sysctl, std::chrono::milliseconds timeout) {
  return std::make_unique<SysctlReader>(std::move(sysctl), timeout);
}

std::unique_ptr<Reader> system_reader() {
#if defined(__APPLE__)
  return sysctl_reader();
#else
  return proc_reader();
#endif
}

}  // namespace tq::sysinfo
