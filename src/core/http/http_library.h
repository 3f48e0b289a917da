#pragma once

// The HTTP client's library, for callers that decide how long it stays loaded.

#include "core/result.h"

namespace tq::http_client {

// Loads libcurl now and keeps it for the rest of the process, for callers that come back often
// enough that loading it again each time would cost them more than keeping it. Without this
// the library is let go a while after its last use.
Status keep_loaded();

}  // namespace tq::http_client
