/*
 * Turns a model directory into the command line of its server, then supplies what is needed to
 * watch and identify that server. serving_command builds the argv, either from defaults or from
 * the directory's manifest, and quoted_argv renders it for the log. Once the server runs,
 * OutputTail keeps the end of its error output, wait_ready polls its port, and
 * port_served_by_group ties the listening socket to a process group through /proc. For servers
 * recorded earlier, ProcTable proves that a pid is still the recorded process before handing out a
 * handle that can signal it, and wait_for_process_exit polls such handles.
 */
#include "models/residency_process.h"

#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <sstream>
#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "core/http/http_client.h"
#include "core/process/process_proof.h"
#include "core/safe_open.h"
#include "core/text.h"
#include "models/models.h"
#include "models/snapshot.h"
#include "models/transfer.h"
#include "platform/sysinfo.h"
#include "shell/bin.h"

namespace tq::residency {

namespace fs = std::filesystem;

namespace {

// Metadata beside a model and the small files of /proc; far below this limit.
std::optional<std::string> read_text(const fs::path& p) {
  auto text = files::read_regular(p, files::kMaxRecordBytes);
  if (!text) return std::nullopt;
  return std::move(*text);
}

// Iterating as unsigned char matters: with a signed char, UTF-8 bytes from 0x80 up would be
// negative and would pass the `< 0x20` test as control characters.
bool has_control(std::string_view value) {
  for (unsigned char c : value) {
    if (c < 0x20 || c == 0x7f) return true;
  }
  return false;
}

// The match is exact, so "python3 -m mlx_vlm.server" or one extra token makes the launcher an
// external program, which then has to pass the stricter checks in serving_command.
bool is_managed_launcher(const std::vector<std::string_view>& tokens) {
  return tokens.size() == 3 && tokens[0] == "python" && tokens[1] == "-m" && tokens[2] == "mlx_vlm.server";
}

// Whether `inner` lies at or below `outer`, both taken in canonical form where they exist.
bool inside(const fs::path& inner, const fs::path& outer) {
  std::error_code ec;
  // Canonical form resolves symlinks, so a link on the search path that points into the model
  // directory is still recognised as lying inside it. If resolving fails, the comparison falls
  // back to the path's text.
  fs::path a = fs::weakly_canonical(inner, ec);
  if (ec) a = inner.lexically_normal();
  fs::path b = fs::weakly_canonical(outer, ec);
  if (ec) b = outer.lexically_normal();
  auto ai = a.begin();
  // Compares whole path components, not characters: with outer /m/a, the inner path /m/a/bin/x
  // matches every component and is inside, while /m/ab differs at "ab" and is not.
  for (auto bi = b.begin(); bi != b.end(); ++bi, ++ai) {
    if (bi->empty()) continue;  // a trailing separator
    if (ai == a.end() || *ai != *bi) return false;
  }
  return true;
}

// Whether the manifest in `dir` is the one a snapshot download delivered: the download is still
// unfinished, the snapshot's checksum file lists it with its present content, or the finished
// download's metadata lists it and it has not been written since. A manifest the user wrote over
// a downloaded one differs in content and is newer than the metadata.
bool came_with_download(const fs::path& dir, const fs::path& manifest) {
  // Anything that cannot be read or parsed on the way counts as downloaded, so doubt leads
  // serving_command to refuse an external launcher rather than to run it.
  std::error_code ec;
  if (fs::exists(dir / models::kIncompleteMarker, ec)) return true;

  auto sums = bootstrap::parse_sha256sums(dir);
  if (!sums) return true;  // a checksum file that cannot be read vouches for nothing
  for (const auto& [name, hash] : *sums) {
    if (!bootstrap::is_serving_manifest(name)) continue;
    auto present = bootstrap::sha256_of_file(manifest);
    // A differing hash does not settle the matter: the loop goes on, and the metadata's age
    // comparison below can still decide.
    if (!present || *present == hash) return true;
  }

  const fs::path metadata_path = dir / bootstrap::kSnapshotMetadataFile;
  if (!fs::exists(metadata_path, ec)) return false;
  auto text = read_text(metadata_path);
  if (!text) return true;
  auto metadata = json::read<bootstrap::SnapshotMetadata>(*text);
  if (!metadata) return true;
  for (const auto& file : metadata->files) {
    if (!bootstrap::is_serving_manifest(file.name)) continue;
    const auto written = fs::last_write_time(manifest, ec);
    if (ec) return true;
    const auto recorded = fs::last_write_time(metadata_path, ec);
    // Equal times count as downloaded; only a manifest strictly newer than the metadata is taken
    // as written by the user.
    return ec || written <= recorded;
  }
  return false;
}

// The same loopback address that wait_ready probes and loopback_port_free tests; all three have to
// change together.
void add_address(process::Command& cmd, std::uint16_t port) {
  cmd.arg("--host").arg("127.0.0.1").arg("--port").arg(std::to_string(port));
}

}  // namespace

// Only a leading "~/" is expanded: with HOME=/home/u, "~/models" becomes /home/u/models, while
// "~", "~name/x" and any path when HOME is unset come back unchanged.
std::string expand_home(const std::string& path) {
  if (path.size() <= 1 || !path.starts_with("~/")) return path;
  const char* home = std::getenv("HOME");
  if (!home) return path;
  return text::from_utf8_lossy((fs::path(home) / path.substr(2)).string());
}

// Adds the default only when the manifest's flags do not set it, so a manifest keeps its own cache
// size and the option is not passed twice.
void append_mlx_cache_defaults(process::Command& command, const std::vector<std::string>& flags) {
  for (const auto& f : flags) {
    if (f == "--vision-cache-size") return;
  }
  command.arg("--vision-cache-size").arg("4");
}

// Builds the whole command just to read its managed flag, which is how the manifest's faults
// surface here as errors. Port 0 and thinking off are placeholders, since this command is never
// started.
Result<bool> needs_mlx_runtime(const std::string& model_path) {
  std::error_code ec;
  if (!fs::exists(fs::path(model_path) / models::kServingManifest, ec)) return true;
  const auto command = TQ_TRY(serving_command(model_path, 0, false));
  return command.managed;
}

// Validates before it builds: schema version, non-empty launcher, origin of the manifest, then
// control characters. Nothing is started here; the caller receives a command to run. A missing
// manifest is not an error, but one that exists and cannot be read or parsed is.
Result<ServingCommand> serving_command(const std::string& model_path, std::uint16_t port, bool thinking) {
  const fs::path manifest_path = fs::path(model_path) / models::kServingManifest;
  const std::string shown = text::from_utf8_lossy(manifest_path.string());
  std::error_code ec;
  if (!fs::exists(manifest_path, ec)) {
    ServingCommand out{process::Command(bin::mlx_server()), true};
    out.command.arg("--model").arg(model_path);
    add_address(out.command, port);
    if (thinking) out.command.arg("--enable-thinking");
    out.command.arg("--vision-cache-size").arg("4");
    return out;
  }

  auto text = files::read_regular(manifest_path, files::kMaxRecordBytes);
  if (!text) return fail(text.error().cause());
  auto manifest = TQ_TRY(json::read<ServingManifest>(*text));
  if (manifest.schema_version != kServingSchema) {
    return fail(fmt::format("unsupported serving manifest version {} at {}", manifest.schema_version, shown));
  }
  const auto tokens = text::split_whitespace(manifest.server.launcher);
  if (tokens.empty()) return fail(fmt::format("serving manifest has an empty launcher at {}", shown));
  // The origin check may hash the manifest, so it runs only for launchers other than the managed
  // one, which are allowed wherever the manifest came from.
  if (!is_managed_launcher(tokens) && came_with_download(model_path, manifest_path)) {
    return fail(fmt::format(
        "serving manifest {} came with a download and names a program other than the managed launcher; write "
        "your own manifest to serve this model with another program",
        shown));
  }

  // Absent required_flags are treated as an empty list, so the loops below need no special case.
  const std::vector<std::string> flags = manifest.server.required_flags.value_or(std::vector<std::string>{});
  for (std::string_view value : tokens) {
    if (has_control(value)) return fail(fmt::format("serving manifest argument {} holds control characters at {}", text::debug_quote(value), shown));
  }
  for (std::string_view value : flags) {
    if (has_control(value)) return fail(fmt::format("serving manifest argument {} holds control characters at {}", text::debug_quote(value), shown));
  }
  if (has_control(manifest.server.model_arg)) {
    return fail(fmt::format("serving manifest argument {} holds control characters at {}",
                            text::debug_quote(manifest.server.model_arg), shown));
  }

  ServingCommand out;
  out.managed = is_managed_launcher(tokens);
  if (out.managed) {
    // The manifest's "python -m mlx_vlm.server" only selects the managed launcher; those tokens
    // are not executed, and bin::mlx_server() supplies the program instead.
    out.command = process::Command(bin::mlx_server());
  } else {
    // The program comes from the search path, never from the downloaded directory itself.
    const std::string name(tokens[0]);
    const std::string program = bin::resolve(name);
    // A name holding a slash is refused even if it resolves, because it would be a path and not a
    // search-path lookup. The resolved program is then checked too, as the search path itself
    // could lead into the model directory.
    if (name.find('/') != std::string::npos || inside(program, model_path)) {
      return fail(fmt::format(
          "serving manifest launcher {} must name a program on the search path outside the model "
          "directory at {}",
          name, shown));
    }
    out.command = process::Command(program);
    for (std::size_t i = 1; i < tokens.size(); ++i) out.command.arg(std::string(tokens[i]));
  }
  // The model path follows model_arg as a separate argument, never joined with "=", so spaces in
  // the path need no quoting.
  out.command.arg(manifest.server.model_arg).arg(model_path);
  add_address(out.command, port);
  for (const auto& f : flags) out.command.arg(f);
  if (out.managed) append_mlx_cache_defaults(out.command, flags);
  if (thinking) out.command.arg("--enable-thinking");
  // Only the working directory gets "~/" expansion; launcher tokens and flags are passed on as
  // written.
  if (manifest.server.cwd) out.command.cwd = fs::path(expand_home(*manifest.server.cwd));
  return out;
}

// Follows POSIX shell quoting: a value made only of the listed characters stays bare, an empty one
// becomes '', and it's becomes 'it'\''s', which closes the quote, adds an escaped quote and opens
// it again.
std::string quoted_argv(const process::Command& command) {
  auto quote = [](const std::string& v) {
    const bool plain = !v.empty() && v.find_first_not_of(
                                         "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz"
                                         "0123456789-_./:=+,@%") == std::string::npos;
    if (plain) return v;
    std::string out = "'";
    for (char c : v) {
      if (c == '\'') {
        out += "'\\''";
      } else {
        out += c;
      }
    }
    return out + "'";
  };
  std::string line = quote(command.program);
  for (const auto& a : command.args) {
    line += ' ';
    line += quote(a);
  }
  return text::from_utf8_lossy(line);
}

// The detached thread owns a reference to both the tail and the stream, so draining goes on after
// the caller drops its pointer and ends only at end of stream or on a read error.
std::shared_ptr<OutputTail> OutputTail::start(process::Fd fd, std::size_t limit) {
  auto tail = std::make_shared<OutputTail>(limit);
  if (!fd) {
    // Without a stream there is nothing to wait for; closing at once lets wait_closed return true
    // immediately instead of using up its limit.
    tail->close();
    return tail;
  }
  // Shared with the drain, so the stream stays open here should its thread not start.
  auto stream = std::make_shared<process::Fd>(std::move(fd));
  try {
    std::thread([tail, stream] {
      char buffer[4096];
      for (;;) {
        const ssize_t n = ::read(stream->get(), buffer, sizeof buffer);
        // A read interrupted by a signal is retried; treating it as the end would stop the drain
        // while the server is still writing.
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        tail->append(std::string_view(buffer, static_cast<std::size_t>(n)));
      }
      tail->close();
    }).detach();
  } catch (const std::system_error&) {
    // Holding the stream keeps the server's writes from failing; it is simply not read.
    std::lock_guard lock(tail->mutex_);
    // closed_ stays false on this path, so wait_closed runs to its limit and returns false.
    tail->held_ = std::move(stream);
  }
  return tail;
}

void OutputTail::append(std::string_view bytes) {
  std::lock_guard lock(mutex_);
  data_.append(bytes);
  // With the default limit of 8192, holding 8000 bytes and adding 500 gives 8500, so the oldest
  // 308 are dropped. The cut may fall inside a line or a UTF-8 character, which cut_ records for
  // last_lines.
  if (data_.size() > limit_) {
    data_.erase(0, data_.size() - limit_);
    cut_ = true;
  }
}

void OutputTail::close() {
  {
    // The flag is set under the mutex so that a waiter cannot test it, find it false and then miss
    // the notification before it goes to sleep.
    std::lock_guard lock(mutex_);
    closed_ = true;
  }
  closed_cv_.notify_all();
}

bool OutputTail::wait_closed(std::chrono::milliseconds limit) const {
  std::unique_lock lock(mutex_);
  return closed_cv_.wait_for(lock, limit, [&] { return closed_; });
}

// Cleans the kept bytes in one pass: drop a partial first line, repair the UTF-8, strip control
// sequences, then keep the last lines and shorten the long ones.
std::string OutputTail::last_lines(std::size_t lines) const {
  std::string data;
  bool cut = false;
  {
    // Copies under the lock and formats outside it, so the drain thread is not held up while the
    // text is processed.
    std::lock_guard lock(mutex_);
    data = data_;
    cut = cut_;
  }
  if (cut) {
    const auto nl = data.find('\n');
    // After a cut, everything up to the first newline goes, so "tial\nfull" gives "full". If no
    // newline is left, the whole remainder is one fragment and the result is empty.
    data.erase(0, nl == std::string::npos ? data.size() : nl + 1);
  }
  const std::string text = text::from_utf8_lossy(data);
  std::vector<std::string> kept;
  std::string line;
  auto finish = [&] {
    // Trailing blanks and empty lines say nothing.
    while (!line.empty() && (line.back() == ' ' || line.back() == '\t')) line.pop_back();
    if (!line.empty()) kept.push_back(std::move(line));
    line.clear();
  };
  for (std::size_t i = 0; i < text.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if (c == '\n') {
      finish();
    } else if (c == 0x1b) {
      // A terminal control sequence: ESC [ parameters final-letter, or ESC and one character.
      if (i + 1 < text.size() && text[i + 1] == '[') {
        // Steps past "[" first, because it lies within the final-letter range itself and would end
        // the scan at once. For ESC[31m the scan then stops on "m", and the outer loop's ++i skips
        // it.
        i += 2;
        while (i < text.size() && !(text[i] >= 0x40 && text[i] <= 0x7e)) ++i;
      } else {
        ++i;
      }
    } else if (c == '\r') {
      // Windows line endings keep their text: for "10%\r\n" the newline finishes the line, whereas
      // "10%\r20%\n" reaches the clear below and yields only "20%".
      if (i + 1 < text.size() && text[i + 1] == '\n') continue;
      line.clear();  // a progress line redrawn in place: only its last drawing counts
    } else if (c == '\t') {
      line += ' ';
    } else if (c >= 0x20 && c != 0x7f) {
      // Bytes from 0x80 up pass through, which keeps multi-byte UTF-8 characters whole.
      line += static_cast<char>(c);
    }
  }
  finish();
  if (kept.size() > lines) kept.erase(kept.begin(), kept.end() - static_cast<std::ptrdiff_t>(lines));
  std::string out;
  for (auto& l : kept) {
    if (l.size() > kLineChars) {
      // Cut on a character boundary.
      std::size_t end = kLineChars;
      while (end > 0 && (static_cast<unsigned char>(l[end]) & 0xC0) == 0x80) --end;
      // The limit counts bytes: if byte 300 lies inside a character that starts at 299, only the
      // first 299 bytes are kept. The ellipsis comes on top of the limit.
      l = l.substr(0, end) + "\u2026";
    }
    if (!out.empty()) out += '\n';
    out += l;
  }
  return out;
}

// `ready` means only that something on the port answered with success. This function does not
// check who answered; exited, abandoned and foreign can come only from `check`. Blocks the calling
// thread throughout.
ReadyOutcome wait_ready(std::uint16_t port, const ReadyOptions& options,
                        const std::function<std::optional<ReadyOutcome>()>& check) {
  const std::string url = fmt::format("http://127.0.0.1:{}/v1/models", port);
  http_client::Settings settings;
  // Each probe is bounded by probe_timeout and not by the time left, so a probe begun just before
  // the deadline can overrun it by about that much and still return ready.
  settings.connect_timeout = options.probe_timeout;
  settings.total_timeout = options.probe_timeout;
  http_client::Client client(settings);
  const auto deadline = std::chrono::steady_clock::now() + options.deadline;
  while (std::chrono::steady_clock::now() < deadline) {
    if (check) {
      if (auto early = check()) return *early;
    }
    auto response = client.send(http_client::Request::get(url));
    if (response && response->ok()) return ReadyOutcome::ready;
    auto left = deadline - std::chrono::steady_clock::now();
    if (left <= std::chrono::steady_clock::duration::zero()) break;
    // The pause is capped by the time left: with 200 ms to go, it sleeps 200 ms and not the usual
    // 500.
    std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(options.interval, left));
  }
  if (check) {
    // One last check after the deadline, so that a server which exited during the final pause is
    // reported as such and not as a timeout.
    if (auto early = check()) return *early;
  }
  return ReadyOutcome::timed_out;
}

// False also when no socket can be created, so a failure reads as "not free". The test socket is
// closed before returning, so the port is not reserved and another process can take it before the
// server binds.
bool loopback_port_free(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  const int on = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(port);
  const bool bound = ::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return bound;
}

namespace {

// Inodes of the sockets that listen on the port for connections to 127.0.0.1: bound to it, to
// every address, or to the mapped form of it.
std::vector<std::string> loopback_listeners(std::uint16_t port, const fs::path& proc_root) {
  static constexpr std::string_view kListen = "0A";
  static constexpr std::string_view kAccepting[] = {
      "0100007F", "00000000", "00000000000000000000000000000000", "0000000000000000FFFF00000100007F"};
  std::vector<std::string> out;
  for (const char* table : {"net/tcp", "net/tcp6"}) {
    auto text = read_text(proc_root / table);
    // Either table may be absent, for example on a system without IPv6; the other one still
    // counts.
    if (!text) continue;
    std::istringstream lines(*text);
    std::string line;
    std::getline(lines, line);  // the heading
    while (std::getline(lines, line)) {
      std::istringstream fields(line);
      std::vector<std::string> f;
      for (std::string w; fields >> w;) f.push_back(w);
      // sl local rem st tx:rx tr:tm retrnsmt uid timeout inode ...
      if (f.size() < 10 || f[3] != kListen) continue;
      const auto colon = f[1].find(':');
      if (colon == std::string::npos) continue;
      // The local address field is "address:port" in hexadecimal, so port 8080 appears as 1F90,
      // hence base 16.
      if (std::strtoul(f[1].c_str() + colon + 1, nullptr, 16) != port) continue;
      const std::string address = f[1].substr(0, colon);
      if (std::find(std::begin(kAccepting), std::end(kAccepting), address) == std::end(kAccepting)) continue;
      // Written in the form in which /proc/<pid>/fd links name a socket, so port_served_by_group
      // can compare link targets as plain strings.
      out.push_back("socket:[" + f[9] + "]");
    }
  }
  return out;
}

}  // namespace

// Joins two views of /proc: the sockets listening on the port, and the open files of each process
// in the group. Checking the whole group finds a listener held by a child of the launched process.
// Processes whose files cannot be read count as not holding it.
bool port_served_by_group(std::uint16_t port, pid_t group, const fs::path& proc_root) {
  const auto sockets = loopback_listeners(port, proc_root);
  if (sockets.empty() || group <= 0) return false;
  std::error_code ec;
  for (fs::directory_iterator it(proc_root, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    auto stat = read_text(it->path() / "stat");
    if (!stat) continue;
    // The command name may itself contain ")", so parsing starts after the last one: "42 (a) b) S
    // 1 40" leaves "S 1 40", whose third field is the process group, 40.
    const auto close = stat->rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream fields(stat->substr(close + 1));
    std::string state, ppid, pgrp;
    fields >> state >> ppid >> pgrp;
    if (std::strtol(pgrp.c_str(), nullptr, 10) != group) continue;
    // Kept apart from ec, so that an unreadable fd directory skips one process and does not end
    // the scan of all the others.
    std::error_code fd_ec;
    for (fs::directory_iterator fd(it->path() / "fd", fd_ec), fd_end; !fd_ec && fd != fd_end; fd.increment(fd_ec)) {
      std::error_code link_ec;
      const auto target = fs::read_symlink(fd->path(), link_ec).string();
      if (!link_ec && std::find(sockets.begin(), sockets.end(), target) != sockets.end()) return true;
    }
  }
  return false;
}

namespace {

// list() and find() read below root_, whereas hold() passes only the pid to process::Held and does
// not use root_.
class ProcTable final : public ProcessTable {
 public:
  explicit ProcTable(fs::path root) : root_(std::move(root)) {}

  std::vector<ProcessInfo> list() override {
    std::vector<ProcessInfo> out;
    std::error_code ec;
    for (fs::directory_iterator it(root_, ec), end; !ec && it != end; it.increment(ec)) {
      const std::string name = it->path().filename().string();
      if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
      // A process can end between the directory listing and this read; it then yields nothing and
      // is left out.
      if (auto info = read(it->path(), name)) out.push_back(std::move(*info));
    }
    return out;
  }

  // Reads the one directory directly, sparing the full scan that the base class would make.
  std::optional<ProcessInfo> find(pid_t pid) override {
    const std::string name = std::to_string(pid);
    return read(root_ / name, name);
  }

 private:
  static std::optional<ProcessInfo> read(const fs::path& dir, const std::string& name) {
    auto stat = read_text(dir / "stat");
    if (!stat) return std::nullopt;
    // "pid (comm) S ppid ..."; comm may hold spaces and parentheses, so read after the last ")".
    const auto close = stat->rfind(')');
    if (close == std::string::npos) return std::nullopt;
    std::istringstream fields(stat->substr(close + 1));
    std::vector<std::string> f;
    for (std::string s; fields >> s;) f.push_back(s);
    // f[0] is field 3 (state), f[1] field 4 (ppid), f[19] field 22 (starttime).
    if (f.size() < 20 || f[0] == "Z" || f[0] == "X") return std::nullopt;
    ProcessInfo info;
    info.pid = static_cast<pid_t>(std::strtol(name.c_str(), nullptr, 10));
    info.ppid = static_cast<pid_t>(std::strtol(f[1].c_str(), nullptr, 10));
    info.start_time = std::strtoull(f[19].c_str(), nullptr, 10);
    // A command line that cannot be read leaves cmdline empty, but the process is still listed
    // with its pid and start time.
    if (auto cmdline = read_text(dir / "cmdline")) {
      std::string_view rest(*cmdline);
      // Arguments are separated by NUL bytes: "python\0-m\0" gives two entries, and the final NUL
      // leaves `rest` empty, which ends the loop without adding a third.
      while (!rest.empty()) {
        const auto nul = rest.find('\0');
        info.cmdline.push_back(text::from_utf8_lossy(rest.substr(0, nul)));
        if (nul == std::string_view::npos) break;
        rest.remove_prefix(nul + 1);
      }
    }
    return info;
  }

 public:
  Result<std::unique_ptr<HeldProcess>> hold(const ServerRecord& record) override {
    // Pid 1 is the init process, and kill() gives zero and negative values group or broadcast
    // meaning, so none can name a server. The argv test also protects `argv.begin() + 1` below,
    // which needs at least one element.
    if (record.pid <= 1 || record.argv.empty()) return fail("its record names no server");
    // The process is opened first and proved afterwards, so the proof concerns the very handle
    // that will later be signalled.
    auto held = process::Held::open(static_cast<pid_t>(record.pid));
    if (!held) return fail("it has ended");
    // disproof returns the reason for a mismatch, and an empty string when it finds none; that
    // reason becomes the error.
    if (std::string why = held->disproof(record.start_time, record.mark.value_or("")); !why.empty()) return fail(why);
    // The recorded arguments end the command line (an interpreter may stand before them).
    const std::vector<std::string> tail(record.argv.begin() + 1, record.argv.end());
    // The program name, argv[0], is left out of the comparison: for a record of {prog, --port,
    // 8080} the live command line must end with "--port 8080".
    if (!held->argv_ends_with(tail)) return fail("its command line is not the recorded one");
    return std::unique_ptr<HeldProcess>(std::make_unique<Held>(std::move(*held)));
  }

 private:
  class Held final : public HeldProcess {
   public:
    explicit Held(process::Held held) : held_(std::move(held)) {}
    pid_t pid() const override { return held_.pid(); }
    void signal(int sig) override { held_.signal_group(sig); }
    // A wait of zero milliseconds only polls, so this does not block.
    bool alive() override { return !held_.wait_exit(std::chrono::milliseconds(0)); }

   private:
    process::Held held_;
  };

  fs::path root_;
};

}  // namespace

std::shared_ptr<ProcessTable> system_process_table(fs::path proc_root) {
  return std::make_shared<ProcTable>(std::move(proc_root));
}

// Fallback for tables that provide only list(); an implementation with a direct lookup should
// override it, as ProcTable does.
std::optional<ProcessInfo> ProcessTable::find(pid_t pid) {
  for (auto& p : list()) {
    if (p.pid == pid) return std::move(p);
  }
  return std::nullopt;
}

std::optional<std::uint64_t> start_time_of(ProcessTable& table, pid_t pid) {
  if (auto p = table.find(pid)) return p->start_time;
  return std::nullopt;
}

// Waits at most about 2 seconds (20 × 100 ms) and sends no signals itself. The pointers are
// borrowed, so the caller must keep the handles alive and decide what to do with those returned.
// Each round sleeps before it looks, so even a process that has already ended costs one sleep; an
// empty list returns at once.
std::vector<HeldProcess*> wait_for_process_exit(std::vector<HeldProcess*> held,
                                                const std::function<void(std::chrono::milliseconds)>& sleep) {
  for (int round = 0; round < 20 && !held.empty(); ++round) {
    sleep(std::chrono::milliseconds(100));
    std::erase_if(held, [](HeldProcess* p) { return !p->alive(); });
  }
  return held;
}

float available_memory_gb() {
  auto reader = sysinfo::proc_reader();
  reader->refresh_memory();
  const std::uint64_t total = reader->total_memory();
  const std::uint64_t used = reader->used_memory();
  // The values are unsigned, so used above total would wrap to a huge number; it gives 0 instead.
  // With 16 GiB total and 10 GiB used the function returns 6.0.
  const std::uint64_t available = total > used ? total - used : 0;
  return static_cast<float>(static_cast<double>(available) / static_cast<double>(1ull << 30));
}

}  // namespace tq::residency
