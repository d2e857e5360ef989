/*
 * Helpers that fill an Answer with a status, a content type and a body, leaving the other fields
 * empty.
 */
#include "zyq/api/answer.hpp"

#include <utility>

namespace zyq::api {

Answer text_answer(unsigned status, std::string text) {
    return Answer{status, "text/plain; charset=utf-8", std::move(text), {}, {}, {}};
}

Answer json_answer(unsigned status, std::string json) {
    return Answer{status, "application/json", std::move(json), {}, {}, {}};
}

}  // namespace zyq::api
