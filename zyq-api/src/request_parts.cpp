// Taking the inputs of the download routes apart: the JSON body of an add and the id in a path.
#include <array>

#include "zyq/api/handlers.hpp"
#include "zyq/common/json_reader.hpp"
#include "zyq/common/text.hpp"

namespace zyq::api {

Result<ipc::AddDownload, Answer> parse_add_request(std::string_view body) {
    ipc::AddDownload request;
    json::Reader reader(body);
    // The array form takes the fields in this order.
    static constexpr std::array<json::Reader::Field, 3> fields = {{
        {"url", true},
        {"filename", false},
        {"path", false},
    }};
    // The record's fields are read by index, in the order of `fields`: 0 is the required url, and
    // 1 and 2 are the optional filename and path. The request succeeds only if both read_record
    // and finish() return true.
    const bool ok = reader.read_record("struct AddDownloadRequest", fields,
                                       [&](std::size_t i) {
                                           switch (i) {
                                           case 0: return reader.read_string(request.url);
                                           case 1: return reader.read_optional_string(request.filename);
                                           default: return reader.read_optional_string(request.path);
                                           }
                                       }) &&
                    reader.finish();
    if (ok) return request;

    const json::JsonError& error = reader.error();
    // A path in the error is put before the message, followed by ": ".
    std::string detail = error.path.empty() ? std::string() : error.path + ": ";
    detail += error.message();
    // Errors in the Data category answer 422; any other category answers 400.
    if (error.category == json::ErrorCategory::Data) {
        return make_err(text_answer(422, "Failed to deserialize the JSON body into the target type: " + detail));
    }
    return make_err(text_answer(400, "Failed to parse the request body as JSON: " + detail));
}

Result<std::string, Answer> decode_id(std::string_view raw_id) {
    // The id is percent-decoded first, so "a%20b" becomes "a b". A decoded byte sequence that is
    // not valid UTF-8, such as a lone %FF, is refused with 400.
    std::string id = text::percent_decode(raw_id);
    if (!text::is_valid_utf8(id)) return make_err(text_answer(400, "Invalid URL: Invalid UTF-8 in `id`"));
    return id;
}

}  // namespace zyq::api
