#include "shell/window_state.h"

#include <cmath>
#include <nlohmann/json.hpp>
#include <string>

#include "json_file.h"

namespace kindrell::shell {
namespace {

// Read with the care the other settings files get: a regular file only, without blocking, of a
// settings file's size and nesting. A bad file counts as none and is replaced at the next save.
nlohmann::json read_all(const std::filesystem::path& file) {
  const auto text = read_text_file(file);
  if (!text) return nullptr;
  auto j = parse_strict_json(*text);
  return j && j->is_object() ? std::move(*j) : nlohmann::json(nullptr);
}

std::optional<int> coordinate(const nlohmann::json& j, const char* key) {
  const auto it = j.find(key);
  if (it == j.end() || !it->is_number()) return std::nullopt;
  const double v = it->get<double>();
  if (!std::isfinite(v) || std::abs(v) > 1e6) return std::nullopt;
  return static_cast<int>(std::lround(v));
}

}  // namespace

std::optional<std::pair<int, int>> read_window_position(const std::filesystem::path& file,
                                                        std::string_view label) {
  const auto all = read_all(file);
  if (!all.is_object()) return std::nullopt;
  const auto it = all.find(std::string(label));
  if (it == all.end() || !it->is_object()) return std::nullopt;
  const auto x = coordinate(*it, "x"), y = coordinate(*it, "y");
  if (!x || !y) return std::nullopt;
  return std::pair{*x, *y};
}

bool write_window_position(const std::filesystem::path& file, std::string_view label, int x,
                           int y) {
  auto all = read_all(file);
  if (!all.is_object()) all = nlohmann::json::object();
  all[std::string(label)] = {{"x", x}, {"y", y}};
  return write_file_atomically(file.parent_path(), file.filename().string(), all.dump());
}

}  // namespace kindrell::shell
