#pragma once

// One model snapshot, downloaded by its catalogue id: the signed session manifest, every file
// through the per-file transfer (the checksum file first), a last pass over the checksum file,
// then the metadata file and the end of the incomplete marker.

#include <filesystem>
#include <functional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"
#include "core/tasks.h"
#include "models/models.h"
#include "models/snapshot.h"
#include "models/transfer.h"

namespace tq::bootstrap {

// Sends a broadcast event to every view; failures are the sender's to swallow.
using Broadcast = std::function<void(std::string_view event, std::string payload_json)>;

// Downloads the snapshot `model_id` into the models directory. On success "bootstrap-changed"
// goes out through `broadcast` (when given) with the toolchain status. A cancelled download
// stops at its next request, chunk or file step, sends no "Error" and answers kCancelled.
Status download_model(const Broadcast& broadcast, std::string_view model_id, const ProgressChannel& channel,
                      const tasks::CancelToken& cancel, const ClientOptions& options = {});

// From the session request to the checksum pass; its failure is the one also sent as "Error".
Result<std::vector<FileMetadata>> download_model_inner(const models::SnapshotInfo& entry,
                                                       const std::filesystem::path& dir,
                                                       const ProgressChannel& channel,
                                                       const tasks::CancelToken& cancel,
                                                       const ClientOptions& options);

// Every file the checksum file names, except those already checked in transfer, must be on
// disk with its hash.
Status verify_sha256sums(const std::filesystem::path& dir, const std::set<std::string>& verified,
                         const tasks::CancelToken& cancel);

}  // namespace tq::bootstrap
