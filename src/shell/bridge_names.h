// The names shared with the client (web/app/bridge-names.js), read once from the build's copy.
#pragma once

#include <string>

namespace kindrell::shell {

struct BridgeNames {
  std::string global;
  std::string starts_at_login;
  std::string enable_start_at_login;
  std::string disable_start_at_login;
  std::string emit;
  std::string emit_to;
  std::string listen;
  std::string unlisten;
};

const BridgeNames& bridge_names();

// The shared table as JSON text, handed to the injected bridge script.
const char* bridge_names_json();

}  // namespace kindrell::shell
