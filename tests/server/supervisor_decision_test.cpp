/*
 * Checks the restart policy by itself, with no port, thread or real waiting. Each test hands exit
 * kinds to a Supervisor through on_exit and compares the returned Decision with the state it
 * leaves in attempts and last_reason. The delay depends on how many restarts were granted before,
 * so the order of on_exit and after_cycle calls decides every expected value.
 */
#include <gtest/gtest.h>

#include "server/supervisor.h"

namespace tq::server {
namespace {

using namespace supervisor;
using namespace std::chrono_literals;

// PortBusy's first flag tells whether a healthy owner answered, the second whether the token was
// accepted. An empty ServerExited yields the bare word, with no colon after it.
TEST(SupervisorReasons, EachExitKindHasItsReasonText) {
  struct Case {
    ExitKind kind;
    const char* want;
  } cases[] = {
      {exit_kind::PortBusy{true, true}, "port_owned_by_other_instance (healthy /health; token accepted)"},
      {exit_kind::PortBusy{true, false}, "port_owned_by_other_instance (healthy /health; token rejected)"},
      {exit_kind::PortBusy{false, false}, "port_in_use (no healthy owner; likely lingering socket)"},
      {exit_kind::BindFailed{"Permission denied"}, "bind_failed: Permission denied"},
      {exit_kind::ServerExited{}, "server_exited"},
      {exit_kind::ServerExited{"accept: Too many open files"}, "server_exited: accept: Too many open files"},
      {exit_kind::ServerPanicked{"boom"}, "server_panicked: boom"},
      {exit_kind::HealthCheckFailed{}, "health_check_failed"},
      {exit_kind::AppShutdown{}, "app_shutdown"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(reason(c.kind), c.want);
  }
}

TEST(SupervisorDecisions, BusyPortWithoutHealthyOwnerBacksOffFiveTimesThenGivesUp) {
  Supervisor s;
  std::vector<std::chrono::seconds> delays;
  for (int i = 0; i < 5; ++i) {
    Decision d = s.on_exit(exit_kind::PortBusy{});
    ASSERT_TRUE(d.restart) << i;
    EXPECT_EQ(d.reason, "port_in_use (no healthy owner; likely lingering socket)");
    delays.push_back(d.delay);
    EXPECT_EQ(s.attempts, static_cast<std::uint32_t>(i + 1));
  }
  // The delay steps 1 s, 5 s, 30 s and then stays at 30 s. The sixth exit is the first one
  // refused.
  EXPECT_EQ(delays, (std::vector<std::chrono::seconds>{1s, 5s, 30s, 30s, 30s}));
  Decision last = s.on_exit(exit_kind::PortBusy{});
  EXPECT_FALSE(last.restart);
  EXPECT_EQ(last.reason,
            "gave_up_after_5_attempts (last: port_in_use (no healthy owner; likely lingering socket))");
}

TEST(SupervisorDecisions, GivingUpNamesTheReasonOfTheLatestRestartNotTheExitBeingJudged) {
  Supervisor s;
  // These five restarts use up the allowance, so the ServerExited below is refused and the text
  // quotes bind_failed, the last reason that led to a restart.
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(s.on_exit(exit_kind::BindFailed{"denied"}).restart);
  Decision d = s.on_exit(exit_kind::ServerExited{});
  EXPECT_FALSE(d.restart);
  EXPECT_EQ(d.reason, "gave_up_after_5_attempts (last: bind_failed: denied)");
}

TEST(SupervisorDecisions, HealthyOwnerAndShutdownStopAtOnceWithoutCountingAnAttempt) {
  for (ExitKind kind : {ExitKind{exit_kind::PortBusy{true, false}}, ExitKind{exit_kind::AppShutdown{}}}) {
    Supervisor s;
    // Starting from values other than the defaults makes both an increment and a reset show up.
    s.attempts = 2;
    s.last_reason = "earlier";
    Decision d = s.on_exit(kind);
    EXPECT_FALSE(d.restart);
    EXPECT_EQ(d.reason, reason(kind));
    EXPECT_EQ(s.attempts, 2u);
    EXPECT_EQ(s.last_reason, "earlier");
  }
}

TEST(SupervisorDecisions, OnlyACycleOfAtLeastSixtySecondsStartsTheBackOffAfresh) {
  Supervisor s;
  s.on_exit(exit_kind::HealthCheckFailed{});
  s.on_exit(exit_kind::HealthCheckFailed{});
  // A 59 s cycle leaves the count at 2, so the next exit gets the third delay, 30 s. A 60 s cycle
  // clears it, and the delay is 1 s again.
  s.after_cycle(59s);
  EXPECT_EQ(s.attempts, 2u);
  EXPECT_EQ(s.on_exit(exit_kind::HealthCheckFailed{}).delay, 30s);
  s.after_cycle(60s);
  EXPECT_EQ(s.attempts, 0u);
  Decision d = s.on_exit(exit_kind::HealthCheckFailed{});
  EXPECT_EQ(d.delay, 1s);
  EXPECT_EQ(s.attempts, 1u);
}

}  // namespace
}  // namespace tq::server
