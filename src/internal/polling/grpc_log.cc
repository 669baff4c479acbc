#include "internal/polling/grpc_log.h"

#include <fmt/format.h>
#include <grpc/support/log.h>

#include <algorithm>
#include <cctype>
#include <functional>
#include <mutex>
#include <string_view>
#include <utility>
#include <vector>

#include "base/log/log.h"

namespace vizuzado::polling {
namespace {

constexpr std::string_view kMask = "[redacted]";

// How many leading bytes of a secret already give too much of it away when a line shows it
// cut short (a whole secret, if it is shorter).
constexpr size_t kShortestShown = 8;

// Texts after which gRPC prints a value that may be a credential: the dump of a metadata value
// it refused ({..., raw_bytes:"42 65 61 ... \'Bearer ...\'"}, the bytes in hex, then as text)
// and a bearer value in its traces. The value is dropped whole, whoever's it is.
constexpr std::string_view kValueMarkers[] = {"raw_bytes:", "Bearer "};

// One way a secret can be written in a line, and how many of its leading characters already
// show too much.
struct Form {
  std::string text;
  size_t shortest;
};

struct Secrets {
  std::mutex mu;
  std::vector<std::string> values;  // guarded by mu, never empty texts
  std::vector<Form> forms;          // guarded by mu: the forms of every value
};

// Never destroyed: gRPC may log from its own threads while the process exits.
Secrets& TheSecrets() {
  static Secrets* secrets = new Secrets;
  return *secrets;
}

bool PrintableAscii(unsigned char c) { return c >= 0x20 && c <= 0x7e; }

// The text column of gRPC's dumps: every byte that is not printable ASCII as '.'.
std::string DumpText(std::string_view bytes) {
  std::string out(bytes);
  for (char& c : out) {
    if (!PrintableAscii(static_cast<unsigned char>(c))) c = '.';
  }
  return out;
}

// C escapes as gRPC's status texts write them (absl's CHexEscape, or CEscape with octal):
// \n \r \t \" \' \\ by name, other unprintable bytes as \xNN or \NNN; a hex digit right after a
// hex escape is escaped too.
std::string CEscaped(std::string_view bytes, bool hex) {
  constexpr std::string_view kNamed = "\n\r\t\"'\\";
  constexpr std::string_view kNames = "nrt\"'\\";
  std::string out;
  bool after_hex_escape = false;
  for (char c : bytes) {
    const auto byte = static_cast<unsigned char>(c);
    const bool escape_hex = !PrintableAscii(byte) || (after_hex_escape && std::isxdigit(byte));
    after_hex_escape = false;
    if (size_t named = kNamed.find(c); named != std::string_view::npos) {
      out += '\\';
      out += kNames[named];
    } else if (escape_hex) {
      out += hex ? fmt::format("\\x{:02x}", byte) : fmt::format("\\{:03o}", byte);
      after_hex_escape = hex;
    } else {
      out += c;
    }
  }
  return out;
}

// Each byte in hex, as in "42 65 61", "0x42 0x65 0x61", "426561" or "\x42\x65\x61".
std::function<std::string(std::string_view)> HexBytes(std::string_view before,
                                                      std::string_view between, bool upper) {
  return [=](std::string_view bytes) {
    std::string out;
    for (size_t i = 0; i < bytes.size(); ++i) {
      if (i > 0) out += between;
      out += before;
      const auto byte = static_cast<unsigned char>(bytes[i]);
      out += upper ? fmt::format("{:02X}", byte) : fmt::format("{:02x}", byte);
    }
    return out;
  };
}

// Every form in which gRPC's diagnostics may show `secret`: as it is, as a dump's text column,
// C-escaped (both of those) and as hex bytes in the usual notations.
std::vector<Form> FormsOf(std::string_view secret) {
  std::vector<std::function<std::string(std::string_view)>> renderings = {
      [](std::string_view s) { return std::string(s); },
      DumpText,
      [](std::string_view s) { return CEscaped(s, true); },
      [](std::string_view s) { return CEscaped(s, false); },
      [](std::string_view s) { return CEscaped(DumpText(s), true); },
  };
  for (bool upper : {false, true}) {
    renderings.push_back(HexBytes("", " ", upper));
    renderings.push_back(HexBytes("", "", upper));
    renderings.push_back(HexBytes("0x", " ", upper));
    renderings.push_back(HexBytes("\\x", "", upper));
  }
  const std::string_view head = secret.substr(0, std::min(kShortestShown, secret.size()));
  std::vector<Form> forms;
  for (const auto& render : renderings) {
    Form form{render(secret), 0};
    const std::string shown = render(head);
    const auto [end, _] =
        std::mismatch(shown.begin(), shown.end(), form.text.begin(), form.text.end());
    form.shortest = std::max<size_t>(1, static_cast<size_t>(end - shown.begin()));
    if (std::none_of(forms.begin(), forms.end(),
                     [&](const Form& f) { return f.text == form.text; })) {
      forms.push_back(std::move(form));
    }
  }
  return forms;
}

// Drops the value after each marker: a quoted value up to its closing quote, else the rest of
// the line.
void DropValues(std::string& text) {
  for (std::string_view marker : kValueMarkers) {
    for (size_t at = text.find(marker); at != std::string::npos; at = text.find(marker, at)) {
      size_t begin = at + marker.size();
      size_t end = text.size();
      if (begin < text.size() && text[begin] == '"') {
        ++begin;
        for (size_t i = begin; i < text.size(); ++i) {
          if (text[i] == '\\') {
            ++i;
          } else if (text[i] == '"') {
            end = i;
            break;
          }
        }
      }
      text.replace(begin, std::min(end, text.size()) - begin, kMask);
      at = begin + kMask.size();
    }
  }
}

// Where `text` shows at least the start of `form`: [begin, end) stretches.
void FindForm(std::string_view text, const Form& form,
              std::vector<std::pair<size_t, size_t>>& shown) {
  const std::string_view head = std::string_view(form.text).substr(0, form.shortest);
  for (size_t at = text.find(head); at != std::string_view::npos; at = text.find(head, at + 1)) {
    size_t length = head.size();
    while (length < form.text.size() && at + length < text.size() &&
           text[at + length] == form.text[length]) {
      ++length;
    }
    shown.emplace_back(at, at + length);
  }
}

// The forms overlap (a secret's text column is its own text up to its first unprintable byte),
// so every stretch that shows any of them is found first and their union masked.
std::string Masked(std::string text) {
  DropValues(text);
  std::vector<std::pair<size_t, size_t>> shown;
  {
    Secrets& secrets = TheSecrets();
    std::lock_guard lock(secrets.mu);
    for (const Form& form : secrets.forms) FindForm(text, form, shown);
  }
  if (shown.empty()) return text;
  std::sort(shown.begin(), shown.end());
  std::string out;
  size_t copied = 0;
  for (size_t i = 0; i < shown.size();) {
    auto [begin, end] = shown[i];
    for (++i; i < shown.size() && shown[i].first <= end; ++i) end = std::max(end, shown[i].second);
    out.append(text, copied, begin - copied);
    out += kMask;
    copied = end;
  }
  out.append(text, copied);
  return out;
}

void Forward(gpr_log_func_args* args) {
  const log::Level level =
      args->severity == GPR_LOG_SEVERITY_ERROR ? log::Level::kDebug : log::Level::kTrace;
  if (!log::Enabled(level)) return;
  std::string_view file = args->file != nullptr ? args->file : "";
  if (auto slash = file.rfind('/'); slash != std::string_view::npos) file.remove_prefix(slash + 1);
  log::Write(level, "grpc: " + Masked(args->message != nullptr ? args->message : ""),
             {{"source", fmt::format("{}:{}", file, args->line)}});
}

}  // namespace

void RouteGrpcLogs(std::string secret) {
  static std::once_flag installed;
  std::call_once(installed, [] { gpr_set_log_function(Forward); });
  if (secret.empty()) return;
  Secrets& secrets = TheSecrets();
  std::lock_guard lock(secrets.mu);
  if (std::find(secrets.values.begin(), secrets.values.end(), secret) != secrets.values.end()) {
    return;
  }
  for (Form& form : FormsOf(secret)) secrets.forms.push_back(std::move(form));
  secrets.values.push_back(std::move(secret));
}

}  // namespace vizuzado::polling
