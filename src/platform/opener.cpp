#include "platform/opener.h"

#include <utility>

#include "core/process/process.h"

namespace tq::opener {

Status open_url(const std::string& url, std::chrono::milliseconds settle) {
  process::Command cmd("xdg-open");
  cmd.args = {url};
  // The browser it starts belongs to the user and must outlive the opener.
  cmd.detached = true;
  auto child = process::Child::spawn(cmd);
  if (!child) return fail(child.error());
  // Some openers stay for as long as the browser they started; that is not a failure.
  auto status = child->wait_for(settle);
  if (!status) {
    std::move(*child).detach();
    return {};
  }
  if (!status->success()) return fail(status->describe());
  return {};
}

}  // namespace tq::opener
