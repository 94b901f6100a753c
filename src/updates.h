// Updates: the release manifest, version order, minisign signatures (checked with libsodium),
// progress throttling, and replacing the program file in place.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace kindrell {

// This build's key in the manifest's "platforms".
#if defined(__aarch64__)
inline constexpr std::string_view kUpdatePlatform = "linux-aarch64";
#else
inline constexpr std::string_view kUpdatePlatform = "linux-x86_64";
#endif

inline constexpr std::size_t kManifestCap = 1u << 20;    // 1 MiB
inline constexpr std::size_t kDownloadCap = 256u << 20;  // 256 MiB

// Where updates come from and where they go. Release builds make it from the built-in
// configuration only (release_updater_config); tests build one of their own.
struct UpdaterConfig {
  std::string endpoint;    // https address of latest.json
  std::string public_key;  // base64 of the minisign public-key file
  std::string ca_file;     // trusted certificates; empty: the system's
  std::string current_version;
  std::string platform = std::string(kUpdatePlatform);
  std::size_t manifest_cap = kManifestCap;
  std::size_t download_cap = kDownloadCap;
  std::filesystem::path target;  // the program file an install replaces
};

// What a check offered.
struct Update {
  std::string version;
  std::string current;
  std::string notes;
  std::string url;
  std::string signature;  // base64 of the minisign signature file
  bool operator==(const Update&) const = default;
};

// The managed state `PendingUpdate`: what the last check offered and, once downloaded and
// verified, its bytes.
struct PendingUpdate {
  std::optional<Update> update;
  std::optional<std::string> bytes;
};

// Semantic-version order (a leading "v" allowed): negative, zero or positive; nothing when either
// text is no version.
std::optional<int> compare_versions(std::string_view a, std::string_view b);

// Reads latest.json: an Update when its version is newer than `current`, nothing when it is not,
// or an error text.
using ManifestResult = std::variant<std::optional<Update>, std::string>;
ManifestResult read_manifest(std::string_view text, std::string_view current,
                             std::string_view platform);

// Checks a minisign signature (Ed25519 over the BLAKE2b-512 hash of `bytes`, key id, global
// signature over the trusted comment) and that the trusted comment's "version:" field equals
// `version`. Answers an error text, or nothing when it holds.
std::optional<std::string> verify_update(std::string_view bytes, std::string_view signature_b64,
                                         std::string_view public_key_b64, std::string_view version);

// When to raise "update-progress" while a download runs: about every 1 % of a known total and
// at its end, every MiB of an unknown one.
class ProgressThrottle {
 public:
  explicit ProgressThrottle(std::optional<std::uint64_t> total) : total_(total) {}
  // Adds a chunk; true when an event is due (and marks it sent).
  bool add(std::uint64_t chunk);
  std::uint64_t done() const { return done_; }
  std::optional<std::uint64_t> total() const { return total_; }

 private:
  std::optional<std::uint64_t> total_;
  std::uint64_t done_ = 0;
  std::uint64_t reported_ = 0;
};

// Whether this copy can replace itself: the program's folder must be writable by the user. When
// it cannot, the error text says to update through the package manager.
std::optional<std::string> self_install_refusal(const std::filesystem::path& target);

// Replaces `target` with `bytes` (a Linux program): a temporary file in the same folder, written,
// made 0755, flushed to disk and renamed over the target. Answers an error text, or nothing.
std::optional<std::string> replace_program(const std::filesystem::path& target,
                                           std::string_view bytes);

}  // namespace kindrell
