#include "shell/gtk/secret/secret_store.h"

#include <libsecret/secret.h>

namespace hushlet::shell::gtk {
namespace {

// Our own schema: one private key per request, found by the server it was made on and its id.
const SecretSchema* request_key_schema() {
  static const SecretSchema schema = {
      "app.hushlet.Hushlet.RequestKey",
      SECRET_SCHEMA_NONE,
      {{"server", SECRET_SCHEMA_ATTRIBUTE_STRING}, {"id", SECRET_SCHEMA_ATTRIBUTE_STRING}, {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING}},
      0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
  return &schema;
}

std::string take_message(GError* error) {
  std::string text = error ? error->message : "unknown error";
  if (error) g_error_free(error);
  return text;
}

Result<void> default_collection_unlocked() {
  GError* error = nullptr;
  SecretService* service = secret_service_get_sync(SECRET_SERVICE_NONE, nullptr, &error);
  if (!service) return fail("No keyring: " + take_message(error));
  SecretCollection* collection =
      secret_collection_for_alias_sync(service, SECRET_COLLECTION_DEFAULT, SECRET_COLLECTION_NONE, nullptr, &error);
  g_object_unref(service);
  if (!collection) return fail(error ? take_message(error) : std::string("The keyring has no default collection"));
  const bool locked = secret_collection_get_locked(collection);
  g_object_unref(collection);
  if (locked) return fail("The keyring is locked");
  return {};
}

class LibSecretStore final : public SecretStore {
 public:
  bool available() override {
    GError* error = nullptr;
    // Connecting starts the keyring where the bus can activate one; none answers → memory only.
    SecretService* service = secret_service_get_sync(SECRET_SERVICE_NONE, nullptr, &error);
    if (!service) {
      g_clear_error(&error);
      return false;
    }
    g_object_unref(service);
    return true;
  }

  Result<void> store(const std::string& server, const std::string& id, const std::string& secret) override {
    // A locked or missing default keyring would ask the user through a prompt that may never be
    // answered (no prompter, nobody at the screen): such a keyring is treated as none.
    if (auto usable = default_collection_unlocked(); !usable) return usable;
    GError* error = nullptr;
    const std::string label = "Hushlet secret request " + id;
    const gboolean ok = secret_password_store_sync(request_key_schema(), SECRET_COLLECTION_DEFAULT, label.c_str(),
                                                   secret.c_str(), nullptr, &error, "server", server.c_str(), "id",
                                                   id.c_str(), nullptr);
    if (!ok) return fail("The keyring did not keep the key: " + take_message(error));
    return {};
  }

  Result<std::optional<std::string>> lookup(const std::string& server, const std::string& id) override {
    GError* error = nullptr;
    gchar* found = secret_password_lookup_sync(request_key_schema(), nullptr, &error, "server", server.c_str(), "id",
                                               id.c_str(), nullptr);
    if (error) return fail(take_message(error));
    if (!found) return std::optional<std::string>();
    std::string secret(found);
    secret_password_free(found);
    return std::optional<std::string>(std::move(secret));
  }

  Result<void> remove(const std::string& server, const std::string& id) override {
    GError* error = nullptr;
    secret_password_clear_sync(request_key_schema(), nullptr, &error, "server", server.c_str(), "id", id.c_str(),
                               nullptr);
    if (error) return fail(take_message(error));
    return {};
  }
};

}  // namespace

std::unique_ptr<SecretStore> make_secret_store() { return std::make_unique<LibSecretStore>(); }

}  // namespace hushlet::shell::gtk
