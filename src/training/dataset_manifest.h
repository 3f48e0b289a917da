/*
 * Plain value types that carry a dataset's description between C++ and JSON. The manifest nests
 * its mapping, split policy and three splits by value, so those types must be defined before it.
 * Each struct is followed by a TQ_JSON_RECORD list that repeats its members, and a member added to
 * the struct needs its entry there too. The structs check none of their values.
 */
#pragma once

// The records of a prepared classification dataset: its manifest "dataset-manifest.json" and
// one example line of its split files. Every key is required; none takes null.

#include <cstdint>
#include <string>
#include <vector>

#include "core/json/json.h"

namespace tq::remote_training {

struct DatasetMapping {
  std::string group_column;
};
TQ_JSON_RECORD(DatasetMapping, TQ_JSON_FIELD(group_column))

struct SplitPolicy {
  std::string name;
  std::string group_normalization;
  bool no_group_overlap = false;
};
TQ_JSON_RECORD(SplitPolicy, TQ_JSON_FIELD(name), TQ_JSON_FIELD(group_normalization),
               TQ_JSON_FIELD(no_group_overlap))

struct DatasetSplit {
  std::string path;
  // The initializer matters: without it a default-constructed split would hold an indeterminate
  // count.
  std::uint64_t row_count = 0;
  std::string sha256;
};
TQ_JSON_RECORD(DatasetSplit, TQ_JSON_FIELD(path), TQ_JSON_FIELD(row_count), TQ_JSON_FIELD(sha256))

struct DatasetSplits {
  // Three named members, not a list: a manifest must state each split, even one with row_count 0.
  DatasetSplit train;
  DatasetSplit dev;
  DatasetSplit holdout;
};
TQ_JSON_RECORD(DatasetSplits, TQ_JSON_FIELD(train), TQ_JSON_FIELD(dev), TQ_JSON_FIELD(holdout))

struct DatasetManifest {
  std::string schema_version;
  std::string dataset_id;
  std::string source_sha256;
  std::string mapping_sha256;
  // Independent flags: no code here stops both from being true.
  bool local_only = false;
  bool network_required = false;
  std::string mapping_confirmation;
  // Keeps order and duplicates as given.
  std::vector<std::string> labels;
  DatasetMapping mapping;
  SplitPolicy split_policy;
  DatasetSplits splits;
  std::string artifact_root;
  std::string manifest_path;
};
TQ_JSON_RECORD(DatasetManifest, TQ_JSON_FIELD(schema_version), TQ_JSON_FIELD(dataset_id),
               TQ_JSON_FIELD(source_sha256), TQ_JSON_FIELD(mapping_sha256), TQ_JSON_FIELD(local_only),
               TQ_JSON_FIELD(network_required), TQ_JSON_FIELD(mapping_confirmation), TQ_JSON_FIELD(labels),
               TQ_JSON_FIELD(mapping), TQ_JSON_FIELD(split_policy), TQ_JSON_FIELD(splits),
               TQ_JSON_FIELD(artifact_root), TQ_JSON_FIELD(manifest_path))

struct ClassificationExample {
  std::string schema_version;
  std::string example_id;
  std::string group_id;
  std::string text;
  // The label's text itself, not an index into the manifest's labels.
  std::string label;
};
TQ_JSON_RECORD(ClassificationExample, TQ_JSON_FIELD(schema_version), TQ_JSON_FIELD(example_id),
               TQ_JSON_FIELD(group_id), TQ_JSON_FIELD(text), TQ_JSON_FIELD(label))

}  // namespace tq::remote_training
