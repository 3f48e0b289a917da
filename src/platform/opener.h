#pragma once

// Opening a URL in the user's default browser (`xdg-open` on Linux), reporting whether it
// started.

#include <chrono>
#include <string>

#include "core/result.h"

namespace tq::opener {

// Starts the opener detached from the application. Fails when it cannot be started or when it
// exits with a failure within `settle`; one still running after that is left to run.
Status open_url(const std::string& url, std::chrono::milliseconds settle = std::chrono::seconds(3));

}  // namespace tq::opener
