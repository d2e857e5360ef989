/*
 * Splits and joins paths as plain strings, without touching the filesystem.
 */
#include "zyq/platform/paths.hpp"

namespace zyq::platform {

std::filesystem::path join(const std::filesystem::path& folder, std::string_view name) {
    std::string s = folder.native();
    // An empty folder also gets the slash, so join("", "x") gives "/x", while join("a/", "x")
    // gives "a/x".
    if (s.empty() || s.back() != '/') s.push_back('/');
    s.append(name);
    return std::filesystem::path(std::move(s));
}

std::optional<std::string> path_last_component(const std::filesystem::path& path) {
    std::string t = path.string();
    while (!t.empty() && t.back() == '/') t.pop_back();
    // "a/." names "a": a trailing "." component is no component of its own.
    while (t.size() >= 2 && t.compare(t.size() - 2, 2, "/.") == 0) {
        t.resize(t.size() - 2);
        while (!t.empty() && t.back() == '/') t.pop_back();
    }
    if (t.empty()) return std::nullopt;
    const auto slash = t.rfind('/');
    std::string last = slash == std::string::npos ? t : t.substr(slash + 1);
    // For example, "a/b/" gives "b", while "/" and "a/.." both give nullopt.
    if (last.empty() || last == "." || last == "..") return std::nullopt;
    return last;
}

std::optional<std::string> path_parent(std::string_view t) {
    while (t.size() > 1 && t.back() == '/') t.remove_suffix(1);
    if (t == "/" || t.empty()) return std::nullopt;
    const auto slash = t.rfind('/');
    // A bare name has the empty string as its parent. "/a" gives "/", "a//b" gives "a", and "/"
    // has no parent.
    if (slash == std::string_view::npos) return std::string();
    std::string_view parent = t.substr(0, slash);
    while (parent.size() > 1 && parent.back() == '/') parent.remove_suffix(1);
    if (parent.empty()) return std::string("/");
    return std::string(parent);
}

}  // namespace zyq::platform
