// simple_udp, tiny_udp and simple_tcp against real loopback sockets.
#include "netutil/ipv4_text.h"
#include "netutil/simple_tcp.h"
#include "netutil/simple_udp.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <fcntl.h>
#include <thread>
#include <string>

namespace {

const unsigned loopback = 0x7f000001u;

// Asks the kernel which port it chose after a listen on port 0. The socket must still be open, so
// callers read the port before they clear the object.
int local_port(int sock)
{
    sockaddr_in a{};
    socklen_t len = sizeof a;
    getsockname(sock, reinterpret_cast<sockaddr*>(&a), &len);
    return ntohs(a.sin_port);
}

// A timeout (0) and a poll error (-1) both give false. An ended connection also wakes poll, so
// true can mean that recv will return 0.
bool readable(int sock, int ms)
{
    pollfd p{sock, POLLIN, 0};
    return poll(&p, 1, ms) == 1;
}

}  // namespace

// The port goes in as 0 and comes back as the number the kernel picked, which is how a learns
// where to reach b.
TEST(simple_udp, binds_any_port_and_exchanges_datagrams)
{
    simple_udp a, b;
    int port_a = 0, port_b = 0;
    ASSERT_EQ(a.bind(nullptr, port_a), 1);
    ASSERT_EQ(b.bind("127.0.0.1", port_b), 1);
    EXPECT_NE(port_a, 0);
    EXPECT_NE(port_b, 0);

    ASSERT_TRUE(a.send("hello", 5, loopback, port_b));
    // Waiting here first makes a lost datagram fail the test after two seconds instead of blocking
    // recv for good.
    ASSERT_TRUE(readable(b.sock, 2000));
    char got[16] = {};
    EXPECT_EQ(recv(b.sock, got, sizeof got, 0), 5);
    EXPECT_STREQ(got, "hello");

    int size = 0;
    socklen_t len = sizeof size;
    getsockopt(a.sock, SOL_SOCKET, SO_SNDBUF, &size, &len);
    EXPECT_GE(size, 1048576);  // the kernel reports the doubled value
}

TEST(simple_udp, refuses_unusable_sockets_and_addresses)
{
    simple_udp u;
    EXPECT_FALSE(u.send("x", 1, loopback, 9));  // never bound
    int port = 0;
    EXPECT_EQ(u.bind("", port), 0);
    EXPECT_EQ(u.sock, -1);

    ASSERT_EQ(u.bind(nullptr, port), 1);
    simple_udp taken;
    // bind takes the port by reference and may write to it, so the second socket gets a copy and
    // port stays valid for the send below.
    int same = port;
    EXPECT_EQ(taken.bind(nullptr, same), 0);  // port in use
    EXPECT_EQ(taken.sock, -1);

    u.clear();
    EXPECT_EQ(u.sock, -1);
    EXPECT_FALSE(u.send("x", 1, loopback, port));
    u.clear();  // clearing twice is harmless
}

TEST(tiny_udp, forwards_to_simple_udp)
{
    tiny_udp sender, receiver;
    int port_s = 0, port_r = 0;
    ASSERT_EQ(sender.open(nullptr, port_s), 1);
    ASSERT_EQ(receiver.open(nullptr, port_r), 1);
    EXPECT_TRUE(sender.send_to("abc", 3, loopback, port_r));
    ASSERT_TRUE(readable(receiver.udp.sock, 2000));
    EXPECT_EQ(sender.close(), 1);
    EXPECT_EQ(sender.udp.sock, -1);
    EXPECT_FALSE(sender.send_to("abc", 3, loopback, port_r));
}

TEST(simple_tcp, connect_to_closed_port_fails_without_socket)
{
    // Find a port where nothing listens: bind one and let it go.
    simple_tcp probe;
    ASSERT_TRUE(probe.listen("127.0.0.1", 0));
    // The number has to be read before clear, because the listening socket is what holds it.
    int port = local_port(probe.sock);
    probe.clear();

    simple_tcp t;
    EXPECT_EQ(t.connect("127.0.0.1", port), 0);
    EXPECT_EQ(t.sock, -1);
    EXPECT_FALSE(t.send("x", 1));
    EXPECT_EQ(t.connect("", port), 0);
}

TEST(simple_tcp, listens_connects_and_sends_whole_buffers)
{
    simple_tcp server;
    ASSERT_TRUE(server.listen("127.0.0.1", 0));
    EXPECT_TRUE(fcntl(server.sock, F_GETFD) & FD_CLOEXEC);
    int port = local_port(server.sock);

    simple_tcp taken;
    EXPECT_FALSE(taken.listen("127.0.0.1", port));  // port in use
    EXPECT_EQ(taken.sock, -1);
    EXPECT_FALSE(taken.listen("", 0));

    simple_tcp client;
    ASSERT_EQ(client.connect("127.0.0.1", port), 1);
    // One thread can connect first and accept afterwards, since the kernel completes the handshake
    // from the listen backlog.
    simple_tcp peer(accept(server.sock, nullptr, nullptr));
    ASSERT_TRUE(peer.is_open());

    // Larger than the socket buffers, so the sender has to resume after partial writes.
    std::string big(4 << 20, '\0');
    for (size_t i = 0; i < big.size(); ++i)
        big[i] = static_cast<char>(i * 7);
    std::string got;
    // Reading needs its own thread: with 4 MiB to send and nobody draining the other end, a
    // blocking send would never finish.
    std::thread reader([&] {
        char chunk[65536];
        ssize_t n;
        while ((n = recv(peer.sock, chunk, sizeof chunk, 0)) > 0)
            got.append(chunk, static_cast<size_t>(n));
    });
    EXPECT_TRUE(client.send(big.data(), static_cast<int>(big.size())));
    // Closing the client makes recv return 0, which ends the reader's loop. The join must come
    // before the comparison, as got is written by that thread without a lock.
    client.clear();
    reader.join();
    EXPECT_TRUE(got == big);

    // The peer has gone: writing fails instead of raising SIGPIPE.
    peer.clear();
    simple_tcp again;
    ASSERT_EQ(again.connect("127.0.0.1", port), 1);
    int accepted = accept(server.sock, nullptr, nullptr);
    close(accepted);
    bool failed = false;
    // The first write after the close can still succeed, because it just fills the kernel's
    // buffer. The reset it provokes makes a later one fail, hence the repeated tries.
    for (int i = 0; i < 100 && !failed; ++i)
        failed = !again.send("data", 4);
    EXPECT_TRUE(failed);
}

TEST(simple_tcp, shutdown_ends_the_connection_but_keeps_the_descriptor)
{
    simple_tcp server;
    ASSERT_TRUE(server.listen("127.0.0.1", 0));
    simple_tcp client;
    ASSERT_EQ(client.connect("127.0.0.1", local_port(server.sock)), 1);
    simple_tcp peer(accept(server.sock, nullptr, nullptr));

    peer.shutdown();
    EXPECT_TRUE(peer.is_open());
    EXPECT_NE(fcntl(peer.sock, F_GETFD), -1);
    ASSERT_TRUE(readable(client.sock, 2000));
    char c;
    EXPECT_EQ(recv(client.sock, &c, 1, 0), 0);  // the peer sees the end at once

    // clear sets sock to -1, so the number is kept aside to ask the kernel whether the descriptor
    // was really closed.
    int fd = peer.sock;
    peer.clear();
    EXPECT_EQ(peer.sock, -1);
    EXPECT_EQ(fcntl(fd, F_GETFD), -1);
}

TEST(simple_tcp, descriptor_zero_counts_as_no_socket)
{
    simple_tcp t(0);
    EXPECT_FALSE(t.is_open());
    EXPECT_FALSE(t.send("x", 1));
    t.clear();  // must not close standard input
    EXPECT_NE(fcntl(0, F_GETFD), -1);
    // Ensures that t no longer refers to descriptor 0 when it goes out of scope.
    t.sock = -1;
}
