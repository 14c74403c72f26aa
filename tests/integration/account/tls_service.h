#pragma once
// An HTTP/2 server over TLS on 127.0.0.1 (nghttpd serving a folder of answers), with a
// self-signed certificate made for this run. Only a client given `ca_file()` trusts it.
#include <sys/types.h>

#include <filesystem>
#include <string>
#include <string_view>

#include "support/temp_dir.h"

namespace tavrine::test {

class TlsService {
 public:
  TlsService();  // fails the test when the server cannot be set up
  ~TlsService();
  TlsService(const TlsService&) = delete;
  TlsService& operator=(const TlsService&) = delete;

  bool ready() const { return pid_ > 0; }
  // Every method to "/<name>" answers 200 with `body`.
  void serve(std::string_view name, std::string_view body);
  std::string base_url() const;  // https://localhost:<port>
  std::filesystem::path ca_file() const { return dir_ / "cert.pem"; }

 private:
  TempDir dir_;
  int port_ = 0;
  pid_t pid_ = -1;
};

}  // namespace tavrine::test
