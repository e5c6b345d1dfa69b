#pragma once
// A local HTTPS stand-in of the maker's update service (certificates from the test CA made
// by the openssl tool): the "startup" call with a scripted reply, and files to download.
#include <httplib.h>

#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/crypto/crypto.h"
#include "shared/update/update_files.h"
#include "tests/support/command_output.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_certificates.h"

namespace testsupport {

inline std::string sha256_hex(const std::string& data) {
  uint8_t d[32];
  platform::sha256_digest(data.data(), data.size(), d);
  return hex_lower(d, 32);
}

class UpdateServiceStandIn {
 public:
  // which: "both" (from the test CA for 127.0.0.1), "name" (for another host name only) or
  // "self" (from a CA nobody trusts).
  explicit UpdateServiceStandIn(const TestCertificates& certs, const std::string& which = "both")
      : server_(certs.file((which + ".pem").c_str()).c_str(),
                certs.file(which == "self" ? "self.key" : "srv.key").c_str()) {
    server_.Post("/wp-json/orvaneaudio/v1/startup", [this](const httplib::Request& req, httplib::Response& res) {
      int delay = 0;
      {
        std::lock_guard<std::mutex> lock(mutex_);
        delay = reply_delay_;
      }
      if (delay > 0) std::this_thread::sleep_for(std::chrono::milliseconds(delay));
      std::lock_guard<std::mutex> lock(mutex_);
      requests_.push_back(req.body);
      res.status = status_;
      res.set_content(body_, content_type_.c_str());
    });
    server_.Get(R"(/files/([A-Za-z0-9._-]+))", [this](const httplib::Request& req, httplib::Response& res) {
      int delay = 0;
      {
        std::lock_guard<std::mutex> lock(mutex_);
        ++requested_[req.matches[1]];
        delay = delays_[req.matches[1]];
      }
      if (delay > 0) std::this_thread::sleep_for(std::chrono::milliseconds(delay));
      std::lock_guard<std::mutex> lock(mutex_);
      auto it = files_.find(req.matches[1]);
      if (it == files_.end()) {
        res.status = 404;
        res.set_content("not here", "text/plain");
        return;
      }
      ++downloads_[req.matches[1]];
      res.set_content(it->second, "application/octet-stream");
    });
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    for (int i = 0; i < 500 && port_ > 0 && !server_.is_running(); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ~UpdateServiceStandIn() {
    server_.stop();
    if (thread_.joinable()) thread_.join();
  }

  std::string origin() const { return "https://127.0.0.1:" + std::to_string(port_); }
  std::string file_url(const std::string& name) const { return origin() + "/files/" + name; }

  void reply(int status, const std::string& body, const std::string& type = "application/json") {
    std::lock_guard<std::mutex> lock(mutex_);
    status_ = status;
    body_ = body;
    content_type_ = type;
  }
  // {"manifest_file":<envelope as a JSON string>} and 200.
  void reply_envelope(const std::string& envelope) {
    std::string quoted;
    for (char c : envelope) {
      if (c == '"' || c == '\\') quoted += '\\';
      quoted += c;
    }
    reply(200, "{\"manifest_file\":\"" + quoted + "\"}");
  }
  void file(const std::string& name, const std::string& bytes) {
    std::lock_guard<std::mutex> lock(mutex_);
    files_[name] = bytes;
  }
  // The startup call's answer waits this long (a slow service).
  void reply_delay(int ms) {
    std::lock_guard<std::mutex> lock(mutex_);
    reply_delay_ = ms;
  }
  // The file's answer waits this long (a slow download).
  void delay(const std::string& name, int ms) {
    std::lock_guard<std::mutex> lock(mutex_);
    delays_[name] = ms;
  }
  // Requests for the file that have arrived, answered or not.
  int requested(const std::string& name) {
    std::lock_guard<std::mutex> lock(mutex_);
    return requested_[name];
  }
  std::vector<std::string> requests() {
    std::lock_guard<std::mutex> lock(mutex_);
    return requests_;
  }
  int downloads(const std::string& name) {
    std::lock_guard<std::mutex> lock(mutex_);
    return downloads_[name];
  }
  bool ok() const { return port_ > 0; }

 private:
  httplib::SSLServer server_;
  int port_ = -1;
  std::thread thread_;
  std::mutex mutex_;
  int status_ = 200;
  int reply_delay_ = 0;
  std::string body_ = "{}";
  std::string content_type_ = "application/json";
  std::map<std::string, std::string> files_;
  std::map<std::string, int> downloads_;
  std::map<std::string, int> requested_;
  std::map<std::string, int> delays_;
  std::vector<std::string> requests_;
};

}  // namespace testsupport
