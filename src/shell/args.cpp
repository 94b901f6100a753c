/*
 * Validates a command's JSON arguments against an ordered list of named, typed specs, then reads
 * them with typed getters. check_args stops at the first failing spec. It builds the client-facing
 * text from a prefix, a kind (invalid type, invalid value or missing key) and describe's wording
 * of the value. Args assumes that check has already passed: its getters find members through
 * member and convert them without checking again, so calling them on unchecked input can throw
 * from the JSON library's conversions.
 */
#include "shell/args.h"

#include "shell/base64.h"

namespace kindrell::shell {
namespace {

// Returned by reference for absent members and non-object arguments, so a lookup never needs a
// temporary; it lives for the whole program.
const nlohmann::json kNull;

// How the JSON reader describes a value it did not expect.
std::string describe(const nlohmann::json& v) {
  switch (v.type()) {
    case nlohmann::json::value_t::null:
      return "null";
    case nlohmann::json::value_t::boolean:
      return "boolean `" + v.dump() + "`";
    case nlohmann::json::value_t::string:
      return "string " + v.dump();
    case nlohmann::json::value_t::number_integer:
    case nlohmann::json::value_t::number_unsigned:
      return "integer `" + v.dump() + "`";
    case nlohmann::json::value_t::number_float:
      return "floating point `" + v.dump() + "`";
    case nlohmann::json::value_t::array:
      return "sequence";
    case nlohmann::json::value_t::object:
      return "map";
    default:
      return "value";
  }
}

std::string invalid_type(const nlohmann::json& v, std::string_view expected) {
  return "invalid type: " + describe(v) + ", expected " + std::string(expected);
}

// An unsigned integer no larger than `max`, or the reason it is not.
std::optional<std::string> unsigned_up_to(const nlohmann::json& v, std::uint64_t max,
                                          std::string_view expected) {
  // Parsed non-negative integers arrive as unsigned, so a parsed signed integer is negative: it is
  // out of range, not of the wrong type. For U16, 70000 and -1 both give "invalid value: integer
  // `…`, expected an integer from 0 to 65535", while 1.5 gives "invalid type: floating point
  // `1.5`, …".
  if (v.is_number_unsigned()) {
    if (v.get<std::uint64_t>() <= max) return std::nullopt;
    return "invalid value: " + describe(v) + ", expected " + std::string(expected);
  }
  if (v.is_number_integer()) {
    return "invalid value: " + describe(v) + ", expected " + std::string(expected);
  }
  return invalid_type(v, expected);
}

std::optional<std::string> reason(const nlohmann::json& v, ArgType type) {
  switch (type) {
    case ArgType::Text:
      return v.is_string() ? std::nullopt : std::optional(invalid_type(v, "a string"));
    case ArgType::TextOrNull:
      return v.is_string() || v.is_null() ? std::nullopt
                                          : std::optional(invalid_type(v, "a string or null"));
    case ArgType::Number:
      return v.is_number() ? std::nullopt : std::optional(invalid_type(v, "a number"));
    case ArgType::U16:
      return unsigned_up_to(v, 0xFFFF, "an integer from 0 to 65535");
    case ArgType::U32:
      return unsigned_up_to(v, 0xFFFFFFFF, "an integer from 0 to 4294967295");
    case ArgType::Bool:
      return v.is_boolean() ? std::nullopt : std::optional(invalid_type(v, "a boolean"));
    case ArgType::Object:
      return v.is_object() ? std::nullopt : std::optional(invalid_type(v, "a map"));
    case ArgType::Any:
      return std::nullopt;
    case ArgType::Base64:
      if (!v.is_string()) return invalid_type(v, "base64 text");
      // The whole text is decoded once just to test it; Args::bytes decodes it again when the
      // argument is read.
      if (!base64_decode(v.get_ref<const std::string&>())) {
        return std::string("invalid value: not base64 text");
      }
      return std::nullopt;
    case ArgType::TextList: {
      if (!v.is_array()) return invalid_type(v, "a sequence");
      for (size_t i = 0; i < v.size(); ++i) {
        // Example: ["a", 3] gives "invalid type: integer `3`, expected a string at index 1".
        if (const auto r = reason(v[i], ArgType::Text))
          return *r + " at index " + std::to_string(i);
      }
      return std::nullopt;
    }
  }
  return std::nullopt;
}

const nlohmann::json& member(const nlohmann::json& args, std::string_view name) {
  if (!args.is_object()) return kNull;
  const auto it = args.find(name);
  return it == args.end() ? kNull : *it;
}

}  // namespace

std::optional<std::string> check_args(std::string_view command, std::span<const ArgSpec> specs,
                                      const nlohmann::json& args) {
  for (const auto& spec : specs) {
    const auto prefix = "invalid args `" + std::string(spec.name) + "` for command `" +
                        std::string(command) + "`: ";
    // Checked per spec so the text can name an argument: args of [] for a command taking `path`
    // gives "invalid args `path` for command `…`: invalid type: sequence, expected a map".
    if (!args.is_object()) return prefix + invalid_type(args, "a map");
    const auto it = args.find(spec.name);
    if (it == args.end()) {
      // Only these two types may be left out; Args then reads them through kNull, as null or an
      // empty optional.
      if (spec.type == ArgType::TextOrNull || spec.type == ArgType::Any) continue;
      return prefix + "command " + std::string(command) + " missing required key " +
             std::string(spec.name);
    }
    if (const auto r = reason(*it, spec.type)) return prefix + *r;
  }
  return std::nullopt;
}

std::string Args::text(std::string_view name) const {
  return member(args_, name).get<std::string>();
}

std::optional<std::string> Args::text_or_null(std::string_view name) const {
  const auto& v = member(args_, name);
  if (v.is_string()) return v.get<std::string>();
  return std::nullopt;
}

double Args::number(std::string_view name) const {
  return member(args_, name).get<double>();
}

std::uint16_t Args::u16(std::string_view name) const {
  // The narrowing cast loses no bits once check_args has held the value to 0..65535.
  return static_cast<std::uint16_t>(member(args_, name).get<std::uint64_t>());
}

std::uint32_t Args::u32(std::string_view name) const {
  return static_cast<std::uint32_t>(member(args_, name).get<std::uint64_t>());
}

bool Args::boolean(std::string_view name) const {
  return member(args_, name).get<bool>();
}

std::vector<std::string> Args::texts(std::string_view name) const {
  return member(args_, name).get<std::vector<std::string>>();
}

std::vector<std::uint8_t> Args::bytes(std::string_view name) const {
  const auto& v = member(args_, name);
  if (!v.is_string()) return {};
  // Gives no bytes for a non-string or undecodable value instead of throwing, unlike the other
  // getters.
  return base64_decode(v.get_ref<const std::string&>()).value_or(std::vector<std::uint8_t>{});
}

const nlohmann::json& Args::value(std::string_view name) const {
  return member(args_, name);
}

}  // namespace kindrell::shell
