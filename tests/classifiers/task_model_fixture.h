#pragma once

// Builds small task-model packages for tests: a few files (adapter weights and configuration,
// classification head, taxonomy) and a manifest that commits each by size and SHA-256. The
// manifest comes back as a value so a test can change one thing and write it again.

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "core/crypto.h"
#include "core/json/json.h"
#include "support/helper_env.h"

namespace tq::testing {

struct PackageSpec {
  std::string id = "acme-intent";
  std::string version = "1.0.0";
  std::string name = "Acme intent";
  std::string base_model = "base-vlm";
  // Package-relative path and content, in manifest order.
  std::vector<std::pair<std::string, std::string>> files = {
      {"adapter/adapters.safetensors", "adapter weights"},
      {"adapter/adapter_config.json", R"({"rank":8})"},
      {"head.npz", "head weights"},
      {"taxonomy.json", R"({"billing":{"refund":{}},"shipping":{}})"},
  };
};

inline json::Value file_entry(const std::string& path, const std::string& content) {
  return {{"path", path}, {"sha256", crypto::sha256_hex(content)}, {"bytes", content.size()}};
}

inline void write_manifest(const std::filesystem::path& dir, const json::Value& manifest) {
  write_file(dir / "manifest.json", json::write_pretty(manifest));
}

// Writes the package into `dir` (created) and returns its manifest.
inline json::Value write_package(const std::filesystem::path& dir, const PackageSpec& spec = {}) {
  json::Value files = json::Value::array();
  for (const auto& [path, content] : spec.files) {
    write_file(dir / path, content);
    files.push_back(file_entry(path, content));
  }
  json::Value manifest = {
      {"schema_version", "tarnquiver.task_model.v1"},
      {"id", spec.id},
      {"version", spec.version},
      {"name", spec.name},
      {"publisher", "Acme Labs"},
      {"runtime",
       {{"kind", "mlx_vlm_classifier_v1"},
        {"base_model", {{"id", spec.base_model}, {"loader", "mlx_vlm"}}},
        {"adapter_path", "adapter"},
        {"adapter_config_path", "adapter/adapter_config.json"},
        {"classifier_head_path", "head.npz"}}},
      {"input", {{"text_columns", {"message"}}, {"max_length", 512}, {"prompt_template", "Classify: {text}"}}},
      {"scorer", {{"kind", "hierarchical_taxonomy_v1"}, {"taxonomy_path", "taxonomy.json"}, {"top_k", 5}}},
      {"files", files},
  };
  write_manifest(dir, manifest);
  return manifest;
}

// A complete base-model snapshot in the models directory.
inline void write_base_model(const std::filesystem::path& models_dir, const std::string& id) {
  write_file(models_dir / id / "config.json", "{}");
}

}  // namespace tq::testing
