// tarnquiver-workbook-read: reads one dropped workbook, or one delimited text for the bundled
// command-line tool, into a table and writes it to standard output. The application starts one
// per workbook, so that whatever the reading does (a fault in a parser, an allocation that fails,
// a loop that does not end) ends this process and becomes a refusal in words, never the
// application's end. It holds its own limits: address space, CPU time, and no files but its pipes.
//
//   tarnquiver-workbook-read <extension> <format: xls, xlsx, xlsb, ods, any or delimited> <parent pid>
//                            [rows | table <bytes of memory available>]
//
// Standard input: the file's bytes, or an unnamed regular file that holds them (the command-line
// tool's own copy, which nothing else can change), read from its start. Exit 0: standard output holds the table: packed
// (encode_workbook_table) for the application, or with "rows" as JSON lines (write_workbook_rows,
// write_delimited_rows) for the bundled command-line tool, which reads workbooks and delimited
// text only through this program, so that both read them by one rule. "delimited" reads the
// bytes as the application's dataset inspection reads delimited text: tab-separated when the
// extension (as written, or empty for none) is "tsv" or "tab", else by the delimiter its first
// records are split by. Exit 1: standard error holds the message the caller answers with.
//
// What the read may hold comes from the memory the machine has available: the application says
// what it found when it started the read ("table"), so that both sides count from one figure;
// for the tool ("rows") the program reads it itself. The read may hold half of it, and so may
// whoever takes the answer.

#include <malloc.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <condition_variable>
#include <limits>
#include <cstdlib>
#include <exception>
#include <mutex>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include <fmt/format.h>

#include "training/dataset_parse.h"

namespace {

// A dropped dataset is at most 32 MiB; what its cells hold is bounded by the reader.
constexpr std::size_t kMaxInputBytes = std::size_t{32} << 20;
constexpr rlim_t kCpuSeconds = 300;
// The address space a read may take: room reserved, never written, for the few buffers that grow
// to what the read may hold (so that none is copied into a larger one as it grows), what it holds,
// and the program itself. Past it an allocation fails and the read ends in words: a backstop to
// the counted bound, from the same figure.
rlim_t address_space(std::uint64_t most) {
  constexpr std::uint64_t kProgram = std::uint64_t{1} << 30;
  const std::uint64_t cap = std::numeric_limits<rlim_t>::max() / 8;
  return static_cast<rlim_t>(std::min(cap, 4 * std::min(most, cap / 8) + kProgram + kMaxInputBytes));
}

void write_all(int fd, std::string_view bytes) {
  std::size_t at = 0;
  while (at < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + at, bytes.size() - at);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) std::_Exit(2);
    at += static_cast<std::size_t>(n);
  }
}

[[noreturn]] void fail_with(std::string_view message) {
  write_all(STDERR_FILENO, fmt::format("{}\n", message));
  std::_Exit(1);
}

void set_limit(int resource, rlim_t soft, rlim_t hard) {
  const rlimit limit{soft, hard};
  ::setrlimit(resource, &limit);
}

// The words for input that could not be had, set once before any read: a mapped file whose pages
// cannot be read ends the program by a signal, which says them.
char g_unreadable[256];
std::size_t g_unreadable_size = 0;

void on_unreadable(int) {
  [[maybe_unused]] const ssize_t n = ::write(STDERR_FILENO, g_unreadable, g_unreadable_size);
  ::_exit(1);
}

// An unnamed regular file on standard input, mapped rather than copied: no one but the process
// that made it can change it, and the pages read are the file's own, which the system can take
// back. They are handed back every few milliseconds as the read goes on, and fetched again from
// the file when read again, so that the read holds what it has made of the file and not the file.
class MappedInput {
 public:
  // The unnamed file on `fd`, or nothing when it is not one (the bytes are then read as a pipe's).
  static std::optional<std::string_view> map(int fd, std::size_t most, MappedInput& into) {
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_nlink != 0) return std::nullopt;
    if (static_cast<std::uint64_t>(st.st_size) > most) return std::string_view();  // refused by its size below
    into.size_ = static_cast<std::size_t>(st.st_size);
    if (into.size_ == 0) return std::string_view("", 0);
    void* at = ::mmap(nullptr, into.size_, PROT_READ, MAP_PRIVATE, fd, 0);
    if (at == MAP_FAILED) return std::nullopt;
    into.at_ = static_cast<char*>(at);
    into.dropper_ = std::thread([&into] { into.hand_back(); });
    return std::string_view(into.at_, into.size_);
  }

  bool too_large(std::size_t most) const { return size_ > most; }

  // Stops handing pages back and lets go of the mapping.
  void release() {
    if (at_ == nullptr) return;
    {
      std::lock_guard lock(mutex_);
      stop_ = true;
    }
    woken_.notify_one();
    dropper_.join();
    ::munmap(at_, size_);
    at_ = nullptr;
  }

  ~MappedInput() { release(); }

 private:
  void hand_back() {
    std::unique_lock lock(mutex_);
    while (!woken_.wait_for(lock, std::chrono::milliseconds(20), [this] { return stop_; })) {
      ::madvise(at_, size_, MADV_DONTNEED);
    }
  }

  char* at_ = nullptr;
  std::size_t size_ = 0;
  std::thread dropper_;
  std::mutex mutex_;
  std::condition_variable woken_;
  bool stop_ = false;
};

}  // namespace

int main(int argc, char** argv) {
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  if (argc < 4 || argc > 6 || std::to_string(::getppid()) != argv[3]) return 2;
  const std::string_view answer = argc > 4 ? std::string_view(argv[4]) : "table";
  const bool rows = answer == "rows";
  if ((rows && argc != 5) || (!rows && (answer != "table" || argc == 5))) return 2;
  const bool delimited = std::string_view(argv[2]) == "delimited";
  if (delimited && !rows) return 2;
  const std::string_view what = delimited ? "delimited dataset" : "workbook";
  std::uint64_t available = 0;
  if (argc == 6) {
    const std::string_view figure(argv[5]);
    const auto [end, ec] = std::from_chars(figure.data(), figure.data() + figure.size(), available);
    if (ec != std::errc() || end != figure.data() + figure.size()) return 2;
  } else {
    available = tq::remote_training::memory_available();
  }
  const tq::spreadsheet::Limits limits = tq::remote_training::reading_limits(available);
  ::signal(SIGPIPE, SIG_IGN);
  const rlim_t space = address_space(limits.max_held_bytes);
  set_limit(RLIMIT_AS, space, space);
  set_limit(RLIMIT_CORE, 0, 0);
  set_limit(RLIMIT_CPU, kCpuSeconds, kCpuSeconds + 5);
  set_limit(RLIMIT_FSIZE, 0, 0);
  // The buffers that grow with the workbook (its bytes, the packed cells) go back to the system
  // when they are replaced by larger ones, instead of staying behind in the heap.
  ::mallopt(M_MMAP_THRESHOLD, 256 << 10);
  const std::string unreadable = fmt::format("The dropped {} could not be opened: it could not be passed to the reader\n", what);
  g_unreadable_size = std::min(unreadable.size(), sizeof g_unreadable);
  std::copy_n(unreadable.data(), g_unreadable_size, g_unreadable);
  ::signal(SIGBUS, on_unreadable);
  const std::string too_large = fmt::format("The dropped {} could not be opened: it is larger than 32 MiB", what);
  try {
    std::string held;
    MappedInput mapped;
    std::string_view bytes;
    if (auto view = MappedInput::map(STDIN_FILENO, kMaxInputBytes, mapped)) {
      if (mapped.too_large(kMaxInputBytes)) fail_with(too_large);
      bytes = *view;
    } else {
      // Room for the largest workbook at once, as address space: only the pages written are held,
      // and the bytes are never copied into a larger buffer as they arrive.
      held.reserve(kMaxInputBytes);
      char buffer[1 << 16];
      for (;;) {
        const ssize_t n = ::read(STDIN_FILENO, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) fail_with(std::string_view(unreadable).substr(0, unreadable.size() - 1));
        if (n == 0) break;
        if (held.size() + static_cast<std::size_t>(n) > kMaxInputBytes) fail_with(too_large);
        held.append(buffer, static_cast<std::size_t>(n));
      }
      bytes = held;
    }
    const auto out = [](std::string_view piece) { write_all(STDOUT_FILENO, piece); };
    if (delimited) {
      const std::string_view extension = argv[1];
      const char delimiter = tq::remote_training::delimiter_named_by(
          extension.empty() ? std::nullopt : std::optional<std::string_view>(extension));
      if (auto written = tq::remote_training::write_delimited_rows(bytes, delimiter, out); !written) {
        fail_with(written.error());
      }
      return 0;
    }
    std::optional<tq::spreadsheet::Format> format;
    if (!tq::remote_training::workbook_format_named(argv[2], format)) {
      fail_with("The dropped workbook could not be opened: the reader was asked for an unknown format");
    }
    auto table = tq::remote_training::read_workbook_dataset(bytes, argv[1], format, limits);
    if (!table) fail_with(table.error());
    mapped.release();
    std::string().swap(held);
    if (rows) {
      if (auto written = tq::remote_training::write_workbook_rows(*table, limits, out, /*let_go=*/true); !written) {
        fail_with(fmt::format("The dropped workbook could not be opened: {}", written.error()));
      }
    } else {
      tq::remote_training::encode_workbook_table(*table, out, /*let_go=*/true);
    }
  } catch (const std::bad_alloc&) {
    fail_with(fmt::format("The dropped {} could not be opened: reading it needed more memory than this machine could "
                          "give it ({} MiB available)",
                          what, available >> 20));
  } catch (const std::exception& e) {
    fail_with(fmt::format("The dropped {} could not be opened: {}", what, e.what()));
  }
  return 0;
}
