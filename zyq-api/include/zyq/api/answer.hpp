#pragma once
// What a route answers: a status with a text or JSON body, or a bare framework answer.
#include <string>

namespace zyq::api {

struct Answer {
    unsigned status = 200;
    std::string content_type;  // empty for the bare 404 and 405 answers
    std::string body;
    std::string allow;         // the Allow header of a 405, else empty
};

// `Content-Type` "text/plain; charset=utf-8".
Answer text_answer(unsigned status, std::string text);
// `Content-Type` "application/json" (no charset).
Answer json_answer(unsigned status, std::string json);

}  // namespace zyq::api
