// Pieces the chat tests share: an application with a store, warm slots played by a fixed list,
// model directories with a known context window, and stored images of chosen sizes.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "chat/chat_attachments.h"
#include "chat/local_slots.h"
#include "core/crypto.h"
#include "runtime/runtime_fixtures.h"
#include "store/db.h"
#include "support/helper_env.h"

namespace tq::testing {

inline chat::LocalSlot running_slot(std::uint32_t id, std::string model_path, std::uint16_t port,
                                    double mem_gb = 4.0, std::optional<std::string> model_id = std::nullopt) {
  chat::LocalSlot s;
  s.id = id;
  s.model_id = model_id ? model_id : std::optional<std::string>(std::filesystem::path(model_path).filename().string());
  s.model_path = std::move(model_path);
  s.state = "running";
  s.port = port;
  s.mem_gb = mem_gb;
  return s;
}

inline chat::LocalSlot slot_in_state(std::uint32_t id, std::string state, std::string model_path = "/m/x-2b") {
  chat::LocalSlot s = running_slot(id, std::move(model_path), 9000 + static_cast<std::uint16_t>(id));
  s.state = std::move(state);
  return s;
}

// A model directory whose config names the context window (none: no config at all).
inline std::string model_dir(const std::filesystem::path& root, const std::string& name,
                             std::optional<std::uint64_t> window) {
  auto dir = root / name;
  std::filesystem::create_directories(dir);
  if (window) write_file(dir / "config.json", fmt::format(R"({{"max_position_embeddings":{}}})", *window));
  return dir.string();
}

// A PNG-signed image of exactly `size` bytes; `salt` keeps equal sizes apart.
inline std::string png_of_size(std::size_t size, char salt = 'a') {
  std::string bytes = std::string("\x89PNG\r\n\x1a\n", 8);
  bytes.resize(size, salt);
  return bytes;
}

inline ChatAttachmentUpload png_upload(const std::string& bytes, std::string name = "img.png") {
  return {std::move(name), "image/png", "data:image/png;base64," + crypto::base64_encode(bytes)};
}

// Stores the images in the session's directory and gives their references.
inline std::vector<ChatAttachmentRef> store_images(Db& db, const std::string& session,
                                                   const std::vector<std::string>& images) {
  std::vector<ChatAttachmentUpload> uploads;
  for (std::size_t i = 0; i < images.size(); ++i) uploads.push_back(png_upload(images[i], fmt::format("i{}.png", i)));
  auto refs = chat_attachments::store_uploads(db, session, uploads);
  EXPECT_TRUE(refs) << refs.error();
  return refs ? *refs : std::vector<ChatAttachmentRef>{};
}

inline std::size_t files_under(const std::filesystem::path& dir) {
  std::size_t n = 0;
  std::error_code ec;
  for (auto it = std::filesystem::recursive_directory_iterator(dir, ec); !ec && it != std::filesystem::end(it); ++it) {
    if (it->is_regular_file()) ++n;
  }
  return n;
}

// Slots a test can change; registered as residency would register itself.
class SettableSlots final : public chat::LocalSlots {
 public:
  std::vector<chat::LocalSlot> slots() const override {
    std::lock_guard lock(mutex_);
    return slots_;
  }
  void set(std::vector<chat::LocalSlot> slots) {
    std::lock_guard lock(mutex_);
    slots_ = std::move(slots);
  }

 private:
  mutable std::mutex mutex_;  // guards slots_
  std::vector<chat::LocalSlot> slots_;
};

struct ChatApp : AppWithStore {
  std::shared_ptr<SettableSlots> slots = std::make_shared<SettableSlots>();
  ChatApp() { app->manage<chat::LocalSlots>(slots); }
};

}  // namespace tq::testing
