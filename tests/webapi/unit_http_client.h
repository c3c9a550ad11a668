// An HTTP/1.1 client of the running unit's web server for tests that send thousands
// of requests: one kept-alive connection, and the Digest challenge answered by the
// client itself (one nonce, its count rising with each request, a fresh one when the
// server calls it stale), or the credentials given as the user and pass parameters.
// Reconnects when the server closed the connection.
#pragma once

#include <string>

class unit_http_client {
public:
    // none: the request carries only what the caller put in its path or body.
    enum class credentials { digest, params, none };

    struct reply {
        int status = 0;    // 0: no reply
        std::string head;  // status line and headers; without a reply, what happened
        std::string body;
    };

    unit_http_client(int port, std::string user, std::string password);
    ~unit_http_client();
    unit_http_client(const unit_http_client&) = delete;
    unit_http_client& operator=(const unit_http_client&) = delete;

    // GET path with the query (raw, already encoded; empty: none) or POST path with
    // the query as its form body. With credentials::params, "user=..&pass=.." goes
    // in front of the pairs.
    reply get(const std::string& path, const std::string& query, credentials how = credentials::digest);
    reply post(const std::string& path, const std::string& body, credentials how = credentials::digest);

    void set_password(const std::string& password) { password_ = password; }
    // Closes the kept connection (the next request opens one). A test closes it before
    // it stops the unit: a connection the unit's end closes first lingers on the web
    // port after the unit has ended, and the next start cannot bind that port.
    void disconnect() { close_connection(); }
    const std::string& password() const { return password_; }

    // The credential pairs of credentials::params, encoded.
    std::string credential_pairs() const;

private:
    reply send(const std::string& method, const std::string& target, const std::string& body, credentials how);
    bool exchange(const std::string& request, reply& out);
    bool read_reply(reply& out);
    std::string authorization(const std::string& method, const std::string& target);
    void close_connection();

    int port_;
    std::string user_;
    std::string password_;
    int fd_ = -1;
    std::string buffer_;     // bytes read beyond the last reply
    std::string nonce_;      // the server's Digest nonce in use
    unsigned nonce_count_ = 0;
    std::string failure_;    // why the last reply could not be read
};

