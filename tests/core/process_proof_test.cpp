// Proving that a process a record names is the one we started, and signalling it through a pidfd.
#include "core/process/process_proof.h"

#include <gtest/gtest.h>

#include <signal.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "support/exec_settled.h"
#include "support/wait_until.h"

namespace process = tq::process;
using namespace std::chrono_literals;

namespace {

process::Child started(const std::vector<std::string>& argv, std::optional<std::string> mark) {
  auto cmd = process::Command::from_argv(argv);
  if (mark) cmd.set_env(std::string(process::kMarkVariable), *mark);
  auto child = process::Child::spawn(cmd);
  EXPECT_TRUE(child) << child.error();
  EXPECT_TRUE(tq::testing::exec_settled(child->pid()));
  return std::move(*child);
}

// The running members of a process group (zombies waiting for whoever inherited them do not run).
int running_members(pid_t group) {
  int members = 0;
  for (const auto& e : std::filesystem::directory_iterator("/proc")) {
    const std::string name = e.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream in(e.path() / "stat");
    std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const auto close = stat.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream fields(stat.substr(close + 1));
    std::string state, ppid, pgrp;
    fields >> state >> ppid >> pgrp;
    if (state != "Z" && pgrp == std::to_string(group)) ++members;
  }
  return members;
}

TEST(ProcessProof, OnlyTheMarkAndStartTimeItWasGivenProveAProcess) {
  const std::string mark = process::fresh_mark().value();
  ASSERT_EQ(mark.size(), 32u);
  auto child = started({"sleep", "300"}, mark);
  auto held = process::Held::open(child.pid());
  ASSERT_TRUE(held) << held.error();
  const std::uint64_t ticks = process::start_ticks(child.pid()).value();
  struct Case {
    const char* name;
    std::uint64_t ticks;
    std::string mark;
    std::string why;
  };
  const Case cases[] = {
      {"as started", ticks, mark, ""},
      {"another mark", ticks, std::string(32, 'f'), "its environment does not carry the recorded mark"},
      {"a prefix of the mark", ticks, mark.substr(0, 31), "its environment does not carry the recorded mark"},
      {"no mark recorded", ticks, "", "its record carries no mark"},
      {"another start time", ticks + 1, mark, "it started at another time than recorded"},
  };
  for (const auto& c : cases) EXPECT_EQ(held->disproof(c.ticks, c.mark), c.why) << c.name;
  EXPECT_TRUE(held->argv_ends_with({"300"}));
  EXPECT_FALSE(held->argv_ends_with({"301"}));

  // A process started without any mark proves nothing, whatever the record says.
  auto unmarked = started({"sleep", "300"}, std::nullopt);
  auto other = process::Held::open(unmarked.pid());
  ASSERT_TRUE(other);
  EXPECT_EQ(other->disproof(process::start_ticks(unmarked.pid()).value(), mark),
            "its environment does not carry the recorded mark");

  // Once it has ended and been reaped, the handle reaches nothing, even if its pid is given again.
  child.kill();
  child.wait();
  EXPECT_TRUE(held->wait_exit(0ms));
  EXPECT_FALSE(held->exists());
  EXPECT_FALSE(held->signal(SIGTERM));
  EXPECT_EQ(held->disproof(ticks, mark), "it has ended");
}

// The group of a proved leader is signalled whole, through the kernel's group signal and
// through the walk that stands in for it on older kernels.
TEST(ProcessProof, ASignalReachesTheGroupTheHeldProcessLeads) {
  for (const bool by_members : {false, true}) {
    SCOPED_TRACE(by_members ? "member by member" : "the group at once");
    auto leader = started({"sh", "-c", "sleep 300 & sleep 300 & exec sleep 300"}, std::nullopt);
    // The two sleeps have joined the group.
    ASSERT_TRUE(tq::testing::wait_until([&] { return running_members(leader.pid()) == 3; }, 10s));
    auto held = process::Held::open(leader.pid());
    ASSERT_TRUE(held);
    EXPECT_TRUE(by_members ? process::detail::signal_group_by_members(*held, SIGTERM) : held->signal_group(SIGTERM));
    const auto status = leader.wait_for(10s);
    ASSERT_TRUE(status);
    EXPECT_EQ(status->describe(), "signal: 15 (SIGTERM)");
    EXPECT_TRUE(tq::testing::wait_until([&] { return running_members(leader.pid()) == 0; }, 10s))
        << "a member was not signalled";
  }
}

}  // namespace
