#include "shell/bin.h"

#include <algorithm>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include <fmt/format.h>

#include "core/json/json.h"
#include "core/safe_open.h"
#include "core/text.h"
#include "shell/tool_calls.h"

#if defined(__APPLE__)
#include <mach-o/dyld.h>
#endif

namespace tq::bin {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kTool = "tarnquiver";
// A status child that never answers must not hold the caller forever.
constexpr std::chrono::seconds kStatusTimeout{30};

const char* const kFixedDirs[] = {"/opt/homebrew/bin", "/opt/homebrew/sbin", "/usr/local/bin",
                                  "/usr/local/sbin",   "/usr/bin",           "/bin",
                                  "/usr/sbin",         "/sbin"};

std::optional<std::string> env(const char* name) {
  const char* value = std::getenv(name);
  if (!value) return std::nullopt;
  return std::string(value);
}

std::string lossy(const fs::path& p) { return text::from_utf8_lossy(p.native()); }

bool is_file(const fs::path& p) {
  std::error_code ec;
  return fs::is_regular_file(p, ec);
}

bool is_js(const fs::path& p) { return p.extension() == ".js"; }

std::optional<fs::path> running_executable() {
#if defined(__APPLE__)
  std::uint32_t size = 0;
  _NSGetExecutablePath(nullptr, &size);
  std::string buf(size, '\0');
  if (_NSGetExecutablePath(buf.data(), &size) != 0) return std::nullopt;
  buf.resize(std::strlen(buf.c_str()));
  return fs::path(buf);
#else
  std::error_code ec;
  fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return std::nullopt;
  return exe;
#endif
}

std::mutex layout_mutex;  // guards layout_override
// Never destroyed: helper lookups may still run on background threads while the process ends.
std::optional<Layout>& layout_override = *new std::optional<Layout>();

std::optional<fs::path> package_root_at(const fs::path& dir) {
  if (is_file(dir / "package.json")) return dir;
  return std::nullopt;
}

// The node runtime shipped in the build tree is made for one target; Linux builds ship only
// the copy beside the executable.
std::optional<fs::path> build_tree_node(const fs::path& build_tree) {
#if defined(__APPLE__) && defined(__aarch64__)
  return build_tree / "binaries" / (std::string("tarnquiver-node") + "-" + "aarch64-apple-darwin");
#else
  (void)build_tree;
  return std::nullopt;
#endif
}

// Two or more components: "./x", "/x", "a/b". A trailing separator adds none.
bool has_directory_part(const fs::path& p) {
  int n = 0;
  for (const auto& part : p) {
    if (!part.empty()) ++n;
  }
  return n >= 2;
}

// The start of a launcher script, enough for its "#!" line; the error is the system's text.
Result<std::string> read_head(const std::string& path) {
  constexpr std::size_t kHeadBytes = 64 * 1024;
  auto file = files::open_regular(path);
  if (!file) return fail(file.error().cause());
  auto head = file->read_head(kHeadBytes);
  if (!head) return fail(head.error().cause());
  return std::move(*head);
}

std::mutex tool_paths_mutex;  // guards tool_paths
// The paths the command-line tool has resolved to: a child whose program, or whose script
// under node, is one of them is a call to the tool. Never destroyed, like the share rule.
std::vector<std::string>& tool_paths = *new std::vector<std::string>();

bool is_tool_path(const std::string& path) {
  std::lock_guard lock(tool_paths_mutex);
  return std::find(tool_paths.begin(), tool_paths.end(), path) != tool_paths.end();
}

// Remembers a resolved tool path, and installs the rule that puts every call to the tool in
// its share (once; no other child belongs to a share).
void note_tool_path(const std::string& path) {
  static std::once_flag installed;
  std::call_once(installed, [] {
    process::set_share_rule([](const process::Command& cmd) -> const admission::Place* {
      const bool tool = is_tool_path(cmd.program) || (!cmd.args.empty() && is_tool_path(cmd.args.front()));
      return tool ? tool_share_of(cmd) : nullptr;
    });
  });
  std::lock_guard lock(tool_paths_mutex);
  // Overrides come and go between calls; a handful of paths at most.
  if (std::find(tool_paths.begin(), tool_paths.end(), path) == tool_paths.end()) tool_paths.push_back(path);
}

// A system's whole certificate bundle is a few hundred kilobytes.
constexpr std::uint64_t kCertificateFileBytes = std::uint64_t{16} << 20;

// A regular file (after links) within the size the tool reads a certificate file to.
bool readable_certificates(const std::string& path) {
  auto file = files::open_regular(path);
  return file && file->size() <= kCertificateFileBytes;
}

}  // namespace

Layout layout() {
  {
    std::lock_guard lock(layout_mutex);
    if (layout_override) return *layout_override;
  }
  return Layout{running_executable(), fs::path(TQ_SOURCE_DIR)};
}

void set_layout(std::optional<Layout> layout) {
  std::lock_guard lock(layout_mutex);
  layout_override = std::move(layout);
}

std::optional<fs::path> sibling_program(std::string_view name, const std::optional<fs::path>& fallback_dir) {
  std::vector<fs::path> candidates;
  if (auto exe = layout().executable) candidates.push_back(exe->parent_path() / name);
  if (fallback_dir) candidates.push_back(*fallback_dir / name);
  for (const auto& candidate : candidates) {
    struct stat st {};
    if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & S_IXUSR)) return candidate;
  }
  return std::nullopt;
}

std::vector<fs::path> runtime_search_dirs() {
  std::vector<fs::path> dirs;
  if (auto home = env("HOME")) {
    const fs::path h(*home);
    dirs.push_back(h / ".local/bin");
    dirs.push_back(h / ".bun/bin");
    dirs.push_back(h / ".nvm/current/bin");
  }
  for (const char* d : kFixedDirs) dirs.emplace_back(d);
  if (auto path = env("PATH")) {
    std::string_view rest = *path;
    for (;;) {
      const auto colon = rest.find(':');
      dirs.emplace_back(std::string(rest.substr(0, colon)));
      if (colon == std::string_view::npos) break;
      rest.remove_prefix(colon + 1);
    }
  }
  return dirs;
}

std::string runtime_path() {
  std::string joined;
  bool first = true;
  for (const auto& dir : runtime_search_dirs()) {
    // Such an entry would split into two on the child's side.
    if (dir.native().find(':') != std::string::npos) return "/usr/bin:/bin";
    if (!first) joined += ':';
    joined += dir.native();
    first = false;
  }
  return text::from_utf8_lossy(joined);
}

std::optional<fs::path> canonical_candidate(const fs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  std::error_code ec;
  fs::path accepted = fs::canonical(path, ec);
  if (ec) accepted = path;
  if (is_js(accepted) || (st.st_mode & 0111) != 0) return accepted;
  return std::nullopt;
}

std::optional<fs::path> bundled_package_root() {
  if (auto root = env("TARNQUIVER_BUNDLED_PACKAGE_ROOT")) {
    if (is_file(fs::path(*root) / "package.json")) return fs::path(*root);
  }
  const Layout where = layout();
  if (where.executable) {
    const fs::path exe_dir = where.executable->parent_path();
    if (!exe_dir.empty() && exe_dir.has_parent_path() && exe_dir.parent_path() != exe_dir) {
      if (auto root = package_root_at(exe_dir.parent_path() / "Resources/tarnquiver-cli-resources")) {
        return root;
      }
    }
  }
  return package_root_at(where.build_tree / "resources/tarnquiver-cli");
}

std::optional<fs::path> bundled_tarnquiver() {
  if (auto bin = env("TARNQUIVER_BUNDLED_BIN")) {
    if (auto accepted = canonical_candidate(*bin)) return accepted;
  }
  if (auto root = bundled_package_root()) return canonical_candidate(*root / "bundle/tarnquiver.js");
  return std::nullopt;
}

std::optional<fs::path> bundled_node() {
  if (auto node = env("TARNQUIVER_BUNDLED_NODE")) {
    if (auto accepted = canonical_candidate(*node)) return accepted;
  }
  const Layout where = layout();
  if (where.executable) {
    if (auto accepted = canonical_candidate(where.executable->parent_path() / "tarnquiver-node")) {
      return accepted;
    }
  }
  if (auto second = build_tree_node(where.build_tree)) return canonical_candidate(*second);
  return std::nullopt;
}

bool is_bundled_tarnquiver(const fs::path& path) {
  const auto bundled = bundled_tarnquiver();
  if (!bundled) return false;
  const auto given = canonical_candidate(path);
  const auto ours = canonical_candidate(*bundled);
  // path equality compares component by component, so "a//b" equals "a/b".
  return given && ours && *given == *ours;
}

std::string resolve(std::string_view name) {
  const fs::path as_path{std::string(name)};
  if (name == kTool) {
    if (auto bin = env("TARNQUIVER_BIN"); bin && is_file(*bin)) {
      if (auto accepted = canonical_candidate(*bin)) return lossy(*accepted);
      return lossy(fs::path(*bin));
    }
    if (auto bundled = bundled_tarnquiver()) return lossy(*bundled);
  }
  if (has_directory_part(as_path)) {
    if (auto accepted = canonical_candidate(as_path)) return lossy(*accepted);
    return std::string(name);
  }
  for (const auto& dir : runtime_search_dirs()) {
    // An empty entry joins to the bare name: the working directory.
    if (auto accepted = canonical_candidate(dir / as_path)) return lossy(*accepted);
  }
  return std::string(name);
}

process::Command command(std::string_view name) {
  const std::string resolved = resolve(name);
  const bool tool = name == kTool;
  const bool bundled = tool && is_bundled_tarnquiver(resolved);
  process::Command cmd;
  if (tool && is_js(fs::path(resolved))) {
    std::string node = "node";
    if (bundled) {
      if (auto ours = bundled_node()) node = lossy(*ours);
    }
    cmd.program = node;
    cmd.args.push_back(resolved);
  } else {
    cmd.program = resolved;
  }
  if (bundled) {
    if (auto root = bundled_package_root()) cmd.set_env("TARNQUIVER_PACKAGE_ROOT", root->string());
  }
  cmd.set_env("PATH", runtime_path());
  if (tool) {
    // A tool call is of no use once the application is gone, however it ended; and however many
    // arrive, the tool holds only its own share.
    cmd.die_with_parent = true;
    note_tool_path(resolved);
    // The tool reads workbooks only through the reader program beside this application, the one
    // the window's inspection starts: one reader, one set of cells, limits and words on both roads.
    cmd.remove_env("TARNQUIVER_WORKBOOK_READER");
    if (auto exe = layout().executable) {
      cmd.set_env("TARNQUIVER_APP_DIR", exe->parent_path().string());
    } else {
      cmd.remove_env("TARNQUIVER_APP_DIR");
    }
    // The tool trusts only a certificate file the application names to it for one call; one
    // planted in the application's own environment reaches no call.
    cmd.remove_env("TARNQUIVER_EXTRA_CA_CERTS");
    // Node opens NODE_EXTRA_CA_CERTS before anything else and waits on a FIFO for good: the file
    // goes along only when it is one the tool would read itself. Node adds nothing for a file it
    // cannot read either, so trust never grows by leaving it out.
    if (auto extra = env("NODE_EXTRA_CA_CERTS"); extra && !extra->empty() && !readable_certificates(*extra)) {
      cmd.remove_env("NODE_EXTRA_CA_CERTS");
    }
  }
  return cmd;
}

const admission::Place* tool_share_of(const process::Command& cmd) {
  // A job of a kind's lane holds its place already.
  if (thread_tool_kind()) return nullptr;
  // The tool's own words come after the script when node runs it.
  const std::size_t first = std::min<std::size_t>(is_tool_path(cmd.program) ? 0 : 1, cmd.args.size());
  const std::vector<std::string> words(cmd.args.begin() + static_cast<std::ptrdiff_t>(first), cmd.args.end());
  if (auto kind = tool_kind_of(words)) return &tool_share(*kind);
  return &verb_share(words.empty() ? std::string_view() : std::string_view(words.front()));
}

std::string mlx_server() {
  if (auto launcher = env("TARNQUIVER_MLX_VLM_SERVER"); launcher && is_file(*launcher)) {
    return *launcher;
  }
  process::Command status = command(kTool);
  for (const char* a : {"models", "runtime", "status", "--json"}) status.arg(a);
  process::RunOptions opts;
  opts.timeout = kStatusTimeout;
  opts.stdin_data = std::string();
  if (auto out = process::run(std::move(status), opts); out && !out->timed_out && out->status.success()) {
    if (auto doc = json::parse(out->out); doc && doc->is_object()) {
      const auto healthy = doc->find("healthy");
      const auto binary = doc->find("server_binary");
      if (healthy != doc->end() && healthy->is_boolean() && healthy->get<bool>() &&
          binary != doc->end() && binary->is_string()) {
        const std::string path = binary->get<std::string>();
        if (is_file(path)) return path;
      }
    }
  }
  return resolve("mlx_vlm.server");
}

namespace {

Result<std::string> launcher_python(const std::string& launcher) {
  auto content = read_head(launcher);
  if (!content) return fail(fmt::format("cannot inspect MLX-VLM runtime at {}: {}", launcher, content.error()));
  const std::string_view first = text::trim(std::string_view(*content).substr(0, content->find('\n')));
  if (!first.starts_with("#!")) return fail(fmt::format("MLX-VLM launcher has no Python shebang: {}", launcher));
  const std::string interpreter(first.substr(2));
  std::error_code ec;
  if (!interpreter.empty() && fs::exists(interpreter, ec)) return interpreter;
  return fail(fmt::format("MLX-VLM Python runtime is missing: {}", interpreter));
}

// The CPU task-model runtime shipped with the application, looked for where the in-app
// command-line tool is: in the resources beside the executable, then in the source tree.
std::optional<fs::path> bundled_task_model_python() {
  const Layout where = layout();
  std::vector<fs::path> roots;
  if (where.executable) {
    const fs::path exe_dir = where.executable->parent_path();
    if (!exe_dir.empty() && exe_dir.has_parent_path()) roots.push_back(exe_dir.parent_path() / "Resources/task-model-runtime");
  }
  roots.push_back(where.build_tree / "resources/task-model-runtime");
  for (const auto& root : roots) {
    if (auto python = canonical_candidate(root / "bin/python3")) return python;
  }
  return std::nullopt;
}

}  // namespace

Result<std::string> mlx_python() {
  if (auto launcher = env("TARNQUIVER_MLX_VLM_SERVER"); launcher && is_file(*launcher)) {
    return launcher_python(*launcher);
  }
  auto found = launcher_python(mlx_server());
  if (found) return found;
  if (auto bundled = bundled_task_model_python()) return lossy(*bundled);
  return found;
}

std::string without_runtime_dump(std::string_view text) {
  std::size_t dump = std::string_view::npos;
  for (std::string_view marker : {"<--- Last few GCs --->", "<--- JS stacktrace --->", "FATAL ERROR:",
                                  "----- Native stack trace -----", "#\n# Fatal error in"}) {
    dump = std::min(dump, text.find(marker));
  }
  if (dump == std::string_view::npos) return std::string(text);
  const bool memory = text.find("out of memory", dump) != std::string_view::npos ||
                      text.find("Allocation failed", dump) != std::string_view::npos;
  std::string_view before = text.substr(0, dump);
  while (!before.empty() && std::isspace(static_cast<unsigned char>(before.back()))) before.remove_suffix(1);
  while (!before.empty() && std::isspace(static_cast<unsigned char>(before.front()))) before.remove_prefix(1);
  std::string out(before);
  if (!out.empty()) out += '\n';
  out += memory ? "The Tarnquiver CLI ran out of memory." : "The Tarnquiver CLI stopped on an internal fault.";
  return out;
}

}  // namespace tq::bin
