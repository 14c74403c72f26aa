#pragma once
// The file-name fragment made from an account e-mail, which selects the per-user dictionary
// and transcript files.
#include <string>
#include <string_view>

namespace tavrine {

// ASCII letters (case kept), digits, "." and "-" stay; every other character becomes one "_"
// (each byte of a malformed UTF-8 sequence counts as a character). The result never holds a
// "/" nor a NUL, so it cannot leave the folder it is used in.
std::string email_scope(std::string_view email);

}  // namespace tavrine
