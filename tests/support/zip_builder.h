/*
 * Collects named members and writes them, in the order added, into a zip archive held in memory.
 * The add calls only store data and can be chained; libzip comes in when the bytes are asked for,
 * and its failures are reported as test failures.
 */
#pragma once

#include <zip.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace tq::testing {

// Builds a zip archive in memory with libzip, for fixtures (workbooks, packages, bombs).
class ZipBuilder {
 public:
  struct Member {
    std::string name;
    std::string content;
    bool store = false;                    // stored instead of deflated
    std::optional<std::uint32_t> unix_mode;  // st_mode bits written as Unix attributes
  };

  ZipBuilder& add(std::string name, std::string content, bool store = false) {
    members_.push_back({std::move(name), std::move(content), store, std::nullopt});
    return *this;
  }
  ZipBuilder& add_with_mode(std::string name, std::string content, std::uint32_t mode) {
    members_.push_back({std::move(name), std::move(content), false, mode});
    return *this;
  }

  std::string bytes() const {
    zip_error_t error;
    zip_error_init(&error);
    zip_source_t* buffer = zip_source_buffer_create(nullptr, 0, 0, &error);
    zip_t* archive = zip_open_from_source(buffer, ZIP_TRUNCATE, &error);
    EXPECT_NE(archive, nullptr);
    if (!archive) return {};
    // Closing the archive drops its reference to the buffer; this extra one keeps the buffer
    // readable afterwards.
    zip_source_keep(buffer);
    for (const Member& m : members_) {
      zip_int64_t index;
      // A trailing slash makes a directory entry, and the member's content is ignored.
      if (m.name.ends_with('/')) {
        index = zip_dir_add(archive, m.name.c_str(), ZIP_FL_ENC_UTF_8);
      } else {
        // The 0 leaves ownership here: libzip reads the content during zip_close, so `members_`
        // must stay unchanged until then.
        zip_source_t* data = zip_source_buffer(archive, m.content.data(), m.content.size(), 0);
        index = zip_file_add(archive, m.name.c_str(), data, ZIP_FL_ENC_UTF_8);
      }
      EXPECT_GE(index, 0) << m.name;
      if (index < 0) continue;
      zip_set_file_compression(archive, index, m.store ? ZIP_CM_STORE : ZIP_CM_DEFLATE, 0);
      if (m.unix_mode) {
        // Unix mode bits belong in the upper half of the attributes: octal 100644 becomes 81A40000
        // hex.
        zip_file_set_external_attributes(archive, index, 0, ZIP_OPSYS_UNIX, *m.unix_mode << 16);
      }
    }
    EXPECT_EQ(zip_close(archive), 0);
    std::string out;
    if (zip_source_open(buffer) == 0) {
      char chunk[8192];
      zip_int64_t n;
      while ((n = zip_source_read(buffer, chunk, sizeof chunk)) > 0) out.append(chunk, n);
      zip_source_close(buffer);
    }
    zip_source_free(buffer);
    zip_error_fini(&error);
    return out;
  }

 private:
  std::vector<Member> members_;
};

}  // namespace tq::testing
