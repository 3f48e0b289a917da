// tarnquiver-workbook-read: reads one dropped workbook, or one delimited text for the bundled
// command-line tool, into a table and writes it to standard output. The application starts one
// per workbook, so that whatever the reading does (a fault in a parser, an allocation that fails,
// a loop that does not end) ends this process and becomes a refusal in words, never the
// application's end. It holds its own limits: address space, CPU time, and no files but its pipes.
//
//   tarnquiver-workbook-read <extension> <format: xls, xlsx, xlsb, ods, any or delimited> <parent pid> [rows]
//
// Standard input: the file's bytes. Exit 0: standard output holds the table: packed
// (encode_workbook_table) for the application, or with "rows" as JSON lines (write_workbook_rows,
// write_delimited_rows) for the bundled command-line tool, which reads workbooks and delimited
// text only through this program, so that both read them by one rule. "delimited" reads the
// bytes as the application's dataset inspection reads delimited text: tab-separated when the
// extension (as written, or empty for none) is "tsv" or "tab", else by the delimiter its first
// records are split by. Exit 1: standard error holds the message the caller answers with.

#include <malloc.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <exception>
#include <new>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "training/dataset_parse.h"

namespace {

// A dropped dataset is at most 32 MiB; what its cells expand into is bounded by the reader.
constexpr std::size_t kMaxInputBytes = std::size_t{32} << 20;
constexpr rlim_t kAddressSpace = rlim_t{4} << 30;
constexpr rlim_t kCpuSeconds = 300;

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

}  // namespace

int main(int argc, char** argv) {
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  if (argc < 4 || argc > 5 || std::to_string(::getppid()) != argv[3]) return 2;
  const bool rows = argc == 5 && std::string_view(argv[4]) == "rows";
  if (argc == 5 && !rows) return 2;
  const bool delimited = std::string_view(argv[2]) == "delimited";
  if (delimited && !rows) return 2;
  const std::string_view what = delimited ? "delimited dataset" : "workbook";
  ::signal(SIGPIPE, SIG_IGN);
  set_limit(RLIMIT_AS, kAddressSpace, kAddressSpace);
  set_limit(RLIMIT_CORE, 0, 0);
  set_limit(RLIMIT_CPU, kCpuSeconds, kCpuSeconds + 5);
  set_limit(RLIMIT_FSIZE, 0, 0);
  // The buffers that grow with the workbook (its bytes, the packed cells) go back to the system
  // when they are replaced by larger ones, instead of staying behind in the heap.
  ::mallopt(M_MMAP_THRESHOLD, 256 << 10);
  try {
    std::string bytes;
    // Room for the largest workbook at once, as address space: only the pages written are held,
    // and the bytes are never copied into a larger buffer as they arrive.
    bytes.reserve(kMaxInputBytes);
    char buffer[1 << 16];
    for (;;) {
      const ssize_t n = ::read(STDIN_FILENO, buffer, sizeof buffer);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) fail_with(fmt::format("The dropped {} could not be opened: it could not be passed to the reader", what));
      if (n == 0) break;
      if (bytes.size() + static_cast<std::size_t>(n) > kMaxInputBytes) {
        fail_with(fmt::format("The dropped {} could not be opened: it is larger than 32 MiB", what));
      }
      bytes.append(buffer, static_cast<std::size_t>(n));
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
    auto table = tq::remote_training::read_workbook_dataset(bytes, argv[1], format);
    if (!table) fail_with(table.error());
    std::string().swap(bytes);
    if (rows) {
      tq::remote_training::write_workbook_rows(*table, out);
    } else {
      tq::remote_training::encode_workbook_table(*table, out);
    }
  } catch (const std::bad_alloc&) {
    fail_with(fmt::format("The dropped {} could not be opened: reading it needed more than the {} MiB of memory "
                          "a {} may take",
                          what, kAddressSpace >> 20, what));
  } catch (const std::exception& e) {
    fail_with(fmt::format("The dropped {} could not be opened: {}", what, e.what()));
  }
  return 0;
}
