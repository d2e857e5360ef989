/*
 * Builds the tool definitions carried by the tools list. Each definition turns its arguments into
 * string-typed properties, wraps them with object_schema into a schema whose keys sort because it
 * is a plain nlohmann::json, then copies that schema into an ordered tool object after the name
 * and description. tool_catalogue calls definition once per tool, so the returned order is fixed.
 */
#include "zyq/mcp/catalogue.hpp"

#include <string>

namespace zyq::mcp {

std::shared_ptr<const nlohmann::json> object_schema(nlohmann::json properties,
                                                    const std::vector<std::string_view>& required) {
    auto schema = std::make_shared<nlohmann::json>(nlohmann::json::object());
    (*schema)["type"] = "object";
    (*schema)["properties"] = std::move(properties);
    // With no required names the key is left out entirely, as for get_status and list_downloads.
    if (!required.empty()) {
        nlohmann::json names = nlohmann::json::array();
        for (auto name : required) names.push_back(name);
        (*schema)["required"] = std::move(names);
    }
    return schema;
}

namespace {

struct Argument {
    std::string_view name;
    std::string_view description;
};

Json definition(std::string_view name, std::string_view description, std::vector<Argument> arguments,
                const std::vector<std::string_view>& required) {
    nlohmann::json properties = nlohmann::json::object();
    for (const auto& a : arguments) {
        nlohmann::json property = nlohmann::json::object();
        // Every argument, the download ID included, is declared as a string.
        property["type"] = "string";
        property["description"] = a.description;
        // A repeated argument name overwrites the earlier property, leaving a single entry.
        properties[std::string(a.name)] = std::move(property);
    }
    auto schema = object_schema(std::move(properties), required);
    Json tool = Json::object();
    tool["name"] = name;
    tool["description"] = description;
    tool["inputSchema"] = Json(*schema);  // keeps the sorted order of the schema's keys
    return tool;
}

}  // namespace

std::vector<Json> tool_catalogue() {
    std::vector<Json> tools;
    tools.reserve(6);
    tools.push_back(definition("get_status", "Get ZYQ version, active/queued counts, and aggregate speed.", {}, {}));
    tools.push_back(definition("list_downloads", "List all downloads tracked by ZYQ.", {}, {}));
    // Only "url" is required; "filename" is declared but may be omitted.
    tools.push_back(definition("add_download", "Add a new HTTP/HTTPS download URL to ZYQ.",
                               {{"url", "Download URL"}, {"filename", "Optional output filename"}}, {"url"}));
    tools.push_back(definition("pause_download", "Pause an active download by ID.", {{"id", "Download ID"}}, {"id"}));
    tools.push_back(definition("resume_download", "Resume a paused download by ID.", {{"id", "Download ID"}}, {"id"}));
    tools.push_back(
        definition("remove_download", "Cancel and remove a download by ID.", {{"id", "Download ID"}}, {"id"}));
    return tools;
}

}  // namespace zyq::mcp
