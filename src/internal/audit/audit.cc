#include "internal/audit/audit.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <stop_token>
#include <thread>
#include <utility>
#include <vector>

#include "base/json/writer.h"
#include "base/log/log.h"
#include "base/queue/bounded_queue.h"

namespace vizuzado::audit {
namespace {

constexpr std::string_view kCutMark = "\xe2\x80\xa6";  // "…"

bool IsContinuationByte(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

// The refusals past the pace, counted until a second passes without one.
struct Burst {
  uint64_t count = 0;
  env::SystemTime first, last;
  env::SteadyTime began, last_seen;
  std::vector<std::string> reasons;  // distinct, in the order first seen
  uint64_t unlisted = 0;             // refusals whose reason found no room in `reasons`
};

std::string BurstJson(const Burst& burst, env::SystemTime time) {
  std::string out;
  json::Writer w(out);
  w.BeginObject();
  w.Key("time").String(message::FormatCreationTime(time));
  w.Key("event").String("session.refused_burst");
  w.Key("count").Int(static_cast<int64_t>(burst.count));
  w.Key("first").String(message::FormatCreationTime(burst.first));
  w.Key("last").String(message::FormatCreationTime(burst.last));
  w.Key("reasons").Array(burst.reasons);
  if (burst.unlisted > 0) w.Key("unlisted").Int(static_cast<int64_t>(burst.unlisted));
  w.EndObject();
  return out;
}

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
    closer_ = std::jthread([this](std::stop_token stop) { CloseBursts(stop); });
    if (publish_) {
      publisher_ = std::jthread([this](std::stop_token stop) { Publish(stop); });
    }
  }

  ~trail() override {
    closer_.request_stop();
    closer_.join();
    {
      // A burst still counting is written now rather than lost with the process.
      std::lock_guard lock(mu_);
      if (burst_) EndBurst();
    }
    reports_.Close();
    // The publisher is joined next, as the last member, before the queue and the sink go.
  }

  void Record(const session::Event& event) override {
    const env::SystemTime time = settings_.env->SystemNow();
    std::lock_guard lock(mu_);
    if (event.kind == session::EventKind::kRefused && !Admit(event, time)) return;
    Append(EntryJson(event, time));
  }

 private:
  // With mu_ held: true when refusal `event` gets an entry of its own; otherwise it is counted
  // in the burst, which it begins when this second has had its share of entries.
  bool Admit(const session::Event& event, env::SystemTime time) {
    const env::SteadyTime now = settings_.env->SteadyNow();
    if (!burst_) {
      if (window_entries_ == 0 || now - window_start_ >= std::chrono::seconds(1)) {
        window_start_ = now;
        window_entries_ = 0;
      }
      if (window_entries_ < kRefusalsPerSecond) {
        ++window_entries_;
        return true;
      }
      burst_.emplace();
      burst_->first = time;
      burst_->began = now;
      burst_begun_.notify_all();
    }
    ++burst_->count;
    burst_->last = time;
    burst_->last_seen = now;
    std::string reason = Bounded(event.error);
    if (std::ranges::find(burst_->reasons, reason) != burst_->reasons.end()) return false;
    if (burst_->reasons.size() < kBurstReasons) {
      burst_->reasons.push_back(std::move(reason));
    } else {
      ++burst_->unlisted;
    }
    return false;
  }

  static env::SteadyTime EndOf(const Burst& burst) {
    return std::min(burst.last_seen + kBurstQuiet, burst.began + kLongestBurst);
  }

  // With mu_ held: writes the burst's entry, and the pace starts over.
  void EndBurst() {
    Append(BurstJson(*burst_, settings_.env->SystemNow()));
    burst_.reset();
    window_entries_ = 0;
  }

  // Writes each burst's entry once the burst has ended.
  void CloseBursts(std::stop_token stop) {
    std::unique_lock lock(mu_);
    while (burst_begun_.wait(lock, stop, [&] { return burst_.has_value(); })) {
      const env::SteadyTime end = EndOf(*burst_);
      if (settings_.env->SteadyNow() >= end) {
        EndBurst();
        continue;
      }
      lock.unlock();
      settings_.env->WaitUntil(stop, end);
      lock.lock();
      if (stop.stop_requested()) return;
    }
  }

  // With mu_ held: the line into the file, the report into the queue. The sink keeps no lock
  // of its own; the whole line goes in one write.
  void Append(std::string entry) {
    file_->WriteLine(entry + "\n");
    if (!publish_) return;
    // The latest reports are the ones kept: room is made by dropping the oldest. Only Append
    // offers, under mu_, so each report taken out leaves room for this one.
    while (!reports_.TryOffer(entry)) {
      if (reports_.closed()) return;
      const bool made_room = reports_.ReceiveFor(std::chrono::seconds(0)).has_value();
      if (!made_room && reports_.TryOffer(entry)) return;  // the publisher took the last one
      if (dropped_.fetch_add(1) == 0) {
        log::Warn(
            "audit: the report queue is full, the oldest reports are dropped (the audit log "
            "keeps them)",
            {{"queued_reports", settings_.queued_reports}});
      }
      if (!made_room) return;  // a queue without room of its own: this report is the one dropped
    }
  }

  void Publish(std::stop_token stop) {
    while (auto entry = reports_.Receive(stop)) {
      auto report = message::NewObjectMessage(kReportType, settings_.service, std::move(*entry),
                                              std::nullopt, std::nullopt, nullptr);
      bool waited = false;
      for (Status sent = publish_(report); !sent; sent = publish_(report)) {
        if (!Is(sent.error(), ErrBrokerUnreachable)) {
          log::Warn("audit: cannot publish an audit report", {{"error", sent.error()}});
          break;
        }
        if (!waited) {
          waited = true;
          log::Info("audit: audit reports wait for the broker", {{"error", sent.error()}});
        }
        if (!settings_.env->WaitFor(stop, kPublishRetry)) return;
      }
      if (const uint64_t dropped = dropped_.exchange(0); dropped > 0) {
        log::Warn("audit: audit reports were dropped while they waited (the audit log keeps them)",
                  {{"count", dropped}});
      }
    }
  }

  const Settings settings_;
  const Publisher publish_;
  queue::BoundedQueue<std::string> reports_;
  std::atomic<uint64_t> dropped_{0};  // reports dropped since the last one published
  std::mutex mu_;                     // guards file_, burst_ and the pace below
  std::unique_ptr<log::Sink> file_;
  std::optional<Burst> burst_;
  std::condition_variable_any burst_begun_;
  env::SteadyTime window_start_{};  // the second whose refusals are being written
  int window_entries_ = 0;          // refusal entries written in it
  std::jthread closer_;
  std::jthread publisher_;
};

}  // namespace

std::string Bounded(std::string_view text) {
  if (text.size() <= kMaxTextBytes) return std::string(text);
  size_t keep = kMaxTextBytes - kCutMark.size();
  // Back to the first byte of the character the cut falls in; a run of continuation bytes
  // longer than any character is no character, and is cut where it stands.
  for (size_t back = 0; back < 3 && keep > 0 && IsContinuationByte(text[keep]); ++back) --keep;
  if (IsContinuationByte(text[keep])) keep = kMaxTextBytes - kCutMark.size();
  std::string out(text.substr(0, keep));
  out += kCutMark;
  return out;
}

std::string EntryJson(const session::Event& event, std::chrono::system_clock::time_point time) {
  std::vector<std::pair<std::string_view, size_t>> cut;
  auto text = [&](std::string_view key, const std::string& value) {
    if (value.size() > kMaxTextBytes) cut.emplace_back(key, value.size());
    return Bounded(value);
  };
  std::string out;
  json::Writer w(out);
  w.BeginObject();
  w.Key("time").String(message::FormatCreationTime(time));
  w.Key("event").String("session." + std::string(session::EventName(event.kind)));
  w.Key("session_id").String(text("session_id", event.session_id));
  if (!event.source.empty()) w.Key("source").String(text("source", event.source));
  if (!event.host.empty()) {
    w.Key("host").String(text("host", event.host));
    w.Key("port").Int(event.port);
  }
  if (!event.fingerprint.empty()) {
    w.Key("key_fingerprint").String(text("key_fingerprint", event.fingerprint));
  }
  if (event.login) {
    const session::LoginDetails& l = *event.login;
    if (!l.login.empty()) w.Key("login").String(text("login", l.login));
    if (l.command) w.Key("command").String(text("command", *l.command));
    if (!l.recording.empty()) w.Key("recording").String(text("recording", l.recording));
    if (!l.recording_error.empty()) {
      w.Key("recording_error").String(text("recording_error", l.recording_error));
    }
    if (l.sshd_pid) w.Key("sshd_pid").Int(*l.sshd_pid);
    // Not a number JSON can hold: left out rather than the entry lost.
    if (l.duration && std::isfinite(*l.duration)) w.Key("duration").Float(*l.duration);
    if (l.exit_status) w.Key("exit_status").Int(*l.exit_status);
    if (l.bytes_in) w.Key("bytes_in").Int(*l.bytes_in);
    if (l.bytes_out) w.Key("bytes_out").Int(*l.bytes_out);
    if (l.recording_size) w.Key("recording_size").Int(*l.recording_size);
    if (!l.recording_sha256.empty()) {
      w.Key("recording_sha256").String(text("recording_sha256", l.recording_sha256));
    }
    if (l.truncated) w.Key("truncated").Bool(*l.truncated);
    if (l.size) w.Key("size").Int(*l.size);
  }
  if (event.pid) w.Key("pid").Int(*event.pid);
  if (!event.error.empty()) w.Key("error").String(text("error", event.error));
  if (!cut.empty()) {
    w.Key("cut").BeginObject();
    for (const auto& [key, size] : cut) w.Key(key).Int(static_cast<int64_t>(size));
    w.EndObject();
  }
  w.EndObject();
  return out;
}

std::unique_ptr<Trail> NewTrail(Settings settings, Publisher publish) {
  return std::make_unique<trail>(std::move(settings), std::move(publish));
}

}  // namespace vizuzado::audit
