/*
 * Splits slash-separated paths as plain text, without asking the file system whether anything
 * exists. The split into components is the base: its last entry decides the file name, and the
 * extension is cut from that name. These pieces are views into the caller's string, which must
 * outlive them.
 */
#include "classifiers/task_model_paths.h"

#include <system_error>

#include "core/text.h"

namespace tq::task_models::paths {

std::vector<Component> components(std::string_view path) {
  std::vector<Component> out;
  std::size_t i = 0;
  if (!path.empty() && path.front() == '/') {
    out.push_back({Component::Kind::Root, path.substr(0, 1)});
    i = 1;
  }
  while (i <= path.size()) {
    std::size_t end = path.find('/', i);
    if (end == std::string_view::npos) end = path.size();
    const std::string_view part = path.substr(i, end - i);
    if (part == "..") {
      // ".." is kept, not resolved: "a/../b" gives three parts, and "a/.." has no file name.
      out.push_back({Component::Kind::Parent, part});
    } else if (part == ".") {
      // Only a path that begins with "." keeps it.
      if (i == 0) out.push_back({Component::Kind::Current, part});
    } else if (!part.empty()) {
      out.push_back({Component::Kind::Normal, part});
    }
    i = end + 1;
  }
  return out;
}

std::optional<std::string_view> file_name(std::string_view path) {
  const auto parts = components(path);
  if (parts.empty() || parts.back().kind != Component::Kind::Normal) return std::nullopt;
  return parts.back().text;
}

std::optional<std::string_view> extension(std::string_view path) {
  const auto name = file_name(path);
  if (!name) return std::nullopt;
  const auto dot = name->rfind('.');
  // "a.tar.gz" gives "gz" and ".zip" gives none, while "model." gives an empty extension, which is
  // not the same as none.
  if (dot == std::string_view::npos || dot == 0) return std::nullopt;
  return name->substr(dot + 1);
}

std::string without_trailing_separators(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  return std::string(path);
}

std::string os_error(int err) { return std::generic_category().message(err); }

std::string display(const std::filesystem::path& path) { return text::from_utf8_lossy(path.native()); }

}  // namespace tq::task_models::paths
