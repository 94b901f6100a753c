#include "conversations.h"

namespace kindrell {

// Placeholder until the places file is read and written.
Places read_places(const std::filesystem::path&) {
  return {};
}
void save_places(const std::filesystem::path&, const Places&) {}

}  // namespace kindrell
