#pragma once
// Path helpers that follow our rules for joining, the last component and the parent.
// std::filesystem's filename() and parent_path() read a trailing "/" differently, so these
// work on the text.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace zyq::platform {

// `folder` + "/" + `name`, with no second "/" when the folder already ends with one.
std::filesystem::path join(const std::filesystem::path& folder, std::string_view name);

// The last component of a path, ignoring trailing "/" and "/." ("a/b/" and "a/b/." give "b");
// none for the root, an empty path, "." and "..".
std::optional<std::string> path_last_component(const std::filesystem::path& path);

// The folder part of a path: "" for a bare name, "/" for a name at the root, none for the
// root itself or an empty path. Trailing "/" are ignored on both.
std::optional<std::string> path_parent(std::string_view path);

}  // namespace zyq::platform
