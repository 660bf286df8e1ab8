// A closed listener refuses connections at once, however early it is closed: a socket left
// listening would let clients connect and then wait for an answer that never comes.

#include "devserver/listener.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

#include "devserver/server.h"

namespace ostrel::devserver {
namespace {

// The errno of a connect to 127.0.0.1:port, or 0 when it connected.
int connectError(int port) {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  const int rc = connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  const int err = rc == 0 ? 0 : errno;
  close(fd);
  return err;
}

TEST(ListenerTest, StoppedBeforeItRunsReleasesItsSocket) {
  Server server;
  auto port = server.Bind(0);
  ASSERT_TRUE(port.ok());
  server.Stop();
  std::thread serving([&] { server.Run(); });  // returns at once
  serving.join();
  EXPECT_EQ(connectError(*port), ECONNREFUSED);
}

TEST(ListenerTest, ClosedAtOnceThenReopenedOnTheSamePort) {
  Listener listener([](httplib::Server& http) {
    http.Get("/ping", [](const httplib::Request&, httplib::Response& res) { res.set_content("pong", "text/plain"); });
  });
  for (int round = 0; round < 20; ++round) {
    auto port = listener.Open(0);
    ASSERT_TRUE(port.ok());
    listener.Close();  // often before its thread has begun to serve
    EXPECT_EQ(connectError(*port), ECONNREFUSED) << "round " << round;
  }
  auto port = listener.Open(0);
  ASSERT_TRUE(port.ok());
  listener.Close();
  ASSERT_FALSE(listener.Reopen());
  httplib::Client client("127.0.0.1", *port);
  auto res = client.Get("/ping");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->body, "pong");
}

}  // namespace
}  // namespace ostrel::devserver
