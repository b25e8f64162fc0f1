#include "utils/soft_fail.hpp"

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <new>
#include <system_error>
#include <typeinfo>
#include <vector>

#include <fmt/format.h>

#include "core/json.hpp"
#include "core/log.hpp"
#include "core/text.hpp"

#if defined(__GNUG__) || defined(__clang__)
#include <cxxabi.h>
#endif

namespace trelbo::utils {

namespace {

std::string demangle(const char* name) {
#if defined(__GNUG__) || defined(__clang__)
  int status = 0;
  std::unique_ptr<char, void (*)(void*)> readable(abi::__cxa_demangle(name, nullptr, nullptr, &status),
                                                   std::free);
  if (status == 0 && readable) return readable.get();
#endif
  return name;
}

// "std::_Nested_exception<ns::Kind>" (what std::throw_with_nested makes) reads as "ns::Kind".
std::string unwrap_nested(std::string name) {
  for (std::string_view wrapper : {"std::_Nested_exception<", "std::__nested<"}) {
    if (core::starts_with(name, wrapper) && name.back() == '>') {
      return name.substr(wrapper.size(), name.size() - wrapper.size() - 1);
    }
  }
  return name;
}

// "a::b<c::d>::Kind<x>" -> "Kind"; on MSVC "class a::Kind" -> "Kind".
std::string short_name(std::string_view qualified) {
  std::string outside;
  int depth = 0;
  for (char c : qualified) {
    if (c == '<') {
      ++depth;
    } else if (c == '>') {
      --depth;
    } else if (depth == 0) {
      outside += c;
    }
  }
  std::size_t colon = outside.rfind("::");
  std::string name = colon == std::string::npos ? outside : outside.substr(colon + 2);
  std::size_t space = name.rfind(' ');
  return space == std::string::npos ? name : name.substr(space + 1);
}

const std::system_error* as_os_error(const std::exception& error) {
  auto* system = dynamic_cast<const std::system_error*>(&error);
  if (system == nullptr) return nullptr;
  const std::error_category& category = system->code().category();
  if (category != std::generic_category() && category != std::system_category()) return nullptr;
  return system;
}

}  // namespace

std::string error_kind_name(const std::exception& error) {
  if (auto* named = dynamic_cast<const KindNamed*>(&error)) return named->kind_name();
  if (dynamic_cast<const std::system_error*>(&error) != nullptr) return "OSError";
  if (dynamic_cast<const std::bad_alloc*>(&error) != nullptr) return "MemoryError";
  if (dynamic_cast<const nlohmann::detail::parse_error*>(&error) != nullptr) return "JSONDecodeError";
  if (dynamic_cast<const nlohmann::detail::type_error*>(&error) != nullptr) return "TypeError";
  if (dynamic_cast<const nlohmann::detail::out_of_range*>(&error) != nullptr) return "KeyError";
  std::string qualified = unwrap_nested(demangle(typeid(error).name()));
  std::string name = short_name(qualified);
  if (name == "invalid_argument" && core::starts_with(qualified, "std::")) return "ValueError";
  return name.empty() ? std::string("Exception") : name;
}

std::string error_message(const std::exception& error) {
  const std::system_error* os_error = as_os_error(error);
  if (os_error == nullptr) return error.what();
  std::string message = fmt::format("[Errno {}] {}", os_error->code().value(), os_error->code().message());
  if (auto* fs_error = dynamic_cast<const std::filesystem::filesystem_error*>(&error)) {
    if (!fs_error->path1().empty()) {
      message += ": " + core::py_repr(fs_error->path1().string());
      if (!fs_error->path2().empty()) message += " -> " + core::py_repr(fs_error->path2().string());
    }
  }
  return message;
}

std::string kind_and_message(const std::exception& error) {
  return error_kind_name(error) + ": " + error_message(error);
}

std::string failure_trace(const std::exception_ptr& failure) {
  std::vector<std::string> chain;  // outermost first
  std::exception_ptr current = failure;
  while (current) {
    try {
      std::rethrow_exception(current);
    } catch (const std::exception& error) {
      chain.push_back(kind_and_message(error));
      auto* nested = dynamic_cast<const std::nested_exception*>(&error);
      current = nested != nullptr ? nested->nested_ptr() : nullptr;
    } catch (...) {
      chain.push_back("unknown failure");
      current = nullptr;
    }
  }
  std::string trace;
  for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
    if (!trace.empty()) trace += "\n\nThe above exception was the direct cause of the following exception:\n\n";
    trace += *it;
  }
  return trace;
}

void soft_fail(std::string_view what, const std::function<void()>& block, SoftFailOptions options) {
  try {
    block();
  } catch (const std::exception& error) {
    core::Logger logger = core::get_logger("trelbo.utils.soft_fail");
    if (options.audible) {
      logger.warning(fmt::format("{} did not complete ({}: {})", what, error_kind_name(error),
                                 error_message(error)));
    }
    logger.debug(fmt::format("{} failed\n{}", what, failure_trace(std::current_exception())));
  }
}

}  // namespace trelbo::utils
