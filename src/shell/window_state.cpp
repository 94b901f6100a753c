#include "shell/window_state.h"

#include <fcntl.h>
#include <unistd.h>

#include <cmath>
#include <fstream>
#include <iterator>
#include <limits>
#include <nlohmann/json.hpp>
#include <string>

namespace kindrell::shell {
namespace {

nlohmann::json read_all(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return nullptr;
  const std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  auto j = nlohmann::json::parse(text, nullptr, false);
  return j.is_object() ? j : nlohmann::json(nullptr);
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
  const std::string text = all.dump();
  std::error_code ec;
  std::filesystem::create_directories(file.parent_path(), ec);
  const auto temp = file.string() + ".tmp";
  const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return false;
  bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  ok = ::fsync(fd) == 0 && ok;
  ok = ::close(fd) == 0 && ok;
  if (!ok || std::rename(temp.c_str(), file.c_str()) != 0) {
    ::unlink(temp.c_str());
    return false;
  }
  return true;
}

}  // namespace kindrell::shell
