/*
 * Maintains a JSON card in the home directory that says whether this server runs and where, and
 * settles which process may write it. The record functions and mark_stopped go through update,
 * which gives way to another live owner and then calls update_at; that reads the card, applies the
 * change and hands the result to write_atomic. Ownership is judged from the files on disk: a pid,
 * a port and a token that the server on that port must prove. Code that takes both locks must take
 * LIFECYCLE_LOCK before CARD_LOCK, as mark_stopped does.
 */
#include "server/agent_card.h"

#include <cerrno>
#include <charconv>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <system_error>

#include <unistd.h>

#include <fmt/format.h>

#include "core/safe_open.h"
#include "core/time.h"
#include "server/desktop_api_file.h"
#include "server/discovery_io.h"
#include "server/supervisor.h"

namespace tq::agent_card {
namespace fs = std::filesystem;

std::mutex CARD_LOCK;
std::mutex LIFECYCLE_LOCK;
std::atomic<std::uint64_t> TMP_SEQ{0};

namespace {

constexpr std::string_view kSchema = "tarnquiver.agent_card.v1";

std::string now_text() { return time::iso_seconds(time::now()); }

std::string os_error(int err) { return std::generic_category().message(err); }

// A missing, refused or malformed file comes back as an empty object, so callers look up members
// without a separate error path.
json::Value read_card(const fs::path& path) {
  // In ~/.tarnquiver, which others' tools share: a link or a pipe there is not our card.
  auto text = files::read_regular(path, files::kMaxRecordBytes, files::FinalLink::refuse);
  if (!text) return json::Value::object();
  auto value = json::parse(*text);
  if (!value || !value->is_object()) return json::Value::object();
  return std::move(*value);
}

json::Value& app_object(json::Value& doc) {
  auto it = doc.find("app");
  // An app member that is missing or, say, a string is replaced by an empty object, so the caller
  // can set members through the reference.
  if (it == doc.end() || !it->is_object()) doc["app"] = json::Value::object();
  return doc["app"];
}

std::optional<std::uint16_t> port_of_base_url(const json::Value& base_url) {
  constexpr std::string_view kPrefix = "http://127.0.0.1:";
  if (!base_url.is_string()) return std::nullopt;
  const auto& text = base_url.get_ref<const std::string&>();
  if (!text.starts_with(kPrefix)) return std::nullopt;
  std::uint16_t port = 0;
  const char* first = text.data() + kPrefix.size();
  const char* last = text.data() + text.size();
  auto [end, ec] = std::from_chars(first, last, port);
  // The rest of the text must be one whole number that fits 16 bits: 8123 gives a port, while
  // 8123/ stops early, 70000 overflows and an empty rest has no digits, so these give none.
  if (ec != std::errc() || end != last || first == last) return std::nullopt;
  return port;
}

// A whole number, for the pid or port a file names.
std::optional<std::int64_t> pid_of(const json::Value& value) {
  if (!value.is_number_integer()) return std::nullopt;
  return value.get<std::int64_t>();
}

bool alive(std::int64_t pid) {
  // kill reads 0 and negative values as process groups, and a value beyond pid_t would be cut to
  // some other pid, so none of them may reach the call.
  if (pid <= 0 || pid > std::numeric_limits<pid_t>::max()) return false;
  // A process we may not signal is alive all the same.
  return ::kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM;
}

// Says once per owner that this process leaves the discovery files alone.
void report_other_owner(std::int64_t pid) {
  static std::mutex mutex;
  static std::int64_t reported = 0;
  std::lock_guard lock(mutex);
  // exchange stores the new pid and returns the previous one, so repeated calls for pid 4321 print
  // once.
  if (std::exchange(reported, pid) == pid) return;
  std::fprintf(stderr,
               "tarnquiver server: the discovery files belong to another running instance (pid %lld); "
               "this one keeps serving without rewriting them\n",
               static_cast<long long>(pid));
}

bool left_to_other_owner(File file) { return other_owner(file).has_value(); }

Status update(const std::function<void(json::Value& app)>& change) {
  auto path = card_path();
  // Without a path this is a success with nothing written, so callers need no check of their own.
  if (!path) return {};
  if (left_to_other_owner(File::card)) return fail("the agent card belongs to another running instance");
  return update_at(*path, change);
}

}  // namespace

std::optional<std::int64_t> other_owner(File file) {
  auto card = card_path();
  auto capability = api_capability_path();
  if (!card || !capability) return std::nullopt;
  // Only the capability file holds a token to check the proof against.
  const json::Value published = read_card(*capability);
  std::optional<std::int64_t> pid;
  std::optional<std::uint16_t> port;
  if (file == File::capability) {
    pid = pid_of(published.value("pid", json::Value()));
    port = port_of_base_url(published.value("base_url", json::Value()));
  } else {
    const json::Value doc = read_card(*card);
    const auto app = doc.find("app");
    if (app == doc.end() || !app->is_object()) return std::nullopt;
    pid = pid_of(app->value("pid", json::Value()));
    if (const auto named = pid_of(app->value("port", json::Value())); named && *named > 0 && *named <= 65535) {
      port = static_cast<std::uint16_t>(*named);
    }
    // The token comes from the capability file, so it can vouch for the card only when both files
    // name the same pid. Two absent pids are equal here and are turned away by the next test.
    if (pid_of(published.value("pid", json::Value())) != pid) return std::nullopt;
  }
  const auto token = published.find("token");
  // The local checks come first, so a port is contacted only for a living process other than this
  // one.
  if (!pid || !port || *pid == ::getpid() || !alive(*pid) || token == published.end() || !token->is_string()) {
    return std::nullopt;
  }
  // A pid can be reused after its process ends, so being alive is not enough: the server on that
  // port must show that it holds the token.
  if (!server::proves_token(*port, token->get_ref<const std::string&>(), std::chrono::milliseconds(2'000))) {
    return std::nullopt;
  }
  report_other_owner(*pid);
  return pid;
}

std::optional<fs::path> card_path() {
  const char* home = std::getenv("HOME");
  if (!home) return std::nullopt;
  return fs::path(home) / ".tarnquiver" / "agent-card.json";
}

Status update_at(const fs::path& path, const std::function<void(json::Value& app)>& change) {
  // Held from the read to the rename, so two threads cannot start from the same card and lose one
  // change. The mutex is not recursive: change must not call anything that updates the card.
  std::lock_guard lock(CARD_LOCK);
  json::Value doc = read_card(path);
  std::string now = now_text();
  if (!doc.contains("schema_version")) doc["schema_version"] = kSchema;
  if (!doc.contains("created_at")) doc["created_at"] = now;
  doc["updated_at"] = now;
  change(app_object(doc));
  auto written = write_atomic(path, doc);
  if (!written) std::fprintf(stderr, "tarnquiver agent-card: write failed: %s\n", written.error().c_str());
  return written;
}

Status write_atomic(const fs::path& path, const json::Value& document) {
  if (!path.has_parent_path()) return fail("agent-card path has no parent");
  // The directory also holds the capability file with the token: owner-only.
  TQ_CHECK(detail::make_private_dir(path.parent_path()));
  // Staying in the same directory keeps the rename within one file system. Pid and counter give
  // names such as .agent-card.json.tmp-4321-0, distinct between processes and calls;
  // remove_stale_temporaries parses this form, so the two must change together.
  fs::path temp = path.parent_path() /
                  fmt::format(".agent-card.json.tmp-{}-{}", ::getpid(), TMP_SEQ.fetch_add(1));
  if (auto written = detail::write_owner_only(temp, json::write_pretty(document) + "\n", {}); !written) {
    ::unlink(temp.c_str());
    return written;
  }
  if (::rename(temp.c_str(), path.c_str()) != 0) {
    // Saved first because unlink may overwrite errno.
    int err = errno;
    ::unlink(temp.c_str());
    return fail(fmt::format("rename {}: {}", path.string(), os_error(err)));
  }
  return {};
}

Status record_server_started(std::uint16_t port, bool token_present) {
  return update([&](json::Value& app) {
    app["name"] = "tarnquiver-desktop";
    app["version"] = TQ_VERSION;
    app["pid"] = static_cast<std::int64_t>(::getpid());
    app["running"] = true;
    app["started_at"] = now_text();
    app["stopped_at"] = nullptr;
    app["stopped_reason"] = nullptr;
    app["base_url"] = fmt::format("http://127.0.0.1:{}", port);
    app["port"] = port;
    app["token_present"] = token_present;
    if (!app.contains("warm_models")) app["warm_models"] = json::Value::array();
  });
}

void record_server_stopped(std::string_view reason) {
  update([&](json::Value& app) {
    app["running"] = false;
    app["stopped_at"] = now_text();
    app["stopped_reason"] = std::string(reason);
  });
}

void record_warm_models(const std::vector<WarmModel>& models) {
  json::Value list = json::Value::array();
  for (const auto& m : models) {
    json::Value entry = json::Value::object();
    entry["id"] = m.id;
    entry["model_path"] = m.model_path;
    entry["port"] = m.port ? json::Value(*m.port) : json::Value(nullptr);
    list.push_back(std::move(entry));
  }
  update([&](json::Value& app) {
    app["pid"] = static_cast<std::int64_t>(::getpid());
    app["running"] = true;
    app["warm_models"] = list;
  });
}

void remove_stale_temporaries() {
  auto card = card_path();
  if (!card) return;
  std::error_code ec;
  for (fs::directory_iterator it(card->parent_path(), ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    std::string_view rest = name;
    bool ours = false;
    for (std::string_view prefix : {".agent-card.json.tmp-", ".desktop-api.json.tmp-"}) {
      if (rest.starts_with(prefix)) {
        rest.remove_prefix(prefix.size());
        ours = true;
        break;
      }
    }
    if (!ours) continue;
    // With the prefix gone, 4321-7 has its dash at index 4, and the digits before it are the
    // writer's pid. Names without a clean positive pid there are left alone.
    const auto dash = rest.find('-');
    if (dash == 0 || dash == std::string_view::npos) continue;
    pid_t pid = 0;
    auto [end_of_pid, parse_ec] = std::from_chars(rest.data(), rest.data() + dash, pid);
    if (parse_ec != std::errc() || end_of_pid != rest.data() + dash || pid <= 0) continue;
    // A process that still lives (even one we may not signal) may be writing it.
    if (::kill(pid, 0) == 0 || errno == EPERM) continue;
    std::error_code ignored;
    fs::remove(it->path(), ignored);
  }
}

void mark_stopped() {
  std::lock_guard lifecycle(LIFECYCLE_LOCK);
  update([](json::Value& app) {
    app["running"] = false;
    app["stopped_at"] = now_text();
    app["warm_models"] = json::Value::array();
  });
  // Ownership is asked again for this file, since the two files can name different processes. A
  // file naming this process has no other owner and is removed.
  if (auto capability = api_capability_path(); capability && !left_to_other_owner(File::capability)) {
    std::error_code ignored;
    fs::remove(*capability, ignored);
  }
}

}  // namespace tq::agent_card
