// Readers of a published list never meet its writer's lock, so what keeps them from an entry
// still being written is the order of the writer's two steps alone: the entry, then the count.
#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/published_list.h"

namespace tq {
namespace {

using namespace std::chrono_literals;

// An entry whose two halves are written apart, with a pause between them: a reader shown the
// entry before its writing ends finds the halves unequal.
struct SlowEntry {
  std::atomic<int> first{0};
  std::atomic<int> second{0};

  SlowEntry() = default;
  explicit SlowEntry(int value) : first(value), second(value) {}
  SlowEntry(SlowEntry&& other) noexcept : first(other.first.load()), second(other.second.load()) {}
  SlowEntry& operator=(SlowEntry&& other) noexcept {
    first.store(other.first.load());
    std::this_thread::sleep_for(200us);
    second.store(other.second.load());
    return *this;
  }
};

// Registration and reads hammered together: every entry a reader is shown is whole and in its
// place, from the first push to the last, and a full list refuses the next entry.
TEST(PublishedList, ReadersAreShownOnlyEntriesWrittenWhole) {
  constexpr int kEntries = 48;
  PublishedList<SlowEntry, kEntries> list;
  std::atomic<int> torn{0};
  // Each reader reads until it has been shown the whole list.
  std::vector<std::thread> readers;
  for (int t = 0; t < 3; ++t) {
    readers.emplace_back([&] {
      for (std::size_t shown_size = 0; shown_size < kEntries;) {
        const auto shown = list.entries();
        for (std::size_t i = 0; i < shown.size(); ++i) {
          const int first = shown[i].first.load(), second = shown[i].second.load();
          if (first != static_cast<int>(i) + 1 || second != first) ++torn;
        }
        shown_size = shown.size();
      }
    });
  }
  std::vector<bool> pushed;
  for (int i = 1; i <= kEntries; ++i) pushed.push_back(list.push(SlowEntry(i)));
  for (auto& t : readers) t.join();
  EXPECT_EQ(torn.load(), 0) << "entries shown before they were written whole";
  EXPECT_EQ(pushed, std::vector<bool>(kEntries, true));
  EXPECT_FALSE(list.push(SlowEntry(kEntries + 1)));
  EXPECT_EQ(list.entries().size(), static_cast<std::size_t>(kEntries));
  EXPECT_EQ(list.entries().back().second.load(), kEntries);
}

}  // namespace
}  // namespace tq
