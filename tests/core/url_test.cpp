#include "core/http/url.h"
#include "core/http/url_credentials.h"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

#include "core/json/json.h"

namespace tq::url {
namespace {

TEST(Url, ParsesAbsoluteUrls) {
  auto u = parse("HTTPS://Example.COM:8443/a%20b/c?x=1&y=2#frag");
  ASSERT_TRUE(u) << u.error();
  EXPECT_EQ(u->scheme, "https");
  EXPECT_EQ(u->host, "example.com");
  EXPECT_EQ(u->port, 8443);
  EXPECT_EQ(u->path, "/a%20b/c");
  EXPECT_EQ(u->query, "x=1&y=2");
  EXPECT_EQ(u->fragment, "frag");

  auto v6 = parse("http://[::1]/");
  ASSERT_TRUE(v6) << v6.error();
  EXPECT_EQ(v6->host, "[::1]");
  EXPECT_EQ(v6->port, std::nullopt);
  EXPECT_EQ(v6->query, std::nullopt);

  // A userinfo part does not become the host.
  auto tricked = parse("http://127.0.0.1@evil.example/");
  ASSERT_TRUE(tricked);
  EXPECT_EQ(tricked->host, "evil.example");
}

TEST(Url, RefusesRelativeHostlessAndBadPorts) {
  for (const char* text : {"", "/just/a/path", "example.com/x", "mailto:a@b.c", "http://",
                           "http://h:99999/", "http://h:12ab/", "http://a b/"}) {
    SCOPED_TRACE(text);
    auto u = parse(text);
    ASSERT_FALSE(u);
    EXPECT_EQ(u.error(), std::string("invalid URL: ") + text);
  }
}

TEST(Url, SegmentEncodingKeepsAnIdentifierInOneSegment) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"run-1_a.b~c", "run-1_a.b~c"},
      {"a/b", "a%2Fb"},
      {"../etc", "..%2Fetc"},
      {"..", "%2E%2E"},
      {".", "%2E"},
      {"q?x=1#f", "q%3Fx%3D1%23f"},
      {"50%", "50%25"},
      {"a b+c", "a%20b%2Bc"},
      {"\xc3\xa9", "%C3%A9"},
      {"", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(encode_segment(c.in), c.want);
  }
}

TEST(Url, FormEncodingRoundTrips) {
  Params params{{"q", "a b&c=d"}, {"empty", ""}, {"sym", "*-._~!/"}, {"\xc3\xa9", "+"}};
  std::string text = form_encode(params);
  EXPECT_EQ(text, "q=a+b%26c%3Dd&empty=&sym=*-._%7E%21%2F&%C3%A9=%2B");
  auto back = form_decode(text);
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(*back, params);
}

TEST(Url, FormDecodingToleratesLooseInputAndRefusesBadEscapes) {
  auto loose = form_decode("&a&&b=1=2&c=%41+");
  ASSERT_TRUE(loose) << loose.error();
  EXPECT_EQ(*loose, (Params{{"a", ""}, {"b", "1=2"}, {"c", "A "}}));

  for (const char* bad : {"a=%zz", "a=%4", "%=1"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(form_decode(bad));
  }
}

TEST(Url, WithQueryAppendsToAnyExistingQueryBeforeTheFragment) {
  Params p{{"k", "v w"}};
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"http://h/p", "http://h/p?k=v+w"},
      {"http://h/p?a=1", "http://h/p?a=1&k=v+w"},
      {"http://h/p?", "http://h/p?k=v+w"},
      {"http://h/p?a=1#top", "http://h/p?a=1&k=v+w#top"},
      {"http://h/p#a?b", "http://h/p?k=v+w#a?b"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(with_query(c.in, p), c.want);
  }
  EXPECT_EQ(with_query("http://h/p", {}), "http://h/p");
}

TEST(Url, JoinLeavesExactlyOneSlash) {
  EXPECT_EQ(join("http://127.0.0.1:9/", "/v1/runs"), "http://127.0.0.1:9/v1/runs");
  EXPECT_EQ(join("http://127.0.0.1:9///", "/v1/runs"), "http://127.0.0.1:9/v1/runs");
  EXPECT_EQ(join("http://127.0.0.1:9/base", "/v1/runs"), "http://127.0.0.1:9/base/v1/runs");
}

// Loopback is decided on the address as parsed: any spelling of 127.0.0.0/8, [::1] or localhost,
// and nothing that only begins or ends like one.
TEST(Url, LoopbackIsDecidedOnTheParsedHost) {
  struct Case {
    const char* url;
    bool want;
  } cases[] = {
      {"http://127.0.0.1:8080", true},
      {"http://localhost/", true},
      {"HTTP://LocalHost:1/x", true},
      {"http://[::1]:9/", true},
      {"https://127.0.0.1", true},
      {"http://127.0.0.2/", true},
      {"http://127.1/", true},
      {"http://localhost.example.com/", false},
      {"http://localhost./", false},
      {"http://127.0.0.1.evil.example/", false},
      {"http://127.0.0.1.evil.example:8080", false},
      {"http://localhost.evil.example/", false},
      {"http://127.0.0.1@evil.example/", false},
      {"http://evil.example/?u=http://127.0.0.1", false},
      {"http://0.0.0.0/", false},
      {"127.0.0.1:8080", false},
      {"not a url", false},
      {"", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    EXPECT_EQ(is_loopback(c.url), c.want);
  }
}

std::string read_fixture(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The one rule for where a credential may go, on the spellings the tool's rule is tested with
// too (tests/fixtures/addresses): each address is admitted with the address it is sent to, or
// refused, and a refusal names what to change.
TEST(Url, ACredentialGoesOnlyOverHttpsOrToThisMachine) {
  auto doc = json::parse(read_fixture(TQ_FIXTURES_DIR "/addresses/credential-addresses.json"));
  ASSERT_TRUE(doc) << doc.error();
  const auto& cases = (*doc)["cases"];
  ASSERT_GT(cases.size(), 40u);
  for (const auto& c : cases) {
    const std::string address = c["address"].get<std::string>();
    SCOPED_TRACE(address);
    auto sent = credential_address(address, "the gateway address", "TARNQUIVER_GATEWAY_URL");
    if (c.contains("sent_to")) {
      EXPECT_EQ(sent ? *sent : "refused: " + sent.error(), c["sent_to"].get<std::string>());
      EXPECT_TRUE(is_safe_remote_address(address));
    } else {
      EXPECT_FALSE(sent) << "admitted, sent to " << *sent;
      EXPECT_FALSE(is_safe_remote_address(address));
      if (sent) continue;
      EXPECT_TRUE(sent.error().starts_with("the gateway address ")) << sent.error();
      EXPECT_TRUE(sent.error().ends_with("; change TARNQUIVER_GATEWAY_URL")) << sent.error();
    }
  }
  EXPECT_EQ(credential_address("http://gw.example", "the gateway address", "TARNQUIVER_GATEWAY_URL").error(),
            "the gateway address must use https (plain http only on a loopback host); change TARNQUIVER_GATEWAY_URL");
  EXPECT_EQ(credential_address("https://u:secret@gw.example", "the address", "X").error(),
            "the address must not include a user name or password (user:password@); change X");
}

// RFC 3986's own examples: the two of section 5.2.4, and those of section 5.4 against the base
// "http://a/b/c/d;p?q" whose reference is a path, each written as the path merged with the base
// path before its dot segments go.
TEST(Url, DotSegmentsGoAsRfc3986Says) {
  struct Case {
    const char* merged;
    const char* want;
  } cases[] = {
      {"/a/b/c/./../../g", "/a/g"},
      {"mid/content=5/../6", "mid/6"},
      // 5.4.1, normal examples
      {"/b/c/g", "/b/c/g"},
      {"/b/c/./g", "/b/c/g"},
      {"/b/c/g/", "/b/c/g/"},
      {"/g", "/g"},
      {"/b/c/;x", "/b/c/;x"},
      {"/b/c/g;x", "/b/c/g;x"},
      {"/b/c/.", "/b/c/"},
      {"/b/c/./", "/b/c/"},
      {"/b/c/..", "/b/"},
      {"/b/c/../", "/b/"},
      {"/b/c/../g", "/b/g"},
      {"/b/c/../..", "/"},
      {"/b/c/../../", "/"},
      {"/b/c/../../g", "/g"},
      // 5.4.2, abnormal examples
      {"/b/c/../../../g", "/g"},
      {"/b/c/../../../../g", "/g"},
      {"/./g", "/g"},
      {"/../g", "/g"},
      {"/b/c/g.", "/b/c/g."},
      {"/b/c/.g", "/b/c/.g"},
      {"/b/c/g..", "/b/c/g.."},
      {"/b/c/..g", "/b/c/..g"},
      {"/b/c/./../g", "/b/g"},
      {"/b/c/./g/.", "/b/c/g/"},
      {"/b/c/g/./h", "/b/c/g/h"},
      {"/b/c/g/../h", "/b/c/h"},
      {"/b/c/g;x=1/./y", "/b/c/g;x=1/y"},
      {"/b/c/g;x=1/../y", "/b/c/y"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.merged);
    EXPECT_EQ(remove_dot_segments(c.merged), c.want);
  }
}

// Escapes of unreserved characters are the characters themselves, so "%2e%2E" is ".." and goes
// like it; escapes of anything else stay escapes, in one letter case.
TEST(Url, NormalizedPathsDecodeEscapedDots) {
  struct Case {
    const char* path;
    const char* want;
  } cases[] = {
      {"/api/train/v1/%2e%2e/%2E%2E/evil", "/api/evil"},
      {"/api/train/v1/.%2e/x", "/api/train/x"},
      {"/api/train/v1/runs/%72%31", "/api/train/v1/runs/r1"},
      {"/api/train/v1/a%2fb", "/api/train/v1/a%2Fb"},
      {"/api/train/v1/%2e%2e%2f..%2Fevil", "/api/train/v1/..%2F..%2Fevil"},
      {"/a/%zz/..", "/a/"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(normalized_path(c.path), c.want);
  }
}

}  // namespace
}  // namespace tq::url

namespace tq {
namespace {

// A user name or password before the host is found however the address spells its slashes, and
// is hidden whole when the address is shown.
TEST(Url, CredentialsInTheAuthorityAreFoundAndHidden) {
  const struct {
    std::string address;
    bool has;
    std::string shown;
  } cases[] = {
      {"https://user:pw@gw.test/x", true, "https://[redacted]@gw.test/x"},
      {"https://pw@gw.test", true, "https://[redacted]@gw.test"},
      {"https://a@b:pw@gw.test?q=1", true, "https://[redacted]@gw.test?q=1"},
      {"https:\\\\user:pw@gw.test", true, "https:\\\\[redacted]@gw.test"},
      {"https:user:pw@gw.test", true, "https:[redacted]@gw.test"},
      {"https://gw.test/user@x", false, "https://gw.test/user@x"},
      {"https://gw.test?mail=a@b", false, "https://gw.test?mail=a@b"},
      {"https://gw.test#a@b", false, "https://gw.test#a@b"},
      {"no address", false, "no address"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.address);
    EXPECT_EQ(url::has_credentials(c.address), c.has);
    EXPECT_EQ(url::hide_credentials(c.address), c.shown);
    if (c.has) EXPECT_FALSE(url::is_safe_remote_address(c.address));
  }
}

}  // namespace
}  // namespace tq
