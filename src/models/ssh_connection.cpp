/*
 * Converts SSHConnection to a JSON object and back. to_dict writes every field, and the nullable
 * ones become null through the json_fields helpers. from_dict starts from a default record and
 * overwrites each field through JsonFields, passing the record's own default as the fallback, so
 * absent keys keep it. Credentials are copied as the stored text, with no encryption step here.
 */
#include "models/ssh_connection.h"

#include <fmt/format.h>

#include "models/json_fields.h"

namespace tw {

std::string SSHConnection::display_name() const { return fmt::format("{}@{}:{}", username, hostname, port); }

ordered_json SSHConnection::to_dict() const {
    ordered_json d = ordered_json::object();
    d["id"] = id;
    d["name"] = name;
    d["hostname"] = hostname;
    d["port"] = port;
    d["username"] = username;
    // Written as the enumeration text that f.enumeration reads back in from_dict.
    d["auth_method"] = std::string(to_string(auth_method));
    d["private_key_path"] = text_or_null(private_key_path);
    d["key_passphrase"] = text_or_null(key_passphrase);
    d["password"] = text_or_null(password);
    d["keepalive_interval"] = keepalive_interval;
    d["auto_reconnect"] = auto_reconnect;
    d["verify_host_key"] = verify_host_key;
    d["connection_timeout"] = connection_timeout;
    d["max_sftp_channels"] = max_sftp_channels;
    d["bandwidth_limit"] = bandwidth_limit;
    d["last_connected"] = date_time_or_null(last_connected);
    d["created_at"] = format_local_iso(created_at);
    return d;
}

SSHConnection SSHConnection::from_dict(const ordered_json& d, std::string_view context) {
    const JsonFields f(d, std::string(context));
    SSHConnection c;
    // An absent, null or empty id keeps the new_uuid value made at construction, so each such
    // record gets its own id. A non-string id throws.
    if (auto id = f.optional_text("id"); id && !id->empty()) {
        c.id = std::move(*id);
    }
    c.name = f.text("name", c.name);
    c.hostname = f.text("hostname", c.hostname);
    c.port = f.integer("port", c.port);
    c.username = f.text("username", c.username);
    c.auth_method = f.enumeration("auth_method", c.auth_method);
    // These overwrite the field outright: absent or null gives nullopt, not the previous value.
    c.private_key_path = f.optional_text("private_key_path");
    c.key_passphrase = f.optional_text("key_passphrase");
    c.password = f.optional_text("password");
    c.keepalive_interval = f.integer("keepalive_interval", c.keepalive_interval);
    c.auto_reconnect = f.boolean("auto_reconnect", c.auto_reconnect);
    c.verify_host_key = f.boolean("verify_host_key", c.verify_host_key);
    c.connection_timeout = f.integer("connection_timeout", c.connection_timeout);
    c.max_sftp_channels = f.integer("max_sftp_channels", c.max_sftp_channels);
    c.bandwidth_limit = f.integer("bandwidth_limit", c.bandwidth_limit);
    // Absent, null or "" give nullopt; any other text must parse as the local ISO form.
    c.last_connected = f.date_time("last_connected");
    // Without a usable created_at, the record keeps the construction time from tw::now().
    if (auto created = f.date_time("created_at")) {
        c.created_at = *created;
    }
    return c;
}

}  // namespace tw
