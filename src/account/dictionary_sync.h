#pragma once
// Keeps the custom dictionary in step with the account on the service. A push sends the whole
// local list after every edit; a pull stores the service's list over the local one (the
// service wins), or seeds the service when it never stored a list. Both block their thread
// and report only through the log and, on a rejected token, by signing out.
//
// Each operation reads the token and the file path once, at its start, so a sign-in while a
// pull is in flight cannot put one account's list into another account's file. A push that
// arrives while another is running is not dropped: the running one goes once more when it
// ends, with the file as it is then.
#include <string>
#include <string_view>

#include "account/dictionary.h"
#include "account/http_client.h"

namespace tavrine::dictionary {

// A client of its own per call: no pooled connections, no User-Agent; 10 s per request.
http::ClientOptions sync_client_options();

void push_to_server(const http::ClientOptions& client = sync_client_options());
void pull_from_server(const http::ClientOptions& client = sync_client_options());

// What a pull answer asks for.
struct PullPlan {
  enum class Kind {
    NotJson,    // warn and keep the local file
    NoEntries,  // no `entries` array: nothing to do, nothing to log
    Seed,       // the service never stored a list: send ours
    Replace,    // store `dictionary` over the local file
  };
  Kind kind = Kind::NoEntries;
  Dictionary dictionary;
  std::string error;  // NotJson
};

PullPlan parse_pull_response(std::string_view body);

// The push body: {"entries":[{"enabled":...,"source":...,"term":...}]}.
std::string push_body(const Dictionary& dictionary);

}  // namespace tavrine::dictionary
