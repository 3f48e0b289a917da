/*
 * Checks the benchmark catalogue from two sides: the whole matrix as the window receives it, and
 * the lookup that turns an optional suite name into modes and task ids. The lookup's expected full
 * list is taken from the matrix itself, so the two tests together tie both views to one set of
 * tasks.
 */
#include <gtest/gtest.h>

#include "fusion/fusion_catalog.h"
#include "fusion/fusion_events.h"

namespace tq {
namespace {

using Strings = std::vector<std::string>;

TEST(FusionCatalog, WindowFormKeepsDeclaredOrderAndCounts) {
  const auto m = commands::fusion_benchmark_matrix();
  const std::string text = json::write(m);
  EXPECT_TRUE(text.starts_with(R"({"schema_version":"tarnquiver.fusion_benchmark_matrix.v1","suites":[{"id":)"));
  EXPECT_EQ(m.suites.size(), 5u);
  EXPECT_EQ(m.candidates.size(), 3u);
  EXPECT_EQ(m.modes.size(), 1u);
  EXPECT_EQ(m.tasks.size(), 16u);
  // The full matrix lists no tasks of its own; its lookup expands to all of them.
  EXPECT_TRUE(m.suites[3].task_ids.empty());
  // A suite that names an unknown task would fail here; one with an empty list passes without a
  // check.
  for (const auto& suite : m.suites) {
    for (const auto& id : suite.task_ids) EXPECT_TRUE(fusion::find_task(id)) << id;
  }
}

TEST(FusionCatalog, SuiteLookup) {
  struct Case {
    std::optional<std::string> name;
    Strings tasks;  // empty: an error is expected
  };
  const auto all = [] {
    Strings out;
    for (const auto& t : commands::fusion_benchmark_matrix().tasks) out.push_back(t.id);
    return out;
  }();
  const Case cases[] = {
      {std::nullopt, all},
      {"full-matrix", all},
      {"automationbench-proxy",
       {"automationbench-api-discovery", "automationbench-state-verification", "automationbench-domain-routing",
        "automationbench-tool-risk", "automationbench-cost-latency"}},
      {"local-fusion-smoke", {"repo-search-summary", "runtime-status-check"}},
      {"FULL-MATRIX", {}},
      {" routing-smoke", {}},
      {"", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name.value_or("(absent)"));
    auto got = commands::fusion_benchmark_suite(c.name);
    // Dereferencing the name below is fine, because the row without one expects tasks and never
    // gets here.
    if (c.tasks.empty()) {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error(), "unknown Fusion benchmark suite: " + *c.name);
      continue;
    }
    ASSERT_TRUE(got) << got.error();
    EXPECT_EQ(got->first, Strings{"main-only"});
    EXPECT_EQ(got->second, c.tasks);
  }
  // Since the expected list comes from the matrix, a reordering would go unnoticed above; these
  // two lines pin its ends.
  EXPECT_EQ(all.front(), "repo-search-summary");
  EXPECT_EQ(all.back(), "automationbench-cost-latency");
}

}  // namespace
}  // namespace tq
