#pragma once

// A user name or password written into an address ("https://user:pw@host"): found as a URL
// parser would read the address, and hidden when the address is shown.

#include <string>
#include <string_view>

namespace tq::url {

// Whether the address names a user or password before its host, as a URL parser would read it:
// "\" counts as "/" and the slashes after the scheme may be missing.
bool has_credentials(std::string_view url);

// The address with whatever stands before "@" in its authority replaced by "[redacted]", for
// showing it; an address without credentials is returned unchanged.
std::string hide_credentials(std::string_view url);

}  // namespace tq::url
