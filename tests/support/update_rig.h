#pragma once
// Everything a test of a program's update control needs: the HTTPS stand-in of the update
// service with its test CA, a signing key, the test override pointing the program at both,
// a private program data root, and stand-in systemctl and systemd-run on PATH.
#include <httplib.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>

#include "tests/shared/service/service_host/host_test_support.h"
#include "tests/support/update_service.h"
#include "tests/support/update_signing.h"
#include "tests/support/eventually.h"

namespace testsupport {

// systemctl: is-active answers state-<unit> (inactive when missing), start makes it active.
inline const char* kUnitStatesSystemctl = R"SH(for u; do :; done
u=${u%.service}
case "$1" in
  is-active) s=$(cat "$D/state-$u" 2>/dev/null || echo inactive); echo "$s"; [ "$s" = active ] && exit 0; exit 3 ;;
  start) echo active > "$D/state-$u" ;;
esac
exit 0
)SH";

class UpdateRig {
 public:
  UpdateRig()
      : service(certs),
        origin_("ORVANE_UPDATE_TEST_ORIGIN", service.origin()),
        key_("ORVANE_UPDATE_TEST_KEY", signer.key_hex()),
        ca_("ORVANE_UPDATE_TEST_CA", certs.file("ca.pem")),
        data_("ProgramData", data.path.string()),
        no_proxy_("no_proxy", "127.0.0.1") {
    tools.add("systemctl", kUnitStatesSystemctl);
    // The unit's program runs with the stand-ins on PATH, as the test sees them.
    tools.add("systemd-run",
              "while [ \"$1\" != -- ]; do shift; done; shift\nPATH=\"$D/bin\" \"$@\" >/dev/null 2>&1 &\nexit 0\n");
  }
  bool ok() const { return certs.made && signer.ok() && service.ok(); }

  // A manifest offering `version` of `product`, whose installer is the file setup.bin.
  std::string manifest(const std::string& product, const std::string& version, const std::string& installer,
                       const std::string& previous_json = "") {
    service.file("setup.bin", installer);
    return R"({"suite":"1.4.0","date":"2026-12-01","notes":"fixes","notes_url":"https://x/n","products":{")" + product +
           R"(":")" + version + R"("},"changed":["one"],"installer":{"suite":"1.4.0","url":")" +
           service.file_url("setup.bin") + R"(","sha256":")" + sha256_hex(installer) + R"(","size":)" +
           std::to_string(installer.size()) + "}" + previous_json + "}";
  }
  // The service answers the start-up call with that manifest, signed.
  void offer(const std::string& product, const std::string& version, const std::string& installer = "#!/bin/sh\nexit 0\n",
             const std::string& previous_json = "") {
    service.reply_envelope(signer.envelope(manifest(product, version, installer, previous_json)));
  }
  std::string updates() const { return data.path.string() + "/Orvane Audio/Updates"; }
  void unit_state(const std::string& unit, const std::string& state) {
    write_text(tools.file("state-" + unit), state + "\n");
  }

  // A POST of an update action with a form body, as the page sends it, handed straight to
  // the route's handler.
  template <class Handler>
  static httplib::Response post_action(Handler handler, const std::string& path, const std::string& form = "",
                                       bool guard = true) {
    httplib::Request req;
    req.method = "POST";
    req.path = path;
    req.remote_addr = "192.168.1.9";
    if (guard) req.set_header("X-Setup", "1");
    if (!form.empty()) {
      req.set_header("Content-Type", "application/x-www-form-urlencoded");
      req.body = form;
      httplib::detail::parse_query_text(form, req.params);
    }
    httplib::Response res;
    handler(req, res);
    return res;
  }

  template <class F>
  static bool wait_until(F f, int ms = 15000) {
    return testsupport::eventually(f, ms, 20);
  }

  TestCertificates certs;
  TestSigner signer;
  UpdateServiceStandIn service;
  TempDir data;
  hosttest::StubTools tools;

 private:
  hosttest::ScopedEnv origin_, key_, ca_, data_, no_proxy_;
};

}  // namespace testsupport
