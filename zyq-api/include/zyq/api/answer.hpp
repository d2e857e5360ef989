#pragma once
// What a route answers: a status with a text or JSON body, or a bare framework answer.
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace zyq::api {

struct Answer {
    unsigned status = 200;
    std::string content_type;  // empty for the bare 404 and 405 answers
    std::string body;
    std::string allow;         // the Allow header of a 405, else empty
    // Further headers of the answer's own, as name and value (the page's security policy).
    std::vector<std::pair<std::string, std::string>> headers;
    // What the body holds of the process's budget for the application's answers while it is
    // written, when it was built from one.
    std::shared_ptr<const void> budget_share;
};

// `Content-Type` "text/plain; charset=utf-8".
Answer text_answer(unsigned status, std::string text);
// `Content-Type` "application/json" (no charset).
Answer json_answer(unsigned status, std::string json);

}  // namespace zyq::api
