// The browser sign-in end to end: the loopback listener, the browser stand-in following the
// stand-in sign-in service's redirect, and the code exchange.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <future>
#include <regex>
#include <thread>

#include <gtest/gtest.h>

#include "account_fixture.h"
#include "core/process/process.h"

namespace tq {
namespace {

using namespace std::chrono_literals;
using testing::AccountTest;
using testing::FakeService;

// Returns an empty Fd when bind or listen fails, so a test can use it either to hold a port or to
// ask whether one is free. Port 0 lets the kernel choose the port.
process::Fd listen_on(std::uint16_t port) {
  process::Fd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  // As the sign-in does: a port whose last connection lingers in TIME_WAIT counts as free.
  int one = 1;
  ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd.get(), 8) != 0) return {};
  return fd;
}

// Three consecutive free loopback ports below the ephemeral range, different per process.
std::array<std::uint16_t, 3> port_run() {
  for (int tries = 0; tries < 200; ++tries) {
    // The base lies in 20000..31999, so a run ends at 32001 at most. Process 1000 first tries
    // 20000 + 7000, giving 27000 to 27002; its next try starts 101 higher, at 27101.
    auto base = static_cast<std::uint16_t>(20000 + (::getpid() * 7 + tries * 101) % 12000);
    bool free = true;
    // Each probing socket is a temporary that closes before the next one opens, which leaves the
    // run free for the sign-in to bind. The first taken port ends the loop and rejects this base.
    for (int i = 0; i < 3 && free; ++i) free = static_cast<bool>(listen_on(static_cast<std::uint16_t>(base + i)));
    if (free) return {base, static_cast<std::uint16_t>(base + 1), static_cast<std::uint16_t>(base + 2)};
  }
  // FAIL() would return without a value, which this function cannot do; ADD_FAILURE marks the test
  // as failed and lets it go on to the return.
  ADD_FAILURE() << "no free port run";
  return {0, 0, 0};
}

class AuthFlow : public AccountTest {
 protected:
  void SetUp() override {
    // Has to come first: the base unsets the client id variable, which would undo the next line.
    AccountTest::SetUp();
    env_.set("TARNQUIVER_WORKOS_CLIENT_ID", "client_TEST");
    options_.ports = port_run();
    options_.callback_limit = 20s;
  }

  // Starts the stand-in service as both the authorization page and the token endpoint, and
  // opens URLs with the browser stand-in in `mode`.
  void serve(const std::string& mode, std::vector<std::string> service_args = {}) {
    auto fake = signin(std::move(service_args));
    // ASSERT_TRUE needs a void function, so serve returns nothing and leaves the running service
    // in service_.
    ASSERT_TRUE(fake) << fake.error();
    // A second call replaces the service of the call before, which lets a test loop over several
    // modes.
    service_ = std::make_unique<FakeService>(std::move(*fake));
    // The extra slashes check that the sign-in trims them: the first test expects exactly one
    // slash between the port and "authorize".
    env_.set("TARNQUIVER_AUTHKIT_DOMAIN", service_->base_url() + "//");
    options_.token_endpoint = service_->base_url() + "/authenticate";
    // The mode is captured by copy because the opener runs after serve has returned.
    options_.open_url = [this, mode](const std::string& url) -> Status {
      opened_.push_back(url);
      process::Command cmd(TQ_NODE);
      cmd.args = {testing::fake("xdg-open").string(), url};
      cmd.set_env("FAKE_BROWSER_MODE", mode);
      cmd.detached = true;
      auto out = process::run(std::move(cmd));
      if (!out) return fail(out.error());
      if (!out->status.success()) return fail(out->status.describe());
      return {};
    };
  }

  // Reads the port out of the first opened URL, where ":" and "/" are percent-encoded:
  // "...127.0.0.1%3A27000%2Fcallback" gives "27000". With no URL or no match it returns "", which
  // equals no port number.
  std::string redirect_port() const {
    std::smatch m;
    static const std::regex re("redirect_uri=http%3A%2F%2F127\\.0\\.0\\.1%3A([0-9]+)%2Fcallback");
    if (opened_.empty() || !std::regex_search(opened_[0], m, re)) return "";
    return m[1];
  }

  auth::LoginOptions options_;
  std::unique_ptr<FakeService> service_;
  // Tests that sign in more than once clear this before each case, since redirect_port looks only
  // at the first entry.
  std::vector<std::string> opened_;
};

TEST_F(AuthFlow, SignsInThroughTheBrowserAndStoresTheSession) {
  serve("follow");
  auto session = auth::user_login(options_);
  ASSERT_TRUE(session) << session.error();
  EXPECT_EQ(session->user_id, "user_01");
  EXPECT_EQ(session->org_id, "org_01");
  EXPECT_EQ(session->name, "Ada Lovelace");
  ASSERT_EQ(opened_.size(), 1u);
  // The lengths follow from unpadded base64url at 6 bits a character: a 32-byte SHA-256 digest
  // takes 43 characters, and a 32-character state stands for 24 bytes.
  static const std::regex shape(
      "http://127\\.0\\.0\\.1:[0-9]+/authorize\\?client_id=client_TEST&response_type=code&code_challenge=[A-Za-z0-9_-]{43}"
      "&code_challenge_method=S256&redirect_uri=http%3A%2F%2F127\\.0\\.0\\.1%3A[0-9]+%2Fcallback"
      "&state=[A-Za-z0-9_-]{32}&provider=authkit");
  EXPECT_TRUE(std::regex_match(opened_[0], shape)) << opened_[0];
  EXPECT_EQ(redirect_port(), std::to_string(options_.ports[0]));
  EXPECT_TRUE(item("access"));
  EXPECT_TRUE(item("refresh"));
  EXPECT_EQ(auth::session_status()["signed_in"], true);
  // The listener is gone once the sign-in ends.
  EXPECT_TRUE(listen_on(options_.ports[0]));
}

TEST_F(AuthFlow, ATakenFirstPortMovesTheListenerAndTheRedirectToTheNext) {
  serve("follow");
  // Must stay in scope across user_login. SO_REUSEADDR does not let a second socket bind a port
  // that another one is listening on, so the sign-in has to move to ports[1].
  auto held = listen_on(options_.ports[0]);
  ASSERT_TRUE(held);
  auto session = auth::user_login(options_);
  ASSERT_TRUE(session) << session.error();
  EXPECT_EQ(redirect_port(), std::to_string(options_.ports[1]));
}

TEST_F(AuthFlow, AllPortsTakenFailsBeforeAnyBrowserOpens) {
  serve("follow");
  std::vector<process::Fd> held;
  for (auto p : options_.ports) held.push_back(listen_on(p));
  auto session = auth::user_login(options_);
  ASSERT_FALSE(session);
  // The message names the first and last port of the run, for example "(27000-27002)".
  EXPECT_EQ(session.error(), fmt::format("all registered loopback ports ({}-{}) are in use", options_.ports[0], options_.ports[2]));
  EXPECT_TRUE(opened_.empty());
}

TEST_F(AuthFlow, RefusesToStartWithoutAClientOrASafePage) {
  serve("follow");
  env_.unset("TARNQUIVER_WORKOS_CLIENT_ID");
  auto r = auth::user_login(options_);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "sign-in is not configured in this build");

  // The client id is put back so that the page address is the only thing left to refuse. Plain
  // http is accepted for the loopback service in the other tests, but not for this host.
  env_.set("TARNQUIVER_WORKOS_CLIENT_ID", "client_TEST").set("TARNQUIVER_AUTHKIT_DOMAIN", "http://auth.example");
  r = auth::user_login(options_);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "the sign-in page address must use https: http://auth.example");
  EXPECT_TRUE(opened_.empty());
}

TEST_F(AuthFlow, BrowserBehavioursEndTheWaitOnlyOnTheCallback) {
  struct Case {
    std::string mode;
    std::string error;  // empty: signed in
  } cases[] = {
      {"icon", ""},
      {"preconnect", ""},
      {"wrong_state", "authorization callback state mismatch"},
      {"error_only", "authorization callback state mismatch"},
      {"never", "sign-in timed out after 3s"},
      {"fail", "open system browser"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode);
    opened_.clear();
    serve(c.mode);
    // The "never" row waits this long in full, and its expected text "after 3s" is made from this
    // value, so the two have to change together.
    options_.callback_limit = 3s;
    auto r = auth::user_login(options_);
    if (c.error.empty()) {
      EXPECT_TRUE(r) << r.error();
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error(), c.error);
      // Binding the port again shows that a failed sign-in closes its listener too, not just a
      // successful one.
      EXPECT_TRUE(listen_on(options_.ports[0])) << "the port is free again";
    }
  }
}

TEST_F(AuthFlow, TokenEndpointRefusalsBecomeOneLine) {
  struct Case {
    std::string mode;
    std::string error;
  } cases[] = {
      {"refuse", "WorkOS: code expired (HTTP 400 Bad Request)"},
      {"message_null", "WorkOS: authentication failed (HTTP 400 Bad Request)"},
      {"not_json", "no access_token in response"},
      {"no_access_token", "no access_token in response"},
      {"stall", "reach WorkOS authenticate endpoint"},
  };
  // Bounds the "stall" row, whose expected error is about reaching the endpoint.
  options_.token_limit = 2s;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode);
    opened_.clear();
    // The browser follows the redirect in each row, so the callback succeeds and what differs is
    // the token endpoint's answer.
    serve("follow", {"--mode", c.mode});
    auto r = auth::user_login(options_);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), c.error);
    // A failed exchange must leave nothing behind, neither the session record nor a secret.
    EXPECT_FALSE(std::filesystem::exists(tarnquiver_dir() / "session.json"));
    EXPECT_EQ(store_->size(), 0u);
  }
}

TEST_F(AuthFlow, AnEchoedRequestLosesItsSecretsAndIsCut) {
  serve("follow", {"--mode", "echo"});
  auto r = auth::user_login(options_);
  ASSERT_FALSE(r);
  // rfind with position 0 matches only at the start, so this is a prefix test.
  EXPECT_EQ(r.error().rfind("WorkOS: rejected {", 0), 0u) << r.error();
  EXPECT_NE(r.error().find("[redacted]"), std::string::npos) << r.error();
  EXPECT_FALSE(std::regex_search(r.error(), std::regex("code_[0-9a-f]{16}"))) << r.error();
  // The client id is still readable, so the redaction takes out the secrets and not the whole
  // echoed request.
  EXPECT_NE(r.error().find("\"client_id\":\"client_TEST\""), std::string::npos);
}

// ----- The callback wait on its own ---------------------------------------------------------

struct Answer {
  Result<std::string> code;
  // One entry per answered request, in sending order; a silent connection adds none.
  std::vector<std::string> status_lines;
};

// Sends each request on its own connection ("" opens one and sends nothing) to a listener
// served by await_callback.
Answer serve_requests(const std::vector<std::string>& requests, std::chrono::milliseconds limit = 5s) {
  // The kernel picks the port and getsockname reads it back into addr for the clients. That has to
  // happen before release() below empties the Fd.
  auto listener = listen_on(0);
  sockaddr_in addr{};
  socklen_t len = sizeof addr;
  ::getsockname(listener.get(), reinterpret_cast<sockaddr*>(&addr), &len);
  // std::launch::async forces a second thread; a deferred call would not start until get(), and
  // the clients below would wait for answers that never come.
  auto waiting = std::async(std::launch::async, [fd = listener.release(), limit] {
    return auth::await_callback(fd, "STATE", limit);
  });
  // A placeholder, replaced by the result of the wait at the end.
  Answer out{fail("not answered"), {}};
  // Keeps the silent connections open until the function returns, so the listener meets a peer
  // that says nothing rather than one that has hung up.
  std::vector<process::Fd> silent;
  for (const auto& req : requests) {
    process::Fd c(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (::connect(c.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) break;
    if (req.empty()) {
      silent.push_back(std::move(c));
      continue;
    }
    (void)::send(c.get(), req.data(), req.size(), MSG_NOSIGNAL);
    std::string got;
    char buf[1024];
    // Reads until the peer closes, so it relies on the listener ending each connection after its
    // answer.
    for (ssize_t n; (n = ::recv(c.get(), buf, sizeof buf, 0)) > 0;) got.append(buf, static_cast<std::size_t>(n));
    out.status_lines.push_back(got.substr(0, got.find("\r\n")));
  }
  out.code = waiting.get();
  return out;
}

TEST(AuthCallback, TheFirstRequestWithAStateDecides) {
  // In the first row "%2B" decodes to "+" and "+" to a space, giving "abc+1 2". In the second the
  // last of two states counts. A matching state without a code is still reported as a mismatch.
  // The path is not checked: "/cb" and "/" work as well as "/callback".
  struct Case {
    std::vector<std::string> requests;
    std::string want;  // the code, or the error
    std::vector<std::string> statuses;
  } cases[] = {
      {{"GET /callback?code=abc%2B1+2&state=STATE HTTP/1.1\r\n\r\n"}, "abc+1 2", {"HTTP/1.1 200 OK"}},
      {{"GET /callback?state=bad&code=c&state=STATE HTTP/1.1\r\n\r\n"}, "c", {"HTTP/1.1 200 OK"}},
      {{"GET /callback?code=c&state=STATEX HTTP/1.1\r\n\r\n"}, "authorization callback state mismatch", {"HTTP/1.1 200 OK"}},
      {{"GET /callback?state=STATE HTTP/1.1\r\n\r\n"}, "authorization callback state mismatch", {"HTTP/1.1 200 OK"}},
      {{"GET /favicon.ico HTTP/1.1\r\n\r\n", "GET /cb?x&code=k&state=STATE HTTP/1.1\r\n\r\n"},
       "k",
       {"HTTP/1.1 404 Not Found", "HTTP/1.1 200 OK"}},
      {{"", "GET /?code=k&state=STATE HTTP/1.1\r\n\r\n"}, "k", {"HTTP/1.1 200 OK"}},
      // The service's refusal ends the wait at once, with the failure page.
      {{"GET /callback?error=access_denied&error_description=User+declined HTTP/1.1\r\n\r\n"},
       "authorization callback state mismatch",
       {"HTTP/1.1 200 OK"}},
      {{"GET /favicon.ico HTTP/1.1\r\n\r\n", "GET /callback?error=x HTTP/1.1\r\n\r\n"},
       "authorization callback state mismatch",
       {"HTTP/1.1 404 Not Found", "HTTP/1.1 200 OK"}},
  };
  for (const auto& c : cases) {
    // The last request names the row, because the first may be the empty one.
    SCOPED_TRACE(c.requests.back());
    // One second covers the whole wait, so the row with a silent connection passes only if the
    // next connection is served in the meantime.
    auto a = serve_requests(c.requests, 1s);
    EXPECT_EQ(a.code ? *a.code : a.code.error(), c.want);
    EXPECT_EQ(a.status_lines, c.statuses);
  }
}

}  // namespace
}  // namespace tq
