#pragma once
// The read-only state that every route shares for the life of the process.
#include <optional>
#include <string>

#include "zyq/ipc/client.hpp"

namespace zyq::api {

struct AppState {
    // Absent without --token; present (possibly empty) when the option was given.
    std::optional<std::string> token;
    ipc::IpcEndpoint endpoint = ipc::DefaultPipe{};
};

}  // namespace zyq::api
