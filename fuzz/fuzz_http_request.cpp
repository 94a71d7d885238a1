// Fuzzes the request path: arbitrary bytes arrive on a loopback connection of
// a listening server whose module has sessions, encryption and functions.
// The server must answer or close, never crash; the fuzzer then checks that it
// still answers a well-formed call.
#include <sys/socket.h>
#include <sys/time.h>

#include <boost/asio.hpp>
#include <cstdint>
#include <cstdlib>
#include <memory>

#include "pack/http_server.h"
#include "pack/packed_form.h"
#include "pack/server_module.h"

namespace {

using namespace konvero;
namespace asio = boost::asio;

struct Fixture {
  pack::HttpServer server;
  pack::ServerModule module;
  pack::FunctionGroup group;
  Fixture() {
    server.server_addr = "127.0.0.1";
    server.server_port = "0";
    server.multi_threaded = false;
    server.max_body_size = 1 << 20;
    server.timeout.after_connecting = 2;
    server.fixup_request.remove_prefix = true;
    module.module_file_name = "/$rdgate";
    module.auto_sessions = true;
    module.encryption_key = 16;
    module.function_group = &group;
    group.RegisterFunction("Echo", [](pack::ServerConnection& s, pack::FunctionCall& p, pack::Value& r) {
      if (s.session()) s.session()->SetText("last", p.AsText("v"));
      r = p.Field("v").Copy();
    });
    module.SetServer(&server);
    if (!server.Listen()) std::abort();
  }
};

Fixture& TheFixture() {
  static auto* fixture = new Fixture;
  return *fixture;
}

std::string Exchange(uint16_t port, std::string_view bytes) {
  asio::io_context io;
  asio::ip::tcp::socket socket(io);
  boost::system::error_code ec;
  // libFuzzer's alarm signal can interrupt a blocking connect; try again.
  do {
    socket.close(ec);
    socket.connect({asio::ip::make_address("127.0.0.1"), port}, ec);
  } while (ec == asio::error::interrupted);
  if (ec) std::abort();
  timeval tv{2, 0};
  setsockopt(socket.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  asio::write(socket, asio::buffer(bytes.data(), bytes.size()), ec);
  socket.shutdown(asio::ip::tcp::socket::shutdown_send, ec);
  std::string answer;
  char buffer[4096];
  for (;;) {
    size_t n = socket.read_some(asio::buffer(buffer), ec);
    if (ec) break;
    answer.append(buffer, n);
  }
  return answer;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Fixture& fixture = TheFixture();
  uint16_t port = fixture.server.LocalPort();
  Exchange(port, std::string_view(reinterpret_cast<const char*>(data), size));
  static int runs = 0;
  if (++runs % 64 == 0) {
    pack::FunctionCall call("echo");
    call.SetText("v", "alive");
    std::string body = pack::Pack(call);
    std::string request = "POST /$rdgate HTTP/1.1\r\nHost: x\r\nConnection: close\r\nContent-Length: " +
                          std::to_string(body.size()) + "\r\n\r\n" + body;
    if (Exchange(port, request).find("alive") == std::string::npos) std::abort();
  }
  return 0;
}
