#include "secrets_secret.h"

#include <libsecret/secret.h>

#include <filesystem>

namespace kindrell {
namespace {

const SecretSchema* schema() {
  static const SecretSchema s = {
      "org.larkmoor.Kindrell.AimPassword",
      SECRET_SCHEMA_NONE,
      {{"account", SECRET_SCHEMA_ATTRIBUTE_STRING}, {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING}},
      0,
      nullptr,
      nullptr,
      nullptr,
      nullptr,
      nullptr,
      nullptr,
      nullptr};
  return &s;
}

// Owns a GError and gives its message.
struct ErrorText {
  GError* error = nullptr;
  ~ErrorText() {
    if (error) g_error_free(error);
  }
  std::string text() const { return error ? error->message : ""; }
};

class Libsecret final : public SecretService {
 public:
  SecretResult store(const std::string& account, const std::string& label,
                     const std::string& password) override {
    ErrorText e;
    const gboolean ok = secret_password_store_sync(schema(), SECRET_COLLECTION_DEFAULT,
                                                   label.c_str(), password.c_str(), nullptr,
                                                   &e.error, "account", account.c_str(), nullptr);
    if (!ok) return SecretResult::unreachable(e.error ? e.text() : "not saved");
    return SecretResult::none();
  }

  SecretResult lookup(const std::string& account) override {
    ErrorText e;
    gchar* found = secret_password_lookup_sync(schema(), nullptr, &e.error, "account",
                                               account.c_str(), nullptr);
    if (e.error) return SecretResult::unreachable(e.text());
    if (!found) return SecretResult::none();
    std::string value(found);
    secret_password_free(found);
    return SecretResult::found(std::move(value));
  }

  SecretResult clear(const std::string& account) override {
    ErrorText e;
    secret_password_clear_sync(schema(), nullptr, &e.error, "account", account.c_str(), nullptr);
    if (e.error) return SecretResult::unreachable(e.text());
    return SecretResult::none();
  }
};

}  // namespace

std::shared_ptr<SecretService> make_secret_service() {
  // Without a session bus libsecret would try to start one; there is then no service to ask.
  const char* bus = g_getenv("DBUS_SESSION_BUS_ADDRESS");
  const char* runtime = g_getenv("XDG_RUNTIME_DIR");
  std::error_code ec;
  const bool has_bus =
      (bus && *bus) ||
      (runtime && std::filesystem::exists(std::filesystem::path(runtime) / "bus", ec));
  if (!has_bus) return nullptr;
  return std::make_shared<Libsecret>();
}

}  // namespace kindrell
