// Racing writers at the shared total of temporary disk: the keeper keeps what it has and asks the
// other holders for their space; any other writer that meets the total gives way.
#include "traces/temp_ledger.h"

#include <memory>
#include <vector>

#include <gtest/gtest.h>

namespace tq {
namespace {

namespace ledger = explore::temp_ledger;

TEST(TempLedger, AtTheTotalOnlyTheKeeperGoesOnAndAsksTheHoldersForTheirSpace) {
  constexpr std::uint64_t kMiB = std::uint64_t{1} << 20;
  constexpr std::uint64_t kTotal = 4096 * kMiB;
  struct Case {
    const char* name;
    std::vector<std::uint64_t> others;  // what slots 1, 2, … hold; the writer is slot 0
    bool keeper;                        // whether slot 0 is the keeper
    std::uint64_t wanted;
    ledger::Growth want;
  };
  const Case cases[] = {
      {"room beside the others", {1500 * kMiB, 1000 * kMiB}, false, 1500 * kMiB, ledger::Growth::fits},
      {"exactly the total", {2096 * kMiB}, false, 2000 * kMiB, ledger::Growth::fits},
      {"a younger writer at the total gives way", {1500 * kMiB, 1000 * kMiB}, false, 1700 * kMiB,
       ledger::Growth::give_way},
      {"even holding more than the keeper", {100 * kMiB, 3900 * kMiB}, false, 200 * kMiB, ledger::Growth::give_way},
      {"the keeper asks", {1500 * kMiB, 0, 1000 * kMiB}, true, 1700 * kMiB, ledger::Growth::asked_others},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto l = std::make_unique<ledger::Ledger>();
    for (std::size_t i = 0; i < c.others.size(); ++i) l->held[i + 1].store(c.others[i]);
    // A keeper elsewhere (slot 9, holding nothing) unless this writer is the keeper.
    l->keeper.store(c.keeper ? 1 : 10);
    EXPECT_EQ(ledger::grow(*l, 0, c.wanted, kTotal), c.want);
    // The writer's counter holds what it asked for: the keeper keeps it reserved while the others
    // give their space back; one that gives way puts back what it really holds itself.
    EXPECT_EQ(l->held[0].load(), c.wanted);
    for (std::size_t i = 0; i < c.others.size(); ++i) {
      SCOPED_TRACE(i + 1);
      const bool asked = c.want == ledger::Growth::asked_others && c.others[i] > 0;
      EXPECT_EQ(l->give_way[i + 1].load(), asked ? 1u : 0u);
      EXPECT_EQ(ledger::asked(*l, i + 1, c.others[i]), asked);
    }
    EXPECT_EQ(l->give_way[0].load(), 0u) << "the keeper never asks itself";
  }
}

// An ask meant for a slot's earlier worker, or for files since closed, costs a worker that holds
// nothing nothing: it is cleared, and the worker goes on.
TEST(TempLedger, AnAskToAWorkerHoldingNothingIsVoid) {
  auto l = std::make_unique<ledger::Ledger>();
  l->give_way[3].store(1);
  EXPECT_FALSE(ledger::asked(*l, 3, 0));
  EXPECT_EQ(l->give_way[3].load(), 0u);
  l->give_way[3].store(1);
  EXPECT_TRUE(ledger::asked(*l, 3, 1));
}

}  // namespace
}  // namespace tq
