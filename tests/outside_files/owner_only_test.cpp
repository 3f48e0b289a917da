// Under umask 000, everything the application creates under the user's home is owner-only.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <fmt/format.h>

#include "chat/chat_attachments.h"
#include "core/crypto.h"
#include "core/files.h"
#include "fusion/export_location.h"
#include "models/snapshot.h"
#include "store/db.h"
#include "support/helper_env.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;

class Umask {
 public:
  explicit Umask(mode_t mask) : old_(::umask(mask)) {}
  ~Umask() { ::umask(old_); }

 private:
  mode_t old_;
};

TEST(OwnerOnly, EverythingCreatedUnderHomeIsOwnerOnlyWhateverTheUmask) {
  tq::testing::TempDir tmp;
  tq::testing::ScopedEnv env;
  const fs::path home = fs::canonical(tmp.path()) / "home";
  fs::create_directory(home);
  ::chmod(home.c_str(), 0700);
  env.set("HOME", home.string());
  const Umask open_to_all(0);

  // The data directory and its database, from a home that has neither ~/.local nor ~/.local/share.
  auto db = tq::Db::open(home / ".local/share/com.glimmerast.app");
  ASSERT_TRUE(db) << db.error();

  // Exports: an agent's into the restricted root and the window's default one, into folders
  // that do not exist yet.
  const fs::path exports = tq::fusion::exports_root();
  ASSERT_TRUE(tq::fusion::write_export_files({{exports / "fusion-benchmark" / "comparison.json", "{}"}}, true));
  ASSERT_TRUE(tq::fusion::write_export_files({{exports / "fusion-benchmark/deeper/handoff.json", "{}"}}, false));

  // A chat image kept for its session.
  const std::string png = std::string("\x89PNG\r\n\x1a\n", 8) + "rest";
  auto stored = tq::chat_attachments::store_uploads(
      **db, "session-1", {{"cat.png", "image/png", "data:image/png;base64," + tq::crypto::base64_encode(png)}});
  ASSERT_TRUE(stored) << stored.error();

  // A model's folder, as a download makes it, and a file in a folder made on the way.
  const fs::path model = home / ".tarnquiver/models/org-model";
  ASSERT_TRUE(tq::files::create_private_directories(model));
  auto at = tq::bootstrap::open_under(model, "sub/weights.bin", true);
  ASSERT_TRUE(at) << at.error();
  ASSERT_TRUE(tq::bootstrap::open_at(*at, at->leaf, O_WRONLY | O_CREAT | O_TRUNC));

  std::vector<std::string> loose;
  std::string listing;
  for (auto it = fs::recursive_directory_iterator(home); it != fs::recursive_directory_iterator(); ++it) {
    struct stat st {};
    ASSERT_EQ(::lstat(it->path().c_str(), &st), 0);
    const mode_t mode = st.st_mode & 07777;
    const bool dir = S_ISDIR(st.st_mode);
    const std::string line = fmt::format("{:04o} {}{}", mode, fs::relative(it->path(), home).string(), dir ? "/" : "");
    listing += line + "\n";
    if (mode != (dir ? 0700 : 0600)) loose.push_back(line);
  }
  for (const char* made : {".local/share/com.glimmerast.app/tarnquiver.db", ".tarnquiver/exports/fusion-benchmark/comparison.json",
                           ".tarnquiver/exports/fusion-benchmark/deeper/handoff.json", ".tarnquiver/models/org-model/sub/weights.bin"}) {
    EXPECT_NE(listing.find(made), std::string::npos) << made << " was not made:\n" << listing;
  }
  EXPECT_TRUE(loose.empty()) << "not owner-only:\n" << fmt::format("{}", fmt::join(loose, "\n")) << "\nall:\n"
                             << listing;
}

}  // namespace
