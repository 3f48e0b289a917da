// Downloads and verifies one large snapshot file from a loopback file host through the download
// registry (session, transfer hashed as it streams, fsync, checksum pass), against `curl`
// writing the same file followed by `sha256sum` reading it back.
//
//   build/debug/bench/bench_download_bench [size_mib=1024] [runs=3]
//
// Needs node, curl and sha256sum on PATH. Target: ours within 1.2x of curl + sha256sum.
#include <stdlib.h>
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "core/crypto.h"
#include "core/json/json.h"
#include "core/process/process.h"
#include "core/text.h"
#include "models/downloads.h"
#include "models/models.h"
#include "models/snapshot_download.h"

namespace fs = std::filesystem;
using namespace tq;
using Clock = std::chrono::steady_clock;

namespace {

double seconds_since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

// std::exit runs no destructors for main's locals, so a failed run leaves its work directory on
// disk. The file host still ends, because the exit of this process closes the pipe to its stdin.
[[noreturn]] void die(const std::string& why) {
  std::fprintf(stderr, "download bench: %s\n", why.c_str());
  std::exit(1);
}

// Writes `mib` MiB of varied bytes and answers their SHA-256.
std::string make_source(const fs::path& path, std::size_t mib) {
  // One random MiB is drawn once and reused for the whole file, so preparing a large source costs
  // hashing and writing rather than random generation.
  auto block = crypto::random_bytes(std::size_t{1} << 20);
  if (!block) die(block.error());
  crypto::Sha256 hash;
  std::ofstream out(path, std::ios::binary);
  // Pass i flips bits of one byte, at offset i modulo the block size, using the low eight bits of
  // i. Pass 300, for example, XORs the byte at offset 300 with 44. The changes pile up in the same
  // buffer, and the hash and the file take it in the same state, so the digest matches the file.
  for (std::size_t i = 0; i < mib; ++i) {
    (*block)[i % block->size()] ^= static_cast<char>(i);
    hash.update(*block);
    out.write(block->data(), static_cast<std::streamsize>(block->size()));
  }
  // A stream that failed to open or to write stays in its failed state, so one test after the loop
  // is enough. The stream is closed on return, before the host is asked to serve the file.
  if (!out) die("writing the source file failed");
  return hash.finish_hex();
}

// Processor time (user and system) this process has used so far.
double cpu_seconds() {
  // RUSAGE_SELF covers all threads of this process but not its children, so node, curl and
  // sha256sum do not count in the figure.
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  // Joins whole seconds and microseconds: 2 s and 500000 us give 2.5.
  const auto s = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
  return s(u.ru_utime) + s(u.ru_stime);
}

// Takes a copy, so sorting leaves the caller's run order alone. The vector must hold at least one
// value. For an even count this is the upper of the two middle values: with four runs, index 2,
// the third smallest.
double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  const std::size_t mib = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 1024;
  const int runs = argc > 2 ? std::atoi(argv[2]) : 3;
  process::ignore_sigpipe();

  // mkdtemp replaces the X characters in place, so the template has to be a writable string, and
  // the path is taken from it only after the call.
  std::string tmpl = (fs::temp_directory_path() / "tq-download-bench-XXXXXX").string();
  if (!::mkdtemp(tmpl.data())) die("mkdtemp failed");
  const fs::path work = tmpl;
  const fs::path source = work / "source.bin";
  std::printf("preparing %zu MiB in %s\n", mib, work.c_str());
  const std::string sha = make_source(source, mib);

  // The id "big" and the file name come back in the download job and in the curl URL below, so
  // they have to change together. The one digest serves both sides: in the manifest here and in
  // the check of sha256sum's output.
  json::Value script{{"models", json::Value::array({{{"id", "big"},
                                                     {"files", json::Value::array({{{"name", "model.safetensors"},
                                                                                    {"path", source.string()},
                                                                                    {"manifest", {{"sha256", sha}}}}})}}})}};
  process::Command host("node");
  host.arg(std::string(TQ_SOURCE_DIR) + "/tests/fakes/file_host.mjs").arg("--models-json").arg(json::write(script));
  host.stdin_mode = process::Stdio::pipe();
  host.stdout_mode = process::Stdio::pipe();
  host.stderr_mode = process::Stdio::inherit();
  auto child = process::Child::spawn(host);
  if (!child) die(child.error());
  process::Fd host_stdin = child->take_stdin();  // the host ends when this closes
  process::LineReader lines(child->take_stdout());
  // The host's first line carries its port as JSON and also tells that it is up, so nothing is
  // requested before it arrives. A timeout, a read error and an end of output all stop the bench
  // here.
  auto first = lines.next({}, std::chrono::seconds(30));
  if (!first || !*first) die("the file host did not start");
  const int port = json::parse(**first).value_or(json::Value::object()).value("port", 0);
  const std::string base = fmt::format("http://127.0.0.1:{}", port);

  ::setenv("TARNQUIVER_MODEL_HOME", (work / "models").c_str(), 1);
  ::setenv("TARNQUIVER_CATALOG_URL", (base + "/catalog").c_str(), 1);
  // The catalog is fetched once, after the variables naming its address and the model folder are
  // set and outside the timed runs, so its cost falls on neither side.
  if (auto n = models::refresh_catalog(); !n) die(n.error());

  std::vector<double> ours, theirs;
  for (int run = 0; run < runs; ++run) {
    // Removing the model folder and making a new registry keeps a finished download of the
    // previous run from shortening this one.
    fs::remove_all(work / "models");
    auto downloads = std::make_shared<agent_ops::Downloads>();
    auto start = Clock::now();
    const double cpu_before = cpu_seconds();
    // The transfer goes on behind the returned id while this thread polls. The job's result is
    // seen only through the progress record, whose status must end as "done".
    auto id = downloads->start("big", [](const bootstrap::ProgressChannel& channel, const tasks::CancelToken& cancel) {
      return bootstrap::download_model(nullptr, "big", channel, cancel);
    });
    if (!id) die(id.error());
    // Ends when the status leaves "running" or the id is no longer known. The 2 ms sleep bounds
    // how finely the end is seen, which is small against a transfer of a GiB.
    std::optional<agent_ops::DownloadProgress> p;
    while ((p = downloads->get(*id)) && p->status == "running") std::this_thread::sleep_for(std::chrono::milliseconds(2));
    ours.push_back(seconds_since(start));
    const double cpu = cpu_seconds() - cpu_before;
    if (!p || p->status != "done") die("download ended " + (p ? p->status + ": " + p->error.value_or("") : "unknown"));

    const fs::path copy = work / "curl.bin";
    // The old copy is removed before the clock restarts, so curl creates a new file and the
    // deletion is not charged to it.
    fs::remove(copy);
    process::RunOptions opts;
    opts.timeout = std::chrono::minutes(10);
    start = Clock::now();
    auto fetched = process::run({"curl", "-sS", "-o", copy.string(), base + "/files/big/model.safetensors"}, opts);
    auto summed = process::run({"sha256sum", copy.string()}, opts);
    theirs.push_back(seconds_since(start));
    if (!fetched || !fetched->status.success()) die("curl failed");
    // sha256sum prints the hex digest before the file name, so comparing the start of its output
    // is enough. It also shows that curl fetched the whole file.
    if (!summed || !text::from_utf8_lossy(summed->out).starts_with(sha)) die("sha256sum disagrees");
    std::printf("run %d: ours %.3f s (%.3f s of processor time), curl + sha256sum %.3f s\n", run + 1, ours.back(),
                cpu, theirs.back());
  }

  // What one progress record costs: written, read back and folded, as the registry does per chunk.
  {
    // The job blocks until release is set, so its record stays open while this thread feeds it
    // progress. The future is shared because the job's lambda holds a copy of it, and a plain
    // std::future cannot be copied.
    auto downloads = std::make_shared<agent_ops::Downloads>();
    std::promise<void> release;
    auto released = release.get_future().share();
    auto id = downloads->start("fold", [released](const bootstrap::ProgressChannel&, const tasks::CancelToken&) {
      released.wait();
      return Status();
    });
    constexpr int kRecords = 100000;
    const auto start = Clock::now();
    for (int i = 0; i < kRecords; ++i) {
      const std::string text = bootstrap::write_event(bootstrap::event::File{"model.safetensors", 16384ull * i, 1ull << 30});
      downloads->apply(*id, *json::parse(text));
    }
    // Seconds to microseconds, then divided by the records: 0.5 s for 100000 records prints 5.00
    // us.
    std::printf("one progress record: %.2f us\n", seconds_since(start) * 1e6 / kRecords);
    release.set_value();
  }

  const double a = median(ours), b = median(theirs);
  std::printf("median: ours %.3f s (%.0f MiB/s), curl + sha256sum %.3f s (%.0f MiB/s), ratio %.2f (target <= 1.20)\n", a,
              static_cast<double>(mib) / a, b, static_cast<double>(mib) / b, a / b);
  // Closing stdin lets the host end by itself, and terminate follows in case it has not. The work
  // directory goes last because the host serves the source file from it.
  host_stdin.reset();
  child->terminate();
  fs::remove_all(work);
  return 0;
}
