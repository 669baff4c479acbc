#include "internal/audit/audit.h"

#include <mutex>
#include <optional>
#include <stop_token>
#include <thread>
#include <utility>

#include "base/json/writer.h"
#include "base/log/log.h"
#include "base/queue/bounded_queue.h"

namespace vizuzado::audit {
namespace {

class trail final : public Trail {
 public:
  trail(Settings settings, Publisher publish)
      : settings_(std::move(settings)),
        publish_(std::move(publish)),
        reports_(settings_.queued_reports),
        file_(log::NewRotatingFileSink(settings_.path, log::RotationSettings{
                                                           .max_bytes = settings_.max_bytes,
                                                           .max_backups = settings_.max_backups,
                                                           .env = settings_.env,
                                                       })) {
    if (publish_) {
      publisher_ = std::jthread([this](std::stop_token stop) { Publish(stop); });
    }
  }

  ~trail() override {
    reports_.Close();
    // The jthread member is joined first, before the queue and the sink go.
  }

  void Record(const session::Event& event) override {
    std::string entry = EntryJson(event, settings_.env->SystemNow());
    {
      // The sink keeps no lock of its own; the whole line goes in one write.
      std::lock_guard lock(mu_);
      file_->WriteLine(entry + "\n");
    }
    if (!publish_) return;
    if (!reports_.TryOffer(std::move(entry))) {
      log::Warn("audit: the report queue is full, a report is dropped",
                {{"session_id", event.session_id}, {"event", session::EventName(event.kind)}});
    }
  }

 private:
  void Publish(std::stop_token stop) {
    while (auto entry = reports_.Receive(stop)) {
      auto report = messaging::NewObjectMessage(kReportType, settings_.service, std::move(*entry),
                                                std::nullopt, std::nullopt, nullptr);
      if (auto sent = publish_(report); !sent) {
        log::Warn("audit: cannot publish an audit report", {{"error", sent.error()}});
      }
    }
  }

  const Settings settings_;
  const Publisher publish_;
  BoundedQueue<std::string> reports_;
  std::mutex mu_;  // guards file_
  std::unique_ptr<log::Sink> file_;
  std::jthread publisher_;
};

}  // namespace

std::string EntryJson(const session::Event& event, std::chrono::system_clock::time_point time) {
  std::string out;
  json::Writer w(out);
  w.BeginObject();
  w.Key("time").String(messaging::FormatCreationTime(time));
  w.Key("event").String("session." + std::string(session::EventName(event.kind)));
  w.Key("session_id").String(event.session_id);
  if (!event.source.empty()) w.Key("source").String(event.source);
  if (!event.host.empty()) {
    w.Key("host").String(event.host);
    w.Key("port").Int(event.port);
  }
  if (!event.fingerprint.empty()) w.Key("key_fingerprint").String(event.fingerprint);
  if (event.pid) w.Key("pid").Int(*event.pid);
  if (!event.error.empty()) w.Key("error").String(event.error);
  w.EndObject();
  return out;
}

std::unique_ptr<Trail> NewTrail(Settings settings, Publisher publish) {
  return std::make_unique<trail>(std::move(settings), std::move(publish));
}

}  // namespace vizuzado::audit
