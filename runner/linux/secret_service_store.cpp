/*
 * Stores credentials in the desktop's Secret Service through libsecret, one item per target name.
 * available() decides once per process whether a working service is there, by checking for a
 * session bus and then probing the service on a separate thread under a deadline. read, write and
 * remove do not consult that answer themselves; they are blocking calls that look items up by the
 * same schema and the same cleaned target text, so a change to either would leave stored items
 * unfound.
 */
#include "runner/linux/secret_service_store.h"

#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <future>
#include <memory>
#include <thread>

#include <libsecret/secret.h>

namespace zorv::runner {

namespace {

constexpr gint kProbeCallTimeoutMs = 2000;
// Leaves room for both timed calls of the probe, at most 2 + 2 seconds, plus about one second for
// connecting.
constexpr auto kProbeDeadline = std::chrono::seconds(5);

const SecretSchema* schema() {
    static const SecretSchema value = [] {
        SecretSchema s{};
        s.name = "com.brenik.zorv.Credential";
        // Without the flag that ignores schema names, lookups match the name as well as the
        // target, so items of other schemas are not picked up. The zeroed remaining attributes end
        // the list.
        s.flags = SECRET_SCHEMA_NONE;
        s.attributes[0].name = "target";
        s.attributes[0].type = SECRET_SCHEMA_ATTRIBUTE_STRING;
        return s;
    }();
    return &value;
}

// Attribute values travel as D-Bus strings, which must be UTF-8; invalid bytes become U+FFFD,
// the same mapping the Windows backend's target conversion makes.
std::string attributeText(const std::string& target) {
    gchar* valid = g_utf8_make_valid(target.data(), static_cast<gssize>(target.size()));
    std::string out(valid);
    g_free(valid);
    return out;
}

bool sessionBusExists() {
    const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
    // A variable that is set but empty counts as unset, here and for the runtime folder below.
    if (address && *address) {
        return true;
    }
    // Without an address GLib would use $XDG_RUNTIME_DIR/bus, or else autolaunch a bus of its
    // own, which must not happen here.
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    if (!runtime || !*runtime) {
        return false;
    }
    struct stat st {};
    const std::string socket = std::string(runtime) + "/bus";
    // Only a real socket counts: with /run/user/1000 as the runtime folder, /run/user/1000/bus
    // must exist and be one.
    return ::stat(socket.c_str(), &st) == 0 && S_ISSOCK(st.st_mode);
}

bool probeService() {
    GError* error = nullptr;
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    if (!bus) {
        g_clear_error(&error);
        return false;
    }
    bool answered = false;
    // Asking the bus who owns the name does not start the service, so one that is installed but
    // not running counts as absent.
    GVariant* owned = g_dbus_connection_call_sync(
        bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
        "NameHasOwner", g_variant_new("(s)", "org.freedesktop.secrets"), G_VARIANT_TYPE("(b)"),
        G_DBUS_CALL_FLAGS_NONE, kProbeCallTimeoutMs, nullptr, &error);
    gboolean hasOwner = FALSE;
    if (owned) {
        g_variant_get(owned, "(b)", &hasOwner);
        g_variant_unref(owned);
    }
    // The same error variable serves the next call, and GLib requires it to be null again by then.
    g_clear_error(&error);
    if (hasOwner) {
        // An owner that holds the name but never answers is no vault.
        GVariant* collections = g_dbus_connection_call_sync(
            bus, "org.freedesktop.secrets", "/org/freedesktop/secrets",
            "org.freedesktop.DBus.Properties", "Get",
            g_variant_new("(ss)", "org.freedesktop.Secret.Service", "Collections"), nullptr,
            G_DBUS_CALL_FLAGS_NO_AUTO_START, kProbeCallTimeoutMs, nullptr, &error);
        answered = collections != nullptr;
        if (collections) {
            g_variant_unref(collections);
        }
        g_clear_error(&error);
    }
    g_object_unref(bus);
    return answered;
}

}  // namespace

bool SecretServiceStore::available() {
    // The static keeps the first answer for the life of the process; a service that starts or
    // stops later does not change it.
    static const bool result = [] {
        if (!sessionBusExists()) {
            return false;
        }
        // Connecting has no time-out of its own; a bus that accepts and then stalls would hang
        // the start. The probe thread is left behind in that case, and the file vault is used.
        auto done = std::make_shared<std::promise<bool>>();
        std::future<bool> answer = done->get_future();
        // The thread holds its own share of the promise, so a late answer after the deadline still
        // has somewhere to go once this function has returned.
        std::thread([done] { done->set_value(probeService()); }).detach();
        if (answer.wait_for(kProbeDeadline) != std::future_status::ready) {
            return false;
        }
        return answer.get();
    }();
    return result;
}

CredentialStore::Status SecretServiceStore::read(const std::string& target, std::string& secret) {
    GError* error = nullptr;
    const std::string attribute = attributeText(target);
    // The last null ends the variable list of attribute names and values.
    SecretValue* value = secret_password_lookup_binary_sync(schema(), nullptr, &error, "target",
                                                            attribute.c_str(), nullptr);
    if (error) {
        g_error_free(error);
        if (value) {
            secret_value_unref(value);
        }
        return Status::Failed;
    }
    // No value and no error means that nothing matched, which callers such as loadKey must be able
    // to tell from a failure.
    if (!value) {
        return Status::NotFound;
    }
    gsize length = 0;
    const gchar* bytes = secret_value_get(value, &length);
    // Copies by length, so a secret may contain zero bytes, and does so before the value that owns
    // the bytes is released.
    secret.assign(bytes ? bytes : "", bytes ? length : 0);
    secret_value_unref(value);
    return Status::Ok;
}

CredentialStore::Status SecretServiceStore::write(const std::string& target,
                                                  const std::string& secret) {
    GError* error = nullptr;
    const std::string attribute = attributeText(target);
    SecretValue* value =
        secret_value_new(secret.data(), static_cast<gssize>(secret.size()), "text/plain");
    // The target serves as both the visible label and the lookup attribute. Storing again under
    // the same attribute updates the existing item instead of adding a second.
    const gboolean stored = secret_password_store_binary_sync(
        schema(), SECRET_COLLECTION_DEFAULT, attribute.c_str(), value, nullptr, &error, "target",
        attribute.c_str(), nullptr);
    // Released before the error check, so both outcomes free it.
    secret_value_unref(value);
    if (error) {
        g_error_free(error);
        return Status::Failed;
    }
    return stored ? Status::Ok : Status::Failed;
}

CredentialStore::Status SecretServiceStore::remove(const std::string& target) {
    GError* error = nullptr;
    const std::string attribute = attributeText(target);
    const gboolean removed =
        secret_password_clear_sync(schema(), nullptr, &error, "target", attribute.c_str(), nullptr);
    if (error) {
        g_error_free(error);
        return Status::Failed;
    }
    // False without an error means that no item was removed, reported as NotFound rather than
    // Failed.
    return removed ? Status::Ok : Status::NotFound;
}

}  // namespace zorv::runner
