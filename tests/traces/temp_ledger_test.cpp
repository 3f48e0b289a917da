// Racing writers at the shared total of temporary disk: one that meets it waits while another
// could still give space back, and when every holder waits, only the one holding least gives up.
#include "traces/temp_ledger.h"

#include <array>
#include <vector>

#include <gtest/gtest.h>

namespace tq {
namespace {

namespace ledger = explore::temp_ledger;

TEST(TempLedger, AWriterAtTheTotalWaitsUntilNoOtherCanGiveSpaceBack) {
  constexpr std::uint64_t kMiB = std::uint64_t{1} << 20;
  struct Holder {
    std::uint64_t bytes;
    bool waiting;
  };
  struct Case {
    const char* name;
    std::vector<Holder> others;  // slots 1, 2, …; the writer asking is slot 0 unless `mine` says
    std::size_t mine;
    std::uint64_t mine_holds;
    ledger::Others want;
  };
  const Case cases[] = {
      {"another still writes: wait", {{1500 * kMiB, false}}, 0, 1400 * kMiB, {1500 * kMiB, true, false}},
      {"every holder waits, this one holds least: give up",
       {{1500 * kMiB, true}, {1600 * kMiB, true}},
       0,
       1400 * kMiB,
       {3100 * kMiB, false, true}},
      {"every holder waits, another holds less: wait",
       {{1300 * kMiB, true}},
       0,
       1400 * kMiB,
       {1300 * kMiB, false, false}},
      {"equal holders: the lower slot gives up", {{1400 * kMiB, true}}, 0, 1400 * kMiB, {1400 * kMiB, false, true}},
      {"equal holders, this one the higher slot: wait", {{1400 * kMiB, true}}, 2, 1400 * kMiB, {1400 * kMiB, false, false}},
      {"holding nothing gives nothing back: wait", {{1400 * kMiB, true}}, 0, 0, {1400 * kMiB, false, false}},
      {"no one else holds anything", {}, 0, 10 * kMiB, {0, false, true}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::array<ledger::Counter, ledger::kSlots> slots{};
    std::size_t next = 1;
    for (const auto& h : c.others) {
      if (next == c.mine) ++next;
      slots[next++].store(h.bytes | (h.waiting ? ledger::kWaiting : 0));
    }
    slots[c.mine].store(c.mine_holds | ledger::kWaiting);
    const ledger::Others got = ledger::others(slots.data(), c.mine, c.mine_holds);
    EXPECT_EQ(got.held, c.want.held);
    EXPECT_EQ(got.one_can_give_back, c.want.one_can_give_back);
    EXPECT_EQ(got.mine_gives_up, c.want.mine_gives_up);
    // The waiting mark never counts as bytes.
    std::uint64_t sum = c.mine_holds;
    for (const auto& h : c.others) sum += h.bytes;
    EXPECT_EQ(ledger::held(slots.data()), sum);
  }
}

}  // namespace
}  // namespace tq
