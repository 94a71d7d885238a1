/*
 * Tests the built-in portal authorization provider directly, with no server listening: creating
 * users, checking passwords, reading and writing the users file, and logging. The fixture supplies
 * a provider, its log, a small gateway object and a file path in a temporary directory that is
 * removed after each test. Creating a user changes only the list in memory; Save and a successful
 * ChangePassword write the file. What was written is therefore checked by pointing a second
 * provider at the same path and calling Load. Failures are compared by their exception text, and
 * log output by searching the day's log file.
 */
#include "portal/gateway/nxpPortalAuthorizationProvider.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "pack/log_writer.h"

namespace konvero {
namespace {

namespace fs = std::filesystem;

// Binary mode keeps the bytes exact, which the file layout checks need. A file that can't be
// opened gives an empty string, so LogText also works before anything was logged.
std::string ReadFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// The unnamed stream is destroyed at the end of the statement, so the content is flushed and
// closed before a following Load opens the file.
void WriteFile(const fs::path& p, const std::string& content) {
  std::ofstream(p, std::ios::binary | std::ios::trunc) << content;
}

// Answers the provider's question whether errors go to the log. Tests flip the field while the
// provider keeps its pointer to this object.
struct FakeGateway : TnxPortalProviderGateway {
  bool writeLog = false;
  bool WriteLog() const override { return writeLog; }
};

class ProviderTest : public ::testing::Test {
 protected:
  // The process id keeps test programs running side by side apart. Tests within one process share
  // the path, so TearDown has to delete it.
  fs::path dir = fs::temp_directory_path() / ("konvero-provider-" + std::to_string(::getpid()));
  LogWriter log{dir / "logs"};
  FakeGateway gateway;
  // Declared after the log because it is given the log's address: members are built in this order
  // and destroyed in reverse, so the log outlives the provider.
  TnxBuiltInPortalAuthorizationProvider provider{&log, "default-key-15c"};
  TRtcRecord login;

  void SetUp() override {
    fs::create_directories(dir);
    provider.HashCost = {1, 8192};  // the smallest Argon2id cost keeps the tests quick
    provider.setGateway(&gateway);
    // Setting the path creates no file; a test that needs one calls Save or writes it itself.
    provider.setConnectionString((dir / "users.info").string());
  }
  void TearDown() override { fs::remove_all(dir); }

  // Runs f and returns the text of an authorization error. The fixed text for a normal return
  // makes a comparison fail when no error came; an exception of another type passes through and
  // fails the test.
  std::string ErrorOf(const std::function<void()>& f) {
    try {
      f();
    } catch (const TnxPortalAuthorizationError& e) {
      return e.what();
    }
    return "(no error)";
  }
  std::string LogText() { return ReadFile(log.TodaysFile(kProviderLogName)); }
};

// User names match regardless of case, passwords do not: "ANN" is found, but "P" is refused where
// "p" was stored.
TEST_F(ProviderTest, FirstLoginCreatesTheUserAndLaterLoginsNeedTheSamePassword) {
  ASSERT_FALSE(provider.IsUser("ann"));
  provider.CreateNewUser(nullptr, login, "ann", "p");
  std::string stored = provider.UserList()["ann"].asRecord().asText("pwd");
  EXPECT_TRUE(stored.starts_with("$argon2id$")) << "kept in the clear: " << stored;

  EXPECT_TRUE(provider.IsUser("ann"));
  EXPECT_TRUE(provider.IsUser("ANN"));
  EXPECT_EQ(ErrorOf([&] { provider.AuthenticateUser(nullptr, login, "ann", "q"); }), "Authentication failed: ann");
  EXPECT_EQ(ErrorOf([&] { provider.AuthenticateUser(nullptr, login, "ann", "P"); }), "Authentication failed: ann");
  EXPECT_TRUE(provider.AuthenticateUser(nullptr, login, "ann", "p"));
  EXPECT_EQ(provider.UserList()["ann"].asRecord().asText("pwd"), stored);  // the verified hash stays

  // An empty password is stored and checked like another one, so bob can log in with "".
  provider.CreateNewUser(nullptr, login, "bob", "");
  EXPECT_TRUE(provider.AuthenticateUser(nullptr, login, "bob", ""));
  EXPECT_TRUE(provider.IsAllowed("ann", "bob", "anything", true));
}

TEST_F(ProviderTest, EmptyOrganizationOfAReturningUserBecomesUnknown) {
  provider.CreateNewUser(nullptr, login, "ann", "p");
  EXPECT_FALSE(login.contains("Organization"));  // the first login is not changed
  login.setText("Organization", "");
  provider.AuthenticateUser(nullptr, login, "ann", "p");
  // The field was set as Text and comes back as a String, so the provider replaced the value in
  // the caller's record. A name that isn't empty stays as it is.
  EXPECT_EQ(login.kindOf("Organization"), ValueKind::String);
  EXPECT_EQ(login.asText("Organization"), "Unknown Organisation");
  login.setText("Organization", "ACME");
  provider.AuthenticateUser(nullptr, login, "ann", "p");
  EXPECT_EQ(login.asText("Organization"), "ACME");
}

TEST_F(ProviderTest, EncipheredFileRoundTripAndLayout) {
  provider.CreateNewUser(nullptr, login, "ann", "p");
  provider.UserList().field("ann").asRecord().setBoolean("RestrictAccess", true);
  provider.Save();

  std::string file = ReadFile(provider.ConnectionString());
  ASSERT_TRUE(file.ends_with("@RTC@"));
  uint32_t length = 0;
  // The file ends in a four-byte length, lowest byte first, and the five-byte marker, hence the
  // offset of 9. With 100 enciphered bytes the file has 109, and the bytes 100, 0, 0, 0 start at
  // index 100. The cast to uint8_t stops a byte above 127 from being sign-extended into the higher
  // bits.
  for (int i = 0; i < 4; ++i) length |= uint32_t{static_cast<uint8_t>(file[file.size() - 9 + i])} << (8 * i);
  EXPECT_EQ(length + 9, file.size());
  EXPECT_EQ(file.find("RestrictAccess"), std::string::npos);

  TnxBuiltInPortalAuthorizationProvider reader(&log, "default-key-15c");
  reader.setConnectionString(provider.ConnectionString());
  reader.Load();
  EXPECT_TRUE(reader.UserList().equals(provider.UserList()));
  EXPECT_TRUE(reader.AuthenticateUser(nullptr, login, "ann", "p"));
  // The reader was given the fixture's log, so its messages are found here too.
  EXPECT_NE(LogText().find("Sucessfully decrypted."), std::string::npos);

  // A reader with another key still opens a file written under the default key.
  TnxBuiltInPortalAuthorizationProvider otherKey(&log, "default-key-15c");
  otherKey.EncryptionPassword = "something else";
  otherKey.setConnectionString(provider.ConnectionString());
  otherKey.Load();
  EXPECT_TRUE(otherKey.UserList().equals(provider.UserList()));
}

TEST_F(ProviderTest, PlainFileRoundTrip) {
  provider.Encrypt = false;
  provider.CreateNewUser(nullptr, login, "ann", "p");
  provider.Save();
  std::string text = ReadFile(provider.ConnectionString());
  // The unenciphered form is compact JSON without the marker, and the password is still a hash in
  // it.
  EXPECT_TRUE(text.starts_with(R"({"ann":{"pwd":"$argon2id$)")) << text;

  TnxBuiltInPortalAuthorizationProvider reader(&log, "default-key-15c");
  reader.setConnectionString(provider.ConnectionString());
  reader.Load();
  EXPECT_TRUE(reader.UserList().equals(provider.UserList()));
  EXPECT_NE(LogText().find("File is not encrypted."), std::string::npos);
}

// A Load that fails must throw and leave the list in memory as it was, so each case checks for ann
// again afterwards.
TEST_F(ProviderTest, UnreadableFilesLeaveTheUsersIntact) {
  provider.CreateNewUser(nullptr, login, "ann", "p");
  provider.Save();
  std::string good = ReadFile(provider.ConnectionString());
  std::string path = provider.ConnectionString();

  std::string tampered = good;
  tampered[20] ^= 1;
  std::string badLength = good;
  // Flips the lowest bit of the length, which makes it wrong by one: 100 becomes 101, and 101
  // becomes 100.
  badLength[good.size() - 9] ^= 1;
  struct Case {
    const char* name;
    std::string content;
  };
  // In the "marker only" case the nine bytes are all trailer: "abcd" is read as a length of
  // 1,684,234,849 with no body in front of it.
  Case cases[] = {{"tampered body", tampered},
                  {"length field off", badLength},
                  {"marker only", std::string("abcd@RTC@")},
                  {"broken plain text", "{\"ann\": "}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WriteFile(path, c.content);
    EXPECT_EQ(ErrorOf([&] { provider.Load(); }), "Can't read infofile: " + path);
    EXPECT_TRUE(provider.IsUser("ann"));
  }

  TnxBuiltInPortalAuthorizationProvider wrongKeys(&log, "another-default");
  wrongKeys.EncryptionPassword = "wrong";
  wrongKeys.setConnectionString(path);
  // The last case left broken text in the file, so the good content is put back; otherwise the
  // error would not show that the keys are at fault.
  WriteFile(path, good);
  EXPECT_EQ(ErrorOf([&] { wrongKeys.Load(); }), "Can't read infofile: " + path);
}

// Unlike an unreadable file, a missing one is no error: Load succeeds and replaces the users in
// memory with an empty list. The same goes for a file of five bytes, too short for the nine-byte
// trailer.
TEST_F(ProviderTest, MissingOrTinyFilesGiveNoUsers) {
  provider.CreateNewUser(nullptr, login, "ann", "p");
  provider.Load();  // no file yet
  EXPECT_TRUE(provider.UserList().empty());
  provider.CreateNewUser(nullptr, login, "ann", "p");
  WriteFile(provider.ConnectionString(), "@RTC@");
  provider.Load();
  EXPECT_TRUE(provider.UserList().empty());
  EXPECT_NE(LogText().find("User info doesn't exist."), std::string::npos);
}

TEST_F(ProviderTest, ChangePasswordChecksTheOldOneAndSavesAtOnce) {
  provider.CreateNewUser(nullptr, login, "ann", "old");
  EXPECT_EQ(ErrorOf([&] { provider.ChangePassword(nullptr, login, "ann", "wrong", "new", true); }),
            "Error changing password");
  EXPECT_FALSE(provider.ChangePassword(nullptr, login, "nobody", "", "x", false));
  // Neither creating ann nor the two failed changes wrote the file, so its existence further down
  // is due to the successful change alone.
  EXPECT_FALSE(fs::exists(provider.ConnectionString()));

  EXPECT_TRUE(provider.ChangePassword(nullptr, login, "ann", "old", "new", true));
  ASSERT_TRUE(fs::exists(provider.ConnectionString()));
  TnxBuiltInPortalAuthorizationProvider reader(&log, "default-key-15c");
  reader.setConnectionString(provider.ConnectionString());
  reader.Load();
  EXPECT_TRUE(reader.PasswordMatches("ann", "new"));
  EXPECT_FALSE(reader.PasswordMatches("ann", "old"));
}

// A stored password that is not a hash is compared as it stands, and the first successful login
// replaces it with a hash. The record's other fields must survive that replacement.
TEST_F(ProviderTest, PasswordsStoredInTheClearStillWorkAndGetHashed) {
  provider.Encrypt = false;
  WriteFile(provider.ConnectionString(), R"({"ann":{"pwd":"legacy","RestrictAccess":true}})");
  provider.Load();
  EXPECT_EQ(ErrorOf([&] { provider.AuthenticateUser(nullptr, login, "ann", "other"); }), "Authentication failed: ann");
  EXPECT_TRUE(provider.AuthenticateUser(nullptr, login, "ann", "legacy"));
  const TRtcRecord& ann = provider.UserList()["ann"].asRecord();
  EXPECT_TRUE(ann.asText("pwd").starts_with("$argon2id$"));
  EXPECT_TRUE(ann.asBoolean("RestrictAccess"));
}

// The same failing login runs twice with only the gateway's flag changed, which shows that the
// provider asks for it at each error and doesn't keep an earlier answer.
TEST_F(ProviderTest, ErrorsReachTheLogOnlyWhenTheGatewayWritesIt) {
  provider.CreateNewUser(nullptr, login, "ann", "p");
  ErrorOf([&] { provider.AuthenticateUser(nullptr, login, "ann", "x"); });
  EXPECT_EQ(LogText().find("Authentication failed"), std::string::npos);
  gateway.writeLog = true;
  ErrorOf([&] { provider.AuthenticateUser(nullptr, login, "ann", "x"); });
  EXPECT_NE(LogText().find("Authentication failed: ann"), std::string::npos);
}

}  // namespace
}  // namespace konvero
