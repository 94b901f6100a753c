/*
 * Checks for, verifies and installs program updates. compare_versions orders semantic-version
 * texts and read_manifest uses it to decide whether a JSON manifest offers anything newer than the
 * running version, picking the download address and signature for one platform. verify_update
 * checks downloaded bytes against a base64-wrapped minisign signature file and public key,
 * including the version named in the signed trusted comment. ProgressThrottle decides when a
 * download's progress is worth reporting, and replace_program writes new program bytes beside the
 * target and renames them over it.
 */
#include "updates.h"

#include <fcntl.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdlib>

#include "json_file.h"
#include "oscar.h"  // os_error_text

namespace kindrell {
namespace {

struct SemVer {
  // pre keeps each dot-separated identifier as written, so "rc.1" becomes {"rc", "1"}.
  std::uint64_t major = 0, minor = 0, patch = 0;
  std::vector<std::string> pre;  // pre-release identifiers; none for a release
};

// An empty text is not digits, so a missing part like "1..3" fails in number.
bool all_digits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Always returns at least one part: "" gives {""}, and "1..3" gives {"1", "", "3"}, so callers can
// check counts exactly.
std::vector<std::string_view> split(std::string_view text, char at) {
  std::vector<std::string_view> parts;
  for (;;) {
    const auto i = text.find(at);
    parts.push_back(text.substr(0, i));
    if (i == std::string_view::npos) return parts;
    text.remove_prefix(i + 1);
  }
}

std::optional<std::uint64_t> number(std::string_view s) {
  // "0" is accepted but "01" is not; a value past 64 bits makes from_chars report an error, which
  // also yields nullopt.
  if (!all_digits(s) || (s.size() > 1 && s[0] == '0')) return std::nullopt;
  std::uint64_t n = 0;
  const auto [end, error] = std::from_chars(s.data(), s.data() + s.size(), n);
  if (error != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return n;
}

// "v1.2.3-rc.1+abc" loses "v", then "+abc", then splits at the first '-' into core "1.2.3" and
// pre-release {"rc", "1"}; an empty or non-alphanumeric pre-release identifier rejects the whole
// text.
std::optional<SemVer> parse_semver(std::string_view text) {
  if (text.starts_with('v')) text.remove_prefix(1);
  text = text.substr(0, text.find('+'));  // build metadata does not order
  SemVer v;
  const auto dash = text.find('-');
  if (dash != std::string_view::npos) {
    for (const auto id : split(text.substr(dash + 1), '.')) {
      const bool ok = !id.empty() && std::all_of(id.begin(), id.end(), [](char c) {
        return std::isalnum(static_cast<unsigned char>(c)) || c == '-';
      });
      if (!ok) return std::nullopt;
      v.pre.emplace_back(id);
    }
    text = text.substr(0, dash);
  }
  const auto parts = split(text, '.');
  if (parts.size() != 3) return std::nullopt;
  const auto a = number(parts[0]), b = number(parts[1]), c = number(parts[2]);
  if (!a || !b || !c) return std::nullopt;
  v.major = *a;
  v.minor = *b;
  v.patch = *c;
  return v;
}

// Returns -1, 0 or 1. Two digit strings compare by length first, so "9" < "10", and otherwise byte
// by byte; digits-only identifiers sort below any that contain letters.
int compare_identifiers(const std::string& a, const std::string& b) {
  const bool na = all_digits(a), nb = all_digits(b);
  if (na && nb) {
    if (a.size() != b.size()) return a.size() < b.size() ? -1 : 1;
    return a.compare(b) < 0 ? -1 : a == b ? 0 : 1;
  }
  if (na != nb) return na ? -1 : 1;  // numeric identifiers sort first
  return a.compare(b) < 0 ? -1 : a == b ? 0 : 1;
}

std::optional<std::string> decode_base64(std::string_view text) {
  // The decoded form is always shorter than its base64 text, so a buffer of the text's length is
  // enough; with no ignore set, whitespace or a wrong padding fails the decode.
  std::string out(text.size(), '\0');
  std::size_t length = 0;
  if (sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), text.data(),
                        text.size(), nullptr, &length, nullptr,
                        sodium_base64_VARIANT_ORIGINAL) != 0) {
    return std::nullopt;
  }
  out.resize(length);
  return out;
}

// The lines of a minisign file, without their line ends.
std::vector<std::string> lines_of(std::string_view text) {
  std::vector<std::string> lines;
  for (auto line : split(text, '\n')) {
    // A CR before each LF is dropped, and trailing empty lines go, so a file ending in a newline
    // still counts as two or four lines.
    if (line.ends_with('\r')) line.remove_suffix(1);
    lines.emplace_back(line);
  }
  while (!lines.empty() && lines.back().empty()) lines.pop_back();
  return lines;
}

// Views the text's bytes as the unsigned bytes libsodium takes, without copying.
const auto* bytes_of(std::string_view s) {
  return reinterpret_cast<const unsigned char*>(s.data());
}

}  // namespace

// Returns -1, 0 or 1, or nullopt when either text doesn't parse. "1.0.0-rc.1" vs "1.0.0" gives -1;
// "1.0.0-alpha" vs "1.0.0-alpha.1" gives -1 because the shorter equal prefix sorts first.
std::optional<int> compare_versions(std::string_view a_text, std::string_view b_text) {
  const auto a = parse_semver(a_text), b = parse_semver(b_text);
  if (!a || !b) return std::nullopt;
  for (const auto& [x, y] : {std::pair{a->major, b->major}, std::pair{a->minor, b->minor},
                             std::pair{a->patch, b->patch}}) {
    if (x != y) return x < y ? -1 : 1;
  }
  if (a->pre.empty() || b->pre.empty()) {
    if (a->pre.empty() == b->pre.empty()) return 0;
    return a->pre.empty() ? 1 : -1;  // a pre-release sorts below its release
  }
  for (std::size_t i = 0; i < a->pre.size() && i < b->pre.size(); ++i) {
    if (const int c = compare_identifiers(a->pre[i], b->pre[i])) return c;
  }
  if (a->pre.size() == b->pre.size()) return 0;
  return a->pre.size() < b->pre.size() ? -1 : 1;
}

// A returned text is an error; an empty optional means nothing newer is offered.
ManifestResult read_manifest(std::string_view text, std::string_view current,
                             std::string_view platform) {
  const auto manifest = parse_strict_json(text);
  if (!manifest || !manifest->is_object()) return std::string("the update manifest isn't valid");
  const auto version = manifest->find("version");
  if (version == manifest->end() || !version->is_string() ||
      !parse_semver(version->get_ref<const std::string&>())) {
    return std::string("the update manifest has no valid version");
  }
  const auto& offered = version->get_ref<const std::string&>();
  const auto order = compare_versions(offered, current);
  if (!order) return "the running version " + std::string(current) + " isn't a version";
  // When the offered version isn't newer, notes and platforms are never checked, so a manifest
  // without this platform still means "no update".
  if (*order <= 0) return std::optional<Update>();

  Update update{offered, std::string(current), "", "", ""};
  if (const auto notes = manifest->find("notes"); notes != manifest->end()) {
    if (!notes->is_string()) return std::string("the update manifest isn't valid");
    update.notes = notes->get<std::string>();
  }
  const auto platforms = manifest->find("platforms");
  const auto none = "the update has no download for " + std::string(platform);
  // A missing platforms object and a missing platform entry give the same message.
  if (platforms == manifest->end() || !platforms->is_object()) return none;
  const auto entry = platforms->find(std::string(platform));
  if (entry == platforms->end() || !entry->is_object()) return none;
  const auto url = entry->find("url");
  const auto signature = entry->find("signature");
  if (url == entry->end() || !url->is_string() || signature == entry->end() ||
      !signature->is_string()) {
    return std::string("the update manifest isn't valid");
  }
  update.url = url->get<std::string>();
  update.signature = signature->get<std::string>();
  // Only https addresses are accepted; the check runs after both fields are read.
  if (!update.url.starts_with("https://")) {
    return std::string("the update's download address isn't an https address");
  }
  return std::optional<Update>(std::move(update));
}

// Returns nullopt when everything matches, otherwise the reason. Both the key and the signature
// arrive as base64 of the whole minisign file.
std::optional<std::string> verify_update(std::string_view bytes, std::string_view signature_b64,
                                         std::string_view public_key_b64,
                                         std::string_view version) {
  if (sodium_init() < 0) return std::string("the signature checker couldn't start");
  // The public key: "untrusted comment: ..." and base64 of "Ed" ‖ key id (8) ‖ key (32).
  const auto key_file = decode_base64(public_key_b64);
  const auto key_lines = key_file ? lines_of(*key_file) : std::vector<std::string>{};
  const auto key = key_lines.size() == 2 ? decode_base64(key_lines[1]) : std::nullopt;
  // 42 bytes is 2 algorithm bytes plus the 8-byte key id plus the 32-byte Ed25519 key.
  if (!key || key->size() != 42 || !key->starts_with("Ed")) {
    return std::string("the update key isn't a valid public key");
  }
  // The signature file: untrusted comment, base64 of "ED" ‖ key id ‖ signature (64), the trusted
  // comment, base64 of the global signature over signature ‖ trusted comment.
  const auto sig_file = decode_base64(signature_b64);
  const auto sig_lines = sig_file ? lines_of(*sig_file) : std::vector<std::string>{};
  static constexpr std::string_view kTrusted = "trusted comment: ";
  const auto sig = sig_lines.size() == 4 ? decode_base64(sig_lines[1]) : std::nullopt;
  const auto global = sig_lines.size() == 4 ? decode_base64(sig_lines[3]) : std::nullopt;
  // 74 bytes is 2 algorithm bytes, the 8-byte key id and the 64-byte signature; the global
  // signature is a bare 64 bytes.
  if (!sig || sig->size() != 74 || !global || global->size() != 64 ||
      !sig_lines[0].starts_with("untrusted comment:") || !sig_lines[2].starts_with(kTrusted)) {
    return std::string("the update's signature isn't valid");
  }
  // Only the prehashed form: the legacy one signs the whole file in memory twice over.
  if (!sig->starts_with("ED")) return std::string("the update's signature isn't valid");
  // The key ids at bytes 2 to 9 must match before any signature work is done.
  if (sig->substr(2, 8) != key->substr(2, 8)) {
    return std::string("the update was signed with another key");
  }
  // The Ed25519 key starts after the 2 algorithm bytes and the 8-byte key id.
  const auto* pk = bytes_of(*key) + 10;
  unsigned char hash[crypto_generichash_BYTES_MAX];
  // The file is hashed unkeyed with BLAKE2b at its 64-byte maximum, and the signature is checked
  // over that hash instead of the file itself.
  crypto_generichash(hash, sizeof hash, bytes_of(bytes), bytes.size(), nullptr, 0);
  if (crypto_sign_verify_detached(bytes_of(*sig) + 10, hash, sizeof hash, pk) != 0) {
    return std::string("the update's signature doesn't match the file");
  }
  const std::string trusted = sig_lines[2].substr(kTrusted.size());
  // The global signature covers the 64-byte file signature followed by the trusted comment text,
  // so an edited trusted comment fails here.
  const std::string signed_part = sig->substr(10) + trusted;
  if (crypto_sign_verify_detached(bytes_of(*global), bytes_of(signed_part), signed_part.size(),
                                  pk) != 0) {
    return std::string("the update's trusted comment doesn't match its signature");
  }
  // The trusted comment is tab-separated; the first "version:" field decides, and it must equal
  // the expected version exactly.
  for (const auto field : split(trusted, '\t')) {
    if (field.starts_with("version:")) {
      if (field.substr(8) == version) return std::nullopt;
      return "the update was signed for version " + std::string(field.substr(8)) + ", not " +
             std::string(version);
    }
  }
  return std::string("the update's signature names no version");
}

// With a known total, a report is due every 1% (at least one byte) and at completion: a 250-byte
// total reports every 2 bytes. Without a total, it reports every 1 MiB. Only a due report moves
// reported_.
bool ProgressThrottle::add(std::uint64_t chunk) {
  done_ += chunk;
  bool due;
  if (total_) {
    const std::uint64_t step = std::max<std::uint64_t>(*total_ / 100, 1);
    due = done_ - reported_ >= step || done_ == *total_;
  } else {
    due = done_ - reported_ >= (1u << 20);
  }
  if (due) reported_ = done_;
  return due;
}

std::optional<std::string> self_install_refusal(const std::filesystem::path& target) {
  if (target.empty() || !target.has_parent_path()) {
    return std::string("Kindrell couldn't find its own program file");
  }
  // access checks the folder against the real user id; without write access there, the rename
  // below couldn't replace the file.
  if (::access(target.parent_path().c_str(), W_OK) != 0) {
    return "Kindrell can't replace itself in " + target.parent_path().string() +
           ": update it through your package manager";
  }
  return std::nullopt;
}

std::optional<std::string> replace_program(const std::filesystem::path& target,
                                           std::string_view bytes) {
  // Bytes that don't start with the ELF magic are refused before anything is written.
  if (!bytes.starts_with("\x7f"
                         "ELF")) {
    return std::string("the update isn't a Linux program");
  }
  if (auto refusal = self_install_refusal(target)) return refusal;
  const auto folder = target.parent_path();
  // The temporary file sits in the target's own folder so the later rename stays on one file
  // system; mkostemp fills in the six X's.
  std::string temp = (folder / ".kindrell-update.XXXXXX").string();
  const int fd = ::mkostemp(temp.data(), O_CLOEXEC);
  if (fd < 0) return os_error_text(errno);
  // Removes the temporary file and turns an errno into text; each caller closes the descriptor
  // first where it is still open.
  auto fail = [&](int code) {
    ::unlink(temp.c_str());
    return std::optional<std::string>(os_error_text(code));
  };
  for (std::string_view rest = bytes; !rest.empty();) {
    const ssize_t n = ::write(fd, rest.data(), rest.size());
    // A write interrupted before it wrote anything is retried; a short write just moves the
    // remaining view along.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const int code = errno;
      ::close(fd);
      return fail(code);
    }
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
  // The file is made executable and flushed to disk before the rename, so the target name never
  // points at partial contents.
  if (::fchmod(fd, 0755) != 0 || ::fsync(fd) != 0) {
    const int code = errno;
    ::close(fd);
    return fail(code);
  }
  if (::close(fd) != 0) return fail(errno);
  // rename swaps the name in one step: the old program stays whole until it succeeds, and on
  // failure only the temporary file is removed.
  if (::rename(temp.c_str(), target.c_str()) != 0) return fail(errno);
  // The rename itself reaches the disk with the folder.
  if (const int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); dir >= 0) {
    ::fsync(dir);
    ::close(dir);
  }
  // A failure to open or flush the folder is ignored; the program file has already been replaced.
  return std::nullopt;
}

}  // namespace kindrell
