#pragma once
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <string>

// The event side of a UPnP device: SUBSCRIBE, renewal and UNSUBSCRIBE, the subscription
// table and its limits, the initial event, and one sender per subscriber that posts its
// NOTIFYs in order with SEQ. A program hands it its services' event bodies, its limits
// and its log texts; the listener that reads the requests stays the program's own.

struct GenaSubscription {
  std::string callbackUrl;
  std::string service;
  uint32_t seq = 0;  // SEQ of the next NOTIFY
  std::time_t expiry = 0;
  bool standard = true;  // false: the compatible eventing kind
  bool busy = false;     // a sender runs, or the first event is still to be sent
  std::deque<std::string> pending;
  std::string lastBody;
  std::string userAgent;
  std::string subscriber;  // the address the SUBSCRIBE came from
  std::time_t renewed = 0;  // the latest SUBSCRIBE for it
  int failures = 0;         // NOTIFYs failed in a row
};

struct GenaReply {
  int status = 200;
  std::map<std::string, std::string> headers;
  std::string body;
  // Run once the answer is on the wire (the initial event of a program that sends it then).
  std::function<void()> afterSend;
};

using GenaHeaders = std::map<std::string, std::string>;  // lower-case names

struct GenaLimits {
  std::size_t maxSubscriptions = 32;
  // A subscriber past this many gives up its least recently renewed one (0: no own cap).
  std::size_t maxPerSubscriber = 0;
  int fullStatus = 503;
  int64_t minTimeoutSec = 60;
  int64_t maxTimeoutSec = 1800;
  std::size_t queueLimit = 16;
  int notifyTimeoutMs = 5000;
  // A subscriber whose NOTIFYs failed this many times in a row is dropped (0: never).
  int failuresToDrop = 3;
  // A full table takes a failing subscription's place, or the subscriber's own least
  // recently renewed one, before it refuses; expired ones always give way.
  bool reclaimWhenFull = true;
};

// One reading of a service's values as the bodies of both eventing kinds; an empty
// standard body means the service has nothing to send.
struct GenaBodies {
  std::string standard;
  std::string compatible;
};

struct GenaProgram {
  GenaLimits limits;
  // The services that take subscriptions (null: any name).
  std::function<bool(const std::string& service)> serves;
  // The current bodies of a service; the compatible one only when asked for.
  std::function<GenaBodies(const std::string& service, bool with_compatible)> bodies;
  // Services whose subscribers get a body only when it differs from the last one queued.
  std::function<bool(const std::string& service)> changesOnly;
  // Subscribers that get the compatible kind (null: none). Their initial event leaves
  // before the SUBSCRIBE is answered.
  std::function<bool(const std::string& user_agent, const std::string& callback)> compatible;
  // One controller at a time: a new callback host drops every other host's subscriptions.
  bool oneController = false;
  // A new subscription with the service and callback of an old one replaces it.
  bool replaceSameCallback = false;
  // 0: the initial event is queued once the answer is sent (afterSend); otherwise it is
  // queued this long after the SUBSCRIBE, on a thread of its own.
  int initialDelayMs = 0;
  // The clock of expiries (null: the system's).
  std::function<int64_t()> now;
  // Whether INFO and DEBUG lines are wanted (WARN and ERROR follow the log switch alone).
  std::function<bool(int level)> logWanted;
  // Program texts.
  std::function<std::string(const std::string& sid, const GenaSubscription& s)> acceptedText;
  std::function<std::string(const std::string& peer, std::size_t count)> fullText;
  std::function<std::string(const std::string& sid, const GenaSubscription& s,
                            const std::string& error)>
      notifyFailedText;
  std::string unparsableCallbackText = "NOTIFY: could not parse callback URL ";
  int refusalLevel = 1;  // the log level of a refused SUBSCRIBE
};

class GenaCore {
 public:
  explicit GenaCore(GenaProgram program);
  GenaCore(const GenaCore&) = delete;
  GenaCore& operator=(const GenaCore&) = delete;

  // The method compared exactly; anything but SUBSCRIBE and UNSUBSCRIBE is 405.
  GenaReply handle(const std::string& method, const std::string& service, const GenaHeaders& headers,
                   const std::string& peer);
  GenaReply subscribe(const std::string& service, const GenaHeaders& headers, const std::string& peer);
  GenaReply unsubscribe(const GenaHeaders& headers);

  // One event for the selected subscriptions: each service's bodies are read once.
  void post(const std::function<bool(const std::string& service)>& selected);
  // The first event of a subscription, with its service's full current values.
  void initialEvent(const std::string& sid);
  // Queues one body and makes sure a sender runs for it.
  void enqueue(const std::string& sid, const std::string& body);
  // Sends what is queued, in order, until the queue is empty or the subscription gone.
  void sendQueued(const std::string& sid);
  // One NOTIFY and its bookkeeping (SEQ, failures, drop).
  void sendNotify(const std::string& sid, const std::string& body);
  // Waits until no subscription has a sender or queued bodies, at most limit_ms; returns
  // how many still had work.
  int waitIdle(int64_t limit_ms);

  // The seconds a SUBSCRIBE's TIMEOUT header is granted.
  int64_t grantedSeconds(const std::string& timeout_header) const;
  int64_t now() const;

  // The table (by SID, in byte order) and the one mutex that guards it and every entry.
  std::map<std::string, GenaSubscription>& table() { return table_; }
  std::mutex& mutex() { return mutex_; }
  const GenaProgram& program() const { return program_; }

 private:
  bool makeRoom(const std::string& peer);
  void log(int level, const std::string& text) const;

  GenaProgram program_;
  std::map<std::string, GenaSubscription> table_;
  std::mutex mutex_;
};
