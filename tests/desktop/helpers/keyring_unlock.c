// Opens the keyring's default collection again with its password (argv[1]), as a login does:
// gnome-keyring's own unlock call, with the password passed in a plain Secret Service session.
// Exit code 0 when the collection is open.
#include <gio/gio.h>
#include <stdio.h>
#include <string.h>

// Makes three blocking calls in a row on one session bus connection, all through call(), which
// prints the error and returns NULL so that main can stop with 1. ReadAlias turns "default" into
// the collection's object path, OpenSession gives the session path that the secret has to name,
// and the last call sends both with the password.
static GVariant* call(GDBusConnection* bus, const char* interface, const char* method, GVariant* args,
                      const char* reply_type) {
    GError* error = NULL;
    // A reply of another type than reply_type is an error too, so main can unpack replies
    // unchecked. The wait ends after 10000 ms, ten seconds.
    GVariant* reply = g_dbus_connection_call_sync(bus, "org.freedesktop.secrets", "/org/freedesktop/secrets", interface,
                                                  method, args, G_VARIANT_TYPE(reply_type), G_DBUS_CALL_FLAGS_NONE,
                                                  10000, NULL, &error);
    if (!reply) {
        fprintf(stderr, "%s: %s\n", method, error->message);
        g_error_free(error);
    }
    return reply;
}

int main(int argc, char** argv) {
    if (argc != 2) {
        fprintf(stderr, "usage: %s PASSWORD\n", argv[0]);
        return 2;
    }
    GError* error = NULL;
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, NULL, &error);
    if (!bus) {
        fprintf(stderr, "session bus: %s\n", error->message);
        return 1;
    }
    GVariant* alias = call(bus, "org.freedesktop.Secret.Service", "ReadAlias", g_variant_new("(s)", "default"), "(o)");
    if (!alias) return 1;
    const char* collection = NULL;
    // The & borrows the string from alias, which therefore must stay alive while collection is
    // used.
    g_variant_get(alias, "(&o)", &collection);
    GVariant* opened = call(bus, "org.freedesktop.Secret.Service", "OpenSession",
                            g_variant_new("(sv)", "plain", g_variant_new_string("")), "(vo)");
    if (!opened) return 1;
    GVariant* output = NULL;
    const char* session = NULL;
    g_variant_get(opened, "(v&o)", &output, &session);
    // Sent as bytes counted by strlen, without the closing zero.
    GVariant* password = g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, argv[1], strlen(argv[1]), 1);
    // A plain session encrypts nothing, so its parameters are an empty byte array.
    GVariant* parameters = g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, "", 0, 1);
    GVariant* secret = g_variant_new("(o@ay@ays)", session, parameters, password, "text/plain");
    GVariant* done = call(bus, "org.gnome.keyring.InternalUnsupportedGuiltRiddenInterface", "UnlockWithMasterPassword",
                          g_variant_new("(o@(oayays))", collection, secret), "()");
    return done ? 0 : 1;
}
