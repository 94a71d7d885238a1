// The presenter's identity: the key file, the fingerprint, the signed and
// transcript-bound handshake, a man in the middle, and trust on first use.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <thread>
#include <vector>

#include "pack/identity_key.h"
#include "pack/known_presenters.h"
#include "pack/meeting_link.h"
#include "pack/packed_form.h"
#include "pack/wire_crypto.h"
#include "remote_test_support.h"

namespace konvero::pack::testing {
namespace {

namespace fs = std::filesystem;

// Gives a test a fresh directory of its own and deletes it with all its contents at scope end.
// Tests declare it before the stores that use a file in it, so it is destroyed after them.
class TempFolder {
 public:
  TempFolder() {
    std::string pattern = (fs::temp_directory_path() / "konvero-identity-XXXXXX").string();
    path_ = ::mkdtemp(pattern.data());
  }
  ~TempFolder() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

std::string ReadFile(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST(IdentityKeyTest, FileIsMadeOnceWithMode0600AndGivesTheSameIdentityAgain) {
  TempFolder folder;
  // The "konvero" folder does not exist yet, so LoadOrCreate has to make the parent directory as
  // well as the file.
  fs::path file = folder.path() / "konvero" / "identity_key";
  IdentityKey made = IdentityKey::LoadOrCreate(file);
  struct stat info {};
  ASSERT_EQ(::stat(file.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600);
  EXPECT_EQ(IdentityKey::LoadOrCreate(file).Fingerprint(), made.Fingerprint());
  EXPECT_EQ(fs::directory_iterator(file.parent_path())->path(), file) << "no temporary left behind";
  EXPECT_EQ(std::distance(fs::directory_iterator(file.parent_path()), fs::directory_iterator()), 1);

  // The loaded key signs what the public key verifies.
  IdentityKey loaded = IdentityKey::Load(file);
  EXPECT_TRUE(VerifyIdentitySignature(made.PublicKey(), "hello", loaded.Sign("hello")));
  EXPECT_FALSE(VerifyIdentitySignature(made.PublicKey(), "hellO", loaded.Sign("hello")));
}

TEST(IdentityKeyTest, DamagedFileIsAClearErrorAndIsNeverReplaced) {
  TempFolder folder;
  fs::path file = folder.path() / "identity_key";
  std::string good = (IdentityKey::LoadOrCreate(file), ReadFile(file));
  std::string flipped_public = good;
  // Only the lowest bit of the last byte changes. Length and tag stay right, so this case is
  // caught only by comparing the stored public key with the one the seed gives.
  flipped_public.back() ^= 1;
  const std::pair<const char*, std::string> cases[] = {
      {"empty", ""},
      {"truncated", good.substr(0, good.size() - 1)},
      {"longer", good + "x"},
      {"other tag", "X" + good.substr(1)},
      {"public key not of this seed", flipped_public},
  };
  for (const auto& [name, content] : cases) {
    SCOPED_TRACE(name);
    // The temporary stream is closed at the end of this statement, so the bytes are on file before
    // LoadOrCreate reads. Truncating keeps the existing file's mode, so the content is the one
    // thing that differs from a good key file.
    std::ofstream(file, std::ios::binary | std::ios::trunc) << content;
    try {
      IdentityKey::LoadOrCreate(file);
      ADD_FAILURE() << "accepted";
    } catch (const IdentityKeyError& e) {
      EXPECT_NE(std::string(e.what()).find("damaged"), std::string::npos) << e.what();
    }
    EXPECT_EQ(ReadFile(file), content) << "the damaged file was touched";
  }
}

// A key file that group or others may read or write is made private, said, and used (the
// presenter keeps the identity participants know); one that belongs to another user is refused.
TEST(IdentityKeyTest, KeyFileOpenToOthersIsMadePrivateAndOneOfAnotherUserIsRefused) {
  TempFolder folder;
  fs::path file = folder.path() / "identity_key";
  const std::string fingerprint = IdentityKey::LoadOrCreate(file).Fingerprint();
  // The modes open the file in different ways: 0640 lets the group read, 0604 the others, and 0602
  // lets others write without reading. Each round has to loosen the file again, since the round
  // before left it at 0600.
  for (mode_t loose : {0644, 0640, 0604, 0660, 0602, 0777}) {
    SCOPED_TRACE(loose);
    ASSERT_EQ(::chmod(file.c_str(), loose), 0);
    std::vector<std::string> warnings;
    EXPECT_EQ(
        IdentityKey::LoadOrCreate(file, [&](const std::string& w) { warnings.push_back(w); }).Fingerprint(),
        fingerprint);
    struct stat info {};
    ASSERT_EQ(::stat(file.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600);
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_NE(warnings[0].find("other users"), std::string::npos) << warnings[0];
    EXPECT_NE(warnings[0].find("now 0600"), std::string::npos) << warnings[0];
  }
  // Private already: not a word.
  std::vector<std::string> warnings;
  IdentityKey::Load(file, [&](const std::string& w) { warnings.push_back(w); });
  EXPECT_TRUE(warnings.empty());

  if (::geteuid() != 0) GTEST_SKIP() << "giving the file to another user needs root";
  ASSERT_EQ(::chown(file.c_str(), 65534, 65534), 0);
  // The mode is loosened too, so the owner has to be checked before the mode is repaired: had
  // LoadOrCreate tightened the mode first, the last check would find 0600 and not 0644.
  ASSERT_EQ(::chmod(file.c_str(), 0644), 0);
  try {
    IdentityKey::LoadOrCreate(file);
    ADD_FAILURE() << "a key file of another user was used";
  } catch (const IdentityKeyError& e) {
    EXPECT_NE(std::string(e.what()).find("belongs to another user"), std::string::npos) << e.what();
  }
  struct stat info {};
  ASSERT_EQ(::stat(file.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0644) << "another user's file is left as it is";
}

TEST(IdentityKeyTest, FingerprintAndShortCode) {
  IdentityPublicKey zero{};
  std::string fingerprint = IdentityFingerprint(zero);
  // Each base32 character carries 5 bits, so 32 of them hold 160 bits, or 20 bytes.
  ASSERT_EQ(fingerprint.size(), 32u);
  EXPECT_EQ(fingerprint.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZ234567"), std::string::npos);
  EXPECT_NE(IdentityFingerprint(IdentityKey::Generate().PublicKey()), fingerprint);

  // 20 bytes of 0xFF are 2^160 - 1, which is 4702856042557796 modulo the prime.
  EXPECT_EQ(IdentityShortCode(std::string(32, '7')), "4702 8560 4255 7796");
  // A stands for 0 and B for 1, so this fingerprint is the number 1, padded to 16 digits in groups
  // of four.
  EXPECT_EQ(IdentityShortCode(std::string(31, 'A') + "B"), "0000 0000 0000 0001");
  EXPECT_EQ(IdentityShortCode("TOO-SHORT"), std::nullopt);
  EXPECT_EQ(IdentityShortCode(std::string(31, 'A') + "1"), std::nullopt);  // not base32

  // Comparing codes aloud catches a fingerprint that differs in any one character, the last ones
  // included.
  const std::string code = *IdentityShortCode(fingerprint);
  constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";
  // Tries all 32 x 31 = 992 fingerprints that differ in one place. Such a change moves the number
  // by d * 32^k with d from 1 to 31, which a prime above 31 cannot divide, so the remainder must
  // differ.
  for (size_t at = 0; at < fingerprint.size(); ++at)
    for (char c : kAlphabet) {
      if (c == fingerprint[at]) continue;
      std::string other = fingerprint;
      other[at] = c;
      ASSERT_NE(IdentityShortCode(other), code) << other;
    }

  EXPECT_EQ(NormalizeFingerprint(" " + fingerprint.substr(0, 4) + "-" + fingerprint.substr(4)), fingerprint);
  std::string lower = fingerprint;
  for (char& c : lower) c = static_cast<char>(std::tolower(c));
  EXPECT_EQ(NormalizeFingerprint(lower), fingerprint);
}

// Two ends of one handshake; `tamper` changes what the client saw.
TEST(HandshakeTranscriptTest, AChangedByteAnywhereGivesKeysThatDoNotOpenAndABadSignature) {
  IdentityKey identity = IdentityKey::Generate();
  const std::pair<const char*, void (*)(wire::HandshakeTranscript&)> cases[] = {
      {"nothing", [](wire::HandshakeTranscript&) {}},
      {"label", [](wire::HandshakeTranscript& t) { t.label.back() ^= 1; }},
      {"client ephemeral", [](wire::HandshakeTranscript& t) { t.client_ephemeral[31] ^= 1; }},
      {"server ephemeral", [](wire::HandshakeTranscript& t) { t.server_ephemeral[0] ^= 0x80; }},
      {"session id", [](wire::HandshakeTranscript& t) { t.session_id[5] ^= 1; }},
      {"identity", [](wire::HandshakeTranscript& t) { t.identity[7] ^= 1; }},
  };
  for (const auto& [name, tamper] : cases) {
    SCOPED_TRACE(name);
    // The untouched case is the control: it is the one round in which verifying and opening must
    // succeed, and it shows that the failures in the others come from the changed byte.
    bool intact = std::string(name) == "nothing";
    wire::KeyPair client_key, server_key;
    wire::HandshakeTranscript server_view;
    server_view.client_ephemeral = client_key.PublicKey();
    server_view.server_ephemeral = server_key.PublicKey();
    server_view.session_id = "0123456789abcdef0123456789abcdef";
    server_view.identity = identity.PublicKey();
    IdentitySignature signature = identity.Sign(server_view.Bytes());

    wire::HandshakeTranscript client_view = server_view;
    tamper(client_view);
    // The key is taken from server_view even in the identity case, so the check fails there
    // because the signed bytes differ and not because another key was used.
    EXPECT_EQ(VerifyIdentitySignature(server_view.identity, client_view.Bytes(), signature), intact);

    // Both ends pass the same last argument and their own untouched key pair, so the derived keys
    // can differ only through the transcripts.
    auto server = wire::SealedChannel::Establish(wire::ChannelSide::kServer, server_key, server_view, "k");
    // A changed own ephemeral key is refused outright; the rest derive keys.
    auto client = wire::SealedChannel::Establish(wire::ChannelSide::kClient, client_key, client_view, "k");
    ASSERT_TRUE(server.has_value());
    if (!client) {
      EXPECT_STREQ(name, "client ephemeral");
      continue;
    }
    EXPECT_EQ(client->Open(server->Seal("screen")).has_value(), intact);
    EXPECT_EQ(server->Open(client->Seal("login")).has_value(), intact);
  }
}

TEST(KnownPresentersTest, RemembersOnceAndRefusesAChangedIdentityUnlessAccepted) {
  TempFolder folder;
  fs::path file = folder.path() / "konvero" / "known_presenters";
  KnownPresenters known(file);
  std::string first = IdentityKey::Generate().Fingerprint(), second = IdentityKey::Generate().Fingerprint();
  using V = KnownPresenters::Verdict;
  // Check stores an unknown address as it answers, so the same call gives kNew the first time and
  // kMatches the second.
  EXPECT_EQ(known.Check("10.0.0.5:7000", first, false), V::kNew);
  EXPECT_EQ(known.Check("10.0.0.5:7000", first, false), V::kMatches);
  EXPECT_EQ(known.Check("10.0.0.5:7001", second, false), V::kNew) << "the port is part of the key";
  std::string before = ReadFile(file);
  EXPECT_EQ(known.Check("10.0.0.5:7000", second, false), V::kChanged);
  EXPECT_EQ(ReadFile(file), before) << "a refused identity is not stored";
  EXPECT_EQ(KnownPresenters(file).Find("10.0.0.5:7000"), first) << "read back from the file";
  EXPECT_EQ(known.Check("10.0.0.5:7000", second, true), V::kReplaced);
  EXPECT_EQ(known.Check("10.0.0.5:7000", second, false), V::kMatches);

  // A damaged line is never trusted.
  std::ofstream(file, std::ios::app) << "10.0.0.9:7000 NOT-A-FINGERPRINT\n";
  EXPECT_EQ(known.Find("10.0.0.9:7000"), std::nullopt);
}

// Programs that meet different presenters at the same moment each keep their
// entry: every store below has its own lock file descriptor, as separate
// programs would.
TEST(KnownPresentersTest, StoresWritingAtOnceLoseNoEntry) {
  TempFolder folder;
  fs::path file = folder.path() / "konvero" / "known_presenters";
  // Eight writers with ten ports each make 80 different addresses. None is written twice, so a
  // missing entry can only mean that one writer overwrote the file without another's addition.
  constexpr int kWriters = 8, kEach = 10;
  std::vector<std::string> fingerprints;
  for (int n = 0; n < kWriters; ++n) fingerprints.push_back(IdentityKey::Generate().Fingerprint());
  std::vector<std::thread> writers;
  for (int n = 0; n < kWriters; ++n) {
    // n is captured by value because the loop changes it while the threads run. fingerprints is
    // shared by reference without a lock, which holds because it is complete before the first
    // thread starts and is only read from then on.
    writers.emplace_back([&, n] {
      for (int k = 0; k < kEach; ++k) {
        KnownPresenters own(file);
        own.Check("10.0.1." + std::to_string(n) + ":" + std::to_string(7000 + k), fingerprints[n], false);
      }
    });
  }
  for (auto& writer : writers) writer.join();
  KnownPresenters reader(file);
  for (int n = 0; n < kWriters; ++n)
    for (int k = 0; k < kEach; ++k)
      EXPECT_EQ(reader.Find("10.0.1." + std::to_string(n) + ":" + std::to_string(7000 + k)), fingerprints[n]);
}

// A gateway in between that runs its own handshake with each side and relays
// every call, reading it in the clear on the way.
class RelayGroup : public FunctionGroup {
 public:
  explicit RelayGroup(uint16_t upstream_port) : upstream_(upstream_port) {
    upstream_.module.encryption_key = 16;
    upstream_.module.force_encryption = true;
  }
  bool CallFunction(ServerConnection&, FunctionCall& param, Value& result) override {
    {
      // Calls may arrive while the test thread reads Seen. The lock covers just the record and is
      // released before the call upstream, so no reader waits for the presenter's answer.
      std::lock_guard lock(seen_lock_);
      seen_ += param.FunctionName() + ' ' + param.AsText("user") + ' ' + param.AsText("password") + '\n';
    }
    CallResult answer;
    // result is captured by reference and filled during CallAndWait, so the reply is in place when
    // this function returns.
    answer.on_return = [&result](Connection&, Value&, Value& r) { result = std::move(r); };
    upstream_.module.CallAndWait(answer, UnpackFunction(Pack(param)));
    return true;
  }
  std::string Seen() {
    std::lock_guard lock(seen_lock_);
    return seen_;
  }

 private:
  LoopbackClient upstream_;
  std::mutex seen_lock_;  // guards seen_
  std::string seen_;
};

// Builds a chain: a participant calls the second server, whose relay group repeats the call to the
// real presenter. Both servers have an identity, but different ones, so a participant can tell
// them apart only if it knows which to expect.
class ManInTheMiddleTest : public ::testing::Test {
 protected:
  void SetUp() override {
    presenter_.module.encryption_key = 16;
    presenter_.module.force_encryption = true;
    presenter_.module.identity = std::make_shared<IdentityKey>(IdentityKey::Generate());
    // Login accepts any user and keeps the name in the session; Screen reads it back. The reply
    // "screen of bob" therefore shows that the login came first and reached the same session.
    presenter_.group.RegisterFunction("Login", [](ServerConnection& s, FunctionCall& p, Value& r) {
      s.session()->SetText("user", p.AsText("user"));
      r = Value::Boolean(true);
    });
    presenter_.group.RegisterFunction("Screen", [](ServerConnection& s, FunctionCall&, Value& r) {
      r = Value::Text("screen of " + s.session()->AsText("user"));
    });
    ASSERT_TRUE(presenter_.server.Listen());
    // The relay takes the presenter's port, so the presenter must already be listening.
    relay_ = std::make_unique<RelayGroup>(presenter_.Port());
    attacker_.module.encryption_key = 16;
    attacker_.module.identity = std::make_shared<IdentityKey>(IdentityKey::Generate());
    attacker_.module.function_group = relay_.get();
    ASSERT_TRUE(attacker_.server.Listen());
  }

  // A participant that logs in and asks for the screen; what it got, and
  // whether it was refused for keys that do not open.
  struct Visit {
    std::string screen;
    bool wrong_key = false;
    std::string problem;
    std::string proven;
  };
  // Runs one participant against a port. Login is not called by hand: auto_login sends what
  // on_login fills in, ahead of the Screen call. The expectation is applied before that call, so
  // that it holds for the handshake.
  Visit Join(uint16_t port, const std::function<void(ClientModule&)>& expectation) {
    LoopbackClient participant(port);
    participant.module.encryption_key = 16;
    participant.module.auto_login = true;
    participant.module.on_login = [](Connection&, Value& d) {
      FunctionCall& login = d.NewFunction("Login");
      login.SetText("user", "bob");
      login.SetText("password", "secret-password");
    };
    Visit visit;
    participant.module.on_encrypt_wrong_key = [&visit](Connection&) { visit.wrong_key = true; };
    expectation(participant.module);
    auto outcome = participant.Call(Fn("Screen"));
    if (!outcome.aborted) visit.screen = outcome.result.AsText();
    visit.problem = participant.module.IdentityProblem();
    visit.proven = participant.module.PresenterIdentity();
    return visit;
  }

  LoopbackServer presenter_;
  LoopbackServer attacker_;
  std::unique_ptr<RelayGroup> relay_;
};

// This is the control for the tests below: it shows that the relay carries calls and records the
// password. An empty Seen() there therefore means that the participant sent nothing, not that the
// relay is broken.
TEST_F(ManInTheMiddleTest, AParticipantWithoutExpectationsIsFooledSoTheRelayWorks) {
  Visit visit = Join(attacker_.Port(), [](ClientModule&) {});
  EXPECT_EQ(visit.screen, "screen of bob");
  EXPECT_NE(relay_->Seen().find("secret-password"), std::string::npos);
}

TEST_F(ManInTheMiddleTest, AParticipantWithTheLinkIsRefusedBeforeSendingAnything) {
  std::string real = presenter_.module.identity->Fingerprint();
  auto with_link = [&real](ClientModule& m) { m.expected_identity = real; };
  Visit direct = Join(presenter_.Port(), with_link);
  EXPECT_EQ(direct.screen, "screen of bob");
  EXPECT_EQ(direct.proven, real);

  Visit relayed = Join(attacker_.Port(), with_link);
  EXPECT_EQ(relayed.screen, "");
  EXPECT_TRUE(relayed.wrong_key);
  EXPECT_EQ(relayed.problem, kIdentityMismatchMessage);
  EXPECT_EQ(relay_->Seen(), "") << "the login went through the relay";
}

TEST_F(ManInTheMiddleTest, AParticipantThatMetThePresenterBeforeRefusesTheRelay) {
  TempFolder folder;
  KnownPresenters known(folder.path() / "known_presenters");
  // Both servers stand for the same address, as they would on a spoofed network.
  auto trust_on_first_use = [&known](ClientModule& m) {
    // The returned text is the reason for refusal; an empty string accepts. An unproven identity
    // is turned away before Check, so it never enters the store. kNew passes as well, which is
    // what makes the first visit trusted.
    m.on_check_identity = [&known](const std::string& fingerprint) -> std::string {
      if (fingerprint.empty()) return "no identity";
      return known.Check("192.0.2.1:7000", fingerprint, false) == KnownPresenters::Verdict::kChanged
                 ? std::string(kIdentityMismatchMessage)
                 : std::string();
    };
  };
  // Order matters: the first visit stores the real fingerprint under the address. Were the relay
  // met first, its identity would be stored and trusted instead.
  EXPECT_EQ(Join(presenter_.Port(), trust_on_first_use).screen, "screen of bob");
  EXPECT_EQ(known.Find("192.0.2.1:7000"), presenter_.module.identity->Fingerprint());

  Visit relayed = Join(attacker_.Port(), trust_on_first_use);
  EXPECT_EQ(relayed.screen, "");
  EXPECT_TRUE(relayed.wrong_key);
  EXPECT_EQ(relayed.problem, kIdentityMismatchMessage);
  EXPECT_EQ(relay_->Seen(), "");
  EXPECT_EQ(known.Find("192.0.2.1:7000"), presenter_.module.identity->Fingerprint());
}

TEST_F(ManInTheMiddleTest, AGatewayWithoutIdentityOrEncryptionCannotSatisfyAnExpectation) {
  for (bool encrypted : {true, false}) {
    SCOPED_TRACE(encrypted ? "encrypted, no identity" : "no encryption");
    // The participant sets encryption_key to 16 in both rounds; only the server's side changes.
    // With no identity to prove, or no handshake to prove it in, the expectation counts as unmet
    // and the login must stay unsent.
    attacker_.module.identity.reset();
    attacker_.module.encryption_key = encrypted ? 16 : 0;
    Visit visit = Join(attacker_.Port(), [this](ClientModule& m) {
      m.expected_identity = presenter_.module.identity->Fingerprint();
    });
    EXPECT_EQ(visit.screen, "");
    EXPECT_EQ(relay_->Seen(), "");
  }
}

}  // namespace
}  // namespace konvero::pack::testing

namespace konvero::pack::testing {
namespace {

TEST(MeetingLinkTest, LinksAndBareAddresses) {
  const std::string fingerprint = IdentityKey::Generate().Fingerprint();
  struct Case {
    std::string text;
    std::optional<MeetingLink> expected;
  };
  // A missing port becomes the default 60443 and a missing fingerprint an empty string. An IPv6
  // host with a port needs brackets, since "::1" alone is all host. Of the refused texts, 70000 is
  // above the largest port, 65535, and a fingerprint cut to 31 characters fails instead of being
  // dropped, which would silently lose the identity check.
  const Case cases[] = {
      {FormatMeetingLink("192.168.1.20", 7000, fingerprint), MeetingLink{"192.168.1.20", 7000, fingerprint}},
      {FormatMeetingLink("fe80::1", 7000, fingerprint), MeetingLink{"fe80::1", 7000, fingerprint}},
      {"http://host.lan:7000/", MeetingLink{"host.lan", 7000, ""}},
      {"host.lan", MeetingLink{"host.lan", 60443, ""}},
      {" host.lan:7001 ", MeetingLink{"host.lan", 7001, ""}},
      {"::1", MeetingLink{"::1", 60443, ""}},
      {"[::1]:7002", MeetingLink{"::1", 7002, ""}},
      {"http://h:7000/#k=" + fingerprint.substr(0, 31), std::nullopt},  // cut short
      {"http://h:7000/#x=" + fingerprint, std::nullopt},
      {"https://h:7000/#k=" + fingerprint, std::nullopt},
      {"h:70000", std::nullopt},
      {"h:", std::nullopt},
      {"h:12x", std::nullopt},
      {"", std::nullopt},
      {"[::1", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    std::string error;
    auto link = ParseMeetingLink(c.text, 60443, error);
    // An assertion and not an expectation, because the lines below dereference c.expected, which
    // must hold a value whenever link does.
    ASSERT_EQ(link.has_value(), c.expected.has_value()) << error;
    if (!link) {
      EXPECT_FALSE(error.empty());
      continue;
    }
    EXPECT_EQ(link->host, c.expected->host);
    EXPECT_EQ(link->port, c.expected->port);
    EXPECT_EQ(link->fingerprint, c.expected->fingerprint);
  }
  std::string error;
  // The key puts the brackets back around the host "::1". The default port 1 is not used, as the
  // text names 7002.
  EXPECT_EQ(PresenterAddressKey(*ParseMeetingLink("[::1]:7002", 1, error)), "[::1]:7002");
}

}  // namespace
}  // namespace konvero::pack::testing
