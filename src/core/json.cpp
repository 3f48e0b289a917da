#include "core/json.h"

namespace tq::json {

// Placeholder until the strict reader and writer land.
Result<Value> parse(std::string_view text) {
  try {
    return Value::parse(text);
  } catch (const std::exception& e) {
    return fail(e.what());
  }
}

std::string write(const Value& value) { return value.dump(); }
std::string write(const Ordered& value) { return value.dump(); }
std::string write_pretty(const Value& value) { return value.dump(2); }
std::string write_pretty(const Ordered& value) { return value.dump(2); }

}  // namespace tq::json
