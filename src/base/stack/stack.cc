#include "base/stack/stack.h"

#include <cxxabi.h>
#include <dlfcn.h>
#include <execinfo.h>
#include <fmt/format.h>

#include <algorithm>
#include <cstdlib>
#include <exception>
#include <memory>
#include <string_view>
#include <typeinfo>

namespace vizuzado::stack {
namespace {

constexpr int kMaxFrames = 64;

struct FreeDeleter {
  void operator()(void* p) const { std::free(p); }
};

// The readable form of a mangled name, or the name itself when it does not demangle (C
// functions, main).
std::string Demangle(const char* mangled) {
  int status = 0;
  std::unique_ptr<char, FreeDeleter> out(abi::__cxa_demangle(mangled, nullptr, nullptr, &status));
  if (status == 0 && out) return out.get();
  return mangled;
}

// backtrace_symbols gives "module(symbol+0xoff) [0xaddr]", with an empty symbol when the
// binary exports no name for the address. Rewrites it as "symbol+0xoff in module".
std::string FormatFrame(std::string_view raw) {
  const size_t open = raw.find('(');
  const size_t close = raw.find(')', open == std::string_view::npos ? 0 : open);
  if (open == std::string_view::npos || close == std::string_view::npos) return std::string(raw);
  std::string_view module = raw.substr(0, open);
  std::string_view inside = raw.substr(open + 1, close - open - 1);
  std::string_view address = raw.substr(close + 1);
  while (!address.empty() && address.front() == ' ') address.remove_prefix(1);

  std::string_view symbol = inside;
  std::string_view offset;
  if (const size_t plus = inside.rfind('+'); plus != std::string_view::npos) {
    symbol = inside.substr(0, plus);
    offset = inside.substr(plus);
  }
  std::string name = symbol.empty() ? std::string("??") : Demangle(std::string(symbol).c_str());
  return fmt::format("{}{} {} in {}", name, offset, address, module);
}

}  // namespace

std::string CurrentStack() {
  void* frames[kMaxFrames];
  const int n = backtrace(frames, kMaxFrames);
  std::unique_ptr<char*, FreeDeleter> symbols(backtrace_symbols(frames, n));
  // Frame 0 is normally this function; a sanitizer's wrapper of backtrace() can come first.
  int first = 1;
  for (int i = 0; i < std::min(n, 3); ++i) {
    Dl_info info{};
    if (dladdr(frames[i], &info) != 0 && info.dli_saddr == reinterpret_cast<void*>(&CurrentStack)) {
      first = i + 1;
      break;
    }
  }
  std::string out;
  for (int i = first; i < n; ++i) {
    std::string frame = symbols ? FormatFrame(symbols.get()[i]) : fmt::format("{}", frames[i]);
    out += fmt::format("#{} {}\n", i - first, frame);
  }
  return out;
}

std::string DescribeCurrentException() {
  std::exception_ptr current = std::current_exception();
  if (!current) return "no exception";
  try {
    std::rethrow_exception(current);
  } catch (const std::exception& e) {
    return fmt::format("{}: {}", Demangle(typeid(e).name()), e.what());
  } catch (const char* text) {
    return text ? std::string(text) : std::string("unknown exception");
  } catch (const std::string& text) {
    return text;
  } catch (...) {
    return "unknown exception";
  }
}

}  // namespace vizuzado::stack
