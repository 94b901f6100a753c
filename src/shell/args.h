// Reading a command's named arguments from its JSON arguments object, with the error texts the
// client sees: "invalid args `{argument}` for command `{command}`: {reason}".
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace kindrell::shell {

enum class ArgType {
  Text,        // JSON string
  TextOrNull,  // JSON string or null; may be left out
  Number,      // any JSON number
  U16,         // integer 0..65535
  U32,         // integer 0..4294967295
  Bool,
  TextList,  // array of strings
  Base64,    // bytes as padded base64 text
  Object,    // JSON object
  Any,       // any JSON value; may be left out (reads as null)
};

struct ArgSpec {
  std::string_view name;
  ArgType type;
};

// Checks the arguments in the order given; the first that is missing or of the wrong type gives
// the error text. Members the command does not take are ignored.
std::optional<std::string> check_args(std::string_view command, std::span<const ArgSpec> specs,
                                      const nlohmann::json& args);

// Typed reading of arguments that check_args accepted.
class Args {
 public:
  explicit Args(const nlohmann::json& args) : args_(args) {}
  std::string text(std::string_view name) const;
  std::optional<std::string> text_or_null(std::string_view name) const;
  double number(std::string_view name) const;
  std::uint16_t u16(std::string_view name) const;
  std::uint32_t u32(std::string_view name) const;
  bool boolean(std::string_view name) const;
  std::vector<std::string> texts(std::string_view name) const;
  std::vector<std::uint8_t> bytes(std::string_view name) const;  // of a Base64 argument
  const nlohmann::json& value(std::string_view name) const;      // null when absent
  const nlohmann::json& all() const { return args_; }

 private:
  const nlohmann::json& args_;
};

}  // namespace kindrell::shell
