#include "classifiers/task_model_archive.h"

namespace tq::task_models {

Result<PreparedBundle> unpack_archive(const std::filesystem::path&) {
  return fail("task model is not a readable ZIP archive: not built yet");
}

}  // namespace tq::task_models
