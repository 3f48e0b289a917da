#pragma once

// The MCP tool catalogue: 48 entries {description, inputSchema, name} in a fixed order, built
// from one table of rows and a few shared schema builders. Every object is a generic map, so
// members serialise sorted by key at every level; arrays (the catalogue, `required`, `enum`)
// keep their order.

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "core/json/json.h"

namespace tq::server::mcp_catalog {

// One property schema under construction: a type and the members its tool lists.
class Prop {
 public:
  explicit Prop(std::string_view type);

  Prop& description(std::string_view text);
  // Bounds are whole numbers and stay JSON integers, whatever the property's type.
  Prop& minimum(std::uint64_t bound);
  Prop& maximum(std::uint64_t bound);
  Prop& min_length(std::uint64_t bound);
  Prop& max_length(std::uint64_t bound);
  Prop& one_of(std::initializer_list<std::string_view> allowed);
  Prop& items(Prop element);
  // The one nested object schema: its own properties and required names.
  Prop& object(json::Value properties, std::initializer_list<std::string_view> required);

  operator json::Value() const& { return value_; }
  operator json::Value() && { return std::move(value_); }

 private:
  json::Value value_;
};

// A properties object from (argument name, property schema) pairs.
json::Value props(std::initializer_list<std::pair<std::string_view, json::Value>> members);

// {type "object", properties, required (only when names are given)}.
json::Value obj_schema(json::Value properties, std::initializer_list<std::string_view> required = {});

json::Value slot_schema();
json::Value limit_schema();
json::Value download_id_schema();
json::Value training_artifact_root_schema();
// The properties shared by the two benchmark run tools; `matrix` picks the matrix variant.
json::Value run_benchmark_properties(bool matrix);

// One tool entry, the input schema taken over unchanged.
json::Value entry(std::string_view name, std::string_view description, json::Value input_schema);

struct Row {
  std::string_view name;
  std::string_view description;
  json::Value (*input_schema)();
};
// The 48 rows in catalogue order.
std::span<const Row> rows();

// The catalogue, built anew on each call.
json::Value tools();
// The written text of the `tools/list` result, {"tools": catalogue}: built from the same rows
// once, at first use, since the rows are constants and the catalogue never changes.
const std::string& tools_list_text();

inline constexpr std::size_t kToolCount = 48;

// Whether `name` is exactly one of the 48 names.
bool is_listed(std::string_view name);
// Where `name` stands in the catalogue; none for a name outside it.
std::optional<std::size_t> position(std::string_view name);

}  // namespace tq::server::mcp_catalog
