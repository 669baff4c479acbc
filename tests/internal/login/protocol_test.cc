#include "internal/login/protocol.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <variant>

namespace vizuzado::login {
namespace {

using ::testing::HasSubstr;

constexpr char kFingerprint[] = "SHA256:uNiVztksCsDhcc0u9e8BujQXVUpKZIDTMczCvj3tD2s";
constexpr char kSha[] = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

TEST(LoginProtocolTest, EncodesEachMessageAsOneLine) {
  struct Case {
    std::string line;
    std::string want;
  };
  const Case cases[] = {
      {Encode(Login{.key_fingerprint = kFingerprint,
                    .login = LoginKind::kCommand,
                    .command = "tar c /etc <x>",
                    .recording = "20261217T100000Z-42-a1b2c3.cast",
                    .sshd_pid = 42}),
       std::string(R"({"type":"login","key_fingerprint":")") + kFingerprint +
           R"(","login":"command","command":"tar c /etc \u003cx\u003e",)"
           R"("recording":"20261217T100000Z-42-a1b2c3.cast","sshd_pid":42})"
           "\n"},
      {Encode(Login{.key_fingerprint = kFingerprint,
                    .login = LoginKind::kSftp,
                    .recording_error = "disk full",
                    .sshd_pid = 7}),
       std::string(R"({"type":"login","key_fingerprint":")") + kFingerprint +
           R"(","login":"sftp","recording_error":"disk full","sshd_pid":7})"
           "\n"},
      {Encode(Answer{.session_id = "s-1"}), "{\"session_id\":\"s-1\"}\n"},
      {Encode(Answer{}), "{\"session_id\":\"\"}\n"},
      {Encode(RecordingRemoved{.recording = "a.cast", .size = 9}),
       "{\"type\":\"recording_removed\",\"recording\":\"a.cast\",\"size\":9}\n"},
      {Encode(Logout{.duration = 1.5, .exit_status = -1, .bytes_in = 3, .bytes_out = 4}),
       R"({"type":"logout","duration":1.5,"exit_status":-1,"bytes_in":3,"bytes_out":4})"
       "\n"},
      {Encode(Logout{.duration = 2,
                     .exit_status = 0,
                     .bytes_in = 0,
                     .bytes_out = 8,
                     .recording_size = 100,
                     .recording_sha256 = kSha,
                     .truncated = true}),
       std::string(R"({"type":"logout","duration":2,"exit_status":0,"bytes_in":0,"bytes_out":8,)") +
           R"("recording_size":100,"recording_sha256":")" + kSha + R"(","truncated":true})" + "\n"},
      {Encode(Ok{}), "{\"ok\":true}\n"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.line, c.want);
}

TEST(LoginProtocolTest, DecodesWhatItEncodes) {
  const Login login{.key_fingerprint = kFingerprint,
                    .login = LoginKind::kCommand,
                    .command = "printf '\\033[2J'\x01\t\xff",
                    .recording = "r.cast",
                    .sshd_pid = 2147483647};
  auto request = DecodeRequest(Encode(login));
  ASSERT_TRUE(request) << request.error().message();
  const Login& got = std::get<Login>(*request);
  EXPECT_EQ(got.key_fingerprint, login.key_fingerprint);
  EXPECT_EQ(got.login, LoginKind::kCommand);
  // The invalid byte arrives as U+FFFD; everything else byte for byte.
  EXPECT_EQ(got.command, "printf '\\033[2J'\x01\t\xEF\xBF\xBD");
  EXPECT_EQ(got.recording, "r.cast");
  EXPECT_FALSE(got.recording_error);
  EXPECT_EQ(got.sshd_pid, 2147483647);

  const Logout logout{.duration = 0.000125,
                      .exit_status = 255,
                      .bytes_in = kMaxSize,
                      .bytes_out = 0,
                      .recording_size = kMaxSize,
                      .recording_sha256 = kSha,
                      .truncated = false,
                      .recording_error = "fsync: EIO"};
  request = DecodeRequest(Encode(logout));
  ASSERT_TRUE(request) << request.error().message();
  const Logout& out = std::get<Logout>(*request);
  EXPECT_EQ(out.duration, logout.duration);
  EXPECT_EQ(out.exit_status, 255);
  EXPECT_EQ(out.bytes_in, kMaxSize);
  EXPECT_EQ(out.recording_size, kMaxSize);
  EXPECT_EQ(out.recording_sha256, kSha);
  EXPECT_EQ(out.truncated, false);
  EXPECT_EQ(out.recording_error, "fsync: EIO");

  request = DecodeRequest(Encode(RecordingRemoved{.recording = "old.cast", .size = 8388608}));
  ASSERT_TRUE(request) << request.error().message();
  EXPECT_EQ(std::get<RecordingRemoved>(*request).recording, "old.cast");
  EXPECT_EQ(std::get<RecordingRemoved>(*request).size, 8388608);

  auto answer = DecodeAnswer(Encode(Answer{.session_id = "abc"}));
  ASSERT_TRUE(answer) << answer.error().message();
  EXPECT_EQ(answer->session_id, "abc");
  EXPECT_TRUE(DecodeOk(Encode(Ok{})));
}

// The worst texts a wrapper may hand over (every byte escaped at six bytes, and far over their
// bounds) still make a line that fits and decodes, cut to the bounds.
TEST(LoginProtocolTest, EncodedTextsAreCutToFit) {
  const std::string controls(100'000, '\x1b');
  const Login login{.key_fingerprint = kFingerprint,
                    .login = LoginKind::kCommand,
                    .command = controls,
                    .recording = "r.cast",
                    .recording_error = controls,
                    .sshd_pid = 1};
  const std::string line = Encode(login);
  EXPECT_LE(line.size(), kMaxLineBytes + 1);
  auto request = DecodeRequest(line);
  ASSERT_TRUE(request) << request.error().message();
  EXPECT_EQ(std::get<Login>(*request).command->size(), kMaxCommandBytes);
  EXPECT_EQ(std::get<Login>(*request).recording_error->size(), kMaxErrorBytes);

  // A cut never splits a character: 1024 bytes hold 341 three-byte characters.
  std::string euros;
  for (int i = 0; i < 2000; ++i) euros += "\xE2\x82\xAC";
  request = DecodeRequest(Encode(Login{.key_fingerprint = kFingerprint,
                                       .login = LoginKind::kCommand,
                                       .command = euros,
                                       .sshd_pid = 1}));
  ASSERT_TRUE(request) << request.error().message();
  EXPECT_EQ(*std::get<Login>(*request).command, euros.substr(0, 341 * 3));
}

std::string LoginWith(const std::string& members) {
  return std::string(R"({"type":"login","key_fingerprint":")") + kFingerprint +
         R"(","login":"shell",)" + members + "}";
}
std::string LogoutWith(const std::string& members) {
  return R"({"type":"logout","duration":1,"exit_status":0,"bytes_in":1,"bytes_out":2)" + members +
         "}";
}

TEST(LoginProtocolTest, RefusesBadRequests) {
  struct Case {
    std::string line;
    std::string what;  // part of the error's text
    const Error* identity = &ErrBadMessage;
  };
  const std::string big(1 << 20, 'a');
  const Case cases[] = {
      {"", "invalid JSON"},
      {"\n", "invalid JSON"},
      {"{", "invalid JSON"},
      {"not json", "invalid JSON"},
      {R"({"type":"login"} {})", "invalid JSON"},
      {"[1,2]", "array instead of an object"},
      {"\"login\"", "string instead of an object"},
      {"{}\n{}", "more than one line"},
      {"{\"type\":\"login\"}\n\n", "more than one line"},
      // A raw control byte inside a string is no JSON; neither is invalid UTF-8.
      {LoginWith("\"sshd_pid\":1,\"command\":\"a\x1b[2Jb\""), "invalid JSON"},
      {LoginWith(std::string("\"sshd_pid\":1,\"command\":\"a\0b\"", 24)), "invalid JSON"},
      {LoginWith("\"sshd_pid\":1,\"command\":\"\xff\""), "invalid JSON"},
      {"{\"type\":\"login\",\"command\":\"" + big + "\"}", "more than 8192 bytes", &ErrLineTooLong},
      {std::string(kMaxLineBytes + 1, ' '), "more than 8192 bytes", &ErrLineTooLong},
      {R"({"login":"shell"})", "without type"},
      {R"({"type":7})", "type is not a string"},
      {R"({"type":"shutdown"})", "unknown type \"shutdown\""},
      {R"({"type":"Login"})", "unknown type"},
      // login
      {std::string(R"({"type":"login","key_fingerprint":")") + kFingerprint +
           R"(","login":"shell"})",
       "login without sshd_pid"},
      {R"({"type":"login","login":"shell","sshd_pid":1})", "login without key_fingerprint"},
      {LoginWith("\"sshd_pid\":\"42\""), "login.sshd_pid is a string, not a whole number"},
      {LoginWith("\"sshd_pid\":42.5"), "login.sshd_pid is a number, not a whole number"},
      {LoginWith("\"sshd_pid\":1e3"), "not a whole number"},
      {LoginWith("\"sshd_pid\":0"), "login.sshd_pid outside 1..2147483647"},
      {LoginWith("\"sshd_pid\":-5"), "outside"},
      {LoginWith("\"sshd_pid\":2147483648"), "outside"},
      {LoginWith("\"sshd_pid\":18446744073709551615"), "outside"},
      {LoginWith("\"sshd_pid\":99999999999999999999999"), "not a whole number"},
      {LoginWith("\"sshd_pid\":true"), "is a bool"},
      {LoginWith("\"sshd_pid\":1,\"command\":[\"ls\"]"), "login.command is a array"},
      {LoginWith("\"sshd_pid\":1,\"command\":\"" + std::string(1025, 'x') + "\""),
       "login.command longer than 1024 bytes"},
      {LoginWith("\"sshd_pid\":1,\"recording\":\"../../etc/passwd\""),
       "login.recording not a file name"},
      {LoginWith("\"sshd_pid\":1,\"recording\":\"\""), "not a file name"},
      {LoginWith("\"sshd_pid\":1,\"recording\":\".hidden\""), "not a file name"},
      {LoginWith("\"sshd_pid\":1,\"recording\":\"a\\u001bb\""), "not a file name"},
      {LoginWith("\"sshd_pid\":1,\"recording_error\":\"" + std::string(257, 'e') + "\""),
       "longer than 256 bytes"},
      {R"({"type":"login","key_fingerprint":"MD5:aa:bb","login":"shell","sshd_pid":1})",
       "key_fingerprint not SHA256:<base64>"},
      {R"({"type":"login","key_fingerprint":"SHA256:","login":"shell","sshd_pid":1})",
       "key_fingerprint not"},
      {R"({"type":"login","key_fingerprint":"SHA256:a\nb","login":"shell","sshd_pid":1})",
       "key_fingerprint not"},
      {R"({"type":"login","key_fingerprint":"SHA256:a\u000ab","login":"shell","sshd_pid":1})",
       "key_fingerprint not"},
      {std::string(R"({"type":"login","key_fingerprint":")") + kFingerprint +
           R"(","login":"root","sshd_pid":1})",
       "login.login not shell, command or sftp"},
      {std::string(R"({"type":"login","key_fingerprint":")") + kFingerprint +
           R"(","login":"command","sshd_pid":1})",
       "a command login without command"},
      // recording_removed
      {R"({"type":"recording_removed","size":1})", "recording_removed without recording"},
      {R"({"type":"recording_removed","recording":"a.cast"})", "recording_removed without size"},
      {R"({"type":"recording_removed","recording":"a.cast","size":-1})",
       "outside 0..9007199254740992"},
      {R"({"type":"recording_removed","recording":"a.cast","size":9007199254740993})", "outside"},
      {R"({"type":"recording_removed","recording":"/etc/x","size":1})", "not a file name"},
      // logout
      {R"({"type":"logout","exit_status":0,"bytes_in":1,"bytes_out":2})",
       "logout without duration"},
      {R"({"type":"logout","duration":-1,"exit_status":0,"bytes_in":1,"bytes_out":2})",
       "logout.duration outside 0..1000000000"},
      {R"({"type":"logout","duration":1e300,"exit_status":0,"bytes_in":1,"bytes_out":2})",
       "outside"},
      {R"({"type":"logout","duration":"1","exit_status":0,"bytes_in":1,"bytes_out":2})",
       "logout.duration is a string, not a number"},
      {R"({"type":"logout","duration":1,"exit_status":256,"bytes_in":1,"bytes_out":2})",
       "logout.exit_status outside -1..255"},
      {R"({"type":"logout","duration":1,"exit_status":-2,"bytes_in":1,"bytes_out":2})", "outside"},
      {R"({"type":"logout","duration":1,"exit_status":0,"bytes_out":2})",
       "logout without bytes_in"},
      {LogoutWith(",\"recording_sha256\":\"xyz\""), "recording_sha256 not 64 hex digits"},
      {LogoutWith(",\"recording_sha256\":\"" + std::string(64, 'g') + "\""), "not 64 hex digits"},
      {LogoutWith(",\"recording_sha256\":\"" + std::string(65, 'a') + "\""),
       "recording_sha256 longer than 64 bytes"},
      {LogoutWith(",\"truncated\":1"), "logout.truncated is a number, not a bool"},
      {LogoutWith(",\"recording_size\":1.5"), "not a whole number"},
  };
  for (const Case& c : cases) {
    auto got = DecodeRequest(c.line);
    ASSERT_FALSE(got) << c.line.substr(0, 200);
    EXPECT_TRUE(Is(got.error(), *c.identity)) << got.error().message();
    EXPECT_THAT(got.error().message(), HasSubstr(c.what)) << c.line.substr(0, 200);
  }
}

TEST(LoginProtocolTest, RefusesBadAnswers) {
  struct Case {
    std::string line;
    std::string what;
  };
  const Case cases[] = {
      {"{}", "answer without session_id"},
      {R"({"session_id":7})", "answer.session_id is a number, not a string"},
      {"{\"session_id\":\"" + std::string(257, 's') + "\"}", "longer than 256 bytes"},
      {"", "invalid JSON"},
  };
  for (const Case& c : cases) {
    auto got = DecodeAnswer(c.line);
    ASSERT_FALSE(got) << c.line;
    EXPECT_TRUE(Is(got.error(), ErrBadMessage));
    EXPECT_THAT(got.error().message(), HasSubstr(c.what));
  }
  const std::string bad_oks[] = {"{}", R"({"ok":false})", R"({"ok":"true"})", "true"};
  for (const std::string& line : bad_oks) {
    auto got = DecodeOk(line);
    ASSERT_FALSE(got) << line;
    EXPECT_TRUE(Is(got.error(), ErrBadMessage));
  }
}

TEST(LoginProtocolTest, IgnoresUnknownMembersAndNull) {
  auto got = DecodeRequest(LoginWith("\"sshd_pid\":9,\"future\":{\"a\":[1]},\"command\":null"));
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(std::get<Login>(*got).sshd_pid, 9);
  EXPECT_FALSE(std::get<Login>(*got).command);
}

TEST(LoginProtocolTest, RecordingNames) {
  for (std::string_view good : {"20261217T100000Z-4242-a1b2c3.cast", "a", "x_y-z.cast"}) {
    EXPECT_TRUE(IsRecordingName(good)) << good;
  }
  for (std::string_view bad : {"", ".", "..", "../x", "a/b", ".cast", "a b", "a\nb", "é.cast"}) {
    EXPECT_FALSE(IsRecordingName(bad)) << bad;
  }
  EXPECT_FALSE(IsRecordingName(std::string(129, 'a')));
}

}  // namespace
}  // namespace vizuzado::login
