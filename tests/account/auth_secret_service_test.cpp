// The real Secret Service, on a session bus and keyring of the test's own: the store's round
// trip, then a sign-in, the status and a sign-out through the headless application's commands.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>

#include "account_fixture.h"
#include "core/process/process.h"
#include "shell/dispatcher.h"
#include "support/shell_test_support.h"

namespace tq {
namespace {

using namespace std::chrono_literals;
using testing::FakeService;

bool secret_libraries_mapped() {
  std::ifstream maps("/proc/self/maps");
  std::string line;
  while (std::getline(maps, line)) {
    if (line.find("/libsecret-1.so") != std::string::npos || line.find("/libglib-2.0.so") != std::string::npos) {
      return true;
    }
  }
  return false;
}

// libsecret and GLib are mapped by the first call to the Secret Service, never by the memory
// stand-in; a Secret Service that cannot be reached is an error, not a hang.
using SecretStoreLoading = testing::AccountTest;

TEST_F(SecretStoreLoading, TheSecretServiceLibrariesLoadOnFirstUse) {
  // Run alone (as CTest runs it), nothing can have loaded them but the start of the process.
  if (::testing::UnitTest::GetInstance()->test_to_run_count() > 1 && secret_libraries_mapped()) {
    GTEST_SKIP() << "an earlier test in this process loaded them";
  }
  ASSERT_FALSE(secret_libraries_mapped());
  ASSERT_TRUE(secret_store::current()->set("svc", "acct", "one"));
  EXPECT_EQ(*secret_store::current()->get("svc", "acct"), "one");
  ASSERT_TRUE(secret_store::current()->remove("svc", "acct"));
  EXPECT_EQ(store_->size(), 0u);
  auto real = secret_store::libsecret_store(5s);
  EXPECT_FALSE(secret_libraries_mapped());

  env_.set("DBUS_SESSION_BUS_ADDRESS", "unix:path=" + (home_ / "no-bus").string());
  auto got = real->get("svc", "acct");
  EXPECT_FALSE(got);
  auto wrote = real->set("svc", "acct", "two");
  ASSERT_FALSE(wrote);
  EXPECT_THAT(wrote.error(), ::testing::StartsWith("keychain write failed: "));
  EXPECT_TRUE(secret_libraries_mapped());
}

// dbus-daemon and gnome-keyring-daemon for this test suite only; never the user's.
struct PrivateKeyring {
  testing::TempDir dir;
  std::optional<process::Child> bus, keyring;
  std::string address;
  std::string missing;

  PrivateKeyring() {
    process::Command probe("dbus-daemon");
    if (!process::find_program(probe)) missing += "dbus-daemon ";
    if (!process::find_program(process::Command("gnome-keyring-daemon"))) missing += "gnome-keyring-daemon (Debian gnome-keyring)";
    if (!missing.empty()) return;
    std::filesystem::create_directories(dir.path() / "run");
    std::filesystem::permissions(dir.path() / "run", std::filesystem::perms::owner_all);
    // The stock session configuration would start a keyring of its own (with the caller's home)
    // for a call that arrives before ours has registered; this bus starts nothing.
    auto config = dir.path() / "bus.conf";
    std::ofstream(config) << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
                             " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
                             "<busconfig><type>session</type><listen>unix:tmpdir=/tmp</listen>"
                             "<policy context=\"default\"><allow send_destination=\"*\" eavesdrop=\"true\"/>"
                             "<allow eavesdrop=\"true\"/><allow own=\"*\"/></policy></busconfig>\n";
    process::Command b("dbus-daemon");
    b.args = {"--config-file=" + config.string(), "--nofork",
              "--address=unix:path=" + (dir.path() / "bus").string(), "--print-address=1"};
    b.stdout_mode = process::Stdio::pipe();
    auto started = process::Child::spawn(b);
    if (!started) {
      missing = "a session bus: " + started.error();
      return;
    }
    bus.emplace(std::move(*started));
    process::LineReader lines(bus->take_stdout());
    auto first = lines.next({}, 10s);
    if (!first || !*first) {
      missing = "a session bus address";
      return;
    }
    address = **first;

    process::Command k("gnome-keyring-daemon");
    k.args = {"--unlock", "--components=secrets", "--foreground"};
    k.set_env("DBUS_SESSION_BUS_ADDRESS", address)
        .set_env("HOME", dir.path().string())
        .set_env("XDG_DATA_HOME", (dir.path() / "data").string())
        .set_env("XDG_RUNTIME_DIR", (dir.path() / "run").string());
    k.stdin_mode = process::Stdio::pipe();  // the login keyring's password
    auto kr = process::Child::spawn(k);
    if (!kr) {
      missing = "gnome-keyring-daemon: " + kr.error();
      return;
    }
    keyring.emplace(std::move(*kr));
    auto in = keyring->take_stdin();
    (void)process::write_all(in, "tq-test-password");
  }

  ~PrivateKeyring() {
    if (keyring) keyring->terminate(2s);
    if (bus) bus->terminate(2s);
  }
};

class SecretService : public testing::AccountTest {
 protected:
  static void SetUpTestSuite() { keyring_ = new PrivateKeyring(); }
  static void TearDownTestSuite() {
    delete keyring_;
    keyring_ = nullptr;
  }

  void SetUp() override {
    AccountTest::SetUp();
    if (!keyring_->missing.empty()) GTEST_SKIP() << "needs " << keyring_->missing;
    env_.set("DBUS_SESSION_BUS_ADDRESS", keyring_->address);
    secret_store::set_current(nullptr);
    // The keyring registers on the bus, then opens its login collection, shortly after it starts.
    auto store = secret_store::libsecret_store(10s);
    std::string last;
    for (int i = 0; i < 100; ++i) {
      auto wrote = store->set("probe", "probe", "x");
      if (wrote && store->remove("probe", "probe")) return;
      if (!wrote) last = wrote.error();
      std::this_thread::sleep_for(100ms);
    }
    FAIL() << "the keyring did not answer on the private bus: " << last;
  }

  static PrivateKeyring* keyring_;
};
PrivateKeyring* SecretService::keyring_ = nullptr;

TEST_F(SecretService, ItemsRoundTripByServiceAndAccount) {
  auto store = secret_store::libsecret_store();
  auto first = store->set("svc", "acct", "one");
  ASSERT_TRUE(first) << first.error();
  ASSERT_TRUE(store->set("svc", "acct", "two"));  // replaces, never duplicates
  ASSERT_TRUE(store->set("svc", "other", "three"));
  auto got = store->get("svc", "acct");
  ASSERT_TRUE(got) << got.error();
  EXPECT_EQ(*got, "two");
  ASSERT_TRUE(store->remove("svc", "acct"));
  EXPECT_EQ(*store->get("svc", "acct"), std::nullopt);
  EXPECT_EQ(*store->get("svc", "other"), "three");
  EXPECT_TRUE(store->remove("svc", "acct"));  // already gone
}

TEST_F(SecretService, TheApplicationSignsInShowsTheSessionAndSignsOut) {
  auto service = signin();
  ASSERT_TRUE(service) << service.error();
  // The browser stand-in is the system opener on the application's PATH.
  auto bin = dir_.path() / "bin";
  std::filesystem::create_directories(bin);
  std::filesystem::create_symlink(testing::fake("xdg-open"), bin / "xdg-open");
  const char* path = std::getenv("PATH");
  env_.set("PATH", bin.string() + ":" + std::filesystem::path(TQ_NODE).parent_path().string() + ":" + (path ? path : ""))
      .set("TARNQUIVER_WORKOS_CLIENT_ID", "client_TEST")
      .set("TARNQUIVER_AUTHKIT_DOMAIN", service->base_url())
      .set("TARNQUIVER_TEST_WORKOS_BASE", service->base_url());

  testing::Harness h(&dispatcher::global());
  auto login = h.reply(h.call("auth_login", json::Value::object()));
  ASSERT_TRUE(login.first) << login.second;
  auto answer = json::Value::parse(login.second);
  EXPECT_EQ(answer["ok"], true);
  EXPECT_EQ(answer["session"]["user_id"], "user_01");
  EXPECT_EQ(answer["session"]["email"], "ada@example.test");

  auto access = auth::keychain_get("access");
  ASSERT_TRUE(access);
  EXPECT_EQ(testing::read_file(tarnquiver_dir() / "session.json").find(*access), std::string::npos);

  auto status = h.reply(h.call("auth_session_status", json::Value::object()));
  ASSERT_TRUE(status.first);
  auto s = json::Value::parse(status.second);
  EXPECT_EQ(s["signed_in"], true);
  EXPECT_EQ(s["org_id"], "org_01");
  EXPECT_FALSE(s.contains("gateway_url"));

  auto out = h.reply(h.call("auth_logout", json::Value::object()));
  ASSERT_TRUE(out.first);
  EXPECT_EQ(out.second, R"({"ok":true})");
  for (const char* item : {"access", "refresh", "refresh.bak"}) EXPECT_EQ(auth::keychain_get(item), std::nullopt) << item;
  EXPECT_FALSE(std::filesystem::exists(tarnquiver_dir() / "session.json"));
  EXPECT_EQ(json::Value::parse(h.reply(h.call("auth_session_status", json::Value::object())).second)["signed_in"], false);
}

}  // namespace
}  // namespace tq
