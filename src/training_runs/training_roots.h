#pragma once

// Where outside agents may point the training operations: the artifact roots of the window's
// saved training threads and the compiled workloads under ~/.tarnquiver/workloads/. Paths from
// agents are checked here before any file is read or any child is started.

#include <filesystem>
#include <string_view>
#include <vector>

#include "core/result.h"

namespace tq {
class Db;
}

namespace tq::training_roots {

// Canonical registered roots; `db` may be null (workload folders only). A root that is, or lies
// above, ~/.tarnquiver or the data directory, or that is or touches a credentials folder, never counts.
std::vector<std::filesystem::path> registered_roots(Db* db);

// The canonical form of `text` when it names an existing file or directory inside one of
// `roots`. Refused: relative paths, a leading "-", any symbolic link on the way, and anything
// outside the roots. The message never repeats the path.
Result<std::filesystem::path> confine(std::string_view text, const std::vector<std::filesystem::path>& roots);

// A compile's source: inside a root, or exactly the source file that `root`'s workload card names.
Result<std::filesystem::path> confine_source(std::string_view text, const std::filesystem::path& root,
                                             const std::vector<std::filesystem::path>& roots);

}  // namespace tq::training_roots
