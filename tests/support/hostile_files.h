#pragma once

// The same set of hostile things, put where a reader expects a file, for every reader of a path
// that comes from outside the process. Each reader's test says what it answers for each.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace tq::testing {

enum class Hostile {
  directory,    // a folder with the file's name
  fifo,         // a named pipe nobody writes to
  dev_zero,     // a link to /dev/zero: endless bytes
  link_out,     // a link to a readable file outside the reader's folder
  linked_root,  // the reader's folder is itself a link to a folder holding a good file
  mode_000,     // a regular file nobody may read
  over_limit,   // a regular file one byte over the reader's limit
};

inline std::string_view name_of(Hostile h) {
  switch (h) {
    case Hostile::directory: return "directory";
    case Hostile::fifo: return "fifo";
    case Hostile::dev_zero: return "dev_zero";
    case Hostile::link_out: return "link_out";
    case Hostile::linked_root: return "linked_root";
    case Hostile::mode_000: return "mode_000";
    case Hostile::over_limit: return "over_limit";
  }
  return "?";
}

inline const std::vector<Hostile>& all_hostile() {
  static const std::vector<Hostile> all{Hostile::directory, Hostile::fifo,     Hostile::dev_zero,  Hostile::link_out,
                                        Hostile::linked_root, Hostile::mode_000, Hostile::over_limit};
  return all;
}

// Root may read any file whatever its mode, so a mode-000 file is no test there.
inline bool mode_000_is_readable() { return ::geteuid() == 0; }

// Puts the hostile thing at `root / relative`. `good` is what a valid file there would hold
// (linked_root gets it, in a folder that `root` then links to; link_out's target holds it too,
// so a reader that follows the link would succeed); `limit` is the reader's size limit.
// `outside` is a folder outside `root` for link targets.
inline void place_hostile(Hostile h, const std::filesystem::path& root, const std::filesystem::path& relative,
                          const std::filesystem::path& outside, std::string_view good, std::uint64_t limit) {
  namespace fs = std::filesystem;
  const fs::path at = root / relative;
  if (h != Hostile::linked_root) fs::create_directories(at.parent_path());
  auto write = [](const fs::path& p, std::string_view bytes) {
    std::ofstream(p, std::ios::binary).write(bytes.data(), std::streamsize(bytes.size()));
  };
  switch (h) {
    case Hostile::directory:
      fs::create_directories(at);
      break;
    case Hostile::fifo:
      ASSERT_EQ(::mkfifo(at.c_str(), 0600), 0);
      break;
    case Hostile::dev_zero:
      fs::create_symlink("/dev/zero", at);
      break;
    case Hostile::link_out: {
      fs::create_directories(outside);
      write(outside / "secret", good);
      fs::create_symlink(outside / "secret", at);
      break;
    }
    case Hostile::linked_root: {
      const fs::path real = outside / "real-root";
      fs::create_directories((real / relative).parent_path());
      write(real / relative, good);
      fs::create_directories(root.parent_path());
      std::error_code ec;
      fs::remove_all(root, ec);
      fs::create_symlink(real, root);
      break;
    }
    case Hostile::mode_000:
      write(at, good);
      fs::permissions(at, fs::perms::none);
      break;
    case Hostile::over_limit:
      // The good text, then holes up to one byte past the limit: large files cost no disk.
      write(at, good);
      if (good.size() <= limit) fs::resize_file(at, limit + 1);
      break;
  }
}

// Runs `call` on its own thread and fails the test if it has not returned by the deadline. A
// reader stuck on a FIFO is then released by opening the FIFO's other end; one that still does
// not return (reading a device without end, say) ends the test program, so the run never hangs.
template <class T>
T within_deadline(std::function<T()> call, const std::filesystem::path& maybe_fifo,
                  std::chrono::seconds deadline = std::chrono::seconds(20)) {
  auto task = std::async(std::launch::async, std::move(call));
  if (task.wait_for(deadline) != std::future_status::ready) {
    ADD_FAILURE() << "the reader did not answer within " << deadline.count() << " s";
    const int fd = ::open(maybe_fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd >= 0) ::close(fd);
    if (task.wait_for(deadline) != std::future_status::ready) {
      std::fprintf(stderr, "a reader of %s hangs; stopping\n", maybe_fifo.c_str());
      std::_Exit(1);
    }
  }
  return task.get();
}

}  // namespace tq::testing
