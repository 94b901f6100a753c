/*
 * Serves bundled files: looks up the path in a table sorted by path and Brotli-decompresses the
 * entry into a buffer of its recorded size. The content type is chosen from the path's ending.
 */
#include "stored_files.h"

#include <brotli/decode.h>

#include <algorithm>

namespace kindrell {

std::optional<std::string> stored_file(std::string_view path) {
  const auto table = stored_file_table();
  const auto it =
      std::lower_bound(table.begin(), table.end(), path,
                       [](const StoredFile& f, std::string_view p) { return f.path < p; });
  // lower_bound yields the first entry not below the path, so an exact match must still be
  // checked.
  if (it == table.end() || it->path != path) return std::nullopt;
  std::string out(it->size, '\0');
  size_t size = out.size();
  // A failed decode, or one yielding other than the recorded size, gives no file rather than a
  // short one.
  if (BrotliDecoderDecompress(it->compressed.size(), it->compressed.data(), &size,
                              reinterpret_cast<uint8_t*>(out.data())) !=
          BROTLI_DECODER_RESULT_SUCCESS ||
      size != it->size) {
    return std::nullopt;
  }
  return out;
}

std::string_view content_type_for(std::string_view path) {
  const auto ends = [&](std::string_view ext) { return path.ends_with(ext); };
  if (ends(".html")) return "text/html; charset=utf-8";
  if (ends(".css")) return "text/css; charset=utf-8";
  if (ends(".js")) return "text/javascript; charset=utf-8";
  if (ends(".webmanifest")) return "application/manifest+json";
  if (ends(".json")) return "application/json";
  if (ends(".png")) return "image/png";
  if (ends(".svg")) return "image/svg+xml";
  if (ends(".ico")) return "image/x-icon";
  if (ends(".woff2")) return "font/woff2";
  const auto slash = path.rfind('/');
  const auto last = path.substr(slash == std::string_view::npos ? 0 : slash + 1);
  // Dotless names under /app/, such as /app/main, are served as JavaScript; elsewhere, such as
  // /favicon, they get octet-stream.
  if (path.starts_with("/app/") && last.find('.') == std::string_view::npos) {
    return "text/javascript; charset=utf-8";
  }
  return "application/octet-stream";
}

}  // namespace kindrell
