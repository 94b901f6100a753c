// Saved AIM passwords: kept by the secret service when it answers, in memory when it does not,
// and never anywhere else.
#include "secrets.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>

namespace kindrell {
namespace {

// An in-memory secret service. When up is false, every call returns unreachable, which is how the
// tests model a keyring that does not answer.
class FakeService final : public SecretService {
 public:
  bool up = true;
  std::map<std::string, std::string> kept;
  // Records the label passed to each store, although no test here checks it.
  std::map<std::string, std::string> labels;

  SecretResult store(const std::string& a, const std::string& label,
                     const std::string& p) override {
    if (!up) return SecretResult::unreachable("no service");
    kept[a] = p;
    labels[a] = label;
    return SecretResult::none();
  }
  SecretResult lookup(const std::string& a) override {
    if (!up) return SecretResult::unreachable("no service");
    const auto it = kept.find(a);
    return it == kept.end() ? SecretResult::none() : SecretResult::found(it->second);
  }
  SecretResult clear(const std::string& a) override {
    if (!up) return SecretResult::unreachable("no service");
    kept.erase(a);
    return SecretResult::none();
  }
};

TEST(Secrets, KeptByTheServiceWhenItAnswers) {
  auto service = std::make_shared<FakeService>();
  SecretStore store(service);
  EXPECT_TRUE(store.store("ab12cd", "Kindrell: AIM password for alice", "pässwörd"));
  EXPECT_EQ(service->kept["ab12cd"], "pässwörd");
  EXPECT_EQ(store.lookup("ab12cd"), "pässwörd");
  EXPECT_EQ(store.lookup("other"), std::nullopt);
  store.clear("ab12cd");
  EXPECT_EQ(store.lookup("ab12cd"), std::nullopt);
  EXPECT_TRUE(service->kept.empty());
}

// While the service is down, store returns false but the password is still found in memory. Once
// the service is back, a store goes to it. Emptying the service's map then makes the lookup fail,
// which shows the memory copy was dropped.
TEST(Secrets, InMemoryOnlyWhenNoServiceAnswers) {
  auto service = std::make_shared<FakeService>();
  service->up = false;
  SecretStore store(service);
  EXPECT_FALSE(store.store("ab12cd", "label", "pw"));
  EXPECT_TRUE(service->kept.empty());
  EXPECT_EQ(store.lookup("ab12cd"), "pw");
  // The service comes back: a new save goes there and the memory copy is dropped.
  service->up = true;
  EXPECT_TRUE(store.store("ab12cd", "label", "pw2"));
  EXPECT_EQ(store.lookup("ab12cd"), "pw2");
  service->kept.clear();
  EXPECT_EQ(store.lookup("ab12cd"), std::nullopt);

  // With no service at all, the store behaves as if the service were always unreachable and keeps
  // the password in memory until clear.
  SecretStore none(nullptr);
  EXPECT_FALSE(none.store("x", "l", "p"));
  EXPECT_EQ(none.lookup("x"), "p");
  none.clear("x");
  EXPECT_EQ(none.lookup("x"), std::nullopt);
}

// A service whose lookups of one account wait until let go, as a keyring that never answers.
class StuckService final : public SecretService {
 public:
  std::mutex mutex;
  std::condition_variable changed;
  bool let_go = false;
  bool stuck_in_lookup = false;

  SecretResult store(const std::string&, const std::string&, const std::string&) override {
    return SecretResult::none();
  }
  // Only the account "stuck" blocks. It sets the flag and notifies before it waits, so the test
  // knows the call is inside the service. Once let go, it returns unreachable.
  SecretResult lookup(const std::string& a) override {
    if (a != "stuck") return SecretResult::found("from the service");
    std::unique_lock lock(mutex);
    stuck_in_lookup = true;
    changed.notify_all();
    changed.wait(lock, [&] { return let_go; });
    return SecretResult::unreachable("gave up");
  }
  SecretResult clear(const std::string&) override { return SecretResult::none(); }
};

// The other calls run while one lookup is held inside the service. If the store held a single lock
// across every service call, they would hang.
TEST(Secrets, OneCallTheServiceDoesNotAnswerHoldsBackNoOther) {
  auto service = std::make_shared<StuckService>();
  SecretStore store(service);
  // Nothing for "stuck" was ever kept in memory, so the unreachable answer has to come back as
  // nullopt.
  std::thread waiting([&] { EXPECT_EQ(store.lookup("stuck"), std::nullopt); });
  {
    std::unique_lock lock(service->mutex);
    service->changed.wait(lock, [&] { return service->stuck_in_lookup; });
  }
  EXPECT_EQ(store.lookup("other"), "from the service");
  EXPECT_TRUE(store.store("third", "label", "pw"));
  store.clear("third");
  {
    const std::lock_guard lock(service->mutex);
    // let_go is set under the mutex so the waiting predicate cannot miss it between its check and
    // its wait.
    service->let_go = true;
  }
  service->changed.notify_all();
  waiting.join();
}

TEST(Secrets, AccountIdsAreShortPlainNames) {
  // Letters, digits, '-' and '_' are accepted. An empty name, 65 characters, a space, a slash and
  // a non-ASCII letter are all rejected.
  for (const char* ok : {"ab12cd", "A-b_9", "x"}) EXPECT_TRUE(valid_secret_account(ok)) << ok;
  for (const std::string& bad : {std::string(""), std::string(65, 'a'), std::string("a b"),
                                 std::string("a/b"), std::string("é")}) {
    EXPECT_FALSE(valid_secret_account(bad)) << bad;
  }
}

}  // namespace
}  // namespace kindrell
