#include "zyq/browser_host/cli.hpp"

namespace zyq::browser_host {

namespace {

args::Arg flag(std::string id, std::string long_name, std::string help) {
    args::Arg a;
    a.id = std::move(id);
    a.long_name = std::move(long_name);
    a.help = std::move(help);
    a.type = args::ValueType::Flag;
    return a;
}

}  // namespace

args::Command cli_command() {
    args::Arg extension_id;
    extension_id.id = "extension_id";
    extension_id.long_name = "extension-id";
    extension_id.value_name = "EXTENSION_ID";
    extension_id.help = "Chrome/Edge extension ID to allow in Chromium manifests";
    extension_id.default_value = kDefaultExtensionId;
    extension_id.type = args::ValueType::Text;

    args::Command root;
    root.name = "zyq-browser-host";
    root.about = "ZYQ Browser Native Messaging Host";
    root.args = {
        flag("register", "register", "Register native messaging host manifests for local browsers"),
        flag("unregister", "unregister", "Unregister native messaging host manifests"),
        std::move(extension_id),
    };
    // Browsers start the host with arguments of their own (the caller's origin; the manifest
    // path and the add-on id): refusing them would keep the relay from ever running.
    root.allow_extra_positionals = true;
    return root;
}

Cli cli_from_matches(const args::Matches& m) {
    Cli cli;
    cli.register_ = m.flag("register");
    cli.unregister = m.flag("unregister");
    cli.extension_id = m.text("extension_id").value_or(kDefaultExtensionId);
    return cli;
}

}  // namespace zyq::browser_host
