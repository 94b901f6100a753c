// The client's files, compressed into the program at build time and looked up by exact path.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace kindrell {

struct StoredFile {
  std::string_view path;                      // served path, starting with "/"
  std::span<const unsigned char> compressed;  // Brotli (RFC 7932)
  std::size_t size;                           // decompressed size
};

// The whole table, in path order.
std::span<const StoredFile> stored_file_table();

// The decompressed bytes of the file served at `path`, or nothing when no such file is stored.
std::optional<std::string> stored_file(std::string_view path);

// The content type the page server gives a stored path.
std::string_view content_type_for(std::string_view path);

}  // namespace kindrell
