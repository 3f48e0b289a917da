// Installing into the catalogue, listing it and resolving packages and base models for a run,
// with an in-memory model catalogue and download registry.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <set>

#include "classifiers/task_models.h"
#include "shell/dispatcher.h"
#include "support/shell_test_support.h"
#include "support/temp_dir.h"
#include "task_model_fixture.h"

namespace tq {
namespace {

namespace fs = std::filesystem;
using task_models::BaseModelDownloads;
using task_models::TaskModelInfo;

// Plays the catalogue and the registry: one running download per model, as the registry keeps.
struct FakeRegistry {
  // "base-vlm" is the base model that the fixture package asks for. Tests clear the set to make it
  // unavailable.
  std::set<std::string> catalogue = {"base-vlm"};
  std::vector<agent_ops::DownloadProgress> records;  // newest first
  // When set, start returns this text as its error and adds no record.
  std::optional<std::string> start_failure;
  // Counts each call to start, refused ones included, so a zero proves that no download was even
  // tried.
  int starts = 0;

  // The callbacks hold this and read the members when called, so a test can change the registry
  // between two installations. The registry must outlive the value returned here.
  BaseModelDownloads downloads() {
    return BaseModelDownloads{
        .snapshots =
            [this] {
              std::vector<models::SnapshotInfo> out;
              for (const auto& id : catalogue) out.push_back(models::SnapshotInfo{.id = id});
              return out;
            },
        .start = [this](std::string_view model_id) -> Result<std::string> {
          ++starts;
          if (start_failure) return fail(*start_failure);
          // One running download per model. The refusal quotes the id of the running one, and a
          // finished record for the same model does not stand in the way.
          for (const auto& r : records) {
            if (r.model_id == model_id && r.status == "running") {
              return fail(fmt::format("download already in progress for {}: {}", model_id, r.id));
            }
          }
          agent_ops::DownloadProgress p;
          // Records are never removed, so the count gives a new id each time: "dl-1" for the
          // first, "dl-2" for the second.
          p.id = fmt::format("dl-{}", records.size() + 1);
          p.model_id = std::string(model_id);
          p.status = "running";
          // Put at the front to keep the newest record first.
          records.insert(records.begin(), p);
          return p.id;
        },
        .list = [this] { return records; },
    };
  }
};

// Sets the model home and the source package side by side under one temporary directory. Tests
// break the source, the installed copy or the registry and check what an installation or a listing
// makes of it.
class TaskModelCatalogue : public ::testing::Test {
 protected:
  TaskModelCatalogue() {
    // The model home is named but not created, so a test can tell from its absence that nothing
    // was written.
    env_.set("TARNQUIVER_MODEL_HOME", models_.string());
    package_ = tmp_.path() / "src" / "acme.tarnquiver-model";
    // Kept so that a test can edit a copy of the manifest and later write the original back.
    manifest_ = tq::testing::write_package(package_);
  }

  fs::path catalogue() const { return models_ / "task-models"; }
  // The suffix is appended as text. replace_extension would take the last part of "1.0.0" for an
  // extension and turn it into "1.0.tarnquiver-model".
  fs::path installed_dir(const std::string& id = "acme-intent", const std::string& version = "1.0.0") const {
    return catalogue() / id / (version + ".tarnquiver-model");
  }
  // The callbacks are made anew for each call, but they share registry_, so the downloads of an
  // earlier installation are still known to the next.
  Result<TaskModelInfo> install(const fs::path& path) {
    return task_models::install_task_model(registry_.downloads(), path.string());
  }
  // Names starting with a dot include the staging copies that an installation may leave behind.
  std::vector<std::string> hidden_entries() const {
    std::vector<std::string> out;
    // With the error code, a catalogue that does not exist gives an empty list instead of an
    // exception.
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(catalogue(), ec)) {
      if (e.path().filename().string().starts_with('.')) out.push_back(e.path().filename().string());
    }
    return out;
  }

  tq::testing::TempDir tmp_;
  // Built from tmp_, so it must stay declared after it.
  fs::path models_ = tmp_.path() / "models";
  tq::testing::ScopedEnv env_;
  fs::path package_;
  json::Value manifest_;
  FakeRegistry registry_;
};

TEST_F(TaskModelCatalogue, InstallCopiesListedFilesStartsTheBaseDownloadAndAnswersInOrder) {
  tq::testing::write_file(package_ / "notes.txt", "not listed");
  auto got = install(package_);
  ASSERT_TRUE(got.has_value()) << got.error();
  // Comparing the whole text fixes the order of the keys as well as their values. The doubled
  // braces are fmt's escapes for single ones. The byte count is filled in from the result itself,
  // so its value is not checked here.
  EXPECT_EQ(json::write(*got),
            fmt::format(R"({{"id":"acme-intent","version":"1.0.0","name":"Acme intent","publisher":"Acme Labs",)"
                        R"("runtime":"mlx_vlm_classifier_v1","base_model_id":"base-vlm","path":"{}","installed":true,)"
                        R"("verified":true,"bytes":{},"file_count":4,"top_k":5,"base_ready":false,"base_download_id":"dl-1"}})",
                        installed_dir().string(), got->bytes));
  EXPECT_TRUE(fs::exists(installed_dir() / "adapter/adapters.safetensors"));
  EXPECT_FALSE(fs::exists(installed_dir() / "notes.txt"));
  // No staging copy remains once the installation is done.
  EXPECT_THAT(hidden_entries(), ::testing::IsEmpty());
}

// A package whose files and folders are open to everyone is installed owner-only, so no other
// account can change it between its check and a run.
TEST_F(TaskModelCatalogue, AnInstalledPackageIsOwnerOnlyWhateverItsOwnBits) {
  for (const auto& e : fs::recursive_directory_iterator(package_)) fs::permissions(e.path(), fs::perms::all);
  // The recursive iterator visits what lies below the package but not the package folder itself,
  // so that is opened separately.
  fs::permissions(package_, fs::perms::all);
  // With no umask, the process cannot hide permission bits that the installation asks for by
  // mistake. The setting belongs to the whole process, so it is restored before the first
  // assertion that could leave the test early.
  const mode_t umask_before = ::umask(0);
  auto got = install(package_);
  ::umask(umask_before);
  ASSERT_TRUE(got.has_value()) << got.error();
  // perms::mask keeps the set-id and sticky bits too, so a stray one would fail the comparison.
  const auto mode = [](const fs::path& p) { return fs::status(p).permissions() & fs::perms::mask; };
  // The folders above the package count as well: write access to one of them would be enough to
  // swap the package for another.
  for (const fs::path& folder : {catalogue(), catalogue() / "acme-intent", installed_dir(), installed_dir() / "adapter"}) {
    EXPECT_EQ(mode(folder), fs::perms::owner_all) << folder;
  }
  for (const auto& e : fs::recursive_directory_iterator(installed_dir())) {
    // 0600, so the execute bits that the source files were given are dropped along with the access
    // for others.
    if (e.is_regular_file()) EXPECT_EQ(mode(e.path()), fs::perms::owner_read | fs::perms::owner_write) << e.path();
  }
}

TEST_F(TaskModelCatalogue, IdenticalReinstallCopiesNothingAndJoinsTheRunningDownload) {
  ASSERT_TRUE(install(package_).has_value());
  // Remembers the inode of one installed file, to see later whether the file was replaced.
  struct stat before {};
  ASSERT_EQ(::stat((installed_dir() / "head.npz").c_str(), &before), 0);

  auto again = install(package_);
  ASSERT_TRUE(again.has_value()) << again.error();
  EXPECT_TRUE(again->installed);
  // The registry refuses a second running download for the same model, yet the installation
  // succeeds and reports the id of the one under way.
  EXPECT_EQ(again->base_download_id, "dl-1");
  EXPECT_EQ(registry_.records.size(), 1u);
  struct stat after {};
  ASSERT_EQ(::stat((installed_dir() / "head.npz").c_str(), &after), 0);
  // A new copy moved into place would normally have another inode.
  EXPECT_EQ(before.st_ino, after.st_ino);

  // Once the download has finished, a new one starts.
  registry_.records[0].status = "done";
  // The finished record no longer blocks a start. It still counts towards the next id, so the new
  // download is "dl-2".
  EXPECT_EQ(install(package_)->base_download_id, "dl-2");
}

TEST_F(TaskModelCatalogue, ReinstallWithAnyDifferenceOrOverADamagedCopyFails) {
  ASSERT_TRUE(install(package_).has_value());

  // The name is not part of a package's identity, but the same id and version with another name
  // still counts as different contents.
  json::Value renamed = manifest_;
  renamed["name"] = "Acme intent v2";
  tq::testing::write_manifest(package_, renamed);
  EXPECT_EQ(install(package_).error(), "acme-intent 1.0.0 is already installed with different contents");

  json::Value reordered = manifest_;
  // The same files in another order: what the manifest commits to is unchanged, and the
  // reinstallation is refused all the same.
  std::swap(reordered["files"][0], reordered["files"][1]);
  tq::testing::write_manifest(package_, reordered);
  EXPECT_EQ(install(package_).error(), "acme-intent 1.0.0 is already installed with different contents");

  // The source is put back as it was, so the damaged installed copy is the one thing wrong.
  tq::testing::write_manifest(package_, manifest_);
  // The damage keeps the file's length. The size is compared first, so a longer or shorter text
  // would give the size message instead.
  tq::testing::write_file(installed_dir() / "head.npz", "head weightz");
  EXPECT_EQ(install(package_).error(), "SHA-256 mismatch for head.npz");
}

TEST_F(TaskModelCatalogue, BaseModelNeitherPresentNorInTheCatalogueStopsBeforeAnyWrite) {
  // The base model is now neither on disk nor offered for download, so the installation could
  // never become usable.
  registry_.catalogue.clear();
  EXPECT_EQ(install(package_).error(), "required base model is not available for automatic download: base-vlm");
  // Not even the model home is created, so the base model is looked up before the first write.
  EXPECT_FALSE(fs::exists(models_));
  EXPECT_EQ(registry_.starts, 0);
}

TEST_F(TaskModelCatalogue, PresentBaseModelNeedsNoDownload) {
  // With an empty catalogue, success shows that a base model on disk is enough and need not be on
  // offer.
  registry_.catalogue.clear();
  tq::testing::write_base_model(models_, "base-vlm");
  auto got = install(package_);
  ASSERT_TRUE(got.has_value()) << got.error();
  EXPECT_TRUE(got->base_ready);
  EXPECT_EQ(got->base_download_id, std::nullopt);
  EXPECT_EQ(registry_.starts, 0);
}

TEST_F(TaskModelCatalogue, AFailedDownloadStartLeavesThePackageInstalled) {
  registry_.start_failure = "download registry is not available";
  EXPECT_EQ(install(package_).error(), "download registry is not available");
  // The error is returned after the package is in place. A caller that sees the failure must not
  // take it to mean that nothing was installed; the listing still shows the package, without a
  // base model or a download id.
  auto listed = task_models::list_task_models();
  ASSERT_TRUE(listed.has_value());
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_FALSE((*listed)[0].base_ready);
  EXPECT_EQ((*listed)[0].base_download_id, std::nullopt);
}

TEST_F(TaskModelCatalogue, InvalidPackageWritesNothing) {
  // Twelve characters, the same length as the original, so the check gets past the size and fails
  // on the digest.
  tq::testing::write_file(package_ / "head.npz", "tampered!!!!");
  EXPECT_EQ(install(package_).error(), "SHA-256 mismatch for head.npz");
  EXPECT_FALSE(fs::exists(catalogue()));
}

TEST_F(TaskModelCatalogue, ListingSortsByteWiseAndSkipsHiddenAndFailingEntries) {
  // A catalogue that does not exist yet is an empty list and not an error.
  EXPECT_THAT(*task_models::list_task_models(), ::testing::IsEmpty());
  for (const auto& [id, version] : std::vector<std::pair<std::string, std::string>>{
           {"alpha", "9"}, {"Zeta", "1"}, {"alpha", "10"}}) {
    // Written straight into the catalogue and out of order, so the order of the result is the work
    // of the listing.
    tq::testing::write_package(installed_dir(id, version), {.id = id, .version = version});
  }
  // A staging copy left by an interrupted installation, a broken package and a stray file.
  tq::testing::write_package(catalogue() / ".installing-x-1.tarnquiver-model" / "nested.tarnquiver-model");
  // A valid package at the usual depth, passed over just because its id folder starts with a dot.
  tq::testing::write_package(catalogue() / ".hidden" / "1.0.0.tarnquiver-model");
  tq::testing::write_package(installed_dir("broken", "1"), {.id = "broken", .version = "1"});
  // A listed file is missing, so this package fails validation. It is left out without failing the
  // listing.
  fs::remove(installed_dir("broken", "1") / "head.npz");
  tq::testing::write_file(catalogue() / "stray.txt", "x");

  auto listed = task_models::list_task_models();
  ASSERT_TRUE(listed.has_value()) << listed.error();
  std::vector<std::string> order;
  for (const auto& i : *listed) {
    order.push_back(i.id + " " + i.version);
    EXPECT_TRUE(i.installed);
    EXPECT_EQ(i.path, installed_dir(i.id, i.version).string());
  }
  // In byte order "Z" (90) comes before "a" (97), and "10" before "9" because "1" is less than
  // "9". Versions are not compared as numbers.
  EXPECT_THAT(order, ::testing::ElementsAre("Zeta 1", "alpha 10", "alpha 9"));
}

TEST_F(TaskModelCatalogue, InstalledTaskModelChecksIdentityBeforeAndAfterReadingIt) {
  // Placed by hand under another identity: listed, but not resolvable for a run.
  tq::testing::write_package(installed_dir("acme", "2.0"), {.id = "other", .version = "1.0"});
  auto listed = task_models::list_task_models();
  ASSERT_EQ(listed->size(), 1u);
  // The listing shows the identity in the manifest, not the one the folders suggest.
  EXPECT_EQ((*listed)[0].id, "other");
  // Resolving finds the folder by the id and version asked for, then compares them with the
  // manifest, which says "other" and "1.0" here.
  EXPECT_EQ(task_models::installed_task_model("acme", "2.0").error(),
            "installed task-model identity does not match its path");

  ASSERT_TRUE(install(package_).has_value());
  auto resolved = task_models::installed_task_model("acme-intent", "1.0.0");
  ASSERT_TRUE(resolved.has_value()) << resolved.error();
  EXPECT_EQ(resolved->dir, installed_dir());
  EXPECT_EQ(resolved->manifest.runtime.base_model.id, "base-vlm");

  // Identifiers are checked before the model home is even looked up.
  env_.unset("TARNQUIVER_MODEL_HOME").unset("HOME");
  // No model home can be found any more, so an error about the version, and then about the id,
  // shows that both are checked first. The valid pair after them gets as far as the missing home.
  EXPECT_EQ(task_models::installed_task_model("acme-intent", "1/0").error(), "invalid model version: \"1/0\"");
  EXPECT_EQ(task_models::installed_task_model("..", "1").error(), "invalid model id: \"..\"");
  EXPECT_EQ(task_models::installed_task_model("acme-intent", "1.0.0").error(),
            "cannot resolve Tarnquiver model directory");
  EXPECT_EQ(task_models::list_task_models().error(), "cannot resolve Tarnquiver model directory");
}

// A version is part of the folder name only: versions made of dots install, list and resolve
// inside their id's folder like any other, and nothing lands beside the catalogue.
TEST_F(TaskModelCatalogue, VersionsOfDotsInstallListAndResolveInsideTheirFolder) {
  std::vector<std::string> listed_versions;
  for (const char* version : {".", "..", ".1"}) {
    SCOPED_TRACE(version);
    // Here the version is a whole path component, so ".." does climb one level, from "dots" back
    // to tmp_. The source still lies inside the temporary directory.
    const fs::path source = tmp_.path() / "dots" / version / "dots.tarnquiver-model";
    tq::testing::write_package(source, {.id = "dots", .version = version});
    auto got = install(source);
    ASSERT_TRUE(got.has_value()) << got.error();
    // For ".." the folder is "...tarnquiver-model", an ordinary name with three dots, and no
    // component is ".." by itself.
    EXPECT_EQ(got->path, installed_dir("dots", version).string());
    EXPECT_TRUE(fs::is_regular_file(installed_dir("dots", version) / "manifest.json"));
    auto resolved = task_models::installed_task_model("dots", version);
    ASSERT_TRUE(resolved.has_value()) << resolved.error();
    EXPECT_EQ(resolved->dir, installed_dir("dots", version));
    EXPECT_EQ(resolved->manifest.version, version);
  }
  for (const auto& i : *task_models::list_task_models()) listed_versions.push_back(i.version);
  // Byte order again: "." is the beginning of the other two and comes first, and the second "."
  // (46) sorts before "1" (49).
  EXPECT_THAT(listed_versions, ::testing::ElementsAre(".", "..", ".1"));
  // Only the id's folder holds them: the catalogue and the model home hold nothing else.
  EXPECT_EQ(std::distance(fs::directory_iterator(catalogue()), fs::directory_iterator()), 1);
  EXPECT_EQ(std::distance(fs::directory_iterator(catalogue() / "dots"), fs::directory_iterator()), 3);
  EXPECT_EQ(std::distance(fs::directory_iterator(models_), fs::directory_iterator()), 1);
}

TEST_F(TaskModelCatalogue, CachedBaseModelNeedsACompleteSnapshotInsideTheModelHome) {
  // The message is a format string filled in for each model. It is not a compile-time constant,
  // which is why fmt::runtime is needed below.
  const std::string missing = "required base model is not downloaded: {}. Download it in Models first";
  tq::testing::write_base_model(models_, "ready");
  // A slash in a model id makes nested folders under the model home.
  tq::testing::write_base_model(models_, "org/nested");
  tq::testing::write_base_model(models_, "partial");
  // The marker makes a snapshot that otherwise looks complete count as not downloaded.
  tq::testing::write_file(models_ / "partial" / ".tarnquiver-snapshot.incomplete", "");
  // An existing but empty folder is not enough either.
  fs::create_directories(models_ / "no-config");

  EXPECT_EQ(*task_models::cached_base_model("ready"), models_ / "ready");
  EXPECT_EQ(*task_models::cached_base_model("org/nested"), models_ / "org/nested");
  EXPECT_EQ(task_models::cached_base_model("partial").error(), fmt::format(fmt::runtime(missing), "partial"));
  EXPECT_EQ(task_models::cached_base_model("no-config").error(), fmt::format(fmt::runtime(missing), "no-config"));
  // The id obeys the same path rules as a bundle member and gives the same messages. "../ready" is
  // refused as a path, without a word on whether a model is there.
  EXPECT_EQ(task_models::cached_base_model("../ready").error(), "unsafe bundle path: ../ready");
  EXPECT_EQ(task_models::cached_base_model("/abs").error(), "bundle path must be relative: /abs");
}

TEST_F(TaskModelCatalogue, CommandsAnswerThroughTheWindowDispatcher) {
  // Uses the process-wide dispatcher, so the calls go by command name and JSON arguments instead
  // of calling the functions directly.
  tq::testing::Harness harness(&dispatcher::global());
  auto [ok, text] = harness.reply(harness.call("inspect_task_model", json::Value{{"path", package_.string()}}));
  ASSERT_TRUE(ok) << text;
  auto inspected = json::Ordered::parse(text);
  EXPECT_EQ(inspected["installed"], false);
  EXPECT_EQ(inspected["path"], package_.string());
  // A missing download id is written as null and not left out.
  EXPECT_TRUE(inspected["base_download_id"].is_null());
  // Inspecting does not create the catalogue.
  EXPECT_FALSE(fs::exists(catalogue()));

  auto [listed_ok, listed] = harness.reply(harness.call("list_task_models", json::Value::object()));
  EXPECT_TRUE(listed_ok);
  EXPECT_EQ(listed, "[]");

  // With the base model on disk the command has no download to start.
  tq::testing::write_base_model(models_, "base-vlm");
  auto [installed_ok, installed] = harness.reply(harness.call("install_task_model", json::Value{{"path", package_.string()}}));
  ASSERT_TRUE(installed_ok) << installed;
  // After installation the path is the one in the catalogue, whereas inspection reported the
  // source folder.
  EXPECT_EQ(json::Ordered::parse(installed)["path"], installed_dir().string());
  auto [relisted_ok, relisted] = harness.reply(harness.call("list_task_models", json::Value::object()));
  EXPECT_TRUE(relisted_ok);
  EXPECT_EQ(json::Ordered::parse(relisted).size(), 1u);

  auto [bad_ok, bad] = harness.reply(harness.call("inspect_task_model", json::Value{{"path", (tmp_.path() / "none").string()}}));
  EXPECT_FALSE(bad_ok);
  // A failure reaches the window as a JSON string, so the expected text is quoted in the same way.
  EXPECT_EQ(bad, tq::testing::json_string("No such file or directory"));
}

}  // namespace
}  // namespace tq
