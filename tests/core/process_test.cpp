/*
 * Starts real programs and checks how they are launched, fed, read, stopped and reaped. The usual
 * child is a node script whose arguments are steps carried out in order, and what it prints (pids,
 * echoed lines, variables) is what the tests compare. After a stop, direct children are checked
 * through waitpid and grandchildren through /proc, since waitpid answers only for one's own
 * children. The line reader and the capture are also tested on pipes filled by hand. Environment
 * variables and the share rule belong to the whole process, so tests that set them put them back.
 */
#include "core/process/process.h"
#include "core/process/process_share.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <functional>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/temp_dir.h"

namespace admission = tq::admission;
namespace process = tq::process;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using tq::testing::TempDir;

namespace {

// The scripted child: node running tests/fakes/child.mjs with the given steps.
process::Command child(std::vector<std::string> steps) {
  // The script path becomes args[0], so the first step is args[1]; the share rule in the last test
  // counts on that position.
  process::Command cmd(TQ_NODE);
  cmd.arg(TQ_FAKES_DIR "/child.mjs");
  for (auto& s : steps) cmd.arg(std::move(s));
  return cmd;
}

// True once `pid` is gone or a zombie of someone else's (a reparented grandchild).
bool process_ended(pid_t pid) {
  // Polls for about 5 s (500 times 10 ms), since a signalled process needs a moment to go. Callers
  // use sleeps of 30 s or more in the processes they watch, so an end seen here is not the sleep
  // running out.
  for (int i = 0; i < 500; ++i) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    if (!stat) return true;
    std::string text((std::istreambuf_iterator<char>(stat)), {});
    // The command name stands in parentheses and may itself hold spaces or a ')', so the search is
    // for the last one. The state letter follows after one space, as in "(node) Z", hence close +
    // 2.
    auto close = text.rfind(')');
    if (close != std::string::npos && close + 2 < text.size() && text[close + 2] == 'Z') return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

// True when waitpid knows no such child, which is the case once its status has been collected. A
// child that is still running gives false. So does a zombie, which this very call collects, so a
// single call made right after a stop tells whether the code under test had already reaped it.
bool reaped(pid_t pid) {
  int status = 0;
  return ::waitpid(pid, &status, WNOHANG) < 0 && errno == ECHILD;
}

// Reads "<word> <pid>" out of a child's output.
pid_t pid_after(const std::string& text, const std::string& word) {
  // Takes the first match and reads digits up to the first other character, so "pid 812 pgid 812"
  // gives 812 for "pid". An absent word gives -1, which is why callers check for a value above 0.
  auto at = text.find(word + " ");
  if (at == std::string::npos) return -1;
  return static_cast<pid_t>(std::stol(text.substr(at + word.size() + 1)));
}

// A pipe whose write end the test fills by hand.
std::pair<process::Fd, process::Fd> make_pipe() {
  // Close-on-exec keeps both ends out of children started meanwhile; a copy of the write end held
  // by one of them would keep the reader from ever seeing the end. The read end comes first in the
  // pair.
  int p[2];
  EXPECT_EQ(::pipe2(p, O_CLOEXEC), 0);
  return {process::Fd(p[0]), process::Fd(p[1])};
}

}  // namespace

// A nonzero exit and a death by signal are both ordinary results with a status, not errors of
// run(), and output written before the end is still captured.
TEST(Process, RunReportsOutputsAndHowTheChildEnded) {
  struct Case {
    std::vector<std::string> steps;
    std::string status, out, err;
  };
  const std::vector<Case> cases = {
      {{"out:hello", "err:oops", "exit:3"}, "exit status: 3", "hello\n", "oops\n"},
      {{"out:fine"}, "exit status: 0", "fine\n", ""},
      {{"out:before", "signal:SIGKILL"}, "signal: 9 (SIGKILL)", "before\n", ""},
      {{"signal:SIGTERM"}, "signal: 15 (SIGTERM)", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    auto r = process::run(child(c.steps));
    ASSERT_TRUE(r.has_value()) << r.error();
    EXPECT_EQ(r->status.describe(), c.status);
    // Only a zero exit counts as success; the signal cases must not.
    EXPECT_EQ(r->status.success(), c.status == "exit status: 0");
    EXPECT_EQ(r->out, c.out);
    EXPECT_EQ(r->err, c.err);
    EXPECT_FALSE(r->timed_out);
  }
}

// The statuses are put together by hand in the layout Linux uses: the exit code in the second
// byte, the signal in the low seven bits and 0x80 for a core dump. So 255 << 8 reads as exit 255,
// and SIGABRT | 0x80 (6 + 128 = 134) as signal 6 with a core.
TEST(Process, ExitStatusWording) {
  struct Case {
    int wait_status;
    std::string want;
  };
  const std::vector<Case> cases = {
      {1 << 8, "exit status: 1"},
      {255 << 8, "exit status: 255"},
      {SIGKILL, "signal: 9 (SIGKILL)"},
      {SIGABRT | 0x80, "signal: 6 (SIGABRT) (core dumped)"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(process::ExitStatus::from_wait_status(c.wait_status).describe(), c.want);
  }
  // Whole seconds are written without a fraction, and 250 ms becomes 0.25 s.
  EXPECT_EQ(process::timed_out_message(30s), "timed out after 30 s");
  EXPECT_EQ(process::timed_out_message(250ms), "timed out after 0.25 s");
}

// The values would change if a shell or a joined command line stood between: quotes,
// substitutions, a glob, an empty argument and one that looks like an option. The child answers
// with a JSON array, so even the empty string and spaces can be compared exactly.
TEST(Process, ArgumentsReachTheChildUnchanged) {
  const std::vector<std::string> args = {
      "two words", "it's \"quoted\"", "$HOME `id` $(id)", "semi;colon|pipe&", "",
      "grüße 日本語 🙂", "back\\slash", "*", "-n"};
  std::vector<std::string> steps = {"args"};
  steps.insert(steps.end(), args.begin(), args.end());
  auto r = process::run(child(steps));
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_EQ(nlohmann::json::parse(r->out).get<std::vector<std::string>>(), args);
}

TEST(Process, EnvironmentIsInheritedChangedOrReplaced) {
  ::setenv("TQ_PROCESS_TEST_INHERITED", "parent", 1);
  ::setenv("TQ_PROCESS_TEST_REMOVED", "parent", 1);
  auto steps = std::vector<std::string>{"env:TQ_PROCESS_TEST_INHERITED",
                                        "env:TQ_PROCESS_TEST_REMOVED", "env:TQ_PROCESS_TEST_ADDED"};

  // A removed variable comes back as null, not as an empty string. The added value holds a '=' of
  // its own, so the entry must be split at the first one only.
  auto changed = child(steps);
  changed.remove_env("TQ_PROCESS_TEST_REMOVED").set_env("TQ_PROCESS_TEST_ADDED", "a=b c");
  auto r = process::run(changed);
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_EQ(r->out, "\"parent\"\nnull\n\"a=b c\"\n");

  auto replaced = child(steps);
  // With the environment cleared, the variables set in this process must vanish, while the one set
  // on the command still arrives.
  replaced.clear_env = true;
  replaced.set_env("TQ_PROCESS_TEST_ADDED", "only");
  r = process::run(replaced);
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_EQ(r->out, "null\nnull\n\"only\"\n");

  ::unsetenv("TQ_PROCESS_TEST_INHERITED");
  ::unsetenv("TQ_PROCESS_TEST_REMOVED");
}

TEST(Process, WorkingDirectoryAndFileStreams) {
  TempDir dir;
  {
    std::ofstream in(dir.path() / "in.txt");
    in << "first\nsecond\n";
  }
  auto cmd = child({"cwd", "echo"});
  cmd.cwd = dir.path();
  // The input file ends by itself, which lets the echo step finish; with an open pipe the wait
  // below would not return.
  cmd.stdin_mode = process::Stdio::file(dir.path() / "in.txt");
  cmd.stdout_mode = process::Stdio::file(dir.path() / "out.txt");
  auto started = process::Child::spawn(cmd);
  ASSERT_TRUE(started.has_value()) << started.error();
  EXPECT_TRUE(started->wait().success());

  std::ifstream out(dir.path() / "out.txt");
  std::string text((std::istreambuf_iterator<char>(out)), {});
  // The child reports its directory with links resolved, so the expected path is made canonical
  // too; a temporary folder reached through a link would otherwise differ.
  EXPECT_EQ(text, fs::canonical(dir.path()).string() + "\necho:first\necho:second\n");
  struct stat st {};
  ASSERT_EQ(::stat((dir.path() / "out.txt").c_str(), &st), 0);
  // The file created for the output is readable and writable by its owner alone.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

// A start that fails is an error of run(), not an exit status. A missing program and a missing
// working directory both give the text of ENOENT, so the message alone does not tell them apart.
TEST(Process, StartFailuresCarryTheSystemText) {
  auto missing = process::run({"tq-no-such-program-anywhere"});
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error(), "No such file or directory");

  auto bad_dir = child({"cwd"});
  bad_dir.cwd = "/nonexistent/tq-dir";
  auto r = process::run(bad_dir);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), "No such file or directory");
}

TEST(Process, ProgramIsFoundOnTheChildsPath) {
  TempDir tools, other, workdir;
  auto make_tool = [](const fs::path& dir, const std::string& says, fs::perms perms) {
    auto path = dir / "tq-tool";
    // The temporary stream is closed at the end of this statement. Linux refuses to execute a file
    // that is still open for writing, so keeping it open would make the start fail.
    std::ofstream(path) << "#!" TQ_NODE "\nconsole.log('" << says << "')\n";
    fs::permissions(path, perms);
  };
  // A script needs the read permission as well, because its interpreter opens the file to run it.
  const auto exec = fs::perms::owner_read | fs::perms::owner_exec;
  make_tool(tools.path(), "tools", exec);
  make_tool(workdir.path(), "workdir", exec);
  make_tool(other.path(), "not executable", fs::perms::owner_read);

  struct Case {
    std::string path;
    std::string want_out;  // empty: the start fails with want_error
    std::string want_error;
  };
  // The PATH given to the command decides, not the one of this process. An empty entry counts in
  // its place: in the middle it comes before the tools folder and finds "workdir", at the end it
  // comes after and "tools" wins. A file that cannot be executed is passed over, and is reported
  // as "Permission denied" only when no later entry has a usable one.
  const std::vector<Case> cases = {
      {"/nonexistent::" + tools.path().string(), "workdir\n", ""},  // empty entry = child's cwd
      {"/nonexistent:" + tools.path().string() + ":", "tools\n", ""},
      {other.path().string() + ":" + tools.path().string(), "tools\n", ""},
      {"/nonexistent", "", "No such file or directory"},
      {other.path().string(), "", "Permission denied"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    process::Command cmd("tq-tool");
    cmd.set_env("PATH", c.path);
    cmd.cwd = workdir.path();
    auto r = process::run(cmd);
    if (c.want_out.empty()) {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error(), c.want_error);
    } else {
      ASSERT_TRUE(r.has_value()) << r.error();
      EXPECT_EQ(r->out, c.want_out);
    }
  }
}

TEST(Process, DescriptorsDoNotLeakIntoChildren) {
  TempDir dir;
  auto marker = dir.path() / "leak-marker";
  std::ofstream(marker) << "x";
  int leaky = ::open(marker.c_str(), O_RDONLY);  // deliberately without close-on-exec
  ASSERT_GE(leaky, 0);
  auto r = process::run(child({"fd:" + std::to_string(leaky)}));
  ASSERT_TRUE(r.has_value()) << r.error();
  // Looks for the marker's name instead of a closed descriptor, because the child's runtime may
  // have opened something of its own under the same number.
  EXPECT_EQ(r->out.find(marker.filename().string()), std::string::npos) << r->out;

  // One handed on by name arrives as descriptor 3, and the others still stay ours.
  auto handed = dir.path() / "handed-on";
  std::ofstream(handed) << "y";
  // Opened close-on-exec on purpose: being named in pass_fd must be enough for it to survive into
  // the child.
  const int passed = ::open(handed.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(passed, 0);
  auto cmd = child({"fd:3", "fd:" + std::to_string(leaky)});
  cmd.pass_fd = passed;
  auto with = process::run(std::move(cmd));
  ::close(passed);
  ::close(leaky);
  ASSERT_TRUE(with.has_value()) << with.error();
  EXPECT_NE(with->out.find(handed.filename().string()), std::string::npos) << with->out;
  EXPECT_EQ(with->out.find(marker.filename().string()), std::string::npos) << with->out;
}

// Running out of time is a result with timed_out set, not an error, and it is kept apart from a
// cancel. The child hangs for good, so a signal is the only way it can have ended.
TEST(Process, DeadlineStopsARunThatHangs) {
  process::RunOptions opts;
  opts.timeout = 300ms;
  opts.kill_grace = 200ms;
  auto r = process::run(child({"out:started", "hang"}), opts);
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_TRUE(r->timed_out);
  EXPECT_FALSE(r->cancelled);
  EXPECT_EQ(r->status.kind, process::ExitStatus::Kind::signaled);
}

TEST(Process, AChildThatClosesItsAnsweredOutputIsNotWaitedFor) {
  // Reaped by the background once it ends, or stopped at the deadline; the reap is not ours.
  auto gone = [](pid_t pid) {
    for (int i = 0; i < 500 && !reaped(pid); ++i) std::this_thread::sleep_for(10ms);
    return reaped(pid);
  };
  struct Case {
    std::vector<std::string> steps;
    bool whole;  // what `answered` says of the output
    bool early;
    bool exited_itself;  // ended on its own, not by the deadline
  };
  // The first child ends 300 ms after closing its output, the second never does, and the third is
  // told its output is not whole, so run() has to wait for its real exit status.
  const Case cases[] = {
      {{"pid", "close-out", "sleep:300"}, true, true, true},
      {{"pid", "close-out", "hang"}, true, true, false},
      {{"pid", "close-out", "sleep:100", "exit:3"}, false, false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.steps[2]);
    process::RunOptions opts;
    opts.timeout = 1500ms;
    opts.kill_grace = 100ms;
    int asked = 0;
    // Says yes only if the case wants it and the pid line has arrived, so the test can find the
    // child afterwards. The counter checks that the question is put at most once in a run.
    opts.answered = [&](std::string_view out) {
      ++asked;
      return c.whole && out.starts_with("pid ");
    };
    // Taken before the run starts, so the time measured below cannot be shorter than the run's own
    // clock.
    const auto started = std::chrono::steady_clock::now();
    auto r = process::run(child(c.steps), opts);
    ASSERT_TRUE(r.has_value()) << r.error();
    const pid_t pid = pid_after(r->out, "pid");
    ASSERT_GT(pid, 0) << r->out;
    EXPECT_EQ(r->answered_early, c.early);
    EXPECT_FALSE(r->timed_out);
    EXPECT_LE(asked, 1);
    if (!c.early) {
      EXPECT_EQ(r->status.describe(), "exit status: 3");
      continue;
    }
    EXPECT_TRUE(gone(pid)) << "a child left to end is reaped, never left a zombie";
    if (!c.exited_itself) {
      EXPECT_GE(std::chrono::steady_clock::now() - started, opts.timeout)
          << "a child that runs on is stopped at the run's deadline, not before";
    }
  }
}

TEST(Process, TerminateStopsTheWholeGroupAndReaps) {
  auto cmd = child({"grandchild:60000", "pid", "hang"});
  cmd.stdout_mode = process::Stdio::pipe();
  auto started = process::Child::spawn(cmd);
  ASSERT_TRUE(started.has_value()) << started.error();
  process::LineReader lines(started->take_stdout());
  std::string text;
  // Reading both lines first makes sure that the grandchild exists and its pid is known before the
  // group is stopped.
  for (int i = 0; i < 2; ++i) {
    auto line = lines.next();
    ASSERT_TRUE(line.has_value() && line->has_value());
    text += **line + "\n";
  }
  const pid_t pid = started->pid();
  pid_t grandchild = pid_after(text, "grandchild");
  ASSERT_GT(grandchild, 0) << text;
  EXPECT_NE(text.find("pgid " + std::to_string(pid)), std::string::npos)
      << "the child leads its own group: " << text;
  EXPECT_FALSE(started->terminate(200ms).success());
  EXPECT_TRUE(reaped(pid));
  // The grandchild is not ours to wait for, so /proc is asked instead, where a zombie left to its
  // new parent counts as ended.
  EXPECT_TRUE(process_ended(grandchild));
}

TEST(Process, SigkillFollowsAnIgnoredSigterm) {
  auto cmd = child({"ignore-term", "hang"});
  cmd.stdout_mode = process::Stdio::pipe();
  auto started = process::Child::spawn(cmd);
  ASSERT_TRUE(started.has_value()) << started.error();
  process::LineReader lines(started->take_stdout());
  // The child says "ready" once it ignores SIGTERM. Without waiting for that, an early SIGTERM
  // could end it and the status would show signal 15 instead of 9.
  auto ready = lines.next();
  ASSERT_TRUE(ready.has_value()) << ready.error();
  ASSERT_EQ(*ready, std::optional<std::string>("ready"));
  auto status = started->terminate(200ms);
  EXPECT_EQ(status.describe(), "signal: 9 (SIGKILL)");
  EXPECT_TRUE(reaped(started->pid()));
}

TEST(Process, DestroyingARunningChildKillsAndReapsIt) {
  pid_t pid;
  {
    auto started = process::Child::spawn(child({"hang"}));
    ASSERT_TRUE(started.has_value()) << started.error();
    pid = started->pid();
    // An empty result means the child still runs after 50 ms, so its end can only come from the
    // handle's destructor at the closing brace.
    EXPECT_FALSE(started->wait_for(50ms).has_value());
  }
  EXPECT_TRUE(reaped(pid));
}

// 3145728 bytes (3 MiB) go to each pipe, more than the capture keeps. The child can exit cleanly
// only if both pipes are read on past the limit, with the surplus thrown away.
TEST(Process, FloodOnBothPipesIsDrainedAndCaptureBounded) {
  auto r = process::run(child({"flood:3145728", "out:end"}));
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_TRUE(r->status.success()) << r->status.describe();
  EXPECT_EQ(r->out.size(), process::kDefaultCaptureLimit);
  EXPECT_EQ(r->err.size(), process::kDefaultCaptureLimit);
  EXPECT_TRUE(r->out_truncated);
  EXPECT_TRUE(r->err_truncated);
  // Nothing but the flood's 'o' is kept, so the capture holds the head of the output: "end",
  // written last, has been dropped.
  EXPECT_EQ(r->out.find_first_not_of('o'), std::string::npos);
}

TEST(Process, RunFeedsStdinWhileReadingStdout) {
  // Far more than a pipe holds in either direction: a writer that waited for the reader (or the
  // reverse) would deadlock.
  std::string input, want;
  // The input comes to 538890 bytes, and the echo adds five to each of the 50000 lines, 788890 in
  // all.
  for (int i = 0; i < 50000; ++i) {
    input += "line " + std::to_string(i) + "\n";
    want += "echo:line " + std::to_string(i) + "\n";
  }
  process::RunOptions opts;
  opts.stdin_data = input;
  // Raised to 8 MiB so that the whole echo is kept and can be compared.
  opts.capture_limit = 8 << 20;
  auto r = process::run(child({"echo"}), opts);
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_TRUE(r->status.success());
  EXPECT_EQ(r->out, want);

  // Bytes the caller keeps only to be written may go once the child has taken them all: it is
  // told so once, and nothing is written from them after.
  int done = 0;
  std::string kept = input;
  process::RunOptions viewed;
  viewed.stdin_view = kept;
  viewed.capture_limit = 8 << 20;
  viewed.on_input_done = [&] {
    ++done;
    // Swapping with an empty string gives up the buffer itself, where clear() would keep it. The
    // view in the options points at freed memory from here on, so the callback must not come
    // before the last write.
    std::string().swap(kept);
  };
  r = process::run(child({"echo"}), viewed);
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_EQ(r->out, want);
  EXPECT_EQ(done, 1);

  // A child that never reads its input: our write fails quietly instead of killing us.
  opts.stdin_data = std::string(4 << 20, 'x');
  r = process::run(child({"exit:0"}), opts);
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_TRUE(r->status.success());
}

TEST(Process, StreamedLinesWithStdinWriterThread) {
  auto cmd = child({"echo", "out:done"});
  cmd.stdin_mode = process::Stdio::pipe();
  cmd.stdout_mode = process::Stdio::pipe();
  auto started = process::Child::spawn(cmd);
  ASSERT_TRUE(started.has_value()) << started.error();
  std::string input;
  for (int i = 0; i < 20000; ++i) input += std::to_string(i) + "\n";
  // The writer feeds the pipe on its own thread while this one reads. Doing both in turn on one
  // thread could block, with each side waiting on a full pipe.
  process::StdinWriter writer(started->take_stdin(), input);
  process::LineReader lines(started->take_stdout());
  int expected = 0;
  // Returning true asks for the next line. "done" comes after the echoes and is not counted, so
  // the count must reach exactly 20000, in order.
  auto read = lines.for_each([&](std::string& line) {
    if (line == "done") return true;
    EXPECT_EQ(line, "echo:" + std::to_string(expected));
    ++expected;
    return true;
  });
  EXPECT_TRUE(read.has_value()) << read.error();
  EXPECT_EQ(expected, 20000);
  EXPECT_TRUE(writer.join().has_value());
  EXPECT_TRUE(started->wait().success());
}

TEST(Process, AbandonedInputDoesNotBlockTheWriter) {
  auto cmd = child({"hang"});
  cmd.stdin_mode = process::Stdio::pipe();
  auto started = process::Child::spawn(cmd);
  ASSERT_TRUE(started.has_value()) << started.error();
  {
    // Far more than the pipe holds, to a child that never reads it.
    process::StdinWriter writer(started->take_stdin(), std::string(4 << 20, 'x'));
  }
  // The child is still running here, so the writer's destructor returned because it gave up the
  // write, not because the child's end broke the pipe.
  EXPECT_FALSE(started->try_wait().has_value());
}

TEST(Process, WhatTheLeaderLeftRunningEndsWithItUnlessDetached) {
  // The child starts a grandchild in its own group, which sleeps on holding both pipes.
  process::RunOptions opts;
  // Shorter than the grandchild's 30 s sleep: a run that waited for the pipes to close would hit
  // this deadline and show timed_out.
  opts.timeout = 20s;
  opts.pipe_linger = 200ms;
  auto r = process::run(child({"grandchild:30000", "out:done"}), opts);
  ASSERT_TRUE(r.has_value()) << r.error();
  pid_t grandchild = pid_after(r->out, "grandchild");
  ASSERT_GT(grandchild, 0) << r->out;
  EXPECT_FALSE(r->timed_out);
  EXPECT_TRUE(r->status.success());
  EXPECT_NE(r->out.find("done\n"), std::string::npos);
  EXPECT_TRUE(process_ended(grandchild));

  // The same through a child handle that is waited for.
  auto cmd = child({"grandchild:30000", "out:done"});
  {
    TempDir dir;
    // With the output in a file there is no pipe to read to its end, so only the wait can be what
    // stops the grandchild.
    cmd.stdout_mode = process::Stdio::file(dir.path() / "out");
    auto started = process::Child::spawn(cmd);
    ASSERT_TRUE(started.has_value()) << started.error();
    EXPECT_TRUE(started->wait().success());
    std::ifstream out(dir.path() / "out");
    std::string text((std::istreambuf_iterator<char>(out)), {});
    grandchild = pid_after(text, "grandchild");
    ASSERT_GT(grandchild, 0) << text;
    EXPECT_TRUE(process_ended(grandchild));
  }

  // A detached command leaves its group running: a launcher's services outlive it.
  auto launcher = child({"grandchild:30000", "out:done"});
  launcher.detached = true;
  auto kept = process::run(launcher, opts);
  ASSERT_TRUE(kept.has_value()) << kept.error();
  EXPECT_TRUE(kept->status.success());
  grandchild = pid_after(kept->out, "grandchild");
  ASSERT_GT(grandchild, 0) << kept->out;
  // Signal 0 sends nothing and only asks whether the pid still exists. The real kill after it
  // cleans up what the detached run left behind.
  EXPECT_EQ(::kill(grandchild, 0), 0);
  ::kill(grandchild, SIGKILL);
}

// The processes whose parent is this one (those `keep` accepts, given their /proc folder).
std::size_t our_children(const std::function<bool(const fs::path&)>& keep = {}) {
  std::size_t n = 0;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    // Entries of /proc that are not processes have no readable stat line and are skipped. The
    // "self" links lead back to this process, whose parent is another one, so they do not count.
    std::ifstream stat(entry.path() / "stat");
    std::string line;
    if (!std::getline(stat, line)) continue;
    const auto close = line.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream fields(line.substr(close + 2));
    std::string state;
    pid_t ppid = 0;
    fields >> state >> ppid;
    // A zombie still has its stat entry, so a child that ended but was never reaped is counted as
    // well.
    if (ppid == ::getpid() && (!keep || keep(entry.path()))) ++n;
  }
  return n;
}

// This program again, as a parent that starts a child that must die with it, writes the
// child's output to a file and then waits to be killed.
constexpr const char* kHostOutput = "TQ_PROCESS_HOST_OUTPUT";

TEST(ProcessHost, StartsAChildThatDiesWithIt) {
  const char* output = std::getenv(kHostOutput);
  // In an ordinary run of the suite the variable is not set and this test skips itself; the next
  // test sets it when it starts this binary again.
  if (!output) GTEST_SKIP() << "run only as the parent of a killed-parent test";
  auto cmd = child({"pid", "grandchild:60000", "hang"});
  cmd.die_with_parent = true;
  cmd.stdout_mode = process::Stdio::file(output);
  auto started = process::Child::spawn(cmd);
  ASSERT_TRUE(started.has_value()) << started.error();
  // The child hangs, so this wait lasts until the host is killed from outside.
  started->wait();
}

// Killed outright, a parent takes with it a child that asked to die with it, and everything in
// the child's group; a child that ends normally leaves no watcher behind.
TEST(Process, AChildThatDiesWithItsParentGoesWhenTheParentIsKilled) {
  TempDir dir;
  const fs::path output = dir.path() / "out";
  // The link names the running test binary, so the host is this same program, narrowed by the
  // filter to the one test that plays the parent.
  process::Command host("/proc/self/exe");
  host.arg("--gtest_filter=ProcessHost.StartsAChildThatDiesWithIt").set_env(kHostOutput, output.string());
  auto spawned = process::Child::spawn(host);
  ASSERT_TRUE(spawned.has_value()) << spawned.error();
  std::string text;
  // Waits up to 30 s (1500 times 20 ms), rereading the file from the start. The child prints its
  // own pid before the grandchild's, so finding the second means the first is there too.
  for (int i = 0; i < 1500 && pid_after(text, "grandchild") <= 0; ++i) {
    std::this_thread::sleep_for(20ms);
    std::ifstream in(output);
    text.assign(std::istreambuf_iterator<char>(in), {});
  }
  const pid_t child_pid = pid_after(text, "pid");
  const pid_t grandchild = pid_after(text, "grandchild");
  ASSERT_GT(child_pid, 0) << text;
  ASSERT_GT(grandchild, 0) << text;
  ::kill(spawned->pid(), SIGKILL);
  spawned->wait();
  EXPECT_TRUE(process_ended(child_pid));
  EXPECT_TRUE(process_ended(grandchild));
  // Cleans up after a failed expectation, so that a child that hangs does not outlive the test.
  if (!process_ended(child_pid)) ::kill(child_pid, SIGKILL);
  if (!process_ended(grandchild)) ::kill(grandchild, SIGKILL);

  // Ending normally: the child's status is its own, and no process of ours is left behind.
  const std::size_t before = our_children();
  auto quick = child({"exit:3"});
  quick.die_with_parent = true;
  auto ran = process::run(quick);
  ASSERT_TRUE(ran.has_value()) << ran.error();
  // The watcher must not get in the way of the exit code: 3 has to arrive as the child gave it.
  EXPECT_EQ(ran->status.describe(), "exit status: 3");
  EXPECT_EQ(our_children(), before);
}

// The watcher is the small program, not a copy of this process: one runs beside a watched child
// and is gone once the child has been reaped.
TEST(Process, AWatchedChildIsWatchedByTheWatcherProgram) {
  ASSERT_TRUE(process::watcher_program().has_value());
  // The exe link in /proc shows the resolved path, so the program's path is resolved too before
  // the two are compared.
  const fs::path program = fs::canonical(*process::watcher_program());
  const auto watchers = [&program] {
    std::error_code ec;
    // A process may end, or refuse to be read, while the folder is walked. The error code form
    // then gives an empty path, which matches nothing, instead of throwing.
    return our_children([&](const fs::path& proc) { return fs::read_symlink(proc / "exe", ec) == program; });
  };
  auto cmd = child({"hang"});
  cmd.die_with_parent = true;
  auto started = process::Child::spawn(cmd);
  ASSERT_TRUE(started.has_value()) << started.error();
  EXPECT_EQ(watchers(), 1u);
  started->kill();
  started->wait();
  EXPECT_EQ(watchers(), 0u);
}

TEST(Process, CancellingARunStopsTheChild) {
  tq::tasks::CancelToken token;
  process::RunOptions opts;
  opts.timeout = 60s;
  opts.kill_grace = 200ms;
  opts.cancel = token;
  // The lambda holds a copy of the token, and cancelling that copy must reach the one in the
  // options. The 60 s timeout is far off, so a quick end is due to the cancel.
  std::thread canceller([token] {
    std::this_thread::sleep_for(100ms);
    token.cancel();
  });
  auto r = process::run(child({"hang"}), opts);
  // Joined before the first ASSERT, which returns on failure: destroying a thread that is still
  // joinable ends the whole program.
  canceller.join();
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_TRUE(r->cancelled);
  EXPECT_FALSE(r->timed_out);
  EXPECT_FALSE(r->status.success());
}

TEST(LineReader, SplitsLinesAndKeepsTheLastUnterminatedOne) {
  auto [rd, wr] = make_pipe();
  ASSERT_TRUE(process::write_all(wr, "a\r\nb\n\n{\"x\":1}\nlast").has_value());
  // Closing the write end is what lets the reader hand out "last", which has no newline; with it
  // open the reader would keep waiting for more.
  wr.reset();
  process::LineReader lines(std::move(rd));
  std::vector<std::string> got;
  auto read = lines.for_each([&](std::string& line) {
    got.push_back(line);
    return true;
  });
  ASSERT_TRUE(read.has_value()) << read.error();
  // A carriage return before the newline is dropped with it, and an empty line is kept as an empty
  // string.
  EXPECT_EQ(got, (std::vector<std::string>{"a", "b", "", "{\"x\":1}", "last"}));
}

TEST(LineReader, RefusesOverlongLines) {
  auto huge = child({"out:short", "huge:5000"});
  huge.stdout_mode = process::Stdio::pipe();
  auto started = process::Child::spawn(huge);
  ASSERT_TRUE(started.has_value()) << started.error();
  process::LineReader lines(started->take_stdout(), 4096);
  // The limit of 4096 applies to a single line, so the short line ahead of the 5000-byte one is
  // still delivered.
  EXPECT_EQ(lines.next().value(), std::optional<std::string>("short"));
  auto too_long = lines.next();
  ASSERT_FALSE(too_long.has_value());
  EXPECT_EQ(too_long.error(), "line exceeds 4096 bytes");
}

TEST(LineReader, WaitEndsOnCancelOrSilence) {
  auto [rd, wr] = make_pipe();
  process::LineReader lines(std::move(rd));

  auto silent = lines.next({}, 100ms);
  ASSERT_FALSE(silent.has_value());
  EXPECT_EQ(silent.error(), "timed out after 0.1 s");

  tq::tasks::CancelToken token;
  std::thread canceller([token] {
    std::this_thread::sleep_for(50ms);
    token.cancel();
  });
  // No time limit is given here, so the cancel after 50 ms is what ends the wait.
  auto cancelled = lines.next(token);
  canceller.join();
  ASSERT_FALSE(cancelled.has_value());
  EXPECT_EQ(cancelled.error(), "cancelled");

  // The reader stays usable for data that arrives later.
  ASSERT_TRUE(process::write_all(wr, "late\n").has_value());
  EXPECT_EQ(lines.next().value(), std::optional<std::string>("late"));
}

TEST(Capture, KeepsTheHeadOrTheTailWithinTheLimit) {
  struct Case {
    bool keep_tail;
    std::string want;
  };
  // Thirty bytes arrive against a limit of 10. Keeping the head gives the first ten, while keeping
  // the tail must let go of all twenty bytes of the first write and end with the second.
  for (const auto& c : {Case{false, "0123456789"}, Case{true, "klmnopqrst"}}) {
    auto [rd, wr] = make_pipe();
    process::Capture capture(std::move(rd), 10, c.keep_tail);
    ASSERT_TRUE(process::write_all(wr, "0123456789abcdefghij").has_value());
    ASSERT_TRUE(process::write_all(wr, "klmnopqrst").has_value());
    wr.reset();
    auto got = capture.finish();
    EXPECT_EQ(got.data, c.want);
    EXPECT_TRUE(got.truncated);
  }
}

TEST(Capture, LingerStopsWaitingForAPipeThatNeverCloses) {
  auto [rd, wr] = make_pipe();
  process::Capture capture(std::move(rd));
  ASSERT_TRUE(process::write_all(wr, "partial").has_value());
  auto got = capture.finish(50ms);  // `wr` stays open, as a grandchild would keep it
  EXPECT_EQ(got.data, "partial");
  // Giving up on an open pipe is not truncation; the flag stands for bytes dropped over the limit.
  EXPECT_FALSE(got.truncated);
}

TEST(Process, UnsafeArgumentsAreRefused) {
  struct Case {
    std::string value;
    bool ok;
  };
  // A dash is refused only in front, where a program would read an option, and control characters
  // are refused anywhere. The NUL case gives its length of 5, since without it the string would
  // stop at "nul" and pass. "\xc2\x85" is the control character U+0085 in UTF-8, while other
  // non-ASCII text is accepted.
  const std::vector<Case> cases = {
      {"model-7b", true},     {"path/to/file.csv", true}, {"naïve café", true},
      {"a-b", true},          {"-rf", false},             {"--config=x", false},
      {"line\nbreak", false}, {"tab\there", false},       {std::string("nul\0x", 5), false},
      {"del\x7f", false},     {"c1\xc2\x85", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    EXPECT_EQ(process::check_safe_argument(c.value).has_value(), c.ok);
  }
}

// A place bounds the children of one program: the starts past it wait in order, for as long as
// it takes (nobody is refused, nothing times the wait), a run's deadline starts with its child,
// and every place comes back when its child is reaped, whichever way it ended.
TEST(Process, APlaceBoundsTheChildrenOfAProgram) {
  admission::Place place{"helper", 2};
  // Children whose first step is "sleep:1" take a place; the rule goes with the test.
  process::set_share_rule([&place](const process::Command& cmd) -> const admission::Place* {
    return cmd.args.size() > 1 && cmd.args[1] == "sleep:1" ? &place : nullptr;
  });
  // Takes the rule away on every way out, a failed ASSERT included, because it refers to the local
  // place. Declared after the place, it is destroyed before it.
  struct Unset {
    ~Unset() { process::set_share_rule(nullptr); }
  } unset;
  auto hanging = child({"sleep:1", "hang"});
  std::vector<process::Child> held;
  for (int i = 0; i < 2; ++i) {
    auto started = process::Child::spawn(hanging);
    ASSERT_TRUE(started.has_value()) << started.error();
    held.push_back(std::move(*started));
  }
  EXPECT_EQ(place.running(), 2u);

  // Two runs wait in line past their own deadline, which has not started yet.
  std::vector<std::optional<tq::Result<process::Output>>> late(2);
  std::vector<std::thread> waiters;
  for (std::size_t i = 0; i < late.size(); ++i) {
    waiters.emplace_back([&, i] {
      process::RunOptions quick;
      quick.timeout = 2s;
      late[i] = process::run(child({"sleep:1", "out:late"}), quick);
    });
    // The second run starts only once the first is seen in line, or after about 5 s, so that the
    // order of the two is settled.
    for (int t = 0; t < 500 && place.waiting() < i + 1; ++t) std::this_thread::sleep_for(10ms);
  }
  ASSERT_EQ(place.waiting(), 2u);
  // Longer than the 2 s timeout of the waiting runs: had their clocks started with the call, both
  // would have left the line by now.
  std::this_thread::sleep_for(2500ms);
  EXPECT_EQ(place.waiting(), 2u);

  // A killed child gives its place to the first waiting, a terminated one to the next.
  held[0].kill();
  held[0].wait();
  held[1].terminate(200ms);
  // Joining first means both results are fully written before they are read.
  for (auto& w : waiters) w.join();
  for (auto& answer : late) {
    ASSERT_TRUE(answer && answer->has_value()) << (answer ? answer->error() : "no result");
    EXPECT_EQ((*answer)->out, "late\n");
  }
  EXPECT_EQ(place.running(), 0u);
  EXPECT_EQ(place.waiting(), 0u);

  // A child dropped unreaped and a start that fails give their places back too.
  {
    auto dropped = process::Child::spawn(hanging);
    ASSERT_TRUE(dropped.has_value()) << dropped.error();
  }
  TempDir dir;
  const fs::path garbage = dir.path() / "not-a-program";
  std::ofstream(garbage) << "\x01\x02 not an executable";
  // Execute permission is granted, so the start fails because of the file's content and not
  // because of its mode.
  fs::permissions(garbage, fs::perms::owner_all);
  process::Command broken(garbage.string());
  // Shaped like the scripted child's arguments, with "sleep:1" second, so the rule gives this
  // command a place that the failed start must return.
  broken.args = {"x", "sleep:1"};
  EXPECT_FALSE(process::Child::spawn(broken).has_value());
  EXPECT_EQ(place.running(), 0u);
}
