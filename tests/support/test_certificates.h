#pragma once
// A test CA and server certificates made with the openssl tool for each run: one it signed
// for localhost and 127.0.0.1 (both.pem), one for the name only (name.pem), one already
// expired (expired.pem), and a self-signed one (self.pem with self.key); the signed ones
// share srv.key.
#include <cstdlib>
#include <string>

#include "tests/support/temp_dir.h"

namespace testsupport {

struct TestCertificates {
  TempDir dir;
  bool made = false;
  TestCertificates() {
    std::string d = dir.path.string();
    std::string key = " -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes ";
    std::string sign = "openssl x509 -req -in srv.csr -CA ca.pem -CAkey ca.key -CAcreateserial ";
    std::string script =
        "cd '" + d + "' && "
        "openssl req -x509" + key + "-keyout ca.key -out ca.pem -days 2 -subj '/CN=Stream Test CA' && "
        "openssl req" + key + "-keyout srv.key -out srv.csr -subj '/CN=localhost' && "
        "printf 'subjectAltName=DNS:localhost,IP:127.0.0.1\\n' > both.ext && "
        "printf 'subjectAltName=DNS:localhost\\n' > name.ext && " +
        sign + "-days 2 -extfile both.ext -out both.pem && " +
        sign + "-days 2 -extfile name.ext -out name.pem && " +
        // Its end lies a day before its start: expired whenever it is checked.
        sign + "-days -1 -extfile both.ext -out expired.pem && "
        "openssl req -x509" + key + "-keyout self.key -out self.pem -days 2 -subj '/CN=localhost' "
        "-addext 'subjectAltName=DNS:localhost,IP:127.0.0.1'";
    made = std::system(("(" + script + ") >/dev/null 2>&1").c_str()) == 0;
  }
  std::string file(const char* name) const { return dir.file(name); }
};

}  // namespace testsupport
