#pragma once

// File writing shared by the two discovery files.

#include <filesystem>
#include <string_view>

#include "core/result.h"

namespace tq::agent_card::detail {

struct WriteMode {
  // The file must not exist yet (a stale file or link of that name is an error).
  bool must_be_new = false;
  // Data and metadata reach stable storage before the file is closed.
  bool sync = false;
};

// Writes all of `bytes` into a file that is 0600 from its creation on; a file that already
// existed is truncated and set to 0600. Never follows a symbolic link.
Status write_owner_only(const std::filesystem::path& path, std::string_view bytes, WriteMode mode);

// Creates the directory (and missing ancestors) and makes the directory itself 0700.
Status make_private_dir(const std::filesystem::path& dir);

}  // namespace tq::agent_card::detail
