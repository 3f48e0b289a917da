#include "platform/sysinfo.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <fstream>
#include <iterator>
#include <optional>
#include <sstream>
#include <string_view>
#include <utility>

#include <fcntl.h>
#include <unistd.h>

#include "core/process/process.h"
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

void update_cores(std::vector<Core>& cores, std::vector<Ticks>& previous, std::vector<Ticks>& now) {
  for (std::size_t i = 0; i < cores.size(); ++i) {
    cores[i].usage_pct = i < now.size() && i < previous.size() ? usage_between(previous[i], now[i]) : 0;
  }
  previous.swap(now);
}

// A file under /proc kept open and read whole with one pread into a buffer sized once, so a
// sample costs two system calls and no allocation. A file that cannot be opened yet is tried
// again on the next read.
class ProcFile {
 public:
  ProcFile(fs::path path, std::size_t capacity) : path_(std::move(path)), buffer_(capacity) {}
  ~ProcFile() {
    if (fd_ >= 0) ::close(fd_);
  }
  ProcFile(const ProcFile&) = delete;
  ProcFile& operator=(const ProcFile&) = delete;

  // The text from the start, cut at the buffer's size; empty when the file cannot be read.
  std::string_view read() {
    if (fd_ < 0) fd_ = ::open(path_.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd_ < 0) return {};
    std::size_t have = 0;
    while (have < buffer_.size()) {
      const ssize_t n = ::pread(fd_, buffer_.data() + have, buffer_.size() - have, static_cast<off_t>(have));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      const bool short_read = static_cast<std::size_t>(n) < buffer_.size() - have;
      have += static_cast<std::size_t>(n);
      if (short_read) break;  // the end of the file: no second call to learn it
    }
    std::string_view text(buffer_.data(), have);
    // A full buffer may end inside a line: keep whole lines only.
    if (have == buffer_.size()) text = text.substr(0, text.rfind('\n') + 1);
    return text;
  }

 private:
  fs::path path_;
  int fd_ = -1;
  std::vector<char> buffer_;
};

// The next line of `rest` without its line feed.
std::optional<std::string_view> next_line(std::string_view& rest) {
  if (rest.empty()) return std::nullopt;
  const auto end = std::min(rest.find('\n'), rest.size());
  std::string_view line = rest.substr(0, end);
  rest.remove_prefix(std::min(end + 1, rest.size()));
  return line;
}

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\v' || c == '\f'; }

// The next white-space separated field of `rest`, empty at the end.
std::string_view next_field(std::string_view& rest) {
  std::size_t start = 0;
  while (start < rest.size() && is_blank(rest[start])) ++start;
  std::size_t end = start;
  while (end < rest.size() && !is_blank(rest[end])) ++end;
  std::string_view field = rest.substr(start, end - start);
  rest.remove_prefix(end);
  return field;
}

// Large enough for the processor lines of a thousand cores; what follows them is not read.
constexpr std::size_t kStatBytes = 64 * 1024;
constexpr std::size_t kMeminfoBytes = 16 * 1024;

class ProcReader final : public Reader {
 public:
  explicit ProcReader(fs::path root)
      : root_(std::move(root)), stat_(root_ / "stat", kStatBytes), meminfo_(root_ / "meminfo", kMeminfoBytes) {
    read_stat(previous_);
    now_.reserve(previous_.size());
    const auto brands = read_brands();
    cores_.resize(previous_.size());
    for (std::size_t i = 0; i < cores_.size() && i < brands.size(); ++i) cores_[i].brand = brands[i];
  }

  void refresh_memory() override {
    std::optional<std::uint64_t> total, available, free;
    std::string_view rest = meminfo_.read();
    while (auto line = next_line(rest)) {
      // "MemTotal:       16314220 kB"
      const auto colon = line->find(':');
      if (colon == std::string_view::npos) continue;
      const std::string_view key = line->substr(0, colon);
      std::string_view fields = line->substr(colon + 1);
      auto value = parse_u64(next_field(fields));
      if (!value) continue;
      const std::uint64_t bytes = next_field(fields) == "kB" ? *value * 1024 : *value;
      if (key == "MemTotal") total = bytes;
      if (key == "MemAvailable") available = bytes;
      if (key == "MemFree") free = bytes;
    }
    total_ = total.value_or(0);
    // Older kernels lack MemAvailable; free memory is the nearest figure they give.
    const std::uint64_t avail = available ? *available : free.value_or(0);
    used_ = total_ > avail ? total_ - avail : 0;
  }

  void refresh_cpu() override {
    read_stat(now_);
    update_cores(cores_, previous_, now_);
  }

  std::uint64_t total_memory() const override { return total_; }
  std::uint64_t used_memory() const override { return used_; }
  const std::vector<Core>& cores() const override { return cores_; }

 private:
  // One entry per "cpuN" line: user nice system idle iowait irq softirq steal.
  void read_stat(std::vector<Ticks>& out) {
    out.clear();
    std::string_view rest = stat_.read();
    while (auto line = next_line(rest)) {
      if (!line->starts_with("cpu") || line->size() < 4 || (*line)[3] < '0' || (*line)[3] > '9') continue;
      std::string_view fields = *line;
      next_field(fields);  // the name
      Ticks t;
      for (int i = 0; i < 8; ++i) {
        const std::string_view field = next_field(fields);
        if (field.empty()) break;
        const std::uint64_t v = parse_u64(field).value_or(0);
        t.total += v;
        if (i != 3 && i != 4) t.busy += v;  // idle and iowait are not busy
      }
      out.push_back(t);
    }
  }

  // "model name" of each "processor" block, in order; read once, at creation.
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
  ProcFile stat_;
  ProcFile meminfo_;
  std::uint64_t total_ = 0;
  std::uint64_t used_ = 0;
  std::vector<Core> cores_;
  std::vector<Ticks> previous_;
  std::vector<Ticks> now_;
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

  void refresh_cpu() override {
    auto now = read_ticks();
    update_cores(cores_, previous_, now);
  }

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
