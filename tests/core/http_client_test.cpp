/*
 * Drives the blocking HTTP client against a scripted local service and checks answers, error texts
 * and what reached the wire. One service process is started for the whole fixture suite from a
 * table of routes, and each fixture test picks a behaviour by path, such as a stall, a cut body or
 * a redirect. Since the service's request log is shared and keeps growing, tests compare its size
 * before and after, or read its last entry straight after their own request. Other tests look at
 * the loading and unloading of libcurl in the process itself, and at TLS against a certificate
 * made on the spot.
 */
#include "core/http/http_client.h"
#include "core/http/http_library.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <thread>

#include "support/http_fake.h"

namespace tq::http_client {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

// Each round adds five bytes, so 1,000 rounds give exactly 5,000 and the text at offset n * 5
// starts with the number n. Byte 1000 therefore begins "0200|", which makes a resume at a wrong
// offset show up as a mismatch.
std::string file_content() {
  std::string text;
  for (int i = 0; text.size() < 5000; ++i) text += fmt::format("{:04}|", i);
  text.resize(5000);
  return text;
}

// The service picks the entry by path. The pieces of /lines are cut on purpose in the middle of
// "second" and between the two bytes of one UTF-8 character, with 30 ms pauses so that they tend
// to arrive in separate reads. Sizes here are relied on below: 2,000 bytes for /big, two times 600
// for /big-chunked, 100 for the cut.
json::Value routes() {
  return json::Value::array({
      {{"path", "/echo"}, {"echo", true}},
      {{"path", "/busy"},
       {"status", 503},
       {"headers", {{"x-tarnquiver-request-id", "req-123"}}},
       {"body", "try later"}},
      {{"path", "/json"}, {"json", {{"a", 1}}}},
      {{"path", "/big"}, {"body", std::string(2000, 'b')}},
      {{"path", "/big-chunked"}, {"chunks", {std::string(600, 'c'), std::string(600, 'c')}}},
      {{"path", "/redirect"}, {"redirect", "/echo"}},
      {{"path", "/redirect-ftp"}, {"redirect", "ftp://127.0.0.1/x"}},
      {{"path", "/loop"}, {"redirect", "/loop"}},
      {{"path", "/slow-head"}, {"delay_ms", 5000}, {"body", "late"}},
      {{"path", "/stall"}, {"chunks", {"{\"n\":1}\n"}}, {"then", "stall"}},
      {{"path", "/lines"},
       {"chunks",
        {{{"data", "first\r\nsec"}},
         {{"data", "ond\n\n"}, {"delay_ms", 30}},
         {{"base64", "ww=="}, {"delay_ms", 30}},      // 0xC3
         {{"base64", "qSBsYXN0"}, {"delay_ms", 30}}}}},  // 0xA9 " last"
      {{"path", "/long-line"}, {"body", "short\n" + std::string(100, 'x') + "\n"}},
      {{"path", "/file"}, {"file_text", file_content()}},
      {{"path", "/file-whole"}, {"file_text", file_content()}, {"range", "ignore"}},
      {{"path", "/cut"}, {"file_text", file_content()}, {"drop_after_bytes", 100}},
      {{"path", "/drop"}, {"drop", true}},
  });
}

class HttpClientTest : public ::testing::Test {
 protected:
  // A failed ASSERT only returns from this function and leaves the pointer null, so the tests
  // still start; SetUp is what stops them.
  static void SetUpTestSuite() {
    auto started = testing::start_http_fake(routes());
    ASSERT_TRUE(started) << started.error();
    fake_ = new testing::FakeService(std::move(*started));
  }
  static void TearDownTestSuite() {
    delete fake_;
    fake_ = nullptr;
  }
  // Without this check a service that did not start would make at() dereference a null pointer and
  // crash the run instead of failing the test.
  void SetUp() override { ASSERT_NE(fake_, nullptr); }

  static std::string at(std::string_view path) { return fake_->base_url() + std::string(path); }

  // The requests the fake has received so far.
  static json::Value received() {
    // EXPECT is used because an ASSERT cannot return from a function that yields a value. On
    // failure the test is marked failed and gets an empty array.
    auto r = testing::fake_requests(*fake_);
    EXPECT_TRUE(r) << r.error();
    return r ? *r : json::Value::array();
  }

  // Owned by the suite: made in SetUpTestSuite and deleted in TearDownTestSuite, so a test must
  // not stop it or change its routes for the others.
  static testing::FakeService* fake_;
};

testing::FakeService* HttpClientTest::fake_ = nullptr;

// Codes without a standard phrase, here 599 and 299, keep their number and get a fixed placeholder
// instead of an empty phrase.
TEST(HttpStatusText, UsesTheStandardReasonPhrase) {
  struct Case {
    int status;
    const char* want;
  } cases[] = {
      {200, "200 OK"},
      {206, "206 Partial Content"},
      {404, "404 Not Found"},
      {429, "429 Too Many Requests"},
      {500, "500 Internal Server Error"},
      {503, "503 Service Unavailable"},
      {599, "599 <unknown status code>"},
      {299, "299 <unknown status code>"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    EXPECT_EQ(status_text(c.status), c.want);
  }
}

TEST(HttpHeaders, LookupIgnoresCaseAndPlainTextRefusesControlBytes) {
  Headers h;
  h.add("Content-Range", "bytes 0-1/2");
  h.add("X-Tarnquiver-Request-Id", "id\x01");
  h.add("x-two", "a");
  h.add("X-Two", "b");
  EXPECT_EQ(h.get("content-range"), "bytes 0-1/2");
  EXPECT_EQ(h.get_text("CONTENT-RANGE"), "bytes 0-1/2");
  EXPECT_EQ(h.get("x-tarnquiver-request-id"), "id\x01");
  // The stored value ends in byte 0x01, so get() hands it over unchanged while get_text() answers
  // as if there were no usable text.
  EXPECT_EQ(h.get_text("x-tarnquiver-request-id"), std::nullopt);
  EXPECT_EQ(h.get("x-two"), "a");
  // Of two fields with the same name get() returns the first, "a". Setting the name replaces both,
  // so the four fields added above become three.
  h.set("x-TWO", "c");
  EXPECT_EQ(h.get("x-two"), "c");
  EXPECT_EQ(h.fields().size(), 3u);
  EXPECT_FALSE(h.contains("missing"));
}

TEST_F(HttpClientTest, SendsMethodQueryHeadersBodyAndUserAgent) {
  Client client({.user_agent = "Tarnquiver-Desktop/0.3.44"});
  auto request = Request::post_json(at("/echo?fixed=1"), json::Value{{"b", 2}, {"a", "x y"}})
                     .bearer("tok-1")
                     .header("x-custom", "value")
                     .param("q", "a b&c")
                     .param("q", "two");
  auto r = client.send(request);
  ASSERT_TRUE(r) << r.error();
  ASSERT_TRUE(r->ok());
  auto echo = r->json();
  ASSERT_TRUE(echo) << echo.error();
  auto& e = *echo;
  EXPECT_EQ(e["method"], "POST");
  EXPECT_EQ(e["path"], "/echo");
  // The parameter already in the URL is kept and the added ones follow it. A repeated name is sent
  // twice rather than overwritten, and "a b&c" must be escaped to survive as one value.
  EXPECT_EQ(e["query"], (json::Value{{"fixed", {"1"}}, {"q", {"a b&c", "two"}}}));
  EXPECT_EQ(e["headers"]["authorization"], "Bearer tok-1");
  EXPECT_EQ(e["headers"]["x-custom"], "value");
  EXPECT_EQ(e["headers"]["content-type"], "application/json");
  EXPECT_EQ(e["headers"]["user-agent"], "Tarnquiver-Desktop/0.3.44");
  EXPECT_FALSE(e["headers"].contains("expect"));
  // The body is compact JSON with its keys in sorted order, although "b" was given first.
  EXPECT_EQ(e["body"], R"({"a":"x y","b":2})");

  // Without a configured agent no User-Agent is sent, and a bodiless DELETE stays bodiless.
  auto plain = Client().send(Request::del(at("/echo")));
  ASSERT_TRUE(plain) << plain.error();
  auto p = nlohmann::json::parse(plain->body);
  EXPECT_EQ(p["method"], "DELETE");
  EXPECT_FALSE(p["headers"].contains("user-agent"));
  EXPECT_FALSE(p["headers"].contains("content-type"));
  EXPECT_EQ(p["body"], "");
}

// An HTTP error status is still a successful result: the call fails only when no complete answer
// was obtained. Callers must therefore check ok() or the status as well as the result.
TEST_F(HttpClientTest, FailureStatusIsAnAnswerWithItsBodyAndRequestId) {
  auto r = Client().send(Request::get(at("/busy")));
  ASSERT_TRUE(r) << r.error();
  EXPECT_FALSE(r->ok());
  EXPECT_EQ(r->status, 503);
  EXPECT_EQ(status_text(r->status), "503 Service Unavailable");
  EXPECT_EQ(r->body, "try later");
  EXPECT_EQ(r->request_id(), "req-123");

  auto j = Client().send(Request::get(at("/json")));
  ASSERT_TRUE(j) << j.error();
  EXPECT_EQ(j->request_id(), std::nullopt);
  EXPECT_EQ(j->json().value(), (json::Value{{"a", 1}}));
}

TEST_F(HttpClientTest, RedirectsAreFollowedOrRefusedPerClient) {
  auto followed = Client().send(Request::get(at("/redirect")));
  ASSERT_TRUE(followed) << followed.error();
  EXPECT_EQ(followed->status, 200);
  // The answer carries the address it finally came from, not the one asked for. With redirects off
  // it stays the requested one, and the 302 is handed over as a normal answer.
  EXPECT_EQ(followed->url, at("/echo"));

  auto refused = Client({.follow_redirects = false}).send(Request::get(at("/redirect")));
  ASSERT_TRUE(refused) << refused.error();
  EXPECT_EQ(refused->status, 302);
  EXPECT_EQ(refused->headers.get("location"), "/echo");
  EXPECT_EQ(refused->url, at("/redirect"));

  // The scheme rule holds for redirect targets too, so a server cannot lead the client from http
  // to ftp.
  auto other_scheme = Client().send(Request::get(at("/redirect-ftp")));
  ASSERT_FALSE(other_scheme);
  EXPECT_THAT(other_scheme.error(), StartsWith("unsupported URL scheme: "));

  // The route redirects to itself, so nothing but the limit of three ends this call.
  auto loop = Client({.max_redirects = 3}).send(Request::get(at("/loop")));
  ASSERT_FALSE(loop);
  EXPECT_THAT(loop.error(), StartsWith("too many redirects: "));
}

TEST_F(HttpClientTest, RefusesBadRequestsBeforeSendingAnything) {
  // Taken before the bad requests because the log already holds those of earlier tests. An equal
  // size afterwards shows that none of them reached the service.
  std::size_t before = received().size();
  struct Case {
    Request request;
    std::string want;
  } cases[] = {
      {Request::get("ftp://127.0.0.1/x"), "unsupported URL scheme: ftp"},
      {Request::get("file:///etc/passwd"), "invalid URL: file:///etc/passwd"},
      {Request::get("no scheme"), "invalid URL: no scheme"},
      {Request::get(at("/echo")).header("x-api-key", "line\nbreak"), "invalid header value for x-api-key"},
      {Request::get(at("/echo")).header("bad name", "v"), "invalid header name: \"bad name\""},
      {Request::get(at("/echo")).bearer("tok\r\nx-injected: 1"), "invalid header value for authorization"},
      {Request::get(at("/echo")).with_method("GET /x"), "invalid method: \"GET /x\""},
  };
  // The texts are compared whole. A bad header value is reported by the header's name alone,
  // without the value, since that may be a credential; a bad name or method is quoted.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    auto r = Client().send(c.request);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), c.want);
  }
  EXPECT_EQ(received().size(), before);
}

// Port 99999 is above 65535, so the URL is refused as invalid and the error is built from text
// that contains the token.
TEST_F(HttpClientTest, CredentialsNeverAppearInErrors) {
  const std::string token = "sk-very-secret-123";
  // The URL text lands in the message; the token inside it must not.
  auto r = Client().send(Request::get("http://127.0.0.1:99999/" + token).bearer(token));
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error(), StartsWith("invalid URL: "));
  EXPECT_THAT(r.error(), Not(HasSubstr(token)));

  // The same check with the token in the query string and in a header other than authorization.
  auto k = Client().send(Request::get("http://127.0.0.1:99999/?k=" + token).header("x-api-key", token));
  ASSERT_FALSE(k);
  EXPECT_THAT(k.error(), Not(HasSubstr(token)));
}

// The limit is inclusive: 2,000 bytes fit a cap of 2,000 and fail at 1,999. For the chunked route
// with a cap of 1,000, the first 600 bytes fit and the second 600 bring the total to 1,200, which
// fails the call. The error names the cap, not the size received.
TEST_F(HttpClientTest, BodiesOverTheLimitFailInsteadOfBeingCut) {
  struct Case {
    const char* method;
    const char* path;
    std::size_t cap;
    bool fits;
    std::size_t size;
  } cases[] = {
      {"GET", "/big", 2000, true, 2000},
      {"GET", "/big", 1999, false, 0},         // refused on its declared length
      {"HEAD", "/big", 10, true, 0},           // declares 2000 but carries nothing
      {"GET", "/big-chunked", 1200, true, 1200},
      {"GET", "/big-chunked", 1000, false, 0},  // no declared length: refused while reading
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("{} {} cap {}", c.method, c.path, c.cap));
    auto r = Client({.max_body_bytes = c.cap}).send(Request::get(at(c.path)).with_method(c.method));
    if (c.fits) {
      ASSERT_TRUE(r) << r.error();
      EXPECT_EQ(r->body.size(), c.size);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error(), fmt::format("response body exceeds {} bytes", c.cap));
    }
  }
}

TEST_F(HttpClientTest, LinesAreSplitAcrossPiecesWithCarriageReturnsRemoved) {
  std::vector<std::string> lines;
  // The pieces "first\r\nsec" and "ond\n\n" must give "first", "second" and an empty line: a line
  // ends at its line feed, not at the end of a piece, and empty lines are passed on.
  auto r = Client().for_each_line(Request::get(at("/lines")), [&](std::string_view line) -> Status {
    lines.emplace_back(line);
    return {};
  });
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->status, 200);
  // A character split between pieces arrives whole; the last line has no line feed.
  EXPECT_EQ(lines, (std::vector<std::string>{"first", "second", "", "\xc3\xa9 last"}));

  // A failure returned by the handler ends the reading and becomes the error of the whole call,
  // word for word.
  auto stop = Client().for_each_line(Request::get(at("/lines")), [](std::string_view) -> Status {
    return fail("handler refused");
  });
  ASSERT_FALSE(stop);
  EXPECT_EQ(stop.error(), "handler refused");
}

TEST_F(HttpClientTest, OverlongLineFails) {
  // The limit applies to each line as it is read, so opening succeeds and the 5-character first
  // line passes. Only the line of 100 characters breaks the limit of 50.
  auto stream = Client({.max_line_bytes = 50}).open(Request::get(at("/long-line")));
  ASSERT_TRUE(stream) << stream.error();
  auto first = stream->next_line();
  ASSERT_TRUE(first) << first.error();
  EXPECT_EQ(*first, "short");
  auto second = stream->next_line();
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error(), "response line exceeds 50 bytes");
}

TEST_F(HttpClientTest, SilenceLimitEndsAStalledStreamAndAnUnansweredRequest) {
  // Generous, so that a busy machine still delivers the first line in time.
  auto stream = Client({.read_timeout = 2s}).open(Request::get(at("/stall")));
  ASSERT_TRUE(stream) << stream.error();
  auto first = stream->next_line();
  ASSERT_TRUE(first) << first.error();
  EXPECT_EQ(*first, "{\"n\":1}");
  auto stalled = stream->next_line();
  ASSERT_FALSE(stalled);
  EXPECT_EQ(stalled.error(), "read timed out after 2 s without data");

  // The silence limit also covers the wait for the head, which this route holds back for 5
  // seconds.
  auto head = Client({.read_timeout = 300ms}).send(Request::get(at("/slow-head")));
  ASSERT_FALSE(head);
  EXPECT_EQ(head.error(), "read timed out after 300 ms without data");

  // The same silent route under the limit on the whole call. The different wording tells a caller
  // which of the two limits ended it.
  auto total = Client({.total_timeout = 300ms}).send(Request::get(at("/slow-head")));
  ASSERT_FALSE(total);
  EXPECT_EQ(total.error(), "request timed out after 300 ms");
}

TEST_F(HttpClientTest, CancellationStopsAStreamMidwayAndBeforeSending) {
  tasks::CancelToken token;
  auto stream = Client().open(Request::get(at("/stall")).cancel_with(token));
  ASSERT_TRUE(stream) << stream.error();
  ASSERT_TRUE(stream->next_line());
  // The thread cancels its own copy of the token and the request still sees it, so copies share
  // one state. The 100 ms pause gives next_line() time to be waiting already, which is the case
  // under test.
  std::thread canceller([token] {
    std::this_thread::sleep_for(100ms);
    token.cancel();
  });
  auto next = stream->next_line();  // blocks on the silent stream until cancelled
  canceller.join();
  ASSERT_FALSE(next);
  EXPECT_EQ(next.error(), "request cancelled");

  // A cancelled token stays cancelled: a new request that carries it fails at once, and the
  // unchanged log size shows that it was not sent.
  std::size_t before = received().size();
  auto early = Client().send(Request::get(at("/echo")).cancel_with(token));
  ASSERT_FALSE(early);
  EXPECT_EQ(early.error(), "request cancelled");
  EXPECT_EQ(received().size(), before);
}

TEST_F(HttpClientTest, RangeRequestsResumeOrGetTheWholeBody) {
  const std::string content = file_content();
  // Asking from byte 1000 of 5,000 yields bytes 1000 to 4999, that is 4,000 bytes, which a caller
  // may append to the 1,000 it already has.
  auto resumed = Client().send(Request::get(at("/file")).range(1000));
  ASSERT_TRUE(resumed) << resumed.error();
  EXPECT_TRUE(resumed->range_honoured());
  EXPECT_EQ(resumed->headers.get_text("content-range"), "bytes 1000-4999/5000");
  EXPECT_EQ(resumed->body, content.substr(1000));
  // Reads the newest log entry, so it must come before any further request of this test.
  EXPECT_EQ(received().back()["headers"]["range"], "bytes=1000-");

  // This route ignores the range and sends all 5,000 bytes with status 200. A caller resuming a
  // download has to check range_honoured() and start over here, or it would append the whole file
  // to its first part.
  auto whole = Client().send(Request::get(at("/file-whole")).range(1000));
  ASSERT_TRUE(whole) << whole.error();
  EXPECT_FALSE(whole->range_honoured());
  EXPECT_EQ(whole->status, 200);
  EXPECT_EQ(whole->body, content);

  auto fresh = Client().send(Request::get(at("/file")));
  ASSERT_TRUE(fresh) << fresh.error();
  EXPECT_EQ(fresh->status, 200);
  EXPECT_EQ(fresh->body, content);
}

TEST_F(HttpClientTest, ACutTransferHandsOverWhatArrivedThenFails) {
  auto stream = Client().open(Request::get(at("/cut")));
  ASSERT_TRUE(stream) << stream.error();  // the head arrived: a stream failure, not a request one
  std::string got;
  // Starts out as success, so if the body seems to end normally the assertion below the loop
  // fails. Each round has three outcomes: a failure, an empty optional for the end of the body, or
  // a piece.
  Status end;
  for (;;) {
    auto chunk = stream->next_chunk();
    if (!chunk) {
      end = fail(chunk.error());
      break;
    }
    if (!*chunk) break;
    got += **chunk;
  }
  ASSERT_FALSE(end) << "a cut body must not look complete";
  EXPECT_THAT(end.error(), StartsWith("transfer failed: "));
  EXPECT_EQ(got, file_content().substr(0, 100));

  // Here the connection goes before any head arrives, so the failure comes from the request
  // itself, under the same prefix as a cut body.
  auto dropped = Client().send(Request::get(at("/drop")));
  ASSERT_FALSE(dropped);
  EXPECT_THAT(dropped.error(), StartsWith("transfer failed: "));
}

TEST_F(HttpClientTest, ConnectionRefusedAndPlainServerSpokenToWithTls) {
  // A second service is started only to learn a port that was free a moment ago. Once it is
  // stopped nothing listens there, and the connection is refused.
  auto spare = testing::FakeService::start("http_service.mjs");
  ASSERT_TRUE(spare) << spare.error();
  std::string closed = spare->base_url();
  spare->stop();
  auto refused = Client({.connect_timeout = 5s}).send(Request::get(closed + "/x"));
  ASSERT_FALSE(refused);
  EXPECT_THAT(refused.error(), StartsWith("connection failed: "));

  // https is really TLS: a plain HTTP peer fails the handshake.
  std::string https = "https://127.0.0.1:" + std::to_string(fake_->port()) + "/echo";
  auto tls = Client().send(Request::get(https));
  ASSERT_FALSE(tls);
  EXPECT_THAT(tls.error(), StartsWith("TLS failure: "));
}

// Searches the memory map of this process, which Linux offers as a text file, for the shared
// libcurl. It sees the library only when it is loaded as a shared object, and answers false if the
// map cannot be read.
bool curl_mapped() {
  std::ifstream maps("/proc/self/maps");
  std::string line;
  while (std::getline(maps, line)) {
    if (line.find("/libcurl.so") != std::string::npos) return true;
  }
  return false;
}

// The library is held while any stream lives, let go a while after the last one, and loaded
// again by the next request.
TEST_F(HttpClientTest, LibraryIsLetGoWhenIdleAndLoadedAgainForTheNextRequest) {
  // The stream is left unread on purpose: it must keep the library loaded although the shorter
  // request below starts and ends meanwhile.
  auto held = Client().open(Request::get(at("/big-chunked")));
  ASSERT_TRUE(held) << held.error();
  EXPECT_TRUE(curl_mapped());
  auto other = Client().send(Request::get(at("/json")));
  ASSERT_TRUE(other) << other.error();
  std::this_thread::sleep_for(1500ms);  // past the unload pause, with the stream still open
  ASSERT_TRUE(curl_mapped());
  auto body = held->read_all();
  ASSERT_TRUE(body) << body.error();
  EXPECT_EQ(body->size(), 1200u);
  // Assigning a failure destroys the stream held in the result, which is what allows the unloading
  // to begin.
  held = fail("dropped");  // the last stream goes

  // Polls for up to 200 times 50 ms, ten seconds in all, because the unloading happens some time
  // after the last stream has gone.
  for (int i = 0; i < 200 && curl_mapped(); ++i) std::this_thread::sleep_for(50ms);
  ASSERT_FALSE(curl_mapped());

  auto again = Client().send(Request::get(at("/json")));
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ(again->status, 200);
  EXPECT_EQ(nlohmann::json::parse(again->body), (nlohmann::json{{"a", 1}}));
  EXPECT_TRUE(curl_mapped());
}

// Once kept, the library stays past the unload pause after its last stream. In a child of its
// own: the keeping lasts for the process.
TEST_F(HttpClientTest, LibraryKeptLoadedStaysPastTheIdlePause) {
  const std::string url = at("/json");
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  // The child reports by exit code, since a failed assertion in it would not reach the parent's
  // results: 3 for loading, 4 for the first request, 5 for a library gone after the pause, 6 for
  // the second request. It leaves through _exit so that it runs none of the exit handlers and
  // destructors inherited from the parent.
  if (pid == 0) {
    if (!keep_loaded() || !curl_mapped()) ::_exit(3);
    auto answer = Client().send(Request::get(url));
    if (!answer || answer->status != 200) ::_exit(4);
    std::this_thread::sleep_for(2500ms);
    if (!curl_mapped()) ::_exit(5);
    auto again = Client().send(Request::get(url));
    ::_exit(again && again->status == 200 ? 0 : 6);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  // False when a signal killed the child, in which case its exit code would mean nothing.
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

// Uses a service of its own, because replacing routes and clearing the log would disturb the tests
// that share the fixture's.
TEST(HttpFake, RoutesCanBeReplacedAndItsLogCleared) {
  auto fake = testing::start_http_fake({{{"path", "/a"}, {"body", "one"}}});
  ASSERT_TRUE(fake) << fake.error();
  EXPECT_EQ(Client().send(Request::get(fake->base_url() + "/a"))->body, "one");
  ASSERT_TRUE(testing::set_fake_routes(*fake, {{{"path", "/a"}, {"body", "two"}}}));
  EXPECT_EQ(Client().send(Request::get(fake->base_url() + "/a"))->body, "two");
  // Two entries for the two GETs: changing the routes and reading the log are not logged
  // themselves.
  EXPECT_EQ(testing::fake_requests(*fake)->size(), 2u);
  ASSERT_TRUE(testing::clear_fake_requests(*fake));
  EXPECT_EQ(testing::fake_requests(*fake)->size(), 0u);
}

// Writes a fresh self-signed certificate for 127.0.0.1 (and its key) into `dir`.
bool write_self_signed(const std::filesystem::path& dir) {
  EVP_PKEY* key = EVP_EC_gen("P-256");
  X509* cert = X509_new();
  bool ok = key && cert;
  if (ok) {
    // The field counts from zero, so 2 means X.509 version 3, the version that allows the
    // extension added below.
    X509_set_version(cert, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
    X509_gmtime_adj(X509_getm_notBefore(cert), 0);
    // Valid for 3,600 seconds from now, so that the certificate is not refused for its dates.
    X509_gmtime_adj(X509_getm_notAfter(cert), 3600);
    X509_set_pubkey(cert, key);
    X509_NAME* name = X509_get_subject_name(cert);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("127.0.0.1"), -1, -1, 0);
    // Issuer and subject are the same name and the certificate's own key signs it, which makes it
    // self-signed. The name pointer belongs to the certificate and is not freed here.
    X509_set_issuer_name(cert, name);
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, cert, cert, nullptr, nullptr, 0);
    // The address is listed as an alternative name so that it matches the URL, leaving the missing
    // trust as the reason for refusal.
    X509_EXTENSION* san = X509V3_EXT_conf_nid(nullptr, &ctx, NID_subject_alt_name, "IP:127.0.0.1");
    // Signing comes last because the signature covers the fields and extensions set before it.
    // X509_add_ext stores a copy, so the extension made here is still freed below.
    ok = san && X509_add_ext(cert, san, -1) && X509_sign(cert, key, EVP_sha256()) > 0;
    X509_EXTENSION_free(san);
  }
  if (ok) {
    FILE* k = std::fopen((dir / "key.pem").c_str(), "w");
    FILE* c = std::fopen((dir / "cert.pem").c_str(), "w");
    // No cipher is given, so the key is written unencrypted and the service can load it without a
    // passphrase.
    ok = k && c && PEM_write_PrivateKey(k, key, nullptr, nullptr, 0, nullptr, nullptr) && PEM_write_X509(c, cert);
    if (k) std::fclose(k);
    if (c) std::fclose(c);
  }
  // The certificate holds its own reference to the key, so both are released here. Both calls
  // accept null, which covers a failed creation above.
  X509_free(cert);
  EVP_PKEY_free(key);
  return ok;
}

TEST(HttpsClient, RefusesAPeerItsTrustStoreDoesNotVouchFor) {
  std::string templ = (std::filesystem::temp_directory_path() / "tq-tls-XXXXXX").string();
  // mkdtemp writes the final name over the X characters, so it needs the string's own buffer, and
  // the path is taken from it only afterwards.
  ASSERT_NE(mkdtemp(templ.data()), nullptr);
  std::filesystem::path dir = templ;
  ASSERT_TRUE(write_self_signed(dir));
  {
    // The inner block ends the service before the directory with its key and certificate is
    // removed.
    auto fake = testing::FakeService::start(
        "http_service.mjs", {.args = {"--tls-key", (dir / "key.pem").string(), "--tls-cert", (dir / "cert.pem").string(),
                                      "--routes-json", R"([{"path": "/x", "body": "secret data"}])"}});
    ASSERT_TRUE(fake) << fake.error();
    auto r = Client().send(Request::get("https://127.0.0.1:" + std::to_string(fake->port()) + "/x"));
    ASSERT_FALSE(r) << "a self-signed peer was trusted";
    EXPECT_THAT(r.error(), StartsWith("TLS failure: "));
    // Tells a refused certificate apart from other TLS failures, such as the plain HTTP peer in
    // the earlier test, which share the prefix.
    EXPECT_THAT(r.error(), HasSubstr("certificate"));
  }
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace tq::http_client
