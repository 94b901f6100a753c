/*
 * Reads the build's shared names table once into a function-local static, and hands out its raw
 * JSON text unparsed for the injected script.
 */
#include "shell/bridge_names.h"

#include <nlohmann/json.hpp>

#include "bridge_generated.h"

namespace kindrell::shell {

const BridgeNames& bridge_names() {
  static const BridgeNames names = [] {
    const auto j = nlohmann::json::parse(kBridgeNamesJson);
    // at() throws on a missing key, so a table lacking any name fails the first call.
    return BridgeNames{j.at("global"),
                       j.at("startsAtLogin"),
                       j.at("enableStartAtLogin"),
                       j.at("disableStartAtLogin"),
                       j.at("emit"),
                       j.at("emitTo"),
                       j.at("listen"),
                       j.at("unlisten")};
  }();
  return names;
}

const char* bridge_names_json() {
  return kBridgeNamesJson;
}

}  // namespace kindrell::shell
