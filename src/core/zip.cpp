/*
 * Opens zip archives through a libzip bound at run time and hands out their members with every
 * decompressed chunk checked against limits. The ways of opening all end with a zip_t held in an
 * Impl, and all start with require_library(), the one place that looks at whether the library
 * loaded; the other methods call the table directly. Reading goes through read_capped, which
 * refuses on declared sizes first and then measures the real output before the sink sees it. The
 * Impl carries a running total and per-member flags across reads, so the outcome of a read depends
 * on the reads before it.
 */
#include "core/zip.h"

#include <sys/stat.h>
#include <zip.h>

#include <array>
#include <limits>
#include <vector>

#include <fmt/format.h>

#include "core/crypto.h"
#include "core/safe_open.h"
#include "core/shared_library.h"
#include "core/text.h"

namespace tq::zip {

namespace {

constexpr const char* kLibrary = "libzip.so.4";

// libzip (and the cryptography library it needs) is loaded at the first archive opened, not at
// start: a start opens none.
struct Api {
  // The types come from libzip's own declarations, so calls through the table are checked against
  // its header. A member added here also needs its bind line in load().
  decltype(&::zip_compression_method_supported) compression_method_supported;
  decltype(&::zip_discard) discard;
  decltype(&::zip_error_fini) error_fini;
  decltype(&::zip_error_init) error_init;
  decltype(&::zip_error_init_with_code) error_init_with_code;
  decltype(&::zip_error_strerror) error_strerror;
  decltype(&::zip_fclose) fclose;
  decltype(&::zip_fdopen) fdopen;
  decltype(&::zip_file_get_error) file_get_error;
  decltype(&::zip_file_get_external_attributes) file_get_external_attributes;
  decltype(&::zip_fopen_index) fopen_index;
  decltype(&::zip_fread) fread;
  decltype(&::zip_get_error) get_error;
  decltype(&::zip_get_num_entries) get_num_entries;
  decltype(&::zip_name_locate) name_locate;
  decltype(&::zip_open_from_source) open_from_source;
  decltype(&::zip_source_buffer_create) source_buffer_create;
  decltype(&::zip_source_free) source_free;
  decltype(&::zip_stat_index) stat_index;
  decltype(&::zip_stat_init) stat_init;
};

using Loaded = shared_library::Table<Api>;

Loaded load() {
  Loaded out;
  // libzip brings the cryptography library with it; setting that up ourselves first keeps it
  // without an exit handler, as everywhere else.
  if (auto crypto = crypto::load_library(); !crypto) {
    // The table is left unbound here; the error text is what makes require_library() fail the open
    // before any pointer is used.
    out.error = crypto.error();
    return out;
  }
  Api& api = out.api;
  shared_library::Binder bind(kLibrary);
  bind(api.compression_method_supported, "zip_compression_method_supported");
  bind(api.discard, "zip_discard");
  bind(api.error_fini, "zip_error_fini");
  bind(api.error_init, "zip_error_init");
  bind(api.error_init_with_code, "zip_error_init_with_code");
  bind(api.error_strerror, "zip_error_strerror");
  bind(api.fclose, "zip_fclose");
  bind(api.fdopen, "zip_fdopen");
  bind(api.file_get_error, "zip_file_get_error");
  bind(api.file_get_external_attributes, "zip_file_get_external_attributes");
  bind(api.fopen_index, "zip_fopen_index");
  bind(api.fread, "zip_fread");
  bind(api.get_error, "zip_get_error");
  bind(api.get_num_entries, "zip_get_num_entries");
  bind(api.name_locate, "zip_name_locate");
  bind(api.open_from_source, "zip_open_from_source");
  bind(api.source_buffer_create, "zip_source_buffer_create");
  bind(api.source_free, "zip_source_free");
  bind(api.stat_index, "zip_stat_index");
  bind(api.stat_init, "zip_stat_init");
  // An empty text means success to require_library(), so a failed bind has to show up here.
  out.error = bind.error();
  return out;
}

const Loaded& loaded() { return shared_library::table<Api, load>(); }

// Every use but opening comes after an archive was opened, which needed the library.
const Api& api() { return loaded().api; }

// Must run before the first api() call of an open, because api() returns the table without looking
// at its error.
Status require_library() {
  if (const Loaded& library = loaded(); !library.error.empty()) {
    return fail(fmt::format("cannot open zip archive: {}", library.error));
  }
  return {};
}

std::string error_text(zip_error_t* error) { return api().error_strerror(error); }

// For zip_fdopen, which reports a bare code: a temporary zip_error_t turns it into text. The text
// belongs to that object, so it is formatted into our own string before error_fini.
std::string open_error(int code) {
  zip_error_t error;
  api().error_init_with_code(&error, code);
  std::string text = fmt::format("cannot open zip archive: {}", error_text(&error));
  api().error_fini(&error);
  return text;
}

std::string shown(std::string_view name) { return text::debug_quote(name); }

}  // namespace

struct Archive::Impl {
  std::string bytes;  // backs an archive opened on its own copy of the bytes
  // Null until an open succeeds; a failed open destroys the Impl in that state.
  zip_t* archive = nullptr;
  Limits limits;
  // Grows with each chunk of a counted read and is never lowered, so a read that fails halfway
  // still uses up its part of the allowance.
  std::uint64_t total = 0;
  // Per member: read whole once (its bytes counted), and read once more for free already.
  std::vector<char> read_whole;
  // Grown together with read_whole in read_capped, so an index valid in one is valid in the other.
  std::vector<char> read_again;

  ~Impl() {
    // Discard closes without writing anything. The destructor body runs before the members are
    // destroyed, so `bytes` is still there while libzip lets go of the source reading it.
    if (archive) api().discard(archive);
  }
};

bool is_symlink(const Entry& entry) {
  return entry.unix_mode && S_ISLNK(static_cast<mode_t>(*entry.unix_mode));
}

// Works on the wording of the messages read_capped builds, so the two must change together. "is
// larger than 10 bytes" has a digit after the phrase and counts; "is larger than its declared
// size" has an "i" there and does not.
bool is_cap_refusal(std::string_view error) {
  if (error.find(" is compressed more than ") != std::string_view::npos) return true;
  if (error.find("zip archive expands past ") != std::string_view::npos) return true;
  // "is larger than N bytes", not "is larger than its declared size" (a damaged member).
  constexpr std::string_view larger = " is larger than ";
  const std::size_t at = error.find(larger);
  return at != std::string_view::npos && at + larger.size() < error.size() &&
         error[at + larger.size()] >= '0' && error[at + larger.size()] <= '9';
}

Archive::Archive(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// The moves and the destructor are defaulted here because unique_ptr needs the complete Impl to
// delete it, and the header only declares it.
Archive::Archive(Archive&&) noexcept = default;
Archive& Archive::operator=(Archive&&) noexcept = default;
Archive::~Archive() = default;

Result<Archive> Archive::open(const std::filesystem::path& path, Limits limits) {
  TQ_CHECK(require_library());
  auto impl = std::make_unique<Impl>();
  impl->limits = limits;
  // Opened by us first, so that a FIFO or device named as the archive is refused, not waited on.
  auto file = files::open_regular(path);
  if (!file) return fail(fmt::format("cannot open zip archive: {}", file.error().cause()));
  process::Fd fd = file->release();
  int code = 0;
  impl->archive = api().fdopen(fd.get(), ZIP_RDONLY, &code);
  // Ownership of the descriptor passes only on success, so on this path `fd` still holds it.
  if (!impl->archive) return fail(open_error(code));
  fd.release();  // the archive owns it now and closes it with itself
  return Archive(std::move(impl));
}

Result<Archive> Archive::open_bytes(std::string bytes, Limits limits) {
  auto owned = std::make_unique<Impl>();
  owned->bytes = std::move(bytes);
  // Taken after the move into the Impl: a short string keeps its characters inside the object, so
  // a view of the parameter would dangle. The Impl itself stays at one heap address while its
  // unique_ptr is handed on.
  const std::string_view view = owned->bytes;
  return open_view(view, limits, std::move(owned));
}

Result<Archive> Archive::open_view(std::string_view bytes, Limits limits) {
  return open_view(bytes, limits, std::make_unique<Impl>());
}

Result<Archive> Archive::open_view(std::string_view bytes, Limits limits, std::unique_ptr<Impl> impl) {
  TQ_CHECK(require_library());
  impl->limits = limits;
  zip_error_t error;
  api().error_init(&error);
  // The 0 tells libzip not to free the buffer; it belongs to the Impl or to the caller.
  zip_source_t* source = api().source_buffer_create(bytes.data(), bytes.size(), 0, &error);
  if (!source) {
    std::string text = fmt::format("cannot open zip archive: {}", error_text(&error));
    api().error_fini(&error);
    return fail(text);
  }
  impl->archive = api().open_from_source(source, ZIP_RDONLY, &error);
  if (!impl->archive) {
    // A source passes to the archive only when the open succeeds, so after a failure it is still
    // ours to free.
    api().source_free(source);
    std::string text = fmt::format("cannot open zip archive: {}", error_text(&error));
    api().error_fini(&error);
    return fail(text);
  }
  api().error_fini(&error);
  return Archive(std::move(impl));
}

std::size_t Archive::entry_count() const {
  zip_int64_t n = api().get_num_entries(impl_->archive, 0);
  // A negative count becomes 0, which makes entry() refuse every index.
  return n < 0 ? 0 : static_cast<std::size_t>(n);
}

Result<Entry> Archive::entry(std::size_t index) const {
  if (index >= entry_count()) return fail(fmt::format("zip entry {} does not exist", index));
  zip_stat_t st;
  api().stat_init(&st);
  if (api().stat_index(impl_->archive, index, ZIP_FL_ENC_GUESS, &st) != 0 ||
      !(st.valid & ZIP_STAT_NAME)) {
    return fail(fmt::format("cannot read zip entry {}: {}", index,
                            error_text(api().get_error(impl_->archive))));
  }
  Entry entry;
  entry.name = text::from_utf8_lossy(st.name);
  // A size libzip does not mark as valid stays 0, and read_capped then fails the member at its
  // first byte of output.
  if (st.valid & ZIP_STAT_SIZE) entry.size = st.size;
  if (st.valid & ZIP_STAT_COMP_SIZE) entry.compressed_size = st.comp_size;
  zip_uint8_t opsys = 0;
  zip_uint32_t attributes = 0;
  if (api().file_get_external_attributes(impl_->archive, index, 0, &opsys, &attributes) == 0 &&
      opsys == ZIP_OPSYS_UNIX && (attributes >> 16) != 0) {
    // Unix archivers keep st_mode in the upper 16 bits: attributes 0xA1FF0000 give 0xA1FF, octal
    // 120777, a symbolic link. A zero mode is left unset, so callers can tell "no mode" from a
    // real one.
    entry.unix_mode = attributes >> 16;
  }
  // Either sign is enough, since an entry made elsewhere than on Unix has only its name to go by.
  entry.is_directory = entry.name.ends_with('/') ||
                       (entry.unix_mode && S_ISDIR(static_cast<mode_t>(*entry.unix_mode)));
  return entry;
}

std::optional<std::size_t> Archive::find(std::string_view name) const {
  std::string wanted(name);
  // The same encoding guess as in entry(), so legacy names are looked up in their converted form.
  zip_int64_t index = api().name_locate(impl_->archive, wanted.c_str(), ZIP_FL_ENC_GUESS);
  if (index < 0) return std::nullopt;
  return static_cast<std::size_t>(index);
}

std::uint64_t Archive::bytes_read() const { return impl_->total; }

Result<std::string> Archive::read(std::size_t index, std::uint64_t max_bytes) {
  std::string out;
  // On an error the part collected so far is dropped with `out`; the caller gets the whole member
  // or none of it.
  TQ_CHECK(read_capped(index, max_bytes, [&](std::string_view chunk) -> Status {
    out.append(chunk);
    return {};
  }));
  return out;
}

Status Archive::read_to(std::size_t index, const std::function<Status(std::string_view)>& sink) {
  // No limit per call here, but the archive total and the ratio still apply.
  return read_capped(index, std::numeric_limits<std::uint64_t>::max(), sink, false);
}

// For a 10 MB member, read_to brings the total to 10 MB, the first call here leaves it there, and
// a second call brings it to 20 MB. Without an earlier complete read this is an ordinary counted
// read.
Status Archive::read_again_to(std::size_t index, const std::function<Status(std::string_view)>& sink) {
  return read_capped(index, std::numeric_limits<std::uint64_t>::max(), sink, true);
}

Status Archive::read_capped(std::size_t index, std::uint64_t max_bytes,
                            const std::function<Status(std::string_view)>& sink, bool again) {
  Entry entry = TQ_TRY(this->entry(index));
  const Limits& limits = impl_->limits;
  // Comes after entry() has accepted the index, so the entry count bounds the growth.
  if (impl_->read_whole.size() <= index) {
    impl_->read_whole.resize(index + 1, 0);
    impl_->read_again.resize(index + 1, 0);
  }
  // A second pass over a member read whole costs time, not output the caps have not seen; a
  // third, or a first that stopped short, counts again.
  const bool free_pass = again && impl_->read_whole[index] && !impl_->read_again[index];
  // Spent at the start, so a free pass that fails or is stopped by its sink is not given again.
  if (free_pass) impl_->read_again[index] = 1;
  // With a cap of 512 MB and 500 MB read, 12 MB remain. A total already past the cap gives 0
  // rather than wrapping round to a huge unsigned number.
  const std::uint64_t remaining =
      free_pass ? std::numeric_limits<std::uint64_t>::max()
      : limits.max_total_bytes > impl_->total ? limits.max_total_bytes - impl_->total : 0;
  auto too_large = [&] {
    return fail(fmt::format("zip member {} is larger than {} bytes", shown(entry.name), max_bytes));
  };
  auto past_total = [&] {
    return fail(fmt::format("zip archive expands past {} bytes", limits.max_total_bytes));
  };
  auto past_ratio = [&] {
    return fail(fmt::format("zip member {} is compressed more than {}:1", shown(entry.name),
                            limits.max_ratio));
  };
  // The allowance for this member's output; a declared size above it fails before any work.
  const std::uint64_t ratio_cap =
      limits.max_ratio == 0 ||
              entry.compressed_size > std::numeric_limits<std::uint64_t>::max() / limits.max_ratio
          ? std::numeric_limits<std::uint64_t>::max()
          : std::max(entry.compressed_size * limits.max_ratio, limits.ratio_floor_bytes);
  // With the default limits, 1,000 compressed bytes allow 200,000, which the floor lifts to
  // 1,048,576, while 10,000 allow 2,000,000. The division above keeps the product from
  // overflowing. A size equal to a limit passes.
  if (entry.size > max_bytes) return too_large();
  if (entry.size > remaining) return past_total();
  if (entry.size > ratio_cap) return past_ratio();

  zip_stat_t st;
  api().stat_init(&st);
  // Looked at before opening so that these two cases get a message of their own; if the stat
  // fails, the open below reports the trouble.
  if (api().stat_index(impl_->archive, index, 0, &st) == 0) {
    if ((st.valid & ZIP_STAT_ENCRYPTION_METHOD) && st.encryption_method != ZIP_EM_NONE) {
      return fail(fmt::format("zip member {} is encrypted", shown(entry.name)));
    }
    if ((st.valid & ZIP_STAT_COMP_METHOD) &&
        !api().compression_method_supported(static_cast<zip_int32_t>(st.comp_method), 0)) {
      return fail(fmt::format("zip member {} uses an unsupported compression method",
                              shown(entry.name)));
    }
  }

  zip_file_t* file = api().fopen_index(impl_->archive, index, 0);
  if (!file) {
    return fail(fmt::format("cannot read zip member {}: {}", shown(entry.name),
                            error_text(api().get_error(impl_->archive))));
  }
  // Closes the member on every return below. An error message is built before this destructor
  // runs, so file_get_error still has an open file.
  struct Closer {
    zip_file_t* file;
    ~Closer() { api().fclose(file); }
  } closer{file};

  std::array<char, 64 * 1024> buffer;
  std::uint64_t produced = 0;
  for (;;) {
    zip_int64_t n = api().fread(file, buffer.data(), buffer.size());
    if (n < 0) {
      return fail(fmt::format("cannot read zip member {}: {}", shown(entry.name),
                              error_text(api().file_get_error(file))));
    }
    if (n == 0) break;
    // Counted before the checks, so the chunk that breaks a cap is in the total although the sink
    // never receives it.
    produced += static_cast<std::uint64_t>(n);
    if (!free_pass) impl_->total += static_cast<std::uint64_t>(n);
    // The declared sizes are the attacker's to choose: the real output is checked as it comes.
    if (produced > entry.size) {
      return fail(fmt::format("zip member {} is larger than its declared size", shown(entry.name)));
    }
    if (produced > max_bytes) return too_large();
    if (impl_->total > limits.max_total_bytes) return past_total();
    if (produced > ratio_cap) return past_ratio();
    // The view points into `buffer`, which the next round overwrites, so a sink must copy what it
    // keeps. An error from it leaves the member not marked as read whole.
    TQ_CHECK(sink(std::string_view(buffer.data(), static_cast<std::size_t>(n))));
  }
  if (produced != entry.size) {
    // The sink has already had every chunk by now, so a caller that streams must throw away its
    // output when the read returns an error.
    return fail(fmt::format("zip member {} is shorter than its declared size", shown(entry.name)));
  }
  // Set only after the full declared size came through; this is what earns a later free pass.
  if (!free_pass) impl_->read_whole[index] = 1;
  return {};
}

}  // namespace tq::zip
