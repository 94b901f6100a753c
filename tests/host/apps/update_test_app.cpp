// The program as the update tests run it: the same host, with the updater pointed at the test's
// own HTTPS server, key and certificate. Only tests build it; the program itself never reads
// these variables.
#include <cstdlib>

#include "config.h"
#include "lib.h"
#include "updates_host.h"

int main(int argc, char** argv) {
  auto config = kindrell::release_updater_config(kindrell::generate_context());
  const auto take = [](const char* name, std::string& into) {
    if (const char* value = std::getenv(name)) into = value;
  };
  take("KINDRELL_TEST_UPDATE_ENDPOINT", config.endpoint);
  take("KINDRELL_TEST_UPDATE_KEY", config.public_key);
  take("KINDRELL_TEST_UPDATE_CA", config.ca_file);
  kindrell::use_updater_config_for_tests(std::move(config));
  kindrell::run(argc, argv);
}
