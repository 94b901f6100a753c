// Saved AIM passwords: kept by the desktop's secret service when one answers, otherwise in this
// process's memory for the session only (and the client is told so). Never in a file.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace kindrell {

// What a secret service answered: a value (lookups), nothing found, or that it could not be
// reached (error text).
struct SecretResult {
  bool reached = true;
  std::optional<std::string> value;
  std::string error;

  static SecretResult found(std::string v) { return {true, std::move(v), {}}; }
  static SecretResult none() { return {true, std::nullopt, {}}; }
  static SecretResult unreachable(std::string e) { return {false, std::nullopt, std::move(e)}; }
};

// The desktop service behind the store (libsecret in the program, a fake in tests).
class SecretService {
 public:
  virtual ~SecretService() = default;
  virtual SecretResult store(const std::string& account, const std::string& label,
                             const std::string& password) = 0;
  virtual SecretResult lookup(const std::string& account) = 0;
  virtual SecretResult clear(const std::string& account) = 0;
};

// Safe to use from several threads at once: the service is asked outside the store's lock, so
// one call the service is slow to answer holds back no other.
class SecretStore {
 public:
  SecretStore() = default;
  explicit SecretStore(std::shared_ptr<SecretService> service) : service_(std::move(service)) {}

  // True when the service kept it; false when it is kept in memory only.
  bool store(const std::string& account, const std::string& label, const std::string& password);
  std::optional<std::string> lookup(const std::string& account);
  void clear(const std::string& account);

 private:
  std::shared_ptr<SecretService> service_;
  std::mutex mutex_;  // guards memory_
  std::map<std::string, std::string> memory_;
};

// An account id as the client makes them: 1 to 64 letters, digits, '-' or '_'.
bool valid_secret_account(const std::string& account);

}  // namespace kindrell
