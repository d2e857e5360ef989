// The dashboard page, kept in dashboard.html and built in as DASHBOARD_HTML. Everything taken
// from an answer is set with textContent and every id stays a script value bound by
// addEventListener, so names such as "<img onerror=...>" show as text.
#include "zyq/api/dashboard_page.hpp"
#include "zyq/api/handlers.hpp"

namespace zyq::api {

Answer dashboard_answer() {
    Answer page{200, "text/html; charset=utf-8", std::string(DASHBOARD_HTML), {}, {}, {}};
    // The page runs only its own script and style and talks only to this server. Nothing may
    // frame it: a framed page's clicks would be the visitor's own, and its requests would pass
    // the Origin check as this server's own.
    page.headers = {{"Content-Security-Policy", std::string(DASHBOARD_POLICY)}, {"X-Frame-Options", "DENY"}};
    return page;
}

}  // namespace zyq::api
