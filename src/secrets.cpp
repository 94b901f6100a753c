/*
 * Keeps each account's password with the secret service when it answers, or else in a locked
 * in-memory map. Lookup checks the map first and then the service, and clear removes the password
 * from both.
 */
#include "secrets.h"

namespace kindrell {

bool SecretStore::store(const std::string& account, const std::string& label,
                        const std::string& password) {
  const bool kept = service_ && service_->store(account, label, password).reached;
  const std::lock_guard lock(mutex_);
  if (kept) {
    // Drops any session copy, which lookup would otherwise return ahead of the service's newer
    // value.
    memory_.erase(account);
    return true;
  }
  memory_[account] = password;
  return false;
}

std::optional<std::string> SecretStore::lookup(const std::string& account) {
  {
    // What this session kept in memory is the newest word on it.
    const std::lock_guard lock(mutex_);
    if (const auto it = memory_.find(account); it != memory_.end()) return it->second;
  }
  if (!service_) return std::nullopt;
  auto result = service_->lookup(account);
  // An unreachable service reads the same as nothing saved.
  return result.reached ? result.value : std::nullopt;
}

void SecretStore::clear(const std::string& account) {
  {
    const std::lock_guard lock(mutex_);
    memory_.erase(account);
  }
  if (service_) service_->clear(account);
}

bool valid_secret_account(const std::string& account) {
  // For example, "a_b-9" passes, and "a.b" fails at '.'.
  if (account.empty() || account.size() > 64) return false;
  for (const char c : account) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    c == '-' || c == '_';
    if (!ok) return false;
  }
  return true;
}

}  // namespace kindrell
