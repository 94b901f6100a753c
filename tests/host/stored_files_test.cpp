/*
 * Checks the file table built into the program against the web folder on disk. Every regular,
 * non-hidden file must be found under its served path with the same bytes, and the table must hold
 * exactly that many entries. Lookups must match paths exactly, and the content type follows the
 * served name.
 */
#include "stored_files.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>

namespace fs = std::filesystem;

namespace {

// Reads in binary so the comparison covers every byte, with no line-ending translation.
std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Every file under web/ is stored, byte for byte, under its served path.
TEST(StoredFiles, EqualToClientFolder) {
  const fs::path root = KINDRELL_WEB_DIR;
  size_t count = 0;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    if (!entry.is_regular_file() || entry.path().filename().string().starts_with(".")) continue;
    std::string served = "/" + fs::relative(entry.path(), root).generic_string();
    // Scripts under /app/ are served without their .js ending: "/app/connection.js" is looked up
    // as "/app/connection". That is also why "/app/dom.js" misses in LookupIsExact.
    if (served.starts_with("/app/") && served.ends_with(".js")) served.resize(served.size() - 3);
    const auto stored = kindrell::stored_file(served);
    ASSERT_TRUE(stored.has_value()) << served;
    EXPECT_EQ(*stored, read_file(entry.path())) << served;
    ++count;
  }
  // An equal count shows the table holds nothing beyond the folder's files.
  EXPECT_EQ(count, kindrell::stored_file_table().size());
}

TEST(StoredFiles, LookupIsExact) {
  EXPECT_FALSE(kindrell::stored_file("index.html"));
  EXPECT_FALSE(kindrell::stored_file("/INDEX.HTML"));
  EXPECT_FALSE(kindrell::stored_file("/app/dom.js"));
  EXPECT_FALSE(kindrell::stored_file("/"));
}

TEST(StoredFiles, ContentTypes) {
  struct Case {
    const char* path;
    const char* type;
  } cases[] = {
      {"/index.html", "text/html; charset=utf-8"},
      {"/app/app.css", "text/css; charset=utf-8"},
      {"/app/connection", "text/javascript; charset=utf-8"},
      {"/app/desktop-logic", "text/javascript; charset=utf-8"},
      {"/app/manifest.webmanifest", "application/manifest+json"},
      {"/app/icon-192.png", "image/png"},
      {"/app/symbols-a.woff2", "font/woff2"},
      {"/other", "application/octet-stream"},
  };
  // Scripts get the JavaScript type even without an ending, and a name with no known type falls
  // back to application/octet-stream.
  for (const auto& c : cases) EXPECT_EQ(kindrell::content_type_for(c.path), c.type) << c.path;
}

}  // namespace
