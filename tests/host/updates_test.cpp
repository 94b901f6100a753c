/*
 * Tests the updater in two layers. Unit tests cover version order, reading the update manifest,
 * minisign signature checks with keys made through libsodium, throttled progress events and
 * replacing the program file. End-to-end tests run check_update, download_update and
 * install_update against a local HTTPS server started from a Python script, using a self-signed
 * certificate and keys and signatures from the minisign tool. The three calls share a
 * Guarded<PendingUpdate>: a check stores the offered update, a download adds its bytes, and
 * install needs both.
 */
#include "updates.h"

#include <gtest/gtest.h>
#include <sodium.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>

#include "json_file.h"
#include "temp_dir.h"
#include "updates_host.h"

namespace kindrell {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing::TempDir;

std::string b64(std::string_view bytes) {
  // Standard base64 with padding. The length from sodium_base64_ENCODED_LEN counts a terminating
  // NUL, which is cut off after encoding.
  std::string out(sodium_base64_ENCODED_LEN(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bytes.data()),
                    bytes.size(), sodium_base64_VARIANT_ORIGINAL);
  out.resize(out.size() - 1);  // the terminating NUL
  return out;
}

std::string unb64(std::string_view text) {
  // The text's length bounds the decoded length. The string is then cut to the n bytes actually
  // written.
  std::string out(text.size(), '\0');
  size_t n = 0;
  sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), text.data(),
                    text.size(), nullptr, &n, nullptr, sodium_base64_VARIANT_ORIGINAL);
  out.resize(n);
  return out;
}

std::string read(const fs::path& p) {
  // An unreadable file gives "<missing>", so a comparison with expected content fails visibly
  // instead of matching an empty text.
  return read_text_file(p).value_or("<missing>");
}

void write(const fs::path& p, std::string_view bytes) {
  std::ofstream(p, std::ios::binary) << bytes;
}

// A minisign key pair and signatures made with libsodium, in minisign's file formats.
struct Signer {
  unsigned char pk[crypto_sign_PUBLICKEYBYTES];
  unsigned char sk[crypto_sign_SECRETKEYBYTES];
  std::string key_id;

  // The key id is eight copies of one character, so signers made with 'k' and 'o' differ in id as
  // well as in key.
  explicit Signer(char id) : key_id(8, id) {
    EXPECT_GE(sodium_init(), 0);
    crypto_sign_keypair(pk, sk);
  }
  std::string public_key() const {
    // Public key layout: "Ed", the 8-byte key id, then the 32 key bytes, base64-encoded under an
    // untrusted comment line. The whole text is base64-encoded again, the form config.public_key
    // holds in the end-to-end tests.
    const std::string raw = "Ed" + key_id + std::string(reinterpret_cast<const char*>(pk), 32);
    return b64("untrusted comment: minisign public key\n" + b64(raw) + "\n");
  }
  std::string sign(std::string_view bytes, std::string_view version,
                   std::string_view algorithm = "ED") const {
    unsigned char hash[64];
    // crypto_generichash with a 64-byte output is BLAKE2b-512. The file signature is made over
    // this hash, not over the bytes themselves.
    crypto_generichash(hash, sizeof hash, reinterpret_cast<const unsigned char*>(bytes.data()),
                       bytes.size(), nullptr, 0);
    unsigned char sig[64];
    crypto_sign_detached(sig, nullptr, hash, sizeof hash, sk);
    const std::string sig_text(reinterpret_cast<const char*>(sig), 64);
    // The trusted comment names the version, which verify_update compares with the version it
    // expects.
    const std::string trusted = "timestamp:1\tfile:kindrell\tversion:" + std::string(version);
    // The global signature covers the file signature followed by the trusted comment, so changing
    // either after signing breaks it.
    const std::string global_input = sig_text + trusted;
    unsigned char global[64];
    crypto_sign_detached(global, nullptr,
                         reinterpret_cast<const unsigned char*>(global_input.data()),
                         global_input.size(), sk);
    // Signature file: an untrusted comment, then base64 of algorithm, key id and file signature,
    // then the trusted comment line and the base64 global signature. The whole text is
    // base64-encoded again, as the manifest's signature field carries it.
    return b64("untrusted comment: signature\n" + b64(std::string(algorithm) + key_id + sig_text) +
               "\ntrusted comment: " + trusted + "\n" +
               b64(std::string(reinterpret_cast<const char*>(global), 64)) + "\n");
  }
};

TEST(Updates, VersionOrder) {
  // Order follows semantic versioning. A leading v is ignored, and a pre-release sorts below its
  // release. Numeric identifiers compare as numbers (2 < 10), and a longer identifier list wins
  // when the shared part is equal. An alphanumeric identifier sorts above a numeric one ("x" >
  // "1"), and build metadata after + is ignored.
  const std::tuple<const char*, const char*, int> cases[] = {
      {"0.57.0", "0.56.0", 1},       {"0.56.0", "0.56.0", 0},
      {"v0.56.0", "0.56.0", 0},      {"0.56.0", "0.56.10", -1},
      {"1.0.0-rc.1", "1.0.0", -1},   {"1.0.0-alpha", "1.0.0-beta", -1},
      {"1.0.0-2", "1.0.0-10", -1},   {"1.0.0-alpha.1", "1.0.0-alpha", 1},
      {"1.0.0+build.9", "1.0.0", 0}, {"1.0.0-x", "1.0.0-1", 1},
  };
  for (const auto& [a, b, order] : cases) EXPECT_EQ(compare_versions(a, b), order) << a << " " << b;
  // Each of these gives nullopt: only two parts, a leading zero, an empty pre-release, an empty
  // identifier between dots, a word, and the empty text.
  for (const char* bad : {"1.0", "01.0.0", "1.0.0-", "1.0.0-a..b", "x", ""}) {
    EXPECT_EQ(compare_versions(bad, "1.0.0"), std::nullopt) << bad;
  }
}

TEST(Updates, ManifestTable) {
  // Flattens the result into one string: "error: ..." for a failure, "none" when nothing newer is
  // offered, else the Update's fields joined by |.
  const auto read = [](std::string_view text) -> std::string {
    auto r = read_manifest(text, "0.56.0", "linux-x86_64");
    if (const auto* error = std::get_if<std::string>(&r)) return "error: " + *error;
    const auto& u = std::get<std::optional<Update>>(r);
    return u ? u->version + "|" + u->current + "|" + u->notes + "|" + u->url + "|" + u->signature
             : "none";
  };
  const std::string entry = R"("platforms":{"linux-x86_64":{"url":"https://h/k","signature":"S"}})";
  EXPECT_EQ(read(R"({"version":"0.57.0","notes":"n",)" + entry + "}"),
            "0.57.0|0.56.0|n|https://h/k|S");
  // Unread fields such as pub_date are ignored, and a missing notes field gives empty notes.
  EXPECT_EQ(read(R"({"version":"0.57.0","pub_date":"2026-11-01T12:00:00Z",)" + entry + "}"),
            "0.57.0|0.56.0||https://h/k|S");
  // Equal or older versions offer nothing. The older one has no platforms at all and is still not
  // an error, so a missing platform matters only for a newer version.
  EXPECT_EQ(read(R"({"version":"0.56.0",)" + entry + "}"), "none");
  EXPECT_EQ(read(R"({"version":"0.55.9"})"), "none");
  EXPECT_EQ(
      read(
          R"({"version":"0.57.0","platforms":{"windows-x86_64":{"url":"https://h","signature":"S"}}})"),
      "error: the update has no download for linux-x86_64");
  EXPECT_EQ(
      read(
          R"({"version":"0.57.0","platforms":{"linux-x86_64":{"url":"http://h/k","signature":"S"}}})"),
      "error: the update's download address isn't an https address");
  // Not an object, broken JSON, a repeated key and a bare string are all refused alike. A repeated
  // "version" is invalid, not decided by which copy wins.
  for (const char* bad : {"[]", "{", R"({"version":"0.57.0","version":"0.58.0"})", "\"x\""}) {
    EXPECT_EQ(read(bad), "error: the update manifest isn't valid") << bad;
  }
  // A version that is not a string gets its own message.
  EXPECT_EQ(read(R"({"version":5})"), "error: the update manifest has no valid version");
}

TEST(Updates, SignatureChecks) {
  const Signer signer('k'), other('o');
  const std::string bytes =
      "\x7f"
      "ELF payload";
  const auto verify = [&](std::string_view data, const std::string& sig, const Signer& key) {
    // value_or turns a nullopt result, meaning the update verified, into "ok", so every case
    // compares strings.
    return verify_update(data, sig, key.public_key(), "0.57.0").value_or("ok");
  };
  EXPECT_EQ(verify(bytes, signer.sign(bytes, "0.57.0"), signer), "ok");
  std::string flipped = bytes;
  // One flipped bit, or one extra byte below, changes the hash, so the file signature no longer
  // matches.
  flipped[5] ^= 1;
  EXPECT_EQ(verify(flipped, signer.sign(bytes, "0.57.0"), signer),
            "the update's signature doesn't match the file");
  EXPECT_EQ(verify(bytes + "x", signer.sign(bytes, "0.57.0"), signer),
            "the update's signature doesn't match the file");
  // Signed by the other pair, whose key id differs too.
  EXPECT_EQ(verify(bytes, other.sign(bytes, "0.57.0"), signer),
            "the update was signed with another key");
  EXPECT_EQ(verify(bytes, signer.sign(bytes, "0.56.9"), signer),
            "the update was signed for version 0.56.9, not 0.57.0");
  // Same bytes and key, but labelled "Ed" instead of "ED", and the signature is refused as
  // invalid.
  EXPECT_EQ(verify(bytes, signer.sign(bytes, "0.57.0", "Ed"), signer),
            "the update's signature isn't valid");
  EXPECT_EQ(verify(bytes, "not base64!", signer), "the update's signature isn't valid");
  // A trusted comment changed after signing.
  std::string file = unb64(signer.sign(bytes, "0.56.0"));
  file.replace(file.find("version:0.56.0"), 14, "version:0.57.0");
  EXPECT_EQ(verify(bytes, b64(file), signer),
            "the update's trusted comment doesn't match its signature");
  // An empty public key is reported as an invalid key.
  EXPECT_EQ(verify_update(bytes, signer.sign(bytes, "0.57.0"), "", "0.57.0"),
            "the update key isn't a valid public key");
}

TEST(Updates, ProgressEvents) {
  // Feeds size bytes in pieces of chunk and records done() each time add reports that an event is
  // due.
  const auto events = [](std::optional<std::uint64_t> total, std::uint64_t chunk,
                         std::uint64_t size) {
    ProgressThrottle t(total);
    std::vector<std::uint64_t> at;
    for (std::uint64_t sent = 0; sent < size; sent += chunk) {
      if (t.add(std::min(chunk, size - sent))) at.push_back(t.done());
    }
    return at;
  };
  // With a total of a million, events come at least 10,000 bytes, one percent, apart, except that
  // the last one always reports the full total; that allows at most 101 events.
  const auto known = events(1'000'000, 3'000, 1'000'000);
  ASSERT_FALSE(known.empty());
  EXPECT_EQ(known.back(), 1'000'000u);
  for (size_t i = 1; i + 1 < known.size(); ++i) EXPECT_GE(known[i] - known[i - 1], 10'000u);
  EXPECT_LE(known.size(), 101u);
  // Total 50, chunk 7: one percent is under a byte, so every chunk reports, and the final piece of
  // 1 byte reaches 50.
  EXPECT_EQ(events(50, 7, 50), (std::vector<std::uint64_t>{7, 14, 21, 28, 35, 42, 49, 50}));
  // Without a total, events come at each whole mebibyte. 64 KiB chunks reach 1, 2 and 3 MiB, and
  // the last half mebibyte gives no event.
  EXPECT_EQ(events(std::nullopt, 64 << 10, 3.5 * (1 << 20)),
            (std::vector<std::uint64_t>{1 << 20, 2 << 20, 3 << 20}));
  // With a zero total every chunk reports.
  EXPECT_EQ(events(0, 10, 30), (std::vector<std::uint64_t>{10, 20, 30}));
}

TEST(Updates, ReplaceProgramInPlace) {
  TempDir dir;
  const fs::path target = dir.path() / "bin" / "kindrell";
  fs::create_directories(target.parent_path());
  write(target, "old");
  ::chmod(target.c_str(), 0700);
  // Content that does not start with the ELF header is refused, and the old file stays.
  EXPECT_EQ(replace_program(target, "#!/bin/sh\n"), "the update isn't a Linux program");
  EXPECT_EQ(read(target), "old");
  ASSERT_EQ(replace_program(target,
                            "\x7f"
                            "ELF new"),
            std::nullopt);
  EXPECT_EQ(read(target),
            "\x7f"
            "ELF new");
  struct stat info {};
  ::stat(target.c_str(), &info);
  // The new program gets mode 0755 even though the old one was 0700. The folder holds only the
  // program, so no temporary file is left behind.
  EXPECT_EQ(info.st_mode & 0777, 0755u);
  EXPECT_EQ(std::distance(fs::directory_iterator(target.parent_path()), {}), 1);

  // A folder that does not exist gives the package-manager message naming that folder.
  const auto refusal = replace_program("/nonexistent/bin/kindrell",
                                       "\x7f"
                                       "ELF");
  EXPECT_EQ(refusal,
            "Kindrell can't replace itself in /nonexistent/bin: update it through your package "
            "manager");
  if (::geteuid() != 0) {  // root writes anywhere
    ::chmod(target.parent_path().c_str(), 0555);
    // A folder without write permission also yields a reason. Its mode is restored afterwards so
    // TempDir can remove it.
    EXPECT_NE(self_install_refusal(target), std::nullopt);
    ::chmod(target.parent_path().c_str(), 0755);
  }
}

// --- End to end: the commands' steps against a local HTTPS server --------------------------

int sh(const std::string& command) {
  // std::system returns the wait status, and 0 means the shell ended with exit code zero.
  return std::system(command.c_str());
}

// The update host stand-in (tests/peers/update-server.py) on a free port of 127.0.0.1.
class UpdateServer {
 public:
  // Starts the server script under python3 through fork and exec, with pipes on its stdin and
  // stdout. The first line it prints is read as the port.
  UpdateServer(const fs::path& folder, const fs::path& cert, const fs::path& key) {
    int in[2], out[2];
    // If a pipe fails, pid stays -1 and the port 0, and SetUp's port check fails.
    if (::pipe(in) != 0 || ::pipe(out) != 0) return;
    pid_ = ::fork();
    // In the child, stdin and stdout become the pipe ends; 127 is the exit code when exec fails.
    if (pid_ == 0) {
      ::dup2(in[0], 0);
      ::dup2(out[1], 1);
      ::close(in[1]);
      ::close(out[0]);
      const std::string script =
          (fs::path(KINDRELL_WEB_DIR).parent_path() / "tests/peers/update-server.py").string();
      ::execlp("python3", "python3", script.c_str(), folder.c_str(), cert.c_str(), key.c_str(),
               nullptr);
      ::_exit(127);
    }
    ::close(in[0]);
    ::close(out[1]);
    // The write end stays open while the object lives. The destructor closes it before waiting on
    // the child.
    stdin_ = in[1];
    char buffer[32] = {};
    // Reads one byte at a time up to a newline or 31 bytes, so nothing after the port line is
    // taken. atoi gives 0 if no number arrived.
    ssize_t n = 0, got = 0;
    while (got < 31 && (n = ::read(out[0], buffer + got, 1)) == 1 && buffer[got] != '\n') ++got;
    ::close(out[0]);
    port_ = std::atoi(buffer);
  }
  ~UpdateServer() {
    if (stdin_ >= 0) ::close(stdin_);
    if (pid_ > 0) ::waitpid(pid_, nullptr, 0);
  }
  std::string url(std::string_view path) const {
    return "https://127.0.0.1:" + std::to_string(port_) + "/" + std::string(path);
  }
  int port() const { return port_; }

 private:
  pid_t pid_ = -1;
  int stdin_ = -1;
  int port_ = 0;
};

class UpdatesEndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    www = dir.path() / "www";
    fs::create_directories(www);
    ASSERT_EQ(sh("cd '" + dir.path().string() +
                 "' && openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes"
                 " -keyout srv.key -out srv.crt -days 1 -subj /CN=localhost"
                 " -addext subjectAltName=DNS:localhost,IP:127.0.0.1 2>/dev/null"),
              0);
    // Keys and signatures from minisign itself, so the format is the tool's, not ours.
    for (const char* name : {"release", "other"}) {
      ASSERT_EQ(sh("cd '" + dir.path().string() + "' && minisign -G -W -f -p " + name + ".pub -s " +
                   name + ".key >/dev/null"),
                0);
    }
    payload =
        "\x7f"
        "ELF";
    // Appends digits until the payload passes 300,000 bytes.
    for (int i = 0; payload.size() < 300'000; ++i) payload += std::to_string(i * 7919);
    write(www / "kindrell", payload);
    server = std::make_unique<UpdateServer>(www, dir.path() / "srv.crt", dir.path() / "srv.key");
    ASSERT_GT(server->port(), 0);
    config.endpoint = server->url("latest.json");
    // The .pub file is base64-encoded once more, the same form Signer::public_key makes.
    config.public_key = b64(read(dir.path() / "release.pub"));
    // The self-signed certificate acts as its own authority, so trusting it lets the client check
    // the server. CheckRefusals shows the failure without it.
    config.ca_file = (dir.path() / "srv.crt").string();
    config.current_version = "0.56.0";
    config.target = dir.path() / "prefix" / "bin" / "kindrell";
    fs::create_directories(config.target.parent_path());
    write(config.target, "old program");
  }

  // The base64 signature of www/`file` made with minisign, naming `version`.
  std::string sign(const std::string& file, const std::string& version,
                   const std::string& key = "release") {
    const auto d = dir.path().string();
    // printf builds the trusted comment with tab-separated fields, in the same form Signer uses.
    // -x writes the signature to "sig", which is read back and base64-encoded.
    EXPECT_EQ(sh("cd '" + d + "' && minisign -S -W -s " + key + ".key -m www/" + file +
                 " -x sig -t \"$(printf 'timestamp:1\\tfile:" + file + "\\tversion:" + version +
                 "')\" >/dev/null"),
              0);
    return b64(read(dir.path() / "sig"));
  }

  void publish(const std::string& version, const std::string& url, const std::string& signature,
               const std::string& platform = "linux-x86_64") {
    // The manifest holds the version, markdown notes and a single platform entry with url and
    // signature.
    write(www / "latest.json",
          json({{"version", version},
                {"notes", "## " + version + "\n- Fixed **crash**"},
                {"platforms", {{platform, {{"url", url}, {"signature", signature}}}}}})
              .dump());
  }

  // Turns the result into "error: ..." or the offer's JSON dump; "null" means nothing is offered.
  std::string check() {
    const auto r = check_update(pending, config);
    if (const auto* e = std::get_if<std::string>(&r)) return "error: " + *e;
    return std::get<json>(r).dump();
  }

  std::string download() { return download_update(pending, config, nullptr).value_or("ok"); }

  TempDir dir;
  fs::path www;
  std::string payload;
  std::unique_ptr<UpdateServer> server;
  UpdaterConfig config;
  // check_update writes the offered update here, download_update adds its bytes, and
  // install_update takes both.
  Guarded<PendingUpdate> pending;
};

TEST_F(UpdatesEndToEnd, OffersDownloadsAndInstallsANewerSignedVersion) {
  publish("0.57.0", server->url("kindrell"), sign("kindrell", "0.57.0"));
  // The offer reports the new and current versions and the notes, with installable true for this
  // writable folder.
  EXPECT_EQ(check(), json({{"version", "0.57.0"},
                           {"current", "0.56.0"},
                           {"notes", "## 0.57.0\n- Fixed **crash**"},
                           {"installable", true}})
                         .dump());
  std::vector<json> events;
  // Progress arrives through the callback, and the last event reports done equal to the total.
  ASSERT_EQ(download_update(pending, config, [&](json e) { events.push_back(e); }), std::nullopt);
  EXPECT_EQ(pending.get().bytes, payload);
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.back(), json({{"done", payload.size()}, {"total", payload.size()}}));
  EXPECT_LE(events.size(), 101u);

  int saves = 0, restarts = 0;
  // Each of the save and restart callbacks runs once. A nullopt from the restart callback means
  // success.
  EXPECT_EQ(install_update(
                pending, config, [&] { ++saves; },
                [&] {
                  ++restarts;
                  return std::optional<std::string>();
                }),
            std::nullopt);
  EXPECT_EQ(saves, 1);
  EXPECT_EQ(restarts, 1);
  EXPECT_EQ(read(config.target), payload);
  struct stat info {};
  ::stat(config.target.c_str(), &info);
  EXPECT_EQ(info.st_mode & 0777, 0755u);
  // After installing, the folder holds only the program and the pending offer is cleared.
  EXPECT_EQ(std::distance(fs::directory_iterator(config.target.parent_path()), {}), 1);
  EXPECT_FALSE(pending.get().update);
}

TEST_F(UpdatesEndToEnd, SameOrOlderOffersNothingAndEmptiesTheState) {
  publish("0.57.0", server->url("kindrell"), sign("kindrell", "0.57.0"));
  ASSERT_NE(check(), "null");
  ASSERT_EQ(download(), "ok");
  for (const char* version : {"0.56.0", "0.55.1"}) {
    publish(version, server->url("kindrell"), sign("kindrell", version));
    // A check that finds nothing newer clears both the offer and the downloaded bytes, so download
    // and install have nothing left.
    EXPECT_EQ(check(), "null");
    EXPECT_FALSE(pending.get().update);
    EXPECT_FALSE(pending.get().bytes);
  }
  EXPECT_EQ(download(), "no update to download");
  const auto no_restart = [] { return std::optional<std::string>("restarted"); };
  EXPECT_EQ(install_update(
                pending, config, [] {}, no_restart),
            "no update to install");
  publish("0.57.0", server->url("kindrell"), sign("kindrell", "0.57.0"));
  ASSERT_NE(check(), "null");
  // An offer without downloaded bytes is refused, yet the offer is still removed.
  EXPECT_EQ(install_update(
                pending, config, [] {}, no_restart),
            "the update hasn't been downloaded");
  EXPECT_FALSE(pending.get().update);  // taken out even so
}

TEST_F(UpdatesEndToEnd, ACheckFindingTheSameReleaseKeepsItsDownload) {
  publish("0.57.0", server->url("kindrell"), sign("kindrell", "0.57.0"));
  ASSERT_NE(check(), "null");
  ASSERT_EQ(download(), "ok");
  // A repeated check for the same version, address and signature keeps the downloaded bytes.
  ASSERT_NE(check(), "null");  // an automatic check between download and install
  EXPECT_EQ(pending.get().bytes, payload);

  // Another download address (or signature) is another release: its bytes must be fetched anew.
  publish("0.57.0", server->url("redirect/kindrell"), sign("kindrell", "0.57.0"));
  ASSERT_NE(check(), "null");
  EXPECT_FALSE(pending.get().bytes);
  ASSERT_EQ(download(), "ok");
  ASSERT_NE(check(), "null");
  EXPECT_EQ(install_update(
                pending, config, [] {}, [] { return std::optional<std::string>(); }),
            std::nullopt);
  EXPECT_EQ(read(config.target), payload);
}

TEST_F(UpdatesEndToEnd, RefusalsLeaveNothingWritten) {
  const auto good = sign("kindrell", "0.57.0");
  // One byte at offset 1000 is changed to break the signature. "big" is twice the payload, over
  // the cap set below.
  write(www / "flipped", std::string(payload).replace(1000, 1, "!"));
  write(www / "big", payload + payload);
  struct Case {
    std::string name, url, signature, check, download;
  };
  const Case cases[] = {
      {"flipped byte", server->url("flipped"), good, "",
       "the update's signature doesn't match the file"},
      {"other key", server->url("kindrell"), sign("kindrell", "0.57.0", "other"), "",
       "the update was signed with another key"},
      {"signed version differs", server->url("kindrell"), sign("kindrell", "0.56.9"), "",
       "the update was signed for version 0.56.9, not 0.57.0"},
      {"missing", server->url("status/404"), good, "", "Download request failed with status: 404"},
      {"http address", "http://127.0.0.1:" + std::to_string(server->port()) + "/kindrell", good,
       "error: the update's download address isn't an https address", ""},
      {"redirect to http", server->url("redirect-http/kindrell"), good, "", "http"},
      {"over the cap", server->url("big"), good, "", "the update server sent more than"},
      {"over the cap, no length", server->url("unsized/big"), good, "",
       "the update server sent more than"},
  };
  // The cap sits just above the payload, so the normal file fits and "big" does not.
  config.download_cap = payload.size() + 10;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears the pending state before each case so an earlier download cannot carry over.
    pending.set({});
    publish("0.57.0", c.url, c.signature);
    const auto checked = check();
    // Cases with an expected check error stop there. The others must pass the check and then fail
    // the download with the listed text.
    if (!c.check.empty()) {
      EXPECT_EQ(checked, c.check);
      continue;
    }
    ASSERT_NE(checked.find("0.57.0"), std::string::npos) << checked;
    // Matched as a substring, since only part of messages such as the cap or redirect ones is
    // fixed.
    EXPECT_NE(download().find(c.download), std::string::npos) << download();
    EXPECT_TRUE(pending.get().update);
    // A refused download keeps the offer but stores no bytes and leaves the installed program as
    // it was.
    EXPECT_FALSE(pending.get().bytes);
    EXPECT_EQ(read(config.target), "old program");
  }
  // A redirect that stays on https is followed.
  publish("0.57.0", server->url("redirect/kindrell"), good);
  ASSERT_NE(check(), "null");
  EXPECT_EQ(download(), "ok");
}

TEST_F(UpdatesEndToEnd, CheckRefusals) {
  publish("0.57.0", server->url("kindrell"), sign("kindrell", "0.57.0"), "windows-x86_64");
  // Fills the pending state with an old update and the bytes "kept" to show that failed checks
  // leave it alone.
  pending.set({Update{"0.50.0", "", "", "", ""}, "kept"});
  EXPECT_EQ(check(), "error: the update has no download for linux-x86_64");
  EXPECT_EQ(pending.get().bytes, "kept");  // a failed check changes nothing

  publish("0.57.0", server->url("kindrell"), sign("kindrell", "0.57.0"));
  auto untrusted = config;
  untrusted.ca_file = "";  // the system's certificates do not know the test's
  const auto r = check_update(pending, untrusted);
  ASSERT_TRUE(std::holds_alternative<std::string>(r));
  EXPECT_NE(std::get<std::string>(r).find("certificate"), std::string::npos)
      << std::get<std::string>(r);

  auto small = config;
  // 100 bytes is smaller than the manifest, so reading stops with the cap message.
  small.manifest_cap = 100;
  EXPECT_EQ(std::get<std::string>(check_update(pending, small)),
            "the update server sent more than 100 bytes");
  auto plain = config;
  // An http endpoint, an empty key and a 404 each fail with their own message.
  plain.endpoint = "http://127.0.0.1:" + std::to_string(server->port()) + "/latest.json";
  EXPECT_EQ(std::get<std::string>(check_update(pending, plain)), "only https addresses are used");
  auto keyless = config;
  keyless.public_key = "";
  EXPECT_EQ(std::get<std::string>(check_update(pending, keyless)),
            "this build has no key to check updates");
  auto missing = config;
  missing.endpoint = server->url("status/404");
  EXPECT_EQ(std::get<std::string>(check_update(pending, missing)),
            "Update check failed with status: 404");
  // After every failure above, the pending state still holds "kept".
  EXPECT_EQ(pending.get().bytes, "kept");
}

}  // namespace
}  // namespace kindrell
