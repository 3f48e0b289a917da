// Running one approved oracle task: the agent's lines streamed with secrets masked, the time
// limit, the final answer, the report beside the task and the task's final status.
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <deque>
#include <fstream>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>
#include <variant>

#include <fmt/format.h>

#include "core/process/process_proof.h"
#include "core/redact.h"
#include "core/safe_open.h"
#include "core/text.h"
#include "evals/oracle_dispatch.h"
#include "models/creds.h"
#include "server/agent_tokens.h"
#include "server/server.h"
#include "store/db.h"

namespace tq::oracle_dispatch {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

// What is kept of the agent's output to find its answer in: the last lines within this many
// bytes, the newest line always whole (up to kMaxLine).
constexpr std::size_t kCollectCap = 131072;
constexpr std::size_t kStderrTail = 8192;
// One line of the agent's output is kept whole up to this (an answer printed as one long JSON
// line included); the rest of a longer one is left out, unread.
constexpr std::size_t kMaxLine = std::size_t{16} << 20;
// A line event shows this much of a line; the line itself is kept whole for the answer. The page
// keeps about a mebibyte of output, so a longer line shown would push out everything before it.
constexpr std::size_t kShownLine = std::size_t{64} << 10;
// Lines waiting together are sent as one record of up to this much shown text, each line also
// counted for its place in the record and in the page's list, so empty lines are counted too.
constexpr std::size_t kRecordBytes = std::size_t{1} << 20;
constexpr std::size_t kRecordLineCost = 32;
// Lines read and not yet taken by the runner, counted by what each holds in memory as the agent
// wrote it (lines are decoded only when taken): beyond this the reader waits for the runner.
constexpr std::size_t kMaxQueued = std::size_t{8} << 20;
constexpr std::size_t kAnswerChars = 32768;
constexpr std::uint64_t kDefaultRuntime = 300;
// How long to keep reading pipes after the agent ended (a grandchild may still hold them).
constexpr auto kReaderLinger = std::chrono::seconds(2);

std::string path_text(const fs::path& p) { return text::from_utf8_lossy(p.native()); }

json::Value status_event(std::string_view status) { return {{"type", "status"}, {"status", status}}; }
// Lines taken together while the window was slow go out as one record: `line` holds the newest,
// `earlier` the ones before it in order, so a flood costs the page a record per batch and every
// line still reaches it.
json::Value line_event(std::vector<std::string> lines) {
  json::Value event{{"type", "line"}, {"line", std::move(lines.back())}};
  lines.pop_back();
  if (!lines.empty()) {
    json::Value earlier = json::Value::array();
    for (auto& line : lines) earlier.push_back(std::move(line));
    event["earlier"] = std::move(earlier);
  }
  return event;
}

void deliver(const EventSink& sink, const json::Value& event) {
  if (!sink) return;
  try {
    sink(event);
  } catch (...) {
    // A failed delivery is not the run's failure.
  }
}

// One run per task file in this process: a second one would pass the approval test before the
// first has written "running".
class TaskClaims {
 public:
  bool claim(const std::string& key) {
    std::lock_guard lock(mutex_);
    return paths_.insert(key).second;
  }
  void release(const std::string& key) {
    std::lock_guard lock(mutex_);
    paths_.erase(key);
  }

 private:
  std::mutex mutex_;  // guards paths_
  std::set<std::string> paths_;
};

TaskClaims& claims() {
  static TaskClaims c;
  return c;
}

// Reads a pipe until its end, an error or `stop`; waits in short polls so a stop is seen soon.
// Returns false when stopped.
template <class OnBytes>
bool pump(int fd, const std::atomic<bool>& stop, OnBytes&& on_bytes) {
  char buf[4096];
  while (!stop.load()) {
    pollfd p{fd, POLLIN, 0};
    const int ready = ::poll(&p, 1, 100);
    if (ready < 0) {
      if (errno == EINTR) continue;
      return true;
    }
    if (ready == 0) continue;
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      return true;
    }
    if (n == 0) return true;
    on_bytes(std::string_view(buf, static_cast<std::size_t>(n)));
  }
  return false;
}

// The longest prefix of `text` of at most `bytes` bytes that ends on a character boundary.
std::size_t utf8_floor(std::string_view text, std::size_t bytes) {
  if (bytes >= text.size()) return text.size();
  while (bytes > 0 && (static_cast<unsigned char>(text[bytes]) & 0xC0) == 0x80) --bytes;
  return bytes;
}

void keep_tail(std::string& kept, std::string_view bytes) {
  kept.append(bytes);
  if (kept.size() > kStderrTail) kept.erase(0, kept.size() - kStderrTail);
}

// The agent's output as its answer is looked for in it. The answer is the last thing an agent
// writes, after any amount of progress, so the tail is kept rather than the head: the last lines
// within kCollectCap bytes, and the newest line whole however long it is (it is bounded by
// kMaxLine already). The text is allowed twice the cap before it is cut back, so each byte is
// moved a bounded number of times however many lines come.
class OutputTail {
 public:
  void add(std::string_view line) {
    if (line.size() >= kCollectCap) {
      text_.assign(line);
      text_ += '\n';
      return;
    }
    if (text_.size() >= kCollectCap && text_.size() - kCollectCap >= kCollectCap) cut();
    text_.append(line);
    text_ += '\n';
  }
  // The kept lines, cut back to the cap.
  std::string_view text() {
    cut();
    return text_;
  }

 private:
  // Keeps the last whole lines within the cap; a last line longer than the cap stays alone.
  void cut() {
    if (text_.size() <= kCollectCap) return;
    std::size_t from = text_.size() - kCollectCap;
    if (text_[from - 1] != '\n') {
      const std::size_t nl = text_.find('\n', from);
      from = nl + 1;  // the text ends in a line feed, so there is one
    }
    if (from >= text_.size()) from = text_.rfind('\n', text_.size() - 2) + 1;
    text_.erase(0, from);
  }

  std::string text_;
};

struct Line {
  std::string raw;        // the bytes as the agent wrote them
  bool cut = false;       // longer than kMaxLine: `raw` is its start
  std::size_t held = 0;   // what it holds in the queue, counted when it is queued
};

// What a line holds in memory while it waits: its record in the queue, and its text's own
// allocation (with the allocator's header) when the text is too long to live in the record. An
// empty line costs its record, so a flood of them fills the queue like long lines do.
std::size_t held_bytes(const std::string& raw) {
  constexpr std::size_t kAllocatorHeader = 16;
  static const std::size_t kInline = std::string().capacity();
  const std::size_t record = sizeof(Line) + sizeof(void*);  // the queue's own pointer per block share
  return raw.capacity() > kInline ? record + raw.capacity() + 1 + kAllocatorHeader : record;
}

// What the readers share with the runner. Each reader owns its pipe and closes it when it stops.
struct Readers {
  explicit Readers(redact::Masker m) : masker(std::move(m)) {}
  const redact::Masker masker;
  std::mutex mutex;  // guards lines, queued, taking, out_done, err_tail, err_done
  std::condition_variable changed;
  std::deque<Line> lines;
  std::size_t queued = 0;  // what `lines` hold (`Line::held`), added and taken away in that one unit
  bool taking = true;      // false once the runner takes no more lines: later ones are dropped
  bool out_done = false;
  std::string err_tail;
  bool err_done = false;
  std::atomic<bool> stop{false};
};

void read_stdout(std::shared_ptr<Readers> r, process::Fd fd) {
  std::string partial;
  bool dropping = false;  // the rest of a line longer than kMaxLine
  const auto push = [&](std::string line, bool cut) {
    if (!cut && !line.empty() && line.back() == '\r') line.pop_back();
    const std::size_t held = held_bytes(line);
    std::unique_lock lock(r->mutex);
    // A runner that falls behind holds the reader here, not the whole output in memory.
    r->changed.wait(lock, [&] { return r->queued < kMaxQueued || r->stop.load() || !r->taking; });
    if (!r->taking) return;
    r->queued += held;
    r->lines.push_back(Line{std::move(line), cut, held});
    r->changed.notify_all();
  };
  const bool ended = pump(fd.get(), r->stop, [&](std::string_view bytes) {
    // Only the new bytes are searched for a line end.
    while (!bytes.empty()) {
      const std::size_t nl = bytes.find('\n');
      const std::string_view piece = bytes.substr(0, nl);
      if (!dropping) {
        if (piece.size() > kMaxLine - partial.size()) {
          partial.append(piece.substr(0, kMaxLine - partial.size()));
          push(std::exchange(partial, {}), true);
          dropping = true;
        } else {
          partial.append(piece);
        }
      }
      if (nl == std::string_view::npos) break;
      if (!dropping) push(std::exchange(partial, {}), false);
      dropping = false;
      bytes.remove_prefix(nl + 1);
    }
  });
  if (ended && !partial.empty()) push(std::move(partial), false);
  fd.reset();
  std::lock_guard lock(r->mutex);
  r->out_done = true;
  r->changed.notify_all();
}

// Standard error is masked as it arrives and only then cut to its tail, so the tail cannot
// begin inside a secret that is no longer recognised there.
void read_stderr(std::shared_ptr<Readers> r, process::Fd fd) {
  redact::Stream masking(r->masker);
  std::string kept;
  pump(fd.get(), r->stop, [&](std::string_view bytes) {
    masking.feed(bytes, kept);
    if (kept.size() > kStderrTail) kept.erase(0, kept.size() - kStderrTail);
  });
  masking.finish(kept);
  if (kept.size() > kStderrTail) kept.erase(0, kept.size() - kStderrTail);
  fd.reset();
  std::lock_guard lock(r->mutex);
  r->err_tail = text::from_utf8_lossy(kept);
  r->err_done = true;
  r->changed.notify_all();
}

bool is_separator(char32_t c) {
  return text::is_whitespace(c) || c == U'"' || c == U'\'' || c == U',' || c == U';' || c == U'=';
}

bool ascii_iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) {
      return false;
    }
  }
  return true;
}

bool is_secret_word(std::string_view word) {
  if (word.size() >= 32) {
    bool plain = true;
    for (char c : word) {
      plain &= std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_';
    }
    if (plain) return true;
  }
  return word.size() >= 9 && word.starts_with("sk") && (word[2] == '-' || word[2] == '_');
}

std::optional<json::Value> parse_object(std::string_view text) {
  auto parsed = json::parse(text);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  return std::move(*parsed);
}

}  // namespace

std::uint64_t max_runtime(const json::Value& task) {
  if (!task.is_object()) return kDefaultRuntime;
  auto constraints = task.find("constraints");
  if (constraints == task.end() || !constraints->is_object()) return kDefaultRuntime;
  auto limit = constraints->find("max_runtime_seconds");
  if (limit == constraints->end() || !limit->is_number_integer()) return kDefaultRuntime;
  if (limit->is_number_unsigned()) {
    const auto v = limit->get<std::uint64_t>();
    return v >= 1 && v <= 3600 ? v : kDefaultRuntime;
  }
  const auto v = limit->get<std::int64_t>();
  return v >= 1 && v <= 3600 ? static_cast<std::uint64_t>(v) : kDefaultRuntime;
}

namespace {

// The word rules of `redact_line`: bearer credentials and words shaped like keys.
std::string mask_key_words(std::string_view masked) {
  std::string out;
  out.reserve(masked.size());
  bool after_bearer = false;
  std::size_t word_start = 0;
  const auto flush_word = [&](std::string_view word) {
    if (word.empty()) {
      after_bearer = false;
      return;
    }
    out += (after_bearer || is_secret_word(word)) ? std::string_view("[REDACTED]") : word;
    after_bearer = ascii_iequals(word, "bearer");
  };
  std::size_t i = 0;
  while (i < masked.size()) {
    const int len = text::utf8_sequence(masked, i);
    const std::size_t step = len > 0 ? static_cast<std::size_t>(len) : 1;
    char32_t c = static_cast<unsigned char>(masked[i]);
    if (len > 1) {
      c = static_cast<unsigned char>(masked[i]) & (0xFF >> (len + 1));
      for (int k = 1; k < len; ++k) c = (c << 6) | (static_cast<unsigned char>(masked[i + k]) & 0x3F);
    }
    if (is_separator(c)) {
      flush_word(std::string_view(masked).substr(word_start, i - word_start));
      out.append(masked, i, step);
      word_start = i + step;
    }
    i += step;
  }
  flush_word(std::string_view(masked).substr(word_start));
  return out;
}

}  // namespace

std::string redact_line(std::string_view line, std::optional<std::string_view> token) {
  if (token) {
    const std::string_view trimmed = text::trim(*token);
    if (!trimmed.empty()) return mask_key_words(redact::mask(line, trimmed, "[REDACTED]"));
  }
  return mask_key_words(line);
}

std::optional<json::Value> trailing_json_object(std::string_view text) {
  const std::string_view trimmed = text::trim_end(text);
  if (trimmed.empty() || trimmed.back() != '}') return std::nullopt;
  for (std::size_t at = trimmed.find('{'); at != std::string_view::npos; at = trimmed.find('{', at + 1)) {
    if (auto object = parse_object(trimmed.substr(at))) return object;
  }
  return std::nullopt;
}

namespace {

// Every key and string of the value, at any depth, through `mask`.
json::Value masked_value(const json::Value& value, const std::function<std::string(std::string)>& mask) {
  if (value.is_string()) return mask(value.get<std::string>());
  if (value.is_array()) {
    json::Value out = json::Value::array();
    for (const auto& item : value) out.push_back(masked_value(item, mask));
    return out;
  }
  if (value.is_object()) {
    json::Value out = json::Value::object();
    for (const auto& [key, item] : value.items()) out[mask(key)] = masked_value(item, mask);
    return out;
  }
  return value;
}

}  // namespace

ParsedResult parse_oracle_result(std::string_view collected, const std::function<std::string(std::string)>& mask) {
  // Parsed as written, then masked inside strings and keys: masking the raw text first could
  // break a valid answer (a one-character key inside a number).
  const auto found = [&](json::Value value) {
    return ParsedResult{mask ? masked_value(value, mask) : std::move(value), true};
  };
  // The whole text masked, then cut.
  const auto text_only = [&](std::string_view text) {
    const std::string shown = mask ? mask(std::string(text)) : std::string(text);
    return ParsedResult{json::Value{{"text", std::string(text::truncate_chars(shown, kAnswerChars))}}, false};
  };
  const std::string_view trimmed = text::trim(collected);
  std::optional<json::Value> envelope = parse_object(trimmed);
  if (!envelope) envelope = trailing_json_object(trimmed);
  if (!envelope) return text_only(trimmed);
  auto result = envelope->find("result");
  if (result == envelope->end() || !result->is_string()) return found(std::move(*envelope));
  const std::string& inner = result->get_ref<const std::string&>();
  if (auto answer = trailing_json_object(inner)) return found(std::move(*answer));
  return text_only(inner);
}

std::string read_stderr_bounded(process::Fd fd) {
  std::string kept;
  char buf[4096];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    keep_tail(kept, std::string_view(buf, static_cast<std::size_t>(n)));
  }
  return text::from_utf8_lossy(kept);
}

bool probe_health(std::string_view base_url) {
  constexpr std::string_view kScheme = "http://";
  if (!base_url.starts_with(kScheme)) return false;
  std::string_view address = base_url.substr(kScheme.size());
  while (!address.empty() && address.back() == '/') address.remove_suffix(1);
  const auto colon = address.rfind(':');
  if (colon == std::string_view::npos) return false;
  std::string host(address.substr(0, colon));
  const std::string port(address.substr(colon + 1));
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  if (host.empty() || port.empty()) return false;

  addrinfo hints{};
  hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (::getaddrinfo(host.c_str(), port.c_str(), &hints, &found) != 0 || !found) return false;
  std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> owned(found, &::freeaddrinfo);

  process::Fd sock(::socket(found->ai_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!sock) return false;
  if (::connect(sock.get(), found->ai_addr, found->ai_addrlen) != 0) {
    if (errno != EINPROGRESS) return false;
    pollfd p{sock.get(), POLLOUT, 0};
    if (::poll(&p, 1, 2000) != 1) return false;
    int err = 0;
    socklen_t len = sizeof err;
    if (::getsockopt(sock.get(), SOL_SOCKET, SO_ERROR, &err, &len) != 0 || err != 0) return false;
  }
  const std::string request =
      fmt::format("GET /health HTTP/1.1\r\nHost: {}\r\nConnection: close\r\n\r\n", address);
  std::size_t sent = 0;
  while (sent < request.size()) {
    pollfd p{sock.get(), POLLOUT, 0};
    if (::poll(&p, 1, 2000) != 1) return false;
    const ssize_t n = ::send(sock.get(), request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) return false;
    sent += static_cast<std::size_t>(n);
  }
  std::string answer;
  char buf[1024];
  while (answer.size() < 4096) {
    pollfd p{sock.get(), POLLIN, 0};
    if (::poll(&p, 1, 2000) != 1) break;
    const ssize_t n = ::recv(sock.get(), buf, std::min(sizeof buf, 4096 - answer.size()), 0);
    if (n <= 0) break;
    answer.append(buf, static_cast<std::size_t>(n));
  }
  return answer.size() > 11 && (answer.starts_with("HTTP/1.1 200") || answer.starts_with("HTTP/1.0 200"));
}

Result<json::Value> execute_task(const fs::path& task_path, const OracleAdapter& adapter,
                                 const std::optional<McpEndpoint>& endpoint, const EventSink& sink,
                                 const RunLimits& limits, std::span<const std::string> other_secrets) {
  std::error_code ec;
  const fs::path absolute = fs::absolute(task_path, ec);
  const std::string claim_key = (ec ? task_path : absolute.lexically_normal()).string();
  if (!claims().claim(claim_key)) {
    return fail("The oracle task is 'running', not 'approved'. Approve it first \xE2\x80\x94 the runner never "
                "self-approves.");
  }
  struct Release {
    std::string key;
    ~Release() { claims().release(key); }
  } release{claim_key};

  // 1-4: an approved, well-formed task.
  auto bytes = files::read_regular(task_path, files::kMaxRecordBytes);
  if (!bytes) return fail(fmt::format("Could not read the oracle task: {}", bytes.error().cause()));
  auto parsed = json::parse(*bytes);
  if (!parsed) return fail("The oracle task artifact is malformed JSON.");
  json::Value task = std::move(*parsed);
  const auto text_at = [&](std::string_view key) -> std::optional<std::string> {
    if (!task.is_object()) return std::nullopt;
    auto it = task.find(key);
    if (it == task.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
  };
  if (text_at("schema_version") != std::string(kTaskSchema)) {
    return fail("This file is not an tarnquiver.oracle_task.v1 artifact.");
  }
  const auto status = text_at("status");
  if (!status) return fail("The oracle task has no status.");
  if (*status != "approved") {
    return fail(fmt::format(
        "The oracle task is '{}', not 'approved'. Approve it first \xE2\x80\x94 the runner never self-approves.",
        *status));
  }
  const auto approved_at = text_at("approved_at");
  if (!approved_at || text::trim(*approved_at).empty()) {
    return fail("An approved oracle task must carry an approved_at timestamp.");
  }
  const auto task_id = text_at("task_id");
  // The id names the report file: anything but a UUID text could point it elsewhere.
  if (!task_id || !is_uuid_text(*task_id)) return fail("The oracle task has no task_id.");
  const auto prompt = text_at("prompt");
  if (!prompt) return fail("The oracle task has no prompt.");

  // 5-6
  const std::chrono::seconds limit(max_runtime(task));
  // The endpoint's token and every other secret the agent could come across (it runs as the
  // user and can read what the user can), in every form the masking knows, built once a run.
  std::vector<std::string> secrets;
  for (const std::string& s : other_secrets) secrets.emplace_back(text::trim(s));
  if (endpoint) secrets.emplace_back(text::trim(endpoint->token));
  std::erase_if(secrets, [](const std::string& s) { return s.empty(); });
  const redact::Masker masker(secrets, "[REDACTED]");
  const std::function<std::string(std::string)> masked = [&](std::string text) {
    return masker.mask(std::move(text));
  };
  TQ_CHECK(set_task_status(task, task_path, "running"));
  deliver(sink, status_event("running"));
  const std::string started_at = now_iso();
  const auto clock_start = Clock::now();

  const auto mark_failed = [&] { (void)set_task_status(task, task_path, "failed"); };

  // 7-8
  auto built = adapter.build_command(*prompt, endpoint);
  if (!built) {
    mark_failed();
    return fail(built.error());
  }
  AgentCommand agent = std::move(*built);
  agent.command.stdout_mode = process::Stdio::pipe();
  agent.command.stderr_mode = process::Stdio::pipe();
  // Whatever ends the application, a SIGKILL included, ends the agent too.
  agent.command.die_with_parent = true;
  RunNote note(task_path, *task_id, agent.config);
  // What lets a later start-up tell this agent from any other process on its pid.
  if (!note.mark().empty()) agent.command.set_env(std::string(process::kMarkVariable), note.mark());
  auto spawned = process::Child::spawn(agent.command);
  if (!spawned) {
    mark_failed();
    return fail(fmt::format("Could not start the {} oracle ({}). Is the CLI installed?", adapter.name(),
                            spawned.error()));
  }
  process::Child child = std::move(*spawned);
  note.started(child);
  struct Unwatch {
    RunNote& note;
    ~Unwatch() { note.forget_agent(); }
  } unwatch{note};
  process::Fd out_fd = child.take_stdout();
  if (!out_fd) {
    child.kill();
    child.wait();
    mark_failed();
    return fail("The oracle exposed no output stream.");
  }

  // 9: the readers run detached and own their pipes; the runner only ever waits on `changed`.
  auto readers = std::make_shared<Readers>(masker);
  std::thread(read_stdout, readers, std::move(out_fd)).detach();
  if (process::Fd err_fd = child.take_stderr()) {
    std::thread(read_stderr, readers, std::move(err_fd)).detach();
  } else {
    readers->err_done = true;
  }

  // 10
  OutputTail collected;
  bool timed_out = false;
  std::vector<std::string> record;  // lines taken and not yet sent
  std::size_t record_bytes = 0;
  // Sends what was taken, as one record.
  const auto send_record = [&] {
    if (record.empty()) return;
    deliver(sink, line_event(std::move(record)));
    record.clear();
    record_bytes = 0;
  };
  const auto take_line = [&](Line line) {
    std::string text = text::from_utf8_lossy(line.raw);
    line.raw = {};
    std::string shown;
    std::string note;
    if (line.cut) {
      // Only the start of the line was read: masked, without what might begin a secret there.
      text = masker.mask_prefix(std::move(text));
      shown = mask_key_words(text);
      note = fmt::format(" [line cut: the agent's output lines are read up to {} bytes]", kMaxLine);
    } else {
      shown = mask_key_words(masker.mask(text));
    }
    // Masked whole, then cut for the window.
    if (shown.size() > kShownLine) {
      shown.resize(utf8_floor(shown, kShownLine));
      if (note.empty()) note = fmt::format(" [line cut: a line is shown up to {} bytes]", kShownLine);
    }
    shown += note;
    collected.add(text);
    // A record holds one line of any shown size, or lines within its bound together.
    const std::size_t cost = shown.size() + kRecordLineCost;
    if (!record.empty() && record_bytes + cost > kRecordBytes) send_record();
    record_bytes += cost;
    record.push_back(std::move(shown));
  };
  // After a line is taken: the record goes out once nothing else waits.
  const auto taken = [&](bool more_waiting) {
    if (!more_waiting) send_record();
  };
  const auto kill_for_timeout = [&] {
    child.kill();
    child.wait();
    timed_out = true;
  };
  const auto past_limit = [&] { return Clock::now() - clock_start > limit; };
  std::optional<process::ExitStatus> exit;
  for (;;) {
    if (past_limit()) {
      kill_for_timeout();
      break;
    }
    std::unique_lock lock(readers->mutex);
    readers->changed.wait_for(lock, limits.poll, [&] { return !readers->lines.empty() || readers->out_done; });
    if (!readers->lines.empty()) {
      Line line = std::move(readers->lines.front());
      readers->lines.pop_front();
      readers->queued -= line.held;
      const bool more_waiting = !readers->lines.empty();
      readers->changed.notify_all();
      lock.unlock();
      take_line(std::move(line));
      taken(more_waiting);
      continue;
    }
    if (readers->out_done) break;
    lock.unlock();
    if ((exit = child.try_wait())) {
      // The agent has ended: what waits is taken, and what is read after it is not.
      std::deque<Line> waiting;
      {
        std::lock_guard drain(readers->mutex);
        waiting.swap(readers->lines);
        readers->queued = 0;
        readers->taking = false;
        readers->changed.notify_all();
      }
      for (std::size_t i = 0; i < waiting.size(); ++i) {
        // The time limit holds here too: a queue the window is slow to take ends with the run.
        if (past_limit()) {
          timed_out = true;
          break;
        }
        take_line(std::move(waiting[i]));
        taken(i + 1 < waiting.size());
      }
      break;
    }
  }
  send_record();

  // 11: the time limit also bounds the wait for an agent that closed its output but runs on.
  if (!timed_out && !exit) {
    if (limits.bound_exit_wait) {
      const auto left = limit - (Clock::now() - clock_start);
      exit = child.wait_for(std::max(std::chrono::duration_cast<std::chrono::milliseconds>(left),
                                     std::chrono::milliseconds(0)));
      if (!exit) kill_for_timeout();
    } else {
      exit = child.wait();
    }
  }
  std::string stderr_tail;
  if (timed_out) {
    std::lock_guard lock(readers->mutex);
    readers->stop = true;
    readers->changed.notify_all();
  } else {
    std::unique_lock lock(readers->mutex);
    readers->changed.wait_for(lock, kReaderLinger, [&] { return readers->out_done && readers->err_done; });
    stderr_tail = readers->err_tail;
    readers->stop = true;
    readers->changed.notify_all();
  }

  // 12-15
  std::optional<int> exit_code;
  if (exit && exit->kind == process::ExitStatus::Kind::exited) exit_code = exit->code;
  const bool successful = exit_code == 0;
  ParsedResult parsed_result = parse_oracle_result(collected.text(), masked);
  std::string final_status =
      timed_out ? "timeout" : (successful && parsed_result.answer_found ? "completed" : "failed");
  if (note.interrupted()) {
    final_status = "failed";
    task["failure"] = std::string(kInterruptedRun);
  }

  // 16
  json::Value report = json::Value::object();
  report["schema_version"] = kReportSchema;
  report["task_id"] = *task_id;
  report["status"] = final_status;
  report["started_at"] = started_at;
  report["finished_at"] = now_iso();
  report["exit_code"] = exit_code ? json::Value(*exit_code) : json::Value(nullptr);
  report["result"] = std::move(parsed_result.result);
  const auto version = adapter.version(masked);
  report["oracle"] = {{"adapter", adapter.name()}, {"version", version ? json::Value(*version) : json::Value(nullptr)}};
  if (!parsed_result.answer_found && !stderr_tail.empty()) {
    // Masked as it was read.
    report["stderr_tail"] = mask_key_words(text::truncate_chars(stderr_tail, kAnswerChars));
  }
  const fs::path report_path = task_path.parent_path() / (*task_id + ".report.json");
  if (auto written = write_json_atomic(report_path, report); !written) {
    // Left "running", the task could never be run again.
    mark_failed();
    return fail(written.error());
  }
  TQ_CHECK(set_task_status(task, task_path, final_status));

  // 17
  deliver(sink, status_event(final_status));
  report["report_path"] = path_text(report_path);
  return report;
}

std::vector<std::string> known_secrets(const shell::AppHandle& app, const std::string& server_token) {
  std::vector<std::string> out{server_token};
  if (auto db = app ? app->try_state<Db>() : nullptr) {
    for (const char* key : {"server_token", "anthropic.api_key", "aa_api_key"}) {
      if (auto value = db->setting_get(key)) out.push_back(std::string(text::trim(*value)));
    }
  }
  for (const char* name : {"ANTHROPIC_API_KEY", "TARNQUIVER_API_KEY"}) {
    if (const char* value = std::getenv(name)) out.push_back(std::string(text::trim(value)));
  }
  if (auto creds = creds::resolve()) out.push_back(creds->api_key);
  return out;
}

Result<json::Value> run_oracle_task(const shell::AppHandle& app, std::string_view task_path, const EventSink& sink) {
  const fs::path path{std::string(text::trim(task_path))};
  const auto info = server::info(app);
  if (!info || !probe_health(info->base_url)) {
    return fail(
        "The desktop app's local server is not answering /health, so the oracle would run blind. Start the server, "
        "then run the task again.");
  }
  // The agent gets a token of its own that can only call tools that change nothing, revoked when
  // the run ends. It still runs as the user and could read the server's token or a key from
  // the user's files, so those are masked in everything the run shows or stores.
  server::ReadOnlyMcpToken agent_token = TQ_TRY(server::ReadOnlyMcpToken::issue());
  const McpEndpoint endpoint{fmt::format("{}/mcp", info->base_url), agent_token.value()};
  const ClaudeCodeAdapter adapter = ClaudeCodeAdapter::from_env();
  return execute_task(path, adapter, endpoint, sink, {}, known_secrets(app, info->token));
}

}  // namespace tq::oracle_dispatch
