// Saved AIM passwords: kept by the secret service when it answers, in memory when it does not,
// and never anywhere else.
#include "secrets.h"

#include <gtest/gtest.h>

#include <map>

namespace kindrell {
namespace {

class FakeService final : public SecretService {
 public:
  bool up = true;
  std::map<std::string, std::string> kept;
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

  SecretStore none(nullptr);
  EXPECT_FALSE(none.store("x", "l", "p"));
  EXPECT_EQ(none.lookup("x"), "p");
  none.clear("x");
  EXPECT_EQ(none.lookup("x"), std::nullopt);
}

TEST(Secrets, AccountIdsAreShortPlainNames) {
  for (const char* ok : {"ab12cd", "A-b_9", "x"}) EXPECT_TRUE(valid_secret_account(ok)) << ok;
  for (const std::string& bad : {std::string(""), std::string(65, 'a'), std::string("a b"),
                                std::string("a/b"), std::string("é")}) {
    EXPECT_FALSE(valid_secret_account(bad)) << bad;
  }
}

}  // namespace
}  // namespace kindrell
