#pragma once

#include <filesystem>

#include "classifiers/task_models.h"
#include "core/result.h"

namespace tq::task_models {

// Unpacks the archive into a fresh private working directory and finds the package root in it;
// the working directory is gone again on every failure.
Result<PreparedBundle> unpack_archive(const std::filesystem::path& archive);

}  // namespace tq::task_models
