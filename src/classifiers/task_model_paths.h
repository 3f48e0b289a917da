#pragma once

// Path pieces shared by the task-model files: components split the way paths are read
// everywhere here (repeated and trailing separators ignored, "." dropped except at the start),
// file-name extensions, and operating-system error texts.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tq::task_models::paths {

struct Component {
  enum class Kind { Root, Current, Parent, Normal };
  Kind kind;
  std::string_view text;
};

std::vector<Component> components(std::string_view path);
// The last component when it is a plain name.
std::optional<std::string_view> file_name(std::string_view path);
// The text after the last "." of the file name; none when there is no ".", or when the only one
// begins the name.
std::optional<std::string_view> extension(std::string_view path);
// The path without trailing separators ("/" stays "/"), so lstat never follows a final link.
std::string without_trailing_separators(std::string_view path);

std::string os_error(int err);
// The path as valid UTF-8 text.
std::string display(const std::filesystem::path& path);

}  // namespace tq::task_models::paths
