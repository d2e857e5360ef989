/*
 * Holds the exact serialized tool catalogue that the protocol tests compare byte for byte against
 * the dumped output of tool_catalogue().
 */
#pragma once
// The tool catalogue as zyq_mcp writes it: the exact bytes of tools/list's "tools" array.
#include <string>

// Adjacent raw literals join with nothing between them, so each piece must end exactly where the
// next begins. Inside each inputSchema the keys run alphabetically, while each tool's own keys
// stay in name, description, inputSchema order.
inline const std::string kCatalogue =
    R"([{"name":"get_status","description":"Get ZYQ version, active/queued counts, and aggregate speed.",)"
    R"("inputSchema":{"properties":{},"type":"object"}},)"
    R"({"name":"list_downloads","description":"List all downloads tracked by ZYQ.",)"
    R"("inputSchema":{"properties":{},"type":"object"}},)"
    R"({"name":"add_download","description":"Add a new HTTP/HTTPS download URL to ZYQ.","inputSchema":)"
    R"({"properties":{"filename":{"description":"Optional output filename","type":"string"},)"
    R"("url":{"description":"Download URL","type":"string"}},"required":["url"],"type":"object"}},)"
    R"({"name":"pause_download","description":"Pause an active download by ID.","inputSchema":)"
    R"({"properties":{"id":{"description":"Download ID","type":"string"}},"required":["id"],"type":"object"}},)"
    R"({"name":"resume_download","description":"Resume a paused download by ID.","inputSchema":)"
    R"({"properties":{"id":{"description":"Download ID","type":"string"}},"required":["id"],"type":"object"}},)"
    R"({"name":"remove_download","description":"Cancel and remove a download by ID.","inputSchema":)"
    R"({"properties":{"id":{"description":"Download ID","type":"string"}},"required":["id"],"type":"object"}}])";
