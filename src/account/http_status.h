#pragma once
// Status codes as the logs and reasons show them: "503 Service Unavailable".
#include <string>
#include <string_view>

namespace tavrine::http {

// The standard reason phrase of `status`, or empty when it has none.
std::string_view reason_phrase(int status);

// The code and its phrase ("404 Not Found"); a code without a standard phrase reads
// "599 <unknown status code>".
std::string status_text(int status);

inline bool is_success(int status) { return status >= 200 && status <= 299; }

}  // namespace tavrine::http
