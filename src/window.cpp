#include "window.h"

namespace kindrell {

// Placeholder until the buddy-list size file is read and written.
Layout read_layout(const std::filesystem::path&) {
  return Layout{};
}
void save_layout(const std::filesystem::path&, const Layout&) {}

}  // namespace kindrell
