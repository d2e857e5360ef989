#pragma once
// The six download-control tools that "tools/list" announces.
#include <memory>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "zyq/mcp/protocol.hpp"

namespace zyq::mcp {

// An argument schema: {"type":"object","properties":...,"required":[...]} with "required" only
// when not empty. Its keys sort by bytes (a plain nlohmann::json object), so it is written
// "properties", "required", "type".
std::shared_ptr<const nlohmann::json> object_schema(nlohmann::json properties,
                                                    const std::vector<std::string_view>& required);

// The six tool definitions, each {"name","description","inputSchema"}, in catalogue order.
std::vector<Json> tool_catalogue();

}  // namespace zyq::mcp
