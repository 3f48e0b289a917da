/*
 * Stores chat images as content-addressed files, one directory per session, and turns them back
 * into data URLs. An upload is decoded and checked, hashed to get its id, written under that id
 * and handed back as a reference; reading repeats the path checks and the hash before the bytes
 * are used. Both directions go through attachment_path, so the id and media type of a reference
 * are validated before they become a file name. The rest converts old transcripts with embedded
 * images through the same store path, and deletes a session's images along with the runtime's
 * memory of it.
 */
#include "chat/chat_attachments.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <limits>
#include <sstream>
#include <system_error>

#include <fmt/format.h>

#include "core/crypto.h"
#include "core/files.h"
#include "core/safe_open.h"
#include "store/db.h"
#include "core/text.h"

namespace tq::chat_attachments {

namespace {

constexpr std::size_t kMaxSessionIdBytes = 200;
constexpr std::size_t kMaxFilenameChars = 200;
constexpr std::size_t kMaxImagesPerStore = 4;
// Padded base64 of a full 8,388,608-byte image is 11,184,812 characters, so it fits. The bound is
// slightly loose: 11,184,816 characters can decode to 8,388,612 bytes, which is why decode_upload
// checks the decoded size as well.
constexpr std::size_t kMaxBase64Bytes = 11'184'818;
constexpr std::size_t kMaxImageBytes = 8'388'608;
constexpr std::size_t kMaxHydrateRefs = 40;
// Bounds the summed length of the data URLs in one hydrate call. A full-size image takes
// 11,184,812 characters plus its prefix, so two of them fit and a third does not.
constexpr std::size_t kMaxHydrateChars = 33'554'432;

struct MediaType {
  std::string_view name;
  std::string_view extension;
};

// The names are matched exactly, so "image/jpg" is refused. The extension becomes part of the
// stored file name; changing one here would leave files already stored under the old extension
// unreachable.
constexpr std::array<MediaType, 4> kMediaTypes = {{
    {"image/png", "png"},
    {"image/jpeg", "jpg"},
    {"image/gif", "gif"},
    {"image/webp", "webp"},
}};

const MediaType* find_media_type(std::string_view name) {
  for (const auto& type : kMediaTypes) {
    if (type.name == name) return &type;
  }
  return nullptr;
}

// The declared type is trusted only when the bytes carry its file signature.
bool has_signature(std::string_view type, std::string_view bytes) {
  if (type == "image/png") return bytes.starts_with(std::string_view("\x89PNG\r\n\x1a\n", 8));
  if (type == "image/jpeg") return bytes.starts_with("\xFF\xD8\xFF");
  if (type == "image/gif") return bytes.starts_with("GIF87a") || bytes.starts_with("GIF89a");
  if (type == "image/webp") {
    // Bytes 4 to 7 hold the RIFF length and are not compared. The size test has to come first,
    // since substr throws when its start lies past the end.
    return bytes.size() >= 12 && bytes.substr(0, 4) == "RIFF" && bytes.substr(8, 4) == "WEBP";
  }
  return false;
}

// Besides the shape of a SHA-256, this keeps path separators and dots out of the file name built
// from the id. Upper-case digits are refused because content_id yields lower case and the
// integrity check compares the strings exactly.
bool valid_content_id(std::string_view id) {
  if (id.size() != 64) return false;
  for (char c : id) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

// Counts characters rather than bytes. The name is a label used in references and messages; it is
// never part of the stored path, so its characters are not restricted here.
bool valid_filename(std::string_view filename) {
  std::size_t chars = text::char_count(filename);
  return chars >= 1 && chars <= kMaxFilenameChars;
}

std::string system_error_text(int err) { return std::error_code(err, std::generic_category()).message(); }

// An attachment in the data directory: never through a link planted there, never more than an
// image may hold.
files::Opened<std::string> read_file(const std::filesystem::path& path) {
  return files::read_regular(path, kMaxImageBytes, files::FinalLink::refuse);
}

// stat follows links, so a link to a regular file counts as one. write_private_atomic then fails
// to read it, because read_file refuses links, and removes the link itself rather than its target.
bool is_plain_file(const std::filesystem::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// The temporary sibling: the content id, a dot, then the process id and the time in
// nanoseconds, so concurrent writers never share one.
std::filesystem::path temporary_path(const std::filesystem::path& target) {
  auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(
      std::chrono::system_clock::now().time_since_epoch());
  std::int64_t stamp = nanos.count();
  std::filesystem::path tmp = target;
  // Only the extension changes, so the temporary file sits in the same directory as its target and
  // the later rename stays within one file system.
  tmp.replace_extension(fmt::format("tmp-{}-{}", static_cast<std::uint32_t>(::getpid()), stamp));
  return tmp;
}

Status write_all_and_sync(int fd, std::string_view bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    // write may accept only part of the data, so each round continues at the first unwritten byte.
    // After 4,096 of 10,000 bytes, the next call offers the remaining 5,904.
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      // An interrupted call wrote nothing, so the loop retries from the same position.
      if (errno == EINTR) continue;
      return fail(system_error_text(errno));
    }
    done += static_cast<std::size_t>(n);
  }
  // The data is flushed before the caller renames the file, so the final name is not given to
  // contents the system has yet to write out.
  if (::fsync(fd) != 0) return fail(system_error_text(errno));
  return {};
}

}  // namespace

std::string content_id(std::string_view bytes) { return crypto::sha256_hex(bytes); }

// The conversation runtime keeps each session's memory (its texts and the images' data URLs) in
// private files under the user's runtime directory, named by the SHA-256 of the session id: the
// transcript, any damaged copy it kept aside, and the claim of a turn that is running. They go
// with the session, whether or not the runtime is running; it reads the transcript afresh for
// every turn. A running turn keeps nothing once its claim is gone, and takes back a transcript it
// renamed into place after the claim went; one renamed before that is found by a second listing.
Status forget_runtime_transcript(std::string_view session_id) {
  const char* home = std::getenv("HOME");
  if (!home || !*home) return {};
  const std::filesystem::path dir =
      std::filesystem::path(home) / ".tarnquiver" / "runtime" / "conversation" / "sessions";
  // The dot closes the 64-digit hash, so the prefix covers every file of this session whatever its
  // suffix, and no other session's.
  const std::string prefix = crypto::sha256_hex(session_id) + ".";
  // A listing that finds nothing ends the loop; one that removed something is followed by another,
  // to catch a file renamed into place meanwhile. The count keeps a busy writer from holding the
  // caller here indefinitely.
  for (int pass = 0; pass < 4; ++pass) {
    std::error_code ec;
    std::filesystem::directory_iterator it(dir, ec);
    // A directory that cannot be listed, as when no conversation was ever kept, counts as nothing
    // to forget.
    if (ec) return {};
    bool found = false;
    for (const auto& entry : it) {
      if (!entry.path().filename().string().starts_with(prefix)) continue;
      found = true;
      // A file that vanished since the listing is no error: remove reports that through its return
      // value and leaves ec clear.
      std::filesystem::remove(entry.path(), ec);
      if (ec) return fail(fmt::format("delete the conversation memory of this session: {}", ec.message()));
    }
    if (!found) return {};
  }
  return {};
}

Result<std::filesystem::path> attachment_root_in(const std::filesystem::path& app_data_dir,
                                                 std::string_view session_id) {
  if (session_id.size() > kMaxSessionIdBytes || text::is_blank(session_id)) {
    return fail("image attachment requires a bounded chat session id");
  }
  // Hashing gives any session id a fixed-length name without separators, so an id such as "../x"
  // cannot lead out of chat-attachments.
  return app_data_dir / "chat-attachments" / crypto::sha256_hex(session_id);
}

Result<std::filesystem::path> attachment_root(const Db& db, std::string_view session_id) {
  return attachment_root_in(db.data_dir(), session_id);
}

// The extension comes from the media type table and not from the reference's filename, so
// "photo.txt" declared as image/png still maps to a .png file.
Result<std::string> validate_ref(const ChatAttachmentRef& ref) {
  if (!valid_content_id(ref.id)) return fail("image attachment has an invalid content id");
  if (!valid_filename(ref.filename)) return fail("image attachment has an invalid filename");
  const MediaType* type = find_media_type(ref.mediaType);
  if (!type) return fail(fmt::format("unsupported image type: {}", ref.mediaType));
  return std::string(type->extension);
}

Result<std::filesystem::path> attachment_path(const std::filesystem::path& session_dir,
                                              const ChatAttachmentRef& ref) {
  std::string extension = TQ_TRY(validate_ref(ref));
  return session_dir / fmt::format("{}.{}", ref.id, extension);
}

Result<std::string> decode_upload(const ChatAttachmentUpload& upload) {
  if (!valid_filename(upload.filename)) return fail("image attachment has an invalid filename");
  if (!find_media_type(upload.mediaType)) {
    return fail(fmt::format("unsupported image type: {}", upload.mediaType));
  }
  // The data URL must open with exactly this text, for example "data:image/png;base64,". Extra
  // parameters or another media type than the declared one make the upload fail.
  std::string prefix = fmt::format("data:{};base64,", upload.mediaType);
  if (!std::string_view(upload.dataUrl).starts_with(prefix)) {
    return fail("image attachment data does not match its media type");
  }
  std::string_view encoded = std::string_view(upload.dataUrl).substr(prefix.size());
  // Checked before decoding, so an oversized upload never gets a decoded copy.
  if (encoded.size() > kMaxBase64Bytes) {
    return fail(fmt::format("{} is larger than the 8 MB image limit", upload.filename));
  }
  auto bytes = crypto::base64_decode(encoded);
  if (!bytes) return fail(fmt::format("{} is not valid base64 image data", upload.filename));
  // Decides the real limit on the decoded size, and refuses an empty payload, which passes the
  // length check above.
  if (bytes->empty() || bytes->size() > kMaxImageBytes) {
    return fail(fmt::format("{} must be a non-empty image no larger than 8 MB", upload.filename));
  }
  if (!has_signature(upload.mediaType, *bytes)) {
    return fail(fmt::format("{} does not contain valid {} image bytes", upload.filename,
                            upload.mediaType));
  }
  // Moves the buffer out of the decoder's result, since copying could duplicate up to 8 MB.
  return std::move(*bytes);
}

Status write_private_atomic(const std::filesystem::path& path, std::string_view bytes) {
  // The name is derived from the contents, so a file here with other bytes, or one that cannot be
  // read, must be damaged. It is removed first; otherwise the second is_plain_file check below
  // would take it for a finished copy and keep it.
  if (is_plain_file(path)) {
    auto existing = read_file(path);
    if (existing && *existing == bytes) return {};
    std::error_code ec;
    std::filesystem::remove(path, ec);
    if (ec) return fail(fmt::format("replace damaged image attachment: {}", ec.message()));
  }
  auto tmp = temporary_path(path);
  // O_EXCL fails if the name already exists instead of reusing that file, and mode 0600 makes it
  // owner-only from its creation, with no moment of wider access.
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return fail(fmt::format("create image attachment: {}", system_error_text(errno)));
  auto written = write_all_and_sync(fd, bytes);
  ::close(fd);
  std::error_code ignored;
  if (!written) {
    std::filesystem::remove(tmp, ignored);
    return fail(fmt::format("write image attachment: {}", written.error()));
  }
  // Another writer of the same image finished first: its file holds the same bytes.
  if (is_plain_file(path)) {
    std::filesystem::remove(tmp, ignored);
    return {};
  }
  // The rename puts the complete file in place in one step, so a reader finds either no file or
  // all of its bytes.
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    // The error text is taken before the cleanup, which may overwrite errno.
    std::string err = system_error_text(errno);
    std::filesystem::remove(tmp, ignored);
    return fail(fmt::format("finish image attachment: {}", err));
  }
  return {};
}

// Works through the uploads in order and stops at the first failure. Images written before it stay
// on disk without a returned reference; sending them again finds the same bytes and writes
// nothing.
Result<std::vector<ChatAttachmentRef>> store_at(const std::filesystem::path& session_dir,
                                                const std::vector<ChatAttachmentUpload>& uploads) {
  if (uploads.empty() || uploads.size() > kMaxImagesPerStore) {
    return fail(fmt::format("attach between 1 and {} images at a time", kMaxImagesPerStore));
  }
  std::error_code ec;
  if (auto made = files::create_private_directories(session_dir); !made) {
    return fail(fmt::format("create image attachment directory: {}", made.error()));
  }
  // Resets the mode to owner-only even when the directory already existed with wider permissions.
  std::filesystem::permissions(session_dir, std::filesystem::perms::owner_all,
                               std::filesystem::perm_options::replace, ec);
  if (ec) return fail(fmt::format("secure image attachment directory: {}", ec.message()));

  std::vector<ChatAttachmentRef> refs;
  for (const auto& upload : uploads) {
    std::string bytes = TQ_TRY(decode_upload(upload));
    // Two uploads of the same image get the same id and share one file, yet each yields its own
    // reference with its own filename.
    ChatAttachmentRef ref{content_id(bytes), upload.filename, upload.mediaType};
    auto path = TQ_TRY(attachment_path(session_dir, ref));
    TQ_CHECK(write_private_atomic(path, bytes));
    refs.push_back(std::move(ref));
  }
  return refs;
}

Result<std::vector<ChatAttachmentRef>> store_uploads(const Db& db, std::string_view session_id,
                                                     const std::vector<ChatAttachmentUpload>& uploads) {
  // The session id is checked here, before store_at creates a directory.
  auto dir = TQ_TRY(attachment_root(db, session_id));
  return store_at(dir, uploads);
}

namespace {

Result<std::string> resolve_in(const std::filesystem::path& session_dir,
                               const ChatAttachmentRef& ref) {
  // The media type takes part in the lookup through the extension: a reference that names a stored
  // PNG as image/gif looks for a .gif file and is reported as unavailable.
  auto path = TQ_TRY(attachment_path(session_dir, ref));
  auto bytes = read_file(path);
  // An oversized file is told apart from other read failures, because it is present but cannot be
  // an image stored here.
  if (!bytes && bytes.error().fault == files::OpenFault::too_large) {
    return fail(fmt::format("image attachment {} is invalid", ref.filename));
  }
  if (!bytes) {
    return fail(fmt::format("image attachment {} is unavailable: {}", ref.filename, bytes.error().cause()));
  }
  if (bytes->empty() || bytes->size() > kMaxImageBytes) {
    return fail(fmt::format("image attachment {} is invalid", ref.filename));
  }
  // Hashing the bytes again catches a file that was altered or damaged after it was stored.
  if (content_id(*bytes) != ref.id) {
    return fail(fmt::format("image attachment {} failed its integrity check", ref.filename));
  }
  return fmt::format("data:{};base64,{}", ref.mediaType, crypto::base64_encode(*bytes));
}

}  // namespace

Result<std::string> resolve_data_url(const Db& db, std::string_view session_id,
                                     const ChatAttachmentRef& ref) {
  auto dir = TQ_TRY(attachment_root(db, session_id));
  return resolve_in(dir, ref);
}

Result<std::vector<HydratedChatAttachment>> hydrate_attachments(
    const Db& db, std::string_view session_id, const std::vector<ChatAttachmentRef>& refs) {
  if (refs.size() > kMaxHydrateRefs) {
    return fail(fmt::format("restore at most {} image previews at a time", kMaxHydrateRefs));
  }
  std::vector<HydratedChatAttachment> out;
  auto dir = attachment_root(db, session_id);
  // An unusable session id gives an empty list, in keeping with skipping references that do not
  // resolve.
  if (!dir) return out;
  std::size_t total = 0;
  for (const auto& ref : refs) {
    auto url = resolve_in(*dir, ref);
    if (!url) continue;
    // total never exceeds the limit, so the subtraction cannot wrap. The loop stops here instead
    // of skipping, so later, smaller images are not tried either.
    if (url->size() > kMaxHydrateChars - total) break;
    total += url->size();
    out.push_back({ref.id, ref.filename, ref.mediaType, std::move(*url)});
  }
  return out;
}

// Takes the size from the file's metadata without reading or hashing it, so the integrity check of
// resolve_in does not apply to this number.
Result<std::uint64_t> attachment_byte_count(const Db& db, std::string_view session_id,
                                            const ChatAttachmentRef& ref) {
  auto dir = TQ_TRY(attachment_root(db, session_id));
  auto path = TQ_TRY(attachment_path(dir, ref));
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    return fail(fmt::format("image attachment {} is unavailable: {}", ref.filename,
                            system_error_text(errno)));
  }
  auto size = static_cast<std::uint64_t>(st.st_size);
  if (size < 1 || size > kMaxImageBytes) {
    return fail(fmt::format("image attachment {} has an invalid size", ref.filename));
  }
  return size;
}

// Looks only at what follows the comma: neither the media type nor the size limit is checked. For
// an image that was stored from the same data, the result equals its reference id.
std::optional<std::string> data_url_content_id(std::string_view data_url) {
  auto comma = data_url.find(',');
  if (comma == std::string_view::npos) return std::nullopt;
  auto bytes = crypto::base64_decode(data_url.substr(comma + 1));
  if (!bytes) return std::nullopt;
  return content_id(*bytes);
}

Result<json::Value> migrate_legacy_at(const std::filesystem::path& session_dir,
                                      const json::Value& transcript) {
  if (!transcript.is_array()) return fail("chat transcript must be an array");
  // The rewriting happens on a copy, so a failure part way returns no half-converted transcript,
  // although images of earlier messages may already be stored.
  json::Value out = transcript;
  for (auto& message : out) {
    if (!message.is_object()) continue;
    auto attachments = message.find("attachments");
    if (attachments == message.end() || !attachments->is_array() || attachments->empty()) continue;

    std::vector<ChatAttachmentUpload> uploads;
    std::size_t references = 0;
    for (const auto& element : *attachments) {
      if (!element.is_object()) return fail("saved image attachment is invalid");
      // Both spellings of the key are accepted, data_url first; media_type and mediaType are
      // handled the same way below.
      auto url = element.find("data_url");
      if (url == element.end()) url = element.find("dataUrl");
      if (url == element.end() || !url->is_string()) {
        // An element without a string data URL is taken to be a reference already and is only
        // counted here, not validated.
        ++references;
        continue;
      }
      auto filename = element.find("filename");
      if (filename == element.end() || !filename->is_string()) {
        return fail("saved image attachment is missing its filename");
      }
      auto media_type = element.find("media_type");
      if (media_type == element.end()) media_type = element.find("mediaType");
      if (media_type == element.end() || !media_type->is_string()) {
        return fail("saved image attachment is missing its media type");
      }
      uploads.push_back({filename->get<std::string>(), media_type->get<std::string>(),
                         url->get<std::string>()});
    }
    // A message that holds nothing but references stays as it is, so a transcript that was
    // converted before passes through unchanged.
    if (uploads.empty()) continue;
    // The whole list is replaced below by the newly stored references, so existing ones would be
    // lost. The check comes before anything of this message is written.
    if (references > 0) return fail("saved chat mixes embedded images and attachment references");

    // The limits of a fresh upload apply: a message with five embedded images fails the whole
    // migration.
    auto refs = TQ_TRY(store_at(session_dir, uploads));
    json::Value replaced = json::Value::array();
    for (const auto& ref : refs) {
      replaced.push_back({{"id", ref.id}, {"filename", ref.filename}, {"mediaType", ref.mediaType}});
    }
    *attachments = std::move(replaced);
  }
  return out;
}

Result<json::Value> migrate_legacy_messages(const Db& db, std::string_view session_id,
                                            const json::Value& transcript) {
  auto dir = TQ_TRY(attachment_root(db, session_id));
  return migrate_legacy_at(dir, transcript);
}

Result<std::vector<ChatAttachmentUpload>> read_uploads(const json::Value& value) {
  return json::from_value<std::vector<ChatAttachmentUpload>>(value);
}

Result<std::vector<ChatAttachmentRef>> read_refs(const json::Value& value) {
  return json::from_value<std::vector<ChatAttachmentRef>>(value);
}

}  // namespace tq::chat_attachments

namespace tq::commands {

namespace {

template <class Items>
json::Ordered to_json_list(const Items& items) {
  // Each record is written out and parsed back into the ordered type, so its keys keep the order
  // in which they were written.
  json::Ordered out = json::Ordered::array();
  for (const auto& item : items) out.push_back(json::Ordered::parse(json::write(item)));
  return out;
}

// Nothing thrown by the file system or an allocation escapes: it becomes the command's own
// message for a failed task.
template <class Body>
Result<json::Ordered> guarded(std::string_view task_failure, Body body) {
  try {
    return body();
  } catch (const std::exception& e) {
    // The pattern arrives as a parameter, so fmt cannot check it at compile time; callers must
    // pass one with a single {} for the exception text.
    return fail(fmt::format(fmt::runtime(task_failure), e.what()));
  }
}

}  // namespace

Result<json::Ordered> chat_attachments_store(const Db& db, const std::string& session_id,
                                             const std::vector<ChatAttachmentUpload>& attachments) {
  return guarded("store image attachment task failed: {}", [&]() -> Result<json::Ordered> {
                            // TQ_TRY returns from the lambda, not from the command, so a failed
                            // Result passes through guarded with its own message and only
                            // exceptions get the task wording.
                            return to_json_list(TQ_TRY(
                                chat_attachments::store_uploads(db, session_id, attachments)));
                          });
}

Result<json::Ordered> chat_attachments_hydrate(const Db& db, const std::string& session_id,
                                               const std::vector<ChatAttachmentRef>& attachments) {
  return guarded("restore image attachment task failed: {}", [&]() -> Result<json::Ordered> {
                            return to_json_list(TQ_TRY(chat_attachments::hydrate_attachments(
                                db, session_id, attachments)));
                          });
}

Result<json::Ordered> chat_attachments_delete_session(const Db& db, const std::string& session_id) {
  auto dir = TQ_TRY(chat_attachments::attachment_root(db, session_id));
  // Comes before the directory check, because a session without images can still have runtime
  // memory. If it fails, the images are left in place and the command can be repeated.
  TQ_TRY(chat_attachments::forget_runtime_transcript(session_id));
  struct stat st {};
  // lstat examines the entry itself, so a link in the directory's place is seen even when its
  // target is gone; remove_all then deletes the link without following it.
  if (::lstat(dir.c_str(), &st) != 0) return json::Ordered(nullptr);
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  if (ec) return fail(fmt::format("delete local chat images: {}", ec.message()));
  return json::Ordered(nullptr);
}

}  // namespace tq::commands
