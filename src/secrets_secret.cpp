#include "secrets_secret.h"

#include <libsecret/secret.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <mutex>

#include "shell/app.h"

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

// How long a call may wait for the keyring. A keyring that asks to be unlocked, or one that
// never answers, must not hold an account's sign-on (lookups) or a worker thread for long;
// saving waits longer, for the person to answer an unlock prompt.
constexpr std::chrono::seconds kLookupLimit{5};
constexpr std::chrono::seconds kChangeLimit{25};

// Every call waits on this, and the program's quitting ends every wait at once.
std::mutex waits;
std::condition_variable answered;
bool quitting = false;

using Finish = SecretResult (*)(GAsyncResult* result);
using Start = std::function<void(GCancellable*, GAsyncReadyCallback, gpointer)>;

// One call to the keyring: begun on the main thread (libsecret answers there, and its loop is
// always running), waited for by the worker that asked.
struct Pending {
  Finish finish = nullptr;
  GCancellable* cancellable = g_cancellable_new();
  bool done = false;  // guarded by waits
  SecretResult result;
  ~Pending() { g_object_unref(cancellable); }
};

void call_ended(GObject*, GAsyncResult* result, gpointer data) {
  const std::unique_ptr<std::shared_ptr<Pending>> pending(
      static_cast<std::shared_ptr<Pending>*>(data));
  SecretResult r = (*pending)->finish(result);
  {
    const std::lock_guard lock(waits);
    (*pending)->result = std::move(r);
    (*pending)->done = true;
  }
  answered.notify_all();
}

SecretResult call_within(std::chrono::seconds limit, Start start, Finish finish) {
  auto pending = std::make_shared<Pending>();
  pending->finish = finish;
  shell::App::post_to_main([pending, start = std::move(start)] {
    start(pending->cancellable, call_ended, new std::shared_ptr<Pending>(pending));
  });
  std::unique_lock lock(waits);
  answered.wait_for(lock, limit, [&] { return pending->done || quitting; });
  if (pending->done) return pending->result;
  lock.unlock();
  // The call is given up on; its answer, should one still come, finds nobody waiting.
  g_cancellable_cancel(pending->cancellable);
  return SecretResult::unreachable("the keyring didn't answer");
}

gboolean program_quits(GSignalInvocationHint*, guint, const GValue*, gpointer) {
  {
    const std::lock_guard lock(waits);
    quitting = true;
  }
  answered.notify_all();
  return TRUE;
}

SecretResult stored(GAsyncResult* result) {
  ErrorText e;
  if (!secret_password_store_finish(result, &e.error)) {
    return SecretResult::unreachable(e.error ? e.text() : "not saved");
  }
  return SecretResult::none();
}

SecretResult looked_up(GAsyncResult* result) {
  ErrorText e;
  gchar* found = secret_password_lookup_finish(result, &e.error);
  if (e.error) return SecretResult::unreachable(e.text());
  if (!found) return SecretResult::none();
  std::string value(found);
  secret_password_free(found);
  return SecretResult::found(std::move(value));
}

SecretResult cleared(GAsyncResult* result) {
  ErrorText e;
  secret_password_clear_finish(result, &e.error);
  if (e.error) return SecretResult::unreachable(e.text());
  return SecretResult::none();
}

class Libsecret final : public SecretService {
 public:
  SecretResult store(const std::string& account, const std::string& label,
                     const std::string& password) override {
    return call_within(
        kChangeLimit,
        [account, label, password](GCancellable* c, GAsyncReadyCallback done, gpointer data) {
          secret_password_store(schema(), SECRET_COLLECTION_DEFAULT, label.c_str(),
                                password.c_str(), c, done, data, "account", account.c_str(),
                                nullptr);
        },
        stored);
  }

  SecretResult lookup(const std::string& account) override {
    return call_within(
        kLookupLimit,
        [account](GCancellable* c, GAsyncReadyCallback done, gpointer data) {
          secret_password_lookup(schema(), c, done, data, "account", account.c_str(), nullptr);
        },
        looked_up);
  }

  SecretResult clear(const std::string& account) override {
    return call_within(
        kChangeLimit,
        [account](GCancellable* c, GAsyncReadyCallback done, gpointer data) {
          secret_password_clear(schema(), c, done, data, "account", account.c_str(), nullptr);
        },
        cleared);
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
  // Quitting ends every wait for the keyring before the worker threads are joined.
  static const gulong hook = g_signal_add_emission_hook(
      g_signal_lookup("shutdown", G_TYPE_APPLICATION), 0, program_quits, nullptr, nullptr);
  (void)hook;
  return std::make_shared<Libsecret>();
}

}  // namespace kindrell
