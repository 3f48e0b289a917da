#include "shell/metrics.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <mutex>

#include "support/helper_env.h"

namespace tq {
namespace {

namespace fs = std::filesystem;
using testing::ScopedEnv;

fs::path fixture(const std::string& name) { return fs::path(TQ_FIXTURES_DIR) / "proc" / name; }

// A copy of a fixture /proc whose files a test may change between readings.
fs::path proc_copy(const testing::TempDir& dir, const std::string& name) {
  const fs::path to = dir.path() / name;
  fs::copy(fixture(name), to, fs::copy_options::recursive);
  return to;
}

TEST(MetricsTest, DetectsChipAndWholeGibibytesFromProc) {
  struct Case {
    std::string fixture;
    Machine want;
  };
  const std::vector<Case> cases = {
      {"two-cores", {"Intel(R) Xeon(R) Gold 6148 CPU @ 2.40GHz", 16}},  // exactly 16 GiB
      {"no-brand", {"Apple Silicon", 15}},                             // 1 KiB short of 16 GiB
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.fixture);
    auto reader = sysinfo::proc_reader(fixture(c.fixture));
    const Machine m = metrics::detect_machine(*reader, "/nonexistent/sysctl");
    EXPECT_EQ(json::write(m), json::write(c.want));
  }
}

TEST(MetricsTest, MemoryFallsBackToSysctlWhenProcReportsNone) {
  testing::TempDir dir;
  const fs::path proc = proc_copy(dir, "no-brand");
  testing::write_file(proc / "meminfo", "MemFree: 100 kB\n");
  const fs::path sysctl = testing::fake("sysctl");
  struct Case {
    std::string output;
    std::uint64_t want;
    std::string exit = "";
  };
  const std::vector<Case> cases = {
      {"34359738368\n", 32},
      {"17179869184", 16},
      {"17179869183", 15},
      {" +17179869184 \n", 16},
      {"++17179869184", 0},
      {"-1", 0},
      {"16 GB", 0},
      {"", 0},
      {"18446744073709551616", 0},  // past the 64-bit range
      {"34359738368\n", 0, "1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.output);
    ScopedEnv env;
    env.set("FAKE_SYSCTL_VALUES", json::write(json::Value{{"hw.memsize", c.output}}));
    c.exit.empty() ? env.unset("FAKE_SYSCTL_EXIT") : env.set("FAKE_SYSCTL_EXIT", c.exit);
    auto reader = sysinfo::proc_reader(proc);
    EXPECT_EQ(metrics::detect_machine(*reader, sysctl).memory_gb, c.want);
  }
  auto reader = sysinfo::proc_reader(proc);
  EXPECT_EQ(metrics::detect_machine(*reader, dir.path() / "no-sysctl").memory_gb, 0u);
}

TEST(MetricsTest, SampleAveragesCoreUsageSinceThePreviousReading) {
  testing::TempDir dir;
  const fs::path proc = proc_copy(dir, "two-cores");
  MetricsReader reader(sysinfo::proc_reader(proc));  // first reading: stat
  fs::copy_file(proc / "stat.later", proc / "stat", fs::copy_options::overwrite_existing);
  // Core 0 was busy 25 of 100 ticks, core 1 100 of 200; 6 of 16 GiB are in use.
  EXPECT_EQ(json::write(reader.sample()), R"({"cpu_pct":37.5,"mem_used_gb":6.0,"mem_total_gb":16.0})");
  // Nothing moved since: no interval, no usage.
  EXPECT_EQ(reader.sample().cpu_pct, 0.0f);
}

TEST(MetricsTest, OneSampleServesEveryCallerWithinItsInterval) {
  testing::TempDir dir;
  const fs::path proc = proc_copy(dir, "two-cores");
  MetricsReader reader(sysinfo::proc_reader(proc), std::chrono::hours(1));
  const std::string first = json::write(reader.sample());
  fs::copy_file(proc / "stat.later", proc / "stat", fs::copy_options::overwrite_existing);
  testing::write_file(proc / "meminfo", "MemTotal: 1024 kB\nMemAvailable: 0 kB\n");
  EXPECT_EQ(json::write(reader.sample()), first);  // the machine is not read again
}

// A reader whose processor refresh can be held, as a slow /proc or sysctl would hold it.
class HeldReader final : public sysinfo::Reader {
 public:
  void refresh_memory() override {}
  void refresh_cpu() override {
    std::unique_lock lock(mutex_);
    ++refreshes_;
    cores_[0].usage_pct = static_cast<float>(refreshes_);
    entered_.notify_all();
    released_.wait(lock, [&] { return !held_; });
  }
  std::uint64_t total_memory() const override { return 4ull << 30; }
  std::uint64_t used_memory() const override { return 1ull << 30; }
  const std::vector<sysinfo::Core>& cores() const override { return cores_; }

  void hold() {
    std::lock_guard lock(mutex_);
    held_ = true;
  }
  void release() {
    std::lock_guard lock(mutex_);
    held_ = false;
    released_.notify_all();
  }
  bool wait_for_refresh(int count) {
    std::unique_lock lock(mutex_);
    return entered_.wait_for(lock, std::chrono::seconds(30), [&] { return refreshes_ >= count; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable entered_, released_;
  bool held_ = false;
  int refreshes_ = 0;
  std::vector<sysinfo::Core> cores_{sysinfo::Core{}};
};

// The test's clock, in nanoseconds.
std::atomic<std::int64_t> fake_now{0};
std::int64_t fake_clock() { return fake_now.load(); }

TEST(MetricsTest, CallersWaitForAnotherCallersReadingOnlyWhenTheLastSampleIsOld) {
  constexpr std::int64_t kPeriod = 1000;
  fake_now = 0;
  auto held = std::make_unique<HeldReader>();
  HeldReader& machine = *held;
  MetricsReader reader(std::move(held), std::chrono::nanoseconds(kPeriod), fake_clock);  // refresh 1
  EXPECT_EQ(reader.sample().cpu_pct, 2.0f);
  EXPECT_EQ(reader.sample().cpu_pct, 2.0f);  // shared within its period

  // Past one period and within two: while one caller reads, the others answer at once.
  fake_now = kPeriod + kPeriod / 2;
  machine.hold();
  auto slow = std::async(std::launch::async, [&] { return reader.sample(); });
  ASSERT_TRUE(machine.wait_for_refresh(3));
  for (int i = 0; i < 3; ++i) EXPECT_EQ(json::write(reader.sample()), R"({"cpu_pct":2.0,"mem_used_gb":1.0,"mem_total_gb":4.0})");
  machine.release();
  EXPECT_EQ(slow.get().cpu_pct, 3.0f);

  // Past two periods: the others wait for the reading under way and answer with it.
  fake_now = 10 * kPeriod;
  machine.hold();
  slow = std::async(std::launch::async, [&] { return reader.sample(); });
  ASSERT_TRUE(machine.wait_for_refresh(4));
  std::vector<std::future<Metrics>> waiting;
  for (int i = 0; i < 3; ++i) waiting.push_back(std::async(std::launch::async, [&] { return reader.sample(); }));
  for (auto& w : waiting) EXPECT_EQ(w.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout);
  machine.release();
  EXPECT_EQ(slow.get().cpu_pct, 4.0f);
  for (auto& w : waiting) EXPECT_EQ(w.get().cpu_pct, 4.0f);  // the new sample, not a reading of their own
  EXPECT_EQ(reader.sample().cpu_pct, 4.0f);  // still within its period
  fake_now = 12 * kPeriod;
  EXPECT_EQ(reader.sample().cpu_pct, 5.0f);  // nothing shares the interval: read again
}

TEST(MetricsTest, NoListedCoresReadsAsZero) {
  MetricsReader reader(sysinfo::proc_reader(fixture("no-brand")));
  const Metrics m = reader.sample();
  EXPECT_EQ(m.cpu_pct, 0.0f);
  EXPECT_FLOAT_EQ(m.mem_total_gb, 16777215.0f / (1 << 20));
  EXPECT_FLOAT_EQ(m.mem_used_gb, 8388607.0f / (1 << 20));  // no MemAvailable: total minus free
  MetricsReader missing(sysinfo::proc_reader("/nonexistent/proc"));
  EXPECT_EQ(json::write(missing.sample()), R"({"cpu_pct":0.0,"mem_used_gb":0.0,"mem_total_gb":0.0})");
}

TEST(MetricsTest, SysctlFormReadsTheSameFigures) {
  ScopedEnv env;
  auto values = json::Value{{"machdep.cpu.brand_string", "Apple M2 Max\n"},
                            {"hw.memsize", "34359738368\n"},
                            {"hw.pagesize", "16384\n"},
                            {"vm.page_free_count", "131072\n"},
                            {"hw.logicalcpu", "2\n"},
                            {"kern.cp_times", "10 0 10 0 80 0 0 0 0 100\n"}};
  env.set("FAKE_SYSCTL_VALUES", json::write(values));
  auto reader = sysinfo::sysctl_reader(testing::fake("sysctl"));
  EXPECT_EQ(json::write(metrics::detect_machine(*reader, "/nonexistent/sysctl")),
            R"({"chip":"Apple M2 Max","memory_gb":32})");

  MetricsReader metrics(sysinfo::sysctl_reader(testing::fake("sysctl")));
  // Core 0: 50 of 100 new ticks busy; core 1: 100 of 100.
  values["kern.cp_times"] = "40 0 30 0 130 50 0 50 0 100\n";
  env.set("FAKE_SYSCTL_VALUES", json::write(values));
  EXPECT_EQ(json::write(metrics.sample()), R"({"cpu_pct":75.0,"mem_used_gb":30.0,"mem_total_gb":32.0})");

  // Without per-core counters the cores are still listed, with no usage.
  values.erase("kern.cp_times");
  env.set("FAKE_SYSCTL_VALUES", json::write(values));
  auto plain = sysinfo::sysctl_reader(testing::fake("sysctl"));
  plain->refresh_cpu();
  ASSERT_EQ(plain->cores().size(), 2u);
  EXPECT_EQ(plain->cores()[1].brand, "Apple M2 Max");
  EXPECT_EQ(plain->cores()[1].usage_pct, 0.0f);
}

}  // namespace
}  // namespace tq
