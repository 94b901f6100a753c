#include "secrets_host.h"

#include <cstdlib>

#include "secrets.h"
#include "secrets_secret.h"

namespace kindrell {
namespace {

// The store itself, used outside the registry's lock: a call the keyring never answers must
// not hold every other secret command behind it.
std::shared_ptr<SecretStore> store_of(shell::App& app) {
  auto store = app.states().get<std::shared_ptr<SecretStore>>();
  if (!store) std::abort();
  return store->with([](const std::shared_ptr<SecretStore>& s) { return s; });
}

std::string account_of(CommandCall& call) {
  std::string account = call.args.text("account");
  if (!valid_secret_account(account)) throw std::runtime_error("That isn't an account id.");
  return account;
}

}  // namespace

void manage_secrets(shell::App& app) {
  app.states().manage(std::make_shared<SecretStore>(make_secret_service()));
}

// Answers {"saved": true} when the secret service keeps the password, {"saved": false} when it
// is kept in memory for this session only.
shell::Reply secret_store_command(CommandCall& call) {
  const std::string account = account_of(call);
  const std::string label = call.args.text("label");
  const std::string password = call.args.text("password");
  const bool saved = store_of(call.app)->store(account, label, password);
  return shell::Reply::success({{"saved", saved}});
}

shell::Reply secret_lookup_command(CommandCall& call) {
  const std::string account = account_of(call);
  auto found = store_of(call.app)->lookup(account);
  if (!found) return shell::Reply::success(nullptr);
  return shell::Reply::success(*found);
}

shell::Reply secret_clear_command(CommandCall& call) {
  const std::string account = account_of(call);
  store_of(call.app)->clear(account);
  return shell::Reply::success();
}

}  // namespace kindrell
