/*
 * Carries a snapshot download from catalogue id to finished directory. download_model checks the
 * id, creates the directory, writes the incomplete marker and calls download_model_inner, which
 * fetches the session manifest, transfers the files one by one with the checksum file first, and
 * ends with verify_sha256sums. The marker goes away after the metadata is written, so a failed or
 * cancelled transfer leaves it behind. The cancel token is tested between steps, and ahead of the
 * error when a transfer returns.
 */
#include "models/snapshot_download.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <limits>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "core/files.h"
#include "core/text.h"
#include "core/time.h"
#include "models/bootstrap.h"

namespace tq::bootstrap {

namespace fs = std::filesystem;

namespace {

std::string lossy(const fs::path& p) { return text::from_utf8_lossy(p.native()); }

auto cancelled() { return fail(std::string(kCancelled)); }

// Writes a file of the snapshot directory itself (marker, metadata), never through a link.
Status write_in(const fs::path& dir, std::string_view leaf, std::string_view bytes) {
  SnapshotPath at = TQ_TRY(open_under(dir, leaf, false));
  auto fd = TQ_TRY(open_at(at, at.leaf, O_WRONLY | O_CREAT | O_TRUNC));
  // A write may take fewer bytes than offered, so the loop drops what was taken and goes on. A
  // failure part way leaves a shortened file, as O_TRUNC has already discarded the old content.
  while (!bytes.empty()) {
    const ssize_t put = ::write(fd.get(), bytes.data(), bytes.size());
    if (put < 0 && errno == EINTR) continue;
    if (put <= 0) return fail(put == 0 ? std::string("failed to write whole buffer") : errno_text(errno));
    bytes.remove_prefix(static_cast<std::size_t>(put));
  }
  return {};
}

// ~/.tarnquiver holds credentials and discovery files too: when the models directory is the one
// inside it and it does not exist yet, it is made private first.
Status create_models_parent(const fs::path& models) {
  const fs::path parent = models.parent_path();
  std::error_code ec;
  // An existing parent is left as it is, so this has to run before the model directory is created;
  // afterwards the parent would exist and be skipped.
  if (parent.filename() == ".tarnquiver" && !fs::exists(parent, ec)) return files::ensure_private_dir(parent);
  return {};
}

std::optional<std::uint64_t> plan_total(const std::vector<SessionFile>& files) {
  std::uint64_t sum = 0;
  for (const auto& f : files) {
    const auto size = expected_size(f);
    // One file without a size makes the whole total unknown; an empty list gives 0.
    if (!size) return std::nullopt;
    // The room left is compared before adding, so the sum stops at the maximum instead of
    // wrapping: with 5 left, a size of 6 gives the maximum.
    sum = *size > std::numeric_limits<std::uint64_t>::max() - sum ? std::numeric_limits<std::uint64_t>::max()
                                                                   : sum + *size;
  }
  return sum;
}

}  // namespace

Status verify_sha256sums(const fs::path& dir, const std::set<std::string>& verified, const tasks::CancelToken& cancel) {
  // Read from disk again, so a list left in dir by an earlier download counts even when this
  // manifest brought none.
  const SumsMap sums = TQ_TRY(parse_sha256sums(dir));
  for (const auto& [name, want] : sums) {
    if (verified.contains(name)) continue;
    if (cancel.cancelled()) return cancelled();
    // These names come from the checksum file, and open_under does not reject "..", so the name
    // rule has to be applied first.
    TQ_CHECK(safe_target(dir, name));
    auto at = open_under(dir, name, false);
    if (!at) return fail(fmt::format("read {} for SHA256 failed: {}", name, at.error()));
    auto fd = open_at(*at, at->leaf, O_RDONLY);
    if (!fd) return fail(fmt::format("read {} for SHA256 failed: {}", name, fd.error()));
    crypto::Sha256 hash;
    // 4 << 20 is 4194304 bytes per read, which keeps memory fixed for large files and sets how
    // often cancellation is noticed.
    std::string block(std::size_t{4} << 20, '\0');
    for (;;) {
      if (cancel.cancelled()) return cancelled();
      const ssize_t got = ::read(fd->get(), block.data(), block.size());
      if (got < 0 && errno == EINTR) continue;
      if (got < 0) return fail(fmt::format("read {} for SHA256 failed: {}", name, errno_text(errno)));
      if (got == 0) break;
      hash.update(std::string_view(block.data(), static_cast<std::size_t>(got)));
    }
    if (hash.finish_hex() != want) return fail(fmt::format("sha256 mismatch for {}", name));
  }
  return {};
}

Result<std::vector<FileMetadata>> download_model_inner(const models::SnapshotInfo& entry, const fs::path& dir,
                                                       const ProgressChannel& channel,
                                                       const tasks::CancelToken& cancel,
                                                       const ClientOptions& options) {
  // 6 and 7.
  channel.log(fmt::format("requesting signed session for {}", entry.id));
  auto client = download_client(options);
  if (!client) return fail(fmt::format("http client init failed: {}", client.error()));

  // 8 and 9. The session manifest; no credential of the user goes with it.
  const std::string& session_url = *entry.session_url;
  auto answer = client->open(http_client::Request::get(session_url).cancel_with(cancel));
  // Tested before the answer, so a request broken off by cancellation is reported as cancelled and
  // not as a failed session.
  if (cancel.cancelled()) return cancelled();
  if (!answer) return fail(fmt::format("session request failed: {}", answer.error()));
  if (answer->status() >= 400) {
    return fail(fmt::format("session request failed: {}", http_client::status_text(answer->status())));
  }
  auto body = answer->read_all();
  if (cancel.cancelled()) return cancelled();
  if (!body) return fail(fmt::format("session manifest parse failed: {}", body.error()));
  auto manifest = json::read<SessionManifest>(*body);
  if (!manifest) return fail(fmt::format("session manifest parse failed: {}", manifest.error()));

  // 10 and 11.
  std::vector<SessionFile> files = std::move(manifest->files);
  std::stable_sort(files.begin(), files.end(),
                   [](const SessionFile& a, const SessionFile& b) { return file_name(a) < file_name(b); });
  // Sent before the checksum file leaves the list, so it is counted: two model files plus
  // SHA256SUMS give 3.
  channel.send(event::Plan{files.size(), plan_total(files)});

  // 12. The checksum file goes first, so the other files can be checked as they arrive.
  std::vector<FileMetadata> done;
  SumsMap sums;
  auto sums_entry = std::find_if(files.begin(), files.end(), [](const SessionFile& f) { return is_sums_file(file_name(f)); });
  if (sums_entry != files.end()) {
    // Copied because erase invalidates the iterator, and taken out so the loop below does not
    // fetch it again.
    SessionFile entry_copy = *sums_entry;
    files.erase(sums_entry);
    done.push_back(TQ_TRY(download_file(*client, entry_copy, std::nullopt, dir, channel, cancel)));
    sums = TQ_TRY(parse_sha256sums(dir));
  }

  // 13. One file after another, in name order.
  std::set<std::string> verified;
  for (const auto& file : files) {
    if (cancel.cancelled()) return cancelled();
    // Normalised like the keys of sums, so a manifest name "./a.bin" finds the list entry "a.bin".
    const std::string key = normalize_sums_name(file_name(file));
    std::optional<std::string> want;
    if (auto it = sums.find(key); it != sums.end()) want = it->second;
    done.push_back(TQ_TRY(download_file(*client, file, want, dir, channel, cancel)));
    // Spares verify_sha256sums a second read of a file whose hash went along with its transfer.
    if (want) verified.insert(key);
  }

  // 14.
  TQ_CHECK(verify_sha256sums(dir, verified, cancel));
  return done;
}

Status download_model(const Broadcast& broadcast, std::string_view model_id, const ProgressChannel& channel,
                      const tasks::CancelToken& cancel, const ClientOptions& options) {
  // 1 and 2.
  const auto catalogue = models::snapshots();
  const auto found = std::find_if(catalogue.begin(), catalogue.end(),
                                  [&](const models::SnapshotInfo& s) { return s.id == model_id; });
  if (found == catalogue.end()) return fail(fmt::format("unknown snapshot model id: {}", model_id));
  const models::SnapshotInfo& entry = *found;
  if (!entry.session_url) return fail(fmt::format("snapshot has no session URL: {}", model_id));
  // The id names a directory: a hosted catalogue must not steer it elsewhere.
  if (!files::is_plain_component(entry.id)) {
    return fail(fmt::format("invalid snapshot model id: {}", text::debug_quote(entry.id)));
  }
  if (cancel.cancelled()) return cancelled();

  // 3 and 4.
  const fs::path root = models_dir();
  const fs::path dir = root / entry.id;
  if (auto made = create_models_parent(root); !made) return fail(fmt::format("create model dir failed: {}", made.error()));
  if (auto made = files::create_private_directories(dir); !made) {
    return fail(fmt::format("create model dir failed: {}", made.error()));
  }
  std::error_code ec;
  if (auto marked = write_in(dir, models::kIncompleteMarker, fmt::format("model_id={}\n", entry.id)); !marked) {
    return fail(fmt::format("mark incomplete failed: {}", marked.error()));
  }

  // 5 to 14.
  auto transferred = download_model_inner(entry, dir, channel, cancel, options);
  // A transfer that has just succeeded also counts as cancelled here: no metadata is written and
  // the marker stays.
  if (cancel.cancelled()) return cancelled();
  if (!transferred) {
    channel.send(event::Error{transferred.error()});
    return fail(transferred.error());
  }

  // 15 to 17.
  const SnapshotMetadata metadata{std::string(kSnapshotSchema), entry.id, entry.name, entry.loader,
                                  *entry.session_url, time::rfc3339(time::now()), lossy(dir), *transferred};
  // Comes before the marker is removed: a stop between the two leaves a marked directory, not an
  // unmarked one without metadata.
  if (auto written = write_in(dir, kSnapshotMetadataFile, json::write_pretty(metadata)); !written) {
    return fail(fmt::format("write snapshot metadata failed: {}", written.error()));
  }
  ::unlinkat(AT_FDCWD, (dir / models::kIncompleteMarker).c_str(), 0);
  // A serving manifest from the download stays, but it may start only the managed launcher.
  if (std::any_of(transferred->begin(), transferred->end(),
                  [](const FileMetadata& f) { return is_serving_manifest(f.name); })) {
    channel.log(fmt::format("kept serving manifest {} that came with the download; it may name only the managed launcher",
                            lossy(dir / models::kServingManifest)));
  }
  channel.send(event::Done{lossy(dir), transferred->size()});

  // 18.
  if (broadcast) {
    // Building the status text is inside the try too, so an exception there cannot turn a finished
    // download into a failure.
    try {
      broadcast("bootstrap-changed", json::write(status()));
    } catch (...) {
      // The download is done; a view that misses the event catches up on its next poll.
    }
  }
  return {};
}

}  // namespace tq::bootstrap
