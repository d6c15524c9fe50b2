#pragma once
// The desktop's keyring through libsecret (the Secret Service: GNOME Keyring, KWallet).
#include <memory>

#include "shell/services.h"

namespace hushlet::shell::gtk {

std::unique_ptr<SecretStore> make_secret_store();

}  // namespace hushlet::shell::gtk
