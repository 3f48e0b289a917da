#pragma once

// Finding the helper programs the back end starts (the command-line tool, the trace tool, the
// installer, the model server) and building their child-process commands. Nothing is cached:
// every call reads the environment and the file system afresh, so an override or a newly
// installed program takes effect at the next call.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/process/process.h"
#include "core/result.h"

namespace tq::bin {

// Where the application's own copies of the command-line tool and node runtime are looked for:
// beside the running executable, and in the source tree the program was built from.
struct Layout {
  std::optional<std::filesystem::path> executable;  // none when it cannot be obtained
  std::filesystem::path build_tree;
};

// The layout of the running program, or the one a test installed.
Layout layout();
// Replaces the layout for the rest of the process (tests); nothing restores the real one.
void set_layout(std::optional<Layout> layout);

// A helper program shipped beside the running executable (installed or in its build tree), else
// in `fallback_dir` (where test programs find it): a regular file its owner may run.
std::optional<std::filesystem::path> sibling_program(std::string_view name,
                                                     const std::optional<std::filesystem::path>& fallback_dir);

// The children's search directories: the user's tool directories (when HOME is set), the fixed
// system directories, then every entry of the inherited PATH. Duplicates stay.
std::vector<std::filesystem::path> runtime_search_dirs();
// The directories joined with ":"; "/usr/bin:/bin" when an entry itself holds ":".
std::string runtime_path();

// A regular file (after links) that is a ".js" script or carries an execute bit, in canonical
// form when that can be had.
std::optional<std::filesystem::path> canonical_candidate(const std::filesystem::path& path);

std::optional<std::filesystem::path> bundled_package_root();
std::optional<std::filesystem::path> bundled_tarnquiver();
std::optional<std::filesystem::path> bundled_node();
bool is_bundled_tarnquiver(const std::filesystem::path& path);

// The path to start for a program name; the name itself when nothing is found.
std::string resolve(std::string_view name);

// The unstarted command for a program: the resolved program (a ".js" command-line tool runs
// under node), PATH set to runtime_path(), and TARNQUIVER_PACKAGE_ROOT for the in-app copy. The
// tool is given this executable's folder (TARNQUIVER_APP_DIR), where it finds the workbook reader.
process::Command command(std::string_view name);

// A helper's standard error as a diagnostic for people: the node runtime's own fatal report (the
// garbage collector's trace and stacks of a heap that ran out, a native stack) is replaced by one
// sentence, so that none of it reaches an answer; the lines the helper wrote before it stay.
std::string without_runtime_dump(std::string_view text);

// The MLX model-server launcher; falls back to resolving "mlx_vlm.server".
std::string mlx_server();
// The Python interpreter named by the launcher's "#!" line; when the launcher yields none and
// no launcher override is set, the bundled CPU task-model runtime's interpreter.
Result<std::string> mlx_python();

}  // namespace tq::bin
