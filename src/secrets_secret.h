// The Secret Service (org.freedesktop.secrets) through libsecret.
#pragma once

#include <memory>

#include "secrets.h"

namespace kindrell {

// The service, or null when this session has no bus to ask.
std::shared_ptr<SecretService> make_secret_service();

}  // namespace kindrell
