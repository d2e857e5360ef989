#pragma once
// The host's command line: register, unregister, or relay (the default).
#include <string>

#include "zyq/common/args.hpp"

namespace zyq::browser_host {

inline constexpr const char* kDefaultExtensionId = "zyqextensionplaceholderid00000000";

struct Cli {
    bool register_ = false;  // `--register` ("register" is a C++ keyword)
    bool unregister = false;
    std::string extension_id = kDefaultExtensionId;
};

args::Command cli_command();

Cli cli_from_matches(const args::Matches& matches);

}  // namespace zyq::browser_host
