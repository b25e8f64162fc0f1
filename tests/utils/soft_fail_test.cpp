#include "utils/soft_fail.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <new>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

#include "core/command_errors.hpp"
#include "core/json.hpp"
#include "core/log.hpp"

using trelbo::utils::error_kind_name;
using trelbo::utils::error_message;
using trelbo::utils::failure_trace;
using trelbo::utils::soft_fail;

namespace {

struct Record {
  trelbo::core::LogLevel level;
  std::string logger;
  std::string message;
};

// Captures every record and everything written to standard error while it lives.
class CapturedLog {
 public:
  CapturedLog() {
    trelbo::core::set_log_sink(
        [this](trelbo::core::LogLevel level, std::string_view logger, std::string_view message) {
          records.push_back({level, std::string(logger), std::string(message)});
        },
        trelbo::core::LogLevel::debug);
    trelbo::core::set_stderr_writer([this](std::string_view text) { stderr_text += text; });
  }
  ~CapturedLog() {
    trelbo::core::set_log_sink(nullptr);
    trelbo::core::set_stderr_writer(nullptr);
  }
  std::vector<Record> records;
  std::string stderr_text;
};

struct LedgerValidationError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// One type for a family of failures, named by its kind.
struct GitError : std::runtime_error, trelbo::utils::KindNamed {
  GitError() : std::runtime_error("git exited with 128") {}
  std::string kind_name() const override { return "GitCommandError"; }
};

}  // namespace

TEST(SoftFail, ABlockThatCompletesLogsNothing) {
  CapturedLog log;
  bool ran = false;
  soft_fail("agent session-start hooks", [&] { ran = true; });
  EXPECT_TRUE(ran);
  EXPECT_TRUE(log.records.empty());
  EXPECT_EQ(log.stderr_text, "");
}

TEST(SoftFail, AnAudibleFailureWarnsThenLeavesATraceAndTheCallerGoesOn) {
  CapturedLog log;
  bool after_failure = false;
  soft_fail("attestation upload from the commit hook", [&] {
    throw trelbo::core::BadParameter("no API key");
    after_failure = true;
  });
  EXPECT_FALSE(after_failure);
  ASSERT_EQ(log.records.size(), 2u);
  EXPECT_EQ(log.records[0].level, trelbo::core::LogLevel::warning);
  EXPECT_EQ(log.records[0].logger, "trelbo.utils.soft_fail");
  EXPECT_EQ(log.records[0].message,
            "attestation upload from the commit hook did not complete (BadParameter: no API key)");
  EXPECT_EQ(log.records[1].level, trelbo::core::LogLevel::debug);
  EXPECT_EQ(log.records[1].message,
            "attestation upload from the commit hook failed\nBadParameter: no API key");
  // The warning reaches standard error as one line; the debug record does not.
  EXPECT_NE(log.stderr_text.find(
                "attestation upload from the commit hook did not complete (BadParameter: no API key)"),
            std::string::npos);
  EXPECT_EQ(log.stderr_text.find("failed"), std::string::npos);
}

TEST(SoftFail, AQuietFailureLeavesOnlyTheDebugRecord) {
  CapturedLog log;
  soft_fail("commit catch-up at session start", [] { throw LedgerValidationError("bad round"); },
            {.audible = false});
  ASSERT_EQ(log.records.size(), 1u);
  EXPECT_EQ(log.records[0].level, trelbo::core::LogLevel::debug);
  EXPECT_EQ(log.records[0].message, "commit catch-up at session start failed\nLedgerValidationError: bad round");
  EXPECT_EQ(log.stderr_text, "");
}

TEST(SoftFail, AnEmptyMessageStillGivesTheWholeWarning) {
  CapturedLog log;
  soft_fail("skills install", [] { throw LedgerValidationError(""); });
  ASSERT_FALSE(log.records.empty());
  EXPECT_EQ(log.records[0].message, "skills install did not complete (LedgerValidationError: )");
}

TEST(SoftFail, AnExitRequestPassesThroughUnlogged) {
  CapturedLog log;
  try {
    soft_fail("setup", [] { throw trelbo::core::Exit{3}; });
    FAIL() << "the exit request was absorbed";
  } catch (const trelbo::core::Exit& exit) {
    EXPECT_EQ(exit.code, 3);
  }
  EXPECT_TRUE(log.records.empty());
}

TEST(ErrorKindName, NamesTheFailuresAsTheWarningShowsThem) {
  struct Case {
    std::exception_ptr failure;
    std::string kind;
    std::string message;
  };
  auto failure_of = [](auto&& thrower) {
    try {
      thrower();
    } catch (...) {
      return std::current_exception();
    }
    return std::exception_ptr();
  };
  std::vector<Case> cases = {
      {failure_of([] {
         throw std::filesystem::filesystem_error("cannot open", "/x/it's",
                                                 std::make_error_code(std::errc::permission_denied));
       }),
       "OSError", "[Errno 13] Permission denied: \"/x/it's\""},
      {failure_of([] {
         throw std::filesystem::filesystem_error("cannot rename", "a", "b",
                                                 std::make_error_code(std::errc::cross_device_link));
       }),
       "OSError", "[Errno 18] Invalid cross-device link: 'a' -> 'b'"},
      {failure_of([] { throw std::system_error(std::make_error_code(std::errc::no_such_file_or_directory)); }),
       "OSError", "[Errno 2] No such file or directory"},
      {failure_of([] { throw std::bad_alloc(); }), "MemoryError", "std::bad_alloc"},
      {failure_of([] { throw std::invalid_argument("bad slug"); }), "ValueError", "bad slug"},
      {failure_of([] { auto ignored = trelbo::core::Json::parse("{"); (void)ignored; }), "JSONDecodeError", ""},
      {failure_of([] { (void)trelbo::core::Json::parse("[]").get<std::string>(); }), "TypeError", ""},
      {failure_of([] { (void)trelbo::core::Json::object().at("missing"); }), "KeyError", ""},
      {failure_of([] { throw trelbo::core::UsageError("wrong"); }), "UsageError", "wrong"},
      {failure_of([] { throw GitError(); }), "GitCommandError", "git exited with 128"},
      {failure_of([] { throw std::runtime_error("plain"); }), "runtime_error", "plain"},
  };
  for (const Case& c : cases) {
    try {
      std::rethrow_exception(c.failure);
    } catch (const std::exception& error) {
      EXPECT_EQ(error_kind_name(error), c.kind) << error.what();
      if (!c.message.empty()) EXPECT_EQ(error_message(error), c.message);
    }
  }
}

TEST(FailureTrace, ShowsNestedFailuresInnermostFirst) {
  std::exception_ptr failure;
  try {
    try {
      throw LedgerValidationError("round 3 does not follow round 1");
    } catch (...) {
      std::throw_with_nested(std::runtime_error("seal failed"));
    }
  } catch (...) {
    failure = std::current_exception();
  }
  EXPECT_EQ(failure_trace(failure),
            "LedgerValidationError: round 3 does not follow round 1\n\n"
            "The above exception was the direct cause of the following exception:\n\n"
            "runtime_error: seal failed");
  try {
    std::rethrow_exception(failure);
  } catch (const std::exception& error) {
    EXPECT_EQ(error_kind_name(error), "runtime_error");
  }
}
