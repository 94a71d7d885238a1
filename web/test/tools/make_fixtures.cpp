// Writes the fixtures the web client's tests compare against, made by the
// C++ code itself: the packed form of every sample value, and one complete
// authenticated handshake with a sealed body in each direction.
//
//   make_fixtures OUT_DIR   (see make_fixtures.sh)
#include <fstream>
#include <iostream>
#include <string>

#include "pack/identity_key.h"
#include "pack/packed_form.h"
#include "pack/wire_crypto.h"
#include "tests/pack/sample_values.h"

namespace {

// The view carries its own length, so zero bytes inside packed or sealed data are kept. The cast
// is there because ToHex reads unsigned bytes.
std::string Hex(std::string_view bytes) {
  return konvero::pack::wire::ToHex(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
}

// Escapes only the quote and the backslash, so a"b comes out as "a\"b". Other characters pass
// through unchanged, so a name must not hold control characters, which JSON forbids inside a
// string.
std::string Quoted(const std::string& text) {
  std::string out = "\"";
  for (char c : text) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

void WritePackedValues(const std::string& file) {
  std::ofstream out(file);
  out << "[\n";
  bool first = true;
  for (const auto& sample : konvero::pack::testing::SampleValues()) {
    // The comma goes before each entry but the first, because JSON allows none after the last.
    if (!first) out << ",\n";
    first = false;
    out << "  {\"name\": " << Quoted(sample.name) << ", \"hex\": \"" << Hex(konvero::pack::Pack(sample.value))
        << "\"}";
  }
  out << "\n]\n";
}

// Plays both ends of one handshake in memory. The identity is generated on each run, so the fields
// of one file belong together and cannot be mixed with those of another run. The client's secret
// key is written too, so that a test can take the client's part again.
void WriteHandshake(const std::string& file) {
  using namespace konvero;
  pack::IdentityKey identity = pack::IdentityKey::Generate();
  pack::wire::KeyPair client, server;
  pack::wire::HandshakeTranscript transcript;
  transcript.client_ephemeral = client.PublicKey();
  transcript.server_ephemeral = server.PublicKey();
  transcript.session_id = "00112233445566778899aabbccddeeff";
  transcript.identity = identity.PublicKey();
  // Taken once all four transcript fields are set, so the signature covers them and the file shows
  // exactly the bytes that were signed.
  const std::string bytes = transcript.Bytes();
  const pack::IdentitySignature signature = identity.Sign(bytes);
  const std::string secure_key = "";
  auto client_channel =
      pack::wire::SealedChannel::Establish(pack::wire::ChannelSide::kClient, client, transcript, secure_key);
  auto server_channel =
      pack::wire::SealedChannel::Establish(pack::wire::ChannelSide::kServer, server, transcript, secure_key);
  pack::FunctionCall request("Get");
  request.SetInteger("x", 1);
  pack::Record answer;
  answer.NewArray("host").Append(pack::Value::Boolean(true));
  // Packed once, so the plain hex in the file is the very input of the sealed bodies. The answer
  // is moved from here and must not be used afterwards.
  const std::string request_packed = Pack(request),
                    answer_packed = Pack(pack::Value::FromRecord(std::move(answer)));
  const std::string request_sealed = client_channel->Seal(request_packed);
  // One channel seals the same answer twice, giving tests a first and a second body in sequence;
  // keep this order, as the field names number them.
  const std::string answer_sealed_1 = server_channel->Seal(answer_packed);
  const std::string answer_sealed_2 = server_channel->Seal(answer_packed);

  std::ofstream out(file);
  out << "{\n"
      << "  \"clientPublic\": \"" << pack::wire::ToHex(client.PublicKey()) << "\",\n"
      << "  \"clientSecret\": \"" << pack::wire::ToHex(client.SecretKey()) << "\",\n"
      << "  \"serverPublic\": \"" << pack::wire::ToHex(server.PublicKey()) << "\",\n"
      << "  \"sessionId\": \"" << transcript.session_id << "\",\n"
      << "  \"identity\": \"" << pack::wire::ToHex(identity.PublicKey()) << "\",\n"
      << "  \"fingerprint\": \"" << identity.Fingerprint() << "\",\n"
      << "  \"shortCode\": \"" << pack::IdentityShortCode(identity.Fingerprint()).value_or("") << "\",\n"
      << "  \"transcript\": \"" << Hex(bytes) << "\",\n"
      << "  \"signature\": \"" << pack::wire::ToHex(signature) << "\",\n"
      << "  \"requestPacked\": \"" << Hex(request_packed) << "\",\n"
      << "  \"requestSealed\": \"" << Hex(request_sealed) << "\",\n"
      << "  \"answerPacked\": \"" << Hex(answer_packed) << "\",\n"
      << "  \"answerSealed1\": \"" << Hex(answer_sealed_1) << "\",\n"
      << "  \"answerSealed2\": \"" << Hex(answer_sealed_2) << "\"\n"
      << "}\n";
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::cerr << "usage: make_fixtures OUT_DIR\n";
    return 2;
  }
  const std::string dir = argv[1];
  // An output stream creates the file but not its directory, so OUT_DIR must already exist.
  WritePackedValues(dir + "/packed_values.json");
  WriteHandshake(dir + "/handshake.json");
  return 0;
}
