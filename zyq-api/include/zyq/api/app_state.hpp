#pragma once
// The read-only state that every route shares for the life of the process.
#include <cstddef>
#include <memory>
#include <optional>
#include <string>

#include "zyq/ipc/client.hpp"
#include "zyq/ipc/response_budget.hpp"

namespace zyq::api {

// The bytes that all exchanges of the process may hold at once for the application's answer lines.
inline constexpr std::size_t kResponseBudget = ipc::kProcessResponseBudget;

struct AppState {
    // Absent without --token; present (possibly empty) when the option was given.
    std::optional<std::string> token;
    ipc::IpcEndpoint endpoint = ipc::DefaultPipe{};
    // Shared by every exchange: one over it fails as the application failing does (503).
    std::shared_ptr<ipc::ResponseBudget> response_budget = std::make_shared<ipc::ResponseBudget>(kResponseBudget);
};

}  // namespace zyq::api
