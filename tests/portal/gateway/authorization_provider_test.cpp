/*
 * Exercises the built-in user store: creating and authenticating users, changing passwords, and
 * saving and loading the user file in its enciphered and plain forms. The fixture gives each test
 * a fresh provider over a temporary directory, with a fake gateway whose flag decides whether
 * errors are logged. Users live in memory until Save or a password change writes them, so round
 * trips are checked through a second provider that knows only the file. Expected refusals go
 * through ErrorOf, which turns the exception into text.
 */
#include "portal/gateway/authorization_provider.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "pack/log_writer.h"

namespace konvero::portal::gateway {
namespace {

namespace fs = std::filesystem;

// A file that cannot be opened reads as an empty string, so a search in a log that was never
// written finds nothing instead of failing.
std::string ReadFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// The temporary stream closes at the end of the statement, so the bytes are in the file before a
// following Load.
void WriteFile(const fs::path& p, const std::string& content) {
  std::ofstream(p, std::ios::binary | std::ios::trunc) << content;
}

struct FakeGateway : ProviderGateway {
  bool write_log = false;
  bool WriteLog() const override { return write_log; }
};

class ProviderTest : public ::testing::Test {
 protected:
  fs::path dir_ = fs::temp_directory_path() / ("konvero-provider-" + std::to_string(::getpid()));
  // Members are built in declaration order: the log needs dir_, and the provider takes the log's
  // address, so both must stay above it.
  pack::LogWriter log_{dir_ / "logs"};
  FakeGateway gateway_;
  BuiltInAuthorizationProvider provider_{&log_, "default-key-15c"};
  pack::Record login_;

  void SetUp() override {
    fs::create_directories(dir_);
    provider_.hash_cost = {1, 8192};  // the smallest Argon2id cost keeps the tests quick
    provider_.SetGateway(&gateway_);
    provider_.SetConnectionString((dir_ / "users.info").string());
  }
  void TearDown() override { fs::remove_all(dir_); }

  // Catches AuthorizationError alone; another exception type escapes and fails the test. The fixed
  // text for a normal return makes a missing refusal show up in the comparison.
  std::string ErrorOf(const std::function<void()>& f) {
    try {
      f();
    } catch (const AuthorizationError& e) {
      return e.what();
    }
    return "(no error)";
  }
  std::string LogText() { return ReadFile(log_.TodaysFile(kProviderLogName)); }
};

TEST_F(ProviderTest, FirstLoginCreatesTheUserAndLaterLoginsNeedTheSamePassword) {
  ASSERT_FALSE(provider_.IsUser("ann"));
  provider_.CreateNewUser(nullptr, login_, "ann", "p");
  std::string stored = provider_.UserList()["ann"].AsRecord().AsText("pwd");
  EXPECT_TRUE(stored.starts_with("$argon2id$")) << "kept in the clear: " << stored;

  EXPECT_TRUE(provider_.IsUser("ann"));
  EXPECT_TRUE(provider_.IsUser("ANN"));
  EXPECT_EQ(ErrorOf([&] { provider_.AuthenticateUser(nullptr, login_, "ann", "q"); }),
            "Authentication failed: ann");
  // User names ignore case, as the lookup of "ANN" shows, but passwords do not.
  EXPECT_EQ(ErrorOf([&] { provider_.AuthenticateUser(nullptr, login_, "ann", "P"); }),
            "Authentication failed: ann");
  EXPECT_TRUE(provider_.AuthenticateUser(nullptr, login_, "ann", "p"));
  EXPECT_EQ(provider_.UserList()["ann"].AsRecord().AsText("pwd"), stored);  // the verified hash stays

  provider_.CreateNewUser(nullptr, login_, "bob", "");
  EXPECT_TRUE(provider_.AuthenticateUser(nullptr, login_, "bob", ""));
  EXPECT_TRUE(provider_.IsAllowed("ann", "bob", "anything", true));
}

TEST_F(ProviderTest, EmptyOrganizationOfAReturningUserBecomesUnknown) {
  provider_.CreateNewUser(nullptr, login_, "ann", "p");
  EXPECT_FALSE(login_.Contains("Organization"));  // the first login is not changed
  login_.SetText("Organization", "");
  provider_.AuthenticateUser(nullptr, login_, "ann", "p");
  EXPECT_EQ(login_.KindOf("Organization"), pack::ValueKind::kString);
  EXPECT_EQ(login_.AsText("Organization"), "Unknown Organisation");
  login_.SetText("Organization", "ACME");
  provider_.AuthenticateUser(nullptr, login_, "ann", "p");
  EXPECT_EQ(login_.AsText("Organization"), "ACME");
}

TEST_F(ProviderTest, EncipheredFileRoundTripAndLayout) {
  provider_.CreateNewUser(nullptr, login_, "ann", "p");
  // This field name would be readable in a plain file, which gives the search for it below its
  // meaning.
  provider_.UserList().Field("ann").AsRecord().SetBoolean("RestrictAccess", true);
  provider_.Save();

  std::string file = ReadFile(provider_.ConnectionString());
  ASSERT_TRUE(file.ends_with("@KVR@"));
  uint32_t length = 0;
  // The file ends in a four-byte body length, lowest byte first, and the five-byte marker. A body
  // of 300 bytes is followed by 2C 01 00 00 and makes a file of 309. The cast to uint8_t keeps
  // bytes above 7F from being sign-extended into the higher bits.
  for (int i = 0; i < 4; ++i) length |= uint32_t{static_cast<uint8_t>(file[file.size() - 9 + i])} << (8 * i);
  EXPECT_EQ(length + 9, file.size());
  EXPECT_EQ(file.find("RestrictAccess"), std::string::npos);

  BuiltInAuthorizationProvider reader(&log_, "default-key-15c");
  reader.SetConnectionString(provider_.ConnectionString());
  reader.Load();
  EXPECT_TRUE(reader.UserList().Equals(provider_.UserList()));
  EXPECT_TRUE(reader.AuthenticateUser(nullptr, login_, "ann", "p"));
  EXPECT_NE(LogText().find("Sucessfully decrypted."), std::string::npos);

  // A reader with another key still opens a file written under the default key.
  BuiltInAuthorizationProvider other_key(&log_, "default-key-15c");
  other_key.encryption_password = "something else";
  other_key.SetConnectionString(provider_.ConnectionString());
  other_key.Load();
  EXPECT_TRUE(other_key.UserList().Equals(provider_.UserList()));
}

TEST_F(ProviderTest, PlainFileRoundTrip) {
  provider_.encrypt = false;
  provider_.CreateNewUser(nullptr, login_, "ann", "p");
  provider_.Save();
  std::string text = ReadFile(provider_.ConnectionString());
  EXPECT_TRUE(text.starts_with(R"({"ann":{"pwd":"$argon2id$)")) << text;

  BuiltInAuthorizationProvider reader(&log_, "default-key-15c");
  reader.SetConnectionString(provider_.ConnectionString());
  reader.Load();
  EXPECT_TRUE(reader.UserList().Equals(provider_.UserList()));
  EXPECT_NE(LogText().find("File is not encrypted."), std::string::npos);
}

TEST_F(ProviderTest, UnreadableFilesLeaveTheUsersIntact) {
  provider_.CreateNewUser(nullptr, login_, "ann", "p");
  provider_.Save();
  std::string good = ReadFile(provider_.ConnectionString());
  std::string path = provider_.ConnectionString();

  std::string tampered = good;
  // One bit changes inside the body while the length and marker still fit the file, so only the
  // content is wrong.
  tampered[20] ^= 1;
  std::string bad_length = good;
  // Flips the lowest bit of the length, so a body of 300 bytes would be announced as 301.
  bad_length[good.size() - 9] ^= 1;
  struct Case {
    const char* name;
    std::string content;
  };
  // In the third case "abcd" takes the place of the length and no body precedes it. The last has
  // no marker and breaks off in the middle of a value.
  Case cases[] = {{"tampered body", tampered},
                  {"length field off", bad_length},
                  {"marker only", std::string("abcd@KVR@")},
                  {"broken plain text", "{\"ann\": "}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WriteFile(path, c.content);
    EXPECT_EQ(ErrorOf([&] { provider_.Load(); }), "Can't read infofile: " + path);
    // A failed Load must not touch the list in memory, so the new users may replace the old ones
    // only once the whole file has been read.
    EXPECT_TRUE(provider_.IsUser("ann"));
  }

  // Both the constructor's key and the password differ from the writer's, because either one alone
  // could open the file.
  BuiltInAuthorizationProvider wrong_keys(&log_, "another-default");
  wrong_keys.encryption_password = "wrong";
  wrong_keys.SetConnectionString(path);
  // The loop left the broken text in the file; without the good bytes the refusal would say
  // nothing about the keys.
  WriteFile(path, good);
  EXPECT_EQ(ErrorOf([&] { wrong_keys.Load(); }), "Can't read infofile: " + path);
}

TEST_F(ProviderTest, MissingOrTinyFilesGiveNoUsers) {
  provider_.CreateNewUser(nullptr, login_, "ann", "p");
  // Ann was never saved, so a missing file empties the list, unlike an unreadable one, which
  // leaves it alone.
  provider_.Load();  // no file yet
  EXPECT_TRUE(provider_.UserList().empty());
  provider_.CreateNewUser(nullptr, login_, "ann", "p");
  // Five bytes cannot hold the nine-byte trailer, and this counts as no users rather than as an
  // error.
  WriteFile(provider_.ConnectionString(), "@KVR@");
  provider_.Load();
  EXPECT_TRUE(provider_.UserList().empty());
  EXPECT_NE(LogText().find("User info doesn't exist."), std::string::npos);
}

TEST_F(ProviderTest, ChangePasswordChecksTheOldOneAndSavesAtOnce) {
  provider_.CreateNewUser(nullptr, login_, "ann", "old");
  EXPECT_EQ(ErrorOf([&] { provider_.ChangePassword(nullptr, login_, "ann", "wrong", "new", true); }),
            "Error changing password");
  // An unknown user gives false without an exception, whereas a wrong old password throws. Neither
  // attempt may create the file.
  EXPECT_FALSE(provider_.ChangePassword(nullptr, login_, "nobody", "", "x", false));
  EXPECT_FALSE(fs::exists(provider_.ConnectionString()));

  EXPECT_TRUE(provider_.ChangePassword(nullptr, login_, "ann", "old", "new", true));
  // Save is not called here, so the file can only come from ChangePassword itself.
  ASSERT_TRUE(fs::exists(provider_.ConnectionString()));
  BuiltInAuthorizationProvider reader(&log_, "default-key-15c");
  reader.SetConnectionString(provider_.ConnectionString());
  reader.Load();
  EXPECT_TRUE(reader.PasswordMatches("ann", "new"));
  EXPECT_FALSE(reader.PasswordMatches("ann", "old"));
}

TEST_F(ProviderTest, PasswordsStoredInTheClearStillWorkAndGetHashed) {
  provider_.encrypt = false;
  WriteFile(provider_.ConnectionString(), R"({"ann":{"pwd":"legacy","RestrictAccess":true}})");
  provider_.Load();
  EXPECT_EQ(ErrorOf([&] { provider_.AuthenticateUser(nullptr, login_, "ann", "other"); }),
            "Authentication failed: ann");
  EXPECT_TRUE(provider_.AuthenticateUser(nullptr, login_, "ann", "legacy"));
  // Looked up after the login, which replaces the clear password with its hash; the user's other
  // fields must survive that.
  const pack::Record& ann = provider_.UserList()["ann"].AsRecord();
  EXPECT_TRUE(ann.AsText("pwd").starts_with("$argon2id$"));
  EXPECT_TRUE(ann.AsBoolean("RestrictAccess"));
}

TEST_F(ProviderTest, ErrorsReachTheLogOnlyWhenTheGatewayWritesIt) {
  provider_.CreateNewUser(nullptr, login_, "ann", "p");
  // ErrorOf only swallows the expected exception here; what counts is the log.
  ErrorOf([&] { provider_.AuthenticateUser(nullptr, login_, "ann", "x"); });
  EXPECT_EQ(LogText().find("Authentication failed"), std::string::npos);
  // The provider has to ask the gateway at each error, since the flag changes after SetGateway was
  // called.
  gateway_.write_log = true;
  ErrorOf([&] { provider_.AuthenticateUser(nullptr, login_, "ann", "x"); });
  EXPECT_NE(LogText().find("Authentication failed: ann"), std::string::npos);
}

}  // namespace
}  // namespace konvero::portal::gateway
